#pragma once
// A notification centre for tests: records every call in order, keeps the pending requests like the
// real one (same identifier replaces), and can be told how to answer permission and additions.

#include <KobalindCore/Platform/NotificationCenter.h>

#include <mutex>
#include <string>
#include <vector>

namespace kobalind::test {

class RecordingNotificationCenter : public NotificationCenter {
public:
    enum class RequestAnswer { grant, refuse, fail };

    // How the centre answers.
    NotificationAuthorization status = NotificationAuthorization::authorized;
    RequestAnswer requestAnswer = RequestAnswer::grant; // granting also sets status to authorized
    bool failAdding = false;
    bool readsMarkup = false;

    // What happened: one line per call ("status", "request", "categories", "add reminder-…",
    // "pending", "remove a,b"), the categories last set, and every request handed to add (also refused ones).
    std::vector<std::string> calls;
    std::vector<NotificationCategory> categories;
    std::vector<NotificationRequest> added;
    std::vector<NotificationRequest> pending;

    NotificationAuthorization authorizationStatus() override;
    bool requestAuthorization() override;
    void setCategories(const std::vector<NotificationCategory>& categories) override;
    void add(const NotificationRequest& request) override;
    std::vector<std::string> pendingRequestIdentifiers() override;
    void removePendingRequests(const std::vector<std::string>& identifiers) override;
    bool bodyReadsMarkup() const override { return readsMarkup; }

    std::vector<std::string> pendingIdentifiers() const;
};

} // namespace kobalind::test
