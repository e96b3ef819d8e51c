/*
 * Carries the core's notification requests to the freedesktop notification service over D-Bus.
 * Requests with a minute wait in `pending_` under `mutex_`; `add`, the single-shot timer and a
 * wake all lead to `deliverDue` on the centre's thread, which takes out what is due, shows it in
 * due order, and lets `rearm` set the timer again. `show` sends Notify without waiting, and the
 * server's id from the reply goes into `shown_` through `remember`. The bus signals use that list
 * to map the server's id back to the request's "tabId", or to forget it. The capabilities are
 * asked once at construction and cached in `readsMarkup_`.
 */
#include <Kobalind/Services/DesktopNotificationCenter.h>

#include <Kobalind/Services/DisplayText.h>

#include <KobalindCore/UseCases/Reminders.h>
#include <KobalindCore/System/CoreEnvironment.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDateTime>
#include <QVariantMap>

#include <algorithm>
#include <cstdlib>

namespace kobalind::app {

namespace {

// Enough for every notification a day brings; a server that never reports closing cannot grow it.
constexpr std::size_t shownLimit = 256;

QString qs(const std::string& text) { return QString::fromStdString(text); }

} // namespace

DesktopNotificationCenter::DesktopNotificationCenter(QDBusConnection connection, Clock clock, QObject* parent)
    : QObject(parent), connection_(std::move(connection)), clock_(std::move(clock)) {
    // Single-shot because `rearm` starts the timer anew after each delivery and each change.
    // PreciseTimer keeps the wake close to the due moment rather than within the coarse timer's
    // slack.
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &DesktopNotificationCenter::deliverDue);

    // The signals are matched only by service, path and interface, so they also come for other
    // programs' notifications; `onActionInvoked` filters those out.
    connection_.connect(service, path, interface, "ActionInvoked", this, SLOT(onActionInvoked(uint, QString)));
    connection_.connect(service, path, interface, "NotificationClosed", this,
                        SLOT(onNotificationClosed(uint, uint)));

    // Ask early so that the first notification need not wait for the answer.
    auto* watcher = new QDBusPendingCallWatcher(
        connection_.asyncCall(QDBusMessage::createMethodCall(service, path, interface, "GetCapabilities")), this);
    // The watcher is a child of the centre and deletes itself once answered. The lock is needed
    // because `bodyReadsMarkup` may read the value from another thread. On an error nothing is
    // cached, so a later `bodyReadsMarkup` asks again.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QStringList> reply = *call;
        if (reply.isError()) return;
        std::lock_guard lock(mutex_);
        readsMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
    });
}

DesktopNotificationCenter::~DesktopNotificationCenter() = default;

// An empty `clock_` means the system clock.
Date DesktopNotificationCenter::now() const { return clock_ ? clock_() : kobalind::dateNow(); }

bool DesktopNotificationCenter::isUsable() const {
    if (CoreEnvironment::current().notificationsOff) return false;
    if (!connection_.isConnected()) return false;
    QDBusConnectionInterface* bus = connection_.interface();
    if (!bus) return false;
    const QDBusReply<bool> registered = bus->isServiceRegistered(QString::fromLatin1(service));
    // A running service is checked first. Otherwise one the bus can start on demand also counts.
    // An invalid reply counts as no.
    if (registered.isValid() && registered.value()) return true;
    const QDBusReply<QStringList> activatable = bus->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(QString::fromLatin1(service));
}

std::shared_ptr<DesktopNotificationCenter> DesktopNotificationCenter::installIfUsable() {
    auto centre = std::make_shared<DesktopNotificationCenter>();
    // A centre that is not usable is dropped here with its shared pointer, together with its
    // pending capabilities watcher.
    if (!centre->isUsable()) return nullptr;
    // After a wake, look at once rather than at the next recheck.
    QDBusConnection::systemBus().connect("org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "PrepareForSleep", centre.get(),
                                         SLOT(onPrepareForSleep(bool)));
    Reminders::setNotificationCenter(centre);
    return centre;
}

