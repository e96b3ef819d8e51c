/*
 * Turns saved tabs' reminder dates and project hints into notification requests on one
 * process-wide centre held behind a mutex. Each public operation takes the centre once through
 * usableCentre, which yields nothing when notifications are switched off or no centre was set. It
 * then works through the helpers below, which swallow every exception the centre throws.
 * Scheduling first withdraws the tab's pending request, so a changed date replaces the old request
 * rather than adding a second one. rescheduleAll only reads the permission state, while
 * ensurePermission, schedule and postHint may prompt the user.
 */
#include <KobalindCore/UseCases/Reminders.h>

#include <KobalindCore/Values/Fmt.h>
#include <KobalindCore/System/CoreEnvironment.h>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace kobalind::Reminders {

namespace {

// Guards processCentre only, and only while the pointer is copied or replaced; callers then work
// on their own reference, outside the lock.
std::mutex centreMutex;
std::shared_ptr<NotificationCenter> processCentre;

// The centre to use for one operation, or none when notifications are off. Taken once per operation
// so a centre swapped meanwhile never sees half an operation.
std::shared_ptr<NotificationCenter> usableCentre() {
    if (CoreEnvironment::current().notificationsOff) return nullptr;
    return notificationCenter();
}

bool mayShow(NotificationAuthorization status) {
    // Any other status, denied or not yet determined, is not enough to show a notification;
    // permissionGiven decides what happens in that case.
    return status == NotificationAuthorization::authorized || status == NotificationAuthorization::provisional ||
           status == NotificationAuthorization::ephemeral;
}

// Steps shared by ensurePermission, schedule and postHint: may ask the user the first time.
bool permissionGiven(NotificationCenter& centre) {
    try {
        const NotificationAuthorization status = centre.authorizationStatus();
        if (mayShow(status)) return true;
        // Only notDetermined leads to a prompt; a status already refused returns false without
        // asking again.
        if (status != NotificationAuthorization::notDetermined) return false;
        return centre.requestAuthorization();
    } catch (...) {
        return false; // a failed request counts as a refusal
    }
}

// The record's text goes out as written, except to a centre that would read markup in it: a title
// like "Tipps & Tricks <Teil 2>" must not break or restyle the notification there.
void addRequest(NotificationCenter& centre, NotificationRequest request) {
    try {
        // Only the body is escaped; the title goes out as written, and the request is a copy, so
        // the caller's content is untouched.
        if (centre.bodyReadsMarkup()) request.content.body = escapeNotificationMarkup(request.content.body);
        centre.add(request);
    } catch (...) {
        // A request the centre refuses is dropped; nothing is reported.
    }
}

void removePending(NotificationCenter& centre, const std::vector<std::string>& identifiers) {
    try {
        centre.removePendingRequests(identifiers);
    } catch (...) {
    }
}

// A missing date, or one equal to now, is not later, so no reminder is scheduled for it.
bool later(const std::optional<Date>& when, Date now) { return when && *when > now; }

void scheduleWith(NotificationCenter& centre, const SavedTab& tab) {
    // Withdrawn before any check, so a cleared or past date leaves no pending reminder behind.
    removePending(centre, {reminderIdentifier(tab.id)});
    if (!later(tab.reminderAt, kobalind::dateNow())) return;
    // Permission is checked after the date, so a tab with no future reminder never prompts the
    // user.
    if (!permissionGiven(centre)) return;
    addRequest(centre, NotificationRequest{reminderIdentifier(tab.id), reminderContent(tab), calendarMinute(*tab.reminderAt)});
}

} // namespace

void setNotificationCenter(std::shared_ptr<NotificationCenter> centre) {
    std::lock_guard lock(centreMutex);
    processCentre = std::move(centre);
}

std::shared_ptr<NotificationCenter> notificationCenter() {
    std::lock_guard lock(centreMutex);
    return processCentre;
}

bool isUsable() { return usableCentre() != nullptr; }

// rescheduleAll finds reminders by this prefix, so hint requests ("hint-" ids) are never withdrawn
// there.
std::string reminderIdentifier(const Uuid& tabId) { return "reminder-" + tabId.string(); }
std::string hintIdentifier(const Uuid& hintId) { return "hint-" + hintId.string(); }

NotificationCategory hintCategory() {
    return NotificationCategory{
        std::string(categoryHint),
        {
            {std::string(actionOpen), "Öffnen", true, false},
            {std::string(actionLater), "Später", false, false},
            {std::string(actionDismiss), "Nicht relevant", false, true},
        },
        {},
    };
}

