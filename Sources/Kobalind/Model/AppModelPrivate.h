#pragma once
// The model's private bookkeeping, shared by the source files of AppModel. Not for views.

#include "AppModel.h"
#include "ReminderSchedule.h"
#include "TabVectors.h"

#include <KobalindCore/Text/SearchIndex.h>
#include <KobalindCore/UseCases/SleepRun.h>

#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

namespace kobalind::app {

// Lets a worker thread run a piece of work on the model's (main) thread and wait for it. Once the
// model is going away, calls return at once without running, so a worker never waits on a thread
// that is busy destroying the model.
class MainThreadGate {
  public:
    explicit MainThreadGate(QObject* context) : context_(context) {}

    // Runs `job` on the context's thread and returns true once it ran; false when the model is gone
    // (or goes while waiting) and the job did not run. Call it from a worker thread only.
    bool call(std::function<void()> job);

    // From the main thread, before the model's members go: no further job runs; waiting callers return.
    void close();

  private:
    QObject* context_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool closed_ = false;
};

// The text with tabs and Unicode space separators removed at both ends (line breaks stay).
std::string trimmedHorizontalSpace(std::string_view text);

// Lets pool threads read the library's value in place instead of copying it on the main thread.
// The library observer calls willChange before each change and didChange after it: willChange stops
// the readers' tokens and waits until they have left, and no reader starts until didChange. A reader
// that keeps to its token (the search checks it every few hundred tabs) therefore holds up a change
// on the main thread only briefly.
class LibraryReadGuard {
  public:
    // Any thread: runs `read` while the value does not change. Returns false when a change stopped the
    // token meanwhile (what was read may be incomplete; read again for a whole result).
    bool read(const std::function<void(std::stop_token)>& read);
    // Main thread, from the library observer.
    void willChange();
    void didChange();

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    int changing_ = 0;
    int readers_ = 0;
    std::vector<std::stop_source*> active_;
};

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

    // Search: the pause after the last keystroke, and the number of the newest request. A result is
    // published only when its number is still the newest.
    QTimer searchPause;
    std::atomic<std::uint64_t> searchGeneration{0};
    std::stop_source searchStop; // of the newest search; a newer query stops it
    std::shared_ptr<const SearchIndex> searchIndex;
    // The vectors the library's file did not hold, computed once after the read (TabVectors).
    std::unique_ptr<TabVectors> vectors;
    // The index stems the library ahead of the first query: at launch, and again once the library
    // has stayed unchanged for a moment after a change. One pass runs at a time; a request while it
    // runs makes it go over the library once more.
    QTimer searchPrepareDelay;
    std::atomic<bool> searchPreparing{false};
    std::atomic<bool> searchPrepareAgain{false};
    std::atomic<int> searchPreparedPasses{0}; // whole passes so far (for tests and probes)
    // Test hook: called on the pool thread with the query before each search runs.
    std::function<void(const std::string&)> beforeSearch;
    // Probe hook: called on the pool thread with the query once its task has ended, whether it
    // handed a result to the main thread or not.
    std::function<void(const std::string&)> afterSearch;
    // One search as it runs on the pool: over the library as it is (read in place through
    // libraryReads, again after every change meanwhile) until it has a whole result, or none once a
    // newer query made it stale.
    struct SearchTask {
        std::uint64_t generation = 0;
        std::string query;
        std::shared_ptr<Library> library;
        std::shared_ptr<const SearchIndex> index;
        std::stop_token newer;
        SearchIndex::MissingVectors missing = SearchIndex::MissingVectors::computed;
        std::function<void(const std::string&)> before;
        std::function<void(const std::string&)> after;
    };
    std::optional<std::vector<SavedTab>> search(const SearchTask& task);

    // The last list tabRefs made, for the library value it was made from: clearing the search asks
    // for the list shown before it again, and sorting a large library takes longer than a frame.
    // Main thread only.
    struct ListMemo {
        bool valid = false;
        SidebarSelection selection;
        std::uint64_t libraryChange = 0;
        std::vector<const SavedTab*> refs;
    };
    ListMemo lastList;

