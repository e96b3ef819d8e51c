#pragma once
// Breaking a text into the lines a view shows: wrapped at word boundaries (anywhere when a word is too
// long), at most a given number of lines, the last one ending in an ellipsis when text is left over.
// Used where texts are painted directly (tab rows).

#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QString>
#include <QWidget>

#include <vector>

class QPainter;

namespace kobalind::app {

// The device pixel ratio of the pixels a painter finally fills. A widget rendered into an image paints
// through the widget (whose ratio is the screen's) and lands in the image, whose ratio counts here;
// pixmaps drawn for a ratio other than the target's come out blurred.
qreal paintRatio(const QPainter& painter);

// Emoji at the size of their text. Qt draws Noto Color Emoji at a size rounded down to a coarse step
// and about a fifth smaller than the letters around them; these draw every emoji glyph as a picture
// one em of its text tall (an alarm clock in 15 px text is 15 px tall), centred where Qt placed the
// glyph, and leave all other glyphs to Qt. Widths and line heights stay Qt's, so layouts that measure
// with QFontMetrics keep fitting. The pictures are scaled once per glyph, size and pixel ratio.

// Whether the text may hold an emoji (a quick look at its characters; the font has the last word).
bool mayHoldEmoji(const QString& text);
// As QPainter::drawGlyphRun for each run, with emoji glyphs drawn at their text size.
void drawGlyphRuns(QPainter& painter, const QPointF& position, const QList<QGlyphRun>& runs);
// As QPainter::drawText(baseline, text) with the painter's font and pen: one line, no wrapping.
void drawTextLine(QPainter& painter, const QPointF& baseline, const QString& text);
// As QPainter::drawText(rect, flags, text) for the flags labels and buttons use: horizontal and
// vertical alignment, Qt::TextWordWrap, Qt::TextWrapAnywhere, mnemonics.
void drawText(QPainter& painter, const QRectF& rect, int flags, const QString& text);

// Draws an emoji in `font` with its baseline at `baseline`.
void paintEmoji(QPainter& painter, const QPointF& baseline, const QString& emoji, const QFont& font);
// The emoji centred in `rect`.
void paintEmojiCentred(QPainter& painter, const QRectF& rect, const QString& emoji, const QFont& font);
// Gets the emoji ready to be drawn in `font` on a device of the pixel ratio `dpr` (shaped, its pictures
// decoded and scaled), so that a frame drawing it later does none of that.
void prepareEmoji(const QString& emoji, const QFont& font, qreal dpr);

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
