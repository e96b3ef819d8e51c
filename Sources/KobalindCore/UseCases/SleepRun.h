#pragma once
// One whole sleep run: read the browser's windows (the demo's, in a demo run), add the new tabs to the
// library, download their pages (a demo run's are built in), summarise them, refresh the vectors and
// topics, close the tabs that were read, and report the result. Free of any UI toolkit: the caller
// runs it on a thread of its own and gets every stage through a callback.
//
// The run computes each step on its own copy of the library, taken once after the snapshot was
// read. Storing a step does not write that copy back: it applies only what the step made to the
// library as it is at that moment, so anything changed meanwhile (notes, reminders, read marks,
// project tags, deleted tabs, another program's edits picked up by a reload) stays:
//   add       the run's new tabs and new windows are appended
//   fetch     page texts of the run's tabs still in the library (their stale vectors dropped)
//   summarise summaries, and tags where a tab has none, of the run's tabs still in the library
//   group     vectors of tabs whose searchable text is unchanged since the run took its copy;
//             when sorting by topic, the new topics (members limited to tabs still in the library)
// A tab the run added and that was deleted meanwhile stays deleted.
//
// Tabs are closed only once a save of the library holding them has been written (the one of the
// added tabs or a later one: mostly the save the stored vectors begin and the new topics carry on,
// see Library::announceChange; a save of the topics after it goes on in the background), and only those whose address both the file and the library hold at that moment (with
// a reader, see setReader: right after it, read on the run's thread; never those of a library
// replaced meanwhile): when the last save that reported back failed (Library::lastError), the run
// ends failed with that text and closes nothing.
//
// Work over the whole library stays off the owner's thread: the run stores its grouping (every tab
// gets a new topic) into a copy of the library, which the owner swaps in when it changed nothing
// meanwhile, and the owner's other stores share the run's tabs rather than copying them.
//
// Cancelling (the stop token): the step in progress ends as early as it can, its result so far is
// stored, no later step runs and no further stage is reported. Reading the browser's windows is
// given up while it still waits for its turn at the browser (nothing is then read or stored). A
// browser script that has started runs to its end; the closing step, once reported, runs its script
// and its count is still reported through `closed`.

#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/UseCases/BrowserBridge.h>
#include <KobalindCore/UseCases/SleepPipeline.h>
#include <KobalindCore/UseCases/SleepSources.h>
#include <KobalindCore/Values/Models.h>
#include <KobalindCore/Values/BrowserTypes.h>
#include <KobalindCore/Values/SleepTypes.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <unordered_set>
#include <vector>

namespace kobalind {

class SleepRun {
  public:
    // Runs `job` with the library on the thread that owns the library and returns true once it has
    // run; false when the library can no longer be reached (the run then ends without a stage).
    using LibraryAccess = std::function<bool(const std::function<void(Library&)>& job)>;

    struct Callbacks {
        // Every stage from reading on, in order; progress may come from download threads. Never
        // called once a stop was requested.
        std::function<void(const SleepStage&)> stage;
        // The number of tabs the closing script closed, as soon as it returned (also after a stop),
        // with the number of tabs the run read.
        std::function<void(std::int64_t closed, std::int64_t total)> closed;
        // The browser the tabs were read from ("Firefox"; "" when its host names none, and in the
        // demo), once the reading step has read them.
        std::function<void(const std::string& browser)> read;
    };

    struct Result {
        SleepStage stage;                // done or failed; idle when stopped or the library went away
        std::optional<Uuid> firstTopic;  // the library's first topic after a run that ended done
        std::optional<std::int64_t> closed; // tabs closed, when the closing script ran
        std::vector<BrowserWindow> snapshot; // what was read
        std::vector<Uuid> newTabs;          // ids of the tabs the run added, in order
        std::string browser;                // the browser read from, as Callbacks::read told it
    };

    // `sources` say where the tabs are read and closed and where their pages come from (the user's
    // browser and the web, or the demo).
    SleepRun(std::shared_ptr<const Embedder> embedder, SleepSources sources, LibraryAccess library, SleepOptions options,
             std::function<Date()> clock = {});

