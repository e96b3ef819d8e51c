#include <KobalindCore/Store/Store.h>

#include <KobalindCore/Store/LibraryFormat.h>
#include <KobalindCore/Store/LibraryReader.h>
#include <KobalindCore/System/MemoryPages.h>
#include <KobalindCore/System/Paths.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

namespace kobalind {

namespace fs = std::filesystem;

namespace {

// German wording of the system errors a user can meet here; everything else keeps the C library's text.
std::string errorText(int error) {
    switch (error) {
    case ENOENT:
        return "Datei oder Ordner nicht gefunden";
    case EACCES:
    case EPERM:
        return "Keine Berechtigung";
    case ENOSPC:
        return "Kein Speicherplatz mehr auf dem Gerät";
    case EDQUOT:
        return "Speicherkontingent überschritten";
    case EROFS:
        return "Das Dateisystem ist schreibgeschützt";
    case EISDIR:
        return "Am Ort der Datei liegt ein Ordner";
    case ENOTDIR:
        return "Ein Teil des Pfads ist kein Ordner";
    case EIO:
        return "Ein- oder Ausgabefehler";
    case EEXIST:
        return "Eine Datei dieses Namens gibt es schon";
    case ENAMETOOLONG:
        return "Der Name ist zu lang";
    case EFBIG:
        return "Die Datei ist zu gross";
    case ENOTEMPTY:
        return "Der Ordner ist nicht leer";
    case EMFILE:
    case ENFILE:
        return "Zu viele offene Dateien";
    default:
        return std::strerror(error);
    }
}

std::string quoted(const fs::path& path) {
    return "«" + path.string() + "»";
}

// A refusal names the file and says why writing would lose data.
std::string unreadableRefusal(const fs::path& file, const std::string& why) {
    return "Die Bibliothek " + quoted(file) + " konnte nicht gelesen werden (" + why +
           "). Sie wird nicht überschrieben, damit nichts verloren geht.";
}

std::string copyRefusal(const fs::path& file, const std::string& why) {
    return "Von der unlesbaren Bibliothek " + quoted(file) +
           " konnte keine Sicherungskopie angelegt werden (" + why +
           "). Sie wird nicht überschrieben, damit nichts verloren geht.";
}

std::string writeFailure(const fs::path& file, int error) {
    return "Die Bibliothek konnte nicht nach " + quoted(file) + " geschrieben werden: " + errorText(error) +
           ".";
}

bool sameContent(const fs::path& file, std::string_view bytes) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) != bytes.size() || ec) return false;
    std::optional<std::string> other = fileio::readWholeFile(file);
    return other && *other == bytes;
}

// Waits until the file has kept its identity for a short while (at most a quarter of a second), so
// that the next read does not fall into the same writer's next step. A writer that rewrites at a
// steady pace would otherwise meet every retry at the same point of its cycle, so the wait ends at a
// random moment within the still period.
void waitUntilStill(const fs::path& file, int attempt) {
    std::optional<FileIdentity> last = fileio::identityOf(file);
    for (int waited = 0; waited < 250; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::optional<FileIdentity> now = fileio::identityOf(file);
        if (now == last) break;
        last = now;
    }
    thread_local std::minstd_rand jitter(std::random_device{}());
    const int spread = std::min(2 + 3 * attempt, 25);
    std::this_thread::sleep_for(std::chrono::milliseconds(jitter() % spread));
}

// A program that rewrites the file in place may be half-way through when a read fails to decode: when
// the file moves within a moment (half a second, so that a writer held up by a busy machine is still
// seen), it was not broken but being written.
bool movesWithinAMoment(const fs::path& file, const FileIdentity& read) {
    for (int waited = 0, step = 10; waited < 500; waited += step, step = std::min(step * 2, 80)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        auto now = fileio::identityOf(file);
        if (!now || !(*now == read)) return true;
    }
    return false;
}

bool isBrokenCopyName(const std::string& name, const std::string& prefix) {
    static constexpr std::string_view suffix = ".json";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < name.size() - suffix.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// A failed write of the file's bytes, carried out of the encoding.
struct WriteError {
    int error;
};

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A temporary file being written; removed again unless it was renamed into place.
struct Temporary : Descriptor {
    std::string name;
    bool renamed = false;
    int close() {
        const int result = ::close(fd) == 0 ? 0 : errno;
        fd = -1;
        return result;
    }
    ~Temporary() {
        if (!renamed && !name.empty()) ::unlink(name.c_str());
    }
};

FileIdentity identityOf(int fd) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) return FileIdentity{};
    return FileIdentity::of(info);
}

