#include <KobalindCore/UseCases/SleepRun.h>
#include <KobalindCore/Platform/BrowserLink.h>

#include <KobalindCore/Text/TopicClusterer.h>
#include <KobalindCore/Values/Fmt.h>
#include <KobalindCore/Values/LibraryEdits.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kobalind {

namespace {

std::unordered_map<Uuid, const SavedTab*> byId(const LibraryData& data) {
    std::unordered_map<Uuid, const SavedTab*> out;
    out.reserve(data.tabs.size());
    for (const SavedTab& tab : data.tabs) out.emplace(tab.id, &tab);
    return out;
}

// Calls `take(i, fromRun)` for each tab of `current` (at `i`) that is one of the run's tabs `ids` and
// that `run` still holds (`fromRun`). Read through the const side: only the tabs `take` edits are copied.
template <typename F>
void eachRunTab(const LibraryData& current, const LibraryData& run, const std::vector<Uuid>& ids, F take) {
    const std::unordered_set<Uuid> wanted(ids.begin(), ids.end());
    const auto fromRun = byId(run);
    const TabList& tabs = current.tabs;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        if (!wanted.count(tabs[i].id)) continue;
        const auto it = fromRun.find(tabs[i].id);
        if (it != fromRun.end()) take(i, *it->second);
    }
}

} // namespace

SleepRun::SleepRun(std::shared_ptr<const Embedder> embedder, SleepSources sources, LibraryAccess library,
                   SleepOptions options, std::function<Date()> clock)
    : pipeline(std::move(embedder)), sources_(std::move(sources)), library_(std::move(library)),
      options_(std::move(options)), clock_(clock ? std::move(clock) : [] { return kobalind::dateNow(); }) {}

// MARK: - Storing a step

void SleepRun::storeAdded(LibraryData& current, const LibraryData& run, const std::vector<Uuid>& ids,
                          const std::unordered_set<Uuid>& newWindowIds) {
    const std::unordered_set<Uuid> wanted(ids.begin(), ids.end());
    std::unordered_set<std::string> urls;
    std::unordered_set<Uuid> present;
    urls.reserve(current.tabs.size());
    for (const SavedTab& tab : std::as_const(current.tabs)) {
        urls.insert(tab.url);
        present.insert(tab.id);
    }
    // An address saved meanwhile (by another run) is not saved twice.
    std::unordered_set<Uuid> added;
    for (std::size_t j = 0; j < run.tabs.size(); ++j) {
        const SavedTab& tab = run.tabs[j];
        if (!wanted.count(tab.id) || present.count(tab.id) || !urls.insert(tab.url).second) continue;
        added.insert(tab.id);
        current.tabs.appendShared(run.tabs, j); // the run's tab itself: it is not copied
    }
    for (const SavedWindow& window : run.windows) {
        if (!newWindowIds.count(window.id)) continue;
        SavedWindow kept = window;
        std::erase_if(kept.tabIds, [&](const Uuid& id) { return !added.count(id); });
        if (!kept.tabIds.empty()) current.windows.push_back(std::move(kept));
    }
}

void SleepRun::storeTexts(LibraryData& current, const LibraryData& run, const std::vector<Uuid>& ids) {
    eachRunTab(current, run, ids, [&](std::size_t i, const SavedTab& fromRun) {
        if (fromRun.text.empty() || fromRun.text == std::as_const(current.tabs)[i].text) return;
        LibraryEdits::setText(current, current.tabs.edit(i), fromRun.text);
    });
}

void SleepRun::storeSummaries(LibraryData& current, const LibraryData& run, const std::vector<Uuid>& ids) {
    eachRunTab(current, run, ids, [&](std::size_t i, const SavedTab& fromRun) {
        const SavedTab& tab = std::as_const(current.tabs)[i];
        const bool fills = (tab.summary.empty() && !fromRun.summary.empty()) || (tab.tags.empty() && !fromRun.tags.empty());
        if (fills) LibraryEdits::fillSummary(current, current.tabs.edit(i), fromRun.summary, fromRun.tags);
    });
}

