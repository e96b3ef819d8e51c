#include "AppModel.h"

#include "AppModelPrivate.h"
#include "ProbeStamps.h"
#include "TabLister.h"

#include <KobalindCore/AI/AI.h>
#include <KobalindCore/Text/SearchIndex.h>
#include <KobalindCore/UseCases/MCPServer.h>
#include <KobalindCore/System/Assert.h>
#include <KobalindCore/System/Parallel.h>
#include <KobalindCore/Values/DemoData.h>
#include <KobalindCore/Values/Fmt.h>

#include <Kobalind/Services/LoginItem.h>
#include <Kobalind/Services/SettingsFile.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <chrono>
#include <cstdint>
#include <time.h>
#include <exception>
#include <string_view>
#include <utility>

namespace kobalind::app {

namespace {

constexpr auto settingsSleepOptions = "sleepOptions";
// The key the first versions wrote for "browser connected"; kept, so stored settings keep loading.
constexpr auto settingsBrowserConnected = "safariConnected";
constexpr auto settingsDemoMode = "demoMode";

constexpr int searchPauseMs = 200;
// How long the library must stay unchanged before the search index stems what changed: a sleep
// run changes it many times in a row.
constexpr int searchPrepareDelayMs = 1000;
constexpr int searchLimit = 60;

// Length in bytes of the horizontal space character at the start of `s` (tab or a Unicode space
// separator), or 0. Line breaks are not space here.
std::size_t spaceAt(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s[0] == ' ' || s[0] == '\t') return 1;
    if (s.size() >= 2 && b(0) == 0xC2 && b(1) == 0xA0) return 2; // U+00A0
    if (s.size() >= 3) {
        const unsigned c0 = b(0), c1 = b(1), c2 = b(2);
        if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
        if (c0 == 0xE2 && c1 == 0x80 && (c2 >= 0x80 && c2 <= 0x8A)) return 3; // U+2000-U+200A
        if (c0 == 0xE2 && c1 == 0x80 && c2 == 0xAF) return 3;                 // U+202F
        if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
        if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
    }
    return 0;
}

std::size_t spaceBefore(std::string_view s) {
    for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}})
        if (s.size() >= len && spaceAt(s.substr(s.size() - len)) == len) return len;
    return 0;
}

std::vector<SavedTab> copies(const std::vector<const SavedTab*>& refs) {
    std::vector<SavedTab> out;
    out.reserve(refs.size());
    for (const SavedTab* tab : refs) out.push_back(*tab);
    return out;
}

std::string libraryProblemNotice(const std::string& problem) { return "Bibliothek nicht lesbar: " + problem; }

// Changes of the library's value that happen while one of these lives came from its file: another
// program's write, read by a reload or merged into a save. The library hands such values over only
// in its completions, which run in the functions it posts (libraryPost) or inside
// reloadIfChangedOnDisk; the app's own changes never run there. Main thread only.
int takingOverFile = 0;
struct FileTakeover {
    FileTakeover() { ++takingOverFile; }
    ~FileTakeover() { --takingOverFile; }
    FileTakeover(const FileTakeover&) = delete;
    FileTakeover& operator=(const FileTakeover&) = delete;
};

} // namespace

std::string trimmedHorizontalSpace(std::string_view text) {
    while (std::size_t n = spaceAt(text)) text.remove_prefix(n);
    while (std::size_t n = spaceBefore(text)) text.remove_suffix(n);
    return std::string(text);
}

std::size_t hashValue(const SidebarSelection& selection) noexcept {
    std::size_t seed = std::hash<int>{}(static_cast<int>(selection.kind));
    if (selection.carriesId()) detail::hashCombine(seed, std::hash<Uuid>{}(selection.id));
    return seed;
}

// MARK: - Gate to the main thread

