#include <KobalindCore/Platform/DesktopWorkspace.h>
#include <KobalindCore/UseCases/BrowserBridge.h>
#include <KobalindCore/Platform/SimulatedBrowser.h>

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

using namespace kobalind;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// MARK: - Helpers

ScriptValue L(std::vector<ScriptValue> items) { return ScriptValue::list(std::move(items)); }
ScriptValue T(std::string s) { return ScriptValue::text(std::move(s)); }
ScriptValue I(std::int32_t v) { return ScriptValue::integer(v); }
ScriptValue M() { return ScriptValue::missing(); }

BrowserTab tab(std::string title, std::string url, std::int64_t index) { return {std::move(title), std::move(url), index}; }

// An engine that records what it was given and answers from a script of canned outcomes.
class FakeEngine : public ScriptEngine {
public:
    std::vector<std::string> sources;
    ScriptOutcome answer = ScriptOutcome::completed(ScriptValue::missing());

    ScriptOutcome execute(std::string_view source) override {
        sources.emplace_back(source);
        return answer;
    }
};

class FakeRunning : public RunningApplications {
public:
    bool running = true;
    mutable std::vector<std::string> asked;
    bool isRunning(std::string_view appID) const override {
        // The bridge checks from whichever thread runs a script, several at once in some tests.
        std::lock_guard lock(mutex_);
        asked.emplace_back(appID);
        return running;
    }

private:
    mutable std::mutex mutex_;
};

class FakeWorkspace : public Workspace {
public:
    bool known = true;
    std::vector<std::vector<std::string>> appCalls;
    std::vector<std::string> defaultCalls;
    bool knowsApplication(std::string_view appID) const override { return known && appID == "kobalind.browser"; }
    void openWithApplication(const std::vector<std::string>& urls, std::string_view, bool activate) override {
        EXPECT_TRUE(activate);
        appCalls.push_back(urls);
    }
    void openWithDefaultHandler(const std::string& url) override { defaultCalls.push_back(url); }
};

struct FakeBridge {
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeRunning> running = std::make_shared<FakeRunning>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    BrowserBridge bridge{engine, running, workspace};
};

template <typename F>
BrowserError caught(F&& f) {
    try {
        f();
    } catch (const BrowserError& e) {
        return e;
    }
    ADD_FAILURE() << "no BrowserError thrown";
    return BrowserError::scriptFailed(-999999, "nothing thrown");
}

} // namespace

// MARK: - Script texts

TEST(BrowserBridgeScripts, SnapshotAndCountAreTheFixedTexts) {
    EXPECT_EQ(BrowserBridge::snapshotScript(),
              "tell application \"Safari\"\n"
              "    set out to {}\n"
              "    set wi to 0\n"
              "    repeat with w in (every window)\n"
              "        set wi to wi + 1\n"
              "        try\n"
              "            set us to URL of every tab of w\n"
              "            set ns to name of every tab of w\n"
              "            set end of out to {wi, us, ns}\n"
              "        end try\n"
              "    end repeat\n"
              "    return out\n"
              "end tell");
    EXPECT_EQ(BrowserBridge::countScript(),
              "tell application \"Safari\"\n"
              "    set total to 0\n"
              "    set wc to 0\n"
              "    repeat with w in (every window)\n"
              "        try\n"
              "            set c to count of tabs of w\n"
              "            if c > 0 then\n"
              "                set total to total + c\n"
              "                set wc to wc + 1\n"
              "            end if\n"
              "        end try\n"
              "    end repeat\n"
              "    return {total, wc}\n"
              "end tell");
}

TEST(BrowserBridgeScripts, CloseScriptSortsSavedEscapesAndLowercasesKeep) {
    // Upper case sorts before lower case; a decomposed é sorts as the composed U+00E9, after "f".
    const std::set<std::string> saved{"https://b.example/", "https://A.example/", "https://e\xCC\x81.example/",
                                      "https://f.example/", "https://q.example/?a=\"x\"&p=C:\\dir"};
    const std::vector<std::string> keep{"GitHub.COM", "zeta", "github.com"};
    const std::string expected =
        "tell application \"Safari\"\n"
        "    set saved to {\"https://A.example/\", \"https://b.example/\", \"https://f.example/\", "
        "\"https://q.example/?a=\\\"x\\\"&p=C:\\\\dir\", \"https://e\xCC\x81.example/\"}\n"
        "    set keepList to {\"github.com\", \"zeta\", \"github.com\"}\n"
        "    set closedCount to 0\n"
        "    set wins to every window\n"
        "    repeat with wi from (count of wins) to 1 by -1\n"
        "        set w to item wi of wins\n"
        "        try\n"
        "            set tc to count of tabs of w\n"
        "            repeat with ti from tc to 1 by -1\n"
        "                try\n"
        "                    set t to tab ti of w\n"
        "                    set u to URL of t\n"
        "                    set keepIt to false\n"
        "                    repeat with k in keepList\n"
        "                        if u contains (k as text) then set keepIt to true\n"
        "                    end repeat\n"
        "                    if (not keepIt) and (saved contains u) then\n"
        "                        close t\n"
        "                        set closedCount to closedCount + 1\n"
        "                    end if\n"
        "                end try\n"
        "            end repeat\n"
        "        end try\n"
        "    end repeat\n"
        "    return closedCount\n"
        "end tell";
    EXPECT_EQ(BrowserBridge::closeScript(saved, keep), expected);

    const std::string empty = BrowserBridge::closeScript({}, {});
    EXPECT_TRUE(empty.starts_with("tell application \"Safari\"\n    set saved to {}\n    set keepList to {}\n"
                                  "    set closedCount to 0\n"));
}