// The summary of the pieces a save wrote (PieceCache::summary), kept with the file it describes: an
// extended attribute goes with the file's inode, not its name, so a file that another program puts in
// its place comes without one. Beside it the file's size and modification time: a file written in
// place since (as cp over it does) no longer matches them, and a read does not even try the summary;
// one whose times were set back is still told apart by its pieces' digests.
constexpr const char* summaryAttribute = "user.kobalind.pieces";

struct KeptSummary {
    libraryformat::Digest digest;
    std::int64_t size = 0, mtimeNs = 0;
};

void keepSummary(int fd, const libraryformat::Digest& summary) {
    const FileIdentity written = identityOf(fd);
    const KeptSummary kept{summary, static_cast<std::int64_t>(written.size), written.mtimeNs};
    // Where the file system keeps no such attributes, a later read checks the pieces the slow way.
    ::fsetxattr(fd, summaryAttribute, &kept, sizeof kept, 0);
}

std::optional<libraryformat::Digest> summaryOf(int fd, const FileIdentity& read) {
    KeptSummary kept;
    if (::fgetxattr(fd, summaryAttribute, &kept, sizeof kept) != static_cast<ssize_t>(sizeof kept) ||
        kept.size != static_cast<std::int64_t>(read.size) || kept.mtimeNs != read.mtimeNs)
        return std::nullopt;
    return kept.digest;
}

// Replacing a file frees its blocks and drops its cached pages once nothing holds it any more: for a
// library of a few hundred megabytes that takes half a second and more, which a save (and whoever
// waits for it) need not wait for. A save of a file this big holds the old file open across the
// rename and lets go of it on a thread of its own.
constexpr std::size_t lateReleaseSize = std::size_t{32} << 20;

void releaseLater(Descriptor& old) {
    struct stat info {};
    if (old.fd < 0 || ::fstat(old.fd, &info) != 0 || static_cast<std::size_t>(info.st_size) < lateReleaseSize) return;
    std::thread([fd = std::exchange(old.fd, -1)] { ::close(fd); }).detach();
}

// Writes a save's bytes to the temporary file; pieces that did not change since the last save are
// read from the file that save wrote (and kept only when they are the bytes it wrote, see PieceCache).
class PieceOutput : public libraryformat::Output {
  public:
    PieceOutput(int fd, int previous, std::stop_token stop = {}, const LibraryStore::Continue* proceed = nullptr)
        : fd_(fd), previous_(previous), stop_(std::move(stop)), proceed_(proceed) {}

    bool stopRequested() const override { return stop_.stop_requested(); }

    const LibraryData* continueWith(const LibraryData& written) override {
        return proceed_ && *proceed_ ? (*proceed_)(written) : nullptr;
    }

    void write(std::string_view bytes) override {
        if (int error = fileio::writeAll(fd_, bytes)) throw WriteError{error};
        written_ += bytes.size();
        // The disk starts on what is written while the rest is still being made, so that the fsync
        // at the end waits for the last few megabytes only, not for the whole file. Only a start:
        // the fsync still decides whether the save is on disk.
        if (written_ - flushed_ >= flushStep) {
            ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                              SYNC_FILE_RANGE_WRITE);
            flushed_ = written_;
        }
    }

    bool readPrevious(std::size_t offset, std::size_t size, std::string& into) const override {
        if (previous_ < 0) return false;
        into.resize(size);
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::pread(previous_, into.data() + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false; // the file shrank, or an I/O error: the piece is formatted
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    static constexpr std::size_t flushStep = std::size_t{16} << 20;
    int fd_;
    int previous_;
    std::stop_token stop_;
    const LibraryStore::Continue* proceed_;
    std::size_t written_ = 0, flushed_ = 0;
};

} // namespace

struct LibraryStore::Pieces {
    // Held by a save from its start to its end, and by a read while it seeds the cache.
    std::mutex mutex;
    libraryformat::PieceCache cache;
    FileIdentity file; // the file `cache` describes
    // Checks the parts of a file that was read (see PieceCache::Check); stopped and joined when the
    // store goes or a later read seeds the cache anew.
    std::jthread check;
};

