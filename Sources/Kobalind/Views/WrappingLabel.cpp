/*
 * Draws read-only text wrapped to its width and optionally cut after maxLines. TextBlock is used
 * both to measure and to paint, so heightForWidth and paintEvent agree on the same line breaks.
 */
#include <Kobalind/Views/WrappingLabel.h>

#include <Kobalind/Views/TextBlock.h>

#include <QPainter>

#include <cmath>

namespace kobalind::app {

WrappingLabel::WrappingLabel(const QString& text, const QFont& font, const QColor& color, int maxLines,
                             QWidget* parent)
    : QWidget(parent), text_(text), color_(color), maxLines_(maxLines) {
    setFont(font);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // With height-for-width in the policy, layouts ask heightForWidth for the width they grant
    // instead of using the size hint's height.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappingLabel::setText(const QString& text) {
    // Unchanged text skips the relayout and repaint.
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

int WrappingLabel::heightForWidth(int width) const {
    return static_cast<int>(std::ceil(TextBlock(text_, font(), width, maxLines_).height()));
}

QSize WrappingLabel::sizeHint() const {
    // The preferred width is the text on one line, rounded up plus one pixel; 120.3 becomes 122,
    // and the height is what that width needs.
    const int width = static_cast<int>(std::ceil(TextBlock::singleLineWidth(text_, font()))) + 1;
    return {width, heightForWidth(width)};
}

QSize WrappingLabel::minimumSizeHint() const { return {40, fontMetrics().height()}; }

void WrappingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(color_);
    TextBlock(text_, font(), width(), maxLines_).draw(painter, {0, 0});
}

} // namespace kobalind::app
