/*
 * Text-only button. It is sized to its measured label and paints that label in the accent colour,
 * dimmed while pressed.
 */
#include <Kobalind/Views/LinkButtonStyle.h>

#include <Kobalind/Views/TextLines.h>
#include <Kobalind/Views/Theme.h>

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace kobalind::app {

namespace {
// The alpha applied to the text colour while the button is held down.
constexpr double pressedOpacity = 0.6;
}

LinkButton::LinkButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize LinkButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    // Rounds the text's fractional advance and height up, so the label is never clipped.
    return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))),
                 static_cast<int>(std::ceil(metrics.height())));
}

// The minimum equals the preferred size, so layouts never shrink the label.
QSize LinkButton::minimumSizeHint() const { return sizeHint(); }

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QColor color = Theme::petrol();
    // isDown holds only while the press lasts, so the colour returns on release.
    if (isDown()) color.setAlphaF(pressedOpacity);
    painter.setPen(color);
    painter.setFont(font());
    // Left-aligned and vertically centred in the whole rectangle, which is exactly the text's size
    // by default.
    drawText(painter, rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
}

} // namespace kobalind::app
