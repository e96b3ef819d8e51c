#include "LoginItem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace kobalind::app {

namespace {

QString configHome() {
    const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(xdg))) return QString::fromLocal8Bit(xdg);
    return QDir::homePath() + QStringLiteral("/.config");
}

// Values in a desktop entry escape backslash, and Exec arguments with spaces are quoted.
QString quotedExec(const QString& program) {
    QString escaped = program;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\\\\\"));
    for (const char c : {'"', '`', '$'}) escaped.replace(QLatin1Char(c), QStringLiteral("\\\\") + QLatin1Char(c));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

} // namespace

AutostartLoginItem::AutostartLoginItem(std::string entryPath, std::string program)
    : entryPath_(std::move(entryPath)), program_(std::move(program)) {}

std::string AutostartLoginItem::entryPath() const {
    if (!entryPath_.empty()) return entryPath_;
    return (configHome() + QStringLiteral("/autostart/kobalind.desktop")).toStdString();
}

LoginItem::Status AutostartLoginItem::status() const {
    QFile file(QString::fromStdString(entryPath()));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return Status::notRegistered;
    // Only the keys of the main group count; Hidden=true means the entry was deleted by the user.
    bool inMainGroup = false;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        if (line.left(eq).trimmed() == QStringLiteral("Hidden") && line.mid(eq + 1).trimmed() == QStringLiteral("true"))
            return Status::notRegistered;
    }
    return Status::enabled;
}

std::optional<std::string> AutostartLoginItem::setEnabled(bool on) {
    const QString path = QString::fromStdString(entryPath());
    if (!on) {
        if (!QFileInfo::exists(path) || QFile::remove(path)) return std::nullopt;
        return QFile(path).errorString().toStdString();
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return std::string("Ordner nicht angelegt: ") + QFileInfo(path).absolutePath().toStdString();
    const QString program = program_.empty() ? QCoreApplication::applicationFilePath() : QString::fromStdString(program_);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return file.errorString().toStdString();
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Kobalind\nExec=") + quotedExec(program) +
                         QStringLiteral("\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    file.write(text.toUtf8());
    if (!file.commit()) return file.errorString().toStdString();
    return std::nullopt;
}

} // namespace kobalind::app
