// The bridge against real browsers: headless Chromium and Firefox ESR with the extension from the
// source tree, the native host `kobalind-cli browser-host`, and 1,000 open tabs in 50 windows served
// from 127.0.0.1. Measured in wall time (the work happens in the browser), each beside the
// browser's own floor timed inside the extension in the same run:
//   - the snapshot of every window and tab (goal: at most 200 ms),
//   - closing all 1,000 tabs, beside the one `tabs.remove` of the same ids until the browser answers
//     again, as it closes the windows it emptied only after the call (goal: at most 1.5x),
//   - reopening them in their 50 windows with one call, beside the `windows.create` calls with the
//     same addresses (goal: at most 1.5x), and for comparison with one call per window,
//   - a whole sleep run over 1,000 tabs with its pages read from the loopback server (goal: ends
//     without an error).
//
//   build/Benchmarks/BrowserBench --benchmark_counters_tabular=true
//
// Needs `chromium` and `firefox-esr` (scripts/install-deps.sh). Everything lives in a private home
// and runtime folder under the temporary folder, removed at the end; one browser runs at a time.

#include "HeadlessBrowser.h"
#include "LoopbackHttpServer.h"

#include <KobalindCore/Platform/ExtensionBrowser.h>
#include <KobalindCore/Platform/Workspace.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/System/CoreEnvironment.h>
#include <KobalindCore/UseCases/BrowserBridge.h>
#include <KobalindCore/UseCases/SleepRun.h>
#include <KobalindCore/UseCases/SleepSources.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kobalind;
using namespace kobalind::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int windowCount = 50;
constexpr int tabsPerWindow = 20;
constexpr int tabCount = windowCount * tabsPerWindow;

