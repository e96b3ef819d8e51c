#include <Kobalind/Views/RoundedBox.h>

#include <QPainter>
#include <QPainterPath>

namespace kobalind::app {

RoundedBox::RoundedBox(Look look, QWidget* parent) : QWidget(parent), look_(std::move(look)) {}

void RoundedBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half the stroke so the whole line lies inside the widget.
    const double half = look_.stroke ? look_.strokeWidth / 2 : 0;
    const QRectF shape = QRectF(rect()).adjusted(half, half, -half, -half);
    QPainterPath path;
    path.addRoundedRect(shape, look_.radius, look_.radius);
    if (look_.fill) painter.fillPath(path, *look_.fill);
    if (look_.stroke) painter.strokePath(path, QPen(*look_.stroke, look_.strokeWidth));
}

} // namespace kobalind::app
