/*
 * Sizes and paints PetrolButton. The static paint draws the whole look, so paintEvent and callers
 * without a widget get the same result; paintEvent passes isDown() as the pressed state.
 */
#include <Kobalind/Views/PetrolButtonStyle.h>

#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/TextLines.h>
#include <Kobalind/Views/Theme.h>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace kobalind::app {

namespace {
constexpr double horizontalPadding = 18;
constexpr double cornerRadius = 10;
constexpr double pressedOpacity = 0.8;
} // namespace

PetrolButton::PetrolButton(const QString& text, PetrolButtonStyle style, QWidget* parent)
    : QAbstractButton(parent), style_(style) {
    setText(text);
    setFont(Fonts::ui(style.fontSize, QFont::Bold));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize PetrolButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    // Example: a label 100.3 px wide gives 136.3, rounded up to 137. The height never falls below
    // the style's minimum but grows for a taller font, e.g. 137 × 38.
    const double width = metrics.horizontalAdvance(text()) + 2 * horizontalPadding;
    const double height = std::max(style_.height, metrics.height());
    return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

// Equal to sizeHint, so a layout never squeezes the label.
QSize PetrolButton::minimumSizeHint() const { return sizeHint(); }

void PetrolButton::paint(QPainter& painter, const QRectF& rect, const QString& text, PetrolButtonStyle style,
                         bool pressed) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = Theme::petrol();
    if (pressed) fill.setAlphaF(pressedOpacity);
    QPainterPath path;
    path.addRoundedRect(rect, cornerRadius, cornerRadius);
    painter.fillPath(path, fill);
    painter.setPen(Qt::white);
    painter.setFont(Fonts::ui(style.fontSize, QFont::Bold));
    // The label is centred within the rect minus the horizontal padding.
    drawText(painter, rect.adjusted(horizontalPadding, 0, -horizontalPadding, 0), Qt::AlignCenter, text);
    painter.restore();
}

void PetrolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), text(), style_, isDown());
}

} // namespace kobalind::app
