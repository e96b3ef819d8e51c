#include "SettingsFile.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include <sys/stat.h>

namespace kobalind::app {

QString SettingsFile::path() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Kobalind/Kobalind.conf");
}

std::optional<QString> SettingsFile::refusal(const QString& path) {
    // stat follows links: a link to a regular file is fine, a link to a FIFO is not.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt; // written when first needed
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) return QString::fromUtf8("keine gewöhnliche Datei");
    if (st.st_size > maxBytes) return QStringLiteral("grösser als %1 MB").arg(maxBytes >> 20);
    return std::nullopt;
}

std::unique_ptr<QSettings> SettingsFile::open() { return open(path()); }

std::unique_ptr<QSettings> SettingsFile::open(const QString& path) {
    const std::optional<QString> why = refusal(path);
    if (!why) return std::make_unique<QSettings>(path, QSettings::IniFormat);

    // One stand-in folder for the run; every refused opening gets a fresh, empty file in it.
    static std::mutex mutex;
    static QTemporaryDir standIns;
    static int opened = 0;
    static std::set<QString> told;
    std::lock_guard lock(mutex);
    if (told.insert(path).second) {
        const QByteArray line = QString::fromUtf8("Kobalind: Einstellungen nicht gelesen (%1: %2); es gelten die "
                                                  "Standardwerte, und Änderungen gelten nur bis zum Beenden.\n")
                                    .arg(path, *why)
                                    .toLocal8Bit();
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
        std::fflush(stderr);
    }
    return std::make_unique<QSettings>(standIns.path() + QStringLiteral("/settings-%1.conf").arg(++opened),
                                       QSettings::IniFormat);
}

} // namespace kobalind::app
