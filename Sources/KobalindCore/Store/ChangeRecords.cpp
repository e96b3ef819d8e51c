#include <KobalindCore/Store/ChangeRecords.h>

#include <KobalindCore/Store/LibraryFormat.h>
#include <KobalindCore/Store/LibraryMerge.h>
#include <KobalindCore/Store/LibraryReader.h>
#include <KobalindCore/Values/LibraryEdits.h>
#include <KobalindCore/System/FileIO.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

namespace kobalind {

namespace fs = std::filesystem;

namespace {

constexpr const char* appliedAttribute = "user.kobalind.applied";
constexpr std::string_view recordHead = "kobalind-change 1\n";
constexpr std::string_view recordEnd = "\nend\n";

std::mutex watcherMutex;
SaveStepWatcher stepWatcher = nullptr;
void* stepContext = nullptr;

// Everything but the tabs and the vectors is the same on both sides.
bool sameFrame(const LibraryData& a, const LibraryData& b) {
    return a.version == b.version && a.windows == b.windows && a.topics == b.topics && a.context == b.context &&
           a.hints == b.hints && a.embedderKind == b.embedderKind && a.topicsByAI == b.topicsByAI &&
           a.lastHintDay == b.lastHintDay;
}

std::string tabsLine(const std::vector<SavedTab>& tabs) {
    LibraryData holder;
    holder.tabs = TabList(tabs);
    return libraryformat::encode(holder);
}

} // namespace

void watchSaveSteps(SaveStepWatcher watcher, void* context) {
    std::lock_guard lock(watcherMutex);
    stepWatcher = watcher;
    stepContext = context;
}

void noticeSaveStep(SaveStep step) {
    SaveStepWatcher watcher = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(watcherMutex);
        watcher = stepWatcher;
        context = stepContext;
    }
    if (watcher) watcher(step, context);
}

std::optional<ChangeRecord> ChangeRecord::between(const LibraryData& base, const LibraryData& mine) {
    if (base.tabs.size() != mine.tabs.size() || !sameFrame(base, mine)) return std::nullopt;
    ChangeRecord record;
    for (std::size_t i = 0; i < mine.tabs.size(); ++i) {
        if (base.tabs.identity(i) == mine.tabs.identity(i)) continue;
        const SavedTab& was = base.tabs[i];
        const SavedTab& now = mine.tabs[i];
        if (was.id != now.id) return std::nullopt;
        if (was == now) continue;
        record.before.push_back(was);
        record.after.push_back(now);
    }
    if (!base.embeddings.sameAs(mine.embeddings)) {
        // Only the vectors of the changed tabs may have gone; any other difference waits for the lock.
        // Unchanged shards share their entries, so most are told equal by their address.
        std::unordered_set<std::string> changed;
        for (const SavedTab& tab : record.after) changed.insert(tab.id.string());
        const VectorCache& was = base.embeddings;
        const VectorCache& now = mine.embeddings;
        auto a = was.begin();
        auto b = now.begin();
        while (a != was.end() || b != now.end()) {
            if (b == now.end() || (a != was.end() && a->first < b->first)) {
                if (!changed.count(a->first)) return std::nullopt;
                record.droppedVectors.push_back(*Uuid::parse(a->first));
                ++a;
            } else if (a == was.end() || b->first < a->first) {
                return std::nullopt; // added
            } else {
                if (&a->second != &b->second && a->second != b->second) return std::nullopt;
                ++a;
                ++b;
            }
        }
    }
    return record;
}

void ChangeRecord::applyTo(LibraryData& data) const {
    for (std::size_t i = 0; i < after.size(); ++i) {
        const std::optional<std::size_t> at = data.tabs.find(after[i].id);
        if (!at) continue; // removed meanwhile: stays removed
        const SavedTab& current = std::as_const(data.tabs)[*at];
        SavedTab merged = LibraryMerge::mergeTab(before[i], after[i], current);
        if (!(merged == current)) data.tabs.edit(*at) = std::move(merged);
    }
    for (const Uuid& id : droppedVectors)
        if (data.tabs.find(id)) LibraryEdits::dropVector(data, id);
}

std::string ChangeRecord::encode() const {
    std::string out(recordHead);
    out += tabsLine(before);
    out += '\n';
    out += tabsLine(after);
    out += '\n';
    for (const Uuid& id : droppedVectors) {
        out += id.string();
        out += ' ';
    }
    out += recordEnd;
    return out;
}

