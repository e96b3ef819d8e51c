#include "TextLines.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

namespace kobalind::app {

std::vector<QString> wrapText(QString text, const QFont& font, qreal width, int maxLines) {
    std::vector<QString> lines;
    if (text.isEmpty()) return lines;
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

LinesLabel::LinesLabel(const QFont& font, const QColor& color, int maxLines, QWidget* parent)
    : QWidget(parent), color_(color), maxLines_(maxLines) {
    setFont(font);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void LinesLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

int LinesLabel::heightForWidth(int width) const {
    const auto lines = wrapText(text_, font(), width, maxLines_);
    return static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing() * static_cast<qreal>(lines.size())));
}

QSize LinesLabel::sizeHint() const {
    const QFontMetricsF fm(font());
    return {static_cast<int>(std::ceil(fm.horizontalAdvance(text_))), static_cast<int>(std::ceil(fm.lineSpacing()))};
}

QSize LinesLabel::minimumSizeHint() const { return {0, text_.isEmpty() ? 0 : static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing()))}; }

void LinesLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(color_);
    p.setFont(font());
    const QFontMetricsF fm(font());
    qreal y = fm.ascent();
    for (const QString& line : wrapText(text_, font(), width(), maxLines_)) {
        p.drawText(QPointF(0, y), line);
        y += fm.lineSpacing();
    }
}

} // namespace kobalind::app
