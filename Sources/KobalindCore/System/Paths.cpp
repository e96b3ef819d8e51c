/*
 * Resolves per-user locations from CoreEnvironment's values, with fixed fallbacks where a value is
 * empty or unusable. The home folder comes from the environment, then the password database, then
 * "/"; the data folder is the environment's data home when absolute, else home/.local/share; the
 * temporary folder falls back to /tmp; expandingTilde builds on homeDirectory.
 */
#include <KobalindCore/System/Paths.h>
#include <KobalindCore/System/CoreEnvironment.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kobalind::paths {

std::filesystem::path homeDirectory() {
    if (auto home = CoreEnvironment::current().home; !home.empty()) return home;
    // getpwuid_r because another thread may use the password database at the same time.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, and then 16384 bytes are used.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A lookup that succeeds but finds no entry returns 0 with found null; an empty home field
    // also falls through to "/".
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0')
        return found->pw_dir;
    return "/";
}

std::filesystem::path applicationSupportDirectory() {
    // The XDG Base Directory rules say relative values are invalid and must be ignored.
    std::filesystem::path data = CoreEnvironment::current().dataHome;
    if (!data.empty() && data.is_absolute()) return data;
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path temporaryDirectory() {
    if (auto tmp = CoreEnvironment::current().temporary; !tmp.empty()) return tmp;
    return "/tmp";
}

std::string expandingTilde(std::string_view path) {
    if (path == "~") return homeDirectory().string();
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
        std::string home = homeDirectory().string();
        // Dropping a trailing slash keeps the join single: home "/home/a/" with "~/docs" gives
        // "/home/a/docs", and home "/" gives "/docs".
        if (!home.empty() && home.back() == '/') home.pop_back();
        return home + std::string(path.substr(1));
    }
    return std::string(path);
}

} // namespace kobalind::paths