class NoWorkspace : public Workspace {
public:
    bool knowsApplication(std::string_view) const override { return false; }
    void openWithApplication(const std::vector<std::string>&, std::string_view, bool) override {}
    void openWithDefaultHandler(const std::string&) override {}
};

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One browser with 1,000 tabs: starting it and loading the pages takes far longer than what is
// measured, so every measurement of one browser shares it.
class Session {
public:
    explicit Session(HeadlessBrowser::Kind kind) {
        CoreEnvironment::set({.languageModelOff = true});
        std::string pattern = (fs::temp_directory_path() / "kobalind-browserbench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
        root_ = pattern;
        setup_.home = root_ / "home";
        setup_.runtimeDir = root_ / "run";
        setup_.extensionDir = KOBALIND_EXTENSION_DIR;
        setup_.proxyPort = server_.port();
        // A thousand small pages from one site: a few renderer processes share them.
        if (kind == HeadlessBrowser::Kind::chromium) setup_.extraArguments = {"--renderer-process-limit=8"};
        server_.setFallback([](const HttpRequest& request) {
            return HttpResponse::html("<!doctype html><html><head><meta charset=\"utf-8\"><title>Seite " + request.path +
                                      "</title></head><body><p>Auf der Seite " + request.path +
                                      " steht ein kurzer Satz.</p></body></html>");
        });
        fs::create_directories(setup_.runtimeDir);
        fs::permissions(setup_.runtimeDir, fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", setup_.runtimeDir.c_str(), 1);
        std::string output;
        if (HeadlessBrowser::installHost(KOBALIND_CLI_PATH, setup_, &output) != 0)
            throw std::runtime_error("kobalind-cli browser install failed: " + output);
        browser_ = std::make_unique<HeadlessBrowser>(kind, setup_);
        // The app's own time-out: a working browser never runs into it.
        engine = std::make_shared<ExtensionBrowser>();
        bridge = std::make_shared<BrowserBridge>(engine, engine, std::make_shared<NoWorkspace>());
        if (!waitUntil([&] { return bridge->isBrowserRunning(); }, 60s))
            throw std::runtime_error("the extension never reached the host:\n" + browser_->logTail());
        baseline_ = bridge->countTabs().tabs;
        reopenAll();
        waitLoaded();
    }
    ~Session() {
        browser_.reset();
        server_.stop();
        std::error_code ec;
        fs::remove_all(root_, ec);
        CoreEnvironment::reset();
    }

    // Opens the 1,000 tabs in 50 new windows, as reopening 50 saved windows does: with one call for
    // all (`oneCall`), or with one call per window, as the bridge did before it could open several.
    // The time of the whole, the browser's own share of it, and how many tabs the browser reported
    // open (with one call per window: how many it counts open afterwards).
    struct Timed {
        double ms = 0;
        double floorMs = 0;
        std::size_t opened = 0;
    };
    Timed reopenAll(bool oneCall = true) {
        Timed out;
        ++round_;
        std::vector<std::vector<std::string>> windows(windowCount);
        for (int w = 0; w < windowCount; ++w)
            for (int t = 0; t < tabsPerWindow; ++t)
                windows[w].push_back(server_.url("/r" + std::to_string(round_) + "/f" + std::to_string(w) + "/t" + std::to_string(t)));
        if (!oneCall) {
            const std::int32_t before = openTabs();
            for (const auto& urls : windows) {
                const auto start = Clock::now();
                bridge->reopen(urls, true);
                out.ms += millisecondsSince(start);
                out.floorMs += engine->lastBrowserMilliseconds();
            }
            out.opened = static_cast<std::size_t>(std::max(0, openTabs() - before));
            return out;
        }
        const auto start = Clock::now();
        const std::vector<ReopenedWindow> reopened = bridge->reopenWindows(windows);
        out.ms = millisecondsSince(start);
        out.floorMs = engine->lastBrowserMilliseconds();
        for (const ReopenedWindow& w : reopened) {
            if (w.failure) throw std::runtime_error("a window did not open: " + w.failure->errorDescription());
            out.opened += static_cast<std::size_t>(std::count(w.opened.begin(), w.opened.end(), true));
        }
        return out;
    }

    // Closes every tab this session opened, unmeasured, so that a reopen starts from the same state.
    void closeAll() {
        if (openTabs() == 0) return;
        bridge->closeAllTabs(bridge->snapshotWindows(), false, {});
    }

    // Measured are tabs at rest: every page loaded (its title shows), as in a user's browser.
    void waitLoaded() {
        const auto loaded = [&] {
            std::size_t count = 0;
            for (const auto& w : bridge->snapshotWindows())
                for (const auto& t : w.tabs) count += t.title.rfind("Seite ", 0) == 0 ? 1 : 0;
            return count >= static_cast<std::size_t>(tabCount);
        };
        if (!waitUntil(loaded, 900s)) throw std::runtime_error("the tabs did not load:\n" + browser_->logTail());
    }

    std::int32_t openTabs() { return bridge->countTabs().tabs - baseline_; }
    fs::path libraryFile() const { return root_ / "library.json"; }

    std::shared_ptr<ExtensionBrowser> engine;
    std::shared_ptr<BrowserBridge> bridge;

private:
    fs::path root_;
    HeadlessBrowser::Setup setup_;
    LoopbackHttpServer server_;
    std::unique_ptr<HeadlessBrowser> browser_;
    std::int32_t baseline_ = 0;
    int round_ = 0;
};

// The one session of the browser measured now; the other browser's ends first.
Session* session(benchmark::State& state, HeadlessBrowser::Kind kind) {
    static std::unique_ptr<Session> s;
    static int current = -1;
    static std::string error;
    if (current != static_cast<int>(kind)) {
        s.reset();
        error.clear();
        current = static_cast<int>(kind);
        try {
            s = std::make_unique<Session>(kind);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (!s) state.SkipWithError(error.c_str());
    return s.get();
}

void snapshot(benchmark::State& state, HeadlessBrowser::Kind kind) {
    Session* s = session(state, kind);
    if (!s) return;
    std::size_t tabs = 0;
    double floorMs = 0;
    for (auto _ : state) {
        const auto windows = s->bridge->snapshotWindows();
        tabs = 0;
        for (const auto& w : windows) tabs += w.tabs.size();
        benchmark::DoNotOptimize(tabs);
        floorMs += s->engine->lastBrowserMilliseconds();
    }
    if (tabs < static_cast<std::size_t>(tabCount)) state.SkipWithError("fewer tabs than opened");
    state.counters["tabs"] = static_cast<double>(tabs);
    // The browser's windows.getAll with every tab, per snapshot.
    state.counters["floor_ms"] = floorMs / static_cast<double>(state.iterations());
}

// Closing all 1,000 tabs as a sleep run does (read, then close), beside the browser's one
// tabs.remove of the same ids. One iteration: the tabs are gone afterwards.
void closeAll(benchmark::State& state, HeadlessBrowser::Kind kind) {
    Session* s = session(state, kind);
    if (!s) return;
    std::int32_t closed = 0;
    double floorMs = 0;
    double callMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto windows = s->bridge->snapshotWindows();
        closed = s->bridge->closeAllTabs(windows, false, {});
        state.SetIterationTime(millisecondsSince(start) / 1000.0);
        floorMs = s->engine->lastBrowserMilliseconds();
        callMs = s->engine->lastBrowserCallMilliseconds();
    }
    if (closed < tabCount) state.SkipWithError("fewer tabs closed than opened");
    state.counters["closed"] = closed;
    // tabs.remove until the browser answers again (it closes the emptied windows after its promise
    // settled); call_ms is the promise alone.
    state.counters["floor_ms"] = floorMs;
    state.counters["call_ms"] = callMs;
}

// Reopening the 1,000 tabs in their 50 windows (after closing what is open, unmeasured), beside the
// browser's windows.create calls with the same addresses: with one call for all windows, and for
// comparison in the same run with one call per window.
void reopenAll(benchmark::State& state, HeadlessBrowser::Kind kind, bool oneCall) {
    Session* s = session(state, kind);
    if (!s) return;
    Session::Timed timed;
    for (auto _ : state) {
        try {
            s->closeAll();
            timed = s->reopenAll(oneCall);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        state.SetIterationTime(timed.ms / 1000.0);
    }
    if (timed.opened < static_cast<std::size_t>(tabCount)) state.SkipWithError("fewer tabs reported open than asked for");
    // The browser's windows.create calls inside the extension, all 50 together.
    state.counters["floor_ms"] = timed.floorMs;
    state.counters["ratio"] = timed.floorMs > 0 ? timed.ms / timed.floorMs : 0;
    state.counters["tabs"] = s->openTabs();
}

// A whole sleep run over the 1,000 tabs (still loading after the reopen before): read, pages
// fetched from the loopback server, saved, closed. It must end done.
void sleepRun(benchmark::State& state, HeadlessBrowser::Kind kind) {
    Session* s = session(state, kind);
    if (!s) return;
    for (auto _ : state) {
        Library library{LibraryStore{s->libraryFile()}};
        auto embedder = std::make_shared<Embedder>(false);
        SleepRun run(embedder, SleepSources::browser(s->bridge), [&](const std::function<void(Library&)>& job) {
            job(library);
            return true;
        }, SleepOptions{});
        const auto start = Clock::now();
        const SleepRun::Result result = run.run(std::stop_token{});
        library.flush();
        state.SetIterationTime(millisecondsSince(start) / 1000.0);
        if (!std::holds_alternative<SleepStage::Done>(result.stage.value)) {
            state.SkipWithError(("the sleep run failed: " + result.stage.label()).c_str());
            return;
        }
        state.counters["closed"] = static_cast<double>(result.closed.value_or(-1));
        state.counters["saved"] = static_cast<double>(result.newTabs.size());
    }
}

// Chromium's measurements first, then Firefox's, each browser started once.
const bool registered = [] {
    for (const HeadlessBrowser::Kind kind : {HeadlessBrowser::Kind::chromium, HeadlessBrowser::Kind::firefox}) {
        const std::string name = HeadlessBrowser::name(kind);
        benchmark::RegisterBenchmark(("Snapshot1000Tabs/" + name).c_str(), snapshot, kind)
            ->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
        benchmark::RegisterBenchmark(("Close1000Tabs/" + name).c_str(), closeAll, kind)
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
        benchmark::RegisterBenchmark(("Reopen1000TabsIn50WindowsOneCallEach/" + name).c_str(), reopenAll, kind, false)
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
        benchmark::RegisterBenchmark(("Reopen1000TabsIn50Windows/" + name).c_str(), reopenAll, kind, true)
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
        benchmark::RegisterBenchmark(("SleepRun1000Tabs/" + name).c_str(), sleepRun, kind)
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
    }
    return true;
}();

} // namespace
