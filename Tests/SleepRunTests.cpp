// The sleep run driver: the stages it reports in each mode, cancelling at each stage, what it stores
// when the library changes while it runs, and the rule that no tab is closed before the library
// holding it was saved. The browser is the simulated one behind the real bridge; pages come from a
// server on 127.0.0.1.

#include <KobalindCore/AI/AI.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Platform/BrowserLink.h>
#include <KobalindCore/Platform/DesktopWorkspace.h>
#include <KobalindCore/Platform/SimulatedBrowser.h>
#include <KobalindCore/UseCases/BrowserBridge.h>
#include <KobalindCore/UseCases/SleepRun.h>
#include <KobalindCore/Values/DemoData.h>
#include <KobalindCore/Values/LibraryEdits.h>
#include <KobalindCore/System/CoreEnvironment.h>
#include <KobalindCore/System/FileIO.h>

#include "LoopbackHttpServer.h"
#include "MadeFiles.h"
#include "TempFolder.h"

#include "SameLibrary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace kobalind;
using namespace kobalind::test;
using nlohmann::json;
namespace fs = std::filesystem;

using kobalind::testing::expectSameLibrary;

namespace {

// The kind of a stage without its numbers, for sequences.
std::string kind(const SleepStage& stage) {
    static const char* const names[] = {"idle", "reading", "fetching", "summarizing", "grouping", "closing", "done", "failed"};
    return names[stage.value.index()];
}

// Runs of one kind collapsed into one entry: reading fetching summarizing grouping closing done.
std::vector<std::string> kinds(const std::vector<SleepStage>& stages) {
    std::vector<std::string> out;
    for (const SleepStage& s : stages)
        if (out.empty() || out.back() != kind(s)) out.push_back(kind(s));
    return out;
}

class SleepRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("KOBALIND_BROWSER_STATE")) previousState_ = old;
        ::setenv("KOBALIND_BROWSER_STATE", statePath.c_str(), 1);
        CoreEnvironment::set({.languageModelOff = true});
        for (const char* path : {"/eins", "/zwei", "/drei"})
            server.route(path, [path](const HttpRequest&) {
                std::string article;
                while (article.size() < 500) article += std::string("Ein Artikel \xC3\xBC" "ber ") + (path + 1) + " mit genug Text. ";
                return HttpResponse::html("<html><head><title>T</title></head><body><article><p>" + article + "</p></article></body></html>");
            });
    }
    void TearDown() override {
        if (previousState_) ::setenv("KOBALIND_BROWSER_STATE", previousState_->c_str(), 1);
        else ::unsetenv("KOBALIND_BROWSER_STATE");
        CoreEnvironment::reset();
    }

    // Two windows: /eins and /zwei, then /drei.
    void writeState(bool running = true) {
        json state{{"running", running},
                   {"windows",
                    {{{"tabs", {{{"url", server.url("/eins")}, {"name", "Eins"}}, {{"url", server.url("/zwei")}, {"name", "Zwei"}}}}},
                     {{"tabs", {{{"url", server.url("/drei")}, {"name", "Drei"}}}}}}}};
        writeFile(statePath, state.dump());
    }
    std::size_t openTabCount() {
        const json state = json::parse(readFile(statePath));
        std::size_t n = 0;
        for (const json& w : state.at("windows")) n += w.at("tabs").size();
        return n;
    }

    // One older tab in the library, and the browser's three tabs open.
    SavedTab storeOldTab() {
        LibraryData start;
        SavedTab old = SavedTab::make(Uuid::random(), "https://alt.example/", "Alt", std::nullopt,
                                      dateFromSeconds(1'700'000'000), Uuid::random());
        start.tabs = {old};
        library.replace(start);
        writeState();
        return old;
    }

    SleepRun makeRun(bool demo, SleepOptions options) {
        SleepRun run(embedder, demo ? SleepSources::demo() : SleepSources::browser(bridge),
                     [this](const std::function<void(Library&)>& job) {
                         job(library);
                         return true;
                     },
                     std::move(options), [this] { return now; });
        run.pipeline.fetcher.timeout = 5;
        return run;
    }

    // Runs to its end, recording every stage; `onStage` sees each stage as it is reported.
    SleepRun::Result runAll(SleepRun& run, std::stop_source& stop, const std::function<void(const SleepStage&)>& onStage = {}) {
        SleepRun::Callbacks callbacks;
        callbacks.stage = [&](const SleepStage& s) {
            std::lock_guard lock(mutex);
            stages.push_back(s);
            if (onStage) onStage(s);
        };
        callbacks.closed = [&](std::int64_t n, std::int64_t total) {
            closedReports.emplace_back(n, total);
        };
        return run.run(stop.get_token(), callbacks);
    }

    TempFolder dir;
    fs::path statePath = dir / "browser.json";
    LoopbackHttpServer server;
    Library library{LibraryStore{dir / "library.json"}};
    std::shared_ptr<const Embedder> embedder = std::make_shared<Embedder>(false);
    std::shared_ptr<BrowserBridge> bridge = std::make_shared<BrowserBridge>();
    Date now = dateFromSeconds(1'778'174'000);
    std::mutex mutex;
    std::vector<SleepStage> stages;
    std::vector<std::pair<std::int64_t, std::int64_t>> closedReports;

  private:
    std::optional<std::string> previousState_;
};

} // namespace

// MARK: - Stages

TEST_F(SleepRunTest, ExactStagesOfARunWithoutDownloads) {
    writeState();
    SleepOptions options;
    options.saveContent = false;
    SleepRun run = makeRun(false, options);
    std::stop_source stop;
    const SleepRun::Result result = runAll(run, stop);

    ASSERT_EQ(library.data().tabs.size(), 3u);
    std::int64_t topics = 0;
    for (const Topic& t : library.data().topics) topics += t.isUnsorted ? 0 : 1;
    const SleepStats stats{3, 2, topics, 3, 3};
    const std::vector<SleepStage> expected = {SleepStage::reading(),        SleepStage::summarizing(0, 3),
                                              SleepStage::summarizing(1, 3), SleepStage::summarizing(2, 3),
                                              SleepStage::summarizing(3, 3), SleepStage::grouping(),
                                              SleepStage::closing(),         SleepStage::done(stats)};
    EXPECT_EQ(stages, expected);
    EXPECT_EQ(result.stage, SleepStage::done(stats));
    ASSERT_FALSE(library.data().topics.empty());
    EXPECT_EQ(result.firstTopic, library.data().topics.front().id);
    EXPECT_EQ(result.closed, 3);
    EXPECT_EQ(closedReports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 3}}));
    EXPECT_EQ(openTabCount(), 0u);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(SleepRunTest, StageOrderInEachMode) {
    struct Case {
        const char* name;
        bool demo;
        bool saveContent;
        bool sortByTopic;
        std::vector<std::string> kinds;
    };
    const std::vector<Case> cases = {
        {"downloads", false, true, true, {"reading", "fetching", "summarizing", "grouping", "closing", "done"}},
        {"no downloads", false, false, true, {"reading", "summarizing", "grouping", "closing", "done"}},
        {"no topics", false, true, false, {"reading", "fetching", "summarizing", "grouping", "closing", "done"}},
        {"demo downloads nothing, closes nothing", true, true, true, {"reading", "summarizing", "grouping", "done"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeState();
        library.replace(LibraryData{});
        stages.clear();
        const std::size_t requests = server.requestCount();
        SleepOptions options;
        options.saveContent = c.saveContent;
        options.sortByTopic = c.sortByTopic;
        SleepRun run = makeRun(c.demo, options);
        std::stop_source stop;
        const SleepRun::Result result = runAll(run, stop);
        EXPECT_EQ(kinds(stages), c.kinds);
        ASSERT_TRUE(std::holds_alternative<SleepStage::Done>(result.stage.value));
        const SleepStats stats = std::get<SleepStage::Done>(result.stage.value).stats;
        if (c.demo) {
            EXPECT_EQ(stats.tabs, 52);
            EXPECT_EQ(stats.groups, 3);
            EXPECT_EQ(stats.closed, 0);
            EXPECT_EQ(openTabCount(), 3u);
            EXPECT_EQ(server.requestCount(), requests);
            for (const SavedTab& t : library.data().tabs) EXPECT_TRUE(t.isDemo);
        } else {
            EXPECT_EQ(stats.closed, 3);
            EXPECT_EQ(openTabCount(), 0u);
            EXPECT_EQ(server.requestCount() - requests, c.saveContent ? 3u : 0u);
        }
        EXPECT_EQ(library.data().topics.empty(), !c.sortByTopic);
        // Every tab of the run has its vector at the end.
        for (const SavedTab& t : library.data().tabs) EXPECT_TRUE(library.data().embeddings.count(t.id.string())) << t.url;
    }
}

TEST_F(SleepRunTest, CountsOfARunWhoseTabsWereSavedBefore) {
    writeState();
    SleepOptions options;
    options.saveContent = false;
    options.groupByWindow = false;
    {
        SleepRun first = makeRun(false, options);
        std::stop_source stop;
        runAll(first, stop);
    }
    writeState();
    stages.clear();
    SleepRun second = makeRun(false, options);
    std::stop_source stop;
    const SleepRun::Result result = runAll(second, stop);
    ASSERT_TRUE(std::holds_alternative<SleepStage::Done>(result.stage.value));
    const SleepStats stats = std::get<SleepStage::Done>(result.stage.value).stats;
    EXPECT_EQ(stats.tabs, 3);
    EXPECT_EQ(stats.groups, 1);
    EXPECT_EQ(stats.newTabs, 0);
    EXPECT_EQ(stats.closed, 3);
    EXPECT_EQ(library.data().tabs.size(), 3u);
    EXPECT_EQ(library.data().windows.size(), 1u);
}

// MARK: - Failures

TEST_F(SleepRunTest, FailuresLeaveTheLibraryAsItWas) {
    struct Case {
        const char* name;
        json state;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"not running", json{{"running", false}, {"windows", json::array()}}, BrowserError::notRunning().errorDescription()},
        {"no tab", json{{"windows", {{{"tabs", {{{"url", "about:blank"}}}}}}}}, "Im Browser ist gerade kein Tab offen."},
        {"permission", json{{"windows", {{{"tabs", {{{"url", "https://a.example/"}}}}}}}, {"failWith", {{"number", -1743}}}},
         BrowserError::permissionDenied().errorDescription()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(statePath, c.state.dump());
        stages.clear();
        SleepRun run = makeRun(false, SleepOptions{});
        std::stop_source stop;
        const SleepRun::Result result = runAll(run, stop);
        EXPECT_EQ(result.stage, SleepStage::failed(c.message));
        EXPECT_EQ(stages, (std::vector<SleepStage>{SleepStage::reading(), SleepStage::failed(c.message)}));
        EXPECT_TRUE(library.data().tabs.empty());
        EXPECT_FALSE(result.firstTopic);
    }
}

TEST_F(SleepRunTest, RefusedClosingKeepsWhatWasStored) {
    writeState();
    json state = json::parse(readFile(statePath));
    state["failWith"] = {{"number", -1743}, {"scripts", {"close"}}};
    writeFile(statePath, state.dump());
    SleepOptions options;
    options.saveContent = false;
    SleepRun run = makeRun(false, options);
    std::stop_source stop;
    const SleepRun::Result result = runAll(run, stop);
    // The failure says that the tabs are saved, so that nobody takes them for lost.
    EXPECT_EQ(result.stage, SleepStage::failed("3 Tabs sind gespeichert, aber das Schliessen schlug fehl: " +
                                               BrowserError::permissionDenied().errorDescription()));
    EXPECT_EQ(kinds(stages), (std::vector<std::string>{"reading", "summarizing", "grouping", "closing", "failed"}));
    EXPECT_EQ(library.data().tabs.size(), 3u);
    EXPECT_FALSE(library.data().topics.empty());
    EXPECT_FALSE(result.firstTopic);
    EXPECT_TRUE(closedReports.empty());
    EXPECT_EQ(openTabCount(), 3u);
}

// The browser the run read from goes away before the closing step, while another browser runs
// without the extension: the failure tells what happened to the run's browser, not about the other.
TEST_F(SleepRunTest, ABrowserThatGoesAwayMidRunIsNamedInTheFailure) {
    // The simulated browser as Firefox's host would answer, with the sentence a look at every
    // process of the user would give once no host answers.
    class Firefox : public SimulatedBrowser {
      public:
        std::string browserName() const override { return "Firefox"; }
        std::string whyNotRunning(std::string_view) const override {
            return browserlink::LinkGap{browserlink::LinkGap::Missing::extension, "Chromium"}.sentence();
        }
    };
    auto engine = std::make_shared<Firefox>();
    bridge = std::make_shared<BrowserBridge>(engine, engine, std::make_shared<DesktopWorkspace>(nullptr, ""));
    writeState();
    SleepOptions options;
    options.saveContent = false;
    SleepRun run = makeRun(false, options);
    std::string readFrom;
    SleepRun::Callbacks callbacks;
    callbacks.read = [&](const std::string& browser) { readFrom = browser; };
    callbacks.stage = [&](const SleepStage& stage) {
        stages.push_back(stage);
        if (std::holds_alternative<SleepStage::Grouping>(stage.value)) writeState(false); // Firefox is closed
    };
    std::stop_source stop;
    const SleepRun::Result result = run.run(stop.get_token(), callbacks);
    EXPECT_EQ(readFrom, "Firefox");
    EXPECT_EQ(result.browser, "Firefox");
    EXPECT_EQ(result.stage, SleepStage::failed("3 Tabs sind gespeichert, aber das Schliessen schlug fehl: Firefox ist "
                                               "nicht mehr verbunden. Wurde Firefox geschlossen? Öffne Firefox mit der "
                                               "Kobalind-Erweiterung wieder und versuche es nochmals."));
    EXPECT_EQ(library.data().tabs.size(), 3u);

    // Firefox still open but without its host: that is what the failure says about it.
    class FirefoxWithoutHost : public Firefox {
      public:
        std::string whyNotRunning(std::string_view) const override {
            return browserlink::LinkGap{browserlink::LinkGap::Missing::extension, "Firefox"}.sentence();
        }
    };
    auto without = std::make_shared<FirefoxWithoutHost>();
    bridge = std::make_shared<BrowserBridge>(without, without, std::make_shared<DesktopWorkspace>(nullptr, ""));
    writeState();
    SleepRun second = makeRun(false, options);
    const SleepRun::Result again = second.run(stop.get_token(), callbacks);
    EXPECT_EQ(again.stage, SleepStage::failed("3 Tabs sind gespeichert, aber das Schliessen schlug fehl: " +
                                              browserlink::LinkGap{browserlink::LinkGap::Missing::extension, "Firefox"}.sentence()));
}

// A library that cannot be written is the tabs' only copy once they are closed: the run must not
// close them.
TEST_F(SleepRunTest, FailedSaveClosesNothing) {
    writeState();
    SleepOptions options;
    options.saveContent = false;
    SleepRun run = makeRun(false, options);
    std::stop_source stop;
    const SleepRun::Result result = runAll(run, stop, [&](const SleepStage& s) {
        if (s == SleepStage::reading()) {
            // The library's folder becomes a plain file: every save from here on fails. The two trade
            // places in one step, as a save in between would make the folder again.
            fs::remove_all(dir.path() / "library.json");
            const std::string away = dir.path().string() + ".weg";
            writeFile(away, "kein Ordner");
            ASSERT_EQ(::renameat2(AT_FDCWD, away.c_str(), AT_FDCWD, dir.path().c_str(), RENAME_EXCHANGE), 0)
                << std::strerror(errno);
            statePath = dir.path().string() + ".weg/browser.json";
            ::setenv("KOBALIND_BROWSER_STATE", statePath.c_str(), 1);
        }
    });
    ASSERT_TRUE(library.lastError().has_value());
    EXPECT_EQ(library.lastError()->rfind("Speichern fehlgeschlagen: ", 0), 0u) << *library.lastError();
    EXPECT_EQ(result.stage, SleepStage::failed(*library.lastError()));
    EXPECT_EQ(kinds(stages), (std::vector<std::string>{"reading", "summarizing", "grouping", "failed"}));
    EXPECT_EQ(openTabCount(), 3u);
    EXPECT_TRUE(closedReports.empty());
    EXPECT_EQ(library.data().tabs.size(), 3u) << "the run's work stays in memory";
    fs::remove(dir.path());
    fs::rename(dir.path().string() + ".weg", dir.path());
}

// The grouping's save formats every tab anew (each has a new topic), which takes seconds in a large
// library: the tabs are closed as soon as the file holds them, not after that save. Here another
// program holds the file's lock from the grouping on, so the grouping's save cannot be written
// until the run has ended.
TEST_F(SleepRunTest, TabsAreClosedOnceTheFileHoldsThemNotAfterTheGroupingsSave) {
    writeState();
    SleepOptions options;
    options.saveContent = false;
    SleepRun run = makeRun(false, options);
    const fs::path file = dir / "library.json";
    std::mutex lockMutex;
    std::optional<fileio::FileLock> held;
    bool heldAtClosing = false;
    std::optional<json> fileAtClosing;
    // Lets go of the lock after a while in any case, so that a run waiting for the grouping's save
    // ends too (and fails the checks below instead of hanging).
    std::jthread releaser;
    std::stop_source stop;
    const SleepRun::Result result = runAll(run, stop, [&](const SleepStage& s) {
        if (s == SleepStage::grouping()) {
            library.flush(); // the added tabs and their summaries are in the file
            std::lock_guard lock(lockMutex);
            held.emplace(fileio::lockFileFor(file));
            ASSERT_TRUE(held->held());
            releaser = std::jthread([&](std::stop_token token) {
                std::mutex m;
                std::unique_lock wait(m);
                std::condition_variable_any().wait_for(wait, token, std::chrono::seconds(3), [] { return false; });
                std::lock_guard lock(lockMutex);
                held.reset();
            });
        } else if (s == SleepStage::closing()) {
            std::lock_guard lock(lockMutex);
            heldAtClosing = held.has_value();
            fileAtClosing = json::parse(readFile(file));
        }
    });
    releaser.request_stop();
    releaser.join();

    ASSERT_TRUE(std::holds_alternative<SleepStage::Done>(result.stage.value)) << kind(result.stage);
    EXPECT_EQ(result.closed, 3);
    EXPECT_EQ(openTabCount(), 0u);
    EXPECT_TRUE(heldAtClosing) << "the closing waited for the grouping's save";
    ASSERT_TRUE(fileAtClosing);
    ASSERT_EQ(fileAtClosing->at("tabs").size(), 3u) << "closed tabs are in the file";
    for (const json& tab : fileAtClosing->at("tabs")) EXPECT_FALSE(tab.contains("topicId")) << "the grouping is not yet";
    // Once the lock is free, the grouping reaches the file.
    library.flush();
    EXPECT_FALSE(library.lastError());
    const LibraryData onDisk = LibraryStore{file}.load();
    EXPECT_EQ(onDisk.topics, library.data().topics);
    ASSERT_EQ(onDisk.tabs.size(), 3u);
    for (const SavedTab& tab : onDisk.tabs) EXPECT_TRUE(tab.topicId.has_value());
}

// Without downloads a run writes its library once: the save its tabs would begin waits for their
// vectors, and the save the vectors begin is carried on by the topics. That one save holds everything
// the run stored, and the tabs are closed once it is on disk.
TEST_F(SleepRunTest, ARunWithoutDownloadsWritesTheLibraryOnce) {
    storeOldTab();
    library.flush();
    MadeFiles made(dir.path());
    SleepOptions options;
    options.saveContent = false;
    SleepRun run = makeRun(false, options);
    std::stop_source stop;
    const SleepRun::Result result = runAll(run, stop);
    ASSERT_TRUE(std::holds_alternative<SleepStage::Done>(result.stage.value)) << kind(result.stage);
    EXPECT_EQ(result.closed, 3);
    library.flush();
    EXPECT_FALSE(library.lastError());
    EXPECT_EQ(savesBegun(made.take(false)), 1u);
    const LibraryData onDisk = LibraryStore{dir / "library.json"}.load();
    expectSameLibrary(onDisk, library.data(), "after the run");
    ASSERT_EQ(onDisk.tabs.size(), 4u);
    EXPECT_EQ(onDisk.embeddings.size(), 4u);
    EXPECT_FALSE(onDisk.topics.empty());
}

// MARK: - What stays open

// Tabs the app could not open again, and (with the option) tabs the user pinned, are saved but never
// closed; the result says how many stayed open. The label is checked, not the counts' fields, so
// that the rule reads the same as the user sees it.
TEST_F(SleepRunTest, PinnedTabsAndTabsThatCannotComeBackStayOpen) {
    const std::vector<std::string> unreopenable = {
        "file:///home/anna/notizen.txt", "data:text/plain,hallo",        "about:config",
        "chrome://settings/",            "moz-extension://1234/page.html", "chrome-extension://abcd/options.html",
        "view-source:https://a.example/", "javascript:void(0)"};
    struct Case {
        const char* name;
        bool keepPinned;
        std::vector<std::string> pinnedDomains;
        std::size_t open;   // tabs left open: the unreopenable ones, plus what the options keep
        std::string suffix; // what the result says after its first sentence
    };
    const std::vector<Case> cases = {
        {"pinned tabs closed when the option is off", false, {}, 8, ". 8 Tabs bleiben offen"},
        {"pinned tab kept", true, {}, 9, ". 9 Tabs bleiben offen"},
        {"pinned tab and pinned domain kept", true, {"127.0.0.1:"}, 11, ". 11 Tabs bleiben offen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json tabs = json::array();
        for (const std::string& url : unreopenable) tabs.push_back({{"url", url}, {"name", url}});
        json web = {{{"url", server.url("/eins")}, {"name", "Eins"}, {"pinned", true}},
                    {{"url", server.url("/zwei")}, {"name", "Zwei"}}},
             more = {{{"url", server.url("/drei")}, {"name", "Drei"}}};
        writeFile(statePath, json{{"windows", {{{"tabs", web}}, {{"tabs", tabs}}, {{"tabs", more}}}}}.dump());
        library.replace(LibraryData{});
        SleepOptions options;
        options.saveContent = false;
        options.keepPinned = c.keepPinned;
        options.pinnedDomains = c.pinnedDomains;
        SleepRun run = makeRun(false, options);
        std::stop_source stop;
        const SleepRun::Result result = runAll(run, stop);
        ASSERT_TRUE(std::holds_alternative<SleepStage::Done>(result.stage.value)) << result.stage.label();
        EXPECT_EQ(library.data().tabs.size(), 11u) << "every tab is saved";
        EXPECT_EQ(openTabCount(), c.open);
        const std::string label = result.stage.label();
        const std::string first = "11 Tabs schlafen, 3 Gruppen, ";
        EXPECT_EQ(label.rfind(first, 0), 0u) << label;
        EXPECT_TRUE(label.ends_with(c.suffix)) << label;
        const json state = json::parse(readFile(statePath));
        for (const json& w : state.at("windows"))
            for (const json& t : w.at("tabs"))
                EXPECT_FALSE(t.at("url") == server.url("/eins") && !c.keepPinned) << "the pinned tab was closed";
    }
}

// The browser lost its windows while the run was at work (closed and its session not yet back):
// nothing is closed, and the result must say so rather than read as done.
TEST_F(SleepRunTest, ClosingThatFindsNoTabSaysNothingWasClosed) {
    writeState();
    SleepOptions options;
    options.saveContent = false;
    SleepRun run = makeRun(false, options);
    std::stop_source stop;
    const SleepRun::Result result = runAll(run, stop, [&](const SleepStage& s) {
        if (s == SleepStage::grouping()) writeFile(statePath, json{{"windows", json::array()}}.dump());
    });
    EXPECT_EQ(result.closed, 0);
    EXPECT_EQ(library.data().tabs.size(), 3u);
    const std::string label = result.stage.label();
    EXPECT_TRUE(label.ends_with(". Kein Tab wurde geschlossen")) << label;
}

// MARK: - Cancelling

TEST_F(SleepRunTest, CancelAtEachStagePublishesNothingLater) {
    for (const std::string at : {"reading", "fetching", "summarizing", "grouping", "closing"}) {
        SCOPED_TRACE(at);
        writeState();
        library.replace(LibraryData{});
        stages.clear();
        closedReports.clear();
        SleepRun run = makeRun(false, SleepOptions{});
        std::stop_source stop;
        const SleepRun::Result result = runAll(run, stop, [&](const SleepStage& s) {
            if (kind(s) == at) stop.request_stop();
        });
        EXPECT_EQ(result.stage, SleepStage::idle());
        ASSERT_FALSE(stages.empty());
        EXPECT_EQ(kind(stages.back()), at) << "no stage after the cancel";
        EXPECT_FALSE(result.firstTopic);

        const LibraryData& data = library.data();
        const bool added = at != "reading";
        EXPECT_EQ(data.tabs.size(), added ? 3u : 0u);
        // Closing had started: its script ran to its end and its count is reported.
        EXPECT_EQ(openTabCount(), at == "closing" ? 0u : 3u);
        EXPECT_EQ(closedReports.size(), at == "closing" ? 1u : 0u);
        if (at == "fetching" || at == "summarizing") {
            for (const SavedTab& t : data.tabs) EXPECT_EQ(t.summary, "") << "no summary step after the cancel";
        }
        if (at == "grouping") {
            EXPECT_FALSE(data.topics.empty()) << "the grouping in progress is stored";
            for (const SavedTab& t : data.tabs) EXPECT_FALSE(t.summary.empty());
        }
        if (at == "summarizing") {
            EXPECT_TRUE(data.topics.empty());
        }
    }
}

// A cancel that comes before the browser's windows were read reads nothing: the snapshot script is
// given the stop and never runs, and the bridge's Cancelled ends the run like a stop, not as a failure.
TEST_F(SleepRunTest, CancelBeforeTheReadReadsNothingAndFailsNothing) {
    writeState();
    SleepRun run = makeRun(false, SleepOptions{});
    std::stop_source stop;
    const SleepRun::Result result = runAll(run, stop, [&](const SleepStage& s) {
        if (kind(s) == "reading") stop.request_stop();
    });
    EXPECT_EQ(result.stage, SleepStage::idle());
    EXPECT_TRUE(result.snapshot.empty()) << "the snapshot script ran after the cancel";
    EXPECT_TRUE(result.newTabs.empty());
    EXPECT_EQ(kinds(stages), std::vector<std::string>{"reading"});
    EXPECT_TRUE(library.data().tabs.empty());
    EXPECT_EQ(openTabCount(), 3u);
    EXPECT_TRUE(closedReports.empty());
}

// MARK: - Changes made while the run works

TEST_F(SleepRunTest, ChangesMadeDuringEachStepAreKept) {
    // An older tab the user works on while the run goes on.
    LibraryData start;
    const Uuid oldWindow = Uuid::random();
    SavedTab old = SavedTab::make(Uuid::random(), "https://alt.example/", "Alt", std::nullopt, dateFromSeconds(1'700'000'000), oldWindow);
    old.summary = "Eine alte Seite";
    start.tabs = {old};
    start.windows = {{oldWindow, old.savedAt, "Fenster 1", {old.id}}};
    library.replace(start);
    writeState();

    const Date reminder = dateFromSeconds(1'800'000'000);
    std::optional<Uuid> deleted;
    SleepRun run = makeRun(false, SleepOptions{});
    std::stop_source stop;
    const SleepRun::Result result = runAll(run, stop, [&](const SleepStage& s) {
        if (s == SleepStage::reading()) library.updateTab(old.id, [](SavedTab& t) { t.note = "Notiz beim Lesen"; });
        if (s == SleepStage::fetching(0, 3)) {
            library.updateTab(old.id, [&](SavedTab& t) { t.reminderAt = reminder; });
            // One of the run's new tabs is deleted by the user: it must not come back.
            deleted = library.data().tabs.back().id;
            library.mutate([&](LibraryData& d) { erase_if(d.tabs, [&](const SavedTab& t) { return t.id == *deleted; }); });
        }
        if (s == SleepStage::summarizing(0, 3)) {
            library.updateTab(old.id, [&](SavedTab& t) { t.readAt = reminder; });
            library.updateTab(library.data().tabs[1].id, [](SavedTab& t) { t.note = "Notiz an neuem Tab"; });
        }
        if (s == SleepStage::grouping()) {
            library.updateTab(old.id, [](SavedTab& t) { t.projectTags = {"Reise"}; });
            library.mutate([](LibraryData& d) { d.context.freeText = "Kontext"; });
        }
        if (s == SleepStage::closing()) library.updateTab(library.data().tabs[2].id, [](SavedTab& t) { t.note = "Spaet"; });
    });
    ASSERT_TRUE(std::holds_alternative<SleepStage::Done>(result.stage.value));

    const LibraryData& data = library.data();
    ASSERT_EQ(data.tabs.size(), 3u) << "old tab and two of the three new ones";
    ASSERT_TRUE(deleted);
    EXPECT_EQ(data.tab(*deleted), nullptr);
    const SavedTab& kept = data.tabs[0];
    EXPECT_EQ(kept.id, old.id);
    EXPECT_EQ(kept.note, "Notiz beim Lesen");
    EXPECT_EQ(kept.reminderAt, reminder);
    EXPECT_EQ(kept.readAt, reminder);
    EXPECT_EQ(kept.projectTags, std::vector<std::string>{"Reise"});
    EXPECT_EQ(data.context.freeText, "Kontext");
    EXPECT_EQ(data.tabs[1].note, "Notiz an neuem Tab");
    EXPECT_EQ(data.tabs[2].note, "Spaet");
    // The run's own results arrived too.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_NE(data.tabs[i].text.find("Artikel"), std::string::npos) << i;
        EXPECT_FALSE(data.tabs[i].summary.empty()) << i;
    }
    // Topics cover exactly the tabs that exist; no topic names the deleted tab.
    std::size_t members = 0;
    for (const Topic& t : data.topics)
        for (const Uuid& id : t.tabIds) {
            ++members;
            EXPECT_NE(id, *deleted);
            ASSERT_NE(data.tab(id), nullptr);
            EXPECT_EQ(data.tab(id)->topicId, t.id);
        }
    EXPECT_EQ(members, 3u);
    // A vector made before the note changed is not kept for the new text.
    EXPECT_EQ(data.embeddings.count(data.tabs[1].id.string()), 0u) << "note set after the run took its copy";
    EXPECT_EQ(data.embeddings.count(data.tabs[2].id.string()), 1u);
    // The file holds the same.
    library.flush();
    const LibraryData onDisk = LibraryStore{dir / "library.json"}.load();
    EXPECT_EQ(onDisk.tabs, data.tabs);
    EXPECT_EQ(onDisk.topics, data.topics);
}

TEST_F(SleepRunTest, EmptiedLibraryStaysEmptyOfOldTabs) {
    const SavedTab old = storeOldTab();
    SleepOptions options;
    options.saveContent = false;
    SleepRun run = makeRun(false, options);
    std::stop_source stop;
    runAll(run, stop, [&](const SleepStage& s) {
        if (s == SleepStage::grouping()) library.replace(LibraryData{});
    });
    EXPECT_TRUE(library.data().tabs.empty()) << "the run's copy does not bring back what was emptied";
    EXPECT_TRUE(library.data().windows.empty());
}

// MARK: - Storing a step from the value it began with

namespace {

// Three saved tabs with a vector each, as the library holds them when a step begins.
LibraryData threeTabs() {
    LibraryData data;
    for (const char* name : {"eins", "zwei", "drei"}) {
        SavedTab tab = SavedTab::make(Uuid::random(), std::string("https://") + name + ".example/", name, std::nullopt,
                                      dateFromSeconds(1'700'000'000), Uuid::random());
        tab.summary = std::string("Seite ") + name;
        data.embeddings[tab.id.string()] = {1.0f, 0.0f};
        data.tabs.push_back(std::move(tab));
    }
    data.embedderKind = "none-0+bow2";
    return data;
}

// What a grouping step makes of `start`: one topic of all tabs, a vector for a fourth id.
LibraryData grouped(const LibraryData& start) {
    LibraryData run = start;
    Topic topic{Uuid::random(), "Alles", "gelb", {}, false};
    for (std::size_t i = 0; i < run.tabs.size(); ++i) {
        run.tabs.edit(i).topicId = topic.id;
        topic.tabIds.push_back(run.tabs[i].id);
        run.embeddings[run.tabs[i].id.string()] = {0.0f, 1.0f};
    }
    run.topics = {topic};
    run.topicsByAI = true;
    return run;
}


} // namespace

TEST(SleepRunStore, GroupingOfAnUnchangedLibraryIsTheRunsOwn) {
    const LibraryData start = threeTabs();
    const LibraryData run = grouped(start);
    LibraryData current = start;
    LibraryData byRules = start;
    SleepRun::storeGrouping(current, start, run, true);
    SleepRun::storeGrouping(byRules, run, true);

    expectSameLibrary(current, byRules, "the same result as the rules for a changed library");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(current.tabs.identity(i), run.tabs.identity(i)) << "shared, not copied";
    EXPECT_TRUE(current.embeddings.sameAs(run.embeddings));
    EXPECT_TRUE(current.topicsByAI);
}

TEST(SleepRunStore, GroupingKeepsWhatChangedMeanwhile) {
    // Each case changes the library after the step began; the store must give what the rules give.
    struct Case {
        const char* name;
        std::function<void(LibraryData&)> change;
    };
    const std::vector<Case> cases{
        {"note on the second tab", [](LibraryData& d) { LibraryEdits::setNote(d, d.tabs[1].id, "Neu"); }},
        {"first tab deleted", [](LibraryData& d) { d.tabs.erase(d.tabs.begin()); }},
        {"tab added in front", [](LibraryData& d) {
             d.tabs.insert(d.tabs.begin(), SavedTab::make(Uuid::random(), "https://neu.example/", "Neu", std::nullopt,
                                                          dateFromSeconds(1'700'000'100), Uuid::random()));
         }},
        {"reminder only (vectors untouched)", [](LibraryData& d) { d.tabs.edit(2).reminderAt = dateFromSeconds(1'800'000'000); }},
    };
    for (const Case& c : cases) {
        const LibraryData start = threeTabs();
        const LibraryData run = grouped(start);
        LibraryData current = start;
        c.change(current);
        LibraryData byRules = current;
        SleepRun::storeGrouping(current, start, run, true);
        SleepRun::storeGrouping(byRules, run, true);
        expectSameLibrary(current, byRules, c.name);
        for (const SavedTab& tab : std::as_const(current.tabs)) {
            const bool inRun = run.tab(tab.id) != nullptr;
            EXPECT_EQ(tab.topicId.has_value(), inRun) << c.name;
        }
    }
    // The note survives, and the vector the run made for the old text is not taken.
    const LibraryData start = threeTabs();
    const LibraryData run = grouped(start);
    LibraryData current = start;
    LibraryEdits::setNote(current, current.tabs[1].id, "Neu");
    SleepRun::storeGrouping(current, start, run, true);
    EXPECT_EQ(current.tabs[1].note, "Neu");
    EXPECT_EQ(current.tabs[1].topicId, run.topics.front().id);
    EXPECT_EQ(current.embeddings.count(current.tabs[1].id.string()), 0u);
    EXPECT_EQ(current.embeddings.at(current.tabs[0].id.string()), (std::vector<float>{0.0f, 1.0f}));
}

TEST(SleepRunStore, SummariesOfUnchangedTabsAreSharedAndTheirOldVectorsGo) {
    LibraryData start = threeTabs();
    start.tabs.edit(0).summary.clear();
    start.tabs.edit(1).summary.clear();
    const std::vector<Uuid> ids{start.tabs[0].id, start.tabs[1].id};
    LibraryData run = start;
    for (std::size_t i = 0; i < 2; ++i)
        LibraryEdits::fillSummary(run, run.tabs.edit(i), "Neu gefasst " + std::to_string(i), {"stichwort"});

    LibraryData current = start;
    current.tabs.edit(1).tags = {"eigenes"}; // changed meanwhile: tags stay, the summary comes
    SleepRun::storeSummaries(current, start, run, ids);

    EXPECT_EQ(current.tabs.identity(0), run.tabs.identity(0));
    EXPECT_EQ(current.tabs[0].summary, "Neu gefasst 0");
    EXPECT_EQ(current.tabs[1].summary, "Neu gefasst 1");
    EXPECT_EQ(current.tabs[1].tags, std::vector<std::string>{"eigenes"});
    EXPECT_EQ(current.embeddings.count(current.tabs[0].id.string()), 0u) << "made for the text before the summary";
    EXPECT_EQ(current.embeddings.count(current.tabs[1].id.string()), 0u);
    EXPECT_EQ(current.embeddings.count(current.tabs[2].id.string()), 1u);
}

TEST(SleepRunStore, AddedTabsAreSharedUnlessTheLibraryChanged) {
    const LibraryData start = threeTabs();
    LibraryData run = start;
    const Uuid window = Uuid::random();
    std::vector<Uuid> ids;
    for (const char* url : {"https://vier.example/", "https://fuenf.example/"}) {
        run.tabs.push_back(SavedTab::make(Uuid::random(), url, "Neu", std::nullopt, dateFromSeconds(1'700'000'200), window));
        ids.push_back(run.tabs.back().id);
    }
    run.windows.push_back({window, dateFromSeconds(1'700'000'200), "Fenster 1", ids});

    LibraryData current = start;
    SleepRun::storeAdded(current, start, run, ids, {window});
    ASSERT_EQ(current.tabs.size(), 5u);
    EXPECT_EQ(current.tabs.identity(3), run.tabs.identity(3));
    EXPECT_EQ(current.windows, run.windows);

    // An address saved meanwhile is not saved twice, and its group lists only what was added.
    current = start;
    current.tabs.push_back(SavedTab::make(Uuid::random(), "https://vier.example/", "Schon da", std::nullopt,
                                          dateFromSeconds(1'700'000'150), Uuid::random()));
    SleepRun::storeAdded(current, start, run, ids, {window});
    ASSERT_EQ(current.tabs.size(), 5u);
    EXPECT_EQ(current.tabs[3].title, "Schon da");
    EXPECT_EQ(current.tabs[4].id, ids[1]);
    ASSERT_EQ(current.windows.size(), 1u);
    EXPECT_EQ(current.windows[0].tabIds, std::vector<Uuid>{ids[1]});
}

TEST_F(SleepRunTest, ChangeJustBeforeTheGroupingIsStoredIsKept) {
    // The grouping is stored into a copy of the library taken on the run's thread; a change the owner
    // makes after that copy, just before the store, must not be swapped away. The vectors were
    // stored before: the one made for the tab's text without the note goes again.
    const SavedTab old = storeOldTab();
    SleepOptions options;
    options.saveContent = false;
    bool grouping = false;
    int callsSinceGrouping = 0;
    SleepRun run(embedder, SleepSources::browser(bridge),
                 [&](const std::function<void(Library&)>& job) {
                     // After the grouping began: the vectors' store, the change count, the copy, then
                     // the store itself.
                     if (grouping && ++callsSinceGrouping == 4)
                         library.updateTab(old.id, [](SavedTab& t) { t.note = "Kurz davor"; });
                     job(library);
                     return true;
                 },
                 options, [this] { return now; });
    SleepRun::Callbacks callbacks;
    callbacks.stage = [&](const SleepStage& s) { grouping = grouping || s == SleepStage::grouping(); };
    std::stop_source stop;
    const SleepRun::Result result = run.run(stop.get_token(), callbacks);
    ASSERT_TRUE(std::holds_alternative<SleepStage::Done>(result.stage.value));
    ASSERT_GE(callsSinceGrouping, 4);

    const LibraryData& data = library.data();
    ASSERT_EQ(data.tabs.size(), 4u);
    EXPECT_EQ(data.tab(old.id)->note, "Kurz davor");
    EXPECT_EQ(data.embeddings.count(old.id.string()), 0u) << "a vector made for the text without the note";
    std::size_t members = 0;
    for (const Topic& t : data.topics)
        for (const Uuid& id : t.tabIds) {
            ++members;
            ASSERT_NE(data.tab(id), nullptr);
            EXPECT_EQ(data.tab(id)->topicId, t.id);
        }
    EXPECT_EQ(members, 4u);
}