NotificationContent reminderContent(const SavedTab& tab) {
    NotificationContent content;
    content.title = "Schau dir diesen Tab an";
    // With an empty note the body is the title alone; otherwise it is the title and the note on
    // two lines.
    content.body = tab.note.empty() ? tab.title : tab.title + "\n" + tab.note;
    content.sound = NotificationSound::standard;
    // Reminders use the hint category too, so they offer the same three actions as hints.
    content.categoryIdentifier = std::string(categoryHint);
    content.userInfo = {{"tabId", tab.id.string()}};
    return content;
}

NotificationContent hintContent(const Hint& hint, const SavedTab& tab) {
    NotificationContent content;
    content.title = "Schau dir diesen Tab an: «" + tab.title + "»";
    content.body = "Gespeichert am " + Fmt::dayMonth(tab.savedAt) + " " + hint.reason;
    // Hints arrive silently; reminders use the standard sound.
    content.sound = NotificationSound::none;
    content.categoryIdentifier = std::string(categoryHint);
    content.userInfo = {{"tabId", tab.id.string()}, {"hintId", hint.id.string()}};
    return content;
}

CalendarMinute calendarMinute(Date date) {
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(icu::TimeZone::createDefault(), status);
    // floor rounds toward earlier times, so a date before the epoch never rounds up into the next
    // millisecond.
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
    calendar.setTime(static_cast<UDate>(millis), status);
    CalendarMinute minute;
    // The extended year is one continuous number, with no era to track beside it.
    minute.year = calendar.get(UCAL_EXTENDED_YEAR, status);
    // ICU counts months from 0, so January becomes 1 and December becomes 12.
    minute.month = calendar.get(UCAL_MONTH, status) + 1;
    minute.day = calendar.get(UCAL_DATE, status);
    minute.hour = calendar.get(UCAL_HOUR_OF_DAY, status);
    minute.minute = calendar.get(UCAL_MINUTE, status);
    return minute;
}

void registerCategories() {
    const auto centre = usableCentre();
    if (!centre) return;
    try {
        // Replaces the centre's whole set of categories with this single one.
        centre->setCategories({hintCategory()});
    } catch (...) {
    }
}

bool ensurePermission() {
    const auto centre = usableCentre();
    return centre && permissionGiven(*centre);
}

void schedule(const SavedTab& tab) {
    if (const auto centre = usableCentre()) scheduleWith(*centre, tab);
}

void cancel(const Uuid& tabId) {
    if (const auto centre = usableCentre()) removePending(*centre, {reminderIdentifier(tabId)});
}

void rescheduleAll(const TabList& tabs) {
    const auto centre = usableCentre();
    if (!centre) return;

    std::vector<std::string> reminders;
    try {
        // The returned list is a temporary, so its strings can be moved out; only reminder
        // identifiers are collected.
        for (std::string& id : centre->pendingRequestIdentifiers())
            if (id.starts_with("reminder-")) reminders.push_back(std::move(id));
    } catch (...) {
        // If the pending list cannot be read, nothing is withdrawn or scheduled.
        return;
    }
    removePending(*centre, reminders);

    const Date now = kobalind::dateNow();
    std::vector<const SavedTab*> future;
    for (const SavedTab& tab : tabs)
        if (later(tab.reminderAt, now)) future.push_back(&tab);
    // With no future reminders, the permission state is not even queried.
    if (future.empty()) return;

    // Launch never asks: only a permission given earlier counts here.
    try {
        const NotificationAuthorization status = centre->authorizationStatus();
        // Ephemeral and not-yet-determined states also end the run here, so launch never shows a
        // prompt.
        if (status != NotificationAuthorization::authorized && status != NotificationAuthorization::provisional) return;
    } catch (...) {
        return;
    }
    // Each tab is scheduled in turn; with permission already granted, permissionGiven returns at
    // once without asking.
    for (const SavedTab* tab : future) scheduleWith(*centre, *tab);
}

void postHint(const Hint& hint, const SavedTab& tab) {
    const auto centre = usableCentre();
    if (!centre || !permissionGiven(*centre)) return;
    // No trigger minute is given, so the centre delivers the hint at once.
    addRequest(*centre, NotificationRequest{hintIdentifier(hint.id), hintContent(hint, tab), std::nullopt});
}

} // namespace kobalind::Reminders
