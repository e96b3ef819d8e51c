#pragma once
// Bringing one program's changes into a library that another program changed meanwhile.
//
// A three-way merge: `base` is the library both sides started from, `mine` the value with this side's
// changes, `theirs` the library as it is now (in the file). What `mine` changed against `base` is
// carried into `theirs`; everything else stays as in `theirs`. In detail:
// - Tabs by id, field by field: a field `mine` changed takes its value, every other field keeps the one
//   from `theirs` (so a note, reminder, project tag or read date set meanwhile stays, while a summary
//   written here lands). A tab new in `mine` is added; a tab `mine` removed is removed; a tab deleted
//   meanwhile stays deleted, also when `mine` changed it. Order: that of `mine`, followed by tabs that
//   only `theirs` added.
// - Windows, topics and hints by id, each as a whole, by the same rules; the tab lists of windows and
//   topics lose the ids of tabs that are gone.
// - Cached vectors by tab id (as a whole when a side changed the embedder kind), those of tabs that are
//   gone dropped; the other fields
//   (context, embedder kind, flags, dates) as single values.
// The merge of two sides that changed nothing is `theirs`; of a `theirs` equal to `base` it is `mine`.

#include <KobalindCore/Values/Models.h>

namespace kobalind {

struct LibraryMerge {
    static LibraryData merge(const LibraryData& base, const LibraryData& mine, const LibraryData& theirs);
    // One tab of the three sides, field by field as above: `theirs` with each field `mine` changed.
    static SavedTab mergeTab(const SavedTab& base, const SavedTab& mine, const SavedTab& theirs);
};

} // namespace kobalind
