// Acting on saved tabs: open, remind, edit, delete, dismiss hints. Edits change the library at once
// on the main thread and name the tabs they touch (see AppModel::Private::mutateTouching).
#include "AppModel.h"

#include "AppModelPrivate.h"

#include <KobalindCore/UseCases/Reminders.h>
#include <KobalindCore/Values/Fmt.h>
#include <KobalindCore/Values/LibraryEdits.h>

#include <QUrl>

#include <unordered_set>

namespace kobalind::app {

namespace {

std::unordered_set<Uuid> idsOf(const std::vector<SavedTab>& tabs) {
    std::unordered_set<Uuid> ids;
    ids.reserve(tabs.size());
    for (const SavedTab& tab : tabs) ids.insert(tab.id);
    return ids;
}

// An address the desktop can take as a URL: absolute, with a scheme, and well-formed.
bool parses(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    return parsed.isValid() && !parsed.scheme().isEmpty();
}

} // namespace

// MARK: - Acting on saved tabs

// Opening goes to the connected browser, through its extension: one tab as a tab of its front
// window, several together in a new window. Only where no browser answers (or it fails) does the
// desktop's default browser get the addresses. An address neither can open (a browser's own page, a
// file, data or a script) is not opened and not marked read; the notice says so, as it says when
// nothing could open the others.
void AppModel::open(const std::vector<SavedTab>& tabs) {
    std::vector<std::string> urls;
    std::unordered_set<Uuid> ids;
    std::vector<std::string> refused;
    for (const SavedTab& tab : tabs) {
        if (parses(tab.url) && BrowserBridge::canReopen(tab.url)) {
            urls.push_back(tab.url);
            ids.insert(tab.id);
        } else {
            refused.push_back(tab.url);
        }
    }
    if (!refused.empty()) {
        setProblemNotice(refused.size() == 1 ? "Nicht ge\xC3\xB6" "ffnet: Kobalind kann \xC2\xAB" + refused.front() +
                                            "\xC2\xBB nicht wieder \xC3\xB6" "ffnen."
                                      : "Nicht ge\xC3\xB6" "ffnet: Kobalind kann " + std::to_string(refused.size()) +
                                            " Adressen nicht wieder \xC3\xB6" "ffnen (Seiten des Browsers, Dateien oder Skripte).");
        d_->noticeSubject.scope = NoticeSubject::Scope::shownList;
    }
    if (urls.empty()) return;

    const Date readAt = now();
    d_->mutateTouching({ids.begin(), ids.end()}, [&](LibraryData& data) { LibraryEdits::markRead(data, ids, readAt); });

    // The browser script, or the desktop's handler, may take a while; the main thread stays free.
    d_->background(
        [bridge = bridge_, urls, connected = link_.connected] {
            // What the browser did not open goes to the desktop's default browser, and only that:
            // a long list goes to the browser in several requests, and one that fails half way has
            // opened the addresses before it.
            std::vector<std::string> left = urls;
            if (connected) {
                try {
                    const ReopenedWindow answer = bridge->reopenTelling(urls, urls.size() >= 2);
                    left.clear();
                    for (std::size_t i = 0; i < urls.size(); ++i)
                        if (i >= answer.opened.size() || !answer.opened[i]) left.push_back(urls[i]);
                } catch (...) {
                    // No browser answers: the desktop's default browser is the way left.
                }
            }
            return left.empty() || bridge->openWithWorkspace(left);
        },
        [](AppModel& model, bool opened) {
            if (!opened)
                model.setProblemNotice("Nicht ge\xC3\xB6" "ffnet: Kein Browser mit der Kobalind-Erweiterung ist verbunden, und "
                                "der Standardbrowser des Desktops liess sich nicht starten.");
        });
}

void AppModel::setReminder(const std::vector<SavedTab>& tabs, Date at) {
    const auto ids = idsOf(tabs);
    d_->mutateTouching({ids.begin(), ids.end()}, [&](LibraryData& data) { LibraryEdits::setReminder(data, ids, at); });
    std::vector<SavedTab> stored;
    for (const SavedTab& tab : library_->data().tabs)
        if (ids.count(tab.id)) stored.push_back(tab);

    setNotice("Erinnerung gesetzt: " + Fmt::full(at));
    d_->noticeSubject.reminder = at;
    d_->noticeSubject.reminderAhead = at > now();
    d_->noticeSubject.confirmedAt = now();
    // The desktop centre answers at once (it keeps future reminders itself), so scheduling here
    // cannot stall the main thread, and a deletion right after finds the reminder to withdraw.
    for (const SavedTab& tab : stored) Reminders::schedule(tab);
}

void AppModel::save(const SavedTab& edited) {
    // One change, one write: the edited fields, and the tab's vector dropped so that the next use of
    // the embedder computes it from the new note.
    d_->mutateTouching({edited.id}, [&](LibraryData& data) { LibraryEdits::applyDetails(data, edited); });
    Reminders::schedule(edited);
}

void AppModel::remove(const SavedTab& tab) {
    Reminders::cancel(tab.id);
    const Uuid id = tab.id;
    d_->mutateTouching({id}, [&](LibraryData& data) { LibraryEdits::removeTab(data, id); });
}

void AppModel::dismissHint(const SavedTab& tab) {
    d_->mutateTouching({}, [&](LibraryData& data) { LibraryEdits::dismissHints(data, tab.id); });
}

} // namespace kobalind::app
