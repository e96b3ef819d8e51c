/*
 * Draws an on/off switch on a checkable QAbstractButton, which handles clicks, keys and the
 * checked state. The constructor fixes its size and focus behaviour, and paintEvent redraws the
 * capsule track, the knob and an optional focus ring from isChecked, isDown, isEnabled and
 * hasFocus.
 */
#include <Kobalind/Views/ToggleSwitch.h>

#include <Kobalind/Views/Theme.h>

#include <QPainter>
#include <QPainterPath>

namespace kobalind::app {

namespace {
constexpr int trackWidth = 38;
constexpr int trackHeight = 22;
constexpr int knobInset = 2;
} // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // With tab focus only, a mouse click does not give the switch focus, so the focus ring shows
    // only after tabbing to it.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const { return {trackWidth, trackHeight}; }

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 38x22 track sits at the left edge, centred vertically in a taller widget, inset half a
    // pixel so its edges fall on whole pixels.
    const QRectF track(0.5, (height() - trackHeight) / 2.0 + 0.5, trackWidth - 1, trackHeight - 1);
    QColor fill = isChecked() ? Theme::petrol() : QColor(214, 214, 219);
    // The fill is darkened slightly while the switch is held down, and made half transparent when
    // disabled.
    if (isDown()) fill = fill.darker(110);
    if (!isEnabled()) fill.setAlphaF(0.5);
    QPainterPath path;
    path.addRoundedRect(track, track.height() / 2, track.height() / 2);
    painter.fillPath(path, fill);

    // The knob is 21 - 4 = 17 px across. When checked it starts at 37.5 - 2 - 17 = 18.5, otherwise
    // at 2.5.
    const double knob = track.height() - 2 * knobInset;
    const double x = isChecked() ? track.right() - knobInset - knob : track.left() + knobInset;
    const QRectF knobRect(x, track.top() + knobInset, knob, knob);
    painter.setPen(QPen(QColor(0, 0, 0, 30), 0.5));
    painter.setBrush(Qt::white);
    painter.drawEllipse(knobRect);
    // The ring is drawn 1 px outside the track, with its radius grown by 1 px so the curve stays
    // parallel to the track.
    if (hasFocus()) {
        painter.setPen(QPen(Theme::petrol(), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-1, -1, 1, 1), track.height() / 2 + 1, track.height() / 2 + 1);
    }
}

} // namespace kobalind::app
