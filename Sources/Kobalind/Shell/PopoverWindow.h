#pragma once
// The popover under the tray icon: a frameless popup with rounded corners that hosts the popover view.
// Qt closes a popup on any click outside it; that click may be the one on the tray icon that should
// close it, so a click that arrives right after such a close counts as that close.

#include <QElapsedTimer>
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

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QWidget* content_ = nullptr;
    QElapsedTimer sinceHidden_;
};

} // namespace kobalind::app
