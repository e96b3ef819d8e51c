#pragma once
// The rules that every edit of saved tabs follows, whoever makes it (the app's detail sheet and row
// menu, the MCP tools, the steps of a sleep run), as plain functions over one LibraryData value.
//
// The rule they share: a tab's cached vector is computed from its searchable text
// (SavedTab::searchableText), so an edit of a field that text is made from (note, page text,
// summary, tags) drops the tab's entry from `embeddings`; the next use of the embedder computes it
// anew. Edits of other fields (reminder, read date, project names, hints) keep the vector.
//
// Edits by one id act on the first tab with that id (library order), as the lookups of LibraryData
// do; edits by a set of ids act on every tab whose id is in the set. None of them throws (apart from
// std::bad_alloc).

#include <KobalindCore/Values/Models.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kobalind::LibraryEdits {

// The first tab with that id, or nullptr.
SavedTab* findTab(LibraryData& data, const Uuid& id);

// True when the two tabs agree in every field their searchable text is made from, so a vector
// computed for one fits the other.
bool sameSearchableFields(const SavedTab& a, const SavedTab& b);

// Drops the cached vector of a tab whose searchable text changed.
void dropVector(LibraryData& data, const Uuid& id);

// The note of the first tab with that id, unchanged (an empty note clears it); its vector goes.
// False, and nothing changed, when no tab has that id.
bool setNote(LibraryData& data, const Uuid& id, std::string note);

// The page text of `tab`, a tab of `data`; its vector goes.
void setText(LibraryData& data, SavedTab& tab, SharedText text);

// A summary and tags made for `tab`, a tab of `data`: each fills the tab's field only when that is
// still empty and the new value is not. The vector goes when anything was filled. True when so.
bool fillSummary(LibraryData& data, SavedTab& tab, std::string summary, std::vector<std::string> tags);

// The reminder date of the first tab with that id (none removes it); the vector stays.
// False, and nothing changed, when no tab has that id.
bool setReminder(LibraryData& data, const Uuid& id, std::optional<Date> at);

// The same reminder date for every tab whose id is in `ids`; the vectors stay.
void setReminder(LibraryData& data, const std::unordered_set<Uuid>& ids, std::optional<Date> at);

// Every tab whose id is in `ids` is read at `at` (an older read date is replaced); the vectors stay.
void markRead(LibraryData& data, const std::unordered_set<Uuid>& ids, Date at);

// The edits of the detail sheet: the first tab with the edited tab's id takes over its note,
// reminder date (also when absent) and project names, and nothing else. The cached vector under that
// id goes in any case, so the next use of the embedder computes it from the stored note.
void applyDetails(LibraryData& data, const SavedTab& edited);

// Removes every tab with that id and everything that refers to it: the id from the windows' and
// topics' tab lists, then every window and topic left without tabs (also ones that had none, and the
// unsorted topic), the tab's hints and its cached vector.
void removeTab(LibraryData& data, const Uuid& id);

// Marks every hint of the tab dismissed, in place; the hint list keeps its order and length.
void dismissHints(LibraryData& data, const Uuid& tabId);

} // namespace kobalind::LibraryEdits
