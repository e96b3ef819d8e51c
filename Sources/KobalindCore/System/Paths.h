#pragma once
// Where the system keeps the user's files on this platform. On Linux the per-user application data
// folder is the XDG data home (the freedesktop.org XDG Base Directory rules): $XDG_DATA_HOME when it
// is set to an absolute path, otherwise ~/.local/share. None of these functions fails or throws
// (apart from std::bad_alloc).

#include <filesystem>
#include <string>
#include <string_view>

namespace kobalind::paths {

// The user's home folder: $HOME when set and non-empty, else the password database's entry, else "/".
std::filesystem::path homeDirectory();

// The per-user application data folder (the place of "Application Support" on other systems).
std::filesystem::path applicationSupportDirectory();

// The folder for temporary files: $TMPDIR when set and non-empty, else /tmp.
std::filesystem::path temporaryDirectory();

// "~" and "~/..." expanded with the home folder; every other text (also "~user/...") comes back as it is.
std::string expandingTilde(std::string_view path);

} // namespace kobalind::paths