bool MainThreadGate::call(std::function<void()> job) {
    struct State {
        bool finished = false;
        bool ran = false;
    };
    auto state = std::make_shared<State>();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
    }
    // The gate outlives every worker that calls it (the model waits for its pool before it goes).
    QMetaObject::invokeMethod(
        context_,
        [this, state, job = std::move(job)] {
            bool closed;
            {
                std::lock_guard lock(mutex_);
                closed = closed_;
            }
            if (!closed) job();
            std::lock_guard lock(mutex_);
            state->ran = !closed;
            state->finished = true;
            done_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return state->finished || closed_; });
    return state->ran;
}

void MainThreadGate::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    done_.notify_all();
}

AppModel::Private::Private(AppModel* model) : model(model), gate(std::make_shared<MainThreadGate>(model)) {
    searchPause.setSingleShot(true);
    searchPause.setTimerType(Qt::PreciseTimer);
    searchPause.setInterval(searchPauseMs);
    searchPrepareDelay.setSingleShot(true);
    searchPrepareDelay.setInterval(searchPrepareDelayMs);
}

// MARK: - Construction

AppModel::AppModel(std::shared_ptr<Library> library, std::shared_ptr<Embedder> embedder, AppEnvironment env,
                   QObject* parent)
    : QObject(parent), library_(std::move(library)), embedder_(std::move(embedder)), env_(std::move(env)),
      d_(std::make_unique<Private>(this)) {
    d_->fillEnvironment();
    d_->readStoredState();

    QPointer<AppModel> self(this);
    // Every save sets lastError anew; only a different text is news for the views.
    d_->lastSeenError = library_->lastError();
    d_->libraryObserver = library_->addObserver([self](Library::Event event) {
        if (self) self->d_->libraryEvent(event);
    });
    d_->tally.recount(library_->data());

    connect(&d_->searchPause, &QTimer::timeout, this, [this] { startSearch(); });
    connect(&d_->searchPrepareDelay, &QTimer::timeout, this, [this] {
        fillVectors();
        warmSearch();
    });

    if (library_->isLoaded()) {
        d_->afterLoadDone = true;
        if (!library_->data().topics.empty()) setSelection(SidebarSelection::topic(library_->data().topics.front().id));
        fillVectors();
        warmSearch();
    }
}

void AppModel::Private::fillEnvironment() {
    AppEnvironment& env = model->env_;
    if (!env.now) env.now = [] { return kobalind::dateNow(); };
    model->bridge_ = env.bridge ? env.bridge : std::make_shared<BrowserBridge>();
    if (!env.loginItem) env.loginItem = std::make_shared<AutostartLoginItem>();
    if (!env.settings) {
        ownedSettings = SettingsFile::open();
        env.settings = ownedSettings.get();
    }
    searchIndex = std::make_shared<const SearchIndex>(model->embedder_);
    vectors = std::make_unique<TabVectors>(model->embedder_);
    model->aiAvailable_ = AIStatus::isAvailable();
    model->launchAtLogin_ = env.loginItem->isEnabled();
}

void AppModel::Private::readStoredState() {
    QSettings& settings = *model->env_.settings;
    // A value that cannot be read gives the defaults; it stays stored until the options are next set.
    const QByteArray stored = settings.value(settingsSleepOptions).toByteArray();
    model->options_ = SleepOptions::decodeOrDefaults(std::string_view(stored.constData(), static_cast<std::size_t>(stored.size())));
    model->browserConnected_ = settings.value(settingsBrowserConnected, false).toBool();
    model->demoMode_ = settings.value(settingsDemoMode, false).toBool();
    lastSeenProblem = model->libraryProblem();
    if (lastSeenProblem) model->notice_ = libraryProblemNotice(*lastSeenProblem);
}

void AppModel::Private::libraryEvent(Library::Event event) {
    switch (event) {
    case Library::Event::dataWillChange:
        if (!libraryChanging) {
            libraryChanging = true;
            libraryReads.willChange();
        }
        return;
    case Library::Event::dataDidChange:
        if (libraryChanging) {
            libraryChanging = false;
            libraryReads.didChange();
        }
        libraryDataDidChange();
        return;
    case Library::Event::lastErrorDidChange:
        if (lastSeenError == model->library_->lastError()) return;
        lastSeenError = model->library_->lastError();
        emit model->libraryChanged();
        emit model->changed();
        return;
    case Library::Event::lastErrorWillChange:
        return;
    // Vectors computed for the tabs: the searches reading the value start again, nothing else changes.
    case Library::Event::vectorsWillChange:
        libraryReads.willChange();
        return;
    case Library::Event::vectorsDidChange:
        libraryReads.didChange();
        return;
    }
}

