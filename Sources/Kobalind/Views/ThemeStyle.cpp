/*
 * Builds the app's style as a proxy over a Fusion instance. It overrides metrics, content sizes,
 * sub-control rectangles and painting for non-flat push buttons, combo boxes, spin boxes,
 * check-box indicators and scroll bars, and hands every other case to Fusion. The painting
 * overrides place chevrons and the scroll bar slider with this class's own subControlRect, so what
 * is drawn matches where clicks land. The file-local helpers save and restore the painter around
 * their drawing. drawItemText sends texts that may hold emoji to TextLines' drawText.
 */
#include <Kobalind/Views/ThemeStyle.h>

#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/TextLines.h>
#include <Kobalind/Views/Theme.h>

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>
#include <cmath>

namespace kobalind::app {

namespace {

// Shortest scroll bar slider, in pixels, unless the bar itself is shorter.
constexpr int minimumSliderLength = 28;
constexpr int fieldInset = 10;   // text of a picker from its left edge
constexpr int chevronArea = 24;  // room for the chevron(s) at a picker's right edge
const QColor border(208, 208, 213);
const QColor pressedFill(236, 236, 240);

// QStyleFactory::create returns a new style object; QProxyStyle takes ownership of the base style
// it is given.
QStyle* fusion() { return QStyleFactory::create(QStringLiteral("Fusion")); }

// The rounded white box of bordered buttons and pickers.
void paintBox(QPainter& painter, const QRectF& rect, bool pressed, bool enabled, bool focused) {
    // Save and restore keep the antialiasing hint and pen from reaching the caller's later
    // drawing.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts a 1 px stroke on whole pixels: a box from 0 to 100 is outlined at
    // 0.5 and 99.5.
    path.addRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), ThemeStyle::cornerRadius, ThemeStyle::cornerRadius);
    // Pressed takes precedence over disabled; an enabled box that is not pressed is white.
    painter.fillPath(path, pressed ? pressedFill : enabled ? QColor(Qt::white) : Theme::field());
    painter.setPen(QPen(focused ? Theme::petrol() : border, focused ? 1.5 : 1));
    painter.drawPath(path);
    painter.restore();
}

// A small chevron pointing down (or up) centred on `centre`.
void paintChevron(QPainter& painter, QPointF centre, bool up, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 1.5);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    // A negative h flips the shape. Pointing down, the points are (-3.5,-2), (0,2) and (3.5,-2)
    // around the centre, so the tip sits 2 px below it.
    const double w = 3.5, h = up ? -2 : 2;
    const QPointF points[3] = {centre + QPointF(-w, -h), centre + QPointF(0, h), centre + QPointF(w, -h)};
    painter.drawPolyline(points, 3);
    painter.restore();
}

// A check box's box: white inside the controls' hairline when off, petrol with a white tick when on
// (a white dash when partly on); lighter while pressed, grey when disabled.
void paintCheckIndicator(QPainter& painter, const QStyleOption& option, bool focused) {
    const bool enabled = option.state & QStyle::State_Enabled;
    const bool on = option.state & QStyle::State_On;
    const bool partly = option.state & QStyle::State_NoChange;
    const bool pressed = option.state & QStyle::State_Sunken;
    const QRectF box = QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(box, 4, 4);
    // A partly checked box is filled like a checked one.
    if (on || partly) {
        QColor fill = enabled ? Theme::petrol() : Theme::secondary();
        // Alpha 0.8 lets the background show through, which makes the pressed fill lighter.
        if (pressed) fill.setAlphaF(0.8);
        painter.fillPath(path, fill);
    } else {
        painter.fillPath(path, pressed ? pressedFill : enabled ? QColor(Qt::white) : Theme::field());
        painter.setPen(QPen(border, 1));
        painter.drawPath(path);
    }
    if (focused) {
        painter.setPen(QPen(Theme::petrol(), 1.5));
        painter.drawPath(path);
    }
    // The stroke scales with the box: a 16 px indicator is 15 px after the inset, so the stroke is
    // 1.875 px.
    QPen mark(Qt::white, box.width() / 8);
    mark.setCapStyle(Qt::RoundCap);
    mark.setJoinStyle(Qt::RoundJoin);
    painter.setPen(mark);
    // Maps fractions of the box to points, so the tick and dash keep their shape at any indicator
    // size.
    const auto at = [&](double x, double y) { return box.topLeft() + QPointF(box.width() * x, box.height() * y); };
    // When both states are set, the dash wins over the tick.
    if (partly) {
        painter.drawLine(at(0.28, 0.5), at(0.72, 0.5));
    } else if (on) {
        const QPointF tick[3] = {at(0.26, 0.52), at(0.43, 0.69), at(0.75, 0.33)};
        painter.drawPolyline(tick, 3);
    }
    painter.restore();
}

