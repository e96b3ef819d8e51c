/*
 * Applies single edits to one LibraryData value. Lookups by id go through findTab, and edits by a
 * set of ids scan the tab list. Each edit that changes a field feeding SavedTab::searchableText is
 * followed by dropVector. removeTab also cleans every reference to the removed id from windows,
 * topics and hints.
 */
#include <KobalindCore/Values/LibraryEdits.h>

#include <algorithm>

namespace kobalind::LibraryEdits {

SavedTab* findTab(LibraryData& data, const Uuid& id) {
    // Found through the list's index of ids: only the tab found is copied from a snapshot that
    // shares it, and a large library's other tabs are not read.
    const std::optional<std::size_t> at = data.tabs.find(id);
    return at ? &data.tabs.edit(*at) : nullptr;
}

bool sameSearchableFields(const SavedTab& a, const SavedTab& b) {
    return a.title == b.title && a.domain == b.domain && a.summary == b.summary && a.tags == b.tags &&
           a.note == b.note && a.text == b.text;
}

void dropVector(LibraryData& data, const Uuid& id) { data.embeddings.erase(id.string()); }

bool setNote(LibraryData& data, const Uuid& id, std::string note) {
    SavedTab* tab = findTab(data, id);
    if (!tab) return false;
    // The note is part of searchableText, so the cached vector no longer fits it.
    tab->note = std::move(note);
    dropVector(data, id);
    return true;
}

void setText(LibraryData& data, SavedTab& tab, SharedText text) {
    tab.text = std::move(text);
    dropVector(data, tab.id);
}

bool fillSummary(LibraryData& data, SavedTab& tab, std::string summary, std::vector<std::string> tags) {
    bool filled = false;
    // An existing summary is never overwritten, and an empty new one never clears it; tags follow
    // the same rule.
    if (tab.summary.empty() && !summary.empty()) {
        tab.summary = std::move(summary);
        filled = true;
    }
    if (tab.tags.empty() && !tags.empty()) {
        tab.tags = std::move(tags);
        filled = true;
    }
    // A run that fills nothing keeps the vector.
    if (filled) dropVector(data, tab.id);
    return filled;
}

bool setReminder(LibraryData& data, const Uuid& id, std::optional<Date> at) {
    SavedTab* tab = findTab(data, id);
    if (!tab) return false;
    tab->reminderAt = at;
    return true;
}

void setReminder(LibraryData& data, const std::unordered_set<Uuid>& ids, std::optional<Date> at) {
    const TabList& tabs = data.tabs;
    // Each tab is read through the const reference, and only matching tabs go through edit, the
    // call that copies a tab out of a shared snapshot. Unlike the by-id overload, duplicate ids
    // are all set.
    for (std::size_t i = 0; i < tabs.size(); ++i)
        if (ids.count(tabs[i].id)) data.tabs.edit(i).reminderAt = at;
}

void markRead(LibraryData& data, const std::unordered_set<Uuid>& ids, Date at) {
    const TabList& tabs = data.tabs;
    for (std::size_t i = 0; i < tabs.size(); ++i)
        if (ids.count(tabs[i].id)) data.tabs.edit(i).readAt = at;
}

void applyDetails(LibraryData& data, const SavedTab& edited) {
    // When no tab has the id, nothing is set, but the vector is still dropped below.
    if (SavedTab* tab = findTab(data, edited.id)) {
        tab->note = edited.note;
        tab->reminderAt = edited.reminderAt;
        tab->projectTags = edited.projectTags;
    }
    // Also when the tab is gone: a vector without its tab is of no use to anyone.
    dropVector(data, edited.id);
}

void removeTab(LibraryData& data, const Uuid& id) {
    data.tabs.eraseId(id);
    for (SavedWindow& window : data.windows) std::erase(window.tabIds, id);
    for (Topic& topic : data.topics) std::erase(topic.tabIds, id);
    // Windows and topics are pruned only after all ids have been erased, so one emptied by this
    // removal goes too, as does one that was already empty.
    std::erase_if(data.windows, [](const SavedWindow& window) { return window.tabIds.empty(); });
    std::erase_if(data.topics, [](const Topic& topic) { return topic.tabIds.empty(); });
    // Hints of the tab are removed outright here, whereas dismissHints keeps them.
    std::erase_if(data.hints, [&](const Hint& hint) { return hint.tabId == id; });
    dropVector(data, id);
}

void dismissHints(LibraryData& data, const Uuid& tabId) {
    for (Hint& hint : data.hints)
        if (hint.tabId == tabId) hint.dismissed = true;
}

} // namespace kobalind::LibraryEdits
