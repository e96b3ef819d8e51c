/*
 * Paints a site badge: a rounded square in the tab's chip colour with its chip letter centred in
 * bold white. The widget keeps the letter and colour that setTab derives and draws them through
 * the same static paint that other painters call directly. Because of that, a badge looks the same
 * as a widget and inside a list.
 */
#include <Kobalind/Views/LetterChip.h>

#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/Theme.h>

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace kobalind::app {

namespace {
// The same radius in pixels at every badge size.
constexpr double cornerRadius = 6;
}

LetterChip::LetterChip(const SavedTab& tab, double size, QWidget* parent) : QWidget(parent), size_(size) {
    // Fixed policy keeps the badge at exactly its sizeHint in any layout.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setTab(tab);
}

void LetterChip::setTab(const SavedTab& tab) {
    // Letter and colour are derived once per tab here, not at every paint.
    letter_ = QString::fromStdString(Theme::chipLetter(tab));
    color_ = Theme::chipColor(Theme::chipKey(tab));
    update();
}

QSize LetterChip::sizeHint() const {
    // Rounds a fractional size up, for example 20.5 to 21, so the painted square is never clipped.
    const int side = static_cast<int>(std::ceil(size_));
    return {side, side};
}

void LetterChip::paint(QPainter& painter, const QRectF& rect, const QString& letter, const QColor& color) {
    // Save and restore leave the caller's painter state untouched, which matters when a delegate
    // paints many rows.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath square;
    square.addRoundedRect(rect, cornerRadius, cornerRadius);
    painter.fillPath(square, color);
    painter.setPen(Qt::white);
    // The letter's size is half the side, for example 12 in a 24 px square.
    painter.setFont(Fonts::ui(rect.width() * 0.5, QFont::Bold));
    painter.drawText(rect, Qt::AlignCenter, letter);
    painter.restore();
}

void LetterChip::paint(QPainter& painter, const QRectF& rect, const SavedTab& tab) {
    paint(painter, rect, QString::fromStdString(Theme::chipLetter(tab)), Theme::chipColor(Theme::chipKey(tab)));
}

void LetterChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(0, 0, size_, size_), letter_, color_);
}

} // namespace kobalind::app
