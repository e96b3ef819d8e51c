#pragma once
// A home of the probe's own for the app it starts: the library where the app looks for it, no
// settings, no notifications, no language model.

#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>

namespace kobalind::bench {

// Points HOME and the XDG folders into `home` and gives the folder the app keeps its library in.
inline std::filesystem::path useProbeHome(const QTemporaryDir& home) {
    const std::filesystem::path root = home.path().toStdString();
    const std::filesystem::path data = root / "data" / "Kobalind";
    std::filesystem::create_directories(data);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("KOBALIND_NO_NOTIFICATIONS", "1", 1);
    ::setenv("KOBALIND_NO_AI", "1", 1);
    return data;
}

} // namespace kobalind::bench
