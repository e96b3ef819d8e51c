#pragma once
// The demo's browser: an engine whose windows are always the built-in demo snapshot. It reads and
// counts them like any browser; it closes nothing and opens nothing, so every demo run finds the
// same tabs and the user's real browser is never touched.

#include <KobalindCore/Platform/BrowserEngine.h>
#include <KobalindCore/Platform/RunningApplications.h>

#include <string_view>

namespace kobalind {

class DemoBrowser : public BrowserEngine, public RunningApplications {
public:
    static constexpr std::string_view browserID = "kobalind.browser";

    // Always open.
    bool isRunning(std::string_view appID) const override;
    // The demo windows and their count; no tab closed (every demo tab left open), no address
    // opened (each window answers that nothing opened). Never fail.
    BrowserAnswer<std::vector<BrowserWindow>> listWindows() override;
    BrowserAnswer<BrowserTabCount> countTabs() override;
    BrowserAnswer<ClosedTabs> closeTabs(const TabChooser& choose) override;
    BrowserAnswer<std::vector<OpenedWindow>> open(const std::vector<WindowToOpen>& windows) override;
};

} // namespace kobalind
