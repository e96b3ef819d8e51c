#include "AppViews.h"

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Views/MenuPopoverView.h>
#include <Kobalind/Views/SettingsView.h>
#include <Kobalind/Views/ContextView.h>
#include <Kobalind/Views/ChatView.h>
#include <Kobalind/Views/Theme.h>

#include <QApplication>
#include <QLabel>
#include <QStyle>

#ifdef KOBALIND_HAS_LIBRARYVIEW
#include <Kobalind/Views/LibraryView.h>
#endif
#ifdef KOBALIND_HAS_TABDETAILSHEET
#include <Kobalind/Views/TabDetailSheet.h>
#endif

namespace kobalind::app {

namespace {
[[maybe_unused]] QWidget* placeholder(const QString& text, QSize size) {
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumSize(size);
    return label;
}
} // namespace

QWidget* makeLibraryView(AppModel& model, std::function<void(const QString&)> openChat) {
#ifdef KOBALIND_HAS_LIBRARYVIEW
    return new LibraryView(model, [openChat](const std::string& question) {
        if (openChat) openChat(QString::fromStdString(question));
    });
#else
    (void)model, (void)openChat;
    return placeholder(QStringLiteral("Bibliothek"), QSize(1040, 640));
#endif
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
#ifdef KOBALIND_HAS_TABDETAILSHEET
    return new TabDetailSheet(model, tab, {});
#else
    (void)model;
    return placeholder(QString::fromStdString(tab.title), QSize(560, 600));
#endif
}

QWidget* makePopoverView(AppModel& model, TrayItem::PopoverActions actions, std::optional<PreviewCount> preview) {
    auto* view = new MenuPopoverView(model, std::move(actions.openLibrary), std::move(actions.openChat));
    if (preview) view->setPreviewCount(TabCounts{preview->tabs, preview->windows});
    return view;
}

WindowManager::Views windowViews() {
    WindowManager::Views views;
    views.library = [](AppModel& model, std::function<void(const QString&)> openChat) {
        return makeLibraryView(model, std::move(openChat));
    };
    views.chat = &makeChatView;
    views.context = &makeContextView;
    views.settings = &makeSettingsView;
    return views;
}

TrayItem::PopoverContent popoverView() {
    return [](AppModel& model, TrayItem::PopoverActions actions) { return makePopoverView(model, std::move(actions)); };
}

void applyLightAppearance() {
    Theme::applyAppearance(*qApp);
}

} // namespace kobalind::app
