#pragma once
// How the desktop's reminders follow the library: the model's own edits name the tabs they touched,
// any other change makes the next look go over every tab, and a value taken over from the file is
// followed as another program left it. One look per turn of the event loop. Main thread only.

#include "ReminderSchedule.h"

#include <KobalindCore/Values/Models.h>

#include <vector>

namespace kobalind::app {

struct ReminderFollower {
    ReminderSchedule schedule;
    bool queued = false;   // a look at the reminders waits for the next turn of the loop
    bool fromFile = false; // and a value taken over from the file came since the last look
    bool whole = false;    // or a change that named no tabs: the look goes over every tab
    // The tabs the model's own edits touched since the last look, as each edit left them.
    std::vector<ReminderSchedule::Edit> edits;

    // Inside an edit of the model: the tab with `id` as the edit left it (nullptr: gone).
    void remember(const Uuid& id, const SavedTab* tab);
    // The queued look, over the library's tabs as they are now.
    void look(const TabList& tabs);
};

} // namespace kobalind::app
