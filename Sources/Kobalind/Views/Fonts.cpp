/*
 * Makes sure the app's three font families are usable and builds fonts whose sizes are given in
 * pixels. load() checks each family, adds font files from a fixed system folder when the font
 * database does not list it, and records the outcome in one shared Availability. The has* queries
 * run load() on first use if nothing called it yet. ui() and symbols() turn a pixel size into
 * points at the primary screen's logical DPI.
 */
#include <Kobalind/Views/Fonts.h>

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QScreen>

namespace kobalind::app::Fonts {

namespace {

Q_LOGGING_CATEGORY(lcFonts, "kobalind.fonts")

struct Availability {
    // Lets availability() run load() lazily the first time any has* query is asked.
    bool loaded = false;
    bool inter = false;
    bool emoji = false;
    bool symbols = false;
};

Availability& state() {
    static Availability value;
    return value;
}

const Availability& availability() {
    if (!state().loaded) load();
    return state();
}

// Family names are matched case-insensitively.
bool familyKnown(const QString& family) { return QFontDatabase::families().contains(family, Qt::CaseInsensitive); }

// Where Debian's packages put the files, for a fontconfig that has not indexed them (a fresh
// container, a private HOME without a font cache).
bool addFromFolder(const QString& folder, const QStringList& patterns) {
    bool added = false;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(patterns, QDir::Files))
        added = QFontDatabase::addApplicationFont(dir.filePath(name)) >= 0 || added;
    return added;
}

bool ensure(const QString& family, const QString& folder, const QStringList& patterns) {
    if (familyKnown(family)) return true;
    addFromFolder(folder, patterns);
    // A second check is needed because the family a file registers is decided by the file itself,
    // not by its name.
    if (familyKnown(family)) return true;
    qCWarning(lcFonts) << "font family" << family << "is not installed; using the system font in its place";
    return false;
}

double logicalDpi() {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) return screen->logicalDotsPerInchY();
    // Without a primary screen, 96 DPI is assumed.
    return 96.0;
}

} // namespace

void load() {
    Availability& found = state();
    // Calling load() again repeats the checks and overwrites each flag.
    found.loaded = true;
    found.inter = ensure(QString::fromLatin1(interFamily), QStringLiteral("/usr/share/fonts/opentype/inter"),
                         {QStringLiteral("Inter-*.otf")});
    found.emoji = ensure(QString::fromLatin1(emojiFamily), QStringLiteral("/usr/share/fonts/truetype/noto"),
                         {QStringLiteral("NotoColorEmoji.ttf")});
    found.symbols =
        ensure(QString::fromLatin1(symbolFamily),
               QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont"),
               {QStringLiteral("MaterialIcons-Regular.ttf")});
}

bool hasInter() { return availability().inter; }
bool hasEmoji() { return availability().emoji; }
bool hasSymbols() { return availability().symbols; }

// At 96 DPI, 14 px gives 14 × 72 / 96 = 10.5 pt; at 144 DPI it gives 7 pt, so the drawn height
// stays 14 px.
void setPixelSize(QFont& font, double size) { font.setPointSizeF(size * 72.0 / logicalDpi()); }

QFont ui(double size, QFont::Weight weight) {
    QFont font;
    // A missing family simply falls through to the next one and then to the system's default.
    font.setFamilies({QString::fromLatin1(interFamily), QString::fromLatin1(emojiFamily)});
    font.setStyleHint(QFont::SansSerif);
    font.setWeight(weight);
    setPixelSize(font, size);
    return font;
}

QFont symbols(double size) {
    QFont font(QString::fromLatin1(symbolFamily));
    setPixelSize(font, size);
    return font;
}

} // namespace kobalind::app::Fonts
