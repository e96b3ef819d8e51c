// The library's upkeep: demo data, regrouping, emptying, context folders, the login item.
//
// Work that can take long (grouping, the demo data) runs on the model's pool over a copy, and its
// result is merged into the library as it is when the work ends, so edits made meanwhile stay.
// Emptying the library moves `libraryEpoch` on: a result computed from the library before it was
// emptied is dropped, never stored.
#include "AppModel.h"

#include "AppModelPrivate.h"
#include "SlicedCopy.h"

#include <Kobalind/Services/LoginItem.h>

#include <KobalindCore/Text/ContextHints.h>
#include <KobalindCore/Text/TopicClusterer.h>
#include <KobalindCore/UseCases/ContextReader.h>
#include <KobalindCore/UseCases/SleepRun.h>
#include <KobalindCore/Values/DemoData.h>

#include <algorithm>

namespace kobalind::app {

namespace {

constexpr std::int64_t demoHints = 2;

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

void AppModel::setLaunchAtLoginState(bool on) {
    if (launchAtLogin_ == on) return;
    launchAtLogin_ = on;
    emit launchAtLoginChanged();
    emit changed();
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
        [](AppModel& model, LibraryData demo) {
            storeDemo(model, std::move(demo));
            // The notice describes the library as loaded: it goes once a run or another program changes that.
            model.d_->noticeSubject.scope = NoticeSubject::Scope::library;
        });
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
        setProblemNotice("Beim Anmelden starten: " + *error);
    setLaunchAtLoginState(env_.loginItem->isEnabled());
}

} // namespace kobalind::app
