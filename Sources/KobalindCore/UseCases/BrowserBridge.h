#pragma once
// The only component that talks to the browser: reads every open window and tab, counts them,
// closes the tabs a sleep run saved and opens saved addresses again, through the typed calls of a
// BrowserEngine; opening can also go through the desktop workspace. The rules live here and nowhere
// else: which tabs a snapshot holds, which of them a run closes and which stay open, which open tabs
// a close takes and in which order, and what each failure of the browser says to the user.

#include <KobalindCore/System/Error.h>
#include <KobalindCore/System/SerialGate.h>
#include <KobalindCore/Platform/RunningApplications.h>
#include <KobalindCore/Values/BrowserTypes.h>
#include <KobalindCore/Platform/BrowserEngine.h>
#include <KobalindCore/Platform/Workspace.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

// The bridge's error. Its description is German and shown to the user unchanged. `browser` is the
// name of the browser that answered ("Chromium"); without one the description says "der Browser".
// Not running names no browser: none answered.
class BrowserError : public Error {
public:
    enum class Kind { scriptFailed, notRunning, permissionDenied };

    static BrowserError scriptFailed(std::int64_t number, std::string message, std::string_view browser = {});
    // `reason`, when given, is the sentence that says what is missing and replaces the plain one.
    static BrowserError notRunning(std::string reason = {});
    static BrowserError permissionDenied(std::string_view browser = {});

    Kind kind() const { return kind_; }
    // Only meaningful for scriptFailed.
    std::int64_t number() const { return number_; }
    const std::string& message() const { return message_; }

    std::string errorDescription() const { return what(); }

    // Same case and, for scriptFailed, same number and message.
    friend bool operator==(const BrowserError& a, const BrowserError& b);

private:
    BrowserError(Kind kind, std::int64_t number, std::string message, std::string_view browser);

    static std::string describe(Kind kind, std::int64_t number, const std::string& message, std::string_view browser);

    Kind kind_;
    std::int64_t number_ = 0;
    std::string message_;
};

// The text a failed step shows to the user: the bridge's own German description, another error's
// message, or "Unbekannter Fehler" for anything that is not an exception.
std::string describeFailure(const std::exception_ptr& error);

// What closing a snapshot's tabs asks of the browser: the addresses it closes, and how many of the
// snapshot's tabs that is and how many stay open.
struct ClosePlan {
    std::set<std::string> urls; // what the close asks for, beside the keep list of pinned domains
    std::int64_t closing = 0;  // tabs of the snapshot whose address is closed
    std::int64_t keptOpen = 0; // the others: pinned, on a pinned domain, or not to be reopened

    friend bool operator==(const ClosePlan&, const ClosePlan&) = default;
};

// What opening one window did: a flag per address asked for (true once the browser reported the
// tab created), and why the others did not open when the browser said so.
struct ReopenedWindow {
    std::vector<bool> opened;
    std::optional<BrowserError> failure;

    friend bool operator==(const ReopenedWindow&, const ReopenedWindow&) = default;
};

class BrowserBridge {
public:
    static constexpr std::string_view browserID = "kobalind.browser";

    // The platform's own parts: the real browser through its extension as engine and running check
    // (the simulated browser instead while KOBALIND_BROWSER_STATE names a state file), and the
    // desktop workspace.
    BrowserBridge();
    // Any engine, running check and workspace (none may be null).
    BrowserBridge(std::shared_ptr<BrowserEngine> engine, std::shared_ptr<RunningApplications> running,
                 std::shared_ptr<Workspace> workspace);

    BrowserBridge(const BrowserBridge&) = delete;
    BrowserBridge& operator=(const BrowserBridge&) = delete;

    // True when the browser runs. Synchronous, never throws.
    bool isBrowserRunning() const;
    // The error for a browser that does not run, with the reason the running check can tell.
    BrowserError notRunningError() const;
    // The name of the browser the engine reached last ("Chromium", "Firefox"; "" when unknown).
    std::string browserName() const;

    // Every operation below blocks until its call to the browser has finished; calls run one at a
    // time in the order they were handed over, and a call once started is not interrupted. Each
    // throws BrowserError: notRunning before anything is asked when the browser does not run (not
    // the reopening ones), else the engine's failure as errorFor gives it. A caller whose `stop` is
    // requested while its call still waits for its turn leaves the queue at once and gets
    // Cancelled: its call never reaches the browser.

