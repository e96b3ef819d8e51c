/*
 * Switches the program's start at login on the desktop by writing or removing an XDG autostart
 * desktop entry. `setEnabled(true)` writes the whole entry in one commit, with Exec quoted by
 * `execValue` and an icon path. `status` reads the entry back: only the "[Desktop Entry]" group's
 * Hidden and Exec keys count. `execProgram` undoes both layers of escaping, and the entry counts
 * as enabled only when its program resolves to the same file as `programPath`. The entry and icon
 * paths come from an explicit path, or from the environment's XDG config and data homes with
 * fallbacks below the home folder.
 */
#include "LoginItem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

namespace kobalind::app {

namespace {

// An XDG base folder as given, or `fallback` below the home folder when it is unset or not absolute.
QString baseFolder(const std::string& given, const QString& fallback) {
    // Environment values are taken in the local 8-bit encoding.
    const QString folder = QString::fromLocal8Bit(QByteArray::fromStdString(given));
    // An empty or relative base falls back: with an empty configHome and home /home/u, the result
    // is /home/u/.config.
    if (!folder.isEmpty() && QDir::isAbsolutePath(folder)) return folder;
    return QDir::homePath() + fallback;
}

// A string value of a desktop entry: backslashes doubled, line breaks as escapes.
std::string escapedValue(const std::string& text) {
    std::string value;
    for (const char c : text) {
        if (c == '\\') value += "\\\\";
        else if (c == '\n') value += "\\n";
        else if (c == '\r') value += "\\r";
        else value.push_back(c);
    }
    return value;
}

// Two paths name the same program when they resolve to the same file (or, for files that are gone,
// are the same absolute path).
bool sameProgram(const QString& a, const QString& b) {
    const QFileInfo fa(a), fb(b);
    // `canonicalFilePath` is empty for a file that does not exist. It resolves symbolic links, so
    // a link to the running program counts as the same program.
    const QString ca = fa.canonicalFilePath(), cb = fb.canonicalFilePath();
    if (!ca.isEmpty() && !cb.isEmpty()) return ca == cb;
    return fa.absoluteFilePath() == fb.absoluteFilePath();
}

// A string value of a desktop entry as written (\s \n \t \r \\ resolved).
std::string unescapedValue(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.push_back(value[i]);
            continue;
        }
        switch (const char c = value[++i]) {
        case 's': out.push_back(' '); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '\\': out.push_back('\\'); break;
        // An unknown escape keeps its backslash: "\x" stays "\x".
        default: out.push_back('\\'); out.push_back(c);
        }
    }
    return out;
}

} // namespace

AutostartLoginItem::AutostartLoginItem(std::string entryPath, std::string program, std::optional<CoreEnvironment> environment)
    : entryPath_(std::move(entryPath)), program_(std::move(program)), environment_(std::move(environment)) {}

std::string AutostartLoginItem::entryPath() const {
    if (!entryPath_.empty()) return entryPath_;
    const CoreEnvironment environment = environment_ ? *environment_ : CoreEnvironment::current();
    // For example /home/u/.config/autostart/kobalind.desktop when configHome is unset.
    return (baseFolder(environment.configHome, QStringLiteral("/.config")) + QStringLiteral("/autostart/kobalind.desktop"))
        .toStdString();
}

std::string AutostartLoginItem::iconPath(const CoreEnvironment& environment) {
    return (baseFolder(environment.dataHome, QStringLiteral("/.local/share")) +
            QStringLiteral("/icons/hicolor/256x256/apps/kobalind.png"))
        .toStdString();
}

std::string AutostartLoginItem::execValue(const std::string& program) {
    std::string quoted = "\"";
    for (const char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    // Then the string value's own escapes: every backslash doubled; line breaks as \n and \r.
    return escapedValue(quoted);
}

std::string AutostartLoginItem::execProgram(const std::string& value) {
    const std::string command = unescapedValue(value);
    std::string program;
    std::size_t i = 0;
    while (i < command.size() && command[i] == ' ') ++i;
    if (i < command.size() && command[i] == '"') {
        for (++i; i < command.size(); ++i) {
            const char c = command[i];
            if (c == '"') break;
            if (c == '\\' && i + 1 < command.size()) {
                program.push_back(command[++i]);
                continue;
            }
            program.push_back(c);
        }
        // A quote that is never closed yields an empty program, which `status` treats as not
        // registered.
        if (i >= command.size()) return {}; // no closing quote
    } else {
        for (; i < command.size() && command[i] != ' '; ++i) program.push_back(command[i]);
    }
    std::string out; // %% is a literal %
    for (std::size_t k = 0; k < program.size(); ++k) {
        out.push_back(program[k]);
        // %% collapses to one %, whether the program was quoted or not: "/a%%b" gives /a%b.
        if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') ++k;
    }
    return out;
}

LoginItem::Status AutostartLoginItem::status() const {
    QFile file(QString::fromStdString(entryPath()));
    // A missing or unreadable entry counts as not registered.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return Status::notRegistered;
    // Only the keys of the main group count; Hidden=true means the user switched the entry off.
    bool inMainGroup = false;
    bool hidden = false;
    std::string exec;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Each group header switches the state, so keys of any later group are skipped even
            // after the main group.
            inMainGroup = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        // Only the exact value "true" hides the entry. A later Exec line overwrites an earlier
        // one.
        if (key == QStringLiteral("Hidden")) hidden = value == QStringLiteral("true");
        else if (key == QStringLiteral("Exec")) exec = value.toStdString();
    }
    if (hidden) return Status::notRegistered;
    const std::string program = execProgram(exec);
    // An entry that starts another program, or has an empty or unparsable Exec, is reported as not
    // registered.
    if (program.empty() || !sameProgram(QString::fromStdString(program), programPath())) return Status::notRegistered;
    return Status::enabled;
}

QString AutostartLoginItem::programPath() const {
    return program_.empty() ? QCoreApplication::applicationFilePath() : QString::fromStdString(program_);
}

std::optional<std::string> AutostartLoginItem::setEnabled(bool on) {
    const QString path = QString::fromStdString(entryPath());
    if (!on) {
        QFile file(path);
        // A file that is already absent counts as switched off without error.
        if (!file.exists() || file.remove()) return std::nullopt;
        return file.errorString().toStdString();
    }
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) return "Ordner " + folder.toStdString() + " kann nicht angelegt werden";
    // QSaveFile writes to a temporary file and replaces the entry only on commit, so an existing
    // entry is never left half written.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString().toStdString();
    // The program path is made absolute so that a relative `program_` still gives a working entry.
    // The icon path gets the same string escaping as other values.
    const std::string text = "[Desktop Entry]\nType=Application\nName=Kobalind\nExec=" +
                             execValue(QFileInfo(programPath()).absoluteFilePath().toStdString()) +
                             "\nIcon=" + escapedValue(iconPath(environment_ ? *environment_ : CoreEnvironment::current())) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    file.write(text.data(), static_cast<qint64>(text.size()));
    // When the commit fails, the error text is returned and the old entry, if any, stays as it
    // was.
    if (!file.commit()) return file.errorString().toStdString();
    return std::nullopt;
}

} // namespace kobalind::app