TEST(BrowserBridgeScripts, ReopenScriptKeepsOrderAndSaysTrueOrFalse) {
    const std::string tail = "\n"
                             "    if useNew or (count of windows) is 0 then\n"
                             "        make new document with properties {URL:(item 1 of theURLs)}\n"
                             "        set startAt to 2\n"
                             "    else\n"
                             "        set startAt to 1\n"
                             "    end if\n"
                             "    tell front window\n"
                             "        repeat with i from startAt to (count of theURLs)\n"
                             "            make new tab at end of tabs with properties {URL:(item i of theURLs)}\n"
                             "        end repeat\n"
                             "    end tell\n"
                             "    activate\n"
                             "end tell";
    EXPECT_EQ(BrowserBridge::reopenScript({"https://z.example/", "https://a.example/"}, true),
              "tell application \"Safari\"\n"
              "    set theURLs to {\"https://z.example/\", \"https://a.example/\"}\n"
              "    set useNew to true" +
                  tail);
    EXPECT_EQ(BrowserBridge::reopenScript({"https://a.example/"}, false),
              "tell application \"Safari\"\n"
              "    set theURLs to {\"https://a.example/\"}\n"
              "    set useNew to false" +
                  tail);
}

TEST(BrowserBridgeScripts, LiteralEscaping) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"\\\"", "\"\\\\\\\"\""}, // backslash then quote: each escaped on its own
        {"zeile\nzwei", "\"zeile\nzwei\""},
        {"grüezi", "\"grüezi\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(BrowserBridge::scriptLiteral(in), out) << in;
}

// MARK: - Errors

TEST(BrowserBridgeErrors, NumbersMapToCases) {
    struct Case {
        std::optional<std::int64_t> number;
        std::optional<std::string> message;
        BrowserError expected;
    };
    const std::vector<Case> cases{
        {-1743, "nope", BrowserError::permissionDenied()},
        {-1744, std::nullopt, BrowserError::permissionDenied()},
        {-600, "x", BrowserError::notRunning()},
        {-609, "x", BrowserError::notRunning()},
        {std::nullopt, "Etwas ging schief", BrowserError::scriptFailed(0, "Etwas ging schief")},
        {-1728, std::nullopt, BrowserError::scriptFailed(-1728, "unbekannt")},
        {0, "null", BrowserError::scriptFailed(0, "null")},
    };
    for (const auto& c : cases) {
        const BrowserError e = BrowserBridge::errorForFailure(c.number, c.message);
        EXPECT_EQ(e, c.expected) << e.errorDescription();
    }
}

TEST(BrowserBridgeErrors, DescriptionsAndEquality) {
    // The wording of each description, named and generic, is in BrowserTextsTests.
    EXPECT_EQ(BrowserError::scriptFailed(-1728, "Kann nicht lesen").errorDescription(),
              "Der Browser hat nicht geantwortet (Fehler -1728): Kann nicht lesen");
    EXPECT_STREQ(BrowserError::notRunning().what(), BrowserError::notRunning().errorDescription().c_str());
    EXPECT_NE(BrowserError::scriptFailed(1, "a"), BrowserError::scriptFailed(1, "b"));
    EXPECT_NE(BrowserError::scriptFailed(1, "a"), BrowserError::scriptFailed(2, "a"));
    EXPECT_NE(BrowserError::notRunning(), BrowserError::permissionDenied());
}

// What a failed step shows: the bridge's German text, another error's message, never an empty line.
TEST(BrowserBridgeErrors, FailuresAreDescribedForTheUser) {
    const struct {
        std::exception_ptr error;
        std::string shown;
    } cases[] = {
        {std::make_exception_ptr(BrowserError::notRunning()), BrowserError::notRunning().errorDescription()},
        {std::make_exception_ptr(BrowserError::scriptFailed(-1728, "Kann nicht lesen")),
         "Der Browser hat nicht geantwortet (Fehler -1728): Kann nicht lesen"},
        {std::make_exception_ptr(std::runtime_error("Speichern fehlgeschlagen: Datenträger voll")),
         "Speichern fehlgeschlagen: Datenträger voll"},
        {std::make_exception_ptr(42), "Unbekannter Fehler"},
    };
    for (const auto& c : cases) EXPECT_EQ(describeFailure(c.error), c.shown);
}

// A caller that catches the core's one error base gets the bridge's errors too, with their text.
TEST(BrowserBridgeErrors, AreCaughtAsTheCoresError) {
    for (const BrowserError& thrown :
         {BrowserError::notRunning(), BrowserError::permissionDenied("Chromium"), BrowserError::scriptFailed(-1, "x")}) {
        try {
            throw thrown;
        } catch (const Error& caught) {
            EXPECT_EQ(caught.what(), thrown.errorDescription());
            continue;
        } catch (...) {
        }
        ADD_FAILURE() << "not caught as Error: " << thrown.errorDescription();
    }
}

// MARK: - Reply parsing

