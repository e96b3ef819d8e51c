#pragma once
// The real views behind the windows and the popover, as the shell hosts them, and the app's look.

#include "TrayItem.h"
#include "WindowManager.h"

#include <KobalindCore/Values/Models.h>

#include <optional>

namespace kobalind::app {

WindowManager::Views windowViews();

// Single views, as the windows, the popover and the test modes make them.
QWidget* makeLibraryView(AppModel& model, std::function<void(const QString&)> openChat = {});
QWidget* makeChatView(AppModel& model);
QWidget* makeContextView(AppModel& model);
QWidget* makeSettingsView(AppModel& model);
QWidget* makeDetailView(AppModel& model, const SavedTab& tab);
struct PreviewCount {
    int tabs = 0;
    int windows = 0;
};
QWidget* makePopoverView(AppModel& model, TrayItem::PopoverActions actions = {},
                         std::optional<PreviewCount> preview = std::nullopt, QWidget* parent = nullptr);
TrayItem::PopoverContent popoverView();
// Fusion, the fixed light palette and the app's fonts, whatever the desktop's setting.
void applyLightAppearance();

} // namespace kobalind::app
