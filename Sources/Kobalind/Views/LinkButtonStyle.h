#pragma once
// The text-only accent button for secondary actions and links: the label alone in Theme::petrol, no
// background or padding, at 60 % opacity while pressed. It has no font of its own: it uses the
// widget's font, so the caller sets the size and weight (setFont(Fonts::ui(14.5, QFont::Medium))).
// The whole rectangle of the label takes clicks.

#include <QAbstractButton>

namespace kobalind::app {

class LinkButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit LinkButton(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kobalind::app
