// Search over the library on the model's pool, and the index prepared ahead of the first query.
#include "AppModel.h"

#include "AppModelPrivate.h"
#include "ProbeStamps.h"

#include <KobalindCore/Text/SearchIndex.h>
#include <KobalindCore/Values/Unicode.h>

#include <QPointer>

#include <chrono>
#include <cstdint>
#include <time.h>

namespace kobalind::app {

namespace {

constexpr int searchLimit = 60;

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

constexpr int searchPauseMs = 200;
// How long the library must stay unchanged before the search index stems what changed: a sleep
// run changes it many times in a row.
constexpr int searchPrepareDelayMs = 1000;

} // namespace

LibrarySearch::LibrarySearch() {
    pause.setSingleShot(true);
    pause.setTimerType(Qt::PreciseTimer);
    pause.setInterval(searchPauseMs);
    prepareDelay.setSingleShot(true);
    prepareDelay.setInterval(searchPrepareDelayMs);
}

// The first search over a library would have to stem every tab, which takes seconds for a large
// one; the index does that in the background at launch and after changes, so that a typed query
// answers as fast as later ones. A change of the library interrupts a pass (what it did is kept);
// it then goes on over the new value. Runs on the main thread.
void AppModel::warmSearch() {
    if (library_->data().tabs.empty()) return;
    if (d_->search.preparing.exchange(true)) {
        d_->search.prepareAgain = true;
        return;
    }
    d_->pool.start([library = library_, d = d_.get(), index = d_->search.index, ending = d_->ending.get_token()] {
        while (true) {
            d->search.prepareAgain = false;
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
            if (whole) ++d->search.preparedPasses;
            d->search.preparing = false;
            // A request that came while this pass ran, unless a new pass took it up meanwhile.
            if (ending.stop_requested() || !d->search.prepareAgain.exchange(false) || d->search.preparing.exchange(true))
                return;
        }
    });
}

void AppModel::setQuery(const std::string& query) {
    if (query_ != query) {
        query_ = query;
        d_->dropNoticeAbout(NoticeSubject::Scope::shownList);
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

// MARK: - Search

void AppModel::scheduleSearch() {
    ++d_->search.generation; // whatever is pending or running is stale from here on
    d_->search.stop.request_stop();
    d_->search.pause.stop();
    if (unicode::trimmedHorizontalSpace(query_).empty()) {
        setSearchResults({});
        return;
    }
    d_->search.pause.start();
}

std::optional<std::vector<SavedTab>> LibrarySearch::run(const Task& task, LibraryReadGuard& reads) const {
    if (task.before) task.before(task.query);
    const SearchTaskEnd end(task.after, task.query);
    std::optional<std::vector<SavedTab>> results;
    for (bool whole = false; !whole;) {
        if (task.newer.stop_requested() || generation.load() != task.generation) return results;
        whole = reads.read([&](std::stop_token change) {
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
    const std::uint64_t generation = d_->search.generation;
    d_->search.stop = std::stop_source();
    // While the vectors the file lacked are on their way, the search scores with those that are
    // ready; once they are all there, the query is searched again (see vectorsFilled).
    const SearchIndex::MissingVectors missing = d_->vectors->coming ? SearchIndex::MissingVectors::leftOut
                                                                    : SearchIndex::MissingVectors::computed;
    if (d_->vectors->coming) d_->vectors->searchedMeanwhile = true;
    // The library's value is read in place, not copied: a copy of a large library would stall the
    // main thread longer than a frame. A library change meanwhile stops the scan and it starts again
    // over the changed value; a newer query stops it for good.
    d_->background(
        [d = d_.get(), task = LibrarySearch::Task{generation, query_, library_, d_->search.index, d_->search.stop.get_token(),
                                                  missing, d_->search.before, d_->search.after}] { return d->search.run(task, d->libraryReads); },
        [generation](AppModel& model) { return model.d_->search.generation == generation; },
        [](AppModel& model, std::optional<std::vector<SavedTab>> results) {
            if (results) model.setSearchResults(std::move(*results));
        });
}

} // namespace kobalind::app
