#pragma once
// The app's one owner of the current library value. Every change goes through replace, mutate or
// updateTab and is published to the observers at once; one writer thread of the library then saves it.
// reloadIfChangedOnDisk takes over a newer file that another program (the MCP server) wrote.
//
// Reading the file is the writer thread's work too: a library made with Load::inBackground starts
// empty and takes the file's value over once the writer has read it (isLoaded() turns true then), and
// reloadIfChangedOnDisk only looks at the file's identity on the owner thread. A value read this way
// arrives like a merge (below): taken over whole when the owner changed nothing meanwhile, else with
// the owner's changes of the meantime merged into it. No save runs before the owner took it over.
//
// Threads. A Library belongs to the thread that made it (the "owner", the app's main thread): call all
// its functions there. Its writer thread only reads the value (under a lock) and saves it:
// - Coalescing: while a save runs, further changes wait; the next save writes the newest value only.
//   Saves happen in the order of the changes. A save that has not yet got past the cached vectors
//   (the first and larger part of a big file) is carried on by a newer value with the same user
//   context and the very same vector cache: the rest of the file is that value's, and the one save
//   reports for both. A save of an older value that is not carried on is given up for the newer one
//   while it is still making its bytes (not more than twice in a row).
// - Sharing the file (see Store.h): each save checks the file's identity against the one this library
//   last loaded or wrote, holding the store's lock. When another program wrote meanwhile, the writer
//   reads the file again and merges this library's changes into it (LibraryMerge: its changes against
//   the value it last knew to be in the file), writes the merge, and the owner then takes the merge
//   over (publishing it as a change of `data`), so neither program's changes are lost. A save whose
//   change only edits tabs and that finds the lock taken hands the change to the writer holding it
//   (ChangeRecords.h): when that writer's save carries it, the save is done without writing, and the
//   file (which this library then does not know whole) is merged or read again like another
//   program's.
// - Completions (the result of a save: `lastError`, a merged value) run on the owner thread. The owner
//   hands in `post`, which must run the given function soon on the owner thread (the app queues it on
//   its event loop). Without `post`, completions wait until the owner calls pollCompletions() or flush()
//   or its next change.
// - flush() waits for the last save and runs its completion; destroying the library flushes.
//
// For the app: construct it with a `post` that queues the function onto the main thread's event loop,
// call flush() before the process ends (or destroy the library), watch `lastError` through the
// observers. Another program's changes arrive as a change of `data` (after a merge, or through
// reloadIfChangedOnDisk). LibraryMerge (LibraryMerge.h) is the merge the writer uses; a long run that
// stores its results step by step can use it the same way (base: the library when the run began).
//
// Observers hear of every change of `data` and `lastError`, once before the change takes effect and once
// after, always on the owner thread; the app bridges these callbacks to its own signals. Observers must
// not destroy the Library from inside a callback; adding or removing observers there is allowed.

#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Store/WriterState.h>
#include <KobalindCore/Values/CoreTypes.h>
#include <KobalindCore/Values/Models.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kobalind {

class Library {
  public:
    // vectorsWillChange and vectorsDidChange frame keepVectors, which changes only the cached vectors.
    enum class Event {
        dataWillChange,
        dataDidChange,
        lastErrorWillChange,
        lastErrorDidChange,
        vectorsWillChange,
        vectorsDidChange
    };
    using Observer = std::function<void(Event)>;
    using ObserverId = std::uint64_t;
    using Clock = std::function<Date()>;
    // Runs `completion` later on the owner thread. Called from the writer thread.
    using Post = std::function<void(std::function<void()> completion)>;

    // now: loads the store's file before the constructor returns (never fails; see LibraryStore::load).
    // inBackground: starts with the empty library; the writer thread reads the file and the owner
    // takes its value over with the next completion (see above).
    enum class Load { now, inBackground };
    // Removes what killed saves left beside the file, loads the file as `load` says and starts the
    // writer thread.
    explicit Library(LibraryStore store, Clock clock = {}, Post post = {}, Load load = Load::now);
    // Flushes (without telling the observers any more), then stops the writer thread.
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const LibraryData& data() const { return data_; }
    // Why data() is the empty stand-in for a file that could not be read as a library: the read's
    // status (broken or unreadable), its reason and where a broken file's copy lies, without data.
    // Set by the read at construction (or the first read in the background) and by a later read
    // whose value was taken over; none once a read found a library or no file. Changes only together
    // with data() (or at construction).
    const std::optional<LibraryStore::ReadResult>& loadProblem() const { return loadProblem_; }
    // False until the file's value has been taken over (only ever with Load::inBackground). Until then
    // data() holds only the owner's own changes; code that reads the whole library waits for it.
    bool isLoaded() const { return loaded_; }
    // Counts the changes of data(): equal counts mean an unchanged value, but for vectors kept by
    // keepVectors (which describe the same tabs). Like data(), read it on
    // the owner thread or while the owner is known not to change the library (only the owner
    // changes it; the writer thread only reads it).
    std::uint64_t changeCount() const { return version_; }
    const LibraryStore& store() const { return store_; }
    // The identity of the file as this library last loaded or wrote it: a file whose identity differs
    // was written by another program since (or replaced, or removed).
    FileIdentity fileIdentity() const;
    // "Speichern fehlgeschlagen: " + the reason of the last failed save; none after a successful save.
    // Set when the save's completion runs on the owner thread.
    const std::optional<std::string>& lastError() const { return lastError_; }