void SleepRun::storeGrouping(LibraryData& current, const LibraryData& run, bool byTopic) {
    const auto fromRun = byId(run);
    if (current.embedderKind != run.embedderKind) {
        current.embeddings.clear(); // vectors of another layout cannot be mixed with the run's
        current.embedderKind = run.embedderKind;
    }
    std::unordered_set<Uuid> present;
    present.reserve(current.tabs.size());
    // The same cache on both sides (the run computed no vector): nothing to take over.
    const bool sameVectors = current.embeddings.sameAs(run.embeddings);
    for (const SavedTab& tab : std::as_const(current.tabs)) {
        present.insert(tab.id);
        const auto it = fromRun.find(tab.id);
        if (it == fromRun.end()) continue;
        // (A tab shared with the run is the same tab.)
        if (&tab != it->second && !LibraryEdits::sameSearchableFields(tab, *it->second)) {
            // Made for another text: not taken over, and one the run stored earlier (its vectors
            // are stored before its topics) goes again.
            const std::string key = tab.id.string();
            const auto vector = run.embeddings.find(key);
            const auto have = std::as_const(current.embeddings).find(key);
            if (vector != run.embeddings.end() && have != std::as_const(current.embeddings).end() &&
                (&have->second == &vector->second || have->second == vector->second))
                current.embeddings.erase(key);
            continue;
        }
        if (sameVectors) continue;
        const auto vector = run.embeddings.find(tab.id.string());
        if (vector == run.embeddings.end()) continue;
        const auto have = std::as_const(current.embeddings).find(vector->first);
        if (have == std::as_const(current.embeddings).end() ||
            (&have->second != &vector->second && have->second != vector->second))
            current.embeddings[vector->first] = vector->second;
    }
    if (!byTopic) return;

    // Topics of a library the run never saw (emptied or replaced meanwhile) are left alone.
    bool overlaps = false;
    for (const Topic& topic : run.topics)
        for (const Uuid& id : topic.tabIds) overlaps = overlaps || present.count(id);
    if (!overlaps && !run.topics.empty()) return;

    std::vector<Topic> topics;
    std::unordered_map<Uuid, Uuid> topicOf;
    for (const Topic& topic : run.topics) {
        Topic kept = topic;
        std::erase_if(kept.tabIds, [&](const Uuid& id) { return !present.count(id); });
        if (kept.tabIds.empty() && !topic.tabIds.empty()) continue;
        for (const Uuid& id : kept.tabIds) topicOf.emplace(id, kept.id);
        topics.push_back(std::move(kept));
    }
    current.topics = std::move(topics);
    const TabList& tabs = current.tabs; // only tabs whose topic changes are copied
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        const auto it = topicOf.find(tabs[i].id);
        const std::optional<Uuid> topicId = it == topicOf.end() ? std::nullopt : std::optional<Uuid>(it->second);
        if (tabs[i].topicId != topicId) current.tabs.edit(i).topicId = topicId;
    }
    current.topicsByAI = run.topicsByAI;
}

// MARK: - Storing a step by sharing the run's tabs