void AppModel::Private::libraryDataDidChange() {
    // An edit of the model counted its own change; any other change is counted anew.
    const bool named = tally.current;
    if (tally.current) lastTabChange = std::move(editing);
    else lastTabChange.reset();
    editing = {};
    if (!tally.current) tally.recount(model->library_->data());
    tally.current = false;

    searchPrepareDelay.start();
    if (reminders.started()) {
        if (takingOverFile > 0) remindersFromFile = true;
        if (!named) remindersWhole = true;
        // Once per turn of the event loop, however many changes a run makes in a row.
        if (!std::exchange(remindersQueued, true))
            QMetaObject::invokeMethod(model, [self = QPointer<AppModel>(model)] { if (self) self->d_->lookAtReminders(); },
                                      Qt::QueuedConnection);
    }
    checkNotice();
    // A file read later (another program's write) may be broken too: said once, when it is new.
    std::optional<std::string> problem = model->libraryProblem();
    if (problem != lastSeenProblem) {
        lastSeenProblem = problem;
        if (problem) model->setNotice(libraryProblemNotice(*problem));
    }

    const bool justLoaded = !afterLoadDone && model->library_->isLoaded();
    if (justLoaded) {
        afterLoadDone = true;
        // Before the views hear of the library: they list the first topic rather than first every tab.
        const LibraryData& data = model->library_->data();
        if (model->selection_ == SidebarSelection::all() && !data.topics.empty())
            model->setSelection(SidebarSelection::topic(data.topics.front().id));
    }
    emit model->libraryChanged();
    emit model->changed();
    // Not from inside the library's notification: what waited for the load changes the library.
    if (justLoaded)
        QMetaObject::invokeMethod(model, [self = QPointer<AppModel>(model)] { if (self) self->libraryDidLoad(); },
                                  Qt::QueuedConnection);
}

// The rest of what construction does for a library that is there at once (the observer has chosen the
// first topic), and what was asked for meanwhile.
void AppModel::libraryDidLoad() {
    d_->searchPrepareDelay.stop();
    fillVectors();
    warmSearch();
    // A query typed while the file was read searched the empty stand-in; a pause still running
    // ends in a search over the tabs anyway.
    if (!d_->searchPause.isActive() && !trimmedHorizontalSpace(query_).empty()) {
        ++d_->searchGeneration;
        d_->searchStop.request_stop();
        startSearch();
    }
    emit libraryLoaded();
    for (auto& work : std::exchange(d_->afterLoad, {})) work();
}

void AppModel::whenLoaded(std::function<void()> work) {
    if (library_->isLoaded()) {
        work();
        return;
    }
    d_->afterLoad.push_back(std::move(work));
}

// The first search over a library would have to stem every tab, which takes seconds for a large
// one; the index does that in the background at launch and after changes, so that a typed query
// answers as fast as later ones. A change of the library interrupts a pass (what it did is kept);
// it then goes on over the new value. Runs on the main thread.
void AppModel::warmSearch() {
    if (library_->data().tabs.empty()) return;
    if (d_->searchPreparing.exchange(true)) {
        d_->searchPrepareAgain = true;
        return;
    }
    d_->pool.start([library = library_, d = d_.get(), index = d_->searchIndex, ending = d_->ending.get_token()] {
        while (true) {
            d->searchPrepareAgain = false;
            bool whole = false;
            while (!whole && !ending.stop_requested()) {
                d->libraryReads.read([&](std::stop_token change) {
                    std::stop_source both;
                    std::stop_callback onChange(change, [&] { both.request_stop(); });
                    std::stop_callback onEnd(ending, [&] { both.request_stop(); });
                    whole = index->prepare(library->data(), both.get_token(), library->changeCount());
                });
                // What the pass let go of is freed outside its turn, so a change never waits for it.
                index->releaseLeftovers();
            }
            if (whole) ++d->searchPreparedPasses;
            d->searchPreparing = false;
            // A request that came while this pass ran, unless a new pass took it up meanwhile.
            if (ending.stop_requested() || !d->searchPrepareAgain.exchange(false) || d->searchPreparing.exchange(true))
                return;
        }
    });
}

