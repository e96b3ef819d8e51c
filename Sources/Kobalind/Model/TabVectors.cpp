#include "TabVectors.h"

#include "AppModel.h"
#include "AppModelPrivate.h"

#include <KobalindCore/Values/Unicode.h>

#include <optional>
#include <utility>

namespace kobalind::app {

namespace {

// Vectors per step the library takes over: few enough that a search waits little for a step, many
// enough that the steps of 100,000 tabs are a dozen.
constexpr std::size_t vectorsPerStep = 8192;

} // namespace

TabVectors::TabVectors(std::shared_ptr<const Embedder> embedder)
    : fill(std::make_shared<VectorFill>(std::move(embedder), vectorsPerStep)) {}

bool TabVectors::lacking(const LibraryData& data, const Embedder& embedder) {
    if (data.tabs.empty()) return false;
    return data.embedderKind != embedder.kind() || data.embeddings.size() < data.tabs.size();
}

// Computes the vectors the library lacks on the pool and hands each step to the library on the main
// thread. A change of the library in between makes the step unfit (its cache is not the library's any
// more): the fill then begins again over the changed value, taking every vector it made with it.
void AppModel::fillVectors() {
    TabVectors& vectors = *d_->vectors;
    if (!library_->isLoaded()) return;
    if (vectors.running) {
        vectors.again = true;
        return;
    }
    if (!TabVectors::lacking(library_->data(), *embedder_)) return;
    vectors.running = true;
    vectors.coming = true;
    d_->background(
        [library = library_, d = d_.get(), fill = vectors.fill, gate = d_->gate, ending = d_->ending.get_token()] {
            while (!ending.stop_requested()) {
                // The value does not change while it is read; a change right after it shows as an unfit step.
                d->libraryReads.read([&](std::stop_token) { fill->begin(library->data()); });
                bool fits = true;
                while (fits && fill->left() > 0) {
                    std::optional<AddedVectors> step = fill->next(ending);
                    if (!step || ending.stop_requested()) return false;
                    fits = false;
                    if (!gate->call([&] { fits = library->keepVectors(std::move(*step)); })) return false;
                }
                if (fits) return true;
            }
            return false;
        },
        [](AppModel& model, bool whole) { model.vectorsFilled(whole); });
}

void AppModel::vectorsFilled(bool whole) {
    TabVectors& vectors = *d_->vectors;
    vectors.running = false;
    if (!whole) return; // the model is going
    vectors.fill->forget();
    ++vectors.wholePasses;
    if (std::exchange(vectors.again, false) && TabVectors::lacking(library_->data(), *embedder_)) {
        fillVectors();
        return;
    }
    vectors.coming = false;
    // Results searched meanwhile were scored without the vectors that were still missing.
    if (std::exchange(vectors.searchedMeanwhile, false) && !d_->search.pause.isActive() &&
        !unicode::trimmedHorizontalSpace(query_).empty()) {
        ++d_->search.generation;
        d_->search.stop.request_stop();
        startSearch();
    }
}

} // namespace kobalind::app