// Both flags are required, so a control focused by a mouse click gets no petrol outline.
bool keyboardFocus(const QStyleOption& option) {
    return (option.state & QStyle::State_HasFocus) && (option.state & QStyle::State_KeyboardFocusChange);
}

} // namespace

ThemeStyle::ThemeStyle() : QProxyStyle(fusion()) { setObjectName(QStringLiteral("kobalind")); }

QFont ThemeStyle::controlFont() { return Fonts::ui(14); }

void ThemeStyle::paintBorderedButton(QPainter& painter, const QRectF& rect, const QString& text, bool pressed,
                                     bool enabled, bool focused) {
    // The box is painted first and the label on top of it, centred, with TextLines' drawText
    // handling emoji and mnemonics.
    paintBox(painter, rect, pressed, enabled, focused);
    painter.save();
    painter.setFont(controlFont());
    painter.setPen(enabled ? Theme::ink() : Theme::secondary());
    drawText(painter, rect, Qt::AlignCenter | Qt::TextShowMnemonic, text);
    painter.restore();
}

QSize ThemeStyle::borderedButtonSize(const QString& text) {
    // Label advance plus 16 px on each side, rounded up so the label is not clipped: an advance of
    // 40.3 gives 73. The height is always 32, even when the font is taller.
    const double width = QFontMetricsF(controlFont()).horizontalAdvance(text) + 2 * buttonPadding;
    return {static_cast<int>(std::ceil(width)), controlHeight};
}

void ThemeStyle::polish(QWidget* widget) {
    // Fusion's polish runs first so the settings below take precedence over its own.
    QProxyStyle::polish(widget);
    // One size of text for every bordered button, whichever view made it.
    if (qobject_cast<QPushButton*>(widget)) widget->setFont(controlFont());
    // Hover events update State_MouseOver, which drawComplexControl uses to darken the slider.
    if (qobject_cast<QScrollBar*>(widget)) widget->setAttribute(Qt::WA_Hover);
}

int ThemeStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    switch (metric) {
    case PM_ScrollBarExtent: return scrollBarExtent;
    case PM_ScrollBarSliderMin: return minimumSliderLength;
    case PM_IndicatorWidth:
    case PM_IndicatorHeight: return checkBoxSize;
    // Zero frame and default-indicator widths keep Fusion from adding margins around a push
    // button's box; other widgets keep Fusion's values.
    case PM_ButtonDefaultIndicator:
    case PM_DefaultFrameWidth:
        if (qobject_cast<const QPushButton*>(widget)) return 0;
        break;
    default: break;
    }
    return QProxyStyle::pixelMetric(metric, option, widget);
}

int ThemeStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                          QStyleHintReturn* returnData) const {
    // A click in the track pages there rather than jumping, as on most desktops.
    if (hint == SH_ScrollBar_LeftClickAbsolutePosition) return false;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

QSize ThemeStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                                   const QWidget* widget) const {
    switch (type) {
    case CT_PushButton:
        // Flat buttons fall through to Fusion's size.
        if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
            button && !(button->features & QStyleOptionButton::Flat))
            return {contents.width() + 2 * buttonPadding, std::max(controlHeight, contents.height() + 8)};
        break;
    case CT_ComboBox:
        // Fusion draws the label 4 px inside the edit field on either side.
        return {contents.width() + fieldInset + chevronArea + 8, std::max(controlHeight, contents.height() + 8)};
    case CT_SpinBox:
        if (const auto* spin = qstyleoption_cast<const QStyleOptionSpinBox*>(option)) {
            // Without buttons the right side gets the same inset as the left instead of the
            // chevron area.
            const int right = spin->buttonSymbols == QAbstractSpinBox::NoButtons ? fieldInset : chevronArea;
            return {contents.width() + fieldInset + right + 2, std::max(controlHeight, contents.height() + 8)};
        }
        break;
    default: break;
    }
    return QProxyStyle::sizeFromContents(type, option, contents, widget);
}

