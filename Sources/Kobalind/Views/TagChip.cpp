/*
 * Sizes and paints a capsule-shaped text chip, either as a fixed-size widget or drawn straight
 * onto another painter by code that paints whole rows. sizeFor measures each distinct text once
 * and keeps the size in one table shared by the whole process. sizeHint rounds that size up to
 * whole pixels, and paint fills a rounded rectangle at it. The widget's paintEvent goes through
 * the same static paint, so a chip widget and a painted chip look alike.
 */
#include <Kobalind/Views/TagChip.h>

#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/TextLines.h>
#include <Kobalind/Views/Theme.h>

#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace kobalind::app {

namespace {
constexpr double fontSize = 12.5;
constexpr double paddingX = 9;
constexpr double paddingY = 3;

QFont chipFont() { return Fonts::ui(fontSize, QFont::Medium); }
} // namespace

TagChip::TagChip(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TagChip::setText(const QString& text) {
    // The same text returns early, so no relayout or repaint is asked for.
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

QSizeF TagChip::sizeFor(const QString& text) {
    // Lists draw the same few tags over and over; each size is measured once.
    static const QFontMetricsF metrics(chipFont());
    static QHash<QString, QSizeF> sizes;
    if (const auto it = sizes.constFind(text); it != sizes.constEnd()) return *it;
    // Past 20000 texts the whole table is emptied, which bounds its memory; texts met after that
    // are measured again.
    if (sizes.size() > 20000) sizes.clear();
    // Example: a text 40 px wide gives a chip 40 + 2·9 = 58 px wide and 6 px taller than the
    // font's height.
    const QSizeF size(metrics.horizontalAdvance(text) + 2 * paddingX, metrics.height() + 2 * paddingY);
    sizes.insert(text, size);
    return size;
}

QSize TagChip::sizeHint() const {
    const QSizeF size = sizeFor(text_);
    return QSize(static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height())));
}

void TagChip::paint(QPainter& painter, const QPointF& topLeft, const QString& text, bool onAccent) {
    const QRectF rect(topLeft, sizeFor(text));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath capsule;
    // A radius of half the height makes both ends semicircles.
    capsule.addRoundedRect(rect, rect.height() / 2, rect.height() / 2);
    painter.fillPath(capsule, onAccent ? QColor(Qt::white) : Theme::petrolSoft());
    painter.setPen(Theme::petrol());
    painter.setFont(chipFont());
    drawText(painter, rect, Qt::AlignCenter, text);
    painter.restore();
}

void TagChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QPointF(0, 0), text_);
}

} // namespace kobalind::app