TEST(BrowserBridgeParsing, SkipsBlankAndFavoritesTabsAndKeepsWindowNumbers) {
    const ScriptValue reply = L({
        L({I(1), L({T("about:blank"), T("favorites://")}), L({T("Leer"), T("Favoriten")})}),
        L({I(2), L({T("about:blank"), T("https://a.example/")}), L({T("Leer"), T("A")})}),
        L({I(4), L({T("https://b.example/"), T("About:blank"), T(""), M()}), L({T("B"), T("gross"), T("e"), T("m")})}),
    });
    const std::vector<BrowserWindow> expected{
        {2, {tab("A", "https://a.example/", 2)}},
        {4, {tab("B", "https://b.example/", 1), tab("gross", "About:blank", 2)}},
    };
    EXPECT_EQ(BrowserBridge::parseWindows(reply), expected);
}

TEST(BrowserBridgeParsing, TitlesFallBackToTheAddressOnlyWhenNoNameIsThere) {
    const ScriptValue reply = L({L({I(1), L({T("https://a/"), T("https://b/"), T("https://c/"), T("https://d/")}),
                                    L({M(), T(""), T("C")})})});
    const std::vector<BrowserWindow> expected{{1,
                                              {tab("https://a/", "https://a/", 1), tab("", "https://b/", 2),
                                               tab("C", "https://c/", 3), tab("https://d/", "https://d/", 4)}}};
    EXPECT_EQ(BrowserBridge::parseWindows(reply), expected);
}

TEST(BrowserBridgeParsing, OddShapesAreSkippedNeverFatal) {
    // missing item, short item, missing window number (takes its position), single text instead of a list,
    // non-integer window number (reads as 0)
    const ScriptValue reply = L({
        M(),
        L({I(2), L({T("https://short/")})}),
        L({M(), L({T("https://pos/")}), L({T("P")})}),
        L({I(7), T("https://single/"), T("S")}),
        L({T("8"), L({T("https://text-number/")}), L({T("N")})}),
    });
    const std::vector<BrowserWindow> expected{
        {3, {tab("P", "https://pos/", 1)}},
        {7, {tab("S", "https://single/", 1)}},
        {0, {tab("N", "https://text-number/", 1)}},
    };
    EXPECT_EQ(BrowserBridge::parseWindows(reply), expected);
    EXPECT_TRUE(BrowserBridge::parseWindows(M()).empty());
    EXPECT_TRUE(BrowserBridge::parseWindows(T("nichts")).empty());
    EXPECT_TRUE(BrowserBridge::parseWindows(L({})).empty());
}

TEST(BrowserBridgeParsing, Strings) {
    using S = std::vector<std::optional<std::string>>;
    EXPECT_EQ(BrowserBridge::strings(nullptr), S{});
    const ScriptValue missing = M();
    EXPECT_EQ(BrowserBridge::strings(&missing), S{});
    const ScriptValue text = T("x");
    EXPECT_EQ(BrowserBridge::strings(&text), S{"x"});
    const ScriptValue number = I(42);
    EXPECT_EQ(BrowserBridge::strings(&number), S{"42"});
    const ScriptValue list = L({T("a"), M(), I(3), L({T("nested")}), T("")});
    EXPECT_EQ(BrowserBridge::strings(&list), (S{"a", std::nullopt, "3", std::nullopt, ""}));
    const ScriptValue empty = L({});
    EXPECT_EQ(BrowserBridge::strings(&empty), S{});
}

// MARK: - The bridge over a fake engine

TEST(BrowserBridgeRun, CountReplyShapes) {
    struct Case {
        ScriptValue reply;
        BrowserTabCount expected;
    };
    const std::vector<Case> cases{
        {L({I(12), I(3)}), {12, 3}},
        {L({I(12), I(3), I(99)}), {12, 3}},
        {L({I(12)}), {0, 0}},
        {L({I(12), M()}), {0, 0}},
        {L({M(), I(3)}), {0, 0}},
        {L({T("12"), I(3)}), {0, 3}},
        {I(5), {0, 0}},
        {M(), {0, 0}},
    };
    for (const auto& c : cases) {
        FakeBridge f;
        f.engine->answer = ScriptOutcome::completed(c.reply);
        EXPECT_EQ(f.bridge.countTabs(), c.expected);
        ASSERT_EQ(f.engine->sources.size(), 1u);
        EXPECT_EQ(f.engine->sources[0], BrowserBridge::countScript());
    }
}

TEST(BrowserBridgeRun, NotRunningStopsBeforeAnyScriptExceptReopen) {
    FakeBridge f;
    f.running->running = false;
    EXPECT_FALSE(f.bridge.isBrowserRunning());
    EXPECT_EQ(f.running->asked.back(), "kobalind.browser");
    EXPECT_EQ(caught([&] { f.bridge.snapshotWindows(); }), BrowserError::notRunning());
    EXPECT_EQ(caught([&] { f.bridge.countTabs(); }), BrowserError::notRunning());
    EXPECT_EQ(caught([&] { f.bridge.closeTabs({"https://a/"}, {}); }), BrowserError::notRunning());
    EXPECT_TRUE(f.engine->sources.empty());

    f.bridge.reopen({}, true); // nothing to open: no script, no error
    EXPECT_TRUE(f.engine->sources.empty());
    f.bridge.reopen({"https://a/"}, false);
    ASSERT_EQ(f.engine->sources.size(), 1u);
    EXPECT_EQ(f.engine->sources[0], BrowserBridge::reopenScript({"https://a/"}, false));
}

