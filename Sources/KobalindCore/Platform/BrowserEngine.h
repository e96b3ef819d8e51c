#pragma once
// The browser as the bridge drives it: typed calls that list the windows and tabs, count them, close
// tabs and open addresses. The engine says what the browser has and what it did; which tabs a run
// keeps, closes or counts as kept is the bridge's to decide (it hands `close` its choice). Here the
// engines are ExtensionBrowser (the real browser through its extension), SimulatedBrowser (a state
// file, for demo set-ups and tests) and DemoBrowser (the built-in demo windows).
//
// No call throws for a browser that fails: every failure is an answer. Callers serialise their calls
// themselves.

#include <KobalindCore/Values/BrowserTypes.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kobalind {

// Why a call to the browser did not do what it asked.
struct BrowserFailure {
    enum class Kind {
        notRunning, // no browser answers; `message`, when not empty, says what is missing and how to fix it
        refused,    // the browser (its extension) refused the request as not meant for it
        failed,     // the call failed, ran out of time or got an answer that cannot be read
    };

    Kind kind = Kind::failed;
    std::int64_t number = 0; // failed: the number the user reads beside the message (-1712: no answer in time)
    std::string message;     // failed: what happened, in German; empty when nothing is known

    static BrowserFailure notRunning(std::string why = {}) { return {Kind::notRunning, 0, std::move(why)}; }
    static BrowserFailure refused(std::string why = {}) { return {Kind::refused, 0, std::move(why)}; }
    static BrowserFailure failed(std::int64_t number, std::string message) {
        return {Kind::failed, number, std::move(message)};
    }

    friend bool operator==(const BrowserFailure&, const BrowserFailure&) = default;
};

// A call's answer: its value, or why there is none.
template <class T>
using BrowserAnswer = std::variant<T, BrowserFailure>;

// A tab's place in a listing: its window's position and its own, both from 0.
struct TabPlace {
    std::size_t window = 0;
    std::size_t tab = 0;

    friend bool operator==(const TabPlace&, const TabPlace&) = default;
};

// Picks the tabs to close from the open ones, in the order they are to be closed.
using TabChooser = std::function<std::vector<TabPlace>(const std::vector<BrowserWindow>& open)>;

struct ClosedTabs {
    std::int32_t closed = 0;   // tabs the browser closed
    std::int64_t leftOpen = 0; // tabs it still has open afterwards, blank and browser pages included

    friend bool operator==(const ClosedTabs&, const ClosedTabs&) = default;
};

// One window's addresses to open: in a new window, or (`newWindow` false) as tabs at the end of the
// front window, which is a new one when none is open.
struct WindowToOpen {
    std::vector<std::string> urls;
    bool newWindow = true;
};

// What opening one window did: a flag per address (true once the browser reported the tab
// created), and the failure that stopped the window.
struct OpenedWindow {
    std::vector<bool> opened;
    std::optional<BrowserFailure> failure;

    friend bool operator==(const OpenedWindow&, const OpenedWindow&) = default;
};

class BrowserEngine {
public:
    virtual ~BrowserEngine() = default;

    // Every window front to back with every tab as the browser reports it. A window's `index` is
    // its number counting every window (1 = front); a window whose tabs cannot be read is left out
    // and its number stays used. A tab's `index` is its place from 1, its `url` empty when the
    // browser reports none, its `title` the address when the browser reports no name.
    virtual BrowserAnswer<std::vector<BrowserWindow>> listWindows() = 0;
    // Open tabs, and windows with at least one tab.
    virtual BrowserAnswer<BrowserTabCount> countTabs() = 0;
    // Reads the open tabs as listWindows does (a window that cannot be read stays in the list
    // without tabs, so that places count every window), closes those `choose` picks in its order,
    // and says how many closed and how many the browser still has open.
    virtual BrowserAnswer<ClosedTabs> closeTabs(const TabChooser& choose) = 0;
    // Opens the windows in order, each window's addresses in order; a window the browser fails on
    // does not stop the ones after it. One entry per window; a failure instead when none could be
    // asked for at all. An engine may leave an address unopened without a failure (the real browser
    // opens web addresses only).
    virtual BrowserAnswer<std::vector<OpenedWindow>> open(const std::vector<WindowToOpen>& windows) = 0;

    // The name of the browser the engine reached last ("Chromium", "Firefox"), for the texts that
    // name it; "" when none answered or the engine stands for no particular browser.
    virtual std::string browserName() const { return {}; }
};

} // namespace kobalind