AppModel::~AppModel() {
    d_->gate->close();
    d_->ending.request_stop();
    d_->searchStop.request_stop();
    d_->runStop.request_stop();
    // Searches read the library in place until they end; the observer guards that until then.
    d_->pool.waitForDone();
    library_->removeObserver(d_->libraryObserver);
    if (d_->libraryChanging) d_->libraryReads.didChange();
}

Date AppModel::now() const { return env_.now(); }

Library::Post AppModel::libraryPost() {
    return [](std::function<void()> completion) {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app,
                [completion = std::move(completion)] {
                    const FileTakeover takeover;
                    completion();
                },
                Qt::QueuedConnection);
    };
}

void AppModel::reloadIfChangedOnDisk() {
    const FileTakeover takeover;
    library_->reloadIfChangedOnDisk();
}

void AppModel::followReminders() { d_->reminders.start(library_->data().tabs, kobalind::dateNow()); }

void AppModel::Private::lookAtReminders() {
    remindersQueued = false;
    const TabList& tabs = model->library().data().tabs;
    const std::vector<ReminderSchedule::Edit> edits = std::exchange(reminderEdits, {});
    const bool whole = std::exchange(remindersWhole, false);
    if (std::exchange(remindersFromFile, false)) reminders.follow(tabs, kobalind::dateNow());
    else if (whole) reminders.remember(tabs, kobalind::dateNow());
    else reminders.remember(edits, kobalind::dateNow()); // a pass over every tab would take longer than a frame
}

// MARK: - Setters

void AppModel::setSelection(const SidebarSelection& selection) {
    if (selection_ == selection && selection_.id == selection.id) return;
    selection_ = selection;
    emit selectionChanged();
    emit changed();
}

void AppModel::setQuery(const std::string& query) {
    if (query_ != query) {
        query_ = query;
        emit queryChanged();
        emit changed();
    }
    scheduleSearch();
}

void AppModel::setSearchResults(std::vector<SavedTab> results) {
    if (searchResults_ == results) return;
    searchResults_ = std::move(results);
    emit searchResultsChanged();
    emit changed();
}

void AppModel::setDetailTab(const std::optional<SavedTab>& tab) {
    if (detailTab_ == tab) return;
    detailTab_ = tab;
    emit detailTabChanged();
    emit changed();
}

void AppModel::setSleepStage(const SleepStage& stage) {
    if (sleepStage_ == stage) return;
    sleepStage_ = stage;
    emit sleepStageChanged();
    emit changed();
    // A run that went through has talked to the browser (or did not need it): an earlier complaint
    // about the browser no longer holds.
    if (std::holds_alternative<SleepStage::Done>(stage.value)) setBrowserMessage(std::nullopt);
}

void AppModel::setOptions(const SleepOptions& options) {
    if (!(options_ == options)) {
        options_ = options;
        emit optionsChanged();
        emit changed();
    }
    saveOptions();
}

void AppModel::saveOptions() {
    const std::string json = options_.encode();
    env_.settings->setValue(settingsSleepOptions, QByteArray(json.data(), static_cast<qsizetype>(json.size())));
    env_.settings->sync();
}

void AppModel::setBrowserConnected(bool connected) {
    if (browserConnected_ != connected) {
        browserConnected_ = connected;
        emit browserConnectedChanged();
        emit changed();
    }
    env_.settings->setValue(settingsBrowserConnected, browserConnected_);
    env_.settings->sync();
}

void AppModel::setLiveCount(std::optional<int> tabs, std::optional<int> windows) {
    if (liveTabs_ == tabs && liveWindows_ == windows) return;
    liveTabs_ = tabs;
    liveWindows_ = windows;
    emit liveCountChanged();
    emit changed();
}

