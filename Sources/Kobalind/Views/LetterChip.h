#pragma once
// The square badge of a saved tab's site: `size` by `size` px, rounded corners of radius 6 at every
// size, filled with Theme::chipColor(Theme::chipKey(tab)), with Theme::chipLetter(tab) centred in
// bold white at half the size. As a widget, or painted directly by list delegates.

#include <KobalindCore/Values/Models.h>

#include <QColor>
#include <QWidget>

namespace kobalind::app {

class LetterChip : public QWidget {
    Q_OBJECT
  public:
    LetterChip(const SavedTab& tab, double size, QWidget* parent = nullptr);

    void setTab(const SavedTab& tab);
    QString letter() const { return letter_; }
    QColor color() const { return color_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The badge of `tab` filling the square `rect` (its width is the size).
    static void paint(QPainter& painter, const QRectF& rect, const SavedTab& tab);
    static void paint(QPainter& painter, const QRectF& rect, const QString& letter, const QColor& color);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double size_;
    QString letter_;
    QColor color_;
};

} // namespace kobalind::app
