#pragma once
// The filled accent button for the main action of a view: its label in bold white at `fontSize`,
// 18 px of padding left and right, at least `height` tall, on a rounded rectangle (radius 10) of
// Theme::petrol that fades to 80 % while pressed. The whole padded rectangle takes clicks. There is
// no separate disabled look. The width follows the label unless the caller stretches the button
// (a layout, setFixedWidth, setSizePolicy).
//
//   auto* button = new PetrolButton(tr("OK"), PetrolButtonStyle{38, 15}, parent);
//   connect(button, &QAbstractButton::clicked, ...);

#include <QAbstractButton>

namespace kobalind::app {

struct PetrolButtonStyle {
    double height = 0;   // minimum height in px; every use passes both fields
    double fontSize = 0; // label size in px
};

class PetrolButton : public QAbstractButton {
    Q_OBJECT
  public:
    PetrolButton(const QString& text, PetrolButtonStyle style, QWidget* parent = nullptr);

    PetrolButtonStyle buttonStyle() const { return style_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Paints the button's look into `rect`; list delegates and tests use it without a widget.
    static void paint(QPainter& painter, const QRectF& rect, const QString& text, PetrolButtonStyle style,
                      bool pressed);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    PetrolButtonStyle style_;
};

} // namespace kobalind::app
