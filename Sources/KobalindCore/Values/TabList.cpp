#include <KobalindCore/Values/TabList.h>

#include <KobalindCore/Values/Models.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace kobalind {

namespace {

// Chunks built in one go are filled to this, so that an insert finds room before a split.
constexpr std::size_t chunkFill = TabList::chunkLimit / 2;
// A chunk that shrinks below this is joined with a neighbour (when both fit in one chunk).
constexpr std::size_t chunkLow = TabList::chunkLimit / 8;

} // namespace

TabList::TabList(std::initializer_list<SavedTab> tabs) : TabList(tabs.begin(), tabs.end()) {}

TabList::TabList(const std::vector<SavedTab>& tabs) : TabList(tabs.begin(), tabs.end()) {}

TabList::TabList(std::vector<SavedTab>&& tabs) {
    Boxes boxes;
    boxes.reserve(tabs.size());
    for (auto& tab : tabs)
        boxes.push_back(Box::make(std::move(tab)));
    insertBoxes(0, std::move(boxes));
}

TabList& TabList::operator=(std::initializer_list<SavedTab> tabs) {
    TabList list(tabs);
    swap(list);
    return *this;
}

TabList::size_type TabList::chunkOf(size_type i) const {
    return static_cast<size_type>(std::upper_bound(ends_.begin(), ends_.end(), i) - ends_.begin());
}

const SavedTab& TabList::at(size_type i) const {
    if (i >= size()) throw std::out_of_range("TabList::at");
    return (*this)[i];
}

SavedTab& TabList::at(size_type i) {
    if (i >= size()) throw std::out_of_range("TabList::at");
    return edit(i);
}

void TabList::append(Box box) {
    if (chunks_.empty() || chunks_.back().get().size() >= chunkFill) {
        chunks_.push_back(Chunk::make());
        ends_.push_back(size());
    }
    chunks_.back().edit().push_back(std::move(box));
    ++ends_.back();
}

void TabList::push_back(const SavedTab& tab) { append(Box::make(tab)); }

void TabList::push_back(SavedTab&& tab) { append(Box::make(std::move(tab))); }

TabList::iterator TabList::insert(const_iterator pos, const SavedTab& tab) {
    const size_type at = pos.index();
    insertBoxes(at, Boxes{Box::make(tab)});
    return iterator(this, at);
}

TabList::iterator TabList::insert(const_iterator pos, SavedTab&& tab) {
    const size_type at = pos.index();
    insertBoxes(at, Boxes{Box::make(std::move(tab))});
    return iterator(this, at);
}

void TabList::insertBoxes(size_type at, Boxes added) {
    if (added.empty()) return;
    if (at == size()) {
        // At the end: the last chunk is topped up, the rest goes into new chunks.
        for (Box& box : added)
            append(std::move(box));
        return;
    }
    // Into the chunk that holds `at`; a chunk grown past the limit is cut into filled pieces.
    const size_type k = chunkOf(at);
    const size_type offset = at - chunkStart(k);
    if (chunks_[k].get().size() + added.size() <= chunkLimit) {
        Boxes& boxes = chunks_[k].edit();
        boxes.insert(boxes.begin() + static_cast<difference_type>(offset), std::make_move_iterator(added.begin()),
                     std::make_move_iterator(added.end()));
        countEnds();
        return;
    }
    const Boxes& old = chunks_[k].get();
    Boxes all;
    all.reserve(old.size() + added.size());
    all.insert(all.end(), old.begin(), old.begin() + static_cast<difference_type>(offset));
    all.insert(all.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    all.insert(all.end(), old.begin() + static_cast<difference_type>(offset), old.end());
    std::vector<Chunk> pieces;
    for (size_type from = 0; from < all.size(); from += chunkFill) {
        const size_type to = std::min(all.size(), from + chunkFill);
        pieces.push_back(Chunk::make(std::make_move_iterator(all.begin() + static_cast<difference_type>(from)),
                                     std::make_move_iterator(all.begin() + static_cast<difference_type>(to))));
    }
    chunks_.erase(chunks_.begin() + static_cast<difference_type>(k));
    chunks_.insert(chunks_.begin() + static_cast<difference_type>(k), std::make_move_iterator(pieces.begin()),
                   std::make_move_iterator(pieces.end()));
    countEnds();
}

TabList::iterator TabList::erase(const_iterator first, const_iterator last) {
    const size_type from = first.index(), to = last.index();
    if (from >= to) return iterator(this, from);
    for (size_type k = chunkOf(from); k < chunks_.size() && chunkStart(k) < to; ++k) {
        const size_type start = chunkStart(k), end = ends_[k];
        const size_type a = std::max(from, start) - start, b = std::min(to, end) - start;
        if (a == 0 && b == end - start) {
            chunks_[k] = Chunk(); // emptied; dropped below without copying it first
            continue;
        }
        Boxes& boxes = chunks_[k].edit();
        boxes.erase(boxes.begin() + static_cast<difference_type>(a), boxes.begin() + static_cast<difference_type>(b));
    }
    tidy();
    return iterator(this, from);
}

void TabList::tidy() {
    std::erase_if(chunks_, [](const Chunk& chunk) { return chunk.get().empty(); });
    // Small chunks are joined with the next one while both fit, so that a list that shrank does not
    // keep a chunk per few tabs.
    for (size_type k = 0; k + 1 < chunks_.size();) {
        const size_type here = chunks_[k].get().size(), next = chunks_[k + 1].get().size();
        if ((here < chunkLow || next < chunkLow) && here + next <= chunkLimit) {
            const Boxes& moved = chunks_[k + 1].get();
            Boxes& boxes = chunks_[k].edit();
            boxes.insert(boxes.end(), moved.begin(), moved.end());
            chunks_.erase(chunks_.begin() + static_cast<difference_type>(k + 1));
        } else {
            ++k;
        }
    }
    countEnds();
}

void TabList::countEnds() {
    ends_.resize(chunks_.size());
    size_type end = 0;
    for (size_type k = 0; k < chunks_.size(); ++k)
        ends_[k] = end += chunks_[k].get().size();
}

void TabList::resize(size_type count) {
    if (count <= size()) {
        erase(cbegin() + static_cast<difference_type>(count), cend());
        return;
    }
    while (size() < count)
        append(Box::make());
}

std::vector<SavedTab> TabList::toVector() const { return std::vector<SavedTab>(begin(), end()); }

bool operator==(const TabList& a, const TabList& b) { return a.sameTabs(b); }

bool TabList::sameTabs(const TabList& b) const {
    const TabList& a = *this;
    if (a.size() != b.size()) return false;
    auto i = a.begin(), j = b.begin();
    for (; i != a.end(); ++i, ++j) {
        // Whole chunks held by both are skipped at once.
        if (i.index() == i.first_ && j.index() == j.first_ && i.last_ - i.first_ == j.last_ - j.first_ &&
            i.boxes_ == j.boxes_) {
            const auto n = static_cast<difference_type>(i.last_ - i.first_ - 1);
            i += n;
            j += n;
            continue;
        }
        if (!i.box().sameAs(j.box()) && !(*i == *j)) return false;
    }
    return true;
}

} // namespace kobalind
