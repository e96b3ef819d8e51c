/*
 * Turns the user's answer to a notification into one model call. The tab id is parsed and looked
 * up in the current library, then the action identifier picks one of four things: dismissing the
 * hint, setting a reminder for the next morning, opening the tab, or showing it in the library.
 */
#include "NotificationResponder.h"

#include <Kobalind/Model/AppModel.h>
#include <KobalindCore/UseCases/Reminders.h>

#include <chrono>

namespace kobalind::app {

NotificationResponder::NotificationResponder(AppModel& model, std::function<void()> showLibrary, QObject* parent)
    : QObject(parent), model_(model), showLibrary_(std::move(showLibrary)) {}

// The time is made local first, so 09:00 means the user's clock. Examples: Tuesday 22:30 gives
// Wednesday 09:00, and Tuesday 07:00 also gives Wednesday, never the same morning. If adding a day
// fails, `now` itself comes back.
QDateTime NotificationResponder::laterDate(const QDateTime& now) {
    const QDateTime local = now.toLocalTime();
    const QDateTime dayLater = local.addDays(1);
    if (!dayLater.isValid()) return local;
    // A day whose 09:00 does not exist (a clock change at that hour) takes the first moment after it.
    QDateTime nine(dayLater.date(), QTime(9, 0, 0));
    if (!nine.isValid()) return dayLater;
    return nine;
}

void NotificationResponder::respond(const QString& tabId, const QString& actionIdentifier) {
    const auto id = Uuid::parse(tabId.toStdString());
    if (!id) return;
    const SavedTab* found = model_.library().data().tab(*id);
    if (!found) return;
    // A value copy, so the calls below never work through a pointer into a library they may
    // change.
    const SavedTab tab = *found;
    const std::string action = actionIdentifier.toStdString();

    if (action == Reminders::actionDismiss) {
        model_.dismissHint(tab);
    } else if (action == Reminders::actionLater) {
        // "Now" comes from the model's clock, not the system's, in milliseconds since the epoch,
        // the unit both QDateTime and Date are built from here.
        const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               model_.now().time_since_epoch()).count();
        const QDateTime at = laterDate(QDateTime::fromMSecsSinceEpoch(nowMs));
        model_.setReminder({tab}, Date(std::chrono::milliseconds(at.toMSecsSinceEpoch())));
    } else if (action == Reminders::actionOpen) {
        model_.open({tab});
    } else {
        model_.setDetailTab(tab);
        if (showLibrary_) showLibrary_();
    }
}

} // namespace kobalind::app
