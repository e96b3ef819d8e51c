#pragma once
// The library's tabs: a sequence of SavedTab that reads like std::vector<SavedTab> but holds each tab
// in a SharedBox. Copying the list copies one pointer per tab; a tab is copied only when it is changed
// while another list (a snapshot being saved, the last saved value) still holds it.
//
// Mind the non-const accessors: operator[], at, front, back and the dereference of a non-const
// iterator each give a SavedTab& and so copy a shared tab first, whether the caller then changes it or
// not. Code that only reads goes through a const list (a const LibraryData&, std::as_const, cbegin), so
// a loop over a library that someone else shares copies nothing; code that changes one tab finds it
// through the const side and edits only that one (edit(index)).
//
// Finding a tab by its id (find, eraseId) keeps an index of the ids beside the boxes, and while no two
// tabs share an id a table from each id to its position, so that an edit of one tab in a large library
// looks at a few entries rather than every tab. The index is built at
// the first lookup and then kept up to date by the list's own changes. A tab handed out for changing
// (edit(), the non-const accessors) is looked at again at the next lookup, in case its id changed;
// a mutable iterator handed out drops the index, to be built again when next needed. A copy of the
// list starts without an index: snapshots taken for saves and background work do not need it.
// Tabs at different positions may be edited on several threads at once (each marks only its own
// position); anything else that changes the list is for one thread at a time.

#include <KobalindCore/System/Assert.h>
#include <KobalindCore/Values/CoreTypes.h>
#include <KobalindCore/Values/SharedBox.h>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kobalind {

struct SavedTab;

class TabList {
    using Box = SharedBox<SavedTab>;
    using Boxes = std::vector<Box>;

  public:
    using value_type = SavedTab;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = SavedTab&;
    using const_reference = const SavedTab&;