TEST(BrowserBridgeRun, FailuresBecomeBrowserErrors) {
    FakeBridge f;
    f.engine->answer = ScriptOutcome::rejected();
    EXPECT_EQ(caught([&] { f.bridge.snapshotWindows(); }), BrowserError::scriptFailed(0, "Skript ungültig"));
    f.engine->answer = ScriptOutcome::failed(-1743, "not allowed");
    EXPECT_EQ(caught([&] { f.bridge.closeTabs({"https://a/"}, {}); }), BrowserError::permissionDenied());
    f.engine->answer = ScriptOutcome::failed(-609, std::nullopt);
    EXPECT_EQ(caught([&] { f.bridge.reopen({"https://a/"}, true); }), BrowserError::notRunning());
    f.engine->answer = ScriptOutcome::failed(-2753, "Variable nicht definiert");
    EXPECT_EQ(caught([&] { f.bridge.countTabs(); }), BrowserError::scriptFailed(-2753, "Variable nicht definiert"));
}

TEST(BrowserBridgeRun, CloseAllTabsCollapsesAddressesAndHonoursKeepPinned) {
    const std::vector<BrowserWindow> windows{
        {1, {tab("A", "https://a.example/", 1), tab("B", "https://b.example/", 2)}},
        {3, {tab("A again", "https://a.example/", 1)}},
    };
    FakeBridge f;
    f.engine->answer = ScriptOutcome::completed(I(3));
    EXPECT_EQ(f.bridge.closeAllTabs(windows, false, {"Example"}), 3);
    EXPECT_EQ(f.bridge.closeAllTabs(windows, true, {"Example"}), 3);
    ASSERT_EQ(f.engine->sources.size(), 2u);
    EXPECT_EQ(f.engine->sources[0], BrowserBridge::closeScript({"https://a.example/", "https://b.example/"}, {}));
    EXPECT_NE(f.engine->sources[0].find("set saved to {\"https://a.example/\", \"https://b.example/\"}\n"),
              std::string::npos);
    EXPECT_NE(f.engine->sources[0].find("set keepList to {}\n"), std::string::npos);
    EXPECT_NE(f.engine->sources[1].find("set keepList to {\"example\"}\n"), std::string::npos);

    f.engine->answer = ScriptOutcome::completed(T("3"));
    EXPECT_EQ(f.bridge.closeTabs({"https://a.example/"}, {}), 0); // a reply that is no integer reads as 0
}

TEST(BrowserBridgeRun, WorkspaceOpensAllAtOnceOrEachWithTheDefaultHandler) {
    FakeBridge f;
    f.bridge.openWithWorkspace({"https://a/", "https://b/"});
    ASSERT_EQ(f.workspace->appCalls.size(), 1u);
    EXPECT_EQ(f.workspace->appCalls[0], (std::vector<std::string>{"https://a/", "https://b/"}));
    EXPECT_TRUE(f.workspace->defaultCalls.empty());

    f.workspace->known = false;
    f.bridge.openWithWorkspace({"https://a/", "https://b/"});
    EXPECT_EQ(f.workspace->defaultCalls, (std::vector<std::string>{"https://a/", "https://b/"}));
    EXPECT_TRUE(f.engine->sources.empty()); // the workspace path never runs a script
}

// Scripts never overlap, whatever the number of calling threads.
TEST(BrowserBridgeRun, ScriptsRunOneAtATime) {
    class OverlapEngine : public ScriptEngine {
    public:
        std::atomic<int> inside{0};
        std::atomic<int> maxInside{0};
        std::atomic<int> calls{0};
        ScriptOutcome execute(std::string_view) override {
            const int now = ++inside;
            int seen = maxInside.load();
            while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++calls;
            --inside;
            return ScriptOutcome::completed(L({I(1), I(1)}));
        }
    };
    auto engine = std::make_shared<OverlapEngine>();
    BrowserBridge bridge(engine, std::make_shared<FakeRunning>(), std::make_shared<FakeWorkspace>());
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 10; ++i) EXPECT_EQ(bridge.countTabs(), (BrowserTabCount{1, 1}));
            });
    }
    EXPECT_EQ(engine->calls.load(), 80);
    EXPECT_EQ(engine->maxInside.load(), 1);
}