LibraryStore::Pieces& LibraryStore::pieces() {
    std::lock_guard lock(mutex_);
    if (!pieces_) pieces_ = std::make_shared<Pieces>();
    return *pieces_;
}

LibraryStore::LibraryStore(fs::path fileURL, Clock clock)
    : fileURL_(std::move(fileURL)), clock_(std::move(clock)), pieces_(std::make_shared<Pieces>()) {}

LibraryStore::LibraryStore(const LibraryStore& other)
    : fileURL_(other.fileURL_), clock_(other.clock_), saveRefusal_(other.saveRefusal()),
      readPatience_(other.readPatience_) {}

LibraryStore& LibraryStore::operator=(const LibraryStore& other) {
    if (this == &other) return *this;
    auto refusal = other.saveRefusal();
    std::shared_ptr<Pieces> old;
    {
        std::lock_guard lock(mutex_);
        fileURL_ = other.fileURL_;
        clock_ = other.clock_;
        saveRefusal_ = std::move(refusal);
        readPatience_ = other.readPatience_;
        old = std::move(pieces_);
    }
    return *this;
}

LibraryStore::LibraryStore(LibraryStore&& other) noexcept
    : fileURL_(std::move(other.fileURL_)), clock_(std::move(other.clock_)), readPatience_(other.readPatience_) {
    std::lock_guard lock(other.mutex_);
    saveRefusal_ = std::move(other.saveRefusal_);
    pieces_ = std::move(other.pieces_);
}

LibraryStore& LibraryStore::operator=(LibraryStore&& other) noexcept {
    if (this == &other) return *this;
    std::shared_ptr<Pieces> old;
    {
        std::scoped_lock lock(mutex_, other.mutex_);
        fileURL_ = std::move(other.fileURL_);
        clock_ = std::move(other.clock_);
        saveRefusal_ = std::move(other.saveRefusal_);
        readPatience_ = other.readPatience_;
        old = std::exchange(pieces_, std::move(other.pieces_));
    }
    return *this;
}

fs::path LibraryStore::defaultURL() {
    return paths::applicationSupportDirectory() / "Kobalind" / "library.json";
}

LibraryStore LibraryStore::standard() {
    return LibraryStore(defaultURL());
}

Date LibraryStore::now() const {
    return clock_ ? clock_() : kobalind::dateNow();
}

fs::path LibraryStore::target() const {
    // Resolved anew each time: the link may be pointed elsewhere while the program runs.
    return fileio::resolveLinks(fileURL_);
}

std::optional<std::string> LibraryStore::saveRefusal() const {
    std::lock_guard lock(mutex_);
    return saveRefusal_;
}

void LibraryStore::setRefusal(std::optional<std::string> refusal) {
    std::lock_guard lock(mutex_);
    saveRefusal_ = std::move(refusal);
}

std::optional<FileIdentity> LibraryStore::identity() const {
    return fileio::identityOf(fileURL_);
}

fs::path LibraryStore::brokenCopyURL(Date now) const {
    // Whole seconds with the fraction cut off; beside the file itself (a link's target), so the copy
    // can be made by renaming a temporary file of that folder.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    fs::path copy = target();
    copy.replace_filename(fileURL_.stem().string() + ".defekt-" + std::to_string(seconds) + ".json");
    return copy;
}

LibraryData LibraryStore::load() {
    return read().data;
}

LibraryStore::ReadResult LibraryStore::read() {
    return readLocked(false);
}

