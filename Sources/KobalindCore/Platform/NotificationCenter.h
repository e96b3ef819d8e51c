#pragma once
// The desktop's notification centre as the core sees it: permission, the categories of actions a
// notification offers, adding a request (at once, or at a calendar minute), and the pending requests.
// The app gives the process its centre (Reminders::setNotificationCenter); the command-line tool gives
// none, so it never shows a notification.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

enum class NotificationAuthorization { notDetermined, denied, authorized, provisional, ephemeral };

struct NotificationAction {
    std::string identifier;
    std::string title;
    bool foreground = false;  // choosing it brings the app to the front
    bool destructive = false; // shown as destructive

    friend bool operator==(const NotificationAction&, const NotificationAction&) = default;
};

struct NotificationCategory {
    std::string identifier;
    std::vector<NotificationAction> actions; // in the order offered
    std::vector<std::string> intentIdentifiers;

    friend bool operator==(const NotificationCategory&, const NotificationCategory&) = default;
};

enum class NotificationSound { none, standard };

struct NotificationContent {
    std::string title;
    std::string body;
    NotificationSound sound = NotificationSound::none;
    std::string categoryIdentifier;
    std::map<std::string, std::string> userInfo;

    friend bool operator==(const NotificationContent&, const NotificationContent&) = default;
};

// A moment on the calendar, to the minute, in the local calendar and time zone.
struct CalendarMinute {
    int year = 0;
    int month = 0; // 1-12
    int day = 0;   // 1-31
    int hour = 0;  // 0-23
    int minute = 0;

    friend bool operator==(const CalendarMinute&, const CalendarMinute&) = default;
};

struct NotificationRequest {
    std::string identifier; // adding a request with a pending identifier replaces it
    NotificationContent content;
    std::optional<CalendarMinute> deliverAt; // none: shown at once; never repeating

    friend bool operator==(const NotificationRequest&, const NotificationRequest&) = default;
};

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;

    virtual NotificationAuthorization authorizationStatus() = 0;
    // Asks the user to allow alerts, sounds and badges; true when allowed. May throw: a failed request.
    virtual bool requestAuthorization() = 0;
    // Replaces the whole set of categories.
    virtual void setCategories(const std::vector<NotificationCategory>& categories) = 0;
    // May throw: the centre refused the request.
    virtual void add(const NotificationRequest& request) = 0;
    virtual std::vector<std::string> pendingRequestIdentifiers() = 0;
    // Withdraws pending requests; delivered notifications stay.
    virtual void removePendingRequests(const std::vector<std::string>& identifiers) = 0;
    // True when the centre reads markup in a body (as desktop notification servers with body markup
    // do); bodies handed to it are escaped so that a page title shows as written.
    virtual bool bodyReadsMarkup() const { return false; }
};

// Escapes & < > " ' as character references, so that markup-reading centres show the text as it is.
std::string escapeNotificationMarkup(std::string_view text);

} // namespace kobalind
