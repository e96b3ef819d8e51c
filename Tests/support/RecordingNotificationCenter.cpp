/*
 * A fake notification centre for tests. Each override first appends one line to calls, then acts
 * on the fields the test has set. pending mirrors a real centre, where adding an identifier again
 * replaces the earlier request.
 */
#include "RecordingNotificationCenter.h"

#include <algorithm>
#include <stdexcept>

namespace kobalind::test {

NotificationAuthorization RecordingNotificationCenter::authorizationStatus() {
    calls.push_back("status");
    return status;
}

// grant and refuse also update status, so a later authorizationStatus call sees the answer. fail
// throws and leaves status unchanged.
bool RecordingNotificationCenter::requestAuthorization() {
    calls.push_back("request");
    switch (requestAnswer) {
    case RequestAnswer::grant:
        status = NotificationAuthorization::authorized;
        return true;
    case RequestAnswer::refuse:
        status = NotificationAuthorization::denied;
        return false;
    case RequestAnswer::fail:
        throw std::runtime_error("authorisation request failed");
    }
    return false;
}

void RecordingNotificationCenter::setCategories(const std::vector<NotificationCategory>& newCategories) {
    calls.push_back("categories");
    categories = newCategories;
}

// The request lands in added before failAdding is checked, so refused requests appear there but
// never in pending. Erasing and then pushing moves a re-added identifier to the end.
void RecordingNotificationCenter::add(const NotificationRequest& request) {
    calls.push_back("add " + request.identifier);
    added.push_back(request);
    if (failAdding) throw std::runtime_error("request refused");
    std::erase_if(pending, [&](const NotificationRequest& r) { return r.identifier == request.identifier; });
    pending.push_back(request);
}

std::vector<std::string> RecordingNotificationCenter::pendingRequestIdentifiers() {
    calls.push_back("pending");
    return pendingIdentifiers();
}

void RecordingNotificationCenter::removePendingRequests(const std::vector<std::string>& identifiers) {
    std::string line = "remove ";
    // The identifiers are joined by commas with no spaces: {"a","b"} gives "remove a,b", and an
    // empty list gives "remove ". Identifiers that are not pending are ignored.
    for (std::size_t i = 0; i < identifiers.size(); ++i) line += (i ? "," : "") + identifiers[i];
    calls.push_back(line);
    std::erase_if(pending, [&](const NotificationRequest& r) {
        return std::find(identifiers.begin(), identifiers.end(), r.identifier) != identifiers.end();
    });
}

// Unlike pendingRequestIdentifiers, this adds nothing to calls, so tests can inspect pending
// without disturbing the call record. Identifiers come out in the order they were added.
std::vector<std::string> RecordingNotificationCenter::pendingIdentifiers() const {
    std::vector<std::string> out;
    for (const auto& r : pending) out.push_back(r.identifier);
    return out;
}

} // namespace kobalind::test
