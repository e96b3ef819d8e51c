// Topic clustering on synthetic libraries: 400 tabs (the largest library merged agglomeratively, so
// its worst case) and 10,000 and 100,000 tabs (k-means), each as a whole run of `cluster` with a
// current vector cache (as after the grouping step's refresh) and keyword names, plus the grouping
// alone and the cost of a cold cache.
//
// The synthetic vectors are random unit vectors without any group structure, so merging runs to the
// last pair and k-means usually runs all its rounds: slower than on real libraries.

#include <KobalindCore/AI/AI.h>
#include <KobalindCore/Text/Embedder.h>
#include "SyntheticLibrary.h"
#include <KobalindCore/Text/TopicClusterer.h>
#include <KobalindCore/System/CoreEnvironment.h>

#include <benchmark/benchmark.h>

#include <map>

using namespace kobalind;

namespace {

const Embedder& sharedEmbedder() {
    static const Embedder embedder(false);
    return embedder;
}

// One library per size, made once; its cache is marked as the embedder's own so that `cluster`
// keeps the synthetic vectors.
LibraryData& library(std::size_t tabs) {
    static std::map<std::size_t, LibraryData> made;
    auto found = made.find(tabs);
    if (found == made.end()) {
        LibraryData data = SyntheticLibrary::make(tabs, 20250617);
        data.embedderKind = sharedEmbedder().kind();
        found = made.emplace(tabs, std::move(data)).first;
    }
    return found->second;
}

TopicClusterer::Vectors vectorsOf(const LibraryData& data) {
    std::vector<std::vector<float>> rows;
    rows.reserve(data.tabs.size());
    for (const SavedTab& tab : data.tabs) rows.push_back(data.embeddings.at(tab.id.string()));
    return TopicClusterer::Vectors(rows);
}

void reportTopics(benchmark::State& state, const LibraryData& data) {
    std::size_t unsorted = 0;
    for (const Topic& topic : data.topics)
        if (topic.isUnsorted) unsorted = topic.tabIds.size();
    state.counters["topics"] = static_cast<double>(data.topics.size());
    state.counters["unsorted"] = static_cast<double>(unsorted);
}

void BM_Cluster(benchmark::State& state) {
    CoreEnvironment::set({.languageModelOff = true});
    LibraryData& data = library(static_cast<std::size_t>(state.range(0)));
    const TopicClusterer clusterer(sharedEmbedder());
    for (auto _ : state) {
        clusterer.cluster(data, true);
        benchmark::DoNotOptimize(data.topics.data());
    }
    reportTopics(state, data);
}
BENCHMARK(BM_Cluster)->Arg(400)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Agglomerative(benchmark::State& state) {
    const LibraryData& data = library(400);
    const TopicClusterer clusterer(sharedEmbedder());
    const auto vectors = vectorsOf(data);
    for (auto _ : state) benchmark::DoNotOptimize(clusterer.agglomerative(vectors, TopicClusterer::k(400)));
}
BENCHMARK(BM_Agglomerative)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KMeans(benchmark::State& state) {
    const LibraryData& data = library(static_cast<std::size_t>(state.range(0)));
    const TopicClusterer clusterer(sharedEmbedder());
    const auto vectors = vectorsOf(data);
    for (auto _ : state) benchmark::DoNotOptimize(clusterer.kMeans(vectors, 12));
}
BENCHMARK(BM_KMeans)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// A library whose cache is of another kind: every vector is made anew from the page text first.
void BM_ClusterColdCache(benchmark::State& state) {
    CoreEnvironment::set({.languageModelOff = true});
    const LibraryData& made = library(static_cast<std::size_t>(state.range(0)));
    const TopicClusterer clusterer(sharedEmbedder());
    for (auto _ : state) {
        state.PauseTiming();
        LibraryData data = made;
        data.embedderKind = "other";
        state.ResumeTiming();
        clusterer.cluster(data, true);
        benchmark::DoNotOptimize(data.topics.data());
    }
}
BENCHMARK(BM_ClusterColdCache)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
