#pragma once
// The core's one way to read a whole file and to replace a file atomically, plus the pieces that
// programs sharing one file need: the file's identity, an advisory lock beside it and the clean-up
// of temporary files that a killed writer left behind.
//
// All functions are safe to call from several threads at once.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kobalind::fileio {

// What tells one state of a file from another: any write, in place or by rename, changes at least
// one of these (the change time moves even when a writer sets the modification time back).
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;

    static FileIdentity of(const struct stat& info);
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path` (links followed); `exists` false when there is none. None when
// the file system cannot tell (permissions, I/O error).
std::optional<FileIdentity> identityOf(const std::filesystem::path& path);

// A growable byte buffer followed by `padding` zeroed bytes (simdjson reads past the end of the
// document), kept across reads so that the pages are not mapped and zeroed anew each time.
class ReadBuffer {
  public:
    explicit ReadBuffer(std::size_t padding = 0);
    char* data() { return bytes_.get(); }
    const char* data() const { return bytes_.get(); }
    std::string_view view(std::size_t size) const { return {bytes_.get(), size}; }
    std::size_t capacity() const { return capacity_; }
    // Gives the memory back (the next read allocates anew).
    void release();
    // Keeps the first `keep` bytes.
    void reserve(std::size_t capacity, std::size_t keep);
    void pad(std::size_t size);

  private:
    std::size_t padding_;
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
};

struct ReadOptions {
    // Reading stops here; `truncated` tells that more followed.
    std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
    // False: a link at the path itself is refused (ELOOP).
    bool followLinks = true;
};

struct ReadResult {
    std::size_t size = 0;
    bool missing = false;           // no such file (or a part of the path is a plain file)
    int error = 0;                  // errno of a failed open or read; EISDIR for a folder
    bool notRegular = false;        // a FIFO, device or socket: refused without reading
    bool truncated = false;         // maxBytes reached
    bool changedWhileReading = false; // size or dates moved between the start and the end of the read
    FileIdentity identity;          // of the file read (valid when it was read)

    bool ok() const { return !missing && error == 0 && !notRegular; }
};

// For tests: called once a file's bytes are read, before its identity is taken again (none: stop), so
// that a test can change the file at that very moment. Not for use while another thread reads.
using ReadWatcher = std::function<void(const std::filesystem::path& path)>;
void watchReads(ReadWatcher watcher);

// Reads the whole file into `buffer` (padded after the last byte). Opens without blocking, so a FIFO
// cannot hang the caller, and refuses anything but a regular file.
ReadResult readWholeFile(const std::filesystem::path& path, ReadBuffer& buffer, const ReadOptions& options = {});
// The same into a string; none when the file is missing or cannot be read (the result says why).
std::optional<std::string> readWholeFile(const std::filesystem::path& path, ReadResult* result = nullptr,
                                         const ReadOptions& options = {});

struct WriteOptions {
    mode_t mode = 0600;
    // Keep the permissions of the file being replaced (when there is one) instead of `mode`.
    bool keepMode = false;
    // fsync the new content before the rename, so that after a crash the file is the new one or the
    // old one, whole, and the folder after it, so that the new one stays once the call returned.
    // Without it a crash may leave it empty; readers meanwhile still see a whole file.
    bool durable = true;
};

struct WriteFailure {
    enum class Step { createTemporary, write, replace } step;
    int error;
};

// Replaces `path` atomically: the bytes go to a temporary file in the same folder (".<name>.XXXXXX",
// held under an flock while it is written, so removeOrphanedTemporaries can tell it from a dead
// writer's), are fsync'ed and renamed over the path. A reader sees the old or the new file whole. On
// failure the temporary file is removed and the old file left as it was. `path` must not be a link
// (see resolveLinks): rename would replace the link itself.
std::optional<WriteFailure> writeAtomically(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                                            const WriteOptions& options = {});
std::optional<WriteFailure> writeAtomically(const std::filesystem::path& path, std::string_view bytes,
                                            const WriteOptions& options = {});

// Creates a temporary file for `path` as writeAtomically does, already locked; returns its descriptor
// (or -1 with errno set) and fills `name`. For writers that finish the file themselves (link/rename).
int createTemporary(const std::filesystem::path& path, std::string& name, mode_t mode = 0600);

// Renames the finished temporary file `from` over `to`, then fsyncs the folder of `to`: until the
// folder's new entry is on disk, a power loss may bring back the file the rename replaced. 0 or the
// errno of the rename or of the folder's fsync (the new file is in place then, but not known to be
// on disk).
int replaceDurably(const std::string& from, const std::filesystem::path& to);
// fsyncs the folder holding `path`, so that a name made or changed in it survives a power loss. 0 or
// the errno.
int syncFolderOf(const std::filesystem::path& path);

// The calls that put a file on disk for good, as the functions above make them: for tests that check
// their order. `path` is the file renamed to or linked as, or the folder synced.
enum class DurableCall { rename, link, syncFolder };
using DurableCallWatcher = std::function<void(DurableCall call, const std::filesystem::path& path)>;
// Sees every such call from now on (none: stop). Not for use while another thread saves.
void watchDurableCalls(DurableCallWatcher watcher);
// The same calls for writers that make them themselves: link(2) and the notice of each call.
int linkFile(const std::string& from, const std::filesystem::path& to);

// Removes the temporary files of `path` (".<name>.XXXXXX") whose writer is gone: a live writer holds
// an flock on its file. Call it only while holding the FileLock that all writers of `path` take
// before they create a temporary file.
void removeOrphanedTemporaries(const std::filesystem::path& path);

// The file a chain of symbolic links at `path` finally names (the path itself when it is no link).
// The target need not exist; a loop or an unreadable link leaves the last path reached.
std::filesystem::path resolveLinks(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on a lock file of its own, held until destruction. The lock is
// per open file, so it also keeps apart threads of one process. The holder removes the lock file as
// it lets go, so none is left beside the library; whoever locked a file that was removed meanwhile
// sees that it is no longer under its name and locks anew (only a writer killed while holding the
// lock leaves the file, until the next one lets go).
class FileLock {
  public:
    // Waits for the lock; with `wait` false gives up at once when another holds it (error EWOULDBLOCK).
    explicit FileLock(const std::filesystem::path& lockFile, bool wait = true);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }
    int error() const { return error_; } // errno when not held
    bool busy() const { return fd_ < 0 && error_ == EWOULDBLOCK; } // another held it (wait false)

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    int error_ = 0;
};

// The lock file that writers of `path` share: ".<name>.lock" beside it.
std::filesystem::path lockFileFor(const std::filesystem::path& path);

// Writes all of `bytes`, resuming after partial writes and interrupted calls. 0 or the errno.
int writeAll(int fd, std::string_view bytes);

} // namespace kobalind::fileio
