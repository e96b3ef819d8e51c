// The notice line, and the checks that clear or recount it once what it reports no longer holds.
#include "AppModel.h"

#include "AppModelPrivate.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kobalind::app {

namespace {

constexpr std::string_view noNewHints = "Keine neuen Hinweise: kein ungelesener Tab passt zu deinen Projekten.";

} // namespace

std::optional<std::string> AppModel::libraryProblem() const {
    const auto& problem = library_->loadProblem();
    if (!problem) return std::nullopt;
    if (problem->brokenCopy)
        return "Die Datei ist beschädigt; eine Kopie davon liegt unter «" + problem->brokenCopy->string() + "».";
    return problem->failure.value_or("Die Datei konnte nicht gelesen werden.");
}

void AppModel::setNotice(const std::optional<std::string>& notice) { showNotice(notice, false); }

void AppModel::setProblemNotice(const std::string& notice) { showNotice(notice, true); }

void AppModel::showNotice(const std::optional<std::string>& notice, bool problem) {
    d_->noticeSubject = {};
    problem = problem && notice.has_value();
    if (notice_ == notice && noticeIsProblem_ == problem) return;
    notice_ = notice;
    noticeIsProblem_ = problem;
    emit noticeChanged();
    emit changed();
}

void AppModel::Private::dropNoticeAbout(NoticeSubject::Scope scope) {
    if (model->notice_ && noticeSubject.scope == scope) model->setNotice(std::nullopt);
}

void AppModel::dropStaleNotice() { d_->checkNotice(); }

void AppModel::Private::checkNotice() {
    if (!model->notice_) return;
    const LibraryData& data = model->library().data();
    if (const std::optional<Date> at = noticeSubject.reminder) {
        // A reminder set for a moment already past is confirmed until it is moved or removed; one set
        // ahead until its moment has come, when its own notification speaks. Neither stands longer
        // than a confirmation does.
        const Date now = model->now();
        const bool come = noticeSubject.reminderAhead && *at <= now;
        const bool old = noticeSubject.confirmedAt && now - *noticeSubject.confirmedAt >= NoticeSubject::confirmationLife;
        if (old) {
            model->setNotice(std::nullopt);
            return;
        }
        const bool kept = std::any_of(data.tabs.begin(), data.tabs.end(),
                                      [&](const SavedTab& tab) { return tab.reminderAt == at; });
        if (come || !kept) model->setNotice(std::nullopt);
        return;
    }
    if (noticeSubject.hints.empty()) return;
    // The counted hints that are still open, and then whether their tabs are still there: a pass over
    // the few hints, and one over the tabs that ends once it has seen them all.
    const std::unordered_set<Uuid> counting(noticeSubject.hints.begin(), noticeSubject.hints.end());
    std::unordered_map<Uuid, Uuid> tabOf; // open counted hint -> its tab
    for (const Hint& hint : data.hints)
        if (!hint.dismissed && counting.count(hint.id)) tabOf.emplace(hint.id, hint.tabId);
    std::unordered_set<Uuid> missing;
    for (const auto& [hint, tab] : tabOf) missing.insert(tab);
    for (auto it = data.tabs.begin(); it != data.tabs.end() && !missing.empty(); ++it) missing.erase(it->id);
    std::vector<Uuid> counted = noticeSubject.hints;
    std::erase_if(counted, [&](const Uuid& id) {
        const auto open = tabOf.find(id);
        return open == tabOf.end() || missing.count(open->second);
    });
    if (counted.size() == noticeSubject.hints.size()) return;
    if (counted.empty()) {
        model->setNotice(std::nullopt);
        return;
    }
    model->setNotice(std::to_string(counted.size()) + " neue Hinweise.");
    noticeSubject.hints = std::move(counted);
}

void AppModel::Private::noticeNewHints(const std::vector<Hint>& found) {
    if (found.empty()) {
        model->setNotice(std::string(noNewHints));
        return;
    }
    std::vector<Uuid> counted = noticeSubject.hints; // a count the user has not acknowledged yet
    for (const Hint& hint : found) counted.push_back(hint.id);
    model->setNotice(std::to_string(counted.size()) + " neue Hinweise.");
    noticeSubject.hints = std::move(counted);
    // Of an earlier count, those dealt with meanwhile drop out at once.
    checkNotice();
}

} // namespace kobalind::app
