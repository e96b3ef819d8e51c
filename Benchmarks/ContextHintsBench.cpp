// Hints for ten projects over a synthetic library, with the vector cache warm (the daily run after a
// sleep run) and cold (first run after loading an old library).
#include <KobalindCore/Text/ContextHints.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Values/Models.h>
#include "SyntheticLibrary.h"

#include <benchmark/benchmark.h>

using namespace kobalind;

namespace {

// Picks ten tabs spread over the library at index p*997 modulo its size (with 10,000 tabs, project
// 3 samples tab 2991); each project text is the tab's title, summary and first 3000 characters,
// and an empty library would divide by zero.
std::vector<ProjectText> tenProjects(const LibraryData& data) {
    std::vector<ProjectText> projects;
    for (std::size_t p = 0; p < 10; ++p) {
        const SavedTab& sample = data.tabs[(p * 997) % data.tabs.size()];
        projects.push_back({"Projekt " + std::to_string(p + 1), "/projects/" + std::to_string(p + 1),
                            sample.title + "\n" + sample.summary + "\n" + sample.text.substr(0, 3000)});
    }
    return projects;
}

void BM_HintsWarmCache(benchmark::State& state) {
    auto embedder = std::make_shared<const Embedder>(true);
    LibraryData data = SyntheticLibrary::make(static_cast<std::size_t>(state.range(0)), 7);
    data.hints.clear();
    for (auto& tab : data.tabs) tab.readAt.reset();
    // Fills the vector cache before timing, so the timed calls find every tab's vector already
    // there.
    embedder->ensureEmbeddings(data);
    auto projects = tenProjects(data);
    HintEngine engine(embedder);
    for (auto _ : state) {
        // Each iteration gets a fresh copy, so nothing generateHints writes carries into the next;
        // the copy is timed too.
        LibraryData copy = data;
        benchmark::DoNotOptimize(engine.generateHints(copy, projects, 10));
    }
}
BENCHMARK(BM_HintsWarmCache)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_HintsColdCache(benchmark::State& state) {
    auto embedder = std::make_shared<const Embedder>(true);
    LibraryData data = SyntheticLibrary::make(static_cast<std::size_t>(state.range(0)), 7);
    data.hints.clear();
    // Without cached vectors, and copied from this state each turn, every iteration computes all
    // vectors again.
    data.embeddings.clear();
    for (auto& tab : data.tabs) tab.readAt.reset();
    auto projects = tenProjects(data);
    HintEngine engine(embedder);
    for (auto _ : state) {
        LibraryData copy = data;
        benchmark::DoNotOptimize(engine.generateHints(copy, projects, 10));
    }
}
BENCHMARK(BM_HintsColdCache)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