    ObserverId addObserver(Observer observer);
    void removeObserver(ObserverId id);

    // Each of these publishes the new value at once and queues it for saving. A failed save never
    // throws: the value stays in memory, lastError says why, the file keeps its old content, and the next
    // successful save writes everything.
    void replace(LibraryData data);
    // Changes the value in place (no copy of the library), so it is quick at any size. The change must
    // not call back into this Library; when it throws, what it changed so far stays and is saved.
    // Publishes and saves even when the change altered nothing.
    void mutate(const std::function<void(LibraryData&)>& change);
    // Changes the first tab with this id; publishes and saves also when there is none.
    void updateTab(const Uuid& id, const std::function<void(SavedTab&)>& change);

    // Takes vectors computed for tabs the cache lacked into data(): `added.after` becomes the cache
    // when data() still holds the very cache `added.before` of kind `added.beforeKind` and the very
    // tabs `added.tabs` the vectors were computed from; otherwise
    // nothing changes and false comes back (the caller computes against the new value). Queues no
    // save: the next save for another change writes them, and until then the file keeps its own.
    // Told to the observers as vectorsWillChange and vectorsDidChange; the change count stays.
    bool keepVectors(AddedVectors added);

    // Says that a change is on its way within `longest` (true) or that it came or will not (false). A
    // change that keeps the user context and the very vector cache (a sleep run's topics, once its
    // vectors are stored) carries on a save that has written no more than the vectors (see the writer
    // above); while one is announced, a save that has got that far waits for it there, rather than
    // writing the rest of an older value and then the whole file once more. The wait ends with the
    // change, the withdrawal, flush() or `longest` after the announcement. The save holds the
    // writers' lock meanwhile, so other programs' saves wait too: announce only what comes soon.
    void announceChange(bool coming, std::chrono::milliseconds longest = std::chrono::seconds(5));
    // Says that new vectors are on their way within `longest`, and the caller's next changes soon
    // after them (a sleep run's, from storing its tabs until its vectors are complete): no save
    // begins until announceChange (either way), flush() or `longest` ends the wait, so that the file
    // is not written up to its old vectors, given up for the new ones and written once more. A save
    // already under way goes on; other programs' saves wait too: announce only what comes soon.
    void announceVectors(std::chrono::milliseconds longest = std::chrono::seconds(5));

    // Waits until every change made so far is saved (or its save failed) and runs the completions, so
    // lastError tells how the last save went. Withdraws an announced change (nothing can come while
    // the owner waits here).
    void flush();
    // Runs the completions of saves that have finished; never waits.
    void pollCompletions();
    // Runs the completions of saves that have finished and tells whether every change made so far is
    // saved (or its save failed), so lastError speaks for all of them; never waits. For callers that
    // must not block the owner thread the way flush() does.
    bool isSettled();
    // Runs `callback` on the owner thread once every change made so far is saved (or its save failed),
    // so that lastError then speaks for all of them: at once when that is so already; otherwise when
    // the last of those saves has reported back (through `post`). A library without `post` has nobody
    // to report back, so it waits here as flush() does. Callbacks still waiting when the library goes
    // are dropped without being run.
    void whenSettled(std::function<void()> callback);
    // Runs `callback` on the owner thread once the value of change count `count` (changeCount()), or
    // a later one, has been through a save (or its save failed), whether or not later changes still
    // wait for theirs: at once when that is so already. lastError then speaks for the last save that
    // reported back, and `file` is the value the file holds as far as this library knows (what its
    // last successful save, load or reload left there; shared, never changed). Without `post` it waits
    // here for that save. Callbacks still waiting when the library goes are dropped.
    void whenSaved(std::uint64_t count, std::function<void(std::shared_ptr<const LibraryData> file)> callback);

    // For the end of the process: waits for the saves; when the last one failed, tries once more, and
    // when that fails too, writes the library as it is in memory to a copy of its own beside the file
    // (LibraryStore::keepUnsavedCopy; never over the file or an older copy). Gives none when everything
    // is saved, otherwise a German sentence for the user: why, and where the copy lies.
    std::optional<std::string> saveBeforeQuit();

    // While the last save failed (lastError), a check tries the save again instead of reading the file,
    // since its cause may have passed; that save merges what another program wrote meanwhile. A file
    // that could not be read and can be now is merged with the changes made in memory since.
    // Otherwise:
    // Takes over the file when its identity differs from the one this library last loaded or wrote.
    // The file is read and decoded on the writer thread; its value arrives with a completion (through
    // `post`, or at pollCompletions() or flush()), merged with changes the owner made meanwhile.
    // Never waits for the writer: while a save is queued or under way the check is left to that save,
    // which merges what another program wrote (and publishes the merge). While saving is refused because
    // the file could not be read, every check tries to read it again; a read that fails again keeps the
    // value in memory as it is. A deleted file leaves the value alone.
    void reloadIfChangedOnDisk();

