#include "TextLines.h"

#include "Fonts.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QHash>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QPixmap>
#include <QRawFont>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace kobalind::app {

qreal paintRatio(const QPainter& painter) {
    if (const QPaintEngine* engine = painter.paintEngine(); engine && engine->paintDevice())
        return engine->paintDevice()->devicePixelRatioF();
    return painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
}

namespace {

// The size the pictures are cut at: about the size of the font's own bitmaps, so scaling them down
// to text size loses nothing.
constexpr qreal referenceSize = 128;

// Noto Color Emoji's pictures fill about 95 % of their em; drawn this much larger, a picture that
// fills its square (an alarm clock, a face) is one em of the text tall.
constexpr qreal emojiScale = 1.05;

bool isEmojiFont(const QRawFont& font) { return font.familyName() == QLatin1String(Fonts::emojiFamily); }

// One glyph of the emoji font at the reference size: its advance by the font's ascent plus descent,
// with the baseline at `ascent`.
struct EmojiReference {
    QImage image;
    qreal ascent = 0;
};

const EmojiReference& emojiReference(const QRawFont& font, quint32 glyph) {
    static QHash<QPair<QString, quint32>, EmojiReference> cache;
    const auto key = qMakePair(font.familyName() + QLatin1Char('|') + font.styleName(), glyph);
    auto it = cache.find(key);
    if (it == cache.end()) {
        QRawFont big = font;
        big.setPixelSize(referenceSize);
        EmojiReference reference;
        reference.ascent = big.ascent();
        const qreal advance = big.advancesForGlyphIndexes(QList<quint32>{glyph}).value(0).x();
        const QSize size(static_cast<int>(std::ceil(advance)), static_cast<int>(std::ceil(big.ascent() + big.descent())));
        if (!size.isEmpty()) {
            reference.image = QImage(size, QImage::Format_ARGB32_Premultiplied);
            reference.image.fill(Qt::transparent);
            QPainter p(&reference.image);
            QGlyphRun run;
            run.setRawFont(big);
            run.setGlyphIndexes({glyph});
            run.setPositions({QPointF(0, reference.ascent)});
            p.drawGlyphRun(QPointF(0, 0), run);
        }
        it = cache.insert(key, reference);
    }
    return *it;
}

// The glyph's picture for text of `em` px at the pixel ratio `dpr`.
// One emoji glyph ready to draw at one text size and pixel ratio: its picture, and where the picture's
// top left lies from the glyph's origin (the left end of its baseline). Reading a colour glyph's
// advance decodes its bitmap, so all of it is worked out once.
struct EmojiDrawing {
    QPixmap picture;
    QPointF offset;
};

struct EmojiKey {
    quint32 glyph;
    int em;  // text size in 1/64 px
    int dpr; // in 1/64
    bool operator==(const EmojiKey&) const = default;
};

size_t qHash(const EmojiKey& key, size_t seed = 0) noexcept { return qHashMulti(seed, key.glyph, key.em, key.dpr); }

const EmojiDrawing& emojiDrawing(const QRawFont& font, quint32 glyph, qreal dpr) {
    static QHash<EmojiKey, EmojiDrawing> cache;
    const qreal em = font.pixelSize();
    const EmojiKey key{glyph, qRound(em * 64), qRound(dpr * 64)};
    auto it = cache.find(key);
    if (it == cache.end()) {
        EmojiDrawing drawing;
        const EmojiReference& reference = emojiReference(font, glyph);
        const qreal scale = em * emojiScale / referenceSize * dpr;
        const QSize size(qRound(reference.image.width() * scale), qRound(reference.image.height() * scale));
        if (!reference.image.isNull() && !size.isEmpty()) {
            drawing.picture = QPixmap::fromImage(reference.image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            drawing.picture.setDevicePixelRatio(dpr);
            // Centred on the box Qt gives the glyph: its advance wide, the emoji font's ascent and
            // descent high.
            const qreal advance = font.advancesForGlyphIndexes(QList<quint32>{glyph}).value(0).x();
            const qreal toText = em / referenceSize;
            const QPointF centre(advance / 2, (reference.image.height() / 2.0 - reference.ascent) * toText);
            drawing.offset = centre - QPointF(size.width(), size.height()) / (2 * dpr);
        }
        it = cache.insert(key, drawing);
    }
    return *it;
}

// Draws one emoji glyph whose origin (left end of its baseline) Qt placed at `origin`.
void drawEmojiGlyph(QPainter& painter, const QRawFont& font, quint32 glyph, const QPointF& origin) {
    const qreal dpr = paintRatio(painter);
    const EmojiDrawing& drawing = emojiDrawing(font, glyph, dpr);
    if (drawing.picture.isNull()) return;
    QPointF topLeft = origin + drawing.offset;
    // On whole device pixels the picture stays as sharp as it was scaled.
    const QTransform& transform = painter.transform();
    if (transform.type() <= QTransform::TxTranslate) {
        const QPointF device = (topLeft + QPointF(transform.dx(), transform.dy())) * dpr;
        topLeft = QPointF(std::round(device.x()), std::round(device.y())) / dpr - QPointF(transform.dx(), transform.dy());
    }
    painter.drawPixmap(topLeft, drawing.picture);
}

// A text shaped on one line, as the emoji helpers draw it again and again.
struct ShapedText {
    QList<QGlyphRun> runs; // positioned from the line's top left
    qreal ascent = 0;
    qreal width = 0;
    qreal height = 0;
};

ShapedText shape(const QString& text, const QFont& font) {
    ShapedText shaped;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
        line.setLineWidth(1e6);
        line.setPosition(QPointF(0, 0));
    }
    layout.endLayout();
    if (!line.isValid()) return shaped;
    shaped.runs = layout.glyphRuns();
    shaped.ascent = line.ascent();
    shaped.width = line.horizontalAdvance();
    shaped.height = line.height();
    return shaped;
}

const ShapedText& shapedEmoji(const QString& emoji, const QFont& font) {
    // Keyed by size alone: the emoji come from the one emoji font whatever the text font's weight.
    static QHash<QPair<QString, int>, ShapedText> cache;
    const auto key = qMakePair(emoji, qRound(font.pointSizeF() * 64));
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.insert(key, shape(emoji, font));
    return *it;
}

// The text without its mnemonic marks ("&&" stands for "&"); `underlined` is the index of the
// character a single "&" marked, or -1.
QString withoutMnemonics(const QString& text, qsizetype& underlined) {
    QString out;
    out.reserve(text.size());
    underlined = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) {
            if (text[i + 1] != QLatin1Char('&') && underlined < 0) underlined = out.size();
            out += text[++i];
            continue;
        }
        out += text[i];
    }
    return out;
}

} // namespace

