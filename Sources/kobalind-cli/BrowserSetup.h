#pragma once
// `kobalind-cli browser install` and `browser uninstall`: the native-messaging host manifests that
// let our extension (and only ours) start `kobalind-cli` in Chromium, Firefox and, where it is set
// up, Google Chrome, for the current user.

#include <KobalindCore/System/CoreEnvironment.h>

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace kobalind::cli {

struct HostManifest {
    std::string browser;         // "Chromium", "Firefox", "Google Chrome"
    std::filesystem::path file;  // <folder>/com.kobalind.browser.json
    bool chromiumStyle = true;   // allowed_origins (Chromium, Chrome) or allowed_extensions (Firefox)
};

// The manifests for this user: Chromium's and Firefox's always, Google Chrome's only when its
// configuration folder exists.
std::vector<HostManifest> hostManifests(const CoreEnvironment& environment);

// The manifest text naming `program` (an absolute path) and only our extension's id.
std::string manifestText(const HostManifest& manifest, const std::filesystem::path& program);

// The absolute path of the running program.
std::filesystem::path runningProgram();

// Writes every manifest and prints where, then how to load the extension. Exit status 1 when a
// manifest could not be written.
int installBrowserHost(const CoreEnvironment& environment, std::ostream& out, std::ostream& err);
// Removes our manifests wherever they are and prints which; exit status 1 when one could not be removed.
int uninstallBrowserHost(const CoreEnvironment& environment, std::ostream& out, std::ostream& err);

} // namespace kobalind::cli
