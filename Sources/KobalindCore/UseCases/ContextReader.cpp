#include <KobalindCore/UseCases/ContextReader.h>

#include <KobalindCore/Text/Words.h>
#include <KobalindCore/System/Paths.h>
#include <KobalindCore/System/FileIO.h>
#include <KobalindCore/Values/Models.h>
#include <KobalindCore/Values/Unicode.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

namespace kobalind {

namespace {

struct FoundFile {
    std::string path; // raw bytes, as the file system knows it
};

struct Entry {
    std::string rawName;
    std::string sortKey; // repaired and NFC-normalised name
    bool isDirectory = false;
};

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string lastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentDirectory(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Lists one directory level. Entries are classified with lstat semantics: a symbolic link is
// never a directory here, so the walk never leaves the connected folder through a link.
bool listDirectory(const std::string& dir, std::vector<Entry>& entries) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue; // hidden entries, "." and ".."
        struct stat st{};
        bool isDir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        entries.push_back({name, unicode::nfc(unicode::repairUtf8(name)), isDir});
    }
    ::closedir(d);
    return true;
}

void collectFiles(const std::string& dir, int depth, std::vector<FoundFile>& out) {
    if (depth > ContextReader::depthLimit) return;
    std::vector<Entry> entries;
    if (!listDirectory(dir, entries)) return;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.sortKey < b.sortKey; });
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    for (const Entry& e : entries) {
        if (e.isDirectory) {
            if (depth < ContextReader::depthLimit) collectFiles(prefix + e.rawName, depth + 1, out);
        } else if (ContextReader::isAllowedName(e.rawName)) {
            out.push_back({prefix + e.rawName});
        }
    }
}

// One bounded read of a regular file. A link to a file is followed (CLAUDE.md often links to
// AGENTS.md); the reader opens without blocking, so a FIFO, also one behind a link, cannot hang it,
// and refuses anything that is not a regular file.
std::optional<std::string> readLimited(const std::string& path) {
    fileio::ReadOptions options;
    options.maxBytes = ContextReader::readCap;
    std::optional<std::string> bytes = fileio::readWholeFile(path, nullptr, options);
    if (!bytes) return std::nullopt;
    // An empty but readable file still counts: its directory becomes a project.
    std::string text = unicode::repairUtf8(*bytes);
    if (unicode::graphemeCount(text) > ContextReader::maxChars) text = unicode::graphemePrefix(text, ContextReader::maxChars);
    return text;
}

} // namespace

bool ContextReader::isAllowedName(std::string_view name) {
    return name == "CLAUDE.md" || name == "TODO.yaml" || name == "README.md";
}

std::vector<ProjectText> ContextReader::projects(const UserContext& context) {
    struct Group {
        std::string name;
        std::vector<std::string> texts;
    };
    std::map<std::string, Group> groups;
    std::vector<std::string> order;

    for (const std::string& folder : context.folderPaths) {
        std::string root = withoutTrailingSlashes(paths::expandingTilde(folder));
        if (root.empty()) continue;
        std::vector<FoundFile> files;
        collectFiles(root, 0, files);
        for (const FoundFile& file : files) {
            auto text = readLimited(file.path);
            if (!text) continue;
            // Names and paths reach hint reasons and the library file: keep them valid UTF-8.
            std::string dir = unicode::repairUtf8(parentDirectory(file.path));
            auto [it, inserted] = groups.try_emplace(dir, Group{lastComponent(dir), {}});
            if (inserted) order.push_back(dir);
            it->second.texts.push_back(std::move(*text));
        }
    }

    std::vector<ProjectText> result;
    result.reserve(order.size() + 1);
    for (const std::string& dir : order) {
        const Group& g = groups.at(dir);
        result.push_back({g.name, dir, TextTools::joined(g.texts, "\n\n")});
    }
    std::string freeText = unicode::trimmed(context.freeText);
    if (!freeText.empty()) result.push_back({"Eigener Text", "", std::move(freeText)});
    return result;
}

std::size_t ContextReader::projectCount(const std::string& folderPath) {
    UserContext context;
    context.folderPaths = {folderPath};
    context.freeText = "";
    context.hintsPerDay = 2;
    context.hintHour = 9;
    return projects(context).size();
}

} // namespace kobalind
