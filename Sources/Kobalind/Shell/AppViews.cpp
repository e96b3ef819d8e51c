/*
 * Wraps each concrete view class in a factory that returns a plain QWidget*. The window manager
 * and the tray build their views through the Views and PopoverContent callbacks without knowing
 * these classes.
 */
#include "AppViews.h"

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Views/Appearance.h>
#include <Kobalind/Views/MenuPopoverView.h>
#include <Kobalind/Views/SettingsView.h>
#include <Kobalind/Views/ContextView.h>
#include <Kobalind/Views/ChatView.h>
#include <Kobalind/Views/LibraryView.h>
#include <Kobalind/Views/TabDetailSheet.h>
#include <Kobalind/Views/Theme.h>

#include <QApplication>
#include <QStyle>

namespace kobalind::app {

QWidget* makeLibraryView(AppModel& model, std::function<void(const QString&)> openChat) {
    // Converts the library view's std::string question to QString for openChat. With an empty
    // openChat, questions are dropped.
    return new LibraryView(model, [openChat](const std::string& question) {
        if (openChat) openChat(QString::fromStdString(question));
    });
}

QWidget* makeChatView(AppModel& model) {
    return new ChatView(model);
}

QWidget* makeContextView(AppModel& model) {
    return new ContextView(model);
}

QWidget* makeSettingsView(AppModel& model) {
    return new SettingsView(model);
}

QWidget* makeDetailView(AppModel& model, const SavedTab& tab) {
    return new TabDetailSheet(model, tab, {});
}

QWidget* makePopoverView(AppModel& model, TrayItem::PopoverActions actions, std::optional<PreviewCount> preview,
                         QWidget* parent) {
    auto* view = new MenuPopoverView(model, std::move(actions.openLibrary), std::move(actions.openChat), std::nullopt, parent);
    // Only a preview sets a fixed tab and window count. popoverView always passes none.
    if (preview) view->setPreviewCount(TabCounts{preview->tabs, preview->windows});
    return view;
}

WindowManager::Views windowViews() {
    WindowManager::Views views;
    // The library needs a lambda because its factory takes openChat. The other three fit as plain
    // function pointers.
    views.library = [](AppModel& model, std::function<void(const QString&)> openChat) {
        return makeLibraryView(model, std::move(openChat));
    };
    views.chat = &makeChatView;
    views.context = &makeContextView;
    views.settings = &makeSettingsView;
    return views;
}

TrayItem::PopoverContent popoverView() {
    return [](AppModel& model, TrayItem::PopoverActions actions, QWidget* parent) {
        return makePopoverView(model, std::move(actions), std::nullopt, parent);
    };
}

// Needs a QApplication to exist already, since it works on qApp.
void applyLightAppearance() {
    applyAppearance(*qApp);
}

} // namespace kobalind::app
