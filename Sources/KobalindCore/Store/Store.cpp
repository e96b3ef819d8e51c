#include <KobalindCore/Store/Store.h>

#include <KobalindCore/Store/LibraryFormat.h>
#include <KobalindCore/Platform/Paths.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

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

struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int value) : fd(value) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now and reports close()'s own error, which on some file systems is the first word of a
    // failed write.
    int close() {
        int result = ::close(fd);
        fd = -1;
        return result == 0 ? 0 : errno;
    }
};

// Writes all of `bytes`, resuming after partial writes and interrupted calls. Returns 0 or the errno.
int writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, std::min<std::size_t>(left, std::size_t{1} << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// A growable buffer with the zeroed padding simdjson reads past the end of the document.
class ReadBuffer {
  public:
    char* data() { return bytes_.get(); }
    std::string_view view(std::size_t size) const { return {bytes_.get(), size}; }
    std::size_t capacity() const { return capacity_; }
    // Keeps the first `keep` bytes.
    void reserve(std::size_t capacity, std::size_t keep) {
        if (capacity <= capacity_) return;
        auto larger = std::make_unique_for_overwrite<char[]>(capacity + libraryformat::padding);
        if (keep) std::memcpy(larger.get(), bytes_.get(), keep);
        bytes_ = std::move(larger);
        capacity_ = capacity;
    }
    void pad(std::size_t size) { std::memset(bytes_.get() + size, 0, libraryformat::padding); }

  private:
    std::unique_ptr<char[]> bytes_ = std::make_unique<char[]>(libraryformat::padding);
    std::size_t capacity_ = 0;
};

struct ReadResult {
    std::size_t size = 0;
    bool noSuchFile = false;
    std::optional<std::string> failure; // why the file could not be read
};

// Reads the whole file into `buffer`, padded for simdjson so that parsing needs no second copy.
ReadResult readWholeFile(const fs::path& file, ReadBuffer& buffer) {
    ReadResult result;
    // O_NONBLOCK so that a FIFO at this path cannot hang the caller; it is refused below anyway.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int error = errno;
        // ENOTDIR: a component of the path is a plain file, so there is no library to protect either.
        if (error == ENOENT || error == ENOTDIR)
            result.noSuchFile = true;
        else
            result.failure = errorText(error);
        return result;
    }
    FileDescriptor guard(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.failure = errorText(errno);
        return result;
    }
    if (S_ISDIR(info.st_mode)) {
        result.failure = errorText(EISDIR);
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.failure = "Am Ort der Datei liegt keine gewöhnliche Datei";
        return result;
    }
    // One byte more than the size, so that reaching the end needs no extra round when the file did not
    // grow since fstat.
    buffer.reserve(static_cast<std::size_t>(info.st_size) + 1, 0);
    std::size_t size = 0;
    for (;;) {
        if (size == buffer.capacity()) buffer.reserve(size * 2 + 4096, size); // the file grew meanwhile
        ssize_t n = ::read(fd, buffer.data() + size, buffer.capacity() - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.failure = errorText(errno);
            return result;
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    buffer.pad(size);
    result.size = size;
    return result;
}

bool sameContent(const fs::path& file, std::string_view bytes) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) != bytes.size() || ec) return false;
    ReadBuffer buffer;
    ReadResult other = readWholeFile(file, buffer);
    return !other.failure && !other.noSuchFile && buffer.view(other.size) == bytes;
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

} // namespace

LibraryStore::LibraryStore(fs::path fileURL, Clock clock)
    : fileURL_(std::move(fileURL)), clock_(std::move(clock)) {}

fs::path LibraryStore::defaultURL() {
    return paths::applicationSupportDirectory() / "Kobalind" / "library.json";
}

LibraryStore LibraryStore::standard() {
    return LibraryStore(defaultURL());
}

Date LibraryStore::now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

fs::path LibraryStore::brokenCopyURL(Date now) const {
    // Whole seconds with the fraction cut off.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    fs::path copy = fileURL_;
    copy.replace_filename(fileURL_.stem().string() + ".defekt-" + std::to_string(seconds) + ".json");
    return copy;
}

LibraryData LibraryStore::load() {
    // Kept per thread: a client that loads before every request (the MCP server) reuses the pages
    // instead of having fresh ones mapped and zeroed for each read.
    thread_local ReadBuffer buffer;
    ReadResult read = readWholeFile(fileURL_, buffer);
    if (read.noSuchFile) {
        saveRefusal_.reset();
        return LibraryData();
    }
    if (read.failure) {
        saveRefusal_ = unreadableRefusal(fileURL_, *read.failure);
        return LibraryData();
    }
    if (auto decoded = libraryformat::decodePadded(buffer.data(), read.size, now())) {
        saveRefusal_.reset();
        return std::move(*decoded);
    }
    if (auto why = keepBrokenCopy(buffer.view(read.size)))
        saveRefusal_ = copyRefusal(fileURL_, *why);
    else
        saveRefusal_.reset();
    return LibraryData();
}

std::optional<std::string> LibraryStore::keepBrokenCopy(std::string_view bytes) {
    fs::path folder = fileURL_.parent_path();
    if (folder.empty()) folder = ".";

    // A client that loads the same broken file again and again must not fill the disk with copies.
    const std::string prefix = fileURL_.stem().string() + ".defekt-";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (isBrokenCopyName(it->path().filename().string(), prefix) && sameContent(it->path(), bytes))
            return std::nullopt;
    }

    fs::path copy = brokenCopyURL(now());
    // O_EXCL: an older copy of the same name is never overwritten.
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errorText(errno);
    FileDescriptor out(fd);
    int error = writeAll(fd, bytes);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (int closeError = out.close(); error == 0) error = closeError;
    if (error != 0) {
        ::unlink(copy.c_str());
        return errorText(error);
    }
    return std::nullopt;
}

void LibraryStore::save(const LibraryData& data) {
    if (saveRefusal_) throw StoreError(*saveRefusal_);

    fs::path folder = fileURL_.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw StoreError("Der Ordner " + quoted(folder) +
                         " konnte nicht angelegt werden: " + errorText(ec.value()) + ".");

    const std::vector<std::string_view> pieces = libraryformat::encodePieces(data);

    // The new content goes to a temporary file beside the old one and then replaces it by rename(),
    // which is atomic within one file system: a reader sees either the old or the new file whole.
    std::string temporary = (folder / ("." + fileURL_.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC); // mode 0600: the library is private
    if (fd < 0) throw StoreError(writeFailure(fileURL_, errno));
    FileDescriptor out(fd);
    int error = 0;
    for (std::string_view piece : pieces)
        if ((error = writeAll(fd, piece)) != 0) break;
    if (error == 0 && ::fchmod(fd, 0600) != 0) error = errno;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (int closeError = out.close(); error == 0) error = closeError;
    if (error == 0 && ::rename(temporary.c_str(), fileURL_.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw StoreError(writeFailure(fileURL_, error));
    }
    // The folder is not fsync'ed after the rename: a crash within the next journal commit may bring back
    // the old file, but always whole, and the extra flush would double the cost of every save.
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
