#include "PopoverWindow.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace kobalind::app {

namespace {
constexpr int cornerRadius = 10;
constexpr int gap = 6;                // between the tray icon and the popover
constexpr qint64 sameClickMs = 250;   // a tray click this soon after an outside close is that close
const QColor background(246, 246, 248);
const QColor border(0, 0, 0, 40);
} // namespace

PopoverWindow::PopoverWindow(QWidget* content) : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("popover"));
    // Never shown as a title; it names the window for the desktop's tools.
    setWindowTitle(QStringLiteral("Kobalind · Menü"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    if (content) setContent(content);
}

void PopoverWindow::setContent(QWidget* content) {
    if (content_) {
        layout()->removeWidget(content_);
        content_->deleteLater();
    }
    content_ = content;
    content_->setParent(this);
    layout()->addWidget(content_);
}

QPoint PopoverWindow::placement(const QSize& size, const QRect& anchor, const QPoint& cursor, const QRect& screen) {
    QPoint at;
    if (anchor.isValid() && !anchor.isEmpty()) {
        const bool roomBelow = anchor.bottom() + gap + size.height() <= screen.bottom();
        at = QPoint(anchor.center().x() - size.width() / 2,
                    roomBelow ? anchor.bottom() + 1 + gap : anchor.top() - gap - size.height());
    } else {
        at = QPoint(cursor.x() - size.width() / 2, cursor.y() + gap);
        if (at.y() + size.height() > screen.bottom()) at.setY(cursor.y() - gap - size.height());
    }
    at.setX(std::clamp(at.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - size.width())));
    at.setY(std::clamp(at.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height())));
    return at;
}

void PopoverWindow::popUp(const QRect& anchor, const QPoint& cursor) {
    adjustSize();
    QScreen* screen = anchor.isValid() ? QGuiApplication::screenAt(anchor.center()) : QGuiApplication::screenAt(cursor);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    move(placement(size(), anchor, cursor, area));
    show();
    raise();
    activateWindow();
}

bool PopoverWindow::isOpenOrJustClosed() const {
    return isVisible() || (sinceHidden_.isValid() && sinceHidden_.elapsed() < sameClickMs);
}

void PopoverWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
    painter.fillPath(path, background);
    painter.setPen(QPen(border, 1));
    painter.drawPath(path);
}

void PopoverWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Without a compositor the translucent corners would show black; the mask cuts them off.
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void PopoverWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    sinceHidden_.start();
}

} // namespace kobalind::app
