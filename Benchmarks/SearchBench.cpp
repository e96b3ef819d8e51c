// Search and vector upkeep over synthetic libraries.
//
//   WarmHits/<tabs>/<words>: one query of 1, 2 or 3 words over a library whose vector cache is
//       current, after a first query has memoised every tab's stems (the usual case in the app:
//       the library stays, the query changes).
//   PreparedHits/<tabs>/<words>: the same as the app asks: the index has prepared the library at one
//       version, and every query names that version.
//   ColdHits/<tabs>: the first query over tabs never seen before (stems of the short fields built
//       for every tab, page stems only where the page can hold a query term).
//   ColdPrepare/<tabs>: sketching every page and stemming every tab ahead of time, as the app does
//       after loading a library (with a version, as the app gives it).
//   ColdEnsureEmbeddings/<tabs>: vectors for every tab of a library without a usable cache.

#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Text/SearchIndex.h>
#include "SyntheticLibrary.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

using namespace kobalind;

namespace {

std::shared_ptr<const Embedder> sharedEmbedder() {
    static const std::shared_ptr<const Embedder> embedder = std::make_shared<const Embedder>(true);
    return embedder;
}

// Built once per size, with a cache made by this embedder.
const LibraryData& library(std::size_t tabs) {
    static std::map<std::size_t, LibraryData> made;
    auto it = made.find(tabs);
    if (it == made.end()) {
        LibraryData data = SyntheticLibrary::make(tabs, 20250617);
        sharedEmbedder()->ensureEmbeddings(data);
        it = made.emplace(tabs, std::move(data)).first;
    }
    return it->second;
}

// Words of the generator's vocabulary, so that queries find something in every library.
const char* const queries[4][4] = {
    {},
    {"solar", "Bahnhof", "compiler", "Größe"},
    {"climate research", "database schema", "Zürich Konzert", "thread mutex"},
    {"solar energy study", "network packet latency", "Basel Museum Ausstellung", "parser grammar syntax"},
};

void WarmHits(benchmark::State& state) {
    const std::size_t tabs = static_cast<std::size_t>(state.range(0));
    const int words = static_cast<int>(state.range(1));
    const LibraryData& data = library(tabs);
    const SearchIndex index(sharedEmbedder());
    for (const char* q : queries[words]) benchmark::DoNotOptimize(index.hits(q, data, 60));
    std::size_t i = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        auto hits = index.hits(queries[words][i++ % 4], data, 60);
        found += hits.size();
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
BENCHMARK(WarmHits)
    ->ArgsProduct({{10000, 100000}, {1, 2, 3}})
    ->ArgNames({"tabs", "words"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void PreparedHits(benchmark::State& state) {
    const std::size_t tabs = static_cast<std::size_t>(state.range(0));
    const int words = static_cast<int>(state.range(1));
    const LibraryData& data = library(tabs);
    const SearchIndex index(sharedEmbedder());
    constexpr std::uint64_t version = 1;
    index.prepare(data, {}, version);
    for (const char* q : queries[words]) benchmark::DoNotOptimize(index.hits(q, data, 60, {}, version));
    std::size_t i = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        auto hits = index.hits(queries[words][i++ % 4], data, 60, {}, version);
        found += hits.size();
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
BENCHMARK(PreparedHits)
    ->ArgsProduct({{10000, 100000}, {1, 2, 3}})
    ->ArgNames({"tabs", "words"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void ColdHits(benchmark::State& state) {
    const std::size_t tabs = static_cast<std::size_t>(state.range(0));
    LibraryData data = library(tabs);
    const SearchIndex index(sharedEmbedder());
    for (auto _ : state) {
        state.PauseTiming();
        // New ids: nothing memoised applies; the cache moves along so the vectors stay usable.
        std::map<std::string, std::vector<float>> moved;
        for (SavedTab& tab : data.tabs) {
            auto old = data.embeddings.find(tab.id.string());
            tab.id = Uuid::random();
            if (old != data.embeddings.end()) moved[tab.id.string()] = old->second;
        }
        data.embeddings = std::move(moved);
        state.ResumeTiming();
        benchmark::DoNotOptimize(index.hits("solar energy", data, 60));
    }
}
BENCHMARK(ColdHits)->Arg(10000)->ArgName("tabs")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void ColdPrepare(benchmark::State& state) {
    const std::size_t tabs = static_cast<std::size_t>(state.range(0));
    const LibraryData& data = library(tabs);
    for (auto _ : state) {
        state.PauseTiming();
        auto index = std::make_unique<SearchIndex>(sharedEmbedder());
        state.ResumeTiming();
        benchmark::DoNotOptimize(index->prepare(data, {}, 1));
        state.PauseTiming();
        index.reset(); // freeing is not part of the work
        state.ResumeTiming();
    }
}
BENCHMARK(ColdPrepare)->Arg(10000)->ArgName("tabs")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void ColdEnsureEmbeddings(benchmark::State& state) {
    const std::size_t tabs = static_cast<std::size_t>(state.range(0));
    const LibraryData& source = library(tabs);
    for (auto _ : state) {
        state.PauseTiming();
        LibraryData data = source;
        data.embeddings.clear();
        state.ResumeTiming();
        sharedEmbedder()->ensureEmbeddings(data);
        benchmark::DoNotOptimize(data.embeddings);
        state.PauseTiming();
        data = LibraryData{}; // freeing is not part of the work
        state.ResumeTiming();
    }
}
BENCHMARK(ColdEnsureEmbeddings)->Arg(10000)->ArgName("tabs")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