bool SleepRun::adoptTabs(LibraryData& current, const LibraryData& start, const LibraryData& run, bool searchable) {
    const TabList& before = start.tabs;
    const TabList& after = run.tabs;
    const std::size_t n = before.size();
    if (after.size() != n) return false;
    // Steps change tabs in place; they never add, remove or reorder them.
    for (std::size_t j = 0; j < n; ++j)
        if (after.identity(j) != before.identity(j) && after[j].id != before[j].id) return false;
    const TabList& tabs = current.tabs; // read through the const side
    bool whole = tabs.size() == n;
    std::unordered_map<Uuid, std::size_t> byId; // only once tabs were moved, added or removed meanwhile
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        std::size_t j = i;
        if (j >= n || before.identity(j) != tabs.identity(i)) {
            whole = false;
            if (byId.empty()) {
                byId.reserve(n);
                for (std::size_t k = 0; k < n; ++k) byId.emplace(before[k].id, k);
            }
            const auto it = byId.find(tabs[i].id);
            if (it == byId.end()) continue;
            j = it->second;
            if (before.identity(j) != tabs.identity(i)) continue; // changed meanwhile: the step's own rules
        }
        if (after.identity(j) == before.identity(j)) continue; // the step left it alone
        if (searchable && !LibraryEdits::sameSearchableFields(before[j], after[j])) LibraryEdits::dropVector(current, after[j].id);
        current.tabs.assignShared(i, after, j);
    }
    return whole;
}

void SleepRun::storeAdded(LibraryData& current, const LibraryData& start, const LibraryData& run,
                          const std::vector<Uuid>& ids, const std::unordered_set<Uuid>& newWindowIds) {
    // Nothing changed meanwhile: the run's tabs behind the library's are its new ones, appended as
    // they are. Otherwise each is checked against the library as it is now.
    const TabList& tabs = current.tabs;
    const std::size_t n = start.tabs.size();
    bool unchanged = tabs.size() == n && run.tabs.size() == n + ids.size();
    for (std::size_t i = 0; unchanged && i < n; ++i) unchanged = tabs.identity(i) == start.tabs.identity(i);
    for (std::size_t k = 0; unchanged && k < ids.size(); ++k) unchanged = run.tabs[n + k].id == ids[k];
    if (!unchanged) return storeAdded(current, run, ids, newWindowIds);
    current.tabs.reserveWithRoom(n + ids.size());
    for (std::size_t j = n; j < run.tabs.size(); ++j) current.tabs.appendShared(run.tabs, j);
    for (const SavedWindow& window : run.windows)
        if (newWindowIds.count(window.id) && !window.tabIds.empty()) current.windows.push_back(window);
}

void SleepRun::storeTexts(LibraryData& current, const LibraryData& start, const LibraryData& run,
                          const std::vector<Uuid>& ids) {
    if (!adoptTabs(current, start, run, true)) storeTexts(current, run, ids);
}

void SleepRun::storeSummaries(LibraryData& current, const LibraryData& start, const LibraryData& run,
                              const std::vector<Uuid>& ids) {
    if (!adoptTabs(current, start, run, true)) storeSummaries(current, run, ids);
}

void SleepRun::storeGrouping(LibraryData& current, const LibraryData& start, const LibraryData& run, bool byTopic) {
    // Grouping changes no searchable text: the tabs' vectors stay valid.
    const bool whole = adoptTabs(current, start, run, false);
    // The library holds the run's very tabs and the vectors it started from: the run's cache and
    // topics are exactly what the rules below would make of them.
    if (whole && current.embedderKind == start.embedderKind && current.embeddings.sameAs(start.embeddings)) {
        current.embedderKind = run.embedderKind;
        current.embeddings = run.embeddings;
        if (byTopic) {
            current.topics = run.topics;
            current.topicsByAI = run.topicsByAI;
        }
        return;
    }
    storeGrouping(current, run, byTopic);
}

// MARK: - The run

std::vector<BrowserWindow> SleepRun::savedTabsOf(const std::vector<BrowserWindow>& snapshot, const LibraryData& data) {
    std::unordered_set<std::string_view> read;
    for (const BrowserWindow& window : snapshot)
        for (const BrowserTab& tab : window.tabs) read.insert(tab.url);
    const std::unordered_set<std::string_view> kept = data.tabs.heldAddresses(read);
    std::vector<BrowserWindow> saved = snapshot;
    for (BrowserWindow& window : saved)
        std::erase_if(window.tabs, [&](const BrowserTab& tab) { return !kept.count(tab.url); });
    return saved;
}

