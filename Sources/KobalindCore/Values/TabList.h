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

#include <KobalindCore/Values/SharedBox.h>

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <type_traits>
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
    TabList(std::initializer_list<SavedTab> tabs);
    TabList(const std::vector<SavedTab>& tabs);
    TabList(std::vector<SavedTab>&& tabs);
    template <class InputIt> TabList(InputIt first, InputIt last) { insert(cend(), first, last); }
    TabList& operator=(std::initializer_list<SavedTab> tabs);

    size_type size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void reserve(size_type count) { items_.reserve(count); }
    size_type capacity() const { return items_.capacity(); }

    const_iterator begin() const { return const_iterator(items_.begin()); }
    const_iterator end() const { return const_iterator(items_.end()); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    iterator begin() { return iterator(items_.begin()); }
    iterator end() { return iterator(items_.end()); }

    const SavedTab& operator[](size_type i) const { return items_[i].get(); }
    const SavedTab& at(size_type i) const { return items_.at(i).get(); }
    const SavedTab& front() const { return items_.front().get(); }
    const SavedTab& back() const { return items_.back().get(); }
    SavedTab& operator[](size_type i) { return items_[i].edit(); }
    SavedTab& at(size_type i) { return items_.at(i).edit(); }
    SavedTab& front() { return items_.front().edit(); }
    SavedTab& back() { return items_.back().edit(); }
    // The tab at `i` for changing (the same as the non-const operator[], spelled out where it matters).
    SavedTab& edit(size_type i) { return items_[i].edit(); }

    void push_back(const SavedTab& tab);
    void push_back(SavedTab&& tab);
    template <class... Args> SavedTab& emplace_back(Args&&... args) {
        items_.push_back(Box::make(std::forward<Args>(args)...));
        return items_.back().edit();
    }
    // Appends the tab at `i` of `from` as that very tab, shared with `from` (no copy).
    void appendShared(const TabList& from, size_type i) { items_.push_back(from.items_[i]); }
    // Makes the tab at `i` the very tab at `j` of `from` (shared, no copy).
    void assignShared(size_type i, const TabList& from, size_type j) { items_[i] = from.items_[j]; }
    void pop_back() { items_.pop_back(); }
    iterator insert(const_iterator pos, const SavedTab& tab);
    iterator insert(const_iterator pos, SavedTab&& tab);
    template <class InputIt> iterator insert(const_iterator pos, InputIt first, InputIt last) {
        const auto at = pos.base() - items_.cbegin();
        Boxes added;
        for (; first != last; ++first)
            added.push_back(Box::make(*first));
        items_.insert(items_.begin() + at, std::make_move_iterator(added.begin()),
                      std::make_move_iterator(added.end()));
        return iterator(items_.begin() + at);
    }
    iterator erase(const_iterator pos) { return iterator(items_.erase(pos.base())); }
    iterator erase(const_iterator first, const_iterator last) { return iterator(items_.erase(first.base(), last.base())); }
    void clear() { items_.clear(); }
    void resize(size_type count);
    void swap(TabList& other) noexcept { items_.swap(other.items_); }
    // Removes the tabs `pred` holds true for (reading each through the const side); gives how many.
    template <class Pred> size_type eraseIf(Pred pred) {
        const auto before = items_.size();
        std::erase_if(items_, [&](const Box& box) { return pred(box.get()); });
        return before - items_.size();
    }

    // Stands for the tab value at `i` while any list holds it: equal identities mean the very same,
    // unchanged tab (see SharedBox::identity).
    const void* identity(size_type i) const { return items_[i].identity(); }

    // The tabs as a plain vector (a deep copy).
    std::vector<SavedTab> toVector() const;

    friend bool operator==(const TabList& a, const TabList& b);

  private:
    Boxes items_;
};

template <class Pred> TabList::size_type erase_if(TabList& tabs, Pred pred) { return tabs.eraseIf(pred); }

} // namespace kobalind
