/*
 * Lays a text out once, at construction, to a given width, and keeps its line count, height and
 * widest line. draw then only paints the glyph runs the layout already holds, so drawing costs no
 * new layout. When a line limit is set and the text needs more lines, the last kept line is not
 * drawn from the layout. Instead, a right-elided string of all the remaining text is drawn at that
 * line's position.
 */
#include <Kobalind/Views/TextBlock.h>
#include <Kobalind/Views/TextLines.h>

#include <QFontMetricsF>
#include <QPainter>
#include <QTextOption>

#include <algorithm>

namespace kobalind::app {

namespace {
QString withLineSeparators(QString text) {
    // QTextLayout breaks lines only at U+2028.
    text.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    text.replace(u'\n', QChar::LineSeparator);
    text.replace(u'\r', QChar::LineSeparator);
    return text;
}
} // namespace

TextBlock::TextBlock(const QString& text, const QFont& font, double width, int maxLines)
    : layout_(std::make_unique<QTextLayout>(withLineSeparators(text), font)), font_(font) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setAlignment(Qt::AlignLeft);
    layout_->setTextOption(option);
    layout_->setCacheEnabled(true);
    layout_->beginLayout();
    double y = 0;
    // At least 1 px, so a zero or negative width still sets a positive line width.
    const double lineWidth = std::max(1.0, width);
    while (true) {
        QTextLine line = layout_->createLine();
        if (!line.isValid()) break;
        line.setLineWidth(lineWidth);
        if (maxLines > 0 && lineCount_ == maxLines) {
            // One line too many: the previous line becomes the last, ending in an ellipsis.
            const QTextLine last = layout_->lineAt(lineCount_ - 1);
            // Line separators become spaces, so the rest of the text is elided as one line.
            QString rest = layout_->text().mid(last.textStart());
            rest.replace(QChar::LineSeparator, u' ');
            elidedLast_ = QFontMetricsF(font_).elidedText(rest, Qt::ElideRight, lineWidth);
            elidedAt_ = last.position();
            line.setPosition({0, y});
            break;
        }
        line.setPosition({0, y});
        y += line.height();
        naturalWidth_ = std::max(naturalWidth_, line.naturalTextWidth());
        ++lineCount_;
    }
    layout_->endLayout();
    height_ = y;
    // With no lines laid out, the block is still one font line tall.
    if (lineCount_ == 0) height_ = QFontMetricsF(font_).height();
    // The elided string replaces the last line's text, so its own width counts towards the widest
    // line.
    if (elided()) naturalWidth_ = std::max(naturalWidth_, QFontMetricsF(font_).horizontalAdvance(elidedLast_));
}

TextBlock::~TextBlock() = default;
TextBlock::TextBlock(TextBlock&&) noexcept = default;
TextBlock& TextBlock::operator=(TextBlock&&) noexcept = default;

void TextBlock::draw(QPainter& painter, QPointF topLeft) const {
    // An elided block's last counted line is left out here and drawn below as the elided string.
    const int shown = elided() ? lineCount_ - 1 : lineCount_;
    for (int i = 0; i < shown; ++i) drawGlyphRuns(painter, topLeft, layout_->lineAt(i).glyphRuns());
    if (elided()) {
        painter.setFont(font_);
        const QFontMetricsF metrics(font_);
        // elidedAt_ is the line's top left; adding the ascent gives the baseline that drawTextLine
        // expects.
        drawTextLine(painter, topLeft + elidedAt_ + QPointF(0, metrics.ascent()), elidedLast_);
    }
}

double TextBlock::singleLineWidth(const QString& text, const QFont& font) {
    const QFontMetricsF metrics(font);
    double widest = 0;
    // Example: "ab\ncdef" is measured as the wider of "ab" and "cdef".
    for (const QString& piece : withLineSeparators(text).split(QChar::LineSeparator))
        widest = std::max(widest, metrics.horizontalAdvance(piece));
    return widest;
}

} // namespace kobalind::app
