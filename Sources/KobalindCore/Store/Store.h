#pragma once
// The library file and the store that reads and writes it.
//
// The file is one compact UTF-8 JSON object: keys ascending at every level, "/" escaped as "\/", other
// non-ASCII characters written as plain UTF-8, dates as whole-second UTC "yyyy-MM-ddTHH:mm:ssZ", UUIDs
// in upper case, absent optionals omitted, vector components in the shortest form that reads back to
// the same 32-bit float. The app and the command-line tool share this one file; every write replaces it
// whole and atomically.
//
// Sharing the file: a writer remembers the identity (FileIdentity: device, inode, size, modification and
// change time) of the file it last read or wrote and saves with save(data, expected, rebase). Under an
// advisory lock on ".<name>.lock" beside the file, held across the check, the write and the rename, the
// store compares the file with `expected`; when another program wrote meanwhile it reads the file again
// and writes what `rebase` makes of it instead, so no acknowledged change of either program is lost.
// A symbolic link at the path is followed: the link's target is read and replaced, the link stays.
//
// Threads: one store may be used from several threads at once (the refusal below is shared and
// guarded; the lock keeps saves apart, also those of other processes).
//
// Memory: each thread that loads keeps its read buffer and parser for the next load (about twice the
// file's size), since mapping and zeroing fresh pages for every load costs more than the parsing;
// a big file's (64 MB or more) are given back, its bytes already while they are decoded. A save holds
// the bytes of a few pieces of the file at a time only, in buffers its thread keeps for the next save;
// the store remembers which tabs and vectors went into which part of the file it last wrote or read,
// and its next save of that file copies the parts of unchanged tabs and vectors from it (of a tab
// whose topic alone changed, everything before the topic). The disk is set to work on the new file
// while it is still being written, so the fsync at its end has little left to wait for. Of a file it read, a part is copied only once a check in the
// background (a thread of the store's, on up to four threads, begun by the read) has found its bytes
// to be exactly what the writer makes of the values read from them; until then, and for a file of
// another program's spacing or key order, the part is formatted anew. A save keeps one digest of its
// pieces' digests (and of the writer's format version) with the file (an extended attribute, user.kobalind.pieces); a later read of that
// very file passes every piece by their digests in a fraction of the time, and a save begun right
// after the read waits for that comparison. Saving a large library formats
// it on up to four threads.

#include <KobalindCore/Store/ChangeRecords.h>
#include <KobalindCore/System/Error.h>
#include <KobalindCore/System/FileIO.h>
#include <KobalindCore/Values/CoreTypes.h>
#include <KobalindCore/Values/Models.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

namespace libraryformat {
struct FoundPieces;
}

// A failed save. what() is a German sentence for the user (the app puts "Speichern fehlgeschlagen: "
// before it).
class StoreError : public Error {
  public:
    using Error::Error;
};

using fileio::FileIdentity;

class LibraryStore {
  public:
    using Clock = std::function<Date()>;

    // A store for the given file. `clock` gives the moment of reading (tabs without "savedAt") and the
    // seconds in the name of the broken-file copy.
    explicit LibraryStore(std::filesystem::path fileURL, Clock clock = {});
    // A copy starts with the same refusal and guards it on its own.
    LibraryStore(const LibraryStore& other);
    LibraryStore& operator=(const LibraryStore& other);
    LibraryStore(LibraryStore&& other) noexcept;
    LibraryStore& operator=(LibraryStore&& other) noexcept;

    // <application support>/Kobalind/library.json, worked out anew on each call.
    static std::filesystem::path defaultURL();
    // A store on defaultURL().
    static LibraryStore standard();

    const std::filesystem::path& fileURL() const { return fileURL_; }

