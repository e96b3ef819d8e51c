#pragma once
// A read-only text that wraps to the width it is given and may be cut after a number of lines
// (QLabel cannot limit its lines). Its height follows its width (heightForWidth).

#include <QColor>
#include <QWidget>

namespace kobalind::app {

class WrappingLabel final : public QWidget {
    Q_OBJECT
  public:
    // maxLines 0: as many lines as the text needs.
    WrappingLabel(const QString& text, const QFont& font, const QColor& color, int maxLines = 0,
                  QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
    QColor color_;
    int maxLines_;
};

} // namespace kobalind::app
