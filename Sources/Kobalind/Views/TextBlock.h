#pragma once
// A text laid out to a width: wrapped at word boundaries (anywhere when a word is wider than the
// line), optionally cut after a number of lines with an ellipsis at the end of the last one. Line
// feeds in the text start new lines. Used where a painted view needs a text's height before drawing
// it, and by WrappingLabel.

#include <QFont>
#include <QPointF>
#include <QString>
#include <QTextLayout>

#include <memory>

class QPainter;

namespace kobalind::app {

class TextBlock {
  public:
    // maxLines 0: as many lines as the text needs.
    TextBlock(const QString& text, const QFont& font, double width, int maxLines = 0);
    ~TextBlock();
    TextBlock(TextBlock&&) noexcept;
    TextBlock& operator=(TextBlock&&) noexcept;

    double height() const { return height_; }
    double naturalWidth() const { return naturalWidth_; } // the widest line as laid out
    int lineCount() const { return lineCount_; }
    bool elided() const { return !elidedLast_.isEmpty(); }

    // Draws with the painter's pen; the first line's top at topLeft.
    void draw(QPainter& painter, QPointF topLeft) const;

    // The width of the text on one line (its widest line break piece).
    static double singleLineWidth(const QString& text, const QFont& font);

  private:
    std::unique_ptr<QTextLayout> layout_;
    QFont font_;
    int lineCount_ = 0;
    double height_ = 0;
    double naturalWidth_ = 0;
    QString elidedLast_; // the last shown line's text with "…", when the text was cut
    QPointF elidedAt_;   // baseline-relative position of that line (its top left)
};

} // namespace kobalind::app