bool mayHoldEmoji(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Pictographs outside the basic plane, the symbol blocks from arrows to dingbats and the
        // few other characters with an emoji form; the font decides whether one is drawn as emoji.
        if (c.isSurrogate() || (u >= 0x2190 && u <= 0x2BFF) || u == 0x00A9 || u == 0x00AE || u == 0x203C ||
            u == 0x2049 || u == 0x2122 || u == 0x2139 || u == 0x3030 || u == 0x303D || u == 0x3297 || u == 0x3299 ||
            u == 0xFE0F)
            return true;
    }
    return false;
}

void drawGlyphRuns(QPainter& painter, const QPointF& position, const QList<QGlyphRun>& runs) {
    for (const QGlyphRun& run : runs) {
        const QRawFont font = run.rawFont();
        if (!isEmojiFont(font)) {
            painter.drawGlyphRun(position, run);
            continue;
        }
        const QList<quint32> glyphs = run.glyphIndexes();
        const QList<QPointF> positions = run.positions();
        for (qsizetype i = 0; i < glyphs.size() && i < positions.size(); ++i)
            drawEmojiGlyph(painter, font, glyphs[i], position + positions[i]);
    }
}

void drawTextLine(QPainter& painter, const QPointF& baseline, const QString& text) {
    if (!mayHoldEmoji(text)) {
        painter.drawText(baseline, text);
        return;
    }
    const ShapedText shaped = shape(text, painter.font());
    drawGlyphRuns(painter, baseline - QPointF(0, shaped.ascent), shaped.runs);
}

void drawText(QPainter& painter, const QRectF& rect, int flags, const QString& text) {
    if (!mayHoldEmoji(text)) {
        painter.drawText(rect, flags, text);
        return;
    }
    // Laid out as QPainter lays out a text in a rectangle, so sizes measured by Qt still fit.
    qsizetype underlined = -1;
    QString shown = flags & (Qt::TextShowMnemonic | Qt::TextHideMnemonic) ? withoutMnemonics(text, underlined) : text;
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(shown, painter.font());

    QTextOption option;
    const bool wraps = flags & (Qt::TextWordWrap | Qt::TextWrapAnywhere);
    option.setWrapMode(flags & Qt::TextWrapAnywhere ? QTextOption::WrapAnywhere
                       : flags & Qt::TextWordWrap   ? QTextOption::WordWrap
                                                    : QTextOption::ManualWrap);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    const qreal leading = QFontMetricsF(painter.font()).leading();
    qreal height = -leading;
    qreal width = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(wraps ? rect.width() : 1e6);
        height = std::ceil(height + leading);
        line.setPosition(QPointF(0, height));
        height += line.ascent() + line.descent(); // QTextLine::height() rounds up; QPainter does not
        width = std::max(width, line.naturalTextWidth());
    }
    layout.endLayout();
    qreal top = rect.top();
    if (flags & Qt::AlignBottom) top += rect.height() - height;
    else if (flags & Qt::AlignVCenter) top += (rect.height() - height) / 2;
    const bool clip = !(flags & Qt::TextDontClip) && (width > rect.width() || height > rect.height());
    painter.save();
    if (clip) painter.setClipRect(rect, Qt::IntersectClip);
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        qreal left = rect.left();
        if (flags & Qt::AlignRight) left += rect.width() - line.horizontalAdvance();
        else if (flags & Qt::AlignHCenter) left += (rect.width() - line.horizontalAdvance()) / 2;
        drawGlyphRuns(painter, QPointF(left, top), line.glyphRuns());
        if (flags & Qt::TextShowMnemonic && underlined >= line.textStart() &&
            underlined < line.textStart() + line.textLength()) {
            const QFontMetricsF metrics(painter.font());
            const qreal y = top + line.y() + line.ascent() + metrics.underlinePos();
            QPen pen = painter.pen();
            pen.setWidthF(metrics.lineWidth());
            pen.setCapStyle(Qt::FlatCap);
            painter.setPen(pen);
            const int at = static_cast<int>(underlined);
            painter.drawLine(QPointF(left + line.cursorToX(at), y), QPointF(left + line.cursorToX(at + 1), y));
        }
    }
    painter.restore();
}