NotificationAuthorization DesktopNotificationCenter::authorizationStatus() {
    return NotificationAuthorization::authorized;
}

bool DesktopNotificationCenter::requestAuthorization() { return true; }

void DesktopNotificationCenter::setCategories(const std::vector<NotificationCategory>& categories) {
    std::lock_guard lock(mutex_);
    categories_ = categories;
}

void DesktopNotificationCenter::add(const NotificationRequest& request) {
    // A request without a minute also cancels any pending one with the same identifier, so the
    // timer cannot show it a second time. `invokeMethod` moves the work onto the centre's thread,
    // and runs it directly when the caller is already there.
    if (!request.deliverAt) {
        {
            std::lock_guard lock(mutex_);
            pending_.erase(request.identifier);
        }
        QMetaObject::invokeMethod(this, [this, request] {
            show(request);
            rearm();
        });
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // A request with an identifier already pending replaces it. The due moment is computed
        // once, here, from the local-time minute.
        pending_[request.identifier] = Pending{request, moment(*request.deliverAt)};
    }
    // A minute that has already begun is shown at once, through the same path as a due one.
    QMetaObject::invokeMethod(this, &DesktopNotificationCenter::deliverDue);
}

std::vector<std::string> DesktopNotificationCenter::pendingRequestIdentifiers() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> identifiers;
    // `pending_` is a std::map, so the identifiers come out sorted, not in the order they were
    // added.
    identifiers.reserve(pending_.size());
    for (const auto& [identifier, pending] : pending_) identifiers.push_back(identifier);
    return identifiers;
}

void DesktopNotificationCenter::removePendingRequests(const std::vector<std::string>& identifiers) {
    {
        std::lock_guard lock(mutex_);
        for (const std::string& identifier : identifiers) pending_.erase(identifier);
    }
    // Rearming after removal stops the timer when nothing is left, or moves it to the next
    // remaining request.
    QMetaObject::invokeMethod(this, &DesktopNotificationCenter::rearm);
}

bool DesktopNotificationCenter::bodyReadsMarkup() const {
    {
        std::lock_guard lock(mutex_);
        // The cached answer comes either from the early asynchronous question or from an earlier
        // blocking one.
        if (readsMarkup_) return *readsMarkup_;
    }
    // The early question has not been answered yet: ask once more and wait a little.
    const QDBusMessage reply = connection_.call(
        QDBusMessage::createMethodCall(service, path, interface, "GetCapabilities"), QDBus::Block, 2000);
    // A failed or empty reply returns false without caching it, so the next call asks the bus
    // again.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    const bool reads = reply.arguments().constFirst().toStringList().contains(QStringLiteral("body-markup"));
    std::lock_guard lock(mutex_);
    readsMarkup_ = reads;
    return reads;
}

std::vector<std::string> DesktopNotificationCenter::deliveredIdentifiers() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> identifiers;
    for (const Shown& shown : shown_) identifiers.push_back(shown.identifier);
    return identifiers;
}

Date DesktopNotificationCenter::moment(const CalendarMinute& minute) {
    const QDateTime local(QDate(minute.year, minute.month, minute.day), QTime(minute.hour, minute.minute),
                          Qt::LocalTime);
    return Date{std::chrono::milliseconds(local.toMSecsSinceEpoch())};
}

// Due entries are only moved out under the lock. `show` and `rearm` take `mutex_` themselves, and
// std::mutex is not recursive, so they must run after the lock is released.
void DesktopNotificationCenter::deliverDue() {
    std::vector<Pending> due;
    {
        std::lock_guard lock(mutex_);
        const Date present = now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.due <= present) {
                due.push_back(std::move(it->second));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The map's order is by identifier, so the entries are sorted by due moment. Equal moments
    // keep the identifier order: "b" due 10:00 is shown before "a" due 10:05.
    std::stable_sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) { return a.due < b.due; });
    for (const Pending& pending : due) show(pending.request);
    rearm();
}

