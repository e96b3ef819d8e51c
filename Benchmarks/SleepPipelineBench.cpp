// A demo run of the sleep pipeline (no downloads, no closing) over a snapshot of 1'000 and 10'000
// browser tabs: addSnapshot, summarize with the keyword rules, and group with topics, into an
// empty library, the way the app runs it with the embedder it uses when no semantic model exists.
// Targets on the development machine: 1'000 tabs well under 1 s, 10'000 under 10 s for the whole run.
//
// The snapshot comes from the seeded synthetic library (its windows, titles and addresses). In a
// demo run only the built-in demo addresses have page texts, so these tabs are summarised and
// grouped from their titles; the "/texts" variants put the synthetic page texts (2'000 to 6'000
// characters) in place first, as a run with downloads would have them, to show the cost of real text.
//
// The steps are also measured one by one (BM_Step_*), each from the output of the step before,
// so that a slow run can be traced to its step.

#include <KobalindCore/AI/AI.h>
#include <KobalindCore/UseCases/SleepPipeline.h>
#include <KobalindCore/UseCases/SleepRun.h>
#include <KobalindCore/Text/TopicClusterer.h>
#include <KobalindCore/System/CoreEnvironment.h>
#include "SyntheticLibrary.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <unordered_map>

using namespace kobalind;

