// The sleep run: the model's own checks on the main thread, then the core's SleepRun on the model's
// pool (whose reading step finds out whether the browser runs at all, off the main thread). The
// run reaches the library only through the main thread; its stages come back as queued calls and
// are dropped once the run was cancelled or a newer run started.
#include "AppModel.h"

#include "AppModelPrivate.h"

#include <KobalindCore/UseCases/SleepRun.h>

#include <QPointer>

#include <algorithm>
#include <variant>

namespace kobalind::app {

void AppModel::sleepAllTabs() {
    if (sleepStage_.isRunning()) return;
    // The run adds only tabs the library does not hold yet: it needs the whole library.
    if (libraryLoading()) {
        whenLoaded([this] { sleepAllTabs(); });
        return;
    }
    const bool demo = demoMode_;
    if (!demo) {
        if (!link_.connected) {
            // Names the button as the popover does.
            const std::string named = link_.name();
            setSleepStage(SleepStage::failed(
                named.empty()
                    ? std::string("Verbinde zuerst den Browser (Knopf \xC2\xAB" "Browser verbinden\xC2\xBB) oder schalte im Men\xC3\xBC "
                                  "Hilfe den Demo-Modus ein.")
                    : "Verbinde zuerst " + named + " (Knopf \xC2\xAB" + link_.connectLabel() +
                          "\xC2\xBB) oder schalte im Men\xC3\xBC Hilfe den Demo-Modus ein."));
            return;
        }
        // Whether the browser runs is not asked here: that reads its state or waits for its host.
        // The run's reading step asks the bridge first, on the pool, and ends the run as failed with
        // the bridge's "not running" description before any script is made.
    }

    const std::uint64_t generation = ++d_->sleep.counter;
    d_->sleep.generation = generation;
    d_->sleep.stop = std::stop_source();
    // Until this run has read, its labels name no browser: not the one an earlier run or count met.
    sleepBrowser_.clear();
    // The library the demo's notice describes is about to change.
    d_->dropNoticeAbout(NoticeSubject::Scope::library);
    setSleepStage(SleepStage::reading());

    auto gate = d_->gate;
    auto library = library_;
    QPointer<AppModel> model(this);
    // After the library was emptied the run stores nothing more (it is cancelled there as well).
    SleepRun::LibraryAccess access = [gate, library, model, epoch = d_->libraryEpoch](const std::function<void(Library&)>& job) {
        bool current = false;
        const bool reached = gate->call([&] {
            current = model && model->d_->libraryEpoch == epoch;
            if (current) job(*library);
        });
        return reached && current;
    };
    auto run = std::make_shared<SleepRun>(embedder_, demo ? SleepSources::demo() : SleepSources::browser(bridge_),
                                          std::move(access), options_, env_.now);
    // The run copies the library on its own thread, while changes on the main thread wait for it.
    run->setReader([library, d = d_.get()](const std::function<void(const LibraryData&)>& read) {
        d->libraryReads.read([&](std::stop_token) { read(library->data()); }); // a copy is quick to finish
        return true;
    });
    if (d_->sleep.configure) d_->sleep.configure(*run);

    QPointer<AppModel> self(this);
    // Every report is handed to the main thread; there only the current run may publish it.
    const auto isCurrent = [generation](AppModel& model) { return model.d_->sleep.generation == generation; };
    SleepRun::Callbacks callbacks;
    callbacks.stage = [self, isCurrent](const SleepStage& stage) {
        Private::post(self, isCurrent, [stage](AppModel& model) {
            if (model.sleepStage_.isRunning()) model.setSleepStage(stage);
        });
    };
    // Tabs closed by a script that has started count also when the run was cancelled meanwhile.
    // The count falls by the tabs closed at once; then the browser is counted again, since windows
    // went with their last tab, tabs stayed open and the user may have opened or closed others.
    callbacks.closed = [self](std::int64_t closed, std::int64_t total) {
        Private::post(self, [](AppModel&) { return true; }, [closed, total](AppModel& model) {
            ++model.d_->browser.epoch;
            const std::optional<int> tabs = model.liveTabs();
            const std::int64_t before = tabs ? *tabs : total;
            model.setLiveCount(static_cast<int>(std::max<std::int64_t>(0, before - closed)), model.liveWindows());
            if (model.link_.connected) model.countTabs(false);
        });
    };
    callbacks.read = [self, isCurrent](const std::string& browser) {
        Private::post(self, isCurrent, [browser](AppModel& model) {
            if (model.sleepBrowser_ == browser) return;
            model.sleepBrowser_ = browser;
            emit model.changed();
        });
    };

    d_->background([run, callbacks, stop = d_->sleep.stop.get_token()] { return run->run(stop, callbacks); }, isCurrent,
                   [](AppModel& model, SleepRun::Result result) {
                       // A failed run may have lost its browser: the count it started from no longer
                       // holds. It is unknown until the browser is counted again, and the link says
                       // what happened.
                       if (std::holds_alternative<SleepStage::Failed>(result.stage.value) && model.link_.connected) {
                           ++model.d_->browser.epoch; // a count begun before brings back nothing
                           model.setLiveCount(std::nullopt, std::nullopt);
                           model.countTabs(false);
                       }
                       if (!result.firstTopic || !std::holds_alternative<SleepStage::Done>(result.stage.value)) return;
                       model.setSelection(SidebarSelection::topic(*result.firstTopic));
                   });
}

void AppModel::cancelSleep() {
    d_->sleep.stop.request_stop();
    d_->sleep.generation = 0;
    setSleepStage(SleepStage::idle());
}


void AppModel::setSleepStage(const SleepStage& stage) {
    if (sleepStage_ == stage) return;
    sleepStage_ = stage;
    emit sleepStageChanged();
    emit changed();
    // A run that went through has talked to the browser (or did not need it): an earlier complaint
    // about the browser no longer holds.
    if (std::holds_alternative<SleepStage::Done>(stage.value)) clearLinkMessage();
}

} // namespace kobalind::app
