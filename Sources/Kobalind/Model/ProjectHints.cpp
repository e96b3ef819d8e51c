// Project hints: the daily check and a generation asked for by hand, each over a copy of the library
// on the model's pool; the new hints are merged into the library as it is when the run ends.
#include "AppModel.h"

#include "AppModelPrivate.h"
#include "SlicedCopy.h"

#include <KobalindCore/Text/ContextHints.h>
#include <KobalindCore/UseCases/ContextReader.h>
#include <KobalindCore/UseCases/Reminders.h>
#include <KobalindCore/UseCases/SleepRun.h>
#include <KobalindCore/Values/Fmt.h>

#include <algorithm>
#include <unordered_set>

namespace kobalind::app {

namespace {

// A hint generation over a copy of the library: the copy after the engine (vectors refreshed, new
// hints appended), the new hints, and the library's change count when the copy was taken.
struct HintRun {
    LibraryData data;
    std::vector<Hint> hints;
    std::uint64_t takenAt = 0;
    std::vector<std::size_t> positions; // of each hint's tab in the copy (the copy's size for none)
};

// The position of the first tab with this id, or the size for none.
std::size_t positionOf(const LibraryData& data, const Uuid& id) {
    const TabList& tabs = data.tabs;
    for (std::size_t i = 0; i < tabs.size(); ++i)
        if (tabs[i].id == id) return i;
    return tabs.size();
}

HintRun findHints(LibraryData copy, const std::shared_ptr<Embedder>& embedder, std::int64_t max, std::uint64_t takenAt) {
    const std::vector<ProjectText> projects = ContextReader::projects(copy.context);
    std::vector<Hint> hints = HintEngine(embedder).generateHints(copy, projects, max);
    std::vector<std::size_t> positions;
    for (const Hint& hint : hints) positions.push_back(positionOf(copy, hint.tabId));
    return HintRun{std::move(copy), std::move(hints), takenAt, std::move(positions)};
}

// The tab with this id in the library as it is now: looked for where the run found it first (the
// library has mostly not moved since; touching one tab rather than a walk over a large library), else
// the first one by a walk over the whole library.
const SavedTab* tabWithId(const LibraryData& data, const Uuid& id, std::size_t position) {
    if (position < data.tabs.size() && data.tabs[position].id == id) return &data.tabs[position];
    const std::size_t found = positionOf(data, id);
    return found < data.tabs.size() ? &data.tabs[found] : nullptr;
}

// Stores a generation into the library as it is now: the refreshed vectors of unchanged tabs, and
// each new hint whose tab is still there, still unread and has no hint yet (one made meanwhile wins).
// Returns the hints kept. `unchanged`: the library has not changed since the run's copy was taken.
std::vector<Hint> storeHints(LibraryData& current, const HintRun& run, const std::string& dayKey, bool unchanged) {
    // Walking the whole library to take the vectors over is left out where it has nothing to do: the
    // cache is the very one the run saw (it computed no vector), or nothing changed meanwhile, so the
    // run's cache is the library's cache with the new vectors in it.
    const bool sameCache =
        current.embeddings.sameAs(run.data.embeddings) && current.embedderKind == run.data.embedderKind;
    if (!sameCache && unchanged) {
        current.embeddings = run.data.embeddings;
        current.embedderKind = run.data.embedderKind;
    } else if (!sameCache) {
        SleepRun::storeGrouping(current, run.data, false);
    }
    std::unordered_set<Uuid> hinted;
    for (const Hint& hint : current.hints) hinted.insert(hint.tabId);
    std::vector<Hint> kept;
    for (std::size_t k = 0; k < run.hints.size(); ++k) {
        const Hint& hint = run.hints[k];
        const SavedTab* tab = tabWithId(current, hint.tabId, run.positions[k]);
        if (!tab || tab->readAt || !hinted.insert(hint.tabId).second) continue;
        current.hints.push_back(hint);
        kept.push_back(hint);
    }
    current.lastHintDay = dayKey;
    return kept;
}

void postHints(const std::vector<Hint>& hints, const HintRun& run, const LibraryData& data) {
    for (const Hint& hint : hints) {
        const auto k = static_cast<std::size_t>(
            std::find_if(run.hints.begin(), run.hints.end(), [&](const Hint& h) { return h.id == hint.id; }) -
            run.hints.begin());
        const std::size_t position = k < run.positions.size() ? run.positions[k] : data.tabs.size();
        if (const SavedTab* tab = tabWithId(data, hint.tabId, position)) Reminders::postHint(hint, *tab);
    }
}

// Stores the run's hints and posts them; the caller sets the notice (noticeNewHints).
std::vector<Hint> storeHintRun(AppModel& model, const HintRun& run, const std::string& day, bool notify) {
    std::vector<Hint> kept;
    const bool unchanged = model.library().changeCount() == run.takenAt;
    model.library().mutate([&](LibraryData& data) { kept = storeHints(data, run, day, unchanged); });
    if (notify) postHints(kept, run, model.library().data());
    return kept;
}

} // namespace

void AppModel::dailyHintCheck() {
    if (libraryLoading()) return; // the next tick checks again
    const UserContext& context = library_->data().context;
    if (context.folderPaths.empty() && context.freeText.empty()) return;
    const Date present = now();
    if (Reminders::calendarMinute(present).hour < context.hintHour) return;
    const std::string day = Fmt::dayKey(present);
    if (library_->data().lastHintDay == day) return;
    // A check still running (a large library takes a while) is today's check; a tick that comes
    // meanwhile must not start a second one.
    if (d_->hintCheckDay) return;

    d_->hintCheckDay = day;
    const std::uint64_t epoch = d_->libraryEpoch;
    copyInSlices(*this, [day, epoch](AppModel& model, std::shared_ptr<LibraryData> copy, std::uint64_t takenAt) {
        model.d_->background(
            [copy = std::move(copy), embedder = model.embedder_, takenAt] {
                const std::int64_t max = copy->context.hintsPerDay;
                return findHints(std::move(*copy), embedder, max, takenAt);
            },
            [day, epoch](AppModel& model, HintRun run) {
                model.d_->hintCheckDay.reset();
                // Emptied meanwhile, or today's generation was run by hand meanwhile: nothing to add.
                if (model.d_->libraryEpoch != epoch || model.library().data().lastHintDay == day) return;
                model.d_->noticeNewHints(storeHintRun(model, run, day, true));
            });
    });
}

void AppModel::generateHints(bool notify, std::function<void(int)> done) {
    if (libraryLoading()) {
        whenLoaded([this, notify, done] { generateHints(notify, done); });
        return;
    }
    const std::string day = Fmt::dayKey(now());
    const std::uint64_t epoch = d_->libraryEpoch;
    // Reading the project folders and computing missing vectors takes seconds over a large library:
    // it runs on the pool over a copy, and the hints are merged into the library as it is then.
    copyInSlices(*this, [day, epoch, notify, done = std::move(done)](AppModel& model, std::shared_ptr<LibraryData> copy,
                                                                     std::uint64_t takenAt) mutable {
        model.d_->background(
            [copy = std::move(copy), embedder = model.embedder_, takenAt] {
                const std::int64_t max = copy->context.hintsPerDay;
                return findHints(std::move(*copy), embedder, max, takenAt);
            },
            [day, epoch, notify, done = std::move(done)](AppModel& model, HintRun run) {
                // Emptied meanwhile: the hints of tabs that are gone are not wanted.
                int found = 0;
                if (model.d_->libraryEpoch == epoch) {
                    const std::vector<Hint> kept = storeHintRun(model, run, day, notify);
                    found = static_cast<int>(kept.size());
                    model.d_->noticeNewHints(kept);
                }
                if (done) done(found);
            });
    });
}

} // namespace kobalind::app
