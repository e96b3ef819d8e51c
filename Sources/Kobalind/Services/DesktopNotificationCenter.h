#pragma once
// The core's notification centre on a Linux desktop: the freedesktop notification service
// (org.freedesktop.Notifications, protocol version 1.2) on the session bus.
//
// The service only shows notifications now; it has no calendar. So this centre keeps the requests
// that are due later itself (identifier, minute, content) and shows each when its minute has come:
// a timer runs to the next due request, never longer than `recheckInterval`, so a wake from suspend
// or a change of the clock is noticed within that time; logind's PrepareForSleep signal on the
// system bus, where there is one, makes it look at once after a wake. Pending requests live as long
// as the process: reminders show while the app runs, and the app schedules them again at launch.
//
// There is no permission prompt on the desktop: permission counts as granted. A click on an action
// (or on the notification itself, action "default") is passed on as `responded` with the request's
// "tabId" user info; closing a notification is not passed on.
//
// Thread-safe: the NotificationCenter operations may be called from any thread; timers, the bus
// calls and the signal run on the thread the centre lives on (the main thread). Hand it to the core
// with Reminders::setNotificationCenter, and take it back (set none) before the application object
// is destroyed.

#include <KobalindCore/Platform/NotificationCenter.h>
#include <KobalindCore/Values/CoreTypes.h>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kobalind::app {

class DesktopNotificationCenter final : public QObject, public NotificationCenter {
    Q_OBJECT
  public:
    using Clock = std::function<Date()>;

    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";
    static constexpr const char* interface = "org.freedesktop.Notifications";
    static constexpr std::chrono::milliseconds recheckInterval{30'000};

    // `clock` tells the present moment (default: the system clock); tests pass their own.
    explicit DesktopNotificationCenter(QDBusConnection connection = QDBusConnection::sessionBus(), Clock clock = {},
                                       QObject* parent = nullptr);
    ~DesktopNotificationCenter() override;

    // True when the notification service is on the bus (running or activatable) and the environment
    // does not hold KOBALIND_NO_NOTIFICATIONS. Asks the bus daemon; never throws.
    bool isUsable() const;

    // Makes a centre on the session bus and hands it to the core when it is usable; none otherwise
    // (the core then shows nothing).
    static std::shared_ptr<DesktopNotificationCenter> installIfUsable();

    // NotificationCenter.
    NotificationAuthorization authorizationStatus() override; // always authorized
    bool requestAuthorization() override;                     // always true, asks nobody
    void setCategories(const std::vector<NotificationCategory>& categories) override;
    // A request without a minute is shown at once; one with a minute is kept until that minute has
    // come (a minute that has already begun: at once). Never throws; a refused call is dropped.
    void add(const NotificationRequest& request) override;
    std::vector<std::string> pendingRequestIdentifiers() override;
    void removePendingRequests(const std::vector<std::string>& identifiers) override;
    // True when the service said it reads markup in bodies ("body-markup" among its capabilities).
    bool bodyReadsMarkup() const override;

    // Identifiers of the notifications on screen (shown and not reported closed), oldest first.
    std::vector<std::string> deliveredIdentifiers() const;

    // The minute as a moment, in the local time zone.
    static Date moment(const CalendarMinute& minute);

  public slots:
    // Shows every pending request whose minute has come and sets the timer to the next one.
    void deliverDue();

  signals:
    // The user chose `actionIdentifier` ("OPEN", "LATER", "DISMISS", or "default" for a click on the
    // notification) on a notification of this centre; `tabId` is its "tabId" user info ("" if none).
    void responded(const QString& tabId, const QString& actionIdentifier);

  private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);
    void onPrepareForSleep(bool goingToSleep);

  private:
    struct Pending {
        NotificationRequest request;
        Date due;
    };
    struct Shown {
        uint serverId = 0;
        std::string identifier;
        std::map<std::string, std::string> userInfo;
    };

    Date now() const;
    void show(const NotificationRequest& request); // on the centre's thread
    void rearm();                                  // on the centre's thread
    QStringList actionsFor(const std::string& categoryIdentifier) const;
    void remember(Shown shown);

    QDBusConnection connection_;
    Clock clock_;
    QTimer timer_;

    mutable std::mutex mutex_; // guards everything below
    std::vector<NotificationCategory> categories_;
    std::map<std::string, Pending> pending_;
    std::deque<Shown> shown_; // what is on screen, oldest first; bounded
    mutable std::optional<bool> readsMarkup_;
};

} // namespace kobalind::app