void paintEmoji(QPainter& painter, const QPointF& baseline, const QString& emoji, const QFont& font) {
    const ShapedText& shaped = shapedEmoji(emoji, font);
    drawGlyphRuns(painter, baseline - QPointF(0, shaped.ascent), shaped.runs);
}

void paintEmojiCentred(QPainter& painter, const QRectF& rect, const QString& emoji, const QFont& font) {
    const ShapedText& shaped = shapedEmoji(emoji, font);
    drawGlyphRuns(painter, rect.center() - QPointF(shaped.width, shaped.height) / 2, shaped.runs);
}

void prepareEmoji(const QString& emoji, const QFont& font, qreal dpr) {
    for (const QGlyphRun& run : shapedEmoji(emoji, font).runs) {
        const QRawFont raw = run.rawFont();
        if (!isEmojiFont(raw)) continue;
        for (const quint32 glyph : run.glyphIndexes()) emojiDrawing(raw, glyph, dpr);
    }
}

std::vector<QString> wrapText(QString text, const QFont& font, qreal width, int maxLines) {
    std::vector<QString> lines;
    if (text.isEmpty()) return lines;
    // Most texts fit on their first line; measuring once is far cheaper than breaking into lines.
    const bool singleLine = !text.contains(QLatin1Char('\n'));
    if (singleLine) {
        const QFontMetricsF fm(font);
        if (maxLines == 1) {
            lines.push_back(fm.elidedText(text, Qt::ElideRight, width));
            return lines;
        }
        if (fm.horizontalAdvance(text) <= width) {
            lines.push_back(text);
            return lines;
        }
    }
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const QFontMetricsF fm(font);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        const bool last = maxLines > 0 && static_cast<int>(lines.size()) == maxLines - 1;
        if (last && line.textStart() + line.textLength() < text.size()) {
            QString rest = text.mid(line.textStart());
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            lines.push_back(fm.elidedText(rest, Qt::ElideRight, width));
            break;
        }
        QString piece = text.mid(line.textStart(), line.textLength());
        while (!piece.isEmpty() && (piece.back() == QChar::LineSeparator || piece.back().isSpace())) piece.chop(1);
        lines.push_back(piece);
        if (last) break;
    }
    layout.endLayout();
    return lines;
}

namespace {
qreal digitCell(const QFontMetricsF& fm) {
    qreal widest = 0;
    for (char c = '0'; c <= '9'; ++c) widest = std::max(widest, fm.horizontalAdvance(QLatin1Char(c)));
    return widest;
}
} // namespace

qreal tabularWidth(const QString& text, const QFont& font) {
    const QFontMetricsF fm(font);
    const qreal cell = digitCell(fm);
    qreal width = 0;
    for (const QChar c : text) width += c.isDigit() ? cell : fm.horizontalAdvance(c);
    return width;
}

void paintTabular(QPainter& painter, const QPointF& baselineLeft, const QString& text, const QFont& font) {
    const QFontMetricsF fm(font);
    const qreal cell = digitCell(fm);
    painter.save();
    painter.setFont(font);
    qreal x = baselineLeft.x();
    for (const QChar c : text) {
        const qreal advance = fm.horizontalAdvance(c);
        const qreal width = c.isDigit() ? cell : advance;
        painter.drawText(QPointF(x + (width - advance) / 2, baselineLeft.y()), QString(c));
        x += width;
    }
    painter.restore();
}

EmojiLabel::EmojiLabel(const QString& emoji, const QFont& font, int width, QWidget* parent)
    : QWidget(parent), emoji_(emoji) {
    setFont(font);
    setFixedSize(width, static_cast<int>(std::ceil(QFontMetricsF(font).height())));
}

void EmojiLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintEmojiCentred(painter, QRectF(rect()), emoji_, font());
}

} // namespace kobalind::app
