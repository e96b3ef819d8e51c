#pragma once
// Breaking a text into the lines a view shows: wrapped at word boundaries (anywhere when a word is too
// long), at most a given number of lines, the last one ending in an ellipsis when text is left over.
// Used where texts are painted directly (tab rows).

#include <QFont>
#include <QString>
#include <QWidget>

#include <vector>

class QPainter;

namespace kobalind::app {

// The device pixel ratio of the pixels a painter finally fills. A widget rendered into an image paints
// through the widget (whose ratio is the screen's) and lands in the image, whose ratio counts here;
// pixmaps drawn for a ratio other than the target's come out blurred.
qreal paintRatio(const QPainter& painter);

// Draws an emoji with its baseline at `baseline`. Colour emoji glyphs are decoded from the font's
// bitmaps on every draw, which costs more than a whole row of text; this keeps each one as a pixmap
// per size and device pixel ratio.
void paintEmoji(QPainter& painter, const QPointF& baseline, const QString& emoji, const QFont& font);
// The emoji's pixmap centred in `rect`.
void paintEmojiCentred(QPainter& painter, const QRectF& rect, const QString& emoji, const QFont& font);

// One emoji drawn at its text size (see paintEmoji), centred in the widget; as tall as a line of
// `font` and as wide as asked.
class EmojiLabel final : public QWidget {
    Q_OBJECT
  public:
    EmojiLabel(const QString& emoji, const QFont& font, int width, QWidget* parent = nullptr);
    QString text() const { return emoji_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString emoji_;
};

// Numbers set with tabular figures: every digit in a cell as wide as the font's widest digit, centred
// in it, so counts in a column line up digit by digit (Qt 6.4 cannot ask Inter for its own tabular
// figures); other characters (the apostrophe of grouped thousands) keep their own width.
qreal tabularWidth(const QString& text, const QFont& font);
// Draws `text` so; `baselineLeft` is the left end of its baseline.
void paintTabular(QPainter& painter, const QPointF& baselineLeft, const QString& text, const QFont& font);

// maxLines 0 = no limit. Line breaks in the text start new lines. An empty text gives no lines.
std::vector<QString> wrapText(QString text, const QFont& font, qreal width, int maxLines);

} // namespace kobalind::app
