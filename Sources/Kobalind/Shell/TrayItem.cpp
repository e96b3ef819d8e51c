#include "TrayItem.h"

#include "AppIcon.h"

#include "MainMenu.h"
#include "PopoverWindow.h"

#include <Kobalind/Model/AppModel.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFont>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSystemTrayIcon>

#include <algorithm>
#include <utility>

namespace kobalind::app {

TrayItem::TrayItem(AppModel& model, ShellCommands& commands, PopoverContent content, QObject* parent)
    : QObject(parent), model_(model), commands_(commands), icon_(std::make_unique<QSystemTrayIcon>()),
      menu_(std::make_unique<QMenu>()), popover_(std::make_unique<PopoverWindow>()), content_(std::move(content)) {
    menu_->addAction(QStringLiteral("Bibliothek öffnen"), this, [this] { commands_.openLibrary(); });
    menu_->addAction(QStringLiteral("Frag deine Tabs"), this, [this] { commands_.openChat(); });
    menu_->addAction(QStringLiteral("Mein Kontext"), this, [this] { commands_.openContext(); });
    menu_->addAction(QStringLiteral("Einstellungen …"), this, [this] { commands_.openSettings(); });
    menu_->addSeparator();
    QAction* quit = menu_->addAction(QStringLiteral("Kobalind beenden"), qApp, &QCoreApplication::quit);
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    quit->setShortcutContext(Qt::WidgetShortcut); // shown in the menu; the main menu owns the real one

    icon_->setContextMenu(menu_.get());
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Context is the right click; Qt opens the menu itself. Everything else is a left click.
        if (reason == QSystemTrayIcon::Trigger) statusClicked(Click::left);
    });
    updateStatusTitle();
}

TrayItem::~TrayItem() { icon_->setContextMenu(nullptr); }

void TrayItem::buildPopover() {
    const PopoverContent content = std::exchange(content_, {});
    if (!content) return;
    QPointer<TrayItem> self(this);
    PopoverActions actions{
        [self] {
            if (!self) return;
            self->popover_->close();
            self->commands_.openLibrary();
        },
        [self] {
            if (!self) return;
            self->popover_->close();
            self->commands_.openChat();
        },
    };
    // Made inside the popover's window: a content made as a window of its own would size itself
    // first, in vain.
    popover_->setContent(content(model_, std::move(actions), popover_.get()));
}

void TrayItem::show() {
    // Shown even when there is no tray yet (the app started at login before the desktop's panel): on
    // X11 Qt watches for the tray's manager and docks the icon the moment a tray announces itself.
    // Docking it again by hand would replace the docked icon under the user's pointer.
    icon_->show();
}

QString TrayItem::titleFor(int dueCount) {
    return dueCount > 0 ? QStringLiteral(" ⏰ %1").arg(dueCount) : QString();
}

QString TrayItem::toolTipFor(int dueCount) {
    return dueCount > 0 ? QStringLiteral("Kobalind: %1 fällige Erinnerungen").arg(dueCount)
                        : QStringLiteral("Kobalind");
}

QIcon TrayItem::iconFor(int dueCount) { return AppIcon::icon(dueCount); }

void TrayItem::updateStatusTitle() {
    // Only when the count can have changed: the library changed, or the clock passed the next
    // reminder (or was set back). The model keeps the reminder dates of every change it announced, so
    // the count costs the due reminders, not a walk over every tab.
    const Date now = model_.now();
    const std::uint64_t version = model_.library().changeCount();
    const bool same = dueCount_ >= 0 && version == countedVersion_ && now >= countedAt_ &&
                      (!nextReminder_ || now < *nextReminder_);
    if (!same) {
        const AppModel::DueReminders reminders = model_.dueReminders(now);
        const int due = static_cast<int>(reminders.due);
        countedVersion_ = version;
        countedAt_ = now;
        nextReminder_ = reminders.next;
        if (due != dueCount_) icon_->setIcon(iconFor(due));
        dueCount_ = due;
    }
    title_ = titleFor(dueCount_);
    toolTip_ = toolTipFor(dueCount_);
    icon_->setToolTip(toolTip_);
}

void TrayItem::statusClicked(Click click) {
    if (click == Click::right) {
        menu_->popup(QCursor::pos());
        return;
    }
    if (popover_->isOpenOrJustClosed()) {
        popover_->close();
        return;
    }
    buildPopover();
    model_.refreshLiveCount();
    popover_->popUp(icon_->geometry(), QCursor::pos());
}

} // namespace kobalind::app
