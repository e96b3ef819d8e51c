#pragma once
// One tag or project name as a small capsule: the text at 12.5 px medium in Theme::petrol, 9 px of
// padding left and right and 3 px above and below, on a capsule of Theme::petrolSoft. On a row that
// is itself highlighted in petrolSoft (the list's keyboard row) the capsule is white, so the chip
// keeps its shape.
// As a widget, or painted directly (paint / sizeFor) by list delegates that draw whole rows.

#include <QWidget>

namespace kobalind::app {

class TagChip : public QWidget {
    Q_OBJECT
  public:
    explicit TagChip(const QString& text, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The chip's size for `text`, and the chip painted with its top-left corner at `topLeft`.
    static QSizeF sizeFor(const QString& text);
    static void paint(QPainter& painter, const QPointF& topLeft, const QString& text, bool onAccent = false);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
};

} // namespace kobalind::app