void DesktopNotificationCenter::rearm() {
    std::optional<Date> next;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [identifier, pending] : pending_)
            if (!next || pending.due < *next) next = pending.due;
    }
    if (!next) {
        timer_.stop();
        return;
    }
    // A moment already past gives a negative wait, which is clamped to 0 and fires at once. A
    // request due in 5 minutes (300,000 ms) is capped at 30,000 ms, and the timer simply looks
    // again then.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now());
    timer_.start(std::clamp(wait, std::chrono::milliseconds(0), recheckInterval));
}

QStringList DesktopNotificationCenter::actionsFor(const std::string& categoryIdentifier) const {
    // Pairs of identifier and label, in the order offered; "default" is a click on the notification
    // itself (a key the notification protocol reserves), with no button of its own.
    QStringList actions;
    {
        std::lock_guard lock(mutex_);
        // Only the first category with a matching identifier is used. An unknown category leaves
        // just the "default" entry.
        for (const NotificationCategory& category : categories_) {
            if (category.identifier != categoryIdentifier) continue;
            for (const NotificationAction& action : category.actions) actions << qs(action.identifier) << qs(action.title);
            break;
        }
    }
    actions << QStringLiteral("default") << QString();
    return actions;
}

void DesktopNotificationCenter::show(const NotificationRequest& request) {
    // A replaces id of 0 asks the server for a new notification. A remembered server id makes the
    // server replace the one already on screen for the same identifier.
    uint replaces = 0;
    {
        std::lock_guard lock(mutex_);
        for (const Shown& shown : shown_)
            if (shown.identifier == request.identifier) replaces = shown.serverId;
    }
    QVariantMap hints;
    // Urgency byte 1 is the protocol's "normal" level.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("kobalind"));
    if (request.content.sound == NotificationSound::standard)
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    else
        hints.insert(QStringLiteral("suppress-sound"), true);

    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, "Notify");
    // The arguments follow Notify's order: application name, replaces id, icon (none), summary,
    // body, actions, hints, and -1 for the server's own timeout.
    call << QStringLiteral("Kobalind") << replaces << QString() << displayText(request.content.title)
         << displayText(request.content.body) << actionsFor(request.content.categoryIdentifier) << hints << -1;

    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, identifier = request.identifier, userInfo = request.content.userInfo](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusPendingReply<uint> reply = *w;
                if (reply.isError()) return; // refused or no service: the notification is dropped
                remember(Shown{reply.value(), identifier, userInfo});
            });
}

void DesktopNotificationCenter::remember(Shown shown) {
    std::lock_guard lock(mutex_);
    // Removing matches by server id (a replaced notification keeps its id) and by identifier keeps
    // at most one entry for each. Only then is the new entry appended at the back. The oldest
    // entries beyond `shownLimit` are dropped from the front.
    std::erase_if(shown_, [&](const Shown& s) { return s.serverId == shown.serverId || s.identifier == shown.identifier; });
    shown_.push_back(std::move(shown));
    while (shown_.size() > shownLimit) shown_.pop_front();
}

void DesktopNotificationCenter::onActionInvoked(uint id, const QString& actionKey) {
    std::optional<std::string> tabId;
    {
        std::lock_guard lock(mutex_);
        for (const Shown& shown : shown_) {
            // Only ids this centre remembered count. A known notification without "tabId" still
            // emits, with an empty string.
            if (shown.serverId != id) continue;
            const auto it = shown.userInfo.find("tabId");
            tabId = it == shown.userInfo.end() ? std::string() : it->second;
            break;
        }
    }
    if (!tabId) return; // another program's notification
    emit responded(qs(*tabId), actionKey);
}

void DesktopNotificationCenter::onNotificationClosed(uint id, uint /*reason*/) {
    std::lock_guard lock(mutex_);
    // Once forgotten, the id's later actions are ignored and `deliveredIdentifiers` no longer
    // lists it.
    std::erase_if(shown_, [&](const Shown& s) { return s.serverId == id; });
}

void DesktopNotificationCenter::onPrepareForSleep(bool goingToSleep) {
    // False means the system has resumed: whatever came due during sleep is shown now, and the
    // timer is rearmed from the new present.
    if (!goingToSleep) deliverDue();
}

} // namespace kobalind::app