    // Reads and decodes the file; never fails.
    // - No such file: the empty library.
    // - The file exists but cannot be read (permissions, I/O error, a folder at the path): the empty
    //   library, and save() refuses to write over the file until a later load() succeeds, since
    //   replacing it would throw away a library that may be perfectly fine.
    // - The file is read but cannot be decoded: it is copied unchanged beside itself as
    //   "<name>.defekt-<unix seconds>.json" (not when an identical copy is already there), then the empty
    //   library. When the copy cannot be made, save() refuses as above.
    //   A read that races another program's write (the file's identity moves while it is read, or the
    //   path names another file afterwards) is retried while the file keeps moving, for up to a few
    //   seconds, before the file counts as broken. A file that fails to decode counts as broken only
    //   once it has stood still for half a second. A file that never stands still long enough to be
    //   read (another program rewrites it without pause) is given up after the read patience: it
    //   counts as unreadable (restless) and save() refuses as above.
    LibraryData load();

    struct ReadResult {
        enum class Status { ok, missing, unreadable, broken };
        LibraryData data;
        Status status = Status::missing;
        // The file as read (exists false when there was none); what save() checks against.
        FileIdentity identity;
        // Why it could not be read or decoded (German, as in saveRefusal()); none when it was.
        std::optional<std::string> failure;
        // Where the bytes of a broken file were kept (a new copy, or an identical one already there).
        std::optional<std::filesystem::path> brokenCopy;
        // Unreadable because the file kept moving for longer than the read patience.
        bool restless = false;
    };
    // load() with what it found out about the file.
    ReadResult read();