TEST(BrowserBridgeRun, ACallerStoppedWhileItsScriptWaitsLeavesAndTheScriptNeverRuns) {
    // The first script holds the engine until the test lets it go.
    class HeldEngine : public ScriptEngine {
    public:
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> started{0};
        std::mutex mutex;
        std::vector<std::string> sources;
        ScriptOutcome execute(std::string_view source) override {
            {
                std::lock_guard lock(mutex);
                sources.emplace_back(source);
            }
            if (++started == 1) released.wait();
            return ScriptOutcome::completed(L({I(2), I(1)}));
        }
    };
    auto engine = std::make_shared<HeldEngine>();
    BrowserBridge bridge(engine, std::make_shared<FakeRunning>(), std::make_shared<FakeWorkspace>());

    std::jthread first([&] { EXPECT_EQ(bridge.countTabs(), (BrowserTabCount{2, 1})); });
    while (engine->started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::stop_source cancel;
    std::atomic<bool> cancelled{false};
    std::jthread waiting([&] {
        try {
            bridge.reopen({"https://a.example/"}, true, cancel.get_token());
        } catch (const Cancelled&) {
            cancelled = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let it queue; the outcome does not depend on it
    cancel.request_stop();
    waiting.join(); // leaves while the first script still runs
    EXPECT_TRUE(cancelled);

    std::stop_source already;
    already.request_stop();
    EXPECT_THROW(bridge.snapshotWindows(already.get_token()), Cancelled);

    engine->release.set_value();
    first.join();
    EXPECT_EQ(bridge.countTabs(), (BrowserTabCount{2, 1}));
    std::lock_guard lock(engine->mutex);
    EXPECT_EQ(engine->sources, (std::vector<std::string>{BrowserBridge::countScript(), BrowserBridge::countScript()}))
        << "neither stopped caller's script ran";
}

// MARK: - End to end through the simulated browser

namespace {

class BrowserBridgeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kobalind-browser-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        statePath = (dir / "browser.json").string();
        browser = std::make_shared<SimulatedBrowser>(statePath);
        bridge = std::make_unique<BrowserBridge>(browser, browser, std::make_shared<DesktopWorkspace>(browser));
    }
    void TearDown() override { fs::remove_all(dir); }

    void writeState(const json& state) { std::ofstream(statePath) << state.dump(2); }
    std::string rawState() const {
        std::ifstream in(statePath);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    json readState() const { return json::parse(rawState()); }
    // The open addresses, window by window, front to back.
    std::vector<std::vector<std::string>> openURLs() const {
        std::vector<std::vector<std::string>> out;
        const json state = readState();
        for (const json& w : state["windows"]) {
            out.emplace_back();
            for (const json& t : w["tabs"]) out.back().push_back(t.value("url", ""));
        }
        return out;
    }

    static json tabs(std::initializer_list<std::string> urls) {
        json out = json::array();
        for (const auto& u : urls) out.push_back({{"url", u}, {"name", "Titel " + u}});
        return out;
    }

    fs::path dir;
    std::string statePath;
    std::shared_ptr<SimulatedBrowser> browser;
    std::unique_ptr<BrowserBridge> bridge;
};

} // namespace

TEST_F(BrowserBridgeEndToEnd, SnapshotAndCountReadWindowsFrontToBack) {
    writeState({{"windows",
                 {
                     {{"tabs", {{{"url", "about:blank"}}, {{"url", "https://a.example/"}, {"name", "A"}}}}},
                     {{"tabs", {{{"url", "about:blank"}, {"name", "Leer"}}}}},
                     {{"tabs", tabs({"https://hidden.example/"})}, {"unreadable", true}},
                     {{"tabs", {{{"url", "https://b.example/"}}, {{"url", nullptr}}, {{"url", "https://c.example/"}, {"name", ""}}}}},
                     {{"tabs", json::array()}},
                 }}});
    EXPECT_TRUE(bridge->isBrowserRunning());
    const std::vector<BrowserWindow> expected{
        {1, {tab("A", "https://a.example/", 2)}},
        {4, {tab("https://b.example/", "https://b.example/", 1), tab("", "https://c.example/", 3)}},
    };
    EXPECT_EQ(bridge->snapshotWindows(), expected);
    // The unreadable window and the one without tabs are not counted; blank tabs are.
    EXPECT_EQ(bridge->countTabs(), (BrowserTabCount{6, 3}));
}

TEST_F(BrowserBridgeEndToEnd, CloseKeepsPinnedAndUnsavedTabsAndIgnoresCase) {
    const std::string tricky = "https://q.example/?say=\"hi\"&path=C:\\temp";
    writeState({{"windows",
                 {
                     {{"tabs", tabs({"https://a.example/", "https://GitHub.com/me", "https://new.example/", "https://A.EXAMPLE/"})}},
                     {{"tabs", tabs({"https://a.example/", tricky})}},
                     {{"tabs", tabs({"https://docs.example/github.com-mirror"})}},
                 }}});
    const auto snapshot = bridge->snapshotWindows();
    ASSERT_EQ(snapshot.size(), 3u);

    // A tab opened after the snapshot survives.
    writeState([&] {
        json s = readState();
        s["windows"][0]["tabs"].push_back({{"url", "https://later.example/"}});
        return s;
    }());
    std::vector<BrowserWindow> withoutNew = snapshot;
    // Saved in lower case only: the open "https://A.EXAMPLE/" is closed all the same.
    std::erase_if(withoutNew[0].tabs, [](const BrowserTab& t) {
        return t.url == "https://new.example/" || t.url == "https://A.EXAMPLE/";
    });

    // "GITHUB.COM" is sent lower-cased and keeps every address that contains it anywhere; both
    // open copies of the saved "https://a.example/" go.
    EXPECT_EQ(bridge->closeAllTabs(withoutNew, true, {"GITHUB.COM"}), 4);
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{
                              {"https://GitHub.com/me", "https://new.example/", "https://later.example/"},
                              {"https://docs.example/github.com-mirror"}}));
    EXPECT_EQ(bridge->countTabs(), (BrowserTabCount{4, 2}));
}

TEST_F(BrowserBridgeEndToEnd, CloseWithoutKeepPinnedClosesPinnedToo) {
    writeState({{"windows", {{{"tabs", tabs({"https://github.com/a", "https://b.example/"})}}}}});
    const auto snapshot = bridge->snapshotWindows();
    EXPECT_EQ(bridge->closeAllTabs(snapshot, false, {"github.com"}), 2);
    EXPECT_TRUE(openURLs().empty()); // the window went with its last tab
    EXPECT_EQ(bridge->countTabs(), (BrowserTabCount{0, 0}));
    EXPECT_EQ(bridge->closeAllTabs(snapshot, false, {}), 0);
}

TEST_F(BrowserBridgeEndToEnd, ReopenOpensAWindowWhenNeededAndAddsTabsToTheFront) {
    writeState({{"windows", json::array()}});
    bridge->reopen({"https://a/", "https://b/"}, false);
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://a/", "https://b/"}}));

    bridge->reopen({"https://c/", "https://d\"q\\/"}, false);
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://a/", "https://b/", "https://c/", "https://d\"q\\/"}}));

    bridge->reopen({"https://e/", "https://f/"}, true);
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{
                              {"https://e/", "https://f/"}, {"https://a/", "https://b/", "https://c/", "https://d\"q\\/"}}));

    // The reopened addresses read back unchanged, the tricky one included.
    const auto windows = bridge->snapshotWindows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[1].tabs[3].url, "https://d\"q\\/");
    EXPECT_EQ(windows[1].tabs[3].title, "https://d\"q\\/");
}

