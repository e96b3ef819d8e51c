// Acting on saved tabs (open, remind, edit, delete, dismiss hints), project hints, the chat, and the
// library's upkeep (demo data, regrouping, emptying, context folders, login item).
//
// Edits change the library at once on the main thread. Work that can take long (grouping, the daily
// hint check over a large library, chat answers) runs on the model's pool over a copy, and its
// result is merged into the library as it is when the work ends, so edits made meanwhile stay.
// Emptying the library moves `libraryEpoch` on: a result computed from the library before it was
// emptied is dropped, never stored.
#include "AppModel.h"

#include "AppModelPrivate.h"

#include <Kobalind/Services/LoginItem.h>

#include <KobalindCore/Text/ContextHints.h>
#include <KobalindCore/UseCases/ContextReader.h>
#include <KobalindCore/Text/TopicClusterer.h>
#include <KobalindCore/UseCases/Reminders.h>
#include <KobalindCore/UseCases/SleepRun.h>
#include <KobalindCore/Values/DemoData.h>
#include <KobalindCore/Values/Fmt.h>
#include <KobalindCore/Values/LibraryEdits.h>

#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kobalind::app {

namespace {

constexpr std::string_view noNewHints = "Keine neuen Hinweise: kein ungelesener Tab passt zu deinen Projekten.";
constexpr std::int64_t demoHints = 2;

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

bool isLineBreak(std::string_view s, std::size_t& length) {
    if (!s.empty() && (s[0] == '\n' || s[0] == '\r' || s[0] == '\v' || s[0] == '\f')) return length = 1, true;
    if (s.size() >= 2 && s.substr(0, 2) == "\xC2\x85") return length = 2, true;                                // U+0085
    if (s.size() >= 3 && (s.substr(0, 3) == "\xE2\x80\xA8" || s.substr(0, 3) == "\xE2\x80\xA9")) return length = 3, true; // U+2028/9
    return false;
}

// White space and line breaks removed at both ends.
std::string trimmed(std::string text) {
    for (;;) {
        std::string next = trimmedHorizontalSpace(text);
        std::size_t n = 0;
        while (isLineBreak(next, n)) next.erase(0, n);
        for (bool again = true; again;) {
            again = false;
            for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
                if (next.size() < len) continue;
                std::size_t m = 0;
                if (isLineBreak(std::string_view(next).substr(next.size() - len), m) && m == len) {
                    next.erase(next.size() - len);
                    again = true;
                    break;
                }
            }
        }
        if (next == text) return next;
        text = std::move(next);
    }
}

// The library order's first tab per id.
std::unordered_map<Uuid, const SavedTab*> tabsById(const LibraryData& data) {
    std::unordered_map<Uuid, const SavedTab*> byId;
    byId.reserve(data.tabs.size());
    for (const SavedTab& tab : data.tabs) byId.emplace(tab.id, &tab);
    return byId;
}

// A copy of a large library costs one reference per tab, which at 100,000 tabs holds the main thread
// for tens of milliseconds: the copy for work on the pool is taken a slice of tabs per turn of the
// event loop instead, and taken again from the start when the library changed between two turns.
// `done` gets the copy and the library's change count it stands for; nothing, when the model went.
constexpr std::size_t tabsPerSlice = 10'000;

struct SlicedCopy {
    std::shared_ptr<LibraryData> copy;
    std::size_t next = 0;
    std::uint64_t takenAt = 0;
    std::function<void(AppModel&, std::shared_ptr<LibraryData>, std::uint64_t)> done;
};