// One run's working state, handed from stage to stage. A stage that ends the run returns false and
// leaves in `result` what the run returns.
struct SleepRun::Pass {
    Pass(std::stop_token token, const Callbacks& calls) : stop(std::move(token)), callbacks(calls) {}

    std::stop_token stop;
    const Callbacks& callbacks;
    Result result{SleepStage::idle(), std::nullopt, std::nullopt, {}, {}, {}};

    std::int64_t total = 0;  // tabs read
    LibraryData data;        // the run's own value after the last step
    LibraryData start;       // the run's value as the current step began
    LibraryData prepared;    // the library with the grouping stored, made on the run's thread
    std::vector<Uuid> ids;   // the run's new tabs
    // The change count of the library holding the run's tabs: any save of it or a later value
    // puts them in the file, which is what closing them waits for.
    std::uint64_t tabsStored = 0;
    std::int64_t topics = 0;
    std::optional<std::string> saveError;
    std::vector<BrowserWindow> closable;
    std::int64_t closed = 0;
    std::int64_t keptOpen = 0;  // tabs read that closing leaves open on purpose (or unsaved)
    std::int64_t notClosed = 0; // tabs closing meant to close and did not
    // The library was told that the run's vectors or topics are coming (see addTabs and group).
    bool announced = false;

    bool stopped() const { return stop.stop_requested(); }
    void report(const SleepStage& stage) const {
        if (!stopped() && callbacks.stage) callbacks.stage(stage);
    }
    bool fail(std::string message) {
        if (stopped()) return false; // a cancelled run publishes nothing more
        result.stage = SleepStage::failed(std::move(message));
        report(result.stage);
        return false;
    }
};

bool SleepRun::store(const std::function<void(LibraryData&)>& change) const {
    return library_([&](Library& library) { library.mutate(change); });
}

bool SleepRun::copyLibrary(LibraryData& into) const {
    return read_ ? read_([&](const LibraryData& current) { into = current; })
                 : library_([&](Library& library) { into = library.data(); });
}

SleepRun::Result SleepRun::run(std::stop_token stop, const Callbacks& callbacks) {
    Pass pass(std::move(stop), callbacks);
    // However the run ends, the library's saves wait for it no longer.
    struct Withdraw {
        const LibraryAccess& library;
        const bool& announced;
        ~Withdraw() {
            if (!announced) return;
            try {
                library([](Library& l) { l.announceChange(false); });
            } catch (...) {
                // the library is gone: nobody waits
            }
        }
    } withdraw{library_, pass.announced};
    try {
        if (readTabs(pass) && addTabs(pass) && fetchTexts(pass) && summarize(pass) && group(pass) &&
            waitForSave(pass) && closeTabs(pass))
            finish(pass);
    } catch (...) {
        pass.result.firstTopic.reset();
        pass.fail(describeFailure(std::current_exception()));
    }
    return std::move(pass.result);
}

// 1. Reading, and 2. counting.
bool SleepRun::readTabs(Pass& pass) const {
    pass.report(SleepStage::reading());
    try {
        pass.result.snapshot = sources_.reader->snapshotWindows(pass.stop);
    } catch (const Cancelled&) {
        return false; // stopped while the browser was busy with another script: nothing was read
    } catch (...) {
        return pass.fail(describeFailure(std::current_exception()));
    }
    if (pass.stopped()) return false;
    pass.result.browser = sources_.closer ? sources_.reader->browserName() : std::string();
    if (pass.callbacks.read) pass.callbacks.read(pass.result.browser);

    for (const BrowserWindow& window : pass.result.snapshot) pass.total += static_cast<std::int64_t>(window.tabs.size());
    if (pass.total < 1) {
        const std::string& browser = pass.result.browser;
        return pass.fail(browser.empty() ? "Im Browser ist gerade kein Tab offen." : "In " + browser + " ist gerade kein Tab offen.");
    }
    return true;
}

