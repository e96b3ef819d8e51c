/*
 * Keeps in pending_ each tab's future reminder: its minute, title and note. start() and both
 * remember() overloads only update that record. follow() compares the file's tabs with the record:
 * it cancels reminders that are gone and schedules new or changed ones, but only if notification
 * permission was already given.
 */
#include "ReminderSchedule.h"

#include <KobalindCore/UseCases/Reminders.h>

#include <vector>

namespace kobalind::app {

ReminderSchedule::Pending ReminderSchedule::ahead(const TabList& tabs, Date now) {
    Pending out;
    for (const SavedTab& tab : tabs)
        if (tab.reminderAt && *tab.reminderAt > now) out.emplace(tab.id, Shown{*tab.reminderAt, tab.title, tab.note});
    return out;
}

void ReminderSchedule::start(const TabList& tabs, Date now) {
    started_ = true;
    pending_ = ahead(tabs, now);
}

void ReminderSchedule::remember(const TabList& tabs, Date now) {
    if (started_) pending_ = ahead(tabs, now);
}

void ReminderSchedule::remember(const std::vector<Edit>& edits, Date now) {
    if (!started_) return;
    // The edits name only the tabs they touched, so entries that came due meanwhile are dropped
    // here first.
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.at <= now; });
    for (const Edit& edit : edits) {
        // Edits are applied in order, so the last edit of an id wins. For example, a reminder set
        // and then the tab removed ends with the id erased.
        if (edit.shown && edit.shown->at > now) pending_.insert_or_assign(edit.id, *edit.shown);
        else pending_.erase(edit.id);
    }
}

void ReminderSchedule::follow(const TabList& tabs, Date now) {
    if (!started_) return;
    Pending next = ahead(tabs, now);
    // Withdrawing happens before the permission check, so it does not depend on permission.
    for (const auto& [id, shown] : pending_)
        if (!next.count(id)) Reminders::cancel(id);
    std::vector<const SavedTab*> changed;
    for (const SavedTab& tab : tabs) {
        const auto wanted = next.find(tab.id);
        if (wanted == next.end()) continue;
        const auto known = pending_.find(tab.id);
        // The minute, title and note are all compared; an unchanged reminder is not scheduled
        // again.
        if (known == pending_.end() || !(known->second == wanted->second)) changed.push_back(&tab);
    }
    // The record takes the new state even when the permission check below returns before
    // scheduling.
    pending_ = std::move(next);
    if (changed.empty()) return;
    // As at launch: only a permission given earlier counts; the user is never asked from here.
    const auto centre = Reminders::notificationCenter();
    if (!centre || !Reminders::isUsable()) return;
    // If asking for the authorization status throws, it counts as no permission.
    try {
        const NotificationAuthorization status = centre->authorizationStatus();
        if (status != NotificationAuthorization::authorized && status != NotificationAuthorization::provisional) return;
    } catch (...) {
        return;
    }
    for (const SavedTab* tab : changed) Reminders::schedule(*tab);
}

} // namespace kobalind::app
