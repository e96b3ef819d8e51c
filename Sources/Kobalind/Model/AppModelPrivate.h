#pragma once
// The model's private bookkeeping, shared by the source files of AppModel. Not for views.

#include "AppModel.h"
#include "BrowserConnection.h"
#include "LibraryReadGuard.h"
#include "LibrarySearch.h"
#include "LibraryTally.h"
#include "LibraryViewState.h"
#include "MainThreadGate.h"
#include "NoticeBoard.h"
#include "ReminderFollower.h"
#include "SleepRunner.h"
#include "TabVectors.h"

#include <QPointer>
#include <QThreadPool>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

namespace kobalind::app {

struct AppModel::Private {
    explicit Private(AppModel* model);

    // Construction: the environment's defaults for what it left open, and the state kept in the settings.
    void fillEnvironment();
    void readStoredState();
    // The library observer, and what a change of its value sets off.
    void libraryEvent(Library::Event event);
    void libraryDataDidChange();

    // The one way the model works in the background: `work` runs on the model's pool, and its result
    // is handed to `deliver(model, result)` on the model's thread, unless by then the model is gone or
    // `current(model)` says a newer request (a newer query, an emptied library, a newer run) has made
    // the result worthless. `work` may return nothing; `deliver` then takes the model only.
    template <class Work, class Current, class Deliver>
    void background(Work work, Current current, Deliver deliver) {
        pool.start([self = QPointer<AppModel>(model), work = std::move(work), current = std::move(current),
                    deliver = std::move(deliver)]() mutable {
            using Result = std::invoke_result_t<Work&>;
            if constexpr (std::is_void_v<Result>) {
                work();
                post(self, std::move(current), std::move(deliver));
            } else {
                auto result = std::make_shared<Result>(work());
                post(self, std::move(current), [deliver = std::move(deliver), result](AppModel& model) mutable {
                    deliver(model, std::move(*result));
                });
            }
        });
    }
    template <class Work, class Deliver>
    void background(Work work, Deliver deliver) {
        background(std::move(work), [](AppModel&) { return true; }, std::move(deliver));
    }

    // The second half of background(), for work that reports from threads of its own (a sleep run's
    // stages): `deliver(model)` runs on the model's thread while the model lives and `current` agrees.
    template <class Current, class Deliver>
    static void post(QPointer<AppModel> self, Current current, Deliver deliver) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, current = std::move(current), deliver = std::move(deliver)]() mutable {
                if (self && current(*self)) deliver(*self);
            },
            Qt::QueuedConnection);
    }

    AppModel* model;

    std::unique_ptr<QSettings> ownedSettings; // when the environment named none

    Library::ObserverId libraryObserver = 0;
    // Asked for while the library was still loading; run in order once it is there.
    std::vector<std::function<void()>> afterLoad;
    bool afterLoadDone = false; // libraryDidLoad has run
    // Pool threads read the library's value in place through it (see LibraryReadGuard).
    LibraryReadGuard libraryReads;
    bool libraryChanging = false; // main thread only: between "will change" and "did change"
    std::optional<std::string> lastSeenError;
    std::optional<std::string> lastSeenProblem; // libraryProblem() as last told

    // Background work of the model (search, counts, sleep runs). Destroying it waits for its tasks.
    QThreadPool pool;
    std::shared_ptr<MainThreadGate> gate;
    std::stop_source ending; // requested when the model goes: background work ends early

    // The rooms of the model's work, each in its own file.
    LibrarySearch search;
    // The vectors the library's file did not hold, computed once after the read.
    std::unique_ptr<TabVectors> vectors;
    TabListMemo lastList;
    LibraryTally tally;
    BrowserCounting browser;
    SleepRunner sleep;
    ReminderFollower reminders;
    NoticeSubject noticeSubject;

    // Changes the library, naming the tabs the change may touch (change, remove or add).
    template <class Change>
    void mutateTouching(const std::vector<Uuid>& ids, Change change) {
        tally.current = false;
        model->library_->mutate([&](LibraryData& data) {
            for (const Uuid& id : ids)
                if (const auto at = data.tabs.find(id)) tally.add(std::as_const(data.tabs)[*at], -1);
            change(data);
            tally.editing = {ids, {}};
            for (const Uuid& id : ids) {
                const auto at = data.tabs.find(id);
                const SavedTab* tab = at ? &std::as_const(data.tabs)[*at] : nullptr;
                if (tab) tally.add(*tab, +1);
                else tally.editing.removed.push_back(id);
                reminders.remember(id, tab);
            }
            tally.counts.tabs = static_cast<std::int64_t>(data.tabs.size());
            tally.recountHints(data);
            tally.current = true;
        });
    }

    // Moved on by emptying the library: a sleep run, demo load, regrouping or daily hint check that
    // began before stores nothing.
    std::uint64_t libraryEpoch = 0;
    // The day key of the daily hint check that is running, none while none runs.
    std::optional<std::string> hintCheckDay;

    // Sets the notice after a hint search that found `found`: a count still shown from an earlier
    // search whose hints are still open goes on counting with these.
    void noticeNewHints(const std::vector<Hint>& found);
    // Looks at the library (and the clock) and clears or recounts the notice when it went stale.
    void checkNotice();
    // Clears the notice when it speaks of `scope`, which is changing.
    void dropNoticeAbout(NoticeSubject::Scope scope);
};

} // namespace kobalind::app