    // Random access over the boxes; Ref is the reference a dereference gives.
    template <bool Const> class Iterator {
        using Base = std::conditional_t<Const, Boxes::const_iterator, Boxes::iterator>;

      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = SavedTab;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const SavedTab*, SavedTab*>;
        using reference = std::conditional_t<Const, const SavedTab&, SavedTab&>;

        Iterator() = default;
        explicit Iterator(Base base) : base_(base) {}
        // A mutable iterator converts to a const one, as the standard containers' do.
        template <bool C = Const, class = std::enable_if_t<C>>
        Iterator(const Iterator<false>& other) : base_(other.base()) {}

        reference operator*() const {
            if constexpr (Const) return base_->get();
            else return base_->edit();
        }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return *(*this + n); }
        Iterator& operator++() { return ++base_, *this; }
        Iterator operator++(int) { return Iterator(base_++); }
        Iterator& operator--() { return --base_, *this; }
        Iterator operator--(int) { return Iterator(base_--); }
        Iterator& operator+=(difference_type n) { return base_ += n, *this; }
        Iterator& operator-=(difference_type n) { return base_ -= n, *this; }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) { return a.base_ - b.base_; }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.base_ == b.base_; }
        friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.base_ <=> b.base_; }

        const Base& base() const { return base_; }

      private:
        Base base_{};
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    TabList() = default;
    TabList(const TabList& other) : items_(other.items_) {}
    TabList(TabList&& other) noexcept = default;
    TabList& operator=(const TabList& other);
    TabList& operator=(TabList&& other) noexcept = default;
    TabList(std::initializer_list<SavedTab> tabs);
    TabList(const std::vector<SavedTab>& tabs);
    TabList(std::vector<SavedTab>&& tabs);
    template <class InputIt> TabList(InputIt first, InputIt last) { insert(cend(), first, last); }
    TabList& operator=(std::initializer_list<SavedTab> tabs);

    size_type size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void reserve(size_type count) {
        items_.reserve(count);
        if (indexed_) {
            ids_.reserve(count);
            changing_.reserve(count);
            if (unique_) positions_.reserve(count);
        }
    }
    size_type capacity() const { return items_.capacity(); }
    // Capacity for `count` tabs and room beyond (an eighth more, at least 1,024 tabs), unless the list
    // has room for `count` already. Growing moves every tab's box, and its id once the list looked up
    // ids: at 100,000 tabs that takes the thread changing the list several milliseconds (mostly for
    // fresh pages), so a list that grows by a sleep run's tabs at a time makes room for the next runs.
    void reserveWithRoom(size_type count) {
        if (count > items_.capacity()) reserve(count + std::max<size_type>(count / 8, 1024));
    }

    const_iterator begin() const { return const_iterator(items_.begin()); }
    const_iterator end() const { return const_iterator(items_.end()); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    iterator begin() { return dropIndex(), iterator(items_.begin()); }
    iterator end() { return dropIndex(), iterator(items_.end()); }

    const SavedTab& operator[](size_type i) const { return items_[i].get(); }
    const SavedTab& at(size_type i) const { return items_.at(i).get(); }
    const SavedTab& front() const { return items_.front().get(); }
    const SavedTab& back() const { return items_.back().get(); }
    SavedTab& operator[](size_type i) { return edit(i); }
    SavedTab& at(size_type i) { return edit(checked(i)); }
    SavedTab& front() { return edit(checked(0)); }
    SavedTab& back() { return edit(checked(items_.size() - 1)); }
    // The tab at `i` for changing (the same as the non-const operator[], spelled out where it matters).
    SavedTab& edit(size_type i) {
        KOBALIND_ASSERT(i < items_.size(), "TabList: no tab at this position");
        markChanging(i);
        return items_[i].edit();
    }

    // Whether `other` holds the very tabs this list holds, in the same order: the same boxes, not equal
    // values. While one list shares its tabs with the other, a tab changed in either gets a box of its own.
    bool sameAs(const TabList& other) const;
    // Where the first tab with this id is; none when no tab has it.
    std::optional<size_type> find(const Uuid& id);
    // Which of `addresses` some tab here has as its address: views of the strings `addresses` views.
    // At 100,000 tabs a pass that reads every tab waits on memory most of its time, so the tabs are
    // looked at in blocks side by side.
    std::unordered_set<std::string_view> heldAddresses(const std::unordered_set<std::string_view>& addresses) const;
    // Removes every tab with this id, keeping the order of the others; gives how many. The id is
    // taken by value: it may be the id of a tab this removes.
    size_type eraseId(Uuid id);
    // Builds the index of ids now rather than at the first lookup. Reading the id of every tab takes
    // a while at 100,000 tabs, so a value made on one thread for another to own (the library read
    // from its file) comes with its index already made, and the owner's first edit does not pay for it.
    void indexIds() {
        if (!indexed_) buildIndex();
    }
    bool hasIndex() const { return indexed_; }

    void push_back(const SavedTab& tab);
    void push_back(SavedTab&& tab);
    template <class... Args> SavedTab& emplace_back(Args&&... args) {
        items_.push_back(Box::make(std::forward<Args>(args)...));
        indexLast();
        return edit(items_.size() - 1);
    }
    // Appends the tab at `i` of `from` as that very tab, shared with `from` (no copy).
    void appendShared(const TabList& from, size_type i);
    // Makes the tab at `i` the very tab at `j` of `from` (shared, no copy).
    void assignShared(size_type i, const TabList& from, size_type j);
    void pop_back() {
        items_.pop_back();
        if (indexed_) {
            if (unique_) positions_.erase(ids_.back());
            ids_.pop_back();
            changing_.pop_back();
        }
    }
    iterator insert(const_iterator pos, const SavedTab& tab);
    iterator insert(const_iterator pos, SavedTab&& tab);
    template <class InputIt> iterator insert(const_iterator pos, InputIt first, InputIt last) {
        dropIndex();
        const auto at = pos.base() - items_.cbegin();
        Boxes added;
        for (; first != last; ++first)
            added.push_back(Box::make(*first));
        items_.insert(items_.begin() + at, std::make_move_iterator(added.begin()),
                      std::make_move_iterator(added.end()));
        return iterator(items_.begin() + at);
    }
    iterator erase(const_iterator pos) { return dropIndex(), iterator(items_.erase(pos.base())); }
    iterator erase(const_iterator first, const_iterator last) {
        return dropIndex(), iterator(items_.erase(first.base(), last.base()));
    }
    void clear() {
        items_.clear();
        dropIndex();
    }
    void resize(size_type count);
    void swap(TabList& other) noexcept {
        items_.swap(other.items_);
        ids_.swap(other.ids_);
        changing_.swap(other.changing_);
        positions_.swap(other.positions_);
        std::swap(drift_, other.drift_);
        std::swap(indexed_, other.indexed_);
        std::swap(unique_, other.unique_);
    }
    // Removes the tabs `pred` holds true for (reading each through the const side); gives how many.
    template <class Pred> size_type eraseIf(Pred pred) {
        settleIndex();
        return removeFrom(0, [&](size_type i) { return pred(items_[i].get()); });
    }

    // Stands for the tab value at `i` while any list holds it: equal identities mean the very same,
    // unchanged tab (see SharedBox::identity).
    const void* identity(size_type i) const { return items_[i].identity(); }

    // The tabs as a plain vector (a deep copy).
    std::vector<SavedTab> toVector() const;

    friend bool operator==(const TabList& a, const TabList& b);

  private:
    size_type checked(size_type i) const;
    void markChanging(size_type i) {
        if (indexed_) changing_[i] = 1;
    }
    // Reads again the ids of the tabs handed out for changing (their edits are over by now).
    void settleIndex();
    // The position of the first tab with this id in the settled index.
    std::optional<size_type> position(const Uuid& id);
    static constexpr size_type maxDrift = 4096;
    void indexAppended(const Uuid& id);
    // Removes the tabs from `first` on whose position `drop` holds true, keeping the order of the
    // others and the index (settled) beside them; gives how many.
    template <class Drop> size_type removeFrom(size_type first, Drop drop) {
        size_type kept = first;
        for (size_type i = first; i < items_.size(); ++i) {
            if (drop(i)) {
                if (indexed_ && unique_) positions_.erase(ids_[i]);
                continue;
            }
            if (kept != i) {
                items_[kept] = std::move(items_[i]);
                if (indexed_) ids_[kept] = ids_[i];
            }
            ++kept;
        }
        const size_type removed = items_.size() - kept;
        // The positions of the tabs that moved up are now at most `removed` too high.
        drift_ += removed;
        items_.resize(kept);
        if (indexed_) {
            ids_.resize(kept);
            changing_.resize(kept);
        }
        return removed;
    }
    void indexLast();
    void buildIndex();
    void dropIndex() {
        indexed_ = false;
        ids_.clear();
        changing_.clear();
        positions_.clear();
        drift_ = 0;
        unique_ = false;
    }
    // Records that the tab at `i` now has `id` in place of `was` in the table of positions; a second
    // tab with one id leaves the table for plain scans until the index is built anew.
    void moveIdTo(size_type i, Uuid was, const Uuid& id);
    void addPosition(const Uuid& id, size_type i);

    Boxes items_;
    // With indexed_: ids_[i] is the id of the tab at i, unless changing_[i] (handed out for changing
    // since the index was last brought up to date).
    std::vector<Uuid> ids_;
    std::vector<std::uint8_t> changing_;
    // With indexed_ and unique_ (no two entries of ids_ alike): every id of ids_ and a position p of
    // it with p - drift_ <= its position <= p. Removals move the tabs after them up without touching
    // the table; a lookup looks at the drift_ + 1 entries below p, and the table is set right again
    // once the drift has grown past a few thousand.
    std::unordered_map<Uuid, size_type> positions_;
    size_type drift_ = 0;
    bool indexed_ = false;
    bool unique_ = false;
};

template <class Pred> TabList::size_type erase_if(TabList& tabs, Pred pred) { return tabs.eraseIf(pred); }

} // namespace kobalind
