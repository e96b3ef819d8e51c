#include "AppModel.h"

#include "AppModelPrivate.h"

#include <KobalindCore/AI/AI.h>
#include <KobalindCore/UseCases/MCPServer.h>
#include <KobalindCore/Values/DemoData.h>
#include <KobalindCore/Values/Unicode.h>

#include <Kobalind/Services/LoginItem.h>
#include <Kobalind/Services/SettingsFile.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QPointer>

#include <cstdint>
#include <string_view>
#include <utility>

namespace kobalind::app {

namespace {

constexpr auto settingsSleepOptions = "sleepOptions";
// The key the first versions wrote for "browser connected"; kept, so stored settings keep loading.
constexpr auto settingsBrowserConnected = "safariConnected";
constexpr auto settingsDemoMode = "demoMode";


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

AppModel::Private::Private(AppModel* model) : model(model), gate(std::make_shared<MainThreadGate>(model)) {}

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

    connect(&d_->search.pause, &QTimer::timeout, this, [this] { startSearch(); });
    connect(&d_->search.prepareDelay, &QTimer::timeout, this, [this] {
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
    search.index = std::make_shared<const SearchIndex>(model->embedder_);
    vectors = std::make_unique<TabVectors>(model->embedder_);
    model->aiAvailable_ = AIStatus::isAvailable();
    model->launchAtLogin_ = env.loginItem->isEnabled();
}

void AppModel::Private::readStoredState() {
    QSettings& settings = *model->env_.settings;
    // A value that cannot be read gives the defaults; it stays stored until the options are next set.
    const QByteArray stored = settings.value(settingsSleepOptions).toByteArray();
    model->options_ = SleepOptions::decodeOrDefaults(std::string_view(stored.constData(), static_cast<std::size_t>(stored.size())));
    model->link_.connected = settings.value(settingsBrowserConnected, false).toBool();
    model->demoMode_ = settings.value(settingsDemoMode, false).toBool();
    lastSeenProblem = model->libraryProblem();
    if (lastSeenProblem) {
        model->notice_ = libraryProblemNotice(*lastSeenProblem);
        model->noticeIsProblem_ = true;
    }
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
    if (tally.current) tally.lastChange = std::move(tally.editing);
    else tally.lastChange.reset();
    tally.editing = {};
    if (!tally.current) tally.recount(model->library_->data());
    tally.current = false;

    search.prepareDelay.start();
    if (reminders.schedule.started()) {
        if (takingOverFile > 0) reminders.fromFile = true;
        if (!named) reminders.whole = true;
        // Once per turn of the event loop, however many changes a run makes in a row.
        if (!std::exchange(reminders.queued, true))
            QMetaObject::invokeMethod(model, [self = QPointer<AppModel>(model)] {
                    if (self) self->d_->reminders.look(self->library().data().tabs);
                },
                                      Qt::QueuedConnection);
    }
    // Another program's change (a tool's edits through the command line) makes a library other than
    // the one a notice described.
    if (takingOverFile > 0) dropNoticeAbout(NoticeSubject::Scope::library);
    checkNotice();
    // A file read later (another program's write) may be broken too: said once, when it is new.
    std::optional<std::string> problem = model->libraryProblem();
    if (problem != lastSeenProblem) {
        lastSeenProblem = problem;
        if (problem) model->setProblemNotice(libraryProblemNotice(*problem));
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
    d_->search.prepareDelay.stop();
    fillVectors();
    warmSearch();
    // A query typed while the file was read searched the empty stand-in; a pause still running
    // ends in a search over the tabs anyway.
    if (!d_->search.pause.isActive() && !unicode::trimmedHorizontalSpace(query_).empty()) {
        ++d_->search.generation;
        d_->search.stop.request_stop();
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

AppModel::~AppModel() {
    d_->gate->close();
    d_->ending.request_stop();
    d_->search.stop.request_stop();
    d_->sleep.stop.request_stop();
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

// MARK: - Setters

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
    browserlink::LinkState link = link_;
    link.connected = connected;
    setLink(std::move(link));
    env_.settings->setValue(settingsBrowserConnected, link_.connected);
    env_.settings->sync();
}

void AppModel::setDemoMode(bool on) {
    if (demoMode_ != on) {
        demoMode_ = on;
        emit demoModeChanged();
        emit changed();
    }
    // Demo mode does not ask the browser: what it last said about it no longer holds.
    if (on) clearLinkMessage();
    env_.settings->setValue(settingsDemoMode, demoMode_);
    env_.settings->sync();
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