TEST_F(BrowserBridgeEndToEnd, ReopenWindowsOpensEachListInANewWindowOfItsOwn) {
    writeState({{"windows", {{{"tabs", tabs({"https://old/"})}}}}});
    const auto reopened = bridge->reopenWindows({{"https://a/", "https://b/"}, {}, {"https://c\"q/"}});
    ASSERT_EQ(reopened.size(), 3u);
    EXPECT_EQ(reopened[0], (ReopenedWindow{{true, true}, std::nullopt}));
    EXPECT_EQ(reopened[1], (ReopenedWindow{}));
    EXPECT_EQ(reopened[2], (ReopenedWindow{{true}, std::nullopt}));
    // Each new window comes to the front in turn: the last one opened is in front.
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://c\"q/"}, {"https://a/", "https://b/"}, {"https://old/"}}));

    writeState({{"windows", json::array()}, {"failWith", {{"number", -1743}, {"scripts", {"reopenWindows"}}}}});
    EXPECT_EQ(caught([&] { bridge->reopenWindows({{"https://a/"}}); }), BrowserError::permissionDenied());
    EXPECT_TRUE(openURLs().empty());
}

TEST_F(BrowserBridgeEndToEnd, ReopenLaunchesABrowserThatIsNotOpen) {
    writeState({{"running", false}, {"windows", json::array()}});
    EXPECT_FALSE(bridge->isBrowserRunning());
    EXPECT_EQ(caught([&] { bridge->snapshotWindows(); }), BrowserError::notRunning());
    bridge->reopen({"https://a/"}, false);
    EXPECT_TRUE(bridge->isBrowserRunning());
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://a/"}}));
}

TEST_F(BrowserBridgeEndToEnd, NoStateFileMeansNotRunning) {
    EXPECT_FALSE(bridge->isBrowserRunning());
    EXPECT_EQ(caught([&] { bridge->countTabs(); }), BrowserError::notRunning());
    // reopen makes no running check; the engine itself answers -600
    EXPECT_EQ(caught([&] { bridge->reopen({"https://a/"}, true); }), BrowserError::notRunning());
    EXPECT_FALSE(fs::exists(statePath));
}

TEST_F(BrowserBridgeEndToEnd, InjectedErrorsTakeEveryBranch) {
    struct Case {
        json failWith;
        BrowserError expected;
    };
    const std::vector<Case> cases{
        {{{"number", -1743}, {"message", "Not authorized to send Apple events to Safari."}}, BrowserError::permissionDenied()},
        {{{"number", -1744}}, BrowserError::permissionDenied()},
        {{{"number", -600}}, BrowserError::notRunning()},
        {{{"number", -609}, {"message", "Verbindung ungültig"}}, BrowserError::notRunning()},
        {{{"message", "ohne Nummer"}}, BrowserError::scriptFailed(0, "ohne Nummer")},
        {{{"number", "-1743"}, {"message", 5}}, BrowserError::scriptFailed(0, "unbekannt")},
        {{{"number", -10000}}, BrowserError::scriptFailed(-10000, "unbekannt")},
    };
    for (const auto& c : cases) {
        writeState({{"windows", {{{"tabs", tabs({"https://a/"})}}}}, {"failWith", c.failWith}});
        EXPECT_EQ(caught([&] { bridge->snapshotWindows(); }), c.expected) << c.failWith.dump();
        EXPECT_EQ(caught([&] { bridge->closeTabs({"https://a/"}, {}); }), c.expected) << c.failWith.dump();
        EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://a/"}}));
    }

    // Only the close script fails: a sleep run reads everything and then cannot close.
    writeState({{"windows", {{{"tabs", tabs({"https://a/"})}}}}, {"failWith", {{"number", -1743}, {"scripts", {"close"}}}}});
    const auto windows = bridge->snapshotWindows();
    EXPECT_EQ(windows.size(), 1u);
    EXPECT_EQ(caught([&] { bridge->closeAllTabs(windows, false, {}); }), BrowserError::permissionDenied());
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://a/"}}));
}

