#include "TextLines.h"

#include <QFontMetricsF>
#include <QHash>
#include <QPixmap>
#include <QPaintEngine>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

namespace kobalind::app {

namespace {

const QPixmap& emojiPixmap(const QString& emoji, const QFont& font, qreal dpr) {
    static QHash<QString, QPixmap> cache;
    const QString key = emoji + QLatin1Char('|') + QString::number(font.pixelSize()) + QLatin1Char('|') +
                        QString::number(font.pointSizeF()) + QLatin1Char('|') + QString::number(dpr);
    auto it = cache.find(key);
    if (it == cache.end()) {
        const QFontMetricsF fm(font);
        const QSizeF size(std::ceil(fm.horizontalAdvance(emoji)) + 1, std::ceil(fm.height()) + 1);
        QPixmap pixmap((size * dpr).toSize());
        pixmap.setDevicePixelRatio(dpr);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(QPointF(0, fm.ascent()), emoji);
        p.end();
        it = cache.insert(key, pixmap);
    }
    return *it;
}

qreal ratio(const QPainter& painter) { return paintRatio(painter); }

} // namespace

qreal paintRatio(const QPainter& painter) {
    if (const QPaintEngine* engine = painter.paintEngine(); engine && engine->paintDevice())
        return engine->paintDevice()->devicePixelRatioF();
    return painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
}

namespace {

// Noto Color Emoji fills about four fifths of its em, where the texts' sizes count a whole em of
// picture; so the picture is drawn larger by this much, centred where the text's emoji would be.
constexpr qreal emojiScale = 1.2;

QFont scaledEmojiFont(const QFont& font) {
    QFont scaled = font;
    scaled.setPointSizeF(font.pointSizeF() * emojiScale);
    return scaled;
}

// Draws the enlarged emoji centred on the box the text font gives it (its advance by its line height).
void paintEmojiInBox(QPainter& painter, const QRectF& box, const QString& emoji, const QFont& font) {
    const QFont scaled = scaledEmojiFont(font);
    const QFontMetricsF fm(scaled);
    const QPointF topLeft(box.center().x() - fm.horizontalAdvance(emoji) / 2, box.center().y() - fm.height() / 2);
    painter.drawPixmap(topLeft, emojiPixmap(emoji, scaled, ratio(painter)));
}

} // namespace

void paintEmoji(QPainter& painter, const QPointF& baseline, const QString& emoji, const QFont& font) {
    const QFontMetricsF fm(font);
    paintEmojiInBox(painter, QRectF(baseline.x(), baseline.y() - fm.ascent(), fm.horizontalAdvance(emoji), fm.height()),
                    emoji, font);
}

void paintEmojiCentred(QPainter& painter, const QRectF& rect, const QString& emoji, const QFont& font) {
    const QFontMetricsF fm(font);
    const QSizeF box(fm.horizontalAdvance(emoji), fm.height());
    paintEmojiInBox(painter, QRectF(rect.center() - QPointF(box.width() / 2, box.height() / 2), box), emoji, font);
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