void continueCopy(const QPointer<AppModel>& self, const std::shared_ptr<SlicedCopy>& state) {
    if (!self) return;
    const Library& library = self->library();
    const LibraryData& data = library.data();
    if (!state->copy || state->takenAt != library.changeCount()) {
        state->copy = std::make_shared<LibraryData>();
        state->copy->tabs.reserve(data.tabs.size());
        state->next = 0;
        state->takenAt = library.changeCount();
    }
    const std::size_t end = std::min(data.tabs.size(), state->next + tabsPerSlice);
    for (; state->next < end; ++state->next) state->copy->tabs.appendShared(data.tabs, state->next);
    if (state->next < data.tabs.size()) {
        QTimer::singleShot(0, self.data(), [self, state] { continueCopy(self, state); });
        return;
    }
    // Everything but the tabs (each of these copies in a moment or shares its value).
    LibraryData& copy = *state->copy;
    copy.version = data.version;
    copy.windows = data.windows;
    copy.topics = data.topics;
    copy.context = data.context;
    copy.hints = data.hints;
    copy.embeddings = data.embeddings;
    copy.embedderKind = data.embedderKind;
    copy.topicsByAI = data.topicsByAI;
    copy.lastHintDay = data.lastHintDay;
    state->done(*self, std::move(state->copy), state->takenAt);
}

void copyInSlices(AppModel& model, std::function<void(AppModel&, std::shared_ptr<LibraryData>, std::uint64_t)> done) {
    auto state = std::make_shared<SlicedCopy>();
    state->done = std::move(done);
    continueCopy(QPointer<AppModel>(&model), state);
}

// A hint generation over a copy of the library: the copy after the engine (vectors refreshed, new
// hints appended), the new hints, and the library's change count when the copy was taken.
struct HintRun {
    LibraryData data;
    std::vector<Hint> hints;
    std::uint64_t takenAt = 0;
    std::vector<std::size_t> positions; // of each hint's tab in the copy (the copy's size for none)
};

// The position of the first tab with this id, or the size for none.
std::size_t positionOf(const LibraryData& data, const Uuid& id) {
    const TabList& tabs = data.tabs;
    for (std::size_t i = 0; i < tabs.size(); ++i)
        if (tabs[i].id == id) return i;
    return tabs.size();
}

HintRun findHints(LibraryData copy, const std::shared_ptr<Embedder>& embedder, std::int64_t max, std::uint64_t takenAt) {
    const std::vector<ProjectText> projects = ContextReader::projects(copy.context);
    std::vector<Hint> hints = HintEngine(embedder).generateHints(copy, projects, max);
    std::vector<std::size_t> positions;
    for (const Hint& hint : hints) positions.push_back(positionOf(copy, hint.tabId));
    return HintRun{std::move(copy), std::move(hints), takenAt, std::move(positions)};
}

// The tab with this id in the library as it is now: looked for where the run found it first (the
// library has mostly not moved since; touching one tab rather than a walk over a large library), else
// the first one by a walk over the whole library.
const SavedTab* tabWithId(const LibraryData& data, const Uuid& id, std::size_t position) {
    if (position < data.tabs.size() && data.tabs[position].id == id) return &data.tabs[position];
    const std::size_t found = positionOf(data, id);
    return found < data.tabs.size() ? &data.tabs[found] : nullptr;
}

// Stores a generation into the library as it is now: the refreshed vectors of unchanged tabs, and
// each new hint whose tab is still there, still unread and has no hint yet (one made meanwhile wins).
// Returns the hints kept. `unchanged`: the library has not changed since the run's copy was taken.
std::vector<Hint> storeHints(LibraryData& current, const HintRun& run, const std::string& dayKey, bool unchanged) {
    // Walking the whole library to take the vectors over is left out where it has nothing to do: the
    // cache is the very one the run saw (it computed no vector), or nothing changed meanwhile, so the
    // run's cache is the library's cache with the new vectors in it.
    const bool sameCache =
        current.embeddings.sameAs(run.data.embeddings) && current.embedderKind == run.data.embedderKind;
    if (!sameCache && unchanged) {
        current.embeddings = run.data.embeddings;
        current.embedderKind = run.data.embedderKind;
    } else if (!sameCache) {
        SleepRun::storeGrouping(current, run.data, false);
    }
    std::unordered_set<Uuid> hinted;
    for (const Hint& hint : current.hints) hinted.insert(hint.tabId);
    std::vector<Hint> kept;
    for (std::size_t k = 0; k < run.hints.size(); ++k) {
        const Hint& hint = run.hints[k];
        const SavedTab* tab = tabWithId(current, hint.tabId, run.positions[k]);
        if (!tab || tab->readAt || !hinted.insert(hint.tabId).second) continue;
        current.hints.push_back(hint);
        kept.push_back(hint);
    }
    current.lastHintDay = dayKey;
    return kept;
}