void AppModel::setBrowserMessage(const std::optional<std::string>& message) {
    if (browserMessage_ == message) return;
    browserMessage_ = message;
    emit browserMessageChanged();
    emit changed();
}

void AppModel::setBrowserName(const std::string& name) {
    if (browserName_ == name) return;
    browserName_ = name;
    emit changed();
}

std::string AppModel::openInBrowserText() const {
    if (browserConnected_ && !demoMode_ && liveTabs_ && !browserName_.empty())
        return "In " + browserName_ + " \xC3\xB6" "ffnen";
    return "Im Browser \xC3\xB6" "ffnen";
}

void AppModel::setDemoMode(bool on) {
    if (demoMode_ != on) {
        demoMode_ = on;
        emit demoModeChanged();
        emit changed();
    }
    // Demo mode does not ask the browser: what it last said about it no longer holds.
    if (on) setBrowserMessage(std::nullopt);
    env_.settings->setValue(settingsDemoMode, demoMode_);
    env_.settings->sync();
}

void AppModel::setChat(std::vector<ChatMessage> chat) {
    if (chat_ == chat) return;
    chat_ = std::move(chat);
    emit chatChanged();
    emit changed();
}

void AppModel::setChatBusy(bool busy) {
    if (chatBusy_ == busy) return;
    chatBusy_ = busy;
    emit chatBusyChanged();
    emit changed();
}

std::optional<std::string> AppModel::libraryProblem() const {
    const auto& problem = library_->loadProblem();
    if (!problem) return std::nullopt;
    if (problem->brokenCopy)
        return "Die Datei ist beschädigt; eine Kopie davon liegt unter «" + problem->brokenCopy->string() + "».";
    return problem->failure.value_or("Die Datei konnte nicht gelesen werden.");
}

void AppModel::setNotice(const std::optional<std::string>& notice) {
    d_->noticeSubject = {};
    if (notice_ == notice) return;
    notice_ = notice;
    emit noticeChanged();
    emit changed();
}

void AppModel::dropStaleNotice() { d_->checkNotice(); }