// 3. Adding.
bool SleepRun::addTabs(Pass& pass) {
    LibraryData data;
    if (!copyLibrary(data)) return false;
    std::unordered_set<Uuid> oldWindows;
    for (const SavedWindow& window : data.windows) oldWindows.insert(window.id);
    // Each step keeps the value it began with: the library takes over the tabs nobody changed
    // meanwhile as the run's own (see adoptTabs), and the copy costs a pointer per tab.
    pass.start = data;
    auto addedAndIds = pipeline.addSnapshot(pass.result.snapshot, std::move(data), options_, *sources_.pages, clock_());
    pass.data = std::move(addedAndIds.first);
    pass.ids = std::move(addedAndIds.second);
    pass.result.newTabs = pass.ids;
    std::unordered_set<Uuid> newWindows;
    for (const SavedWindow& window : pass.data.windows)
        if (!oldWindows.count(window.id)) newWindows.insert(window.id);
    if (!library_([&](Library& library) {
            // With nothing to download, the new vectors follow in a moment: the save of the tabs
            // waits for them, rather than writing the old vectors for nothing (see group). Said
            // first, so that no save begins in between.
            if (!downloads()) {
                library.announceVectors();
                pass.announced = true;
            }
            library.mutate([&](LibraryData& current) { storeAdded(current, pass.start, pass.data, pass.ids, newWindows); });
            pass.tabsStored = library.changeCount();
        }))
        return false;
    return !pass.stopped();
}

// A step over the run's new tabs with progress (downloads, summaries): reported from its start,
// run on the run's own value, and stored by `storeStep` into the library as it is now.
bool SleepRun::runStep(Pass& pass, SleepStage (*stage)(std::int64_t, std::int64_t), const PipelineStep& step,
                       StoreStep storeStep) {
    pass.report(stage(0, static_cast<std::int64_t>(pass.ids.size())));
    pass.start = pass.data;
    pass.data = (pipeline.*step)(
        std::move(pass.data), pass.ids, [&](std::int64_t done, std::int64_t all) { pass.report(stage(done, all)); },
        pass.stop);
    if (!store([&](LibraryData& current) { storeStep(current, pass.start, pass.data, pass.ids); })) return false;
    return !pass.stopped();
}

// 4. Downloads.
bool SleepRun::downloads() const { return options_.saveContent && !sources_.pages->builtIn(); }

bool SleepRun::fetchTexts(Pass& pass) {
    if (!downloads()) return true;
    return runStep(pass, &SleepStage::fetching, &SleepPipeline::fetchTexts, &SleepRun::storeTexts);
}

// 5. Summaries.
bool SleepRun::summarize(Pass& pass) {
    return runStep(pass, &SleepStage::summarizing, &SleepPipeline::summarize, &SleepRun::storeSummaries);
}