void postHints(const std::vector<Hint>& hints, const HintRun& run, const LibraryData& data) {
    for (const Hint& hint : hints) {
        const auto k = static_cast<std::size_t>(
            std::find_if(run.hints.begin(), run.hints.end(), [&](const Hint& h) { return h.id == hint.id; }) -
            run.hints.begin());
        const std::size_t position = k < run.positions.size() ? run.positions[k] : data.tabs.size();
        if (const SavedTab* tab = tabWithId(data, hint.tabId, position)) Reminders::postHint(hint, *tab);
    }
}

// Stores the run's hints and posts them; the caller sets the notice (noticeNewHints).
std::vector<Hint> storeHintRun(AppModel& model, const HintRun& run, const std::string& day, bool notify) {
    std::vector<Hint> kept;
    const bool unchanged = model.library().changeCount() == run.takenAt;
    model.library().mutate([&](LibraryData& data) { kept = storeHints(data, run, day, unchanged); });
    if (notify) postHints(kept, run, model.library().data());
    return kept;
}

void storeDemo(AppModel& model, LibraryData demo) {
    // The demo data replaces every tab, window, topic, hint and vector; the user context is the one
    // of now (changed in the context window meanwhile, perhaps), with the demo text where it has none.
    UserContext context = model.library().data().context;
    if (context.freeText.empty()) context.freeText = std::string(DemoData::contextFreeText);
    demo.context = std::move(context);
    const std::size_t tabs = demo.tabs.size(), windows = demo.windows.size();
    const std::optional<Uuid> firstTopic = demo.topics.empty() ? std::nullopt : std::optional(demo.topics.front().id);
    model.library().replace(std::move(demo));
    model.setDemoMode(true);
    if (firstTopic) model.setSelection(SidebarSelection::topic(*firstTopic));
    model.setNotice("Beispiel-Daten geladen: " + std::to_string(tabs) + " Tabs in " + std::to_string(windows) +
                    " Fenstern.");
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
    if (!refused.empty())
        setNotice(refused.size() == 1 ? "Nicht ge\xC3\xB6" "ffnet: Kobalind kann \xC2\xAB" + refused.front() +
                                            "\xC2\xBB nicht wieder \xC3\xB6" "ffnen."
                                      : "Nicht ge\xC3\xB6" "ffnet: Kobalind kann " + std::to_string(refused.size()) +
                                            " Adressen nicht wieder \xC3\xB6" "ffnen (Seiten des Browsers, Dateien oder Skripte).");
    if (urls.empty()) return;

    const Date readAt = now();
    d_->mutateTouching({ids.begin(), ids.end()}, [&](LibraryData& data) { LibraryEdits::markRead(data, ids, readAt); });

    // The browser script, or the desktop's handler, may take a while; the main thread stays free.
    d_->background(
        [bridge = bridge_, urls, connected = browserConnected_] {
            if (connected) {
                try {
                    bridge->reopen(urls, urls.size() >= 2);
                    return true;
                } catch (...) {
                    // No browser answers: the desktop's default browser is the way left.
                }
            }
            return bridge->openWithWorkspace(urls);
        },
        [](AppModel& model, bool opened) {
            if (!opened)
                model.setNotice("Nicht ge\xC3\xB6" "ffnet: Kein Browser mit der Kobalind-Erweiterung ist verbunden, und "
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

std::vector<Hint> AppModel::hintRows() const {
    const auto byId = tabsById(library_->data());
    std::vector<Hint> rows;
    for (const Hint& hint : library_->data().hints)
        if (!hint.dismissed && byId.count(hint.tabId)) rows.push_back(hint);
    return rows;
}

// MARK: - Project hints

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

void AppModel::dailyHintCheck() {
    if (libraryLoading()) return; // the next tick checks again
    const UserContext& context = library_->data().context;
    if (context.folderPaths.empty() && context.freeText.empty()) return;
    const Date present = now();
    if (Reminders::calendarMinute(present).hour < context.hintHour) return;
    const std::string day = Fmt::dayKey(present);
    if (library_->data().lastHintDay == day) return;
    // A check still running (a large library takes a while) is today's check; a tick that comes
    // meanwhile must not start a second one.
    if (d_->hintCheckDay) return;

    d_->hintCheckDay = day;
    const std::uint64_t epoch = d_->libraryEpoch;
    copyInSlices(*this, [day, epoch](AppModel& model, std::shared_ptr<LibraryData> copy, std::uint64_t takenAt) {
        model.d_->background(
            [copy = std::move(copy), embedder = model.embedder_, takenAt] {
                const std::int64_t max = copy->context.hintsPerDay;
                return findHints(std::move(*copy), embedder, max, takenAt);
            },
            [day, epoch](AppModel& model, HintRun run) {
                model.d_->hintCheckDay.reset();
                // Emptied meanwhile, or today's generation was run by hand meanwhile: nothing to add.
                if (model.d_->libraryEpoch != epoch || model.library().data().lastHintDay == day) return;
                model.d_->noticeNewHints(storeHintRun(model, run, day, true));
            });
    });
}

void AppModel::generateHints(bool notify, std::function<void(int)> done) {
    if (libraryLoading()) {
        whenLoaded([this, notify, done] { generateHints(notify, done); });
        return;
    }
    const std::string day = Fmt::dayKey(now());
    const std::uint64_t epoch = d_->libraryEpoch;
    // Reading the project folders and computing missing vectors takes seconds over a large library:
    // it runs on the pool over a copy, and the hints are merged into the library as it is then.
    copyInSlices(*this, [day, epoch, notify, done = std::move(done)](AppModel& model, std::shared_ptr<LibraryData> copy,
                                                                     std::uint64_t takenAt) mutable {
        model.d_->background(
            [copy = std::move(copy), embedder = model.embedder_, takenAt] {
                const std::int64_t max = copy->context.hintsPerDay;
                return findHints(std::move(*copy), embedder, max, takenAt);
            },
            [day, epoch, notify, done = std::move(done)](AppModel& model, HintRun run) {
                // Emptied meanwhile: the hints of tabs that are gone are not wanted.
                int found = 0;
                if (model.d_->libraryEpoch == epoch) {
                    const std::vector<Hint> kept = storeHintRun(model, run, day, notify);
                    found = static_cast<int>(kept.size());
                    model.d_->noticeNewHints(kept);
                }
                if (done) done(found);
            });
    });
}

// MARK: - Chat

void AppModel::ask(const std::string& question) {
    std::string text = trimmed(question);
    if (text.empty() || chatBusy_) return;

    std::vector<ChatMessage> chat = chat_;
    chat.push_back(ChatMessage{Uuid::random(), ChatMessage::Role::user, text, {}, false});
    setChat(std::move(chat));
    setChatBusy(true);

    d_->background(
        [copy = std::make_shared<const LibraryData>(library_->data()), embedder = embedder_, text = std::move(text)] {
            return Chat(embedder).answer(text, *copy);
        },
        [](AppModel& model, ChatAnswer answer) {
            std::vector<ChatMessage> chat = model.chat_;
            chat.push_back(ChatMessage{Uuid::random(), ChatMessage::Role::assistant, answer.text, std::move(answer.cards),
                                       answer.byAI});
            model.setChat(std::move(chat));
            model.setChatBusy(false);
        });
}

// MARK: - Library upkeep

bool AppModel::canLoadDemoData() const { return !sleepStage_.isRunning(); }

void AppModel::loadDemoData() {
    // The demo data replaces every saved tab, also those a run has just stored and is about to close.
    if (!canLoadDemoData()) return;
    if (libraryLoading()) {
        whenLoaded([this] { loadDemoData(); });
        return;
    }
    const std::uint64_t epoch = d_->libraryEpoch;
    d_->background(
        [embedder = embedder_, present = now(), context = library_->data().context] {
            LibraryData demo = DemoData::library(present);
            demo.context = context;
            if (demo.context.freeText.empty()) demo.context.freeText = std::string(DemoData::contextFreeText);
            TopicClusterer(*embedder).cluster(demo, true);
            HintEngine(embedder).generateHints(demo, ContextReader::projects(demo.context), demoHints);
            return demo;
        },
        // Emptied meanwhile: the user wanted nothing stored.
        [epoch](AppModel& model) { return model.d_->libraryEpoch == epoch; },
        [](AppModel& model, LibraryData demo) { storeDemo(model, std::move(demo)); });
}

void AppModel::regroupTopics() {
    if (libraryLoading()) {
        whenLoaded([this] { regroupTopics(); });
        return;
    }
    // The snapshot shares the tabs with the library, so taking it costs pointers (over a few turns of
    // the event loop); the grouping (and the copies of the tabs whose topic it changes) is done on the pool.
    copyInSlices(*this, [epoch = d_->libraryEpoch](AppModel& model, std::shared_ptr<LibraryData> copy, std::uint64_t) {
        model.d_->background(
            [before = std::shared_ptr<const LibraryData>(std::move(copy)), embedder = model.embedder_] {
                auto grouped = std::make_shared<LibraryData>(*before);
                TopicClusterer(*embedder).cluster(*grouped, true);
                return std::make_pair(before, grouped);
            },
            [epoch](AppModel& model) { return model.d_->libraryEpoch == epoch; },
            [](AppModel& model, std::pair<std::shared_ptr<const LibraryData>, std::shared_ptr<LibraryData>> run) {
                // Named, not bound: clang 14 cannot capture structured bindings in the lambda below.
                const std::shared_ptr<const LibraryData>& before = run.first;
                const std::shared_ptr<LibraryData>& grouped = run.second;
                // Merged, not replaced: edits, deletions and new tabs of the meantime stay.
                model.library().mutate([&](LibraryData& current) {
                    SleepRun::storeGrouping(current, *before, *grouped, true);
                });
                const auto& topics = model.library().data().topics;
                if (!topics.empty()) model.setSelection(SidebarSelection::topic(topics.front().id));
            });
    });
}

void AppModel::clearLibrary() {
    if (libraryLoading()) {
        whenLoaded([this] { clearLibrary(); });
        return;
    }
    ++d_->libraryEpoch;
    // A sleep run that goes on after this would store its tabs into the emptied library, or close
    // tabs in the browser that are no longer saved anywhere.
    if (sleepStage_.isRunning()) cancelSleep();
    LibraryData empty;
    empty.context = library_->data().context;
    library_->replace(std::move(empty));
    setSelection(SidebarSelection::all());
}

void AppModel::addContextFolder(const std::string& path) {
    library_->mutate([&](LibraryData& data) {
        auto& folders = data.context.folderPaths;
        if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.push_back(path);
    });
}

void AppModel::removeContextFolder(const std::string& path) {
    library_->mutate([&](LibraryData& data) { std::erase(data.context.folderPaths, path); });
}

void AppModel::updateContext(const std::function<void(UserContext&)>& change) {
    library_->mutate([&](LibraryData& data) { change(data.context); });
}

void AppModel::setLaunchAtLogin(bool on) {
    if (const std::optional<std::string> error = env_.loginItem->setEnabled(on))
        setNotice("Beim Anmelden starten: " + *error);
    setLaunchAtLoginState(env_.loginItem->isEnabled());
}

} // namespace kobalind::app
