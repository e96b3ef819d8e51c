#pragma once
// The app's settings file, "Kobalind/Kobalind.conf" in the user's configuration folder (the file that
// QSettings("Kobalind", "Kobalind") names), opened so that a bad file cannot stop the app.
//
// QSettings reads its file whole when it is made and blocks on a FIFO for as long as nobody writes to
// it; at start that would hang the app for good while it holds the single-instance lock. So the file
// is taken only when it is a regular file (or missing) of at most `maxBytes`. Anything else is left
// as it is: the app runs on the defaults, kept in a file of its own for this run, and says so once
// on standard error.

#include <QSettings>
#include <QString>

#include <memory>
#include <optional>

namespace kobalind::app {

class SettingsFile {
  public:
    // Far above what the app stores (a few options and window frames).
    static constexpr qint64 maxBytes = 1 << 20;

    // The user's settings file, worked out anew on each call.
    static QString path();
    // Why the file at `path` must not be read; none when it may (also when there is none yet).
    static std::optional<QString> refusal(const QString& path);
    // The settings in path(), or the stand-in for this run when refusal() objects.
    static std::unique_ptr<QSettings> open();
    // The same for any settings file.
    static std::unique_ptr<QSettings> open(const QString& path);
};

} // namespace kobalind::app
