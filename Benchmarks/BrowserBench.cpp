// The bridge against a real browser: headless Chromium with the extension from the source tree, the
// native host `kobalind-cli browser-host`, and 1,000 open tabs in 50 windows served from 127.0.0.1.
// Measures (in wall time: the work happens in the browser) what a sleep run asks of the browser: the snapshot of every window and tab, the count,
// and closing all 1,000 tabs in one go.
//
//   build/Benchmarks/BrowserBench
//
// Needs `chromium` (scripts/install-deps.sh). Everything lives in a private home and runtime folder
// under the temporary folder, removed at the end.

#include "HeadlessBrowser.h"
#include "LoopbackHttpServer.h"

#include <KobalindCore/Platform/ExtensionBrowser.h>
#include <KobalindCore/Platform/Workspace.h>
#include <KobalindCore/UseCases/SafariBridge.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kobalind;
using namespace kobalind::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int windowCount = 50;
constexpr int tabsPerWindow = 20;
constexpr int tabCount = windowCount * tabsPerWindow;

class NoWorkspace : public Workspace {
public:
    bool knowsApplication(std::string_view) const override { return false; }
    void openWithApplication(const std::vector<std::string>&, std::string_view, bool) override {}
    void openWithDefaultHandler(const std::string&) override {}
};

std::shared_ptr<SafariBridge> makeBridge() {
    auto engine = std::make_shared<ExtensionBrowser>();
    // Opening 1,000 tabs keeps a busy machine's browser slow to answer for a while; only the
    // measured calls matter here, and they are far below this.
    engine->setTimeout(std::chrono::seconds(120));
    return std::make_shared<SafariBridge>(engine, engine, std::make_shared<NoWorkspace>());
}

// One browser for the whole program: starting Chromium and opening 1,000 tabs takes far longer
// than what is measured.
class Session {
public:
    Session() {
        std::string pattern = (fs::temp_directory_path() / "kobalind-browserbench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
        root_ = pattern;
        setup_.home = root_ / "home";
        setup_.runtimeDir = root_ / "run";
        setup_.extensionDir = KOBALIND_EXTENSION_DIR;
        setup_.proxyPort = server_.port();
        // A thousand small pages from one site: a few renderer processes share them.
        setup_.extraArguments = {"--renderer-process-limit=8"};
        server_.setFallback([](const HttpRequest& request) {
            return HttpResponse::html("<!doctype html><title>Seite " + request.path + "</title><p>Seite " + request.path +
                                      "</p>");
        });
        fs::create_directories(setup_.runtimeDir);
        fs::permissions(setup_.runtimeDir, fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", setup_.runtimeDir.c_str(), 1);
        std::string output;
        if (HeadlessBrowser::installHost(KOBALIND_CLI_PATH, setup_, &output) != 0)
            throw std::runtime_error("kobalind-cli browser install failed: " + output);
        browser_ = std::make_unique<HeadlessBrowser>(HeadlessBrowser::Kind::chromium, setup_);
        bridge = makeBridge();
        if (!waitUntil([&] { return bridge->isSafariRunning(); }, 60s))
            throw std::runtime_error("the extension never reached the host:\n" + browser_->logTail());
        baseline_ = bridge->countTabs().tabs;
    }
    ~Session() {
        browser_.reset();
        server_.stop();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Opens 1,000 tabs in 50 new windows unless they are open already.
    void ensureTabsOpen() {
        if (bridge->countTabs().tabs >= baseline_ + tabCount) return;
        for (int w = 0; w < windowCount; ++w) {
            std::vector<std::string> urls;
            for (int t = 0; t < tabsPerWindow; ++t)
                urls.push_back(server_.url("/f" + std::to_string(w) + "/t" + std::to_string(t) + "-" +
                                           std::to_string(round_)));
            bridge->reopen(urls, true);
        }
        ++round_;
        // Measured are tabs at rest: every page loaded (its title shows), as in a user's browser.
        const auto loaded = [&] {
            std::size_t count = 0;
            for (const auto& w : bridge->snapshotWindows()) {
                for (const auto& t : w.tabs) count += t.title.rfind("Seite ", 0) == 0 ? 1 : 0;
            }
            return count >= static_cast<std::size_t>(tabCount);
        };
        if (!waitUntil(loaded, 600s)) throw std::runtime_error("the tabs did not load:\n" + browser_->logTail());
    }

    std::shared_ptr<SafariBridge> bridge;

private:
    fs::path root_;
    HeadlessBrowser::Setup setup_;
    LoopbackHttpServer server_;
    std::unique_ptr<HeadlessBrowser> browser_;
    std::int32_t baseline_ = 0;
    int round_ = 0;
};

// The one session, opened on first use; none when it could not be opened (the error then says why).
Session* session(benchmark::State& state) {
    static std::unique_ptr<Session> s;
    static std::string error;
    if (!s && error.empty()) {
        try {
            s = std::make_unique<Session>();
            s->ensureTabsOpen();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (!s) state.SkipWithError(error.c_str());
    return s.get();
}

void BM_Snapshot1000Tabs(benchmark::State& state) {
    Session* s = session(state);
    if (!s) return;
    std::size_t tabs = 0;
    for (auto _ : state) {
        const auto windows = s->bridge->snapshotWindows();
        tabs = 0;
        for (const auto& w : windows) tabs += w.tabs.size();
        benchmark::DoNotOptimize(tabs);
    }
    if (tabs < tabCount) state.SkipWithError("fewer tabs than opened");
    state.counters["tabs"] = static_cast<double>(tabs);
}
BENCHMARK(BM_Snapshot1000Tabs)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_Count1000Tabs(benchmark::State& state) {
    Session* s = session(state);
    if (!s) return;
    SafariTabCount count;
    for (auto _ : state) {
        count = s->bridge->countTabs();
        benchmark::DoNotOptimize(count);
    }
    state.counters["tabs"] = count.tabs;
    state.counters["windows"] = count.windows;
}
BENCHMARK(BM_Count1000Tabs)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Opens 1,000 tabs (not timed: that alone takes minutes on a busy machine), reads them, and closes
// all of them in one call.
void BM_Close1000Tabs(benchmark::State& state) {
    Session* s = session(state);
    if (!s) return;
    std::int32_t closed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<SafariWindow> windows;
        try {
            s->ensureTabsOpen();
            windows = s->bridge->snapshotWindows();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        state.ResumeTiming();
        closed = s->bridge->closeAllTabs(windows, false, {});
    }
    if (closed < tabCount) state.SkipWithError("fewer tabs closed than opened");
    state.counters["closed"] = closed;
}
BENCHMARK(BM_Close1000Tabs)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
