#pragma once
// One tab and one window as read from the browser: plain values built field-wise, and the count of
// what the browser has open.

#include <cstdint>
#include <string>
#include <vector>

namespace kobalind {

struct BrowserTab {
    std::string title;   // the tab's name; its address when the browser reports no name
    std::string url;     // the address as the browser reports it; never empty in a snapshot
    std::int64_t index = 0; // 1-based position in its window as read, before tabs are skipped
    bool pinned = false;    // pinned by the user in the browser (where the browser tells)

    friend bool operator==(const BrowserTab&, const BrowserTab&) = default;
};

struct BrowserWindow {
    std::int64_t index = 0;       // 1 for the first window in the browser's window order
    std::vector<BrowserTab> tabs;  // the kept tabs in the browser's order

    friend bool operator==(const BrowserWindow&, const BrowserWindow&) = default;
};

struct BrowserTabCount {
    std::int32_t tabs = 0;
    std::int32_t windows = 0; // only windows with at least one tab

    friend bool operator==(const BrowserTabCount&, const BrowserTabCount&) = default;
};

} // namespace kobalind