LibraryStore::ReadResult LibraryStore::readLocked(bool lockHeld) {
    // Kept per thread: a client that loads before every request (the MCP server) reuses the pages
    // instead of having fresh ones mapped and zeroed for each read.
    thread_local fileio::ReadBuffer buffer(libraryformat::padding);
    ReadResult out;
    // A read that raced a write is tried again while the file keeps moving: a file is set aside as
    // broken only when it stands still and does not decode. A file that never stands still has no
    // content to give: after the patience, the caller hears so rather than waiting without end.
    const auto giveUpAt = std::chrono::steady_clock::now() + readPatience_;
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0 && std::chrono::steady_clock::now() >= giveUpAt) {
            out.status = ReadResult::Status::unreadable;
            out.restless = true;
            out.failure = unreadableRefusal(fileURL_, "ein anderes Programm ändert sie ohne Pause");
            out.identity = fileio::identityOf(fileURL_).value_or(FileIdentity{});
            setRefusal(out.failure);
            return out;
        }
        fileio::ReadResult read = fileio::readWholeFile(fileURL_, buffer);
        if (read.missing) {
            setRefusal(std::nullopt);
            out.status = ReadResult::Status::missing;
            return out;
        }
        if (!read.ok()) {
            const std::string why =
                read.notRegular ? std::string("Am Ort der Datei liegt keine gewöhnliche Datei") : errorText(read.error);
            out.status = ReadResult::Status::unreadable;
            out.failure = unreadableRefusal(fileURL_, why);
            out.identity = fileio::identityOf(fileURL_).value_or(FileIdentity{});
            setRefusal(out.failure);
            return out;
        }
        if (read.changedWhileReading) {
            waitUntilStill(fileURL_, attempt);
            continue;
        }
        // A big library's bytes go back to the system as the decoding passes them (the library built
        // from them grows meanwhile), and the buffer is not kept for the next read: at a few hundred
        // megabytes the peak of a load matters more than the next load's speed.
        const bool big = read.size >= libraryformat::keptParserLimit;
        bool released = false;
        libraryformat::FoundPieces found;
        auto decoded = libraryformat::decodePadded(buffer.data(), read.size, now(), [&](std::size_t upTo) {
            if (!big) return;
            memorypages::giveBack(buffer.data(), upTo);
            released = true;
        }, &found);
        if (decoded) {
            if (big) buffer.release();
            seedPieces(*decoded, found, read.identity);
            setRefusal(std::nullopt);
            out.status = ReadResult::Status::ok;
            out.data = std::move(*decoded);
            out.identity = read.identity;
            return out;
        }
        if (released) {
            // Not a library after all: the bytes given back are needed again for the copy kept aside.
            fileio::ReadResult again = fileio::readWholeFile(fileURL_, buffer);
            // It moved (or went): read it anew.
            if (!again.ok() || !(again.identity == read.identity) || again.size != read.size) continue;
            read = again;
        }
        struct GiveBack {
            fileio::ReadBuffer& buffer;
            bool big;
            ~GiveBack() {
                if (big) buffer.release();
            }
        } giveBack{buffer, big};
        if (movesWithinAMoment(fileURL_, read.identity)) {
            waitUntilStill(fileURL_, attempt);
            continue;
        }
        out.status = ReadResult::Status::broken;
        out.identity = read.identity;
        fs::path kept;
        if (auto why = keepBrokenCopy(buffer.view(read.size), lockHeld, kept)) {
            out.failure = copyRefusal(fileURL_, *why);
            setRefusal(out.failure);
        } else {
            out.brokenCopy = kept;
            out.failure = "Die Bibliothek " + quoted(fileURL_) + " ist beschädigt.";
            setRefusal(std::nullopt);
        }
        return out;
    }
}

void LibraryStore::seedPieces(const LibraryData& data, const libraryformat::FoundPieces& found,
                              const FileIdentity& identity) {
    Pieces& state = pieces();
    // A save under way leaves a cache of its own; the read's would only stand in its way.
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // The very file this store wrote: its cache knows every part already.
    if (!state.cache.empty() && state.file == identity) return;
    std::jthread previous = std::move(state.check);
    previous.request_stop();
    state.cache.clear();
    state.file = identity;
    // The bytes are read again from the file (those of a big one were given back while it was
    // decoded), through a descriptor of the very file that was read: one the path names now is not.
    const int fd = ::open(fileURL_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    if (!(identityOf(fd) == identity)) {
        ::close(fd);
        return;
    }
    std::shared_ptr<libraryformat::PieceCache::Check> check = state.cache.seed(data, found, summaryOf(fd, identity));
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    try {
        state.check = std::jthread([check, fd, identity, threads](std::stop_token stop) {
            check->run(
                [&](std::size_t offset, std::size_t size, std::string& into) {
                    into.resize(size);
                    for (std::size_t done = 0; done < size;) {
                        const ssize_t n = ::pread(fd, into.data() + done, size - done, static_cast<off_t>(offset + done));
                        if (n < 0 && errno == EINTR) continue;
                        if (n <= 0) return false;
                        done += static_cast<std::size_t>(n);
                    }
                    // Changed in place since it was read (a program that ignores the lock): its bytes are
                    // no longer those the values were read from.
                    return identityOf(fd) == identity;
                },
                threads, stop,
                // Behind whatever the program does meanwhile: past the summary (which a save may wait
                // for), the check only saves work later.
                [] { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); });
            ::close(fd);
        });
    } catch (...) {
        // No thread for the check: nothing is copied from the file, and no save waits for it.
        ::close(fd);
        state.cache.clear();
    }
    lock.unlock();
    previous = {};
}

