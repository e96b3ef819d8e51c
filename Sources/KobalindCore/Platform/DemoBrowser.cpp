/*
 * Answers every call from the built-in demo snapshot: listing returns it, counting sums its tabs,
 * closing reports nothing closed and every tab left, and opening reports no address opened and no
 * failure for each window.
 */
#include <KobalindCore/Platform/DemoBrowser.h>

#include <KobalindCore/Values/DemoData.h>

namespace kobalind {

bool DemoBrowser::isRunning(std::string_view app) const { return app == browserID; }

BrowserAnswer<std::vector<BrowserWindow>> DemoBrowser::listWindows() { return DemoData::browserSnapshot(); }

BrowserAnswer<BrowserTabCount> DemoBrowser::countTabs() {
    BrowserTabCount count;
    for (const BrowserWindow& window : DemoData::browserSnapshot()) {
        count.tabs += static_cast<std::int32_t>(window.tabs.size());
        // Only a window with at least one tab counts as a window; an empty one adds nothing to
        // either total.
        count.windows += window.tabs.empty() ? 0 : 1;
    }
    return count;
}

BrowserAnswer<ClosedTabs> DemoBrowser::closeTabs(const TabChooser&) {
    return ClosedTabs{0, std::get<BrowserTabCount>(countTabs()).tabs};
}

BrowserAnswer<std::vector<OpenedWindow>> DemoBrowser::open(const std::vector<WindowToOpen>& windows) {
    std::vector<OpenedWindow> out;
    out.reserve(windows.size());
    for (const WindowToOpen& w : windows) out.push_back({std::vector<bool>(w.urls.size(), false), std::nullopt});
    return out;
}

} // namespace kobalind
