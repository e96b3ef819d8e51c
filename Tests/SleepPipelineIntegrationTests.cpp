// Whole sleep runs as the app drives them: the simulated browser's state file behind the real
// bridge, page downloads from a server on 127.0.0.1, and the library file written after every
// step. What counts is what a user would find afterwards: the tabs still open in the browser and
// the tabs in the library file.

#include <KobalindCore/AI/AI.h>
#include "FakeLanguageModel.h"
#include <KobalindCore/Values/Fmt.h>
#include "LoopbackHttpServer.h"
#include <KobalindCore/UseCases/BrowserBridge.h>
#include <KobalindCore/UseCases/SleepPipeline.h>
#include <KobalindCore/UseCases/SleepRun.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/System/CoreEnvironment.h>
#include "TempFolder.h"
#include "ZoneGuard.h"

#include "SameLibrary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kobalind;
using namespace kobalind::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

using kobalind::testing::expectSameLibrary;

namespace {

using Calls = std::vector<std::pair<std::int64_t, std::int64_t>>;

const char* const stateVariable = "KOBALIND_BROWSER_STATE";

// An address a browser may well report: a double quote and a backslash in the path. The close
// script must carry it through its string literal unchanged, and the library file must keep it.
const std::string quotePath = "/Zitat\"Tee\\Kaffee";

std::vector<std::string> urlsOf(const LibraryData& data) {
    std::vector<std::string> out;
    for (const SavedTab& tab : data.tabs) out.push_back(tab.url);
    return out;
}


class SleepPipelineRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv(stateVariable)) previousState_ = old;
        ::setenv(stateVariable, statePath.c_str(), 1);
        CoreEnvironment::set({.languageModelOff = true});

        page("/reise", "Lissabon zu Fuss",
             "<p>Die Altstadt von Lissabon liegt auf sieben H\xC3\xBCgeln \xC3\xBC" "ber dem Tejo. Man erkundet sie am besten zu Fuss.</p>");
        page("/kamera", "Kamera Test",
             "<p>Die neue Kamera liefert scharfe Bilder auch bei wenig Licht. Das Objektiv ist lichtstark.</p>");
        page("/Postfach/eingang", "Postfach", "<p>Du hast drei neue Nachrichten im Postfach erhalten.</p>");
        page(quotePath, "Tee oder Kaffee", "<p>Ein Vergleich von Tee und Kaffee am Morgen f\xC3\xBCr alle Geniesser.</p>");
        page("/ohne-titel", "", "<p>Eine Seite ohne Namen im Tab, aber mit lesbarem Inhalt f\xC3\xBCr alle.</p>");
        page("/spaeter", "Spaeter", "<p>Ein Tab, den jemand erst w\xC3\xA4hrend des Laufs ge\xC3\xB6" "ffnet hat.</p>");
        // "/fehlt" has no route: the server answers 404.
    }

    void TearDown() override {
        if (previousState_) ::setenv(stateVariable, previousState_->c_str(), 1);
        else ::unsetenv(stateVariable);
        CoreEnvironment::reset();
    }

    void page(const std::string& path, const std::string& title, const std::string& body) {
        // Laid out as real pages are: navigation around an article long enough to count as the
        // page's main content, so the stored text starts with the article's first sentence.
        std::string article;
        while (article.size() <= 400) article += body;
        server.route(path, [title, article](const HttpRequest&) {
            return HttpResponse::html("<html><head><title>" + title + "</title></head><body><nav>Start | Suche</nav><article>" +
                                      article + "</article></body></html>");
        });
    }

    static json tab(const std::string& url, std::optional<std::string> name) {
        json t{{"url", url}};
        if (name) t["name"] = *name;
        return t;
    }

    // Three windows: one with nothing but empty tabs, one with the pinned mailbox and a page that
    // cannot be downloaded, one that repeats an address of the second and holds the quoted address
    // and a tab the browser reports without a name.
    void writeStandardState() {
        writeState({{"windows",
                     {{{"tabs", {tab("about:blank", std::nullopt), tab("about:blank", "Neuer Tab")}}},
                      {{"tabs",
                        {tab(server.url("/reise"), "Lissabon zu Fuss"), tab(server.url("/kamera"), "Kamera Test"),
                         tab(server.url("/Postfach/eingang"), "Postfach"), tab(server.url("/fehlt"), "Seite fehlt")}}},
                      {{"tabs",
                        {tab(server.url("/reise"), "Lissabon zu Fuss (Kopie)"), tab(server.url(quotePath), "Tee \"oder\" Kaffee"),
                         tab(server.url("/ohne-titel"), std::nullopt)}}}}}});
    }

    void writeState(const json& state) { writeFile(statePath, state.dump(2)); }

    // The addresses of the open tabs, window by window, front to back.
    std::vector<std::vector<std::string>> openTabs() {
        const json state = json::parse(readFile(statePath));
        std::vector<std::vector<std::string>> out;
        for (const json& w : state.at("windows")) {
            std::vector<std::string> urls;
            for (const json& t : w.at("tabs")) urls.push_back(t.value("url", std::string("<keine>")));
            out.push_back(std::move(urls));
        }
        return out;
    }

    std::size_t requestsFor(const std::string& path) const {
        const auto log = server.requests();
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const HttpRequest& r) { return r.path == path; }));
    }

    struct Run {
        std::vector<BrowserWindow> snapshot;
        std::vector<Uuid> ids;
        Calls fetchCalls, summaryCalls;
        std::int32_t closed = -1;
        SleepStage stage;
    };

    // One whole run through the core's driver over a library on the test's file. `whileRunning`
    // stands for the user, who may go on using the browser while the run summarises.
    Run sleepRun(const SleepOptions& options, const std::function<void()>& whileRunning = {}) {
        Run run;
        EXPECT_TRUE(bridge.isBrowserRunning());
        Library library{LibraryStore{store.fileURL()}};
        const auto observer = library.addObserver([&](Library::Event event) {
            if (event == Library::Event::dataDidChange) ++saves;
        });
        SleepRun driver(embedder, SleepSources::browser(sharedBridge), [&](const std::function<void(Library&)>& job) {
            job(library);
            return true;
        }, options, [this] { return now; });

        SleepRun::Callbacks callbacks;
        callbacks.stage = [&](const SleepStage& stage) {
            const auto* fetching = std::get_if<SleepStage::Fetching>(&stage.value);
            const auto* summarizing = std::get_if<SleepStage::Summarizing>(&stage.value);
            if (fetching && fetching->done > 0) run.fetchCalls.emplace_back(fetching->done, fetching->total);
            if (summarizing && summarizing->done > 0) run.summaryCalls.emplace_back(summarizing->done, summarizing->total);
            // Each step begins once the one before is stored: the file then holds exactly what the
            // library holds, so every intermediate library is one the user could keep.
            const bool stepBegins = (fetching && fetching->done == 0) || (summarizing && summarizing->done == 0) ||
                                    std::holds_alternative<SleepStage::Grouping>(stage.value) ||
                                    std::holds_alternative<SleepStage::Closing>(stage.value);
            if (stepBegins) {
                library.flush(); // the library saves in the background
                expectSameLibrary(store.load(), library.data(), "stage " + std::to_string(stage.value.index()));
            }
            if (summarizing && summarizing->done == 0 && whileRunning) whileRunning();
        };
        const SleepRun::Result result = driver.run(std::stop_token{}, callbacks);
        library.flush();
        library.removeObserver(observer);
        run.snapshot = result.snapshot;
        run.ids = result.newTabs;
        run.closed = result.closed ? static_cast<std::int32_t>(*result.closed) : -1;
        run.stage = result.stage;
        expectSameLibrary(store.load(), library.data(), "after the run");
        return run;
    }

    // What a step-by-step caller does between two steps: write the value and check that the file
    // gives back exactly what was written.
    void save(const LibraryData& data, const std::string& step) {
        ASSERT_NO_THROW(store.save(data)) << step;
        ++saves;
        expectSameLibrary(store.load(), data, step);
    }

    // The declaration order matters: the server stops (and its handlers end) before the folder goes.
    TempFolder dir;
    fs::path statePath = dir / "browser.json";
    LibraryStore store{dir / "library.json"};
    LoopbackHttpServer server;
    ZoneGuard zone{"Europe/Zurich"};
    Date now = dateFromSeconds(1'778'174'000); // 2026-05-07 19:13 in Zurich, whole seconds as the file keeps them
    std::shared_ptr<const Embedder> embedder = std::make_shared<Embedder>(false);
    SleepPipeline pipeline{embedder};
    std::shared_ptr<BrowserBridge> sharedBridge = std::make_shared<BrowserBridge>(); // the simulated browser named by the environment
    BrowserBridge& bridge = *sharedBridge;
    int saves = 0;

private:
    std::optional<std::string> previousState_;
};

} // namespace