    // How long a read (also the one a save makes of a file another program wrote) goes on trying a
    // file that keeps moving; a copy of the store keeps it. Set it before the store is shared.
    static constexpr std::chrono::milliseconds defaultReadPatience{15'000};
    void setReadPatience(std::chrono::milliseconds patience) { readPatience_ = patience; }

    // Creates the folder and writes the file atomically (temporary file in the same folder, fsync,
    // rename, fsync of the folder; mode 0600), holding the lock. Throws StoreError when saving is refused after a failed load,
    // when the folder cannot be created or when the file cannot be written; the old file is then left as
    // it was. Temporary files of the library left by writers that died are removed on the way.
    // Returns the identity of the file written.
    FileIdentity save(const LibraryData& data);

    // What a save that found the file changed writes instead of its own value. `current` is the library
    // as it is in the file now, or null when there is no file any more or it was broken (and copied
    // aside). Returning none writes nothing. Runs under the lock: it must not save to this library.
    using Rebase = std::function<std::optional<LibraryData>(const LibraryData* current)>;
    // Asked once a save of `data` (not of a rebased value) has written the cached vectors: a newer
    // value that begins with the very same bytes (libraryformat::sameHeadAndVectors) and whose rest
    // is then written instead, or null to go on with `data`. Runs on the saving thread, under the
    // lock; the value must stay alive and unchanged until save returns.
    using Continue = std::function<const LibraryData*(const LibraryData& written)>;
    // The change of a save as a record for the writer holding the lock (see ChangeRecords.h), asked
    // only when the lock is taken; none when the change cannot be handed over that way.
    using HandOver = std::function<std::optional<ChangeRecord>()>;
    struct SaveResult {
        FileIdentity identity;            // of the file after the save (the old one when nothing was written)
        bool written = true;
        bool stopped = false;             // given up on `stop`: nothing was written
        // Written by the writer that held the lock, carrying this save's change with its own: the file
        // on disk holds the change, but this store does not know the rest of it (identity: the file's
        // now).
        bool carried = false;
        std::optional<LibraryData> rebased; // what rebase gave, when it was asked
        const LibraryData* continued = nullptr; // the value `proceed` gave, when the file holds it instead of data
    };
    // Writes `data` when the file still has the identity `expected`; otherwise asks `rebase` under the
    // same lock and writes what it gives. Either way the changes other writers handed over while they
    // waited for the lock (ChangeRecords.h) are carried into what is written; then `rebased` holds
    // what was written. When the lock is taken and `handOver` gives a record, the change is handed to
    // the holder and the save waits for the lock: when the holder carried it, nothing more is written
    // (carried true); otherwise the save goes on as above. Throws like save(data); also when the changed file cannot be
    // read any more (it is then left alone). A stop requested while the bytes are still being made
    // (for a newer value that makes this one pointless) gives the save up: nothing is written, the
    // file and what the store knows of it stay as they were (written false, stopped true). Once the
    // bytes are made, the save ends as usual.
    SaveResult save(const LibraryData& data, const FileIdentity& expected, const Rebase& rebase,
                    std::stop_token stop = {}, const Continue& proceed = {}, const HandOver& handOver = {});

    // Waits until the check of the parts of the file last read has ended (see the top of this file),
    // so that the next save copies every part that passed it. For tests and measurements: a save never
    // needs to wait for it.
    void awaitPieceCheck();

    // Removes the temporary files that writers killed half-way left beside the file, holding the
    // writers' lock (a live writer's file stays). Does nothing when the folder does not exist.
    void removeLeftoverTemporaries();

    // Writes `data` to a file of its own, for a library that could not be saved to its file: beside the
    // file as "<name>.ungespeichert-<unix seconds>.json" ("-2", "-3" ... added when that name is taken),
    // or, when that folder cannot be written, under the same name in the home folder. Never replaces
    // the library file or any other file. Gives where the copy lies, or why none could be made.
    struct UnsavedCopy {
        std::optional<std::filesystem::path> path;
        std::optional<std::string> failure; // German, when there is no path
    };
    UnsavedCopy keepUnsavedCopy(const LibraryData& data) const;

    // The file's identity now; none when the file system cannot tell.
    std::optional<FileIdentity> identity() const;

    // Why save() currently refuses to write; none when it may write.
    std::optional<std::string> saveRefusal() const;

    // The file's modification date; none when it does not exist or its attributes cannot be read.
    std::optional<Date> modificationDate() const;

    // The file's bytes for a library. Never fails: a vector holding a non-finite component is left out
    // of the cache (it is recomputed later), and ill-formed UTF-8 is written as U+FFFD.
    static std::string encode(const LibraryData& data);
    // The library held by `json`, or none when the text breaks any reading rule of the format.
    // `now` stands in for a missing "savedAt".
    static std::optional<LibraryData> decode(std::string_view json, Date now);

    // The name of the copy of a broken file made at `now`.
    std::filesystem::path brokenCopyURL(Date now) const;

  private:
    Date now() const;
    std::filesystem::path target() const;
    ReadResult readLocked(bool lockHeld);
    void setRefusal(std::optional<std::string> refusal);
    // Copies the unreadable bytes aside; returns why it could not, or none on success.
    std::optional<std::string> keepBrokenCopy(std::string_view bytes, bool lockHeld, std::filesystem::path& kept);
    // None when `stop` gave the write up. `continued` is told the newer value `proceed` gave, when the
    // file was written from it.
    // `applied` names the records the file carries (kept with it, see ChangeRecords::keepApplied);
    // when the file system cannot keep them, nothing is written and `refused` is set.
    std::optional<FileIdentity> write(const std::filesystem::path& target, const LibraryData& data,
                                      std::stop_token stop = {}, const Continue& proceed = {},
                                      const LibraryData** continued = nullptr,
                                      const std::vector<std::string>& applied = {}, bool* refused = nullptr);
    // Under the lock, after a save of `data` whose file holds `written` (or `data`, when none): the
    // records handed over meanwhile go into another save of that file, up to a few times.
    void carryLateRecords(const std::filesystem::path& file, const LibraryData& data, SaveResult& result);
    // After a read of the file with `identity`: the next save may copy the parts found, once checked.
    void seedPieces(const LibraryData& data, const libraryformat::FoundPieces& found, const FileIdentity& identity);

    // What the next save may copy from the file this store last wrote or read. Each store has its own
    // (a copy starts without); a moved-from store makes a new one when it is used again.
    struct Pieces;
    Pieces& pieces();

    std::filesystem::path fileURL_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::optional<std::string> saveRefusal_; // guarded by mutex_
    std::chrono::milliseconds readPatience_ = defaultReadPatience;
    std::shared_ptr<Pieces> pieces_;
};

} // namespace kobalind
