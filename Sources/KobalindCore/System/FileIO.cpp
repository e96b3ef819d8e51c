#include <KobalindCore/System/FileIO.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace kobalind::fileio {

namespace fs = std::filesystem;

namespace {

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports close()'s own error, which on some file systems is the first word of a
    // failed write.
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

fs::path folderOf(const fs::path& path) {
    fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

std::string temporaryPrefix(const fs::path& path) {
    return "." + path.filename().string() + ".";
}

constexpr std::size_t temporarySuffixLength = 6; // mkstemp's XXXXXX

bool isTemporaryName(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + temporarySuffixLength || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

std::mutex watcherMutex;
DurableCallWatcher& watcher() {
    static DurableCallWatcher instance;
    return instance;
}

ReadWatcher& readWatcher() {
    static ReadWatcher instance;
    return instance;
}

void noticeRead(const fs::path& path) {
    std::lock_guard lock(watcherMutex);
    if (readWatcher()) readWatcher()(path);
}

void notice(DurableCall call, const fs::path& path) {
    std::lock_guard lock(watcherMutex);
    if (watcher()) watcher()(call, path);
}

} // namespace

FileIdentity FileIdentity::of(const struct stat& info) {
    FileIdentity id;
    id.exists = true;
    id.device = info.st_dev;
    id.inode = info.st_ino;
    id.size = info.st_size;
    id.mtimeNs = nanoseconds(info.st_mtim);
    id.ctimeNs = nanoseconds(info.st_ctim);
    return id;
}

std::optional<FileIdentity> identityOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FileIdentity{};
        return std::nullopt;
    }
    return FileIdentity::of(info);
}

// MARK: - Reading

ReadBuffer::ReadBuffer(std::size_t padding)
    : padding_(padding), bytes_(std::make_unique<char[]>(padding + 1)) {}

void ReadBuffer::reserve(std::size_t capacity, std::size_t keep) {
    if (capacity <= capacity_) return;
    auto larger = std::make_unique_for_overwrite<char[]>(capacity + padding_ + 1);
    if (keep) std::memcpy(larger.get(), bytes_.get(), keep);
    bytes_ = std::move(larger);
    capacity_ = capacity;
}

void ReadBuffer::release() {
    bytes_ = std::make_unique<char[]>(padding_ + 1);
    capacity_ = 0;
}

void ReadBuffer::pad(std::size_t size) {
    std::memset(bytes_.get() + size, 0, padding_ + 1);
}

ReadResult readWholeFile(const fs::path& path, ReadBuffer& buffer, const ReadOptions& options) {
    ReadResult result;
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK; // O_NONBLOCK: a FIFO at this path cannot hang us
    if (!options.followLinks) flags |= O_NOFOLLOW;
    Descriptor fd(::open(path.c_str(), flags));
    if (fd.get() < 0) {
        int error = errno;
        // ENOTDIR: a component of the path is a plain file, so there is no such file either.
        if (error == ENOENT || error == ENOTDIR)
            result.missing = true;
        else
            result.error = error;
        return result;
    }
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) {
        result.error = errno;
        return result;
    }
    if (S_ISDIR(before.st_mode)) {
        result.error = EISDIR;
        return result;
    }
    if (!S_ISREG(before.st_mode)) {
        result.notRegular = true;
        return result;
    }
    // One byte more than the size, so that reaching the end needs no extra round when the file did not
    // grow since fstat.
    const std::size_t expected = static_cast<std::size_t>(before.st_size);
    buffer.reserve(std::min(expected + 1, options.maxBytes), 0);
    std::size_t size = 0;
    for (;;) {
        if (size == options.maxBytes) {
            char probe;
            ssize_t more = ::read(fd.get(), &probe, 1);
            result.truncated = more > 0;
            break;
        }
        if (size == buffer.capacity()) // the file grew meanwhile
            buffer.reserve(std::min(size * 2 + 4096, options.maxBytes), size);
        ssize_t n = ::read(fd.get(), buffer.data() + size, buffer.capacity() - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            return result;
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    buffer.pad(size);
    result.size = size;
    result.identity = FileIdentity::of(before);
    noticeRead(path);
    struct stat after {};
    if (::fstat(fd.get(), &after) == 0) result.changedWhileReading = !(FileIdentity::of(after) == result.identity);
    return result;
}

std::optional<std::string> readWholeFile(const fs::path& path, ReadResult* result, const ReadOptions& options) {
    ReadBuffer buffer;
    ReadResult read = readWholeFile(path, buffer, options);
    if (result) *result = read;
    if (!read.ok()) return std::nullopt;
    return std::string(buffer.view(read.size));
}

// MARK: - Writing

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), std::size_t{1} << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int createTemporary(const fs::path& path, std::string& name, mode_t mode) {
    name = (folderOf(path) / (temporaryPrefix(path) + "XXXXXX")).string();
    int fd = ::mkostemp(name.data(), O_CLOEXEC); // mode 0600 until told otherwise
    if (fd < 0) return -1;
    // Held until the descriptor is closed, also across a kill, so the lock tells a live writer's file
    // from a dead one's.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (mode != 0600 && ::fchmod(fd, mode) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(name.c_str());
        errno = error;
        return -1;
    }
    return fd;
}