// MARK: - Whole runs

TEST_F(SleepPipelineRunTest, RunSavesEveryNewAddressOnceAndClosesExactlyTheSavedTabs) {
    struct Case {
        bool keepPinned;
        std::vector<std::string> pinnedDomains;
        std::vector<std::vector<std::string>> open;
        std::int32_t closed;
    };
    const std::string late = server.url("/spaeter");
    const std::vector<Case> cases = {
        // Without keepPinned the entries are ignored and the mailbox closes with the rest.
        {false, {"POSTFACH"}, {{"about:blank", "about:blank", late}}, 8},
        // An entry in capitals still keeps the mailbox: it matches anywhere in the address, in any case.
        {true, {"POSTFACH"}, {{"about:blank", "about:blank", late}, {server.url("/Postfach/eingang")}}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keepPinned ? "keepPinned" : "close all");
        writeStandardState();
        fs::remove(store.fileURL());
        const std::size_t requestsBefore = server.requestCount();
        saves = 0;

        SleepOptions options;
        options.keepPinned = c.keepPinned;
        options.pinnedDomains = c.pinnedDomains;
        // While the pages download the user opens a new page and, again, a page that is being saved:
        // the new one is no part of the snapshot and stays, the saved address closes in every tab.
        const Run run = sleepRun(options, [&] { bridge.reopen({late, server.url("/kamera")}, false); });

        // The window of empty tabs is not part of the snapshot; the others keep their numbers.
        ASSERT_EQ(run.snapshot.size(), 2u);
        EXPECT_EQ(run.snapshot[0].index, 2);
        EXPECT_EQ(run.snapshot[1].index, 3);
        EXPECT_EQ(run.snapshot[1].tabs[1].url, server.url(quotePath));
        EXPECT_EQ(run.snapshot[1].tabs[1].title, "Tee \"oder\" Kaffee");

        // The browser: exactly what was kept.
        EXPECT_EQ(run.closed, c.closed);
        EXPECT_EQ(openTabs(), c.open);

        // The library file: every new address once, in snapshot order; the copy in the third
        // window was not saved again.
        const LibraryData saved = store.load();
        // Stored after adding, downloading, summarising, completing the vectors and grouping.
        EXPECT_EQ(saves, 5);
        const std::vector<std::string> expectedUrls = {server.url("/reise"),     server.url("/kamera"),
                                                       server.url("/Postfach/eingang"), server.url("/fehlt"),
                                                       server.url(quotePath),    server.url("/ohne-titel")};
        ASSERT_EQ(urlsOf(saved), expectedUrls);
        ASSERT_EQ(run.ids.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(saved.tabs[i].id, run.ids[i]);

        ASSERT_EQ(saved.windows.size(), 2u);
        EXPECT_EQ(saved.windows[0].title, "Fenster 1 \xC2\xB7 07.05. 19:13");
        EXPECT_EQ(saved.windows[1].title, "Fenster 2 \xC2\xB7 07.05. 19:13");
        EXPECT_EQ(saved.windows[0].tabIds, (std::vector<Uuid>{run.ids[0], run.ids[1], run.ids[2], run.ids[3]}));
        EXPECT_EQ(saved.windows[1].tabIds, (std::vector<Uuid>{run.ids[4], run.ids[5]}));

        const SavedTab& reise = saved.tabs[0];
        EXPECT_EQ(reise.title, "Lissabon zu Fuss");
        EXPECT_EQ(reise.windowIndex, 2);
        EXPECT_EQ(reise.tabIndex, 1);
        EXPECT_EQ(reise.domain, "127.0.0.1");
        EXPECT_EQ(reise.savedAt, now);
        EXPECT_NE(reise.text.find("sieben H\xC3\xBCgeln"), std::string::npos) << reise.text;
        EXPECT_EQ(reise.summary, "Die Altstadt von Lissabon liegt auf sieben H\xC3\xBCgeln \xC3\xBC" "ber dem Tejo.");
        EXPECT_FALSE(reise.tags.empty());

        const SavedTab& missing = saved.tabs[3]; // 404: no text, the summary comes from the title
        EXPECT_EQ(missing.text, "");
        EXPECT_EQ(missing.summary, "Seite fehlt");

        const SavedTab& quoted = saved.tabs[4];
        EXPECT_EQ(quoted.title, "Tee \"oder\" Kaffee");
        EXPECT_EQ(quoted.windowIndex, 3);
        EXPECT_EQ(quoted.tabIndex, 2);
        EXPECT_NE(quoted.text.find("Tee und Kaffee"), std::string::npos) << quoted.text;

        const SavedTab& nameless = saved.tabs[5]; // no name reported: the address stands in
        EXPECT_EQ(nameless.title, server.url("/ohne-titel"));
        EXPECT_NE(nameless.text.find("ohne Namen"), std::string::npos);

        for (const SavedTab& t : saved.tabs) {
            EXPECT_FALSE(t.summary.empty()) << t.url;
            EXPECT_FALSE(t.isDemo);
            // Every tab's vector is computed from its final text and summary.
            ASSERT_TRUE(saved.embeddings.count(t.id.string())) << t.url;
            EXPECT_EQ(saved.embeddings.at(t.id.string()), embedder->vector(t.searchableText())) << t.url;
        }
        EXPECT_EQ(saved.embeddings.size(), 6u);
        EXPECT_EQ(saved.embedderKind, embedder->kind());

        // Topics: every tab in exactly one topic, and its topicId says which.
        std::multiset<Uuid> grouped;
        for (const Topic& topic : saved.topics)
            for (const Uuid& id : topic.tabIds) {
                grouped.insert(id);
                const SavedTab* member = saved.tab(id);
                ASSERT_NE(member, nullptr);
                EXPECT_EQ(member->topicId, topic.id);
            }
        EXPECT_EQ(grouped, std::multiset<Uuid>(run.ids.begin(), run.ids.end()));
        EXPECT_FALSE(saved.topicsByAI);

        // Each distinct address was downloaded once, the repeated one too; the late tab never.
        for (const char* path : {"/reise", "/kamera", "/Postfach/eingang", "/fehlt", "/ohne-titel"})
            EXPECT_EQ(requestsFor(path), c.keepPinned ? 2u : 1u) << path; // the first case ran before
        EXPECT_EQ(requestsFor(quotePath), c.keepPinned ? 2u : 1u);
        EXPECT_EQ(server.requestCount() - requestsBefore, 6u);
        EXPECT_EQ(requestsFor("/spaeter"), 0u);
        ASSERT_EQ(run.fetchCalls.size(), 6u);
        EXPECT_EQ(run.fetchCalls.back(), (std::pair<std::int64_t, std::int64_t>{6, 6}));
        EXPECT_EQ(run.summaryCalls, (Calls{{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));
    }
}

// A second run over what the first left open saves only the page that is new; the pinned page it
// saved before is not saved twice, and every topic is rebuilt over the whole library.
TEST_F(SleepPipelineRunTest, SecondRunAddsOnlyWhatIsNew) {
    writeStandardState();
    SleepOptions options;
    options.keepPinned = true;
    options.pinnedDomains = {"postfach"};
    sleepRun(options, [&] { bridge.reopen({server.url("/spaeter")}, false); });
    const LibraryData afterFirst = store.load();
    ASSERT_EQ(afterFirst.tabs.size(), 6u);
    std::set<Uuid> firstTopicIds;
    for (const Topic& t : afterFirst.topics) firstTopicIds.insert(t.id);

    const Run second = sleepRun(options);
    ASSERT_EQ(second.snapshot.size(), 2u);
    EXPECT_EQ(second.snapshot[0].tabs.back().url, server.url("/spaeter"));
    EXPECT_EQ(second.snapshot[1].tabs.front().url, server.url("/Postfach/eingang"));
    ASSERT_EQ(second.ids.size(), 1u);

    const LibraryData saved = store.load();
    ASSERT_EQ(saved.tabs.size(), 7u);
    for (std::size_t i = 0; i < 6; ++i) { // only the topics of the earlier tabs changed
        SavedTab earlier = afterFirst.tabs[i], later = saved.tabs[i];
        earlier.topicId.reset();
        later.topicId.reset();
        EXPECT_EQ(later, earlier) << earlier.url;
    }
    EXPECT_EQ(saved.tabs[6].url, server.url("/spaeter"));
    EXPECT_EQ(saved.tabs[6].id, second.ids[0]);
    EXPECT_NE(saved.tabs[6].text.find("erst w\xC3\xA4hrend des Laufs"), std::string::npos);
    // Two groups existed; the late tab's window is the first of this snapshot (number 3), the
    // mailbox window adds nothing but uses up number 4.
    ASSERT_EQ(saved.windows.size(), 3u);
    EXPECT_EQ(saved.windows[2].title, "Fenster 3 \xC2\xB7 07.05. 19:13");
    EXPECT_EQ(saved.windows[2].tabIds, second.ids);
    EXPECT_EQ(requestsFor("/Postfach/eingang"), 1u);

    std::size_t members = 0;
    for (const Topic& t : saved.topics) {
        EXPECT_FALSE(firstTopicIds.count(t.id)) << "topic ids do not survive a regrouping";
        members += t.tabIds.size();
    }
    EXPECT_EQ(members, 7u);
    for (const SavedTab& t : saved.tabs) EXPECT_TRUE(t.topicId.has_value()) << t.url;

    EXPECT_EQ(second.closed, 1);
    EXPECT_EQ(openTabs(), (std::vector<std::vector<std::string>>{{"about:blank", "about:blank"}, {server.url("/Postfach/eingang")}}));
}

// Without downloads and topics, into one collection: the server is never asked, the topics stay
// as they were, and the vector cache still covers every tab.
TEST_F(SleepPipelineRunTest, CollectionRunWithoutDownloadsOrTopics) {
    writeStandardState();
    LibraryData before;
    before.topics.push_back({Uuid::random(), "Alt", "gelb", {}, false});
    store.save(before);

    SleepOptions options;
    options.groupByWindow = false;
    options.saveContent = false;
    options.sortByTopic = false;
    const Run run = sleepRun(options);

    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(run.fetchCalls.empty());
    const LibraryData saved = store.load();
    ASSERT_EQ(saved.windows.size(), 1u);
    EXPECT_EQ(saved.windows[0].title, "Sammlung \xC2\xB7 07.05. 19:13");
    EXPECT_EQ(saved.windows[0].tabIds, run.ids);
    ASSERT_EQ(saved.tabs.size(), 6u);
    EXPECT_EQ(saved.tabs[4].windowIndex, 3); // each tab keeps its browser window number
    for (const SavedTab& t : saved.tabs) {
        EXPECT_EQ(t.text, "");
        EXPECT_FALSE(t.summary.empty());
        EXPECT_FALSE(t.topicId.has_value());
    }
    EXPECT_EQ(saved.topics, before.topics);
    EXPECT_EQ(saved.embeddings.size(), 6u);
    EXPECT_EQ(run.closed, 7);
    EXPECT_EQ(openTabs(), (std::vector<std::vector<std::string>>{{"about:blank", "about:blank"}}));
}

// MARK: - Failures on the way

// A browser that refuses to close (permission withdrawn mid-run) costs nothing: the library already
// holds every tab and every tab is still open.
TEST_F(SleepPipelineRunTest, RefusedCloseLeavesEverythingSavedAndOpen) {
    writeStandardState();
    json state = json::parse(readFile(statePath));
    state["failWith"] = {{"number", -1743}, {"message", "Nicht erlaubt."}, {"scripts", {"close"}}};
    writeState(state);
    const std::string stateBefore = readFile(statePath);

    // Seven open tabs, the same address twice among them: the failure counts them as the result would.
    const Run run = sleepRun(SleepOptions{});
    EXPECT_EQ(run.stage, SleepStage::failed("7 Tabs sind gespeichert, aber das Schliessen schlug fehl: " +
                                            BrowserError::permissionDenied().errorDescription()));
    EXPECT_EQ(run.closed, -1);
    EXPECT_EQ(readFile(statePath), stateBefore);
    const LibraryData saved = store.load();
    EXPECT_EQ(saved.tabs.size(), 6u);
    for (const SavedTab& t : saved.tabs) EXPECT_FALSE(t.summary.empty());
}

// A browser that is not open stops the run before anything is saved.
TEST_F(SleepPipelineRunTest, BrowserNotRunningSavesNothing) {
    json state = json::parse("{}");
    state["running"] = false;
    state["windows"] = json::array({{{"tabs", {tab(server.url("/reise"), "Lissabon")}}}});
    writeState(state);
    EXPECT_FALSE(bridge.isBrowserRunning());
    try {
        bridge.snapshotWindows();
        FAIL() << "the snapshot needs a running browser";
    } catch (const BrowserError& error) {
        EXPECT_EQ(error, BrowserError::notRunning());
    }
    EXPECT_FALSE(fs::exists(store.fileURL()));
    EXPECT_EQ(openTabs(), (std::vector<std::vector<std::string>>{{server.url("/reise")}}));
}

// MARK: - Cancelled steps

// Cancelled downloads keep what had arrived: the slow page is abandoned (its answer would come in
// well within the fetcher's time-out, so only the stop can explain an empty text), the saved
// library holds the finished texts, and the stale vectors of the changed tabs are gone.
TEST_F(SleepPipelineRunTest, CancelledDownloadsKeepTheFinishedTexts) {
    server.route("/zzz-langsam", [](const HttpRequest&) {
        HttpResponse r = HttpResponse::html("<p>Diese Seite kommt zu sp\xC3\xA4t an.</p>");
        r.delay = 5s;
        return r;
    });
    writeState({{"windows",
                 {{{"tabs",
                    {tab(server.url("/reise"), "Lissabon"), tab(server.url("/kamera"), "Kamera"),
                     tab(server.url("/zzz-langsam"), "Langsam")}}}}}});
    const auto snapshot = bridge.snapshotWindows();
    auto [data, ids] = pipeline.addSnapshot(snapshot, store.load(), SleepOptions{}, false, now);
    data = pipeline.group(data, false); // vectors of the still empty tabs, as a driver with a cache would have
    ASSERT_EQ(data.embeddings.size(), 3u);
    save(data, "addSnapshot");

    std::stop_source stop;
    Calls calls;
    data = pipeline.fetchTexts(
        data, ids,
        [&](std::int64_t d, std::int64_t t) {
            calls.emplace_back(d, t);
            if (d == 2) stop.request_stop();
        },
        stop.get_token());
    save(data, "fetchTexts");

    EXPECT_EQ(calls, (Calls{{1, 3}, {2, 3}}));
    const LibraryData saved = store.load();
    ASSERT_EQ(saved.tabs.size(), 3u);
    EXPECT_NE(saved.tabs[0].text.find("Lissabon"), std::string::npos);
    EXPECT_NE(saved.tabs[1].text.find("Kamera"), std::string::npos);
    EXPECT_EQ(saved.tabs[2].text, "");
    EXPECT_EQ(saved.embeddings.count(ids[0].string()), 0u);
    EXPECT_EQ(saved.embeddings.count(ids[1].string()), 0u);
    EXPECT_EQ(saved.embeddings.count(ids[2].string()), 1u) << "an unchanged tab keeps its vector";
    EXPECT_EQ(requestsFor("/zzz-langsam"), 1u);

    // The run goes on from the saved value: the slow tab gets the keyword summary of its title.
    LibraryData summarized = pipeline.summarize(saved, ids);
    EXPECT_EQ(summarized.tabs[2].summary, "Langsam");
}

// Cancelling between two summaries: the summaries written so far are kept and saved; the next
// summarize over the same ids writes only the missing ones and counts only those.
TEST_F(SleepPipelineRunTest, CancelledSummariesResumeWhereTheyStopped) {
    writeStandardState();
    const auto snapshot = bridge.snapshotWindows();
    auto [data, ids] = pipeline.addSnapshot(snapshot, store.load(), SleepOptions{}, false, now);
    data = pipeline.fetchTexts(data, ids);
    save(data, "fetchTexts");

    std::stop_source stop;
    Calls calls;
    data = pipeline.summarize(
        data, ids,
        [&](std::int64_t d, std::int64_t t) {
            calls.emplace_back(d, t);
            if (d == 2) stop.request_stop();
        },
        stop.get_token());
    save(data, "summarize (cancelled)");
    EXPECT_EQ(calls, (Calls{{1, 6}, {2, 6}}));
    LibraryData saved = store.load();
    for (std::size_t i = 0; i < saved.tabs.size(); ++i) EXPECT_EQ(saved.tabs[i].summary.empty(), i >= 2) << i;

    calls.clear();
    data = pipeline.summarize(saved, ids, [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); });
    EXPECT_EQ(calls, (Calls{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
    EXPECT_EQ(data.tabs[0].summary, saved.tabs[0].summary);
    for (const SavedTab& t : data.tabs) EXPECT_FALSE(t.summary.empty()) << t.url;
}

// Cancelling while the model writes a summary: the tab in progress is finished with the keyword
// summary, reported, and no further tab is started, so the model is asked exactly once.
TEST_F(SleepPipelineRunTest, CancelDuringAModelSummaryFinishesThatTabWithKeywords) {
    CoreEnvironment::set({.languageModelOff = false});
    auto model = std::make_shared<kobalind::testing::FakeLanguageModel>();
    kobalind::testing::ScopedSystemModel use{model};
    model->hang();

    writeStandardState();
    const auto snapshot = bridge.snapshotWindows();
    auto [data, ids] = pipeline.addSnapshot(snapshot, store.load(), SleepOptions{}, false, now);
    data = pipeline.fetchTexts(data, ids);
    save(data, "fetchTexts");

    std::stop_source stop;
    Calls calls;
    LibraryData result;
    std::jthread runTask([&, &data = data, &ids = ids] {
        result = pipeline.summarize(data, ids, [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); }, stop.get_token());
    });
    model->waitForCalls(1);
    stop.request_stop();
    runTask.join();

    EXPECT_EQ(calls, (Calls{{1, 6}}));
    EXPECT_EQ(model->callCount(), 1u);
    EXPECT_EQ(result.tabs[0].summary, pipeline.summarizer.fallback(data.tabs[0].title, data.tabs[0].text).summary);
    EXPECT_EQ(result.tabs[0].summary, "Die Altstadt von Lissabon liegt auf sieben H\xC3\xBCgeln \xC3\xBC" "ber dem Tejo.");
    for (std::size_t i = 1; i < result.tabs.size(); ++i) EXPECT_EQ(result.tabs[i].summary, "") << i;
    save(result, "summarize (cancelled)");
}
