#pragma once
// Small parts every view builds with: the core's UTF-8 strings as QStrings, plain-text labels in one
// look, and a refresh that runs once for a burst of model changes.

#include <QColor>
#include <QFont>
#include <QString>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QObject;
class QWidget;

namespace kobalind::app {

// The core's UTF-8 text as a QString.
QString q(const std::string& text);

// How a label shows its text. Without a colour it keeps the one its window gives (the palette's
// window text); alignment as QLabel's own unless set.
struct LabelLook {
    QFont font;
    std::optional<QColor> color;
    bool wraps = false;
    Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
};

// A label of plain text (never read as rich text, so titles from web pages show as they are).
QLabel* makeLabel(const QString& text, const LabelLook& look, QWidget* parent = nullptr);
// Gives an existing label (a subclass of QLabel) that look.
void setLabelLook(QLabel& label, const LabelLook& look);

// The model says `changed` after every edit, often several times in one turn of the event loop. A
// view asks for a refresh each time and this runs it once, when the loop comes back to `owner`; never
// after `owner` is gone. A view that refreshes directly calls done(), and the refresh asked for
// before is dropped.
class CoalescedRefresh {
  public:
    CoalescedRefresh(QObject* owner, std::function<void()> run);
    CoalescedRefresh(const CoalescedRefresh&) = delete;
    CoalescedRefresh& operator=(const CoalescedRefresh&) = delete;

    void request();
    void done() { pending_ = false; }
    bool pending() const { return pending_; }

  private:
    QObject* owner_;
    std::function<void()> run_;
    bool pending_ = false;
};

} // namespace kobalind::app
