#pragma once
// The browser on this machine: a simulation whose windows and tabs live in a JSON state file, so
// that reading, counting, closing and reopening tabs, and every failure the bridge maps, can be
// driven from outside. It is the bridge's engine and running check here.
//
// The state file is named by the environment variable KOBALIND_BROWSER_STATE (read anew on every
// call) or given to the constructor. No name or no file: the browser does not run. Format:
//
//   {
//     "running": true,                      // optional, default true; false = installed, not open
//     "windows": [                          // front to back; optional, default none
//       { "tabs": [ { "url": "https://a.example/", "name": "A" },
//                   { "url": "about:blank" },          // no "name" (or null): no name reported
//                   { "url": null },                   // no address reported
//                   { "url": "https://b.example/", "pinned": true } ], // optional, default false
//         "unreadable": false }             // optional; true: the window's tabs cannot be read
//     ],
//     "failWith": {                         // optional: calls fail like this
//       "number": -1743,                    // optional; absent or not an integer: none given.
//                                           //   -1743, -1744: refused; -600, -609: not running;
//                                           //   any other: failed with this number (0 for none)
//       "message": "…",                     // optional; absent or not a text: none given
//       "scripts": ["snapshot", "count", "close", "reopen"]   // optional; default every call.
//                                           //   "reopen" and "reopenWindows" both name opening
//     }
//   }
//
// The file is locked (flock on "<file>.lock") while a call runs and replaced atomically when a call
// changed it; keys it does not know are kept. A file that is not valid state is never written;
// every call then fails with -2700 and a message naming the fault. So is a file larger than
// `maxStateBytes` (it is not read) or nested deeper than `maxNestingDepth` (it is not parsed).

#include <KobalindCore/Platform/RunningApplications.h>
#include <KobalindCore/Platform/BrowserEngine.h>
#include <KobalindCore/System/CoreEnvironment.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

class SimulatedBrowser : public BrowserEngine, public RunningApplications {
public:
    static constexpr std::string_view stateVariable = CoreEnvironment::browserStateVariable;
    static constexpr std::string_view browserID = "kobalind.browser";
    // About 100'000 tabs; a state this size already takes the app a few hundred megabytes to hold.
    static constexpr std::size_t maxStateBytes = 8u * 1024u * 1024u;
    // The format itself needs five levels; keys kept for others get the rest.
    static constexpr int maxNestingDepth = 64;

    // State file named by KOBALIND_BROWSER_STATE (CoreEnvironment::browserState) at the time of each call.
    SimulatedBrowser() = default;
    // This state file.
    explicit SimulatedBrowser(std::string statePath) : fixedPath_(std::move(statePath)) {}

    // The state file in use now; none when no name is given.
    std::optional<std::string> statePath() const;
    // A state file exists: the browser is installed and can be launched.
    bool isInstalled() const;

    // True for the browser's application identifier while the state file exists and does not say
    // "running": false. A state file that cannot be read counts as running so that its fault is
    // reported by the next call rather than hidden.
    bool isRunning(std::string_view appID) const override;

    // The bridge's calls on the state file. They launch the browser when it is not open, as
    // addressing an application does; without a state file they fail as not running. Opening a
    // window fails, with nothing opened, for a list without addresses or (adding to the front
    // window) when the front window cannot be read. Never throw.
    BrowserAnswer<std::vector<BrowserWindow>> listWindows() override;
    BrowserAnswer<BrowserTabCount> countTabs() override;
    BrowserAnswer<ClosedTabs> closeTabs(const TabChooser& choose) override;
    BrowserAnswer<std::vector<OpenedWindow>> open(const std::vector<WindowToOpen>& windows) override;

    // What the desktop does when it hands addresses to the browser: launches it, opens the first
    // address in a new window when none is open, and the others as tabs at the end of the front
    // window. False when there is no state file or it cannot be read or written.
    bool openURLs(const std::vector<std::string>& urls);

private:
    std::optional<std::string> fixedPath_;
};

} // namespace kobalind