std::optional<ChangeRecord> ChangeRecord::decode(std::string_view bytes) {
    if (!bytes.starts_with(recordHead) || !bytes.ends_with(recordEnd)) return std::nullopt;
    bytes.remove_prefix(recordHead.size());
    bytes.remove_suffix(recordEnd.size());
    std::vector<std::string_view> lines;
    for (std::size_t from = 0;;) {
        const std::size_t end = bytes.find('\n', from);
        lines.push_back(bytes.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
        if (end == std::string_view::npos) break;
        from = end + 1;
    }
    if (lines.size() != 3) return std::nullopt;
    std::optional<LibraryData> before = libraryformat::decode(lines[0], Date{});
    std::optional<LibraryData> after = libraryformat::decode(lines[1], Date{});
    if (!before || !after || before->tabs.size() != after->tabs.size()) return std::nullopt;
    ChangeRecord record;
    for (std::size_t i = 0; i < before->tabs.size(); ++i) {
        if (before->tabs[i].id != after->tabs[i].id) return std::nullopt;
        record.before.push_back(std::as_const(before->tabs)[i]);
        record.after.push_back(std::as_const(after->tabs)[i]);
    }
    std::string_view ids = lines[2];
    while (!ids.empty()) {
        const std::size_t end = ids.find(' ');
        if (end == std::string_view::npos) return std::nullopt;
        std::optional<Uuid> id = Uuid::parse(ids.substr(0, end));
        if (!id) return std::nullopt;
        record.droppedVectors.push_back(*id);
        ids.remove_prefix(end + 1);
    }
    return record;
}

ChangeRecords::ChangeRecords(fs::path libraryFile)
    : file_(std::move(libraryFile)), prefix_("." + file_.filename().string() + ".change-") {}

ChangeRecords::Handed::~Handed() {
    if (fd_ >= 0) ::close(fd_);
}

ChangeRecords::Handed::Handed(Handed&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

ChangeRecords::Handed& ChangeRecords::Handed::operator=(Handed&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void ChangeRecords::Handed::withdraw() {
    if (fd_ < 0) return;
    // Still ours under that name? (A holder removes a record only once it is carried.)
    struct stat held {};
    struct stat named {};
    if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
        ::unlink(path_.c_str());
    release();
}

void ChangeRecords::Handed::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

ChangeRecords::Handed ChangeRecords::hand(const ChangeRecord& record) const {
    const fs::path folder = file_.parent_path().empty() ? fs::path(".") : file_.parent_path();
    std::string name = (folder / (prefix_ + "XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return {};
    Handed handed(name, fd);
    // Locked for as long as this writer waits: the lock tells a holder the writer is alive. A holder
    // that found the file before it was locked may have removed it as a dead writer's; then it is not
    // under its name any more and nothing is handed.
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return {};
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0 || ::lstat(name.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev)
        return {};
    // Not synced: a record counts only while its writer lives, and a power loss ends the writer too.
    if (fileio::writeAll(fd, record.encode()) != 0) {
        handed.withdraw();
        return {};
    }
    return handed;
}

std::vector<ChangeRecords::Pending> ChangeRecords::pending(const std::vector<std::string>& applied) const {
    const fs::path folder = file_.parent_path().empty() ? fs::path(".") : file_.parent_path();
    // A record named by the file is removed below, and its writer then counts its change as saved: the
    // file's name in the folder must be on disk first (a holder may have died before syncing it).
    bool synced = applied.empty();
    std::vector<Pending> found;
    // A live writer's record still being written is a matter of microseconds: looked at again a few
    // times rather than left to a save of its own.
    for (int round = 0; round < 20; ++round) {
        bool unfinished = false;
        found.clear();
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path candidate = it->path();
            const std::string name = candidate.filename().string();
            if (!name.starts_with(prefix_) || name.size() != prefix_.size() + 6) continue;
            const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) continue;
            struct stat opened {};
            const bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
            const bool carried = std::find(applied.begin(), applied.end(), name) != applied.end();
            if (carried && !synced) synced = fileio::syncFolderOf(file_) == 0;
            if (carried && !synced) {
                ::close(fd); // left for the next holder, who syncs again
                continue;
            }
            if (regular && (carried || ::flock(fd, LOCK_EX | LOCK_NB) == 0)) {
                // Carried by the file on disk, or its writer is gone (never answered): removed.
                ::unlink(candidate.c_str());
                ::close(fd);
                continue;
            }
            std::string bytes;
            if (regular) {
                fileio::ReadResult read;
                std::optional<std::string> text = fileio::readWholeFile(candidate, &read);
                if (text) bytes = std::move(*text);
            }
            ::close(fd);
            if (std::optional<ChangeRecord> record = ChangeRecord::decode(bytes)) {
                found.push_back({candidate, std::move(*record)});
            } else if (regular) {
                unfinished = true;
            }
        }
        if (!unfinished) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::sort(found.begin(), found.end(), [](const Pending& a, const Pending& b) { return a.path < b.path; });
    return found;
}

void ChangeRecords::remove(const std::vector<Pending>& records) {
    for (const Pending& record : records) ::unlink(record.path.c_str());
}

std::vector<std::string> ChangeRecords::appliedIn(int fd) {
    std::vector<std::string> names;
    char buffer[4096];
    const ssize_t size = ::fgetxattr(fd, appliedAttribute, buffer, sizeof buffer);
    if (size <= 0) return names;
    std::string_view list(buffer, static_cast<std::size_t>(size));
    while (!list.empty()) {
        const std::size_t end = list.find('/');
        names.emplace_back(list.substr(0, end));
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return names;
}

std::vector<std::string> ChangeRecords::appliedIn(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    std::vector<std::string> names = appliedIn(fd);
    ::close(fd);
    return names;
}

bool ChangeRecords::keepApplied(int fd, const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        if (!list.empty()) list += '/';
        list += name;
    }
    if (list.size() > 4096) return false;
    return ::fsetxattr(fd, appliedAttribute, list.data(), list.size(), 0) == 0;
}

} // namespace kobalind