// 6. Vectors and topics.
bool SleepRun::group(Pass& pass) {
    pass.report(SleepStage::grouping());
    // A cancel here still stores a whole regrouping: the vectors are completed, and topics whose
    // clustering was stopped early are made again with keyword names. (The clustering completes
    // the vectors itself.)
    pass.start = pass.data;
    // The vectors are stored as soon as they are complete: the save they start writes the cached
    // vectors (the larger part of the file) while the topics are being found, and the topics' own
    // store then carries that save on rather than beginning a whole save of its own. The library is
    // told the topics are coming, so that the save waits for them once the vectors are written (for
    // a few seconds at most: keyword names come at once, a model's may take longer, and then the
    // save goes on without them and the topics get a save of their own).
    bool gone = false; // the library could not be reached
    auto storeVectors = [&](const LibraryData& withVectors) {
        if (withVectors.embeddings.sameAs(pass.start.embeddings)) return;
        gone = !library_([&](Library& library) {
            library.mutate([&](LibraryData& current) { storeGrouping(current, pass.start, withVectors, false); });
            library.announceChange(true);
            pass.announced = true;
        });
        if (!gone) pass.start = withVectors;
    };
    if (options_.sortByTopic) {
        const TopicClusterer clusterer(pipeline.embedder());
        if (!clusterer.cluster(pass.data, true, pass.stop, storeVectors)) clusterer.cluster(pass.data, false);
    } else {
        pipeline.embedder().ensureEmbeddings(pass.data);
    }
    if (gone) return false;
    // Storing the grouping touches every tab (each has a new topic), so it is done here on a copy
    // of the library, and the owner's thread only swaps the result in, unless the library
    // changed meanwhile (its change count tells); then the owner stores it the usual way.
    std::uint64_t version = 0;
    if (!library_([&](Library& library) { version = library.changeCount(); })) return false;
    if (!copyLibrary(pass.prepared)) return false;
    storeGrouping(pass.prepared, pass.start, pass.data, options_.sortByTopic);
    return library_([&](Library& library) {
        library.mutate([&](LibraryData& current) {
            if (library.changeCount() == version)
                std::swap(current, pass.prepared); // the value it replaces goes with the run's thread
            else
                storeGrouping(current, pass.start, pass.data, options_.sortByTopic);
        });
        library.announceChange(false);
        pass.announced = false;
        for (const Topic& topic : library.data().topics) pass.topics += topic.isUnsorted ? 0 : 1;
        if (!library.data().topics.empty()) pass.result.firstTopic = library.data().topics.front().id;
    });
}

// The library saves in the background: wait here, not on the library's thread, until a save
// holding the run's tabs has reported back, so that lastError speaks for it. That is mostly the
// save the vectors began and the topics carried on; a save of the topics after it is not waited
// for: the tabs are in the file already, and a save that fails or is cut short leaves that file as
// it was. A
// stop ends the wait (the owner may be going away and no longer deliver the library's reports).
// Only tabs that the file holds and that the library still holds are closed: one replaced
// meanwhile (demo data loaded, the library emptied) would otherwise be gone from both the
// browser and the library once its next save is written.
bool SleepRun::waitForSave(Pass& pass) {
    // The tabs as they were before the grouping: let go of now, not after the wait. The save under
    // way holds them too and frees them once it has reported (a pass over every tab the run should
    // not wait for); otherwise this thread does, not the owner's.
    pass.start = LibraryData();
    pass.prepared = LibraryData();
    struct Saved {
        std::mutex mutex;
        std::condition_variable_any done;
        bool saved = false;
        std::optional<std::string> error;
        std::shared_ptr<const LibraryData> file;
        std::vector<BrowserWindow> kept;
    };
    auto saved = std::make_shared<Saved>();
    // Where the run can read the library from its own thread, it looks up the tabs to close here
    // once the save has reported back, rather than in the owner's report (a pass over every tab). A
    // tab the library lost meanwhile is then not closed either.
    const bool readsItself = static_cast<bool>(read_);
    if (!library_([&](Library& library) {
            library.whenSaved(pass.tabsStored, [saved, snapshot = pass.result.snapshot, &library,
                                                readsItself](std::shared_ptr<const LibraryData> file) {
                std::lock_guard lock(saved->mutex);
                saved->saved = true;
                saved->error = library.lastError();
                if (!readsItself && file) saved->kept = savedTabsOf(savedTabsOf(snapshot, *file), library.data());
                saved->file = std::move(file);
                saved->done.notify_all();
            });
        }))
        return false;
    std::shared_ptr<const LibraryData> file;
    {
        std::unique_lock lock(saved->mutex);
        saved->done.wait(lock, pass.stop, [&] { return saved->saved; });
        pass.saveError = saved->error;
        pass.closable = std::move(saved->kept);
        file = std::move(saved->file);
    }
    if (readsItself && !pass.stopped() && file) {
        LibraryData now; // its tabs only: pointers, taken while the owner holds back its changes
        if (!read_([&](const LibraryData& current) { now.tabs = current.tabs; })) return false;
        pass.closable = savedTabsOf(savedTabsOf(pass.result.snapshot, *file), now);
    }
    // The file's value goes with this thread, not the owner's, should it be the last holder.
    file.reset();
    if (pass.stopped()) {
        pass.result.firstTopic.reset();
        return false;
    }
    return true;
}

