#include "PopoverWindow.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace kobalind::app {

namespace {
constexpr double cornerRadius = 10;
constexpr int gap = 6;                // between the tray icon and the popover
constexpr qint64 sameClickMs = 250;   // a tray click this soon after an outside close is that close
const QColor background(246, 246, 248);
// Dark enough to stand out against a white window behind the light popover.
const QColor edge(0, 0, 0, 64);

QPainterPath roundedShape(const QRectF& rect) {
    QPainterPath path;
    path.addRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
    return path;
}
} // namespace

// The frame over the content: the corners outside the rounded shape, then the outline.
class PopoverFrame final : public QWidget {
  public:
    explicit PopoverFrame(PopoverWindow* window) : QWidget(window), window_(window) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF all(rect());
        const QPainterPath shape = roundedShape(all);
        if (!window_->backdrop_.isNull()) {
            QPainterPath corners;
            corners.addRect(all);
            corners = corners.subtracted(shape);
            const QPoint offset = window_->pos() - window_->backdropArea_.topLeft();
            QBrush screen(window_->backdrop_);
            screen.setTransform(QTransform::fromTranslate(-offset.x(), -offset.y()));
            painter.fillPath(corners, screen);
        }
        painter.setPen(QPen(edge, 1));
        painter.drawPath(shape);
    }

  private:
    PopoverWindow* window_;
};

PopoverWindow::PopoverWindow(QWidget* content) : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("popover"));
    // Never shown as a title; it names the window for the desktop's tools.
    setWindowTitle(QStringLiteral("Kobalind · Menü"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    frame_ = new PopoverFrame(this);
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
    frame_->raise();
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

QPoint PopoverWindow::keepingAnchoredEdge(const QRect& before, const QSize& size, bool aboveAnchor) {
    if (!aboveAnchor) return before.topLeft();
    return {before.left(), before.bottom() + 1 - size.height()};
}

void PopoverWindow::popUp(const QRect& anchor, const QPoint& cursor) {
    adjustSize();
    QScreen* screen = anchor.isValid() ? QGuiApplication::screenAt(anchor.center()) : QGuiApplication::screenAt(cursor);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    const QPoint at = placement(size(), anchor, cursor, area);
    aboveAnchor_ = anchor.isValid() && !anchor.isEmpty() ? at.y() < anchor.top() : at.y() < cursor.y();
    // What the corners show: the screen as it is now, before the popover covers part of it.
    backdrop_ = !isVisible() && screen ? screen->grabWindow(0, area.x() - screen->geometry().x(),
                                                            area.y() - screen->geometry().y(), area.width(),
                                                            area.height())
                                       : QPixmap();
    backdropArea_ = area;
    updateShape();
    move(at);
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
    painter.fillPath(roundedShape(QRectF(rect())), background);
}

void PopoverWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    frame_->setGeometry(rect());
    frame_->raise();
    // The content grew or shrank while open (a run started or ended): the side facing the icon stays.
    if (isVisible() && event->oldSize().isValid() && event->oldSize() != event->size()) {
        const QPoint to = keepingAnchoredEdge(QRect(pos(), event->oldSize()), event->size(), aboveAnchor_);
        if (to != pos()) move(to);
    }
    updateShape();
}

void PopoverWindow::updateShape() {
    // With the screen behind it in hand, the frame paints the corners; otherwise a (stair-stepped)
    // mask keeps them from showing black where no compositor blends the window in.
    if (!backdrop_.isNull()) {
        clearMask();
        return;
    }
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void PopoverWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    sinceHidden_.start();
}

} // namespace kobalind::app
