#include "AppModel.h"

#include "AppModelPrivate.h"

namespace kobalind::app {

void AppModel::followReminders() { d_->reminders.start(library_->data().tabs, kobalind::dateNow()); }

void AppModel::Private::lookAtReminders() {
    remindersQueued = false;
    const TabList& tabs = model->library().data().tabs;
    const std::vector<ReminderSchedule::Edit> edits = std::exchange(reminderEdits, {});
    const bool whole = std::exchange(remindersWhole, false);
    if (std::exchange(remindersFromFile, false)) reminders.follow(tabs, kobalind::dateNow());
    else if (whole) reminders.remember(tabs, kobalind::dateNow());
    else reminders.remember(edits, kobalind::dateNow()); // a pass over every tab would take longer than a frame
}

} // namespace kobalind::app
