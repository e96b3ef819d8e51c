#pragma once
// The app's widget style: Fusion with the controls that every window shares drawn in the theme's
// look, so a stock control never stands beside a themed one.
//   - Bordered buttons (every QPushButton, and buttons a delegate paints through the style): white,
//     a grey hairline, rounded corners (radius 8), 32 px high, the label in Inter 14 in ink; a light
//     grey fill while pressed; a petrol outline while focused from the keyboard.
//   - Pop-up pickers (QComboBox) and field-style pickers (QDateTimeEdit and other spin boxes): the same
//     rounded white box, with a small chevron (or a pair of them) in the secondary colour.
//   - Check boxes: a 16 px box with rounded corners, white inside the same hairline when off, petrol
//     with a white tick when on.
//   - Scroll bars: thin (10 px), no arrow buttons and no groove, a grey capsule for the slider that
//     darkens under the mouse and while dragged.
//   - Texts of labels, check boxes and buttons draw their emoji at the text's size (see TextLines.h).
// Everything else is Fusion's, under the fixed light palette applyAppearance (Appearance.h) sets.

#include <QProxyStyle>

namespace kobalind::app {

class ThemeStyle final : public QProxyStyle {
    Q_OBJECT
  public:
    static constexpr int controlHeight = 32;   // bordered buttons and pickers
    static constexpr int buttonPadding = 16;   // left and right of a button's label
    static constexpr int scrollBarExtent = 10; // thickness of a scroll bar
    static constexpr double cornerRadius = 8;
    static constexpr int checkBoxSize = 16;

    ThemeStyle();

    // The label font of bordered buttons and pickers.
    static QFont controlFont();
    // The look of a bordered button in `rect`, for views that paint buttons themselves.
    static void paintBorderedButton(QPainter& painter, const QRectF& rect, const QString& text, bool pressed,
                                    bool enabled = true, bool focused = false);
    // The size of a bordered button with this label.
    static QSize borderedButtonSize(const QString& text);

    void polish(QWidget* widget) override;
    using QProxyStyle::polish;

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                           const QWidget* widget) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override;
    void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette, bool enabled,
                      const QString& text, QPalette::ColorRole textRole = QPalette::NoRole) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override;
};

} // namespace kobalind::app
