/*
 * Takes note of the tabs the model's own edits leave behind and, on each queued look, passes the
 * schedule one of three things: the file's tabs to follow, every tab to remember, or only the
 * touched tabs. The edits list and the flags are cleared at every look.
 */
#include "ReminderFollower.h"

#include "AppModel.h"
#include "AppModelPrivate.h"

#include <utility>

namespace kobalind::app {

void ReminderFollower::remember(const Uuid& id, const SavedTab* tab) {
    // Before the schedule has started, it ignores everything, so no snapshot is kept.
    if (!schedule.started()) return;
    std::optional<ReminderSchedule::Shown> shown;
    // A tab that is gone or has no reminder gets an empty snapshot, which the schedule takes as a
    // removal.
    if (tab && tab->reminderAt) shown = ReminderSchedule::Shown{*tab->reminderAt, tab->title, tab->note};
    edits.push_back({id, std::move(shown)});
}

void ReminderFollower::look(const TabList& tabs) {
    queued = false;
    // The list and the flags are cleared before the schedule acts, so changes recorded after this
    // look wait for the next one.
    const std::vector<ReminderSchedule::Edit> touched = std::exchange(edits, {});
    const bool all = std::exchange(whole, false);
    // A value from the file wins over the other two cases, since following the file goes over
    // every tab anyway.
    if (std::exchange(fromFile, false)) schedule.follow(tabs, kobalind::dateNow());
    else if (all) schedule.remember(tabs, kobalind::dateNow());
    else schedule.remember(touched, kobalind::dateNow()); // a pass over every tab would take longer than a frame
}

void AppModel::followReminders() { d_->reminders.schedule.start(library_->data().tabs, kobalind::dateNow()); }

} // namespace kobalind::app
