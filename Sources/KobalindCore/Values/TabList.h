#pragma once
// The library's tabs: a sequence of SavedTab that reads like std::vector<SavedTab> but holds each tab
// in a SharedBox, and the boxes in shared chunks of up to a few thousand. Copying the list copies one
// pointer per chunk (a library of 100,000 tabs: about a hundred), not one per tab; a change copies the
// one chunk it touches (its box pointers) while another list still holds that chunk, and the one tab
// it changes while another chunk still holds that tab. A snapshot for the writer thread or a
// background check so costs next to nothing, and so does letting it go.
//
// Mind the non-const accessors: operator[], at, front, back and the dereference of a non-const
// iterator each give a SavedTab& and so copy a shared tab (and its chunk) first, whether the caller
// then changes it or not. Code that only reads goes through a const list (a const LibraryData&,
// std::as_const, cbegin), so a loop over a library that someone else shares copies nothing; code that
// changes one tab finds it through the const side and edits only that one (edit(index)).

#include <KobalindCore/Values/SharedBox.h>

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace kobalind {

struct SavedTab;

class TabList {
    using Box = SharedBox<SavedTab>;
    using Boxes = std::vector<Box>;
    using Chunk = SharedBox<Boxes>;

  public:
    using value_type = SavedTab;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = SavedTab&;
    using const_reference = const SavedTab&;

    // A chunk grows to at most this many tabs before it is split in two; lists built in one go fill
    // chunks to half of it, so that inserts find room.
    static constexpr size_type chunkLimit = 2048;

    // Random access by position. A const iterator keeps the chunk it stands in, so walking the list
    // costs a pointer step per tab; a non-const one finds its tab anew at each dereference (and copies
    // it when shared, see above).
    template <bool Const> class Iterator {
        using List = std::conditional_t<Const, const TabList, TabList>;

      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = SavedTab;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const SavedTab*, SavedTab*>;
        using reference = std::conditional_t<Const, const SavedTab&, SavedTab&>;

        Iterator() = default;
        Iterator(List* list, size_type index) : list_(list), index_(index) { locate(); }
        // A mutable iterator converts to a const one, as the standard containers' do.
        template <bool C = Const, class = std::enable_if_t<C>>
        Iterator(const Iterator<false>& other) : Iterator(other.list(), other.index()) {}

        reference operator*() const {
            if constexpr (Const) return box().get();
            else return list_->edit(index_);
        }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return *(*this + n); }
        Iterator& operator++() { return move(1); }
        Iterator operator++(int) { Iterator was = *this; move(1); return was; }
        Iterator& operator--() { return move(-1); }
        Iterator operator--(int) { Iterator was = *this; move(-1); return was; }
        Iterator& operator+=(difference_type n) { return move(n); }
        Iterator& operator-=(difference_type n) { return move(-n); }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
        friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index_ <=> b.index_; }

        List* list() const { return list_; }
        size_type index() const { return index_; }

      private:
        friend class TabList;
        const Box& box() const { return boxes_[index_ - first_]; }
        Iterator& move(difference_type n) {
            index_ = static_cast<size_type>(static_cast<difference_type>(index_) + n);
            if (index_ < first_ || index_ >= last_) locate();
            return *this;
        }
        // Points boxes_ at the chunk that holds index_ (none past the end).
        void locate() {
            if constexpr (Const) {
                if (!list_ || index_ >= list_->size()) {
                    boxes_ = nullptr;
                    first_ = last_ = 0;
                    return;
                }
                const size_type k = list_->chunkOf(index_);
                first_ = list_->chunkStart(k);
                last_ = list_->ends_[k];
                boxes_ = list_->chunks_[k].get().data();
            }
        }

        List* list_ = nullptr;
        size_type index_ = 0;
        const Box* boxes_ = nullptr; // const iterators: the chunk holding index_, which starts at first_
        size_type first_ = 0, last_ = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    TabList() = default;
    TabList(std::initializer_list<SavedTab> tabs);
    TabList(const std::vector<SavedTab>& tabs);
    TabList(std::vector<SavedTab>&& tabs);
    template <class InputIt> TabList(InputIt first, InputIt last) { insert(cend(), first, last); }
    TabList& operator=(std::initializer_list<SavedTab> tabs);

    size_type size() const { return ends_.empty() ? 0 : ends_.back(); }
    bool empty() const { return ends_.empty(); }
    // Kept for callers written against a vector; the chunks need no reservation.
    void reserve(size_type) {}

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, size()); }

    const SavedTab& operator[](size_type i) const { return box(i).get(); }
    const SavedTab& at(size_type i) const;
    const SavedTab& front() const { return box(0).get(); }
    const SavedTab& back() const { return box(size() - 1).get(); }
    SavedTab& operator[](size_type i) { return edit(i); }
    SavedTab& at(size_type i);
    SavedTab& front() { return edit(0); }
    SavedTab& back() { return edit(size() - 1); }
    // The tab at `i` for changing (the same as the non-const operator[], spelled out where it matters).
    SavedTab& edit(size_type i) { return editBox(i).edit(); }

    void push_back(const SavedTab& tab);
    void push_back(SavedTab&& tab);
    template <class... Args> SavedTab& emplace_back(Args&&... args) {
        append(Box::make(std::forward<Args>(args)...));
        return edit(size() - 1);
    }
    // Appends the tab at `i` of `from` as that very tab, shared with `from` (no copy).
    void appendShared(const TabList& from, size_type i) { append(from.box(i)); }
    // Makes the tab at `i` the very tab at `j` of `from` (shared, no copy).
    void assignShared(size_type i, const TabList& from, size_type j) { editBox(i) = from.box(j); }
    void pop_back() { erase(end() - 1); }
    iterator insert(const_iterator pos, const SavedTab& tab);
    iterator insert(const_iterator pos, SavedTab&& tab);
    template <class InputIt> iterator insert(const_iterator pos, InputIt first, InputIt last) {
        Boxes added;
        for (; first != last; ++first)
            added.push_back(Box::make(*first));
        const size_type at = pos.index();
        insertBoxes(at, std::move(added));
        return iterator(this, at);
    }
    iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
    iterator erase(const_iterator first, const_iterator last);
    void clear() {
        chunks_.clear();
        ends_.clear();
    }
    void resize(size_type count);
    void swap(TabList& other) noexcept {
        chunks_.swap(other.chunks_);
        ends_.swap(other.ends_);
    }
    // Removes the tabs `pred` holds true for (reading each through the const side, once each); gives
    // how many. Only the chunks that lose a tab are copied.
    template <class Pred> size_type eraseIf(Pred pred) {
        size_type removed = 0;
        for (size_type k = 0; k < chunks_.size(); ++k) {
            const Boxes& seen = chunks_[k].get();
            size_type j = 0;
            while (j < seen.size() && !pred(seen[j].get())) ++j;
            if (j == seen.size()) continue;
            Boxes& boxes = chunks_[k].edit();
            size_type kept = j;
            for (size_type r = j + 1; r < boxes.size(); ++r)
                if (!pred(std::as_const(boxes[r]).get())) boxes[kept++] = std::move(boxes[r]);
            removed += boxes.size() - kept;
            boxes.resize(kept);
        }
        if (removed) tidy();
        return removed;
    }

    // Stands for the tab value at `i` while any list holds it: equal identities mean the very same,
    // unchanged tab (see SharedBox::identity).
    const void* identity(size_type i) const { return box(i).identity(); }
    // How many chunks hold the tabs (for tests of the chunks' edges).
    size_type chunkCount() const { return chunks_.size(); }

    // The tabs as a plain vector (a deep copy).
    std::vector<SavedTab> toVector() const;

    friend bool operator==(const TabList& a, const TabList& b);

  private:
    // The chunk holding position `i` (< size()).
    size_type chunkOf(size_type i) const;
    size_type chunkStart(size_type k) const { return k == 0 ? 0 : ends_[k - 1]; }
    const Box& box(size_type i) const {
        const size_type k = chunkOf(i);
        return chunks_[k].get()[i - chunkStart(k)];
    }
    Box& editBox(size_type i) {
        const size_type k = chunkOf(i);
        return chunks_[k].edit()[i - chunkStart(k)];
    }
    void append(Box box);
    void insertBoxes(size_type at, Boxes added);
    // After chunks lost tabs: drops empty chunks, joins small neighbours, and counts the ends anew.
    void tidy();
    void countEnds();
    bool sameTabs(const TabList& other) const;

    std::vector<Chunk> chunks_; // none empty
    std::vector<size_type> ends_; // ends_[k]: the position just past chunk k's last tab
};

template <class Pred> TabList::size_type erase_if(TabList& tabs, Pred pred) { return tabs.eraseIf(pred); }

} // namespace kobalind
