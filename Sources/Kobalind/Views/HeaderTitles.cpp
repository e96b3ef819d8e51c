/*
 * Lays out and paints a title and a subtitle. When both fit the width, they sit side by side on
 * one baseline; otherwise they stack, and a text is cut with an ellipsis only when it alone is
 * wider than the width. lines() is the one computation behind painting, heightForWidth and the
 * tooltip, so all three agree at any width. setTitles and resizeEvent refresh the tooltip, which
 * lists the full form of each text that lines() had to cut.
 */
#include <Kobalind/Views/HeaderTitles.h>

#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/PlainToolTip.h>
#include <Kobalind/Views/TextLines.h>
#include <Kobalind/Views/Theme.h>

#include <QFontMetricsF>
#include <QPainter>
#include <QStringList>

#include <cmath>

namespace kobalind::app {

HeaderTitles::HeaderTitles(QWidget* parent)
    : QWidget(parent), titleFont_(Fonts::ui(28, QFont::Bold)), subtitleFont_(Fonts::ui(15)) {
    // Takes whatever width the buttons leave; the height follows from the width.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void HeaderTitles::setTitles(const QString& title, const QString& subtitle) {
    // Unchanged texts return early, which spares a relayout, a tooltip rebuild and a repaint.
    if (title == title_ && subtitle == subtitle_) return;
    title_ = title;
    subtitle_ = subtitle;
    // Requests a relayout first, because new texts can switch between one line and two and so
    // change heightForWidth.
    updateGeometry();
    updateToolTip();
    update();
}

HeaderTitles::Lines HeaderTitles::lines(qreal width) const {
    const QFontMetricsF t(titleFont_), s(subtitleFont_);
    const qreal titleWidth = t.horizontalAdvance(title_);
    const qreal subtitleWidth = s.horizontalAdvance(subtitle_);
    Lines out;
    out.titleBaseline = QPointF(0, t.ascent());
    // Example: a 200 px title, 14 px spacing and a 180 px subtitle need 394 px. At width 430 they
    // share one line of title height; at width 380 they stack.
    if (titleWidth + spacing + subtitleWidth <= width) {
        out.title = title_;
        out.subtitle = subtitle_;
        out.subtitleBaseline = QPointF(titleWidth + spacing, t.ascent());
        out.height = t.height();
        return out;
    }
    // Each text on a line of its own; the subtitle's line starts right below the title's.
    out.stacked = true;
    // Each text is measured against the full width on its own, so a stacked title is never cut
    // just because the subtitle is long.
    out.title = titleWidth <= width ? title_ : t.elidedText(title_, Qt::ElideRight, width);
    out.subtitle = subtitleWidth <= width ? subtitle_ : s.elidedText(subtitle_, Qt::ElideRight, width);
    out.subtitleBaseline = QPointF(0, t.height() + s.ascent());
    out.height = t.height() + s.height();
    return out;
}

QSize HeaderTitles::sizeHint() const {
    const QFontMetricsF t(titleFont_), s(subtitleFont_);
    const qreal width = t.horizontalAdvance(title_) + spacing + s.horizontalAdvance(subtitle_);
    // The preferred size is the one-line layout, rounded up so the fractional text advance is
    // never clipped.
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(t.height()))};
}

// The minimum width is 0 because the widget takes whatever width is left; the minimum height stays
// one title line.
QSize HeaderTitles::minimumSizeHint() const { return {0, sizeHint().height()}; }

// Rounds up so the stacked height of two fractional line heights still fits both lines.
int HeaderTitles::heightForWidth(int width) const { return static_cast<int>(std::ceil(lines(width).height)); }

void HeaderTitles::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Recomputed at every paint from the current width, so painting matches what heightForWidth
    // promised.
    const Lines l = shown();
    p.setFont(titleFont_);
    p.setPen(Theme::ink());
    drawTextLine(p, l.titleBaseline, l.title);
    p.setFont(subtitleFont_);
    p.setPen(Theme::secondary());
    drawTextLine(p, l.subtitleBaseline, l.subtitle);
}

void HeaderTitles::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A new width can cut or restore either text, so the tooltip follows every resize.
    updateToolTip();
}

// Whatever is cut shows in full while the pointer rests on the texts.
void HeaderTitles::updateToolTip() {
    const Lines l = shown();
    QStringList cut;
    // A shown text that differs from the stored one was cut; when neither differs, the joined
    // string is empty.
    if (l.title != title_) cut << title_;
    if (l.subtitle != subtitle_) cut << subtitle_;
    setToolTip(plainToolTip(cut.join(QLatin1Char('\n'))));
}

} // namespace kobalind::app
