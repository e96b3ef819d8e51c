#pragma once
// Reminder and hint notifications: a saved tab's reminder date becomes a notification at that minute,
// a project hint is shown at once, and both offer the same three actions. The app maps a response back
// through the request identifiers and user-info keys below.
//
// Everything here does nothing while notifications are not usable: when the process was given no
// notification centre (the command-line tool never is) or the environment holds
// KOBALIND_NO_NOTIFICATIONS (any value, the empty one too). No operation reports an error: a refused
// permission or a failing centre ends the operation quietly, and the library is never changed here.
// Operations block until the centre has answered; rescheduleAll schedules one tab after another.

#include <KobalindCore/Values/CoreTypes.h>
#include <KobalindCore/Values/Models.h>
#include <KobalindCore/Platform/NotificationCenter.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind::Reminders {

inline constexpr std::string_view categoryHint = "KOBALIND_HINT";
inline constexpr std::string_view actionOpen = "OPEN";       // "Öffnen": brings the app to the front
inline constexpr std::string_view actionLater = "LATER";     // "Später"
inline constexpr std::string_view actionDismiss = "DISMISS"; // "Nicht relevant": destructive

// The process's notification centre; none (the default) turns notifications off.
void setNotificationCenter(std::shared_ptr<NotificationCenter> centre);
std::shared_ptr<NotificationCenter> notificationCenter();

// A centre was given and CoreEnvironment::notificationsOff is false; read anew on every call.
bool isUsable();

// Sets "KOBALIND_HINT" with OPEN, LATER, DISMISS as the centre's whole set of categories.
void registerCategories();
// True when notifications may be shown; asks the user only when they have not decided yet.
bool ensurePermission();
// Withdraws the tab's pending reminder and, when its reminderAt is later than now and permission is
// given, schedules it for that minute (seconds dropped).
void schedule(const SavedTab& tab);
// Withdraws the tab's pending reminder; delivered notifications stay.
void cancel(const Uuid& tabId);
// At launch: withdraws every pending reminder (hints stay) and schedules the future ones again, but
// only when permission was already given; never asks the user.
void rescheduleAll(const TabList& tabs);
// Shows a hint notification at once.
void postHint(const Hint& hint, const SavedTab& tab);

// The pieces the app relies on to map a response back, and that the operations above send.
std::string reminderIdentifier(const Uuid& tabId); // "reminder-" + UUID
std::string hintIdentifier(const Uuid& hintId);    // "hint-" + UUID
NotificationCategory hintCategory();
// The contents as written in the library; a centre that reads markup gets the body escaped.
NotificationContent reminderContent(const SavedTab& tab);
NotificationContent hintContent(const Hint& hint, const SavedTab& tab);
// The minute of `date` in the local calendar and ICU's default time zone, seconds dropped.
CalendarMinute calendarMinute(Date date);

} // namespace kobalind::Reminders
