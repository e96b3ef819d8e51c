#include "TabLister.h"

#include <KobalindCore/System/Parallel.h>

#include <algorithm>
#include <limits>

namespace kobalind::app {

namespace {
constexpr std::size_t notFound = std::numeric_limits<std::size_t>::max();
}

TabLister::TabLister(const LibraryData& data, const SidebarSelection& selection) : data_(data), selection_(selection) {
    switch (selection.kind) {
    case SidebarSelection::Kind::topic: {
        const auto it = std::find_if(data.topics.begin(), data.topics.end(), [&](const Topic& t) { return t.id == selection.id; });
        if (it == data.topics.end()) phase_ = Phase::done;
        else memberIds_ = &it->tabIds;
        break;
    }
    case SidebarSelection::Kind::window: {
        const auto it = std::find_if(data.windows.begin(), data.windows.end(), [&](const SavedWindow& w) { return w.id == selection.id; });
        if (it == data.windows.end()) phase_ = Phase::done;
        else memberIds_ = &it->tabIds;
        break;
    }
    case SidebarSelection::Kind::hints:
        // Index the few hinted ids, not every tab: one pass over a large library stays cheap.
        for (const Hint& hint : data.hints)
            if (!hint.dismissed) hinted_.emplace(hint.tabId, notFound);
        phase_ = Phase::scan;
        break;
    case SidebarSelection::Kind::all:
        keys_.reserve(data.tabs.size());
        phase_ = Phase::scan;
        break;
    case SidebarSelection::Kind::reminders:
    case SidebarSelection::Kind::notes:
        phase_ = Phase::scan;
        break;
    }
}

bool TabLister::step(std::size_t count) {
    count = std::max<std::size_t>(count, 1);
    if (phase_ == Phase::members) {
        const std::vector<Uuid>& ids = *memberIds_;
        if (next_ == 0) wanted_.reserve(ids.size());
        const std::size_t end = std::min(ids.size(), next_ + count);
        for (; next_ < end; ++next_) wanted_.insert(ids[next_]);
        if (next_ < ids.size()) return false;
        next_ = 0;
        phase_ = Phase::scan;
        return false;
    }
    if (phase_ == Phase::scan) {
        const std::size_t end = std::min(data_.tabs.size(), next_ + count);
        scan(next_, end);
        next_ = end;
        if (next_ < data_.tabs.size()) return false;
        finish();
    }
    return true;
}

// Reading a tab waits on memory far more than it computes (each tab sits in a box of its own, and a
// library just read from its file is not in the processor's caches): runs of tabs are read on the
// shared threads at once, the calling thread among them, and what each run found is taken over in
// the library's order, so the list is the one a pass tab by tab makes.
void TabLister::scan(std::size_t from, std::size_t to) {
    constexpr std::size_t run = 512;
    std::vector<Found> found((to - from + run - 1) / run);
    parallel::forEachIndex(found.size(), [&](std::size_t index) {
        const std::size_t first = from + index * run;
        const std::size_t last = std::min(to, first + run);
        for (std::size_t at = first; at < last; ++at) look(at, found[index]);
    }, 1);
    for (Found& part : found) {
        keys_.insert(keys_.end(), part.keys.begin(), part.keys.end());
        for (const auto& [at, hinted] : part.hinted)
            if (hinted->second == notFound) hinted->second = at; // the first
    }
}

// Only reads the lister's sets (their lookups are safe on several threads at once).
void TabLister::look(std::size_t at, Found& found) {
    const SavedTab& tab = data_.tabs[at];
    switch (selection_.kind) {
    case SidebarSelection::Kind::all:
        found.keys.push_back({tab.savedAt, tab.tabIndex, at});
        break;
    case SidebarSelection::Kind::topic:
    case SidebarSelection::Kind::window:
        if (wanted_.count(tab.id)) found.keys.push_back({tab.savedAt, tab.tabIndex, at});
        break;
    case SidebarSelection::Kind::reminders:
        if (tab.reminderAt) found.keys.push_back({*tab.reminderAt, 0, at});
        break;
    case SidebarSelection::Kind::notes:
        if (!tab.note.empty()) found.keys.push_back({tab.savedAt, tab.tabIndex, at});
        break;
    case SidebarSelection::Kind::hints:
        if (const auto it = hinted_.find(tab.id); it != hinted_.end()) found.hinted.emplace_back(at, it);
        break;
    }
}

void TabLister::finish() {
    switch (selection_.kind) {
    case SidebarSelection::Kind::hints:
        for (const Hint& hint : data_.hints) {
            if (hint.dismissed) continue;
            if (const std::size_t at = hinted_.at(hint.tabId); at != notFound) {
                positions_.push_back(at);
                rowHints_.push_back(hint);
            }
        }
        break;
    case SidebarSelection::Kind::reminders:
        std::sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) {
            return a.date != b.date ? a.date < b.date : a.position < b.position;
        });
        break;
    default:
        // Newest first, then by place in the window; equal ones keep the library's order.
        std::sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) {
            if (a.date != b.date) return a.date > b.date;
            if (a.tabIndex != b.tabIndex) return a.tabIndex < b.tabIndex;
            return a.position < b.position;
        });
        break;
    }
    if (selection_.kind != SidebarSelection::Kind::hints) {
        positions_.reserve(keys_.size());
        for (const Key& key : keys_) positions_.push_back(key.position);
    }
    keys_ = {};
    wanted_ = {};
    hinted_ = {};
    phase_ = Phase::done;
}

} // namespace kobalind::app