    // Reads the library's value from the run's own thread, where the owner offers a way to do that
    // safely (for example a lock that holds back its changes meanwhile). Returns false when the
    // library is gone. Without it the run copies the value through LibraryAccess.
    using LibraryRead = std::function<bool(const std::function<void(const LibraryData&)>& read)>;
    void setReader(LibraryRead read) { read_ = std::move(read); }

    // Blocks until the run ends. Never throws.
    Result run(std::stop_token stop, const Callbacks& callbacks = {});

    // The steps, open for tuning (the fetcher's time-out and concurrency) before run().
    SleepPipeline pipeline;

    // How each step's result is applied to the library as it is now (see above). `run` is the run's
    // own value after the step; `ids` the run's new tabs.
    static void storeAdded(LibraryData& current, const LibraryData& run, const std::vector<Uuid>& ids,
                           const std::unordered_set<Uuid>& newWindowIds);
    static void storeTexts(LibraryData& current, const LibraryData& run, const std::vector<Uuid>& ids);
    static void storeSummaries(LibraryData& current, const LibraryData& run, const std::vector<Uuid>& ids);
    static void storeGrouping(LibraryData& current, const LibraryData& run, bool byTopic);
    // The same, given also `start`, the run's value as the step began (sharing its tabs and vectors
    // with it). Tabs the library holds unchanged since then take the run's tab itself, shared rather
    // than copied, and a library nobody changed meanwhile takes the step's result in one go: at any
    // size this costs the owner's thread little more than a pass over pointers.
    static void storeAdded(LibraryData& current, const LibraryData& start, const LibraryData& run,
                           const std::vector<Uuid>& ids, const std::unordered_set<Uuid>& newWindowIds);
    static void storeTexts(LibraryData& current, const LibraryData& start, const LibraryData& run,
                           const std::vector<Uuid>& ids);
    static void storeSummaries(LibraryData& current, const LibraryData& start, const LibraryData& run,
                           const std::vector<Uuid>& ids);
    static void storeGrouping(LibraryData& current, const LibraryData& start, const LibraryData& run, bool byTopic);
    // Every tab of `current` that is the very tab of `start` at its id becomes the tab of `run` at the
    // same place (`run` holds the same tabs as `start`, in the same order, each perhaps changed by a
    // step): shared, not copied. With `searchable`, a tab whose searchable text the step changed
    // loses its vector in `current`. True when afterwards `current` holds exactly the tabs of `run`,
    // in its order. Nothing happens (false) when `run` holds other tabs than `start`.
    static bool adoptTabs(LibraryData& current, const LibraryData& start, const LibraryData& run, bool searchable);
    // The snapshot's tabs whose address the library holds: what the closing step may close.
    static std::vector<BrowserWindow> savedTabsOf(const std::vector<BrowserWindow>& snapshot, const LibraryData& data);

  private:
    struct Pass;

    // The stages of run(), in order; each returns false when the run ends there (its result is then
    // in the pass).
    bool readTabs(Pass& pass) const;
    bool addTabs(Pass& pass);
    bool downloads() const; // whether the run fetches its pages' texts
    bool fetchTexts(Pass& pass);
    bool summarize(Pass& pass);
    bool group(Pass& pass);
    // Waits until a save holding the run's tabs has reported back, and picks the tabs to close.
    bool waitForSave(Pass& pass);
    bool closeTabs(Pass& pass);
    void finish(Pass& pass) const;

    // A step of the pipeline over the run's new tabs, and how its result is stored (see above).
    using PipelineStep = LibraryData (SleepPipeline::*)(LibraryData, const std::vector<Uuid>&,
                                                        const SleepPipeline::Progress&, std::stop_token) const;
    using StoreStep = void (*)(LibraryData&, const LibraryData&, const LibraryData&, const std::vector<Uuid>&);
    bool runStep(Pass& pass, SleepStage (*stage)(std::int64_t, std::int64_t), const PipelineStep& step,
                 StoreStep storeStep);

    // Applies one step to the library; false when the library is gone.
    bool store(const std::function<void(LibraryData&)>& change) const;
    // Copies the library's value into `into` (through the reader where there is one); false when it is gone.
    bool copyLibrary(LibraryData& into) const;

    SleepSources sources_;
    LibraryAccess library_;
    LibraryRead read_;
    SleepOptions options_;
    std::function<Date()> clock_;
};

} // namespace kobalind
