/*
 * Turns a view's symbol name into a drawn glyph through one small fixed table. find walks the
 * table; paint draws the matching entry's ligature in the symbol font, or its fallback sign in the
 * UI font; pixmap runs paint on a transparent square at a given pixel ratio; icon bundles two such
 * pixmaps. A name that is not in the table yields an empty ligature and no drawing, and so a fully
 * transparent image.
 */
#include <Kobalind/Views/Symbols.h>

#include <Kobalind/Views/Fonts.h>

#include <QPainter>

#include <array>

namespace kobalind::app::Symbols {

namespace {

struct Entry {
    std::string_view name;
    const char* ligature;
    const char* fallback; // UTF-8, drawn in the text font when Material Icons is missing
};

// ligature() and paint() read only this table, so a new symbol needs both its ligature and its
// fallback here.
constexpr std::array<Entry, 7> table{{
    {"moon.zzz.fill", "bedtime", "\u263E"},
    {"moon.fill", "nightlight", "\u263E"},
    {"macwindow", "web_asset", "\u25AD"},
    {"tray.full", "inbox", "\u25A4"},
    {"magnifyingglass", "search", "\u2315"},
    {"xmark.circle.fill", "cancel", "\u2297"},
    {"xmark", "close", "\u00D7"},
}};

// With seven entries a linear scan is enough; the first exact match wins.
const Entry* find(std::string_view name) {
    for (const Entry& entry : table)
        if (entry.name == name) return &entry;
    return nullptr;
}

} // namespace

QString ligature(std::string_view symbolName) {
    const Entry* entry = find(symbolName);
    return entry ? QString::fromLatin1(entry->ligature) : QString();
}

void paint(QPainter& painter, const QRectF& rect, std::string_view symbolName, double size, const QColor& color) {
    const Entry* entry = find(symbolName);
    if (!entry) return;
    // save() and restore() leave the caller's pen and font as they were after the symbol is drawn.
    painter.save();
    painter.setPen(color);
    if (Fonts::hasSymbols()) {
        painter.setFont(Fonts::symbols(size));
        painter.drawText(rect, Qt::AlignCenter, QString::fromLatin1(entry->ligature));
    } else {
        painter.setFont(Fonts::ui(size));
        painter.drawText(rect, Qt::AlignCenter, QString::fromUtf8(entry->fallback));
    }
    painter.restore();
}

QPixmap pixmap(std::string_view symbolName, int size, const QColor& color, qreal devicePixelRatio) {
    // The buffer is sized in device pixels (size 9 at ratio 2 gives 18 × 18). The ratio set next
    // lets paint work in logical coordinates from 0 to size.
    QPixmap image(QSize(size, size) * devicePixelRatio);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    paint(painter, QRectF(0, 0, size, size), symbolName, size, color);
    return image;
}

QIcon icon(std::string_view symbolName, int size, const QColor& color) {
    QIcon result;
    // Pixmaps at ratio 1 and 2 let QIcon pick the sharper one on high-density screens.
    result.addPixmap(pixmap(symbolName, size, color, 1.0));
    result.addPixmap(pixmap(symbolName, size, color, 2.0));
    return result;
}

} // namespace kobalind::app::Symbols