void LibraryStore::awaitPieceCheck() {
    Pieces& state = pieces();
    std::jthread check;
    {
        std::lock_guard lock(state.mutex);
        check = std::move(state.check);
    }
    if (check.joinable()) check.join();
}

std::optional<std::string> LibraryStore::keepBrokenCopy(std::string_view bytes, bool lockHeld, fs::path& kept) {
    const fs::path file = target();
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";

    // Under the library's lock, so that two readers of one broken file make one copy, and the
    // temporary files of copies cut short by a kill are cleaned up.
    std::optional<fileio::FileLock> lock;
    if (!lockHeld) {
        lock.emplace(fileio::lockFileFor(file));
        if (!lock->held()) return errorText(lock->error());
    }
    fileio::removeOrphanedTemporaries(file);

    // A client that loads the same broken file again and again must not fill the disk with copies.
    const std::string prefix = fileURL_.stem().string() + ".defekt-";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (isBrokenCopyName(it->path().filename().string(), prefix) && sameContent(it->path(), bytes)) {
            kept = it->path();
            return std::nullopt;
        }
    }

    // Written whole under a temporary name first: a copy under the final name is always complete.
    const fs::path copy = brokenCopyURL(now());
    std::string temporary;
    int fd = fileio::createTemporary(file, temporary);
    if (fd < 0) return errorText(errno);
    int error = fileio::writeAll(fd, bytes);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // link() rather than rename(): an older copy of the same name is never overwritten.
    if (error == 0) error = fileio::linkFile(temporary, copy);
    ::unlink(temporary.c_str());
    if (error == 0) error = fileio::syncFolderOf(copy);
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        if (error != EEXIST) ::unlink(copy.c_str());
        return errorText(error);
    }
    kept = copy;
    return std::nullopt;
}

std::optional<FileIdentity> LibraryStore::write(const fs::path& file, const LibraryData& data, std::stop_token stop,
                                                const Continue& proceed, const LibraryData** continued,
                                                const std::vector<std::string>& applied, bool* refused) {
    // Kept with the identity of the file it describes: the next save of the same file copies the
    // pieces of unchanged tabs from it instead of formatting them again.
    Pieces& state = pieces();
    std::lock_guard hold(state.mutex);
    libraryformat::PieceCache& pieces = state.cache;
    FileIdentity& piecesFile = state.file;
    // A file read just before that this store wrote itself is known by its pieces' digests in a
    // moment: worth the wait, since every piece is then copied rather than formatted.
    pieces.awaitSummaryCheck();
    for (bool reuse = !pieces.empty();; reuse = false) {
        // The file being replaced: the source of the pieces copied, and let go of late (see releaseLater).
        Descriptor previous;
        previous.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        reuse = reuse && previous.fd >= 0 && identityOf(previous.fd) == piecesFile;
        Temporary out;
        out.fd = fileio::createTemporary(file, out.name);
        if (out.fd < 0) {
            pieces.clear();
            throw StoreError(writeFailure(fileURL_, errno));
        }
        // With the file from the start, so that it is on disk with the file before the rename.
        if (!applied.empty() && !ChangeRecords::keepApplied(out.fd, applied)) {
            if (refused) *refused = true;
            return std::nullopt;
        }
        int error = 0;
        const LibraryData* wrote = &data;
        try {
            PieceOutput output(out.fd, reuse ? previous.fd : -1, stop, &proceed);
            wrote = &libraryformat::encodeTo(data, output, pieces, reuse);
        } catch (const WriteError& failure) {
            error = failure.error;
        } catch (const libraryformat::Stopped&) {
            return std::nullopt; // the temporary file goes; the cache still describes the file
        }
        // The cache now describes this save's output (or nothing): a check of the file read before
        // has no more use.
        state.check.request_stop();
        // A program that ignores the lock may have rewritten the file in place while pieces were
        // read from it: every piece read was compared with its digest, but a file that moved is not
        // the one the cache describes, so the library is written again whole.
        if (error == 0 && reuse && !(identityOf(previous.fd) == piecesFile)) {
            pieces.clear();
            continue;
        }
        if (continued) *continued = wrote == &data ? nullptr : wrote;
        if (error == 0) keepSummary(out.fd, pieces.summary());
        if (error == 0 && ::fsync(out.fd) != 0) error = errno;
        // Renamed while still open (and so still locked): closing first would let a cleaner take the
        // finished file for a dead writer's.
        // The folder is synced after the rename: until then a power loss may bring the old file back.
        if (error == 0) {
            error = fileio::replaceDurably(out.name, file);
            out.renamed = fileio::identityOf(file) == std::optional(identityOf(out.fd));
        }
        if (error != 0) {
            pieces.clear();
            throw StoreError(writeFailure(fileURL_, error));
        }
        releaseLater(previous);
        // The rename moved the change time: taken afterwards, as the next save will find it.
        piecesFile = identityOf(out.fd);
        if (int closeError = out.close(); closeError != 0) {
            pieces.clear();
            throw StoreError(writeFailure(fileURL_, closeError));
        }
        return piecesFile;
    }
}

