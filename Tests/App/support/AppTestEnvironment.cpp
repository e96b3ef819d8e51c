/*
 * Sets up the private home. The constructor makes a uniquely named temporary folder, creates HOME,
 * the XDG folders and a runtime folder below it, and points the environment variables and
 * QSettings' native user scope there. environment() creates one instance on first call and keeps
 * it for the whole process.
 */
#include "AppTestEnvironment.h"

#include <QDir>
#include <QSettings>

#include <cstdlib>

namespace kobalind::app::test {

AppTestEnvironment::AppTestEnvironment() : dir_(QDir::tempPath() + "/kobalind-apptest-XXXXXX") {
    root_ = dir_.path();
    const auto make = [&](const char* variable, const QString& sub) {
        const QString path = root_ + "/" + sub;
        QDir().mkpath(path);
        ::setenv(variable, path.toUtf8().constData(), 1);
    };
    make("HOME", "home");
    make("XDG_DATA_HOME", "home/.local/share");
    make("XDG_CONFIG_HOME", "home/.config");
    make("XDG_CACHE_HOME", "home/.cache");
    make("XDG_RUNTIME_DIR", "runtime");
    // Owner-only access, as the XDG base directory rules expect for the runtime folder.
    QFile::setPermissions(root_ + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ::unsetenv("KOBALIND_BROWSER_STATE");
    QSettings::setDefaultFormat(QSettings::NativeFormat);
    // With the native format on Linux, settings for "Kobalind"/"Kobalind" land in the file that
    // settingsPath() names.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root_ + "/home/.config");
}

QString AppTestEnvironment::libraryPath() const { return root_ + "/home/.local/share/Kobalind/library.json"; }

QString AppTestEnvironment::settingsPath() const { return root_ + "/home/.config/Kobalind/Kobalind.conf"; }

AppTestEnvironment& environment() {
    // Created on the first call and destroyed at exit, when QTemporaryDir removes the folder by
    // default.
    static AppTestEnvironment env;
    return env;
}

} // namespace kobalind::app::test