    // The library's counts, kept up to date from what each change touched: an edit of the model names
    // the tabs it changes, and its change takes those tabs' part out before it changes them and puts it
    // back after (inside the library's change, where the tabs are found by the list's id index). A
    // change that names nothing (a reload, a merge, a sleep run, demo data) is counted anew over every
    // tab when the library announces it. Main thread only.
    struct Tally {
        LibraryCounts counts;
        std::multiset<Date> reminderDates; // of every tab with a reminder
        bool current = false; // the change being announced has been counted already
        void add(const SavedTab& tab, int sign);
        void recount(const LibraryData& data);
        void recountHints(const LibraryData& data);
    };
    Tally tally;
    // What the model's own edit being announced did to tabs (see AppModel::lastTabChange); set inside
    // the change, taken over when the library announces it.
    AppModel::TabChange editing;
    std::optional<AppModel::TabChange> lastTabChange;
    // Changes the library, naming the tabs the change may touch (change, remove or add).
    template <class Change>
    void mutateTouching(const std::vector<Uuid>& ids, Change change) {
        tally.current = false;
        model->library_->mutate([&](LibraryData& data) {
            for (const Uuid& id : ids)
                if (const auto at = data.tabs.find(id)) tally.add(std::as_const(data.tabs)[*at], -1);
            change(data);
            editing = {ids, {}};
            for (const Uuid& id : ids) {
                const auto at = data.tabs.find(id);
                const SavedTab* tab = at ? &std::as_const(data.tabs)[*at] : nullptr;
                if (tab) tally.add(*tab, +1);
                else editing.removed.push_back(id);
                rememberReminder(id, tab);
            }
            tally.counts.tabs = static_cast<std::int64_t>(data.tabs.size());
            tally.recountHints(data);
            tally.current = true;
        });
    }

    // Live count: bumped whenever a sleep run's closing step lowers the count, so that a count
    // started earlier does not bring the old number back.
    std::uint64_t liveCountEpoch = 0;
    // Test hook: called on the pool thread after each count, before its result is handed over.
    std::function<void()> afterCount;

    // Sleep run: the number of the run whose stages may be published (0: none) and its stop source.
    std::uint64_t runGeneration = 0;
    std::uint64_t runCounter = 0;
    std::stop_source runStop;
    // Tests tune a run before it starts (for example the page fetcher's time-out).
    std::function<void(SleepRun&)> configureRun;

    // ---- Fields of the library, chat and hint operations (AppModelActions.cpp) go below. ----

    // Moved on by emptying the library: a sleep run, demo load, regrouping or daily hint check that
    // began before stores nothing.
    std::uint64_t libraryEpoch = 0;
    // The day key of the daily hint check that is running, none while none runs.
    std::optional<std::string> hintCheckDay;

    // ---- Reminders and notices that follow the library. ----

    ReminderSchedule reminders;
    bool remindersQueued = false;   // a look at the reminders waits for the next turn of the loop
    bool remindersFromFile = false; // and a value taken over from the file came since the last look
    bool remindersWhole = false;    // or a change that named no tabs: the look goes over every tab
    // The tabs the model's own edits touched since the last look, as each edit left them.
    std::vector<ReminderSchedule::Edit> reminderEdits;
    void rememberReminder(const Uuid& id, const SavedTab* tab) {
        if (!reminders.started()) return;
        std::optional<ReminderSchedule::Shown> shown;
        if (tab && tab->reminderAt) shown = ReminderSchedule::Shown{*tab->reminderAt, tab->title, tab->note};
        reminderEdits.push_back({id, std::move(shown)});
    }
    // What the notice reports, where that can stop being true; cleared whenever the notice is set.
    struct NoticeSubject {
        std::optional<Date> reminder; // "Erinnerung gesetzt: …": the moment set
        bool reminderAhead = false;   // that moment lay ahead when it was set
        std::vector<Uuid> hints;      // "… neue Hinweise.": the hints counted, none dealt with yet
    } noticeSubject;
    // Sets the notice after a hint search that found `found`: a count still shown from an earlier
    // search whose hints are still open goes on counting with these.
    void noticeNewHints(const std::vector<Hint>& found);
    // Looks at the library (and the clock) and clears or recounts the notice when it went stale.
    void checkNotice();
    void lookAtReminders();
};

} // namespace kobalind::app