std::optional<WriteFailure> writeAtomically(const fs::path& path, std::span<const std::string_view> pieces,
                                            const WriteOptions& options) {
    mode_t mode = options.mode;
    if (options.keepMode) {
        struct stat old {};
        if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;
    }
    std::string temporary;
    Descriptor out(createTemporary(path, temporary, mode));
    if (out.get() < 0) return WriteFailure{WriteFailure::Step::createTemporary, errno};
    int error = 0;
    for (std::string_view piece : pieces)
        if ((error = writeAll(out.get(), piece)) != 0) break;
    if (error == 0 && options.durable && ::fsync(out.get()) != 0) error = errno;
    // Renamed while still open (and so still locked): closing first would let a cleaner take the
    // finished file for a dead writer's.
    WriteFailure::Step step = WriteFailure::Step::write;
    bool renamed = false;
    if (error == 0) {
        step = WriteFailure::Step::replace;
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            error = errno;
        } else {
            notice(DurableCall::rename, path);
            renamed = true;
            // Without it a power loss may bring the old file back after the caller was told it is
            // replaced.
            if (options.durable) error = syncFolderOf(path);
        }
    }
    if (int closeError = out.close(); error == 0 && closeError != 0) error = closeError;
    if (error != 0) {
        if (!renamed) ::unlink(temporary.c_str());
        return WriteFailure{step, error};
    }
    return std::nullopt;
}

int syncFolderOf(const fs::path& path) {
    const fs::path folder = folderOf(path);
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    int error = 0;
    while (::fsync(fd.get()) != 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
    }
    // Some file systems cannot sync a folder at all (EINVAL); there the rename is as durable as it gets.
    if (error == EINVAL) error = 0;
    if (error == 0) notice(DurableCall::syncFolder, folder);
    return error;
}

int replaceDurably(const std::string& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    notice(DurableCall::rename, to);
    return syncFolderOf(to);
}

int linkFile(const std::string& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    notice(DurableCall::link, to);
    return 0;
}

void watchReads(ReadWatcher next) {
    std::lock_guard lock(watcherMutex);
    readWatcher() = std::move(next);
}

void watchDurableCalls(DurableCallWatcher next) {
    std::lock_guard lock(watcherMutex);
    watcher() = std::move(next);
}

std::optional<WriteFailure> writeAtomically(const fs::path& path, std::string_view bytes,
                                            const WriteOptions& options) {
    return writeAtomically(path, std::span<const std::string_view>(&bytes, 1), options);
}

void removeOrphanedTemporaries(const fs::path& path) {
    const fs::path folder = folderOf(path);
    const std::string prefix = temporaryPrefix(path);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path candidate = it->path();
        if (!isTemporaryName(candidate.filename().string(), prefix)) continue;
        Descriptor fd(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd.get() < 0) continue;
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue; // its writer is alive
        // Still the same file under that name (not renamed away and replaced meanwhile)?
        struct stat named {};
        if (::lstat(candidate.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev)
            continue;
        ::unlink(candidate.c_str());
    }
}

fs::path resolveLinks(const fs::path& path) {
    fs::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec)) || ec) return current;
        fs::path target = fs::read_symlink(current, ec);
        if (ec) return current;
        current = target.is_absolute() ? target : folderOf(current) / target;
    }
    return current;
}

// MARK: - Locking

FileLock::FileLock(const fs::path& lockFile, bool wait) : path_(lockFile) {
    for (;;) {
        fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        while (::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            ::close(fd_);
            fd_ = -1;
            return;
        }
        // The holder before us may have removed the file while we waited: a lock on a file that is no
        // longer under that name keeps nobody out, so take the one that is there now.
        struct stat held {};
        struct stat named {};
        if (::fstat(fd_, &held) == 0 && ::lstat(lockFile.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            return;
        ::close(fd_);
    }
}

FileLock::~FileLock() {
    if (fd_ < 0) return;
    // Removed while still held, so the lock file does not stay beside the library; a writer that
    // opened it meanwhile notices on getting the lock and takes a new one.
    ::unlink(path_.c_str());
    ::close(fd_); // closing releases the lock
}

fs::path lockFileFor(const fs::path& path) {
    return folderOf(path) / ("." + path.filename().string() + ".lock");
}

} // namespace kobalind::fileio