FileIdentity LibraryStore::save(const LibraryData& data) {
    return save(data, FileIdentity{}, {}, {}).identity;
}

LibraryStore::SaveResult LibraryStore::save(const LibraryData& data, const FileIdentity& expected,
                                            const Rebase& rebase, std::stop_token stop, const Continue& proceed,
                                            const HandOver& handOver) {
    if (auto refusal = saveRefusal()) throw StoreError(*refusal);

    const fs::path file = target();
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw StoreError("Der Ordner " + quoted(folder) +
                         " konnte nicht angelegt werden: " + errorText(ec.value()) + ".");

    // Held across check, write and rename: no other writer's save can fall between them. A change
    // that can be handed over goes to the writer holding it while this one waits.
    const ChangeRecords records(file);
    ChangeRecords::Handed handed;
    std::optional<fileio::FileLock> lock;
    if (handOver) {
        lock.emplace(fileio::lockFileFor(file), false);
        if (lock->busy()) {
            lock.reset();
            if (std::optional<ChangeRecord> change = handOver()) handed = records.hand(*change);
            if (handed.valid()) noticeSaveStep(SaveStep::recordHanded);
        }
    }
    if (!lock) lock.emplace(fileio::lockFileFor(file));
    if (!lock->held()) {
        handed.withdraw();
        throw StoreError(writeFailure(fileURL_, lock->error()));
    }
    noticeSaveStep(SaveStep::locked);
    SaveResult result;
    if (handed.valid()) {
        // Removed by the holder that carried it (once its file was on disk), or named by the file on
        // disk (that holder was stopped before it could remove it).
        const std::vector<std::string> applied = ChangeRecords::appliedIn(file);
        const bool named = std::find(applied.begin(), applied.end(), handed.name()) != applied.end();
        if (named || !fs::exists(handed.path(), ec)) {
            // A holder killed between its rename and the folder's sync left a file that a power loss
            // could still take back: synced before the change counts as saved.
            if (const int error = named ? fileio::syncFolderOf(file) : 0; error != 0) {
                handed.withdraw();
                throw StoreError(writeFailure(fileURL_, error));
            }
            handed.withdraw();
            result.carried = true;
            result.written = false;
            result.identity = fileio::identityOf(file).value_or(expected);
            return result;
        }
        // Not carried: this save carries the change itself, and the record must not turn up later.
        handed.withdraw();
    }
    fileio::removeOrphanedTemporaries(file);

    // The records handed over so far, unless the file system cannot keep their names with the file.
    std::vector<ChangeRecords::Pending> pending;
    if (rebase) pending = records.pending(ChangeRecords::appliedIn(file));
    std::optional<FileIdentity> written;
    for (;;) {
        std::vector<std::string> names;
        for (const auto& record : pending) names.push_back(record.path.filename().string());
        result.rebased.reset();
        if (rebase) {
            std::optional<FileIdentity> current = fileio::identityOf(file);
            if (!current || !(*current == expected)) {
                ReadResult reread = readLocked(true);
                if (reread.status == ReadResult::Status::unreadable ||
                    (reread.status == ReadResult::Status::broken && saveRefusal()))
                    throw StoreError(*reread.failure);
                result.rebased = rebase(reread.status == ReadResult::Status::ok ? &reread.data : nullptr);
                if (!result.rebased) {
                    result.written = false;
                    result.identity = reread.identity;
                    return result;
                }
            }
        }
        if (!pending.empty() && !result.rebased) result.rebased = data;
        for (const auto& record : pending) record.record.applyTo(*result.rebased);
        bool refused = false;
        // A merge is written as it is: a newer value of the caller's holds none of the other program's
        // changes (nor the records').
        if (result.rebased) written = write(file, *result.rebased, stop, {}, nullptr, names, &refused);
        else written = write(file, data, stop, proceed, &result.continued);
        if (!refused) break;
        pending.clear(); // left for their writers, who save themselves
    }
    if (!written) {
        result.written = false;
        result.stopped = true;
        result.identity = expected;
        return result;
    }
    result.identity = *written;
    if (!pending.empty()) {
        noticeSaveStep(SaveStep::published);
        ChangeRecords::remove(pending);
    }
    if (rebase) carryLateRecords(file, data, result);
    return result;
}

