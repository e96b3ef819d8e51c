#pragma once
// The model's private bookkeeping, shared by the source files of AppModel. Not for views.

#include "AppModel.h"

#include <KobalindCore/Text/SearchIndex.h>
#include <KobalindCore/UseCases/SleepRun.h>

#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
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

    std::unique_ptr<QSettings> ownedSettings; // when the environment named none

    Library::ObserverId libraryObserver = 0;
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
};

} // namespace kobalind::app