TEST_F(BrowserBridgeEndToEnd, BrokenStateFileIsReportedAndLeftAlone) {
    const std::vector<std::string> broken{
        "{ not json",
        "[]",
        R"({"windows": {}})",
        R"({"windows": [{"tabs": [{"url": 5}]}]})",
        R"({"running": "yes"})",
        R"({"failWith": {"scripts": ["everything"]}})",
    };
    for (const auto& text : broken) {
        std::ofstream(statePath) << text;
        const BrowserError e = caught([&] { bridge->reopen({"https://a/"}, true); });
        EXPECT_EQ(e.kind(), BrowserError::Kind::scriptFailed) << text;
        EXPECT_EQ(e.number(), -2700) << text;
        EXPECT_NE(e.message().find(statePath), std::string::npos) << e.message();
        EXPECT_EQ(rawState(), text);
    }
}

// A state nested 300'000 deep once took the app down at every start; one larger than the cap would
// take gigabytes to hold. Both are refused before they are parsed, with a reason the user can read.
TEST_F(BrowserBridgeEndToEnd, DeepOrHugeStateFileIsRefusedUnparsed) {
    const auto nested = [](std::size_t depth) {
        return R"({"windows": [], "x": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    std::string huge = R"({"windows": [{"tabs": [{"url": "https://a/"}]}]})";
    huge += std::string(SimulatedBrowser::maxStateBytes + 1 - huge.size(), ' ');
    struct Case {
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {nested(300'000), "zu tief verschachtelt"},
        {nested(SimulatedBrowser::maxNestingDepth), "zu tief verschachtelt"},
        {huge, "zu gross (mehr als 8 MB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason + " " + std::to_string(c.text.size()));
        std::ofstream(statePath) << c.text;
        EXPECT_TRUE(browser->isRunning(SimulatedBrowser::browserID)); // the next script tells why
        for (const auto& run : std::vector<std::function<void()>>{
                 [&] { bridge->snapshotWindows(); }, [&] { bridge->countTabs(); },
                 [&] { bridge->reopen({"https://b/"}, true); }}) {
            const BrowserError e = caught(run);
            EXPECT_EQ(e.number(), -2700);
            EXPECT_NE(e.message().find(statePath + ": " + c.reason), std::string::npos) << e.message();
        }
        EXPECT_FALSE(browser->openURLs({"https://b/"}));
        EXPECT_EQ(rawState().size(), c.text.size());
    }
    // Just inside both limits the state is read as ever.
    huge.pop_back();
    std::ofstream(statePath, std::ios::trunc) << huge;
    EXPECT_EQ(bridge->countTabs().tabs, 1);
    std::ofstream(statePath, std::ios::trunc) << nested(SimulatedBrowser::maxNestingDepth - 1);
    EXPECT_EQ(bridge->countTabs().tabs, 0);
}

TEST_F(BrowserBridgeEndToEnd, EngineKnowsOnlyTheBridgesScripts) {
    writeState({{"windows", {{{"tabs", tabs({"https://a/"})}}}}});
    const std::string close = BrowserBridge::closeScript({"https://a/"}, {});
    const std::string reopen = BrowserBridge::reopenScript({"https://a/"}, false);
    auto withBadEscape = close;
    withBadEscape.replace(withBadEscape.find("\"https://a/\""), 12, "\"https:\\n//a/\"");
    auto reopenMaybe = reopen;
    reopenMaybe.replace(reopenMaybe.find("useNew to false"), 15, "useNew to maybe");
    const std::vector<std::string> unknown{
        "",
        "tell application \"Safari\" to quit",
        BrowserBridge::snapshotScript() + "\n",
        close.substr(0, close.size() - 1),
        withBadEscape,
        reopenMaybe,
        close.substr(0, close.find("{") + 1) + "\"a\",\"b\"" + close.substr(close.find("}")), // separator without blank
    };
    for (const auto& source : unknown) {
        const ScriptOutcome out = browser->execute(source);
        EXPECT_EQ(out.status, ScriptOutcome::Status::failed) << source;
        EXPECT_EQ(out.errorNumber, -2740) << source;
    }
    EXPECT_EQ(browser->execute("tell application \"Safari\"\xff").status, ScriptOutcome::Status::sourceRejected);
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://a/"}}));

    const ScriptOutcome ok = browser->execute(close);
    ASSERT_EQ(ok.status, ScriptOutcome::Status::completed);
    EXPECT_EQ(ok.reply, I(1));
}

TEST_F(BrowserBridgeEndToEnd, StateFileComesFromTheEnvironment) {
    writeState({{"windows", {{{"tabs", tabs({"https://env.example/"})}}}}});
    ::setenv("KOBALIND_BROWSER_STATE", statePath.c_str(), 1);
    BrowserBridge platform;
    EXPECT_TRUE(platform.isBrowserRunning());
    EXPECT_EQ(platform.countTabs(), (BrowserTabCount{1, 1}));
    platform.openWithWorkspace({"https://two.example/"});
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://env.example/", "https://two.example/"}}));
    ::unsetenv("KOBALIND_BROWSER_STATE");
    EXPECT_FALSE(platform.isBrowserRunning());
    EXPECT_EQ(caught([&] { platform.snapshotWindows(); }), BrowserError::notRunning());
}

// Many bridges in many threads, each with its own engine: the file lock keeps every change.
TEST_F(BrowserBridgeEndToEnd, ConcurrentChangesAreNotLost) {
    writeState({{"windows", {{{"tabs", tabs({"https://start/"})}}}}});
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([this, t] {
                auto own = std::make_shared<SimulatedBrowser>(statePath);
                BrowserBridge b(own, own, std::make_shared<DesktopWorkspace>(own));
                for (int i = 0; i < 10; ++i) b.reopen({"https://t" + std::to_string(t) + "-" + std::to_string(i) + "/"}, false);
            });
    }
    EXPECT_EQ(bridge->countTabs(), (BrowserTabCount{61, 1}));
}

// MARK: - The desktop workspace without a simulated browser

TEST_F(BrowserBridgeEndToEnd, DefaultHandlerGetsOnlyWebAddressesAsOneArgument) {
    const fs::path log = dir / "handler.log";
    const fs::path handler = dir / "fake-open";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log.string() << "'\n";
    fs::permissions(handler, fs::perms::owner_all);
    auto nobrowser = std::make_shared<SimulatedBrowser>((dir / "absent.json").string());
    auto workspace = std::make_shared<DesktopWorkspace>(nobrowser, handler.string(), true);
    BrowserBridge b(nobrowser, nobrowser, workspace);

    b.openWithWorkspace({"https://a.example/x?y=1&z=$(touch${IFS}pwned);`touch${IFS}pwned`", "HTTP://b.example/", "file:///etc/passwd",
                         "javascript:alert(1)", "https://c.example/with space", "-https://d/", "https://", "ftp://e/"});
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "1|https://a.example/x?y=1&z=$(touch${IFS}pwned);`touch${IFS}pwned`\n1|HTTP://b.example/\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

// The browsers here tell which tabs the user pinned: the snapshot carries it, and closing with the
// option on leaves such a tab open (another tab with its address too), as well as every tab whose
// address the app could not open again.
TEST_F(BrowserBridgeEndToEnd, PinnedTabsAndAddressesThatCannotComeBackAreNotClosed) {
    writeState({{"windows",
                 {{{"tabs",
                    {{{"url", "https://pinned.example/"}, {"pinned", true}},
                     {{"url", "https://a.example/"}},
                     {{"url", "file:///tmp/x.html"}},
                     {{"url", "chrome://settings/"}}}}},
                  {{"tabs", {{{"url", "https://pinned.example/"}}, {{"url", "https://b.example/"}}}}}}}});
    const auto snapshot = bridge->snapshotWindows();
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_TRUE(snapshot[0].tabs[0].pinned);
    EXPECT_FALSE(snapshot[0].tabs[1].pinned);
    EXPECT_FALSE(snapshot[1].tabs[0].pinned);

    const ClosePlan plan = BrowserBridge::closePlan(snapshot, true, {"B.example"});
    EXPECT_EQ(plan.urls, (std::set<std::string>{"https://a.example/", "https://b.example/"}));
    EXPECT_EQ(plan.closing, 1);
    EXPECT_EQ(plan.keptOpen, 5);
    EXPECT_EQ(BrowserBridge::closePlan(snapshot, false, {"b.example"}).closing, 4) << "pinned and domains only with the option";

    EXPECT_EQ(bridge->closeAllTabs(snapshot, true, {}), 2);
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{
                              {"https://pinned.example/", "file:///tmp/x.html", "chrome://settings/"},
                              {"https://pinned.example/"}}));
}

TEST(BrowserBridgeReopen, OnlyWebAddressesCanBeReopened) {
    for (const char* url : {"https://a.example/", "HTTP://a.example/x?y=1"}) EXPECT_TRUE(BrowserBridge::canReopen(url)) << url;
    for (const char* url : {"file:///etc/hosts", "data:text/html,x", "about:config", "chrome://newtab/", "moz-extension://a/b.html",
                            "chrome-extension://a/b.html", "view-source:https://a.example/", "javascript:void(0)", "edge://flags",
                            "https://"})
        EXPECT_FALSE(BrowserBridge::canReopen(url)) << url;
}

// The desktop's opener says whether it took the address: a handler that fails or cannot be started,
// or an address it is never given, is a failure the caller can report.
TEST_F(BrowserBridgeEndToEnd, TheDefaultHandlerSaysWhetherItTookTheAddress) {
    const auto handler = [&](const char* name, const char* body) {
        const fs::path path = dir / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    };
    auto nobrowser = std::make_shared<SimulatedBrowser>((dir / "absent.json").string());
    struct Case {
        std::string handler;
        std::string url;
        bool taken;
    };
    const std::vector<Case> cases = {
        {handler("ok", "exit 0"), "https://a.example/", true},
        {handler("fails", "exit 3"), "https://a.example/", false},
        {(dir / "missing").string(), "https://a.example/", false},
        {handler("ok2", "exit 0"), "file:///etc/hosts", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handler + " " + c.url);
        BrowserBridge b(nobrowser, nobrowser, std::make_shared<DesktopWorkspace>(nobrowser, c.handler));
        EXPECT_EQ(b.openWithWorkspace({c.url}), c.taken);
    }
}