void AppModel::Private::checkNotice() {
    if (!model->notice_) return;
    const LibraryData& data = model->library().data();
    if (const std::optional<Date> at = noticeSubject.reminder) {
        // A reminder set for a moment already past is confirmed until it is moved or removed; one set
        // ahead until its moment has come, when its own notification speaks.
        const bool come = noticeSubject.reminderAhead && *at <= model->now();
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

void AppModel::setLaunchAtLoginState(bool on) {
    if (launchAtLogin_ == on) return;
    launchAtLogin_ = on;
    emit launchAtLoginChanged();
    emit changed();
}

// MARK: - What the views show of the library

void AppModel::Private::Tally::add(const SavedTab& tab, int sign) {
    if (tab.reminderAt) {
        counts.reminders += sign;
        if (sign > 0) reminderDates.insert(*tab.reminderAt);
        else if (const auto it = reminderDates.find(*tab.reminderAt); it != reminderDates.end()) reminderDates.erase(it);
    }
    if (!tab.note.empty()) counts.notes += sign;
    if (tab.isDemo) counts.demoTabs += sign;
}

void AppModel::Private::Tally::recount(const LibraryData& data) {
    // Reading every tab is the whole cost at 100,000 tabs (each sits in a box of its own, so the pass
    // waits on memory): runs of tabs are counted on the shared threads at once, the main thread among
    // them, and their parts added up in order.
    constexpr std::size_t run = 4096;
    struct Part {
        LibraryCounts counts;
        std::vector<Date> reminders;
    };
    const TabList& tabs = data.tabs;
    std::vector<Part> parts((tabs.size() + run - 1) / run);
    parallel::forEachIndex(parts.size(), [&](std::size_t index) {
        Part& part = parts[index];
        const std::size_t end = std::min(tabs.size(), (index + 1) * run);
        for (std::size_t at = index * run; at < end; ++at) {
            const SavedTab& tab = tabs[at];
            if (tab.reminderAt) part.reminders.push_back(*tab.reminderAt);
            if (!tab.note.empty()) ++part.counts.notes;
            if (tab.isDemo) ++part.counts.demoTabs;
        }
    }, 1);
    counts = {};
    std::vector<Date> dates;
    for (Part& part : parts) {
        counts.notes += part.counts.notes;
        counts.demoTabs += part.counts.demoTabs;
        dates.insert(dates.end(), part.reminders.begin(), part.reminders.end());
    }
    counts.reminders = static_cast<std::int64_t>(dates.size());
    // Sorted first, the dates go in at the end one after the other: no search per date.
    std::sort(dates.begin(), dates.end());
    reminderDates.clear();
    for (const Date& date : dates) reminderDates.insert(reminderDates.end(), date);
    counts.tabs = static_cast<std::int64_t>(tabs.size());
    recountHints(data);
}

void AppModel::Private::Tally::recountHints(const LibraryData& data) {
    counts.openHints = static_cast<std::int64_t>(
        std::count_if(data.hints.begin(), data.hints.end(), [](const Hint& hint) { return !hint.dismissed; }));
}

const AppModel::LibraryCounts& AppModel::libraryCounts() const {
    KOBALIND_ASSERT(d_->tally.counts.tabs == static_cast<std::int64_t>(library_->data().tabs.size()),
                    "the counts follow every change of the library");
    return d_->tally.counts;
}

std::int64_t AppModel::remindersToday() const {
    // Every reminder before the start of tomorrow: those before now, and those later today. One look
    // at the calendar, however many reminders lie near.
    const std::multiset<Date>& dates = d_->tally.reminderDates;
    return static_cast<std::int64_t>(std::distance(dates.begin(), dates.lower_bound(Fmt::nextDayStart(now()))));
}

const std::optional<AppModel::TabChange>& AppModel::lastTabChange() const { return d_->lastTabChange; }

AppModel::DueReminders AppModel::dueReminders(Date at) const {
    DueReminders out;
    const std::multiset<Date>& dates = d_->tally.reminderDates;
    const auto after = dates.upper_bound(at);
    out.due = static_cast<std::int64_t>(std::distance(dates.begin(), after));
    if (after != dates.end()) out.next = *after;
    return out;
}

const Topic* AppModel::topic(const Uuid& id) const {
    const auto& topics = library_->data().topics;
    const auto it = std::find_if(topics.begin(), topics.end(), [&](const Topic& t) { return t.id == id; });
    return it == topics.end() ? nullptr : &*it;
}

const SavedWindow* AppModel::window(const Uuid& id) const {
    const auto& windows = library_->data().windows;
    const auto it = std::find_if(windows.begin(), windows.end(), [&](const SavedWindow& w) { return w.id == id; });
    return it == windows.end() ? nullptr : &*it;
}

std::unique_ptr<TabLister> AppModel::lister(const SidebarSelection& selection) const {
    return std::make_unique<TabLister>(library_->data(), selection);
}

TabList AppModel::sharedTabs(const std::vector<std::size_t>& positions) const {
    const TabList& tabs = library_->data().tabs;
    TabList held;
    held.reserve(positions.size());
    for (const std::size_t at : positions) held.appendShared(tabs, at);
    return held;
}

// MARK: - Tab lists

std::vector<const SavedTab*> AppModel::tabRefs(const SidebarSelection& selection) const {
    Private::ListMemo& memo = d_->lastList;
    if (memo.valid && memo.libraryChange == library_->changeCount() && memo.selection == selection &&
        memo.selection.id == selection.id)
        return memo.refs;
    memo.refs = listRefs(selection);
    memo.selection = selection;
    memo.libraryChange = library_->changeCount();
    memo.valid = true;
    return memo.refs;
}

std::vector<const SavedTab*> AppModel::listRefs(const SidebarSelection& selection) const {
    const LibraryData& data = library_->data();
    TabLister lister(data, selection);
    while (!lister.step(data.tabs.size() + 1)) {}
    std::vector<const SavedTab*> out;
    out.reserve(lister.positions().size());
    for (const std::size_t at : lister.positions()) out.push_back(&data.tabs[at]);
    return out;
}

std::vector<SavedTab> AppModel::tabs(const SidebarSelection& selection) const { return copies(tabRefs(selection)); }

std::vector<const SavedTab*> AppModel::visibleTabRefs() const {
    if (query_.empty()) return tabRefs(selection_);
    std::vector<const SavedTab*> out;
    out.reserve(searchResults_.size());
    for (const SavedTab& tab : searchResults_) out.push_back(&tab);
    return out;
}

std::vector<SavedTab> AppModel::visibleTabs() const {
    if (query_.empty()) return tabs(selection_);
    return searchResults_;
}

std::optional<Hint> AppModel::hint(const SavedTab& tab) const {
    for (const Hint& hint : library_->data().hints)
        if (!hint.dismissed && hint.tabId == tab.id) return hint;
    return std::nullopt;
}

// MARK: - Search

void AppModel::scheduleSearch() {
    ++d_->searchGeneration; // whatever is pending or running is stale from here on
    d_->searchStop.request_stop();
    d_->searchPause.stop();
    if (trimmedHorizontalSpace(query_).empty()) {
        setSearchResults({});
        return;
    }
    d_->searchPause.start();
}

namespace {

std::int64_t threadCpuNs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Lives as long as one search's task on the pool: when it ends, a probe outside the process learns the
// search's own time on the pool thread, and the probe hook hears of it.
class SearchTaskEnd {
  public:
    SearchTaskEnd(const std::function<void(const std::string&)>& hook, const std::string& query)
        : hook_(hook), query_(query) {}
    SearchTaskEnd(const SearchTaskEnd&) = delete;
    SearchTaskEnd& operator=(const SearchTaskEnd&) = delete;
    ~SearchTaskEnd() {
        if (ProbeStamps::enabled()) {
            const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began_).count();
            const double cpu = static_cast<double>(threadCpuNs() - cpuBegan_) / 1e6;
            ProbeStamps::stamp("search cpu_ms=" + std::to_string(cpu) + " wall_ms=" + std::to_string(wall) + " " + query_);
        }
        if (hook_) hook_(query_);
    }

  private:
    const std::function<void(const std::string&)>& hook_;
    const std::string& query_;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    std::int64_t cpuBegan_ = threadCpuNs();
};

} // namespace

std::optional<std::vector<SavedTab>> AppModel::Private::search(const SearchTask& task) {
    if (task.before) task.before(task.query);
    const SearchTaskEnd end(task.after, task.query);
    std::optional<std::vector<SavedTab>> results;
    for (bool whole = false; !whole;) {
        if (task.newer.stop_requested() || searchGeneration.load() != task.generation) return results;
        whole = libraryReads.read([&](std::stop_token change) {
            std::stop_source both;
            std::stop_callback onChange(change, [&] { both.request_stop(); });
            std::stop_callback onNewer(task.newer, [&] { both.request_stop(); });
            results = task.index->search(task.query, task.library->data(), searchLimit, both.get_token(),
                                         task.library->changeCount(), task.missing);
        });
        task.index->releaseLeftovers();
    }
    if (task.newer.stop_requested()) results.reset();
    return results;
}

void AppModel::startSearch() {
    const std::uint64_t generation = d_->searchGeneration;
    d_->searchStop = std::stop_source();
    // While the vectors the file lacked are on their way, the search scores with those that are
    // ready; once they are all there, the query is searched again (see vectorsFilled).
    const SearchIndex::MissingVectors missing = d_->vectors->coming ? SearchIndex::MissingVectors::leftOut
                                                                    : SearchIndex::MissingVectors::computed;
    if (d_->vectors->coming) d_->vectors->searchedMeanwhile = true;
    // The library's value is read in place, not copied: a copy of a large library would stall the
    // main thread longer than a frame. A library change meanwhile stops the scan and it starts again
    // over the changed value; a newer query stops it for good.
    d_->background(
        [d = d_.get(), task = Private::SearchTask{generation, query_, library_, d_->searchIndex, d_->searchStop.get_token(),
                                                  missing, d_->beforeSearch, d_->afterSearch}] { return d->search(task); },
        [generation](AppModel& model) { return model.d_->searchGeneration == generation; },
        [](AppModel& model, std::optional<std::vector<SavedTab>> results) {
            if (results) model.setSearchResults(std::move(*results));
        });
}

// MARK: - Reading the library from the pool

bool LibraryReadGuard::read(const std::function<void(std::stop_token)>& read) {
    std::stop_source stop;
    {
        std::unique_lock lock(mutex_);
        turn_.wait(lock, [&] { return changing_ == 0; });
        ++readers_;
        active_.push_back(&stop);
    }
    read(stop.get_token());
    std::lock_guard lock(mutex_);
    std::erase(active_, &stop);
    --readers_;
    turn_.notify_all();
    return !stop.stop_requested();
}

void LibraryReadGuard::willChange() {
    std::unique_lock lock(mutex_);
    ++changing_;
    for (std::stop_source* reader : active_) reader->request_stop();
    turn_.wait(lock, [&] { return readers_ == 0; });
}

void LibraryReadGuard::didChange() {
    std::lock_guard lock(mutex_);
    --changing_;
    turn_.notify_all();
}

// MARK: - Browser connection and live count

// Both ask the browser on the pool, whether it runs as well as how many tabs it has: the running
// check reads the simulated browser's state file or asks the extension's host, and either may be
// slow or large. The window stays free meanwhile; the answer arrives on the model's thread.
void AppModel::connectBrowser() {
    setBrowserMessage(std::nullopt);
    countTabs(true);
}

void AppModel::refreshLiveCount() {
    if (!browserConnected_) return;
    if (sleepStage_.isRunning()) return;
    countTabs(false);
}

void AppModel::countTabs(bool connecting) {
    const std::uint64_t epoch = d_->liveCountEpoch;
    struct Count {
        bool running = false;
        std::optional<BrowserTabCount> count;
        std::string error;
        std::string browser;
    };
    d_->background(
        [bridge = bridge_, hook = d_->afterCount] {
            Count result;
            result.running = bridge->isBrowserRunning();
            if (!result.running) result.error = bridge->notRunningError().errorDescription();
            if (result.running) {
                try {
                    result.count = bridge->countTabs();
                } catch (...) {
                    result.error = describeFailure(std::current_exception());
                }
            }
            result.browser = bridge->browserName();
            if (hook) hook();
            return result;
        },
        [epoch, connecting](AppModel& model, Count result) {
            model.setBrowserName(result.browser);
            if (!result.running) {
                if (connecting) {
                    model.setBrowserMessage(result.error);
                } else {
                    model.setLiveCount(std::nullopt, std::nullopt);
                    model.setBrowserMessage(std::string("Kein Browser mit der Kobalind-Erweiterung ist ge\xC3\xB6" "ffnet."));
                }
                return;
            }
            if (!result.count) {
                model.setBrowserMessage(result.error);
                return;
            }
            // A count that began before a sleep run closed tabs would bring back the old number.
            if (model.d_->liveCountEpoch == epoch) model.setLiveCount(result.count->tabs, result.count->windows);
            if (connecting) {
                model.setBrowserConnected(true);
                model.setDemoMode(false);
            } else {
                model.setBrowserMessage(std::nullopt);
            }
        });
}

std::string AppModel::aiStatusLine() const { return AIStatus::description(); }

AppModel::OpenCounts AppModel::demoSnapshotCounts() {
    OpenCounts counts;
    for (const BrowserWindow& window : DemoData::browserSnapshot()) {
        ++counts.windows;
        counts.tabs += static_cast<std::int64_t>(window.tabs.size());
    }
    return counts;
}

std::string AppModel::mcpConfigBlock(std::string_view cliPath) { return MCPServer::claudeConfigSnippet(cliPath); }

} // namespace kobalind::app