namespace {

constexpr std::uint64_t seed = 20260507;

struct Input {
    std::vector<BrowserWindow> snapshot;
    std::unordered_map<std::string, std::string> texts; // page text per address
};

// The synthetic library read back as the browser would report it: one window per saved group, the
// tabs in their saved order, numbered from 1.
const Input& input(std::size_t tabs) {
    static std::map<std::size_t, Input> cache;
    auto found = cache.find(tabs);
    if (found != cache.end()) return found->second;
    const LibraryData library = SyntheticLibrary::make(tabs, seed);
    std::unordered_map<std::string, const SavedTab*> byId;
    for (const SavedTab& tab : library.tabs) byId.emplace(tab.id.string(), &tab);
    Input in;
    std::int64_t windowNumber = 0;
    for (const SavedWindow& group : library.windows) {
        BrowserWindow window{++windowNumber, {}};
        std::int64_t index = 0;
        for (const Uuid& id : group.tabIds) {
            auto tab = byId.find(id.string());
            if (tab == byId.end()) continue;
            window.tabs.push_back({tab->second->title, tab->second->url, ++index});
            in.texts.emplace(tab->second->url, tab->second->text);
        }
        if (!window.tabs.empty()) in.snapshot.push_back(std::move(window));
    }
    return cache.emplace(tabs, std::move(in)).first->second;
}

std::size_t tabCount(const std::vector<BrowserWindow>& snapshot) {
    std::size_t n = 0;
    for (const BrowserWindow& w : snapshot) n += w.tabs.size();
    return n;
}

const Date now = dateFromSeconds(1'778'174'000);

SleepPipeline& pipeline() {
    static SleepPipeline instance{std::make_shared<Embedder>(false)};
    return instance;
}

// The state after addSnapshot, optionally with page texts as the download step leaves them.
std::pair<LibraryData, std::vector<Uuid>> added(std::size_t tabs, bool withTexts) {
    const Input& in = input(tabs);
    auto result = pipeline().addSnapshot(in.snapshot, LibraryData{}, SleepOptions{}, true, now);
    if (withTexts)
        for (SavedTab& tab : result.first.tabs) tab.text = in.texts.at(tab.url);
    return result;
}

void keywordRules() { CoreEnvironment::set({.languageModelOff = true}); }

void BM_DemoRun(benchmark::State& state) {
    keywordRules();
    const std::size_t tabs = static_cast<std::size_t>(state.range(0));
    const bool withTexts = state.range(1) != 0;
    const Input& in = input(tabs);
    std::size_t topics = 0;
    for (auto _ : state) {
        auto [data, ids] = pipeline().addSnapshot(in.snapshot, LibraryData{}, SleepOptions{}, true, now);
        if (withTexts) {
            state.PauseTiming();
            for (SavedTab& tab : data.tabs) tab.text = in.texts.at(tab.url);
            state.ResumeTiming();
        }
        data = pipeline().summarize(std::move(data), ids);
        data = pipeline().group(std::move(data), true);
        topics = data.topics.size();
        benchmark::DoNotOptimize(data);
    }
    state.counters["tabs"] = static_cast<double>(tabCount(in.snapshot));
    state.counters["topics"] = static_cast<double>(topics);
}

void BM_Step_AddSnapshot(benchmark::State& state) {
    keywordRules();
    const Input& in = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto result = pipeline().addSnapshot(in.snapshot, LibraryData{}, SleepOptions{}, true, now);
        benchmark::DoNotOptimize(result);
    }
}

void BM_Step_Summarize(benchmark::State& state) {
    keywordRules();
    const auto [data, ids] = added(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        LibraryData result = pipeline().summarize(data, ids);
        benchmark::DoNotOptimize(result);
    }
}

// The grouping step split into its two parts: the vector cache, and the topics over a full cache.
void BM_Step_GroupVectors(benchmark::State& state) {
    keywordRules();
    auto [data, ids] = added(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    data = pipeline().summarize(std::move(data), ids);
    for (auto _ : state) {
        LibraryData result = pipeline().group(data, false);
        benchmark::DoNotOptimize(result);
    }
}

void BM_Step_GroupTopics(benchmark::State& state) {
    keywordRules();
    auto [data, ids] = added(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    data = pipeline().summarize(std::move(data), ids);
    data = pipeline().group(std::move(data), false); // vectors cached: only the clustering is left
    for (auto _ : state) {
        LibraryData result = pipeline().group(data, true);
        benchmark::DoNotOptimize(result);
    }
}

// The grouping of a run of 1'000 new tabs into a library of `tabs` (synthetic, with its vectors),
// as SleepRun makes it: the clustering over the run's copy (vectors completed on the way), then
// storing its result into the library as it is. Each part is timed on its own (counters, ms).
void BM_GroupIntoLibrary(benchmark::State& state) {
    keywordRules();
    const std::size_t existing = static_cast<std::size_t>(state.range(0));
    const LibraryData library = SyntheticLibrary::make(existing, 42);
    auto [run, ids] = pipeline().addSnapshot(input(1'000).snapshot, library, SleepOptions{}, true, now);
    run = pipeline().summarize(std::move(run), ids);
    double clusterMs = 0, storeMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        LibraryData data = run;
        LibraryData current = run;
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        const TopicClusterer clusterer(pipeline().embedder());
        clusterer.cluster(data, true);
        auto middle = std::chrono::steady_clock::now();
        SleepRun::storeGrouping(current, data, true);
        auto end = std::chrono::steady_clock::now();
        clusterMs += std::chrono::duration<double, std::milli>(middle - start).count();
        storeMs += std::chrono::duration<double, std::milli>(end - middle).count();
        benchmark::DoNotOptimize(current);
        state.PauseTiming();
        data = {};
        current = {};
        state.ResumeTiming();
    }
    state.counters["cluster_ms"] = clusterMs / static_cast<double>(state.iterations());
    state.counters["store_ms"] = storeMs / static_cast<double>(state.iterations());
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"tabs", "texts"});
    for (std::int64_t texts : {0, 1})
        for (std::int64_t tabs : {1'000, 10'000}) b->Args({tabs, texts});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_DemoRun)->Apply(sizes)->Iterations(3);
BENCHMARK(BM_GroupIntoLibrary)->Arg(10'000)->Arg(100'000)->ArgName("library")->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Step_AddSnapshot)->Arg(1'000)->Arg(10'000)->ArgName("tabs")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Step_Summarize)->Apply(sizes)->Iterations(3);
BENCHMARK(BM_Step_GroupVectors)->Apply(sizes)->Iterations(3);
BENCHMARK(BM_Step_GroupTopics)->Apply(sizes)->Iterations(3);
