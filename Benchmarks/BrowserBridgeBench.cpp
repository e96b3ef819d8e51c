// Closing against the simulated browser: n open tabs in windows of 500, n saved addresses (every open
// tab's address, half of them in another letter case than the open tab) and three keep entries that
// pin every tenth tab. Run with n = 1'000, 10'000 and 20'000: the time per tab must stay flat (no
// quadratic step in choosing the tabs or carrying out the close).

#include <KobalindCore/Platform/DesktopWorkspace.h>
#include <KobalindCore/UseCases/BrowserBridge.h>
#include <KobalindCore/Platform/SimulatedBrowser.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kobalind;
namespace fs = std::filesystem;

namespace {

struct Setup {
    fs::path dir;
    std::string statePath;
    std::string stateText;
    std::vector<BrowserWindow> open; // the open tabs as the engine lists them
    std::set<std::string> saved;
    std::vector<std::string> keep{"PINNED-A.example", "pinned-b.example", "pinned-c.example"};

    explicit Setup(int n) {
        std::string tmpl = (fs::temp_directory_path() / "kobalind-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        statePath = (dir / "browser.json").string();
        nlohmann::json windows = nlohmann::json::array();
        for (int i = 0; i < n; ++i) {
            if (i % 500 == 0) windows.push_back({{"tabs", nlohmann::json::array()}});
            const std::string host = (i % 10 == 0) ? "pinned-" + std::string(1, static_cast<char>('a' + i % 3)) + ".example"
                                                   : "site" + std::to_string(i % 97) + ".example";
            const std::string url = "https://" + host + "/article/" + std::to_string(i) + "?ref=\"feed\"";
            windows.back()["tabs"].push_back({{"url", url}, {"name", "Seite " + std::to_string(i)}});
            if (i % 500 == 0) open.push_back({static_cast<std::int64_t>(open.size()) + 1, {}});
            open.back().tabs.push_back({"Seite " + std::to_string(i), url, static_cast<std::int64_t>(open.back().tabs.size()) + 1});
            std::string savedURL = url;
            if (i % 2 == 0)
                for (char& c : savedURL) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            saved.insert(savedURL);
        }
        stateText = nlohmann::json{{"windows", windows}}.dump(2);
    }
    ~Setup() { fs::remove_all(dir); }
    void reset() const { std::ofstream(statePath) << stateText; }
};

void BM_CloseTabsSimulated(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Setup setup(n);
    auto browser = std::make_shared<SimulatedBrowser>(setup.statePath);
    BrowserBridge bridge(browser, browser, std::make_shared<DesktopWorkspace>(browser));
    std::int32_t closed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setup.reset();
        state.ResumeTiming();
        closed = bridge.closeTabs(setup.saved, setup.keep);
        benchmark::DoNotOptimize(closed);
    }
    state.counters["closed"] = closed;
    state.SetComplexityN(n);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CloseTabsSimulated)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_ChooseTabsToClose(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Setup setup(n);
    for (auto _ : state) benchmark::DoNotOptimize(BrowserBridge::tabsToClose(setup.open, setup.saved, setup.keep));
    state.SetComplexityN(n);
}
BENCHMARK(BM_ChooseTabsToClose)->Arg(1000)->Arg(10000)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace
