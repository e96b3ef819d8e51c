/*
 * Implements the parts of TabList that build its boxes, keep the id index in step with appends,
 * shared assignments and removals, and look tabs up by id. find settles or builds the index first;
 * position then reads the table of positions and scans back at most drift_ + 1 entries from the
 * stored position, or scans every id once two tabs share one. Inserting drops the index rather
 * than patching it, while appends, assignShared and removeFrom keep it current.
 */
#include <KobalindCore/Values/TabList.h>

#include <KobalindCore/System/Assert.h>
#include <KobalindCore/System/Parallel.h>
#include <KobalindCore/Values/Models.h>

#include <algorithm>
#include <stdexcept>

namespace kobalind {

TabList::TabList(std::initializer_list<SavedTab> tabs) : TabList(tabs.begin(), tabs.end()) {}

TabList::TabList(const std::vector<SavedTab>& tabs) : TabList(tabs.begin(), tabs.end()) {}

// Each tab is moved into a box of its own; the list starts without an index, which is built at the
// first lookup.
TabList::TabList(std::vector<SavedTab>&& tabs) {
    items_.reserve(tabs.size());
    for (auto& tab : tabs)
        items_.push_back(Box::make(std::move(tab)));
}

// Shares every box with other and, like the copy constructor, leaves this list without an index;
// the self check keeps an existing index from being dropped for nothing.
TabList& TabList::operator=(const TabList& other) {
    if (this != &other) {
        items_ = other.items_;
        dropIndex();
    }
    return *this;
}

TabList& TabList::operator=(std::initializer_list<SavedTab> tabs) {
    TabList list(tabs);
    swap(list);
    return *this;
}

void TabList::push_back(const SavedTab& tab) {
    items_.push_back(Box::make(tab));
    indexAppended(tab.id);
}

void TabList::push_back(SavedTab&& tab) {
    // The id is copied before the move because the moved-from tab cannot be relied on to still
    // hold it.
    const Uuid id = tab.id;
    items_.push_back(Box::make(std::move(tab)));
    indexAppended(id);
}

void TabList::indexAppended(const Uuid& id) {
    // An unindexed list records nothing; buildIndex later reads every tab's id.
    if (!indexed_) return;
    ids_.push_back(id);
    changing_.push_back(0);
    addPosition(id, ids_.size() - 1);
}

void TabList::addPosition(const Uuid& id, size_type i) {
    if (!unique_) return;
    // A second tab with an id already in the table keeps the first entry, sets unique_ false and
    // empties the table, so lookups scan ids_ until buildIndex runs again.
    if (!positions_.emplace(id, i).second) {
        unique_ = false;
        positions_.clear();
    }
}

void TabList::moveIdTo(size_type i, Uuid was, const Uuid& id) {
    ids_[i] = id;
    // When the id is unchanged, the existing entry stays; erasing it first would remove the only
    // entry for that id.
    if (!unique_ || was == id) return;
    positions_.erase(was);
    addPosition(id, i);
}

void TabList::indexLast() {
    if (indexed_) indexAppended(items_.back().get().id);
}

void TabList::appendShared(const TabList& from, size_type i) {
    items_.push_back(from.items_[i]);
    indexLast();
}

void TabList::assignShared(size_type i, const TabList& from, size_type j) {
    items_[i] = from.items_[j];
    if (indexed_) moveIdTo(i, ids_[i], items_[i].get().id);
}

TabList::iterator TabList::insert(const_iterator pos, const SavedTab& tab) {
    dropIndex();
    // Inserting shifts every later position, so the index is dropped rather than patched.
    return iterator(items_.insert(pos.base(), Box::make(tab)));
}

TabList::iterator TabList::insert(const_iterator pos, SavedTab&& tab) {
    dropIndex();
    return iterator(items_.insert(pos.base(), Box::make(std::move(tab))));
}

TabList::size_type TabList::checked(size_type i) const {
    if (i >= items_.size()) throw std::out_of_range("TabList: no tab at this position");
    return i;
}

void TabList::buildIndex() {
    ids_.resize(items_.size());
    // Ids are read through get(), so building the index copies no shared tab.
    for (size_type i = 0; i < items_.size(); ++i) ids_[i] = items_[i].get().id;
    changing_.assign(items_.size(), 0);
    indexed_ = true;
    unique_ = true;
    // The index has room for as many tabs as the list: appending within its capacity moves nothing.
    ids_.reserve(items_.capacity());
    changing_.reserve(items_.capacity());
    positions_.clear();
    positions_.reserve(items_.capacity());
    // The loop stops at the first duplicate, after which addPosition has already emptied the
    // table.
    for (size_type i = 0; i < ids_.size() && unique_; ++i) addPosition(ids_[i], i);
    drift_ = 0;
}

void TabList::settleIndex() {
    if (!indexed_) return;
    KOBALIND_ASSERT(ids_.size() == items_.size() && changing_.size() == items_.size(),
                    "TabList: the id index no longer has one entry per tab");
    // A pass over one byte per tab: a few microseconds for a large library. The old ids of the tabs
    // changed all leave the table before their new ones come in, so that two tabs trading ids are
    // not taken for two tabs sharing one.
    std::vector<std::pair<size_type, Uuid>> changed;
    const auto begin = changing_.begin();
    for (auto it = std::find(begin, changing_.end(), 1); it != changing_.end(); it = std::find(it + 1, changing_.end(), 1)) {
        const auto i = static_cast<size_type>(it - begin);
        *it = 0;
        const Uuid& id = items_[i].get().id;
        // An unchanged id needs no work on the table; its flag has still been cleared.
        if (id == ids_[i]) continue;
        if (unique_) positions_.erase(ids_[i]);
        changed.emplace_back(i, id);
    }
    for (const auto& [i, id] : changed) {
        ids_[i] = id;
        addPosition(id, i);
    }
    // After more than maxDrift removals, every entry is rewritten to its exact position, which
    // keeps each backward scan in position to at most 4,097 entries.
    if (unique_ && drift_ > maxDrift) {
        for (size_type i = 0; i < ids_.size(); ++i) positions_[ids_[i]] = i;
        drift_ = 0;
    }
}

std::optional<TabList::size_type> TabList::position(const Uuid& id) {
    if (!unique_) {
        const auto it = std::find(ids_.begin(), ids_.end(), id);
        if (it == ids_.end()) return std::nullopt;
        return static_cast<size_type>(it - ids_.begin());
    }
    const auto entry = positions_.find(id);
    if (entry == positions_.end()) return std::nullopt;
    // The clamp handles a stored position past the end, which removals can leave behind: a stored
    // 10 with drift_ 3 and 8 tabs gives high 7 and low 7, so only entry 7 is read.
    const size_type high = std::min(entry->second, ids_.size() - 1);
    const size_type low = entry->second > drift_ ? entry->second - drift_ : 0;
    // Counts down from high to low inclusive; the i-- > low test stops without wrapping when low
    // is 0.
    for (size_type i = high + 1; i-- > low;)
        if (ids_[i] == id) {
            // Storing the exact position lets the next lookup of this id hit on its first read.
            entry->second = i;
            return i;
        }
    // Reached only when the window holds no matching id; after the assertion, a scan of all ids
    // gives the answer.
    KOBALIND_ASSERT(false, "TabList: the table of positions lost a tab");
    const auto it = std::find(ids_.begin(), ids_.end(), id);
    if (it == ids_.end()) return std::nullopt;
    return static_cast<size_type>(it - ids_.begin());
}

bool TabList::sameAs(const TabList& other) const {
    return std::equal(items_.begin(), items_.end(), other.items_.begin(), other.items_.end(),
                      [](const Box& a, const Box& b) { return a.sameAs(b); });
}

std::optional<TabList::size_type> TabList::find(const Uuid& id) {
    // The first lookup builds the index; later lookups only re-read the ids of tabs handed out for
    // changing.
    if (indexed_) settleIndex();
    else buildIndex();
    const std::optional<size_type> found = position(id);
    if (!found) return std::nullopt;
    const size_type at = *found;
    // A tab whose id changed after the index last looked at it was changed through a reference
    // kept across a lookup: the index cannot see that.
    KOBALIND_ASSERT(items_[at].get().id == id,
                    "TabList: a tab's id changed through a reference held across a lookup");
    return at;
}

std::unordered_set<std::string_view> TabList::heldAddresses(const std::unordered_set<std::string_view>& addresses) const {
    std::unordered_set<std::string_view> held;
    if (addresses.empty() || items_.empty()) return held;
    constexpr size_type block = 4096;
    // Rounds up: 10,000 tabs give 3 blocks, the last covering 8192 to 9999. Each block writes only
    // its own found[b], so the blocks need no lock between them.
    const size_type blocks = (items_.size() + block - 1) / block;
    std::vector<std::vector<std::string_view>> found(blocks);
    parallel::forEachIndex(
        blocks,
        [&](size_type b) {
            const size_type end = std::min(items_.size(), (b + 1) * block);
            for (size_type i = b * block; i < end; ++i)
                if (const auto at = addresses.find(items_[i].get().url); at != addresses.end()) found[b].push_back(*at);
        },
        1);
    // Merged on the calling thread, which also drops duplicates; each view is one of the strings
    // of addresses, not a view of a tab's address.
    for (const auto& views : found) held.insert(views.begin(), views.end());
    return held;
}

TabList::size_type TabList::eraseId(Uuid id) {
    // find leaves ids_ current, and removal starts at the first match, so the tabs before it are
    // not moved or read again.
    const std::optional<size_type> first = find(id);
    if (!first) return 0;
    return removeFrom(*first, [&](size_type i) { return ids_[i] == id; });
}

void TabList::resize(size_type count) {
    dropIndex();
    // Shrinking releases the boxes past count; growing gives each new tab a default-constructed
    // value in a box of its own.
    if (count <= items_.size()) {
        items_.resize(count);
        return;
    }
    items_.reserve(count);
    while (items_.size() < count)
        items_.push_back(Box::make());
}

// Copies through the const iterators, so the index is kept and no shared tab is copied.
std::vector<SavedTab> TabList::toVector() const { return std::vector<SavedTab>(begin(), end()); }

bool operator==(const TabList& a, const TabList& b) {
    if (a.items_.size() != b.items_.size()) return false;
    for (std::size_t i = 0; i < a.items_.size(); ++i)
        if (!a.items_[i].sameAs(b.items_[i]) && !(a.items_[i].get() == b.items_[i].get())) return false;
    return true;
}

} // namespace kobalind
