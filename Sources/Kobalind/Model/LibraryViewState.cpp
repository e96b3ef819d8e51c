// The library as the views list it: the sidebar's selection, the detail sheet's tab, the lists of
// tabs for a selection or the search, and lookups of topics, windows and hints.
#include "AppModel.h"

#include "AppModelPrivate.h"
#include "TabLister.h"

#include <algorithm>
#include <unordered_map>

namespace kobalind::app {

namespace {

// Copies each pointed-to tab in the given order; every pointer must be non-null.
std::vector<SavedTab> copies(const std::vector<const SavedTab*>& refs) {
    std::vector<SavedTab> out;
    out.reserve(refs.size());
    for (const SavedTab* tab : refs) out.push_back(*tab);
    return out;
}

// The library order's first tab per id.
std::unordered_map<Uuid, const SavedTab*> tabsById(const LibraryData& data) {
    std::unordered_map<Uuid, const SavedTab*> byId;
    byId.reserve(data.tabs.size());
    // emplace keeps the first entry for a repeated id, so a later tab with the same id is never
    // the one found.
    for (const SavedTab& tab : data.tabs) byId.emplace(tab.id, &tab);
    return byId;
}

} // namespace

void AppModel::setSelection(const SidebarSelection& selection) {
    // Returns early only when both the selection and its id match, so a repeat sends no signals. A
    // new selection drops a notice that spoke of the list shown before.
    if (selection_ == selection && selection_.id == selection.id) return;
    selection_ = selection;
    d_->dropNoticeAbout(NoticeSubject::Scope::shownList);
    emit selectionChanged();
    emit changed();
}

void AppModel::setDetailTab(const std::optional<SavedTab>& tab) {
    if (detailTab_ == tab) return;
    detailTab_ = tab;
    emit detailTabChanged();
    emit changed();
}

const Topic* AppModel::topic(const Uuid& id) const {
    const auto& topics = library_->data().topics;
    // Linear search over the topics; nullptr when none has this id. The pointer points into the
    // library's current data.
    const auto it = std::find_if(topics.begin(), topics.end(), [&](const Topic& t) { return t.id == id; });
    return it == topics.end() ? nullptr : &*it;
}

const SavedWindow* AppModel::window(const Uuid& id) const {
    const auto& windows = library_->data().windows;
    const auto it = std::find_if(windows.begin(), windows.end(), [&](const SavedWindow& w) { return w.id == id; });
    return it == windows.end() ? nullptr : &*it;
}

std::unique_ptr<TabLister> AppModel::lister(const SidebarSelection& selection) const {
    return std::make_unique<TabLister>(library_->data(), selection);
}

TabList AppModel::sharedTabs(const std::vector<std::size_t>& positions) const {
    const TabList& tabs = library_->data().tabs;
    TabList held;
    held.reserve(positions.size());
    // Each position indexes the library's tab list as it is now. The result keeps the order the
    // positions were given in.
    for (const std::size_t at : positions) held.appendShared(tabs, at);
    return held;
}

// MARK: - Tab lists

std::vector<const SavedTab*> AppModel::tabRefs(const SidebarSelection& selection) const {
    TabListMemo& memo = d_->lastList;
    // The memo answers only while the library's change count and the selection, id included, match
    // those it was made for. Any library change moves the count on and forces a rebuild.
    if (memo.valid && memo.libraryChange == library_->changeCount() && memo.selection == selection &&
        memo.selection.id == selection.id)
        return memo.refs;
    memo.refs = listRefs(selection);
    memo.selection = selection;
    memo.libraryChange = library_->changeCount();
    memo.valid = true;
    return memo.refs;
}

std::vector<const SavedTab*> AppModel::listRefs(const SidebarSelection& selection) const {
    const LibraryData& data = library_->data();
    TabLister lister(data, selection);
    // Runs the lister to its end here, with a step size one above the tab count, looping until
    // step returns true.
    while (!lister.step(data.tabs.size() + 1)) {}
    std::vector<const SavedTab*> out;
    out.reserve(lister.positions().size());
    for (const std::size_t at : lister.positions()) out.push_back(&data.tabs[at]);
    return out;
}

std::vector<SavedTab> AppModel::tabs(const SidebarSelection& selection) const { return copies(tabRefs(selection)); }

std::vector<const SavedTab*> AppModel::visibleTabRefs() const {
    // With a query, the search results stand for the list instead of the selection. These pointers
    // point into searchResults_.
    if (query_.empty()) return tabRefs(selection_);
    std::vector<const SavedTab*> out;
    out.reserve(searchResults_.size());
    for (const SavedTab& tab : searchResults_) out.push_back(&tab);
    return out;
}

std::vector<SavedTab> AppModel::visibleTabs() const {
    if (query_.empty()) return tabs(selection_);
    return searchResults_;
}

std::optional<Hint> AppModel::hint(const SavedTab& tab) const {
    // The first open hint for the tab in the library's hint order; dismissed hints are passed
    // over.
    for (const Hint& hint : library_->data().hints)
        if (!hint.dismissed && hint.tabId == tab.id) return hint;
    return std::nullopt;
}

std::vector<Hint> AppModel::hintRows() const {
    // The id map makes each hint's tab check one lookup instead of a walk over all tabs. Dismissed
    // hints and hints whose tab is gone are left out.
    const auto byId = tabsById(library_->data());
    std::vector<Hint> rows;
    for (const Hint& hint : library_->data().hints)
        if (!hint.dismissed && byId.count(hint.tabId)) rows.push_back(hint);
    return rows;
}

} // namespace kobalind::app
