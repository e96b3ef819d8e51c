#pragma once
// Lists the tabs of one sidebar selection over a library value, in steps of a given number of tabs, so
// that a view can spread the pass over a large library across several turns of the event loop.
// `AppModel::tabRefs` runs it to the end in one go; both give the same rows in the same order: newest
// saved first (then by place in the window, then by place in the library), reminders soonest first,
// the hints list in the order of the open hints.
//
// The lister reads the value it was made for on every step: the caller starts a new one when the
// library changed in between (compare Library::changeCount).

#include <Kobalind/Model/SidebarSelection.h>

#include <KobalindCore/Values/Models.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kobalind::app {

class TabLister {
  public:
    TabLister(const LibraryData& data, const SidebarSelection& selection);

    // Does the next piece of the work, about `count` tabs' worth; true once the list is complete.
    bool step(std::size_t count);
    bool done() const { return phase_ == Phase::done; }

    const SidebarSelection& selection() const { return selection_; }
    // Once done: where the listed tabs stand in the library's tabs, in the list's order.
    const std::vector<std::size_t>& positions() const { return positions_; }
    // Once done, for the hints list: each row's own hint (one per position); empty for the others.
    const std::vector<Hint>& rowHints() const { return rowHints_; }

  private:
    enum class Phase { members, scan, done };
    struct Key {
        Date date;               // savedAt, or reminderAt for the reminders list
        std::int64_t tabIndex;
        std::size_t position;
    };
    // What a run of tabs adds: the keys of its listed tabs, or the hinted tabs among them.
    struct Found {
        std::vector<Key> keys;
        std::vector<std::pair<std::size_t, std::unordered_map<Uuid, std::size_t>::iterator>> hinted;
    };
    void scan(std::size_t from, std::size_t to);
    void look(std::size_t at, Found& found);
    void finish();

    const LibraryData& data_;
    SidebarSelection selection_;
    Phase phase_ = Phase::members;
    const std::vector<Uuid>* memberIds_ = nullptr; // the topic's or the window's tabs
    std::size_t next_ = 0;
    std::unordered_set<Uuid> wanted_;
    std::unordered_map<Uuid, std::size_t> hinted_; // the hints list: each hinted tab's first position
    std::vector<Key> keys_;
    std::vector<std::size_t> positions_;
    std::vector<Hint> rowHints_;
};

} // namespace kobalind::app
