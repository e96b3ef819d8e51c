#pragma once
// The system symbols the views name ("moon.zzz.fill", "magnifyingglass", ...) drawn from the
// Material Icons font by ligature. Without that font each symbol falls back to a plain Unicode sign
// in the text font, so a view never shows an empty box.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>

#include <string_view>

class QPainter;

namespace kobalind::app::Symbols {

// The Material ligature for a system symbol name:
//   moon.zzz.fill -> bedtime        moon.fill -> nightlight      macwindow -> web_asset
//   tray.full -> inbox              magnifyingglass -> search    xmark.circle.fill -> cancel
//   xmark -> close
// An empty string for any other name.
QString ligature(std::string_view symbolName);

// Draws the symbol centred in `rect`, `size` px tall, in `color`. Unknown names draw nothing.
void paint(QPainter& painter, const QRectF& rect, std::string_view symbolName, double size, const QColor& color);

// The symbol as a square pixmap of `size` px at the given device pixel ratio, and as an icon
// (pixmaps at ratio 1 and 2). Unknown names give a transparent image.
QPixmap pixmap(std::string_view symbolName, int size, const QColor& color, qreal devicePixelRatio = 2.0);
QIcon icon(std::string_view symbolName, int size, const QColor& color);

} // namespace kobalind::app::Symbols