// 7. Closing.
namespace {

// Why a step after the reading failed. A browser that no longer answers is told about as the browser
// the run read from, which went away: the bridge's own sentence looks at whatever browser runs, and
// another one open meanwhile is not what happened to this run.
std::string describeAfterReading(const std::exception_ptr& error, const std::string& browser) {
    try {
        std::rethrow_exception(error);
    } catch (const BrowserError& failure) {
        if (failure.kind() == BrowserError::Kind::notRunning && !browser.empty()) {
            const auto found = browserlink::LinkGap::fromSentence(failure.errorDescription());
            return browserlink::gapAfter(browser, found.value_or(browserlink::LinkGap{})).sentence();
        }
    } catch (...) {
    }
    return describeFailure(error);
}

// What a run whose closing failed says: the tabs are saved, and why closing failed.
std::string savedButNotClosed(std::int64_t saved, const std::string& failure) {
    return (saved == 1 ? std::string("1 Tab ist gespeichert") : Fmt::number(saved) + " Tabs sind gespeichert") +
           ", aber das Schliessen schlug fehl: " + failure;
}

} // namespace

bool SleepRun::closeTabs(Pass& pass) {
    if (!sources_.closer) return true;
    // Closing tabs whose only copy is a library that could not be written would lose them.
    if (pass.saveError) {
        pass.result.firstTopic.reset();
        return pass.fail(*pass.saveError);
    }
    pass.report(SleepStage::closing());
    const ClosePlan plan = BrowserBridge::closePlan(pass.closable, options_.keepPinned, options_.pinnedDomains);
    ClosedTabs closed;
    try {
        // Not handed the stop: a cancel once the closing step is under way still closes the
        // tabs, which the saved library now holds.
        // Only in the browser the tabs were read from: another one that answers now has tabs of its own.
        closed = sources_.closer->closeAllTabsAndCount(pass.closable, options_.keepPinned, options_.pinnedDomains, {},
                                                       pass.result.browser);
    } catch (...) {
        // The tabs are in the file by now: the failure says so, so that it never reads as if the
        // run had lost them. How many the browser closed before it failed is not known.
        pass.result.firstTopic.reset();
        std::int64_t saved = 0;
        for (const BrowserWindow& window : pass.closable) saved += static_cast<std::int64_t>(window.tabs.size());
        return pass.fail(savedButNotClosed(saved, describeAfterReading(std::current_exception(), pass.result.browser)));
    }
    pass.closed = closed.closed;
    pass.result.closed = pass.closed;
    // What the browser still has open, as it counts: the tabs kept on purpose, those read but not
    // saved (gone from the library meanwhile), and the pages no run reads (blank and new-tab pages).
    pass.keptOpen = closed.leftOpen;
    pass.notClosed = std::max<std::int64_t>(0, plan.closing - pass.closed);
    if (pass.callbacks.closed) pass.callbacks.closed(pass.closed, pass.total);
    if (pass.stopped()) {
        pass.result.firstTopic.reset();
        return false;
    }
    return true;
}

// 8. Result.
void SleepRun::finish(Pass& pass) const {
    const std::int64_t groups = options_.groupByWindow ? static_cast<std::int64_t>(pass.result.snapshot.size()) : 1;
    const SleepStats stats{pass.total,  groups,        pass.topics, static_cast<std::int64_t>(pass.ids.size()),
                           pass.closed, pass.keptOpen, pass.notClosed};
    pass.result.stage = SleepStage::done(stats);
    pass.report(pass.result.stage);
}

} // namespace kobalind