void LibraryStore::carryLateRecords(const fs::path& file, const LibraryData& data, SaveResult& result) {
    const ChangeRecords records(file);
    // Writers that found the lock taken while this save ran: one more save of the file just written
    // (mostly copied from it) spares each of them waiting for the lock and saving alone.
    for (int round = 0; round < 3; ++round) {
        std::vector<ChangeRecords::Pending> pending = records.pending(ChangeRecords::appliedIn(file));
        if (pending.empty()) return;
        LibraryData next = result.rebased ? *result.rebased : result.continued ? *result.continued : data;
        std::vector<std::string> names;
        for (const auto& record : pending) {
            record.record.applyTo(next);
            names.push_back(record.path.filename().string());
        }
        std::optional<FileIdentity> written;
        try {
            written = write(file, next, {}, {}, nullptr, names);
        } catch (const StoreError&) {
            // This save's own change is on disk already; the waiters save theirs themselves.
        }
        if (!written) return;
        result.identity = *written;
        result.rebased = std::move(next);
        noticeSaveStep(SaveStep::published);
        ChangeRecords::remove(pending);
    }
}

LibraryStore::UnsavedCopy LibraryStore::keepUnsavedCopy(const LibraryData& data) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    const std::string stem = fileURL_.stem().string() + ".ungespeichert-" + std::to_string(seconds);
    const fs::path file = target();
    UnsavedCopy result;
    for (const fs::path& folder : {file.parent_path().empty() ? fs::path(".") : file.parent_path(),
                                   paths::homeDirectory()}) {
        // Written whole under a temporary name, then linked to a free name: link() never replaces.
        const fs::path beside = folder / file.filename();
        std::string temporary;
        int fd = fileio::createTemporary(beside, temporary);
        if (fd < 0) {
            result.failure = quoted(folder) + ": " + errorText(errno);
            continue;
        }
        int error = 0;
        try {
            PieceOutput output(fd, -1);
            libraryformat::PieceCache none;
            libraryformat::encodeTo(data, output, none, false);
        } catch (const WriteError& failure) {
            error = failure.error;
        }
        if (error == 0 && ::fsync(fd) != 0) error = errno;
        std::optional<fs::path> linked;
        for (int n = 1; error == 0 && !linked && n <= 100; ++n) {
            const fs::path copy = folder / (stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".json");
            if (const int linkError = fileio::linkFile(temporary, copy); linkError == 0)
                linked = copy;
            else if (linkError != EEXIST)
                error = linkError;
        }
        if (error == 0 && !linked) error = EEXIST;
        ::unlink(temporary.c_str());
        if (error == 0) error = fileio::syncFolderOf(*linked);
        if (::close(fd) != 0 && error == 0) error = errno;
        if (error == 0) {
            result.path = linked;
            result.failure.reset();
            return result;
        }
        if (linked) ::unlink(linked->c_str());
        result.failure = quoted(folder) + ": " + errorText(error);
    }
    return result;
}

void LibraryStore::removeLeftoverTemporaries() {
    const fs::path file = target();
    std::error_code ec;
    if (!fs::is_directory(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec)) return;
    fileio::FileLock lock(fileio::lockFileFor(file));
    if (lock.held()) fileio::removeOrphanedTemporaries(file);
}

std::optional<Date> LibraryStore::modificationDate() const {
    struct stat info {};
    if (::stat(fileURL_.c_str(), &info) != 0) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

std::string LibraryStore::encode(const LibraryData& data) {
    return libraryformat::encode(data);
}

std::optional<LibraryData> LibraryStore::decode(std::string_view json, Date now) {
    return libraryformat::decode(json, now);
}

} // namespace kobalind
