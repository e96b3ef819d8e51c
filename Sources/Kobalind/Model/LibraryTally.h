#pragma once
// The library's counts, kept up to date from what each change touched: an edit of the model names
// the tabs it changes, and its change takes those tabs' part out before it changes them and puts it
// back after (inside the library's change, where the tabs are found by the list's id index). A
// change that names nothing (a reload, a merge, a sleep run, demo data) is counted anew over every
// tab when the library announces it. Main thread only.

#include "AppModel.h"

#include <KobalindCore/Values/Models.h>

#include <optional>
#include <set>

namespace kobalind::app {

struct LibraryTally {
    AppModel::LibraryCounts counts;
    std::multiset<Date> reminderDates; // of every tab with a reminder
    bool current = false; // the change being announced has been counted already
    // What the model's own edit being announced did to tabs (see AppModel::lastTabChange); set inside
    // the change, taken over when the library announces it.
    AppModel::TabChange editing;
    std::optional<AppModel::TabChange> lastChange;

    void add(const SavedTab& tab, int sign);
    void recount(const LibraryData& data);
    void recountHints(const LibraryData& data);
};

} // namespace kobalind::app
