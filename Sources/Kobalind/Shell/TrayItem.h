#pragma once
// The app's item in the desktop's tray: a moon with the number of due reminders painted on it (the
// tray shows no text beside an icon) and the same number in the tooltip. A left click opens or closes
// the popover, counting the browser's tabs first on every opening; a right click opens a short menu
// with the windows and the quit command. Without a tray the library window is the way in, and the
// item shows as soon as a tray appears (a panel started after the app).

#include <QIcon>
#include <QObject>
#include <QString>

#include <KobalindCore/Values/CoreTypes.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace kobalind::app {

class AppModel;
class PopoverWindow;
class ShellCommands;

class TrayItem : public QObject {
    Q_OBJECT
  public:
    struct PopoverActions {
        std::function<void()> openLibrary; // closes the popover, then shows the library window
        std::function<void()> openChat;    // closes the popover, then shows the chat window
    };
    // Makes the popover's content as a child of `parent` (the popover's window).
    using PopoverContent = std::function<QWidget*(AppModel&, PopoverActions, QWidget* parent)>;
    enum class Click { left, right };

    TrayItem(AppModel& model, ShellCommands& commands, PopoverContent content, QObject* parent = nullptr);
    ~TrayItem() override;

    // Shows the icon in the desktop's tray, now or as soon as there is one.
    void show();
    // Makes the popover's content, unless made already (the first click makes it otherwise): laying it
    // out takes a while, which the launch spends on a turn of its own.
    void buildPopover();
    // Recounts the due reminders and sets icon, title and tooltip.
    void updateStatusTitle();

    void statusClicked(Click click);

    // " ⏰ N" for N due reminders, "" for none (what the item would say beside its icon).
    const QString& title() const { return title_; }
    // "Kobalind: N fällige Erinnerungen" (plural for every N), or "Kobalind".
    const QString& toolTip() const { return toolTip_; }
    int dueCount() const { return dueCount_; }

    QSystemTrayIcon& icon() const { return *icon_; }
    QMenu& menu() const { return *menu_; }
    PopoverWindow& popover() const { return *popover_; }

    static QString titleFor(int dueCount);
    static QString toolTipFor(int dueCount);
    // The moon, with the count in a badge when it is above 0.
    static QIcon iconFor(int dueCount);

  private:
    AppModel& model_;
    ShellCommands& commands_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<PopoverWindow> popover_;
    PopoverContent content_; // until the popover's content is made
    QString title_;
    QString toolTip_;
    int dueCount_ = -1;
    // What the count was taken from: the library's change count and the next reminder still ahead.
    std::uint64_t countedVersion_ = 0;
    Date countedAt_{};
    std::optional<Date> nextReminder_;
};

} // namespace kobalind::app