  private:
    struct Completion;
    struct Inbox;

    void notify(Event event);
    void setData(LibraryData data);
    void setLastError(std::optional<std::string> error);
    // Hand a value the owner let go of to the writer thread, which frees it.
    void retire(LibraryData old);
    void retire(std::shared_ptr<const LibraryData> old);
    void changed();
    void writerLoop(std::stop_token stop);
    // On the writer thread, holding `lock` on entry and return: reads the file for the owner.
    void readForOwner(std::unique_lock<std::mutex>& lock);
    // On the writer thread, holding `lock` on entry and return: saves the newest value (or gives the
    // save up for a newer one) and hands its result to the owner.
    void saveNewest(std::unique_lock<std::mutex>& lock);
    // A newer value that carries a save on, and its version: changed after the save began, it begins
    // with the very bytes written so far (the same context and vector cache: a note, a regrouping),
    // so it takes the rest of the save over rather than being given up for or waiting for a save of
    // its own.
    struct Newer {
        std::shared_ptr<const LibraryData> value;
        std::uint64_t version = 0;
        // The value the save began with, once `value` took its rest over: let go of after the report.
        std::shared_ptr<const LibraryData> began;
    };
    // On the writer thread, once the save of `version` has written `written`'s vectors (null: the
    // save turned to a merge, which nothing carries on): waits while a change is announced, then
    // gives the newer value with the same head and vectors, if there is one (kept in `newer`).
    const LibraryData* carryOn(const LibraryData* written, std::uint64_t version, const std::stop_token& giveUp,
                               Newer& newer);
    // On the writer thread, without `lock`: ends a save given up for a newer value and lets go of its
    // values once the lock is given up again; returns holding it.
    void endGivenUp(std::unique_lock<std::mutex>& lock, std::shared_ptr<const LibraryData>& mine,
                    std::shared_ptr<const LibraryData>& base, Newer& newer);
    // Hands a finished save or read to the owner's thread (called with the lock held; gives it up
    // while posting).
    void deliver(std::unique_lock<std::mutex>& lock, std::unique_ptr<Completion> completion);
    void runCompletion(Completion& completion);
    void runSettledCallbacks();
    void runSavedCallbacks();
    void retrySave(); // owner thread: queues the current value for saving again
    void retryAfterFailure(); // reads a file that could not be read first, when it can be now
    // What loadProblem_ becomes once the value of this read is taken over.
    static std::optional<LibraryStore::ReadResult> problemOf(const LibraryStore::ReadResult& read);

    LibraryStore store_;
    Clock clock_;
    Post post_;
    std::shared_ptr<Inbox> inbox_;

    // Guards the value against the writer's copy, and everything below it.
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;    // the writer waits here for work
    std::condition_variable_any settled_; // flush waits here for the writer
    LibraryData data_;                    // written on the owner thread only, under mutex_
    std::uint64_t version_ = 0;           // of data_; counts every change
    WriterState state_;                   // what the writer does and is asked to do
    std::stop_source saveStop_;           // gives up the save under way for a newer value
    // The value of the save under way, and whether it has written its vectors (or turned to a merge):
    // until then a newer value with the same head and vectors takes its rest over.
    std::shared_ptr<const LibraryData> savingValue_;
    bool pastVectors_ = false;
    bool changeComing_ = false;           // see announceChange
    std::chrono::steady_clock::time_point comingBy_; // how long a save waits for it
    std::condition_variable_any carryOn_; // a save waiting for an announced change waits here
    // No save begins before this while new vectors are announced (see announceVectors).
    std::optional<std::chrono::steady_clock::time_point> vectorsBy_;
    int abandonedInARow_ = 0;             // saves given up since the last one that ended
    // The value this library last knew to be in the file, and that file's identity: the base of a merge.
    std::shared_ptr<const LibraryData> fileValue_;
    FileIdentity fileIdentity_;
    std::uint64_t fileVersion_ = 0; // the version of data_ that last equalled fileValue_
    std::deque<std::unique_ptr<Completion>> completions_;
    std::vector<std::shared_ptr<const LibraryData>> retired_; // values the owner let go of, for the writer to free

    std::optional<std::string> lastError_;
    std::vector<std::function<void()>> whenSettled_; // owner thread only
    // Owner thread only: the newest version whose save has reported back, and the callbacks waiting
    // for the version that was the newest queued when they came.
    std::uint64_t reportedVersion_ = 0;
    std::vector<std::pair<std::uint64_t, std::function<void(std::shared_ptr<const LibraryData>)>>> whenSaved_;
    std::optional<LibraryStore::ReadResult> loadProblem_; // without its data; owner thread only
    bool loaded_ = true; // owner thread only
    std::vector<std::pair<ObserverId, Observer>> observers_;
    ObserverId nextObserverId_ = 1;
    std::jthread writer_; // last: stopped and joined before the members above go
};

} // namespace kobalind