    // All windows with at least one kept tab, front to back (snapshotOf the engine's list).
    std::vector<BrowserWindow> snapshotWindows(std::stop_token stop = {});
    // Open tabs and windows with at least one tab.
    BrowserTabCount countTabs(std::stop_token stop = {});
    // Closes every open tab that tabsToClose picks; returns how many were closed.
    std::int32_t closeTabs(const std::set<std::string>& savedURLs, const std::vector<std::string>& keepDomains,
                           std::stop_token stop = {});
    // Closes the tabs of the given snapshot (closePlan): with `keepPinned`, never a tab the user
    // pinned in the browser nor one whose address contains a pinned domain; never a tab whose
    // address the app could not open again.
    std::int32_t closeAllTabs(const std::vector<BrowserWindow>& windows, bool keepPinned,
                              const std::vector<std::string>& pinnedDomains, std::stop_token stop = {});
    // The same, and how many tabs the browser still has open afterwards: every tab it keeps, blank
    // pages and its own pages included. `readFrom`, when given, is the browser the tabs were read
    // from: a close that reaches another one (that browser went away and another answers now)
    // closes nothing there and throws notRunning, saying that browser is gone.
    ClosedTabs closeAllTabsAndCount(const std::vector<BrowserWindow>& windows, bool keepPinned,
                                    const std::vector<std::string>& pinnedDomains, std::stop_token stop = {},
                                    std::string_view readFrom = {});
    // Opens the addresses: the first in a new window when `newWindow` or when no window is open, the
    // rest as tabs at the end of the front window. An empty list asks nothing and never throws.
    void reopen(const std::vector<std::string>& urls, bool newWindow, std::stop_token stop = {});
    // The same, and which addresses opened: a flag per address (true once the browser reported the
    // tab created) and the failure that stopped the others. The addresses before a failure may have
    // opened (a long list goes to the browser in several requests). Throws BrowserError only when
    // nothing could be asked for at all (no browser connected).
    ReopenedWindow reopenTelling(const std::vector<std::string>& urls, bool newWindow, std::stop_token stop = {});
    // Opens each list of addresses in a new window of its own, in the given order, with one call.
    // A window the browser fails on does not stop the others: the answer has one entry per list
    // and tells which addresses opened and why the others did not, also when the link broke off
    // half way (then nothing after the break counts as opened). An address the browser does not
    // open (no web address) is not opened, without a failure. Lists without addresses open nothing;
    // when none has any, nothing is asked. Throws BrowserError like reopen only when no window could
    // be asked for at all (no browser connected).
    std::vector<ReopenedWindow> reopenWindows(const std::vector<std::vector<std::string>>& windows,
                                              std::stop_token stop = {});
    // Opens the addresses through the desktop workspace. Synchronous; never throws. False when the
    // desktop's handler could not take an address (where the workspace can tell).
    bool openWithWorkspace(const std::vector<std::string>& urls);

    // MARK: The rules

    // True for an address that opening can bring back (reopen and the workspace alike): a web
    // address. A browser's own pages, files, data and script addresses are not.
    static bool canReopen(std::string_view url);
    // The snapshot of a listing: tabs without an address, blank pages ("about:blank") and
    // "favorites:" pages are skipped (exact, case-sensitive tests), and so is a window left
    // without tabs; numbers and places stay as listed.
    static std::vector<BrowserWindow> snapshotOf(std::vector<BrowserWindow> listed);
    // Which of the snapshot's tabs closing takes. A tab kept open keeps its address open, in any
    // letter case: another tab with the same address is not closed either.
    static ClosePlan closePlan(const std::vector<BrowserWindow>& windows, bool keepPinned,
                               const std::vector<std::string>& pinnedDomains);
    // Which open tabs a close takes, in the order it takes them: the windows from the last to the
    // first and in each the tabs from the last to the first (so closing one never moves one still
    // to be visited), every tab whose address equals one of `savedURLs` and contains none of
    // `keepDomains`, both ignoring case. Tabs without an address are never taken.
    static std::vector<TabPlace> tabsToClose(const std::vector<BrowserWindow>& open, const std::set<std::string>& savedURLs,
                                             const std::vector<std::string>& keepDomains);
    // What the user reads for a failure of the browser: notRunning with its reason (the plain text
    // without one), refused as permissionDenied, and any other failure with its number and message
    // ("unbekannt" for none). `browser` names the browser that answered.
    static BrowserError errorFor(const BrowserFailure& failure, std::string_view browser = {});

private:
    // Runs one call to the engine behind the bridge's serial gate, after the running check when
    // `requireRunning`; returns its value or throws its failure as a BrowserError.
    template <class T, class Call>
    T run(bool requireRunning, std::stop_token stop, Call call);

    std::shared_ptr<BrowserEngine> engine_;
    std::shared_ptr<RunningApplications> running_;
    std::shared_ptr<Workspace> workspace_;

    // The bridge's one serial path to the engine.
    SerialGate gate_;
};

} // namespace kobalind
