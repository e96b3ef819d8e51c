#include <KobalindCore/Values/TabList.h>

#include <KobalindCore/Values/Models.h>

namespace kobalind {

TabList::TabList(std::initializer_list<SavedTab> tabs) : TabList(tabs.begin(), tabs.end()) {}

TabList::TabList(const std::vector<SavedTab>& tabs) : TabList(tabs.begin(), tabs.end()) {}

TabList::TabList(std::vector<SavedTab>&& tabs) {
    items_.reserve(tabs.size());
    for (auto& tab : tabs)
        items_.push_back(Box::make(std::move(tab)));
}

TabList& TabList::operator=(std::initializer_list<SavedTab> tabs) {
    TabList list(tabs);
    swap(list);
    return *this;
}

void TabList::push_back(const SavedTab& tab) { items_.push_back(Box::make(tab)); }

void TabList::push_back(SavedTab&& tab) { items_.push_back(Box::make(std::move(tab))); }

TabList::iterator TabList::insert(const_iterator pos, const SavedTab& tab) {
    return iterator(items_.insert(pos.base(), Box::make(tab)));
}

TabList::iterator TabList::insert(const_iterator pos, SavedTab&& tab) {
    return iterator(items_.insert(pos.base(), Box::make(std::move(tab))));
}

void TabList::resize(size_type count) {
    if (count <= items_.size()) {
        items_.resize(count);
        return;
    }
    items_.reserve(count);
    while (items_.size() < count)
        items_.push_back(Box::make());
}

std::vector<SavedTab> TabList::toVector() const { return std::vector<SavedTab>(begin(), end()); }

bool operator==(const TabList& a, const TabList& b) {
    if (a.items_.size() != b.items_.size()) return false;
    for (std::size_t i = 0; i < a.items_.size(); ++i)
        if (!a.items_[i].sameAs(b.items_[i]) && !(a.items_[i].get() == b.items_[i].get())) return false;
    return true;
}

} // namespace kobalind
