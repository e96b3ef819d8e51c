#pragma once
// The popover under the tray icon: a frameless popup with rounded corners that hosts the popover view.
// Qt closes a popup on any click outside it; that click may be the one on the tray icon that should
// close it, so a click that arrives right after such a close counts as that close.
//
// Its frame is drawn over the content: an antialiased rounded outline in a grey that shows against a
// white window behind it. Outside the rounded corners lies what the screen showed there when the
// popover opened (a desktop without a compositor cannot show through a window); where the screen
// cannot be read, a mask cuts the corners off instead. When the content changes size while open, the
// edge that faces the tray icon stays where it is.

#include <QElapsedTimer>
#include <QPixmap>
#include <QRect>
#include <QWidget>

namespace kobalind::app {

class PopoverWindow : public QWidget {
    Q_OBJECT
  public:
    explicit PopoverWindow(QWidget* content = nullptr);

    void setContent(QWidget* content);
    QWidget* content() const { return content_; }

    // Shows the popover below `anchor` (the tray icon's screen rectangle), or above it when the icon
    // sits at the bottom of the screen, or at `cursor` when the tray gives no rectangle.
    void popUp(const QRect& anchor, const QPoint& cursor);
    // True while the popover is open, and for a moment after a click outside closed it.
    bool isOpenOrJustClosed() const;

    // Where the popover goes for this anchor on a screen with this available area.
    static QPoint placement(const QSize& size, const QRect& anchor, const QPoint& cursor, const QRect& screen);
    // Where a popover placed at `before` goes when it takes `size`: the same left edge, and the top
    // edge kept when it opened below its anchor, the bottom edge when it opened above it.
    static QPoint keepingAnchoredEdge(const QRect& before, const QSize& size, bool aboveAnchor);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    friend class PopoverFrame;
    void updateShape();

    QWidget* content_ = nullptr;
    QWidget* frame_ = nullptr; // drawn over the content
    QElapsedTimer sinceHidden_;
    QPixmap backdrop_;         // the screen as it was when the popover opened, in screen coordinates
    QRect backdropArea_;
    bool aboveAnchor_ = false;
};

} // namespace kobalind::app