QRect ThemeStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                                 const QWidget* widget) const {
    if (control == CC_ScrollBar) {
        // The slider length is proportional to the visible page. For a 300 px bar, range 900 and
        // page step 100, it is 300*100/1000 = 30 px. The arithmetic is done in qint64 so that max
        // - min and length * page cannot overflow int.
        if (const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option)) {
            const QRect r = bar->rect;
            const bool horizontal = bar->orientation == Qt::Horizontal;
            const int length = horizontal ? r.width() : r.height();
            const qint64 range = qint64(bar->maximum) - bar->minimum;
            int sliderLength = length;
            if (range > 0) {
                // A page step of at least 1 keeps the slider from collapsing to zero length when
                // pageStep is 0.
                const qint64 page = std::max(bar->pageStep, 1);
                sliderLength = static_cast<int>(qint64(length) * page / (range + page));
                // The lower bound is capped at the bar's length so std::clamp's low never exceeds
                // high on bars shorter than 28 px.
                sliderLength = std::clamp(sliderLength, std::min(minimumSliderLength, length), length);
            }
            // Maps sliderPosition into 0 to (length - sliderLength), honouring upsideDown. With no
            // range the slider fills the whole bar from 0.
            const int start = range > 0 ? sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition,
                                                                   length - sliderLength, bar->upsideDown)
                                        : 0;
            const auto along = [&](int from, int size) {
                return horizontal ? QRect(r.left() + from, r.top(), size, r.height())
                                  : QRect(r.left(), r.top() + from, r.width(), size);
            };
            switch (sub) {
            case SC_ScrollBarGroove: return r;
            case SC_ScrollBarSlider: return along(start, sliderLength);
            case SC_ScrollBarSubPage: return along(0, start);
            case SC_ScrollBarAddPage: return along(start + sliderLength, length - start - sliderLength);
            // The arrow buttons get empty rectangles, so they take no room and receive no clicks.
            default: return {}; // no arrow buttons
            }
        }
    }
    if (control == CC_ComboBox) {
        const QRect r = option->rect;
        switch (sub) {
        case SC_ComboBoxFrame:
        case SC_ComboBoxListBoxPopup: return r;
        // Matches the insets sizeFromContents adds: 10 px on the left and 24 px for the chevron on
        // the right.
        case SC_ComboBoxEditField: return r.adjusted(fieldInset, 1, -chevronArea, -1);
        // QRect::right() is left + width - 1, so right() + 1 is the exclusive edge and the arrow
        // takes the last 24 px.
        case SC_ComboBoxArrow: return QRect(r.right() + 1 - chevronArea, r.top(), chevronArea, r.height());
        default: break;
        }
    }
    if (control == CC_SpinBox) {
        if (const auto* spin = qstyleoption_cast<const QStyleOptionSpinBox*>(option)) {
            const QRect r = spin->rect;
            const bool buttons = spin->buttonSymbols != QAbstractSpinBox::NoButtons;
            const int x = r.right() + 1 - chevronArea;
            const int half = r.height() / 2;
            switch (sub) {
            case SC_SpinBoxFrame: return r;
            case SC_SpinBoxEditField: return r.adjusted(fieldInset, 1, -(buttons ? chevronArea : fieldInset), -1);
            // For a 32 px high field half is 16: the up button starts 3 px below the top and the
            // down button at 16, each 13 px high and 20 px wide.
            case SC_SpinBoxUp: return buttons ? QRect(x, r.top() + 3, chevronArea - 4, half - 3) : QRect();
            case SC_SpinBoxDown: return buttons ? QRect(x, r.top() + half, chevronArea - 4, half - 3) : QRect();
            default: break;
            }
        }
    }
    return QProxyStyle::subControlRect(control, option, sub, widget);
}

void ThemeStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                    const QWidget* widget) const {
    if (control == CC_ScrollBar) {
        const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
        // A bar without range paints nothing, and the groove is never painted.
        if (!bar || bar->maximum <= bar->minimum) return;
        const bool horizontal = bar->orientation == Qt::Horizontal;
        // The inset is 2 px along the bar and 2.5 px across it, so a 10 px bar gets a 5 px
        // capsule; a radius of half its thickness rounds the ends.
        const QRectF slider = QRectF(subControlRect(control, option, SC_ScrollBarSlider, widget))
                                  .adjusted(horizontal ? 2 : 2.5, horizontal ? 2.5 : 2, horizontal ? -2 : -2.5,
                                            horizontal ? -2.5 : -2);
        // The slider darkens only while it is the active sub-control and is hovered or pressed.
        const bool active = (bar->activeSubControls & SC_ScrollBarSlider) &&
                            (bar->state & (State_MouseOver | State_Sunken));
        const double radius = (horizontal ? slider.height() : slider.width()) / 2;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(slider, radius, radius);
        painter->fillPath(path, QColor(0, 0, 0, active ? 100 : 56));
        painter->restore();
        return;
    }
    if (control == CC_ComboBox) {
        const bool enabled = option->state & State_Enabled;
        paintBox(*painter, option->rect, option->state & State_Sunken, enabled, keyboardFocus(*option));
        const QRect arrow = subControlRect(control, option, SC_ComboBoxArrow, widget);
        // The chevron sits 2 px left of the arrow rectangle's centre.
        paintChevron(*painter, QRectF(arrow).center() - QPointF(2, 0), false,
                     enabled ? Theme::secondary() : Theme::line());
        return;
    }
    if (control == CC_SpinBox) {
        if (const auto* spin = qstyleoption_cast<const QStyleOptionSpinBox*>(option)) {
            const bool enabled = spin->state & State_Enabled;
            // The box is drawn only for framed spin boxes, while the chevrons are drawn either
            // way.
            if (spin->frame) paintBox(*painter, spin->rect, false, enabled, keyboardFocus(*spin));
            if (spin->buttonSymbols != QAbstractSpinBox::NoButtons) {
                const QColor color = enabled ? Theme::secondary() : Theme::line();
                const QRectF up = subControlRect(control, option, SC_SpinBoxUp, widget);
                const QRectF down = subControlRect(control, option, SC_SpinBoxDown, widget);
                // Each chevron moves 1 px towards the middle, bringing the pair closer together.
                paintChevron(*painter, up.center() + QPointF(0, 1), true, color);
                paintChevron(*painter, down.center() - QPointF(0, 1), false, color);
            }
            return;
        }
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

void ThemeStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    if (element == CE_PushButton) {
        if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
            button && !(button->features & QStyleOptionButton::Flat)) {
            // Checked toggle buttons (State_On) are drawn with the same fill as pressed ones.
            paintBorderedButton(*painter, button->rect, button->text, button->state & (State_Sunken | State_On),
                                button->state & State_Enabled, keyboardFocus(*button));
            return;
        }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void ThemeStyle::drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette, bool enabled,
                              const QString& text, QPalette::ColorRole textRole) const {
    // Texts that cannot hold emoji take Fusion's path unchanged.
    if (!mayHoldEmoji(text)) {
        QProxyStyle::drawItemText(painter, rect, flags, palette, enabled, text, textRole);
        return;
    }
    // As the common style draws an item's text (Fusion neither dithers nor etches disabled text).
    painter->save();
    // The pen takes the palette role's brush but keeps the current width. With NoRole the caller's
    // pen is used as it is.
    if (textRole != QPalette::NoRole) painter->setPen(QPen(palette.brush(textRole), painter->pen().widthF()));
    drawText(*painter, QRectF(rect), flags, text);
    painter->restore();
}

void ThemeStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
    // The focus is shown by the controls' own outline.
    if (element == PE_FrameFocusRect && (qobject_cast<const QPushButton*>(widget) ||
                                         qobject_cast<const QComboBox*>(widget) ||
                                         qobject_cast<const QCheckBox*>(widget)))
        return;
    // Every check-box indicator is drawn with the themed box, including those drawn for item
    // views.
    if (element == PE_IndicatorCheckBox) {
        paintCheckIndicator(*painter, *option, keyboardFocus(*option));
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

} // namespace kobalind::app
