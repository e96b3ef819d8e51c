/*
 * Tests BrowserBridge at three levels: its static rules on plain values, the bridge over a
 * scripted FakeEngine with fake running-check and workspace, and end to end over a
 * SimulatedBrowser that keeps its windows in a JSON state file in a temporary folder. The fakes
 * record each call, so a test can check what reached the engine and in which order. The end-to-end
 * fixture writes and reads that state file directly to set up and check what the browser holds.
 * Further tests cover the demo browser, the desktop workspace's default handler, calls from many
 * threads and stopping a waiting caller.
 */
#include <KobalindCore/Platform/DemoBrowser.h>
#include <KobalindCore/Platform/DesktopWorkspace.h>
#include <KobalindCore/UseCases/BrowserBridge.h>
#include <KobalindCore/Platform/BrowserLink.h>
#include <KobalindCore/Platform/SimulatedBrowser.h>
#include <KobalindCore/Values/DemoData.h>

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

BrowserTab tab(std::string title, std::string url, std::int64_t index, bool pinned = false) {
    // Fields in BrowserTab's declaration order: title, address, index, pinned.
    return {std::move(title), std::move(url), index, pinned};
}
// The short form uses the address as title and 0 as index, for rules where only the address and
// the pin matter.
BrowserTab tab(std::string url, bool pinned = false) { return {url, url, 0, pinned}; }

// An engine that records the calls it was given and answers with what the test put in.
class FakeEngine : public BrowserEngine {
public:
    // Engine call names in order ("list", "count", "close", "open"); the name is recorded before a
    // throw, so an attempt shows even when the engine throws.
    std::vector<std::string> calls;
    // Returned unchanged by listWindows and countTabs; a test can assign a BrowserFailure instead
    // of a value.
    BrowserAnswer<std::vector<BrowserWindow>> windows = std::vector<BrowserWindow>{};
    BrowserAnswer<BrowserTabCount> count = BrowserTabCount{};
    // The open tabs a close is given to choose from, and what it answers.
    std::vector<BrowserWindow> openTabs;
    // When set, closeTabs answers with it before the chooser runs, so chosen stays as it was.
    std::optional<BrowserFailure> closeFailure;
    // The places the bridge's chooser picked from openTabs on the last close.
    std::vector<TabPlace> chosen;
    BrowserAnswer<std::vector<OpenedWindow>> opened = std::vector<OpenedWindow>{};
    // Each open call's window list, so a test can check how lists were batched and which asked for
    // a new window.
    std::vector<std::vector<WindowToOpen>> openCalls;
    // When true, every engine call throws a runtime_error right after recording its name.
    bool throws = false;
    std::string name; // the browser the engine reached

    std::string browserName() const override { return name; }

    BrowserAnswer<std::vector<BrowserWindow>> listWindows() override {
        called("list");
        return windows;
    }
    BrowserAnswer<BrowserTabCount> countTabs() override {
        called("count");
        return count;
    }
    // Hands openTabs to the bridge's chooser and reports each chosen place as closed, with zero
    // left open.
    BrowserAnswer<ClosedTabs> closeTabs(const TabChooser& choose) override {
        called("close");
        if (closeFailure) return *closeFailure;
        chosen = choose(openTabs);
        return ClosedTabs{static_cast<std::int32_t>(chosen.size()), 0};
    }
    BrowserAnswer<std::vector<OpenedWindow>> open(const std::vector<WindowToOpen>& w) override {
        called("open");
        openCalls.push_back(w);
        return opened;
    }

private:
    // Shared by every engine call, so recording and the optional throw happen the same way for
    // each.
    void called(const char* name) {
        calls.emplace_back(name);
        if (throws) throw std::runtime_error("Speicher voll");
    }
};

// Answers with running and records each application id it was asked about.
class FakeRunning : public RunningApplications {
public:
    bool running = true;
    // Mutable because isRunning is const; guarded by mutex_ since several threads may ask at once.
    mutable std::vector<std::string> asked;
    bool isRunning(std::string_view appID) const override {
        // The bridge checks from whichever thread makes a call, several at once in some tests.
        std::lock_guard lock(mutex_);
        asked.emplace_back(appID);
        return running;
    }

private:
    mutable std::mutex mutex_;
};

// Knows only the id "kobalind.browser" and only while known is true, so clearing known sends the
// bridge to the default handler.
class FakeWorkspace : public Workspace {
public:
    bool known = true;
    std::vector<std::vector<std::string>> appCalls;
    std::vector<std::string> defaultCalls;
    bool knowsApplication(std::string_view appID) const override { return known && appID == "kobalind.browser"; }
    void openWithApplication(const std::vector<std::string>& urls, std::string_view, bool activate) override {
        // Each open through the bridge's application path is expected to ask for activation.
        EXPECT_TRUE(activate);
        appCalls.push_back(urls);
    }
    void openWithDefaultHandler(const std::string& url) override { defaultCalls.push_back(url); }
};

// The bridge holds shared pointers to the fakes, and the test keeps its own handles to set answers
// and inspect calls afterwards.
struct FakeBridge {
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeRunning> running = std::make_shared<FakeRunning>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    // Declared after engine, running and workspace, so those members are built before the bridge
    // is constructed from them.
    BrowserBridge bridge{engine, running, workspace};
};

// Runs f and returns the BrowserError it throws; other exceptions propagate. Without a throw it
// records a test failure and returns a sentinel error so the caller's comparison still has a
// value.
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

// TabPlace indexes are positions in the given vector, not window ids; at() throws on a place out
// of range instead of reading past the end.
std::vector<std::string> urlsAt(const std::vector<BrowserWindow>& open, const std::vector<TabPlace>& places) {
    std::vector<std::string> out;
    for (const TabPlace& p : places) out.push_back(open.at(p.window).tabs.at(p.tab).url);
    return out;
}

} // namespace

// MARK: - The rules

// Which tabs a snapshot holds: every listed tab with an address, except blank and "favorites:"
// pages (both tests exact); a window left without tabs drops, and the numbers stay as listed.
TEST(BrowserBridgeRules, TheSnapshotSkipsBlankPagesAndKeepsNumbers) {
    // Traced: window 1 holds only a blank and a favorites page and drops; window 2 keeps A at
    // index 2; window 4 keeps "About:blank" because the blank check is exact, drops the tab with
    // an empty address and keeps the untitled one at index 4; window 5 is empty and drops.
    const std::vector<BrowserWindow> listed{
        {1, {tab("Leer", "about:blank", 1), tab("Favoriten", "favorites://", 2)}},
        {2, {tab("Leer", "about:blank", 1), tab("A", "https://a.example/", 2)}},
        {4, {tab("B", "https://b.example/", 1), tab("gross", "About:blank", 2), tab("e", "", 3), tab("", "https://c.example/", 4)}},
        {5, {}},
    };
    const std::vector<BrowserWindow> expected{
        {2, {tab("A", "https://a.example/", 2)}},
        {4, {tab("B", "https://b.example/", 1), tab("gross", "About:blank", 2), tab("", "https://c.example/", 4)}},
    };
    EXPECT_EQ(BrowserBridge::snapshotOf(listed), expected);
    EXPECT_TRUE(BrowserBridge::snapshotOf({}).empty());
}

// Which of a run's snapshot tabs closing takes and which stay open, with the keep list the close
// is sent. One row per rule.
TEST(BrowserBridgeRules, WhatARunClosesAndKeepsOpen) {
    // closing and keptOpen count snapshot tabs, while urls is the set of addresses sent to the
    // close.
    struct Case {
        const char* rule;
        std::vector<BrowserWindow> snapshot;
        bool keepPinned;
        std::vector<std::string> pinnedDomains;
        std::set<std::string> urls;
        std::int64_t closing;
        std::int64_t keptOpen;
    };
    // In the first row a.example is open twice and b once: urls holds two addresses but closing
    // counts 3 tabs. In the pinned-domain row both the mail tab and the docs tab whose path
    // contains the domain match the lower-cased entry, so they count as kept (2), yet all three
    // addresses are sent and only b closes. In the last row file, chrome and data tabs stay open
    // (3) with the switch off too.
    const std::vector<Case> cases{
        {"every saved tab, an address once however often it is open",
         {{1, {tab("https://a.example/"), tab("https://b.example/")}}, {3, {tab("https://a.example/")}}},
         false, {"example"}, {"https://a.example/", "https://b.example/"}, 3, 0},
        {"pinned tabs close while the switch is off",
         {{1, {tab("https://a.example/", true), tab("https://b.example/")}}}, false, {}, {"https://a.example/", "https://b.example/"}, 2, 0},
        {"a pinned tab stays with the switch on, and so does its address in another tab",
         {{1, {tab("https://a.example/", true), tab("https://b.example/")}}, {2, {tab("https://a.example/")}}},
         true, {}, {"https://b.example/"}, 1, 2},
        {"a pinned tab keeps its address open in any letter case, as the close compares",
         {{1, {tab("https://Mail.example/inbox", true), tab("https://b.example/")}}, {2, {tab("https://mail.EXAMPLE/inbox")}}},
         true, {}, {"https://b.example/"}, 1, 2},
        {"a pinned domain is a part of the address, in any letter case; it is sent, counted as kept",
         {{1, {tab("https://mail.Example.com/inbox"), tab("https://docs.example/mail.example.com"), tab("https://b.example/")}}},
         true, {"MAIL.example.COM"}, {"https://mail.Example.com/inbox", "https://docs.example/mail.example.com", "https://b.example/"}, 1, 2},
        {"pinned domains only with the switch",
         {{1, {tab("https://mail.example.com/"), tab("https://b.example/")}}}, false, {"mail.example.com"},
         {"https://mail.example.com/", "https://b.example/"}, 2, 0},
        {"addresses that cannot come back stay open, whatever the switch",
         {{1, {tab("file:///tmp/x.html"), tab("chrome://settings/"), tab("data:text/html,x"), tab("https://a.example/")}}},
         false, {}, {"https://a.example/"}, 1, 3},
    };
    // SCOPED_TRACE labels each failure with its row's rule.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const ClosePlan plan = BrowserBridge::closePlan(c.snapshot, c.keepPinned, c.pinnedDomains);
        EXPECT_EQ(plan.urls, c.urls);
        EXPECT_EQ(plan.closing, c.closing);
        EXPECT_EQ(plan.keptOpen, c.keptOpen);
    }
}

// Which open tabs a close takes, and in which order: last window first, last tab first; saved
// addresses match ignoring case (every open copy), keep entries anywhere in the address ignoring
// case, a tab without an address or one opened after the snapshot never.
TEST(BrowserBridgeRules, WhichOpenTabsACloseTakesAndInWhichOrder) {
    // Window 2 is at place 1 and window 3 at place 2, which is why the expected places below use
    // positions 0 to 2.
    const std::vector<BrowserWindow> open{
        {1, {tab("https://a.example/x"), tab(""), tab("https://docs.KEEP.example/p")}},
        {2, {}}, // a window whose tabs cannot be read
        {3, {tab("HTTPS://B.example/"), tab("https://a.example/x"), tab("https://new.example/")}},
    };
    // The saved set includes an empty address, to show that a tab without an address is not taken
    // even then.
    const std::set<std::string> saved{"https://a.example/x", "https://b.example/", "https://docs.keep.example/p", ""};
    struct Case {
        const char* rule;
        std::vector<std::string> keep;
        std::vector<TabPlace> taken;
    };
    const std::vector<Case> cases{
        {"keep entries ignore case and match anywhere", {"Keep.Example"}, {{2, 1}, {2, 0}, {0, 0}}},
        {"without keep entries the kept tab closes too", {}, {{2, 1}, {2, 0}, {0, 2}, {0, 0}}},
        {"an entry in every address keeps every tab", {"https://"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        // On failure, prints the addresses behind the expected places rather than bare indexes.
        EXPECT_EQ(BrowserBridge::tabsToClose(open, saved, c.keep), c.taken) << ::testing::PrintToString(urlsAt(open, c.taken));
    }
}

// What the user reads for each failure of the browser; the texts themselves are in BrowserTextsTests.
TEST(BrowserBridgeRules, FailuresMapToTheBridgesErrors) {
    // A refused failure maps to permissionDenied whatever its message; a failure with an empty
    // message gets "unbekannt" and keeps its number.
    struct Case {
        BrowserFailure failure;
        BrowserError expected;
    };
    const std::vector<Case> cases{
        {BrowserFailure::refused("nope"), BrowserError::permissionDenied()},
        {BrowserFailure::notRunning(), BrowserError::notRunning()},
        {BrowserFailure::failed(0, "Etwas ging schief"), BrowserError::scriptFailed(0, "Etwas ging schief")},
        {BrowserFailure::failed(-1728, ""), BrowserError::scriptFailed(-1728, "unbekannt")},
        {BrowserFailure::failed(-1712, "Keine Antwort innert 60 s."), BrowserError::scriptFailed(-1712, "Keine Antwort innert 60 s.")},
    };
    // Both the errors and their descriptions are compared, so two errors that compare equal but
    // read differently would also fail.
    for (const auto& c : cases) {
        const BrowserError e = BrowserBridge::errorFor(c.failure);
        EXPECT_EQ(e, c.expected) << e.errorDescription();
        EXPECT_EQ(e.errorDescription(), c.expected.errorDescription());
    }
    // Not running with a reason shows the reason in place of the plain text.
    EXPECT_EQ(BrowserBridge::errorFor(BrowserFailure::notRunning("Die Erweiterung fehlt.")).errorDescription(), "Die Erweiterung fehlt.");
    // A browser name passed to errorFor replaces the generic wording in the description.
    EXPECT_EQ(BrowserBridge::errorFor(BrowserFailure::failed(-2700, "kaputt"), "Firefox").errorDescription(),
              "Firefox hat nicht geantwortet (Fehler -2700): kaputt");
}

// MARK: - Errors

TEST(BrowserBridgeErrors, DescriptionsAndEquality) {
    // The wording of each description, named and generic, is in BrowserTextsTests.
    EXPECT_EQ(BrowserError::scriptFailed(-1728, "Kann nicht lesen").errorDescription(),
              "Der Browser hat nicht geantwortet (Fehler -1728): Kann nicht lesen");
    // what() returns the same text as errorDescription, so code that only knows std::exception
    // shows the same line.
    EXPECT_STREQ(BrowserError::notRunning().what(), BrowserError::notRunning().errorDescription().c_str());
    // Equality covers the message and the number as well as the kind.
    EXPECT_NE(BrowserError::scriptFailed(1, "a"), BrowserError::scriptFailed(1, "b"));
    EXPECT_NE(BrowserError::scriptFailed(1, "a"), BrowserError::scriptFailed(2, "a"));
    EXPECT_NE(BrowserError::notRunning(), BrowserError::permissionDenied());
}

// What a failed step shows: the bridge's German text, another error's message, never an empty line.
TEST(BrowserBridgeErrors, FailuresAreDescribedForTheUser) {
    // describeFailure takes an exception_ptr, so any thrown type can be passed, an int included.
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
    // A BrowserError shows its description, another std::exception its what(), anything else the
    // fallback text.
    for (const auto& c : cases) EXPECT_EQ(describeFailure(c.error), c.shown);
}

// A caller that catches the core's one error base gets the bridge's errors too, with their text.
TEST(BrowserBridgeErrors, AreCaughtAsTheCoresError) {
    // permissionDenied is built with a browser name here to check that the named form is caught
    // the same way.
    for (const BrowserError& thrown :
         {BrowserError::notRunning(), BrowserError::permissionDenied("Chromium"), BrowserError::scriptFailed(-1, "x")}) {
        try {
            // Thrown by value; the catch below binds by reference to the base, so what() still
            // gives the BrowserError's text.
            throw thrown;
        } catch (const Error& caught) {
            EXPECT_EQ(caught.what(), thrown.errorDescription());
            // continue skips the failure below; the empty catch-all swallows other types so the
            // loop reaches ADD_FAILURE for them.
            continue;
        } catch (...) {
        }
        ADD_FAILURE() << "not caught as Error: " << thrown.errorDescription();
    }
}

// MARK: - The bridge over a fake engine

TEST(BrowserBridgeRun, SnapshotAndCountAreTheEnginesAnswer) {
    // snapshotWindows runs the engine's list through the snapshot rules, so the all-blank window 1
    // drops.
    FakeBridge f;
    f.engine->windows = std::vector<BrowserWindow>{{1, {tab("Leer", "about:blank", 1)}}, {2, {tab("A", "https://a/", 1)}}};
    f.engine->count = BrowserTabCount{12, 3};
    EXPECT_EQ(f.bridge.snapshotWindows(), (std::vector<BrowserWindow>{{2, {tab("A", "https://a/", 1)}}}));
    EXPECT_EQ(f.bridge.countTabs(), (BrowserTabCount{12, 3}));
    // Exactly one engine call per bridge call, in the order made.
    EXPECT_EQ(f.engine->calls, (std::vector<std::string>{"list", "count"}));
}

TEST(BrowserBridgeRun, NotRunningStopsBeforeAnyCallExceptReopen) {
    FakeBridge f;
    f.running->running = false;
    EXPECT_FALSE(f.bridge.isBrowserRunning());
    // The running check asks for the same application id that FakeWorkspace knows.
    EXPECT_EQ(f.running->asked.back(), "kobalind.browser");
    EXPECT_EQ(caught([&] { f.bridge.snapshotWindows(); }), BrowserError::notRunning());
    EXPECT_EQ(caught([&] { f.bridge.countTabs(); }), BrowserError::notRunning());
    EXPECT_EQ(caught([&] { f.bridge.closeTabs({"https://a/"}, {}); }), BrowserError::notRunning());
    // All three calls stopped on the running check before reaching the engine.
    EXPECT_TRUE(f.engine->calls.empty());

    f.bridge.reopen({}, true); // nothing to open: no call, no error
    EXPECT_TRUE(f.engine->calls.empty());
    // One opened window: its single address opened and no failure.
    f.engine->opened = std::vector<OpenedWindow>{{{true}, std::nullopt}};
    f.bridge.reopen({"https://a/"}, false);
    ASSERT_EQ(f.engine->openCalls.size(), 1u);
    ASSERT_EQ(f.engine->openCalls[0].size(), 1u);
    EXPECT_EQ(f.engine->openCalls[0][0].urls, std::vector<std::string>{"https://a/"});
    // newWindow mirrors reopen's second argument.
    EXPECT_FALSE(f.engine->openCalls[0][0].newWindow);
}

TEST(BrowserBridgeRun, FailuresBecomeBrowserErrors) {
    FakeBridge f;
    // The listing itself fails; its number and message come through unchanged.
    f.engine->windows = BrowserFailure::failed(-2753, "Variable nicht definiert");
    EXPECT_EQ(caught([&] { f.bridge.snapshotWindows(); }), BrowserError::scriptFailed(-2753, "Variable nicht definiert"));
    f.engine->closeFailure = BrowserFailure::refused("not allowed");
    // The refusal's own message is dropped; permissionDenied carries the bridge's text.
    EXPECT_EQ(caught([&] { f.bridge.closeTabs({"https://a/"}, {}); }), BrowserError::permissionDenied());
    f.engine->opened = BrowserFailure::notRunning();
    EXPECT_EQ(caught([&] { f.bridge.reopen({"https://a/"}, true); }), BrowserError::notRunning());
    // A window the browser failed on fails a reopen of one list.
    f.engine->opened = std::vector<OpenedWindow>{{{false}, BrowserFailure::failed(-1728, "Fenster fehlt")}};
    // The window's failure is thrown although the call as a whole answered.
    EXPECT_EQ(caught([&] { f.bridge.reopen({"https://a/"}, true); }), BrowserError::scriptFailed(-1728, "Fenster fehlt"));
    // An engine that throws is a failure without a number, with its message.
    f.engine->throws = true;
    EXPECT_EQ(caught([&] { f.bridge.countTabs(); }), BrowserError::scriptFailed(0, "Speicher voll"));
}

// Window 3 repeats a.example, so the snapshot holds three tabs over two addresses.
TEST(BrowserBridgeRun, CloseAllTabsChoosesByThePlanAndHonoursKeepPinned) {
    const std::vector<BrowserWindow> snapshot{
        {1, {tab("A", "https://a.example/", 1), tab("B", "https://b.example/", 2)}},
        {3, {tab("A again", "https://a.example/", 1)}},
    };
    FakeBridge f;
    // later.example was not in the snapshot, and window 2 holds a.example in other letter case.
    f.engine->openTabs = {{1, {tab("https://a.example/"), tab("https://b.example/"), tab("https://later.example/")}},
                      {2, {tab("https://A.example/")}}};
    // Three close: last window first, so A.example in window 2 matches the saved a.example
    // ignoring case; then window 1 from its last tab: later.example is not saved, b, then a. The
    // pinned domain has no effect with the switch off.
    EXPECT_EQ(f.bridge.closeAllTabs(snapshot, false, {"Example"}), 3);
    EXPECT_EQ(urlsAt(f.engine->openTabs, f.engine->chosen),
              (std::vector<std::string>{"https://A.example/", "https://b.example/", "https://a.example/"}));
    // With the switch the pinned domain goes along: every tab stays.
    EXPECT_EQ(f.bridge.closeAllTabs(snapshot, true, {"Example"}), 0);
    // The second close still reached the engine although every tab was kept.
    EXPECT_EQ(f.engine->calls, (std::vector<std::string>{"close", "close"}));
}

// The run read Firefox's tabs; Firefox went away and Chromium answers now: nothing of Chromium's is
// closed, and the close fails as Firefox gone.
TEST(BrowserBridgeRun, ACloseReachingAnotherBrowserClosesNothing) {
    const std::vector<BrowserWindow> snapshot{{1, {tab("A", "https://a.example/", 1)}}};
    FakeBridge f;
    f.engine->openTabs = {{1, {tab("https://a.example/"), tab("https://b.example/")}}};
    f.engine->name = "Chromium";
    // The last argument names the browser the snapshot was read from; the engine now answers with
    // another name.
    const BrowserError gone = caught([&] { f.bridge.closeAllTabsAndCount(snapshot, false, {}, {}, "Firefox"); });
    // The mismatch is reported as the read browser not running, not as a script failure.
    EXPECT_EQ(gone.kind(), BrowserError::Kind::notRunning);
    EXPECT_EQ(gone.errorDescription(), browserlink::LinkGap({browserlink::LinkGap::Missing::lost, "Firefox"}).sentence());
    // The chooser never ran, so nothing was closed in the other browser.
    EXPECT_TRUE(f.engine->chosen.empty());
    // The browser read from closes as before.
    f.engine->name = "Firefox";
    // With the names matching, the one saved tab closes and b.example, not in the snapshot, stays.
    EXPECT_EQ(f.bridge.closeAllTabsAndCount(snapshot, false, {}, {}, "Firefox").closed, 1);
    EXPECT_EQ(urlsAt(f.engine->openTabs, f.engine->chosen), std::vector<std::string>{"https://a.example/"});
}

TEST(BrowserBridgeRun, ReopenWindowsAnswersPerList) {
    FakeBridge f;
    // The engine answers for two windows while three lists are sent.
    f.engine->opened = std::vector<OpenedWindow>{{{true, false}, std::nullopt}, {{false}, BrowserFailure::failed(-2700, "")}};
    // The second list is empty and is not sent, which is why three lists reach the engine.
    const auto reopened = f.bridge.reopenWindows({{"https://a/", "file:///x"}, {}, {"https://c/"}, {"https://d/"}});
    ASSERT_EQ(f.engine->openCalls.size(), 1u);
    // All lists go in one open call, each asking for a new window.
    ASSERT_EQ(f.engine->openCalls[0].size(), 3u) << "lists without addresses are not asked for";
    for (const WindowToOpen& w : f.engine->openCalls[0]) EXPECT_TRUE(w.newWindow);
    ASSERT_EQ(reopened.size(), 4u);
    // Results line up with the input lists: the empty list gets a default entry, and the engine's
    // answers are matched to the non-empty lists in order.
    EXPECT_EQ(reopened[0], (ReopenedWindow{{true, false}, std::nullopt}));
    EXPECT_EQ(reopened[1], (ReopenedWindow{}));
    // An empty failure message becomes "unbekannt" while the number is kept.
    EXPECT_EQ(reopened[2], (ReopenedWindow{{false}, BrowserError::scriptFailed(-2700, "unbekannt")}));
    // The browser said nothing about the last list: whether it opened is not known.
    EXPECT_EQ(reopened[3], (ReopenedWindow{{false}, BrowserError::scriptFailed(0, "unbekannt")}));

    // Only empty lists: a default entry each and no engine call.
    EXPECT_EQ(f.bridge.reopenWindows({{}, {}}), std::vector<ReopenedWindow>(2));
    EXPECT_EQ(f.engine->openCalls.size(), 1u) << "nothing to open asks nothing";
}

// reopenTelling returns the per-address flags with the failure instead of throwing, so the caller
// can say which addresses did open.
TEST(BrowserBridgeRun, ReopenTellingSaysWhichAddressesOpenedBeforeAFailure) {
    FakeBridge f;
    // A long list goes to the browser in several requests; the second failed.
    f.engine->opened = std::vector<OpenedWindow>{{{true, true, false}, BrowserFailure::failed(-1712, "")}};
    const ReopenedWindow answer = f.bridge.reopenTelling({"https://a/", "https://b/", "https://c/"}, true);
    // The flags stay as the engine gave them, alongside the mapped failure.
    EXPECT_EQ(answer, (ReopenedWindow{{true, true, false}, BrowserError::scriptFailed(-1712, "unbekannt")}));
    ASSERT_EQ(f.engine->openCalls.size(), 1u);
    // The second argument true asks for a new window.
    EXPECT_TRUE(f.engine->openCalls[0][0].newWindow);

    // An address the browser leaves unopened without a failure is told as well.
    f.engine->opened = std::vector<OpenedWindow>{{{true, false}, std::nullopt}};
    EXPECT_EQ(f.bridge.reopenTelling({"https://a/", "https://b/"}, false), (ReopenedWindow{{true, false}, std::nullopt}));

    // Nothing could be asked for: thrown, as reopen does.
    f.engine->opened = BrowserFailure::notRunning();
    // A failure of the whole call is still thrown.
    EXPECT_EQ(caught([&] { f.bridge.reopenTelling({"https://a/"}, true); }), BrowserError::notRunning());
    // An empty list gives an empty answer without an engine call.
    EXPECT_EQ(f.bridge.reopenTelling({}, true), ReopenedWindow{});
}

TEST(BrowserBridgeRun, WorkspaceOpensAllAtOnceOrEachWithTheDefaultHandler) {
    FakeBridge f;
    // With a known application, all addresses go in one call.
    f.bridge.openWithWorkspace({"https://a/", "https://b/"});
    ASSERT_EQ(f.workspace->appCalls.size(), 1u);
    EXPECT_EQ(f.workspace->appCalls[0], (std::vector<std::string>{"https://a/", "https://b/"}));
    EXPECT_TRUE(f.workspace->defaultCalls.empty());

    f.workspace->known = false;
    // Without it, each address goes to the default handler in its own call.
    f.bridge.openWithWorkspace({"https://a/", "https://b/"});
    EXPECT_EQ(f.workspace->defaultCalls, (std::vector<std::string>{"https://a/", "https://b/"}));
    EXPECT_TRUE(f.engine->calls.empty()); // the workspace path never calls the browser
}

// Calls never overlap, whatever the number of calling threads.
TEST(BrowserBridgeRun, CallsRunOneAtATime) {
    // inside counts callers currently in countTabs; maxInside keeps the highest count seen.
    class OverlapEngine : public FakeEngine {
    public:
        std::atomic<int> inside{0};
        std::atomic<int> maxInside{0};
        std::atomic<int> calls{0};
        BrowserAnswer<BrowserTabCount> countTabs() override {
            const int now = ++inside;
            int seen = maxInside.load();
            // compare_exchange_weak reloads seen on failure, so the loop ends once maxInside is at
            // least now, even when another thread raised it first.
            while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
            }
            // The pause widens the window in which a second caller would overlap.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++calls;
            --inside;
            return BrowserTabCount{1, 1};
        }
    };
    auto engine = std::make_shared<OverlapEngine>();
    BrowserBridge bridge(engine, std::make_shared<FakeRunning>(), std::make_shared<FakeWorkspace>());
    {
        // The jthreads join when this block ends, so the counts below are read after all calls
        // finished.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 10; ++i) EXPECT_EQ(bridge.countTabs(), (BrowserTabCount{1, 1}));
            });
    }
    // Eight threads making ten calls each give 80.
    EXPECT_EQ(engine->calls.load(), 80);
    // A maximum of one means no two calls were ever inside the engine at the same time.
    EXPECT_EQ(engine->maxInside.load(), 1);
}

TEST(BrowserBridgeRun, ACallerStoppedWhileItsCallWaitsLeavesAndTheCallNeverRuns) {
    // The first call holds the engine until the test lets it go.
    class HeldEngine : public FakeEngine {
    public:
        // release is set by the test at the end; released is a shared future the first count waits
        // on.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> started{0};
        std::mutex mutex;
        std::vector<std::string> seen;
        BrowserAnswer<BrowserTabCount> countTabs() override {
            note("count");
            // Only the first caller blocks; later counts pass straight through.
            if (++started == 1) released.wait();
            return BrowserTabCount{2, 1};
        }
        BrowserAnswer<std::vector<OpenedWindow>> open(const std::vector<WindowToOpen>&) override {
            note("open");
            return std::vector<OpenedWindow>{};
        }
        BrowserAnswer<std::vector<BrowserWindow>> listWindows() override {
            note("list");
            return std::vector<BrowserWindow>{};
        }
        void note(const char* call) {
            std::lock_guard lock(mutex);
            seen.emplace_back(call);
        }
    };
    auto engine = std::make_shared<HeldEngine>();
    BrowserBridge bridge(engine, std::make_shared<FakeRunning>(), std::make_shared<FakeWorkspace>());

    // The loop below waits until this call is inside the engine, so the bridge is busy when the
    // next caller arrives.
    std::jthread first([&] { EXPECT_EQ(bridge.countTabs(), (BrowserTabCount{2, 1})); });
    while (engine->started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::stop_source cancel;
    std::atomic<bool> cancelled{false};
    // This reopen waits behind the held count; stopping its token makes it throw Cancelled.
    std::jthread waiting([&] {
        try {
            bridge.reopen({"https://a.example/"}, true, cancel.get_token());
        } catch (const Cancelled&) {
            cancelled = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let it queue; the outcome does not depend on it
    cancel.request_stop();
    // Returning here while the first call still blocks shows the waiting caller left without
    // reaching the engine.
    waiting.join(); // leaves while the first call still runs
    EXPECT_TRUE(cancelled);

    // A token stopped before the call throws Cancelled before any engine call.
    std::stop_source already;
    already.request_stop();
    EXPECT_THROW(bridge.snapshotWindows(already.get_token()), Cancelled);

    // Releasing lets the first count finish; the bridge then serves the next call normally.
    engine->release.set_value();
    first.join();
    EXPECT_EQ(bridge.countTabs(), (BrowserTabCount{2, 1}));
    std::lock_guard lock(engine->mutex);
    // Two counts and no open or list: neither stopped caller's call ran, even after the bridge
    // became free.
    EXPECT_EQ(engine->seen, (std::vector<std::string>{"count", "count"})) << "neither stopped caller's call ran";
}

// MARK: - The demo's browser

TEST(DemoBrowserTest, ReadsTheDemoSnapshotAndClosesNothing) {
    // The demo browser serves both as engine and as running check.
    auto demo = std::make_shared<DemoBrowser>();
    BrowserBridge bridge(demo, demo, std::make_shared<DesktopWorkspace>(nullptr, ""));
    EXPECT_TRUE(bridge.isBrowserRunning());
    const std::vector<BrowserWindow> snapshot = bridge.snapshotWindows();
    EXPECT_EQ(snapshot, DemoData::browserSnapshot());
    // Counts match the demo snapshot: 52 tabs in 3 windows.
    EXPECT_EQ(bridge.countTabs(), (BrowserTabCount{52, 3}));
    // Nothing closes, and all 52 tabs are reported as left open.
    EXPECT_EQ(bridge.closeAllTabsAndCount(snapshot, false, {}), (ClosedTabs{0, 52}));
    EXPECT_EQ(bridge.snapshotWindows(), snapshot) << "the demo's tabs stay for the next run";
    EXPECT_NO_THROW(bridge.reopen({"https://a.example/"}, true));
    // Nothing opens in the demo, and the answer says so.
    const auto reopened = bridge.reopenWindows({{"https://a.example/", "https://b.example/"}});
    ASSERT_EQ(reopened.size(), 1u);
    // Each address is reported as not opened, without a failure.
    EXPECT_EQ(reopened[0].opened, (std::vector<bool>{false, false}));
    EXPECT_FALSE(reopened[0].failure.has_value());
}

// MARK: - End to end through the simulated browser

namespace {

class BrowserBridgeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place and creates a unique folder;
        // string::data() is writable for that.
        std::string tmpl = (fs::temp_directory_path() / "kobalind-browser-XXXXXX").string();
        // An ASSERT failing in SetUp skips the test body.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        statePath = (dir / "browser.json").string();
        browser = std::make_shared<SimulatedBrowser>(statePath);
        // The simulated browser is engine and running check, and the desktop workspace opens
        // through it too, so all paths share one state file.
        bridge = std::make_unique<BrowserBridge>(browser, browser, std::make_shared<DesktopWorkspace>(browser));
    }
    void TearDown() override { fs::remove_all(dir); }

    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next bridge call reads it.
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
            // A tab without an address reads as an empty string.
            for (const json& t : w["tabs"]) out.back().push_back(t.value("url", ""));
        }
        return out;
    }

    // Each tab gets the title "Titel " followed by its address.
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
    // Covers a blank page with and without title, a window flagged unreadable, a tab whose address
    // is null, a tab with an empty title and a window without tabs.
    writeState({{"windows",
                 {
                     {{"tabs", {{{"url", "about:blank"}}, {{"url", "https://a.example/"}, {"name", "A"}}}}},
                     {{"tabs", {{{"url", "about:blank"}, {"name", "Leer"}}}}},
                     {{"tabs", tabs({"https://hidden.example/"})}, {"unreadable", true}},
                     {{"tabs", {{{"url", "https://b.example/"}}, {{"url", nullptr}}, {{"url", "https://c.example/"}, {"name", ""}}}}},
                     {{"tabs", json::array()}},
                 }}});
    EXPECT_TRUE(bridge->isBrowserRunning());
    // Window 2 holds only a blank page and drops; window 3 reads as no tabs; in window 4 the null
    // address drops while indexes 1 and 3 stay, b without a title gets its address as title, and c
    // keeps its empty title.
    const std::vector<BrowserWindow> expected{
        {1, {tab("A", "https://a.example/", 2)}},
        {4, {tab("https://b.example/", "https://b.example/", 1), tab("", "https://c.example/", 3)}},
    };
    EXPECT_EQ(bridge->snapshotWindows(), expected);
    // The unreadable window and the one without tabs are not counted; blank tabs are.
    EXPECT_EQ(bridge->countTabs(), (BrowserTabCount{6, 3}));
}

TEST_F(BrowserBridgeEndToEnd, CloseKeepsPinnedAndUnsavedTabsAndIgnoresCase) {
    // Quotes and a backslash check that addresses pass through the state file without breaking it.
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
        // The later tab is added after the snapshot was taken.
        json s = readState();
        s["windows"][0]["tabs"].push_back({{"url", "https://later.example/"}});
        return s;
    }());
    // new.example and A.EXAMPLE are removed from the snapshot, so neither is saved; new.example
    // survives while A.EXAMPLE still closes as a copy of a.example.
    std::vector<BrowserWindow> withoutNew = snapshot;
    // Saved in lower case only: the open "https://A.EXAMPLE/" is closed all the same.
    std::erase_if(withoutNew[0].tabs, [](const BrowserTab& t) {
        return t.url == "https://new.example/" || t.url == "https://A.EXAMPLE/";
    });

    // "GITHUB.COM" is sent lower-cased and keeps every address that contains it anywhere; both
    // open copies of the saved "https://a.example/" go.
    EXPECT_EQ(bridge->closeAllTabs(withoutNew, true, {"GITHUB.COM"}), 4);
    // Window 2 lost both its tabs and went; window 1 keeps the GitHub tab, the unsaved one and the
    // later one.
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{
                              {"https://GitHub.com/me", "https://new.example/", "https://later.example/"},
                              {"https://docs.example/github.com-mirror"}}));
    // Four tabs remain in two windows.
    EXPECT_EQ(bridge->countTabs(), (BrowserTabCount{4, 2}));
}

TEST_F(BrowserBridgeEndToEnd, CloseWithoutKeepPinnedClosesPinnedToo) {
    writeState({{"windows", {{{"tabs", tabs({"https://github.com/a", "https://b.example/"})}}}}});
    const auto snapshot = bridge->snapshotWindows();
    EXPECT_EQ(bridge->closeAllTabs(snapshot, false, {"github.com"}), 2);
    EXPECT_TRUE(openURLs().empty()); // the window went with its last tab
    EXPECT_EQ(bridge->countTabs(), (BrowserTabCount{0, 0}));
    // The same snapshot again with nothing open closes nothing and raises no error.
    EXPECT_EQ(bridge->closeAllTabs(snapshot, false, {}), 0);
}

TEST_F(BrowserBridgeEndToEnd, ReopenOpensAWindowWhenNeededAndAddsTabsToTheFront) {
    writeState({{"windows", json::array()}});
    // With no window open, a window is made even though no new window was asked for.
    bridge->reopen({"https://a/", "https://b/"}, false);
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://a/", "https://b/"}}));

    // Tabs are appended at the end of the front window; the address with a quote and a backslash
    // is kept as written.
    bridge->reopen({"https://c/", "https://d\"q\\/"}, false);
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://a/", "https://b/", "https://c/", "https://d\"q\\/"}}));

    // A new window goes in front of the existing one.
    bridge->reopen({"https://e/", "https://f/"}, true);
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{
                              {"https://e/", "https://f/"}, {"https://a/", "https://b/", "https://c/", "https://d\"q\\/"}}));

    // The reopened addresses read back unchanged, the tricky one included.
    const auto windows = bridge->snapshotWindows();
    ASSERT_EQ(windows.size(), 2u);
    // windows[1] is the older window; a reopened tab has its address as title.
    EXPECT_EQ(windows[1].tabs[3].url, "https://d\"q\\/");
    EXPECT_EQ(windows[1].tabs[3].title, "https://d\"q\\/");
}

TEST_F(BrowserBridgeEndToEnd, ReopenWindowsOpensEachListInANewWindowOfItsOwn) {
    writeState({{"windows", {{{"tabs", tabs({"https://old/"})}}}}});
    // Three lists, the middle one empty.
    const auto reopened = bridge->reopenWindows({{"https://a/", "https://b/"}, {}, {"https://c\"q/"}});
    ASSERT_EQ(reopened.size(), 3u);
    EXPECT_EQ(reopened[0], (ReopenedWindow{{true, true}, std::nullopt}));
    EXPECT_EQ(reopened[1], (ReopenedWindow{}));
    EXPECT_EQ(reopened[2], (ReopenedWindow{{true}, std::nullopt}));
    // Each new window comes to the front in turn: the last one opened is in front.
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://c\"q/"}, {"https://a/", "https://b/"}, {"https://old/"}}));

    // failWith limited to the reopenWindows script; no window opens, and its number maps to
    // permissionDenied.
    writeState({{"windows", json::array()}, {"failWith", {{"number", -1743}, {"scripts", {"reopenWindows"}}}}});
    EXPECT_EQ(caught([&] { bridge->reopenWindows({{"https://a/"}}); }), BrowserError::permissionDenied());
    EXPECT_TRUE(openURLs().empty());
}

TEST_F(BrowserBridgeEndToEnd, ReopenLaunchesABrowserThatIsNotOpen) {
    // The browser is set as not running with no windows.
    writeState({{"running", false}, {"windows", json::array()}});
    EXPECT_FALSE(bridge->isBrowserRunning());
    EXPECT_EQ(caught([&] { bridge->snapshotWindows(); }), BrowserError::notRunning());
    // reopen skips the running check and launches the browser, which then holds the address.
    bridge->reopen({"https://a/"}, false);
    EXPECT_TRUE(bridge->isBrowserRunning());
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://a/"}}));
}

// Without a state file the browser counts as not running.
TEST_F(BrowserBridgeEndToEnd, NoStateFileMeansNotRunning) {
    EXPECT_FALSE(bridge->isBrowserRunning());
    EXPECT_EQ(caught([&] { bridge->countTabs(); }), BrowserError::notRunning());
    // reopen makes no running check; the engine itself answers -600
    EXPECT_EQ(caught([&] { bridge->reopen({"https://a/"}, true); }), BrowserError::notRunning());
    // The failed calls did not create the state file.
    EXPECT_FALSE(fs::exists(statePath));
}

TEST_F(BrowserBridgeEndToEnd, InjectedErrorsTakeEveryBranch) {
    struct Case {
        json failWith;
        BrowserError expected;
    };
    // -1743 and -1744 map to permissionDenied, -600 and -609 to notRunning; a message without a
    // number gets 0; a number or message of the wrong type gives 0 and "unbekannt"; any other
    // number is kept.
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
        // Failing calls leave the open tabs as they were.
        EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://a/"}}));
    }

    // Only the close script fails: a sleep run reads everything and then cannot close.
    writeState({{"windows", {{{"tabs", tabs({"https://a/"})}}}}, {"failWith", {{"number", -1743}, {"scripts", {"close"}}}}});
    // Only the close script fails, so reading works.
    const auto windows = bridge->snapshotWindows();
    EXPECT_EQ(windows.size(), 1u);
    EXPECT_EQ(caught([&] { bridge->closeAllTabs(windows, false, {}); }), BrowserError::permissionDenied());
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://a/"}}));
}

TEST_F(BrowserBridgeEndToEnd, BrokenStateFileIsReportedAndLeftAlone) {
    // Each text breaks the expected shape in its own way, from unparsable JSON to values of the
    // wrong type.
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
        // Each case is a script failure with the number -2700 and the state file's path in its
        // message.
        EXPECT_EQ(e.number(), -2700) << text;
        EXPECT_NE(e.message().find(statePath), std::string::npos) << e.message();
        // The broken file is left byte for byte.
        EXPECT_EQ(rawState(), text);
    }
}

// A state nested 300'000 deep once took the app down at every start; one larger than the cap would
// take gigabytes to hold. Both are refused before they are parsed, with a reason the user can read.
TEST_F(BrowserBridgeEndToEnd, DeepOrHugeStateFileIsRefusedUnparsed) {
    // Wraps depth opening and closing brackets in an object that also holds the windows.
    const auto nested = [](std::size_t depth) {
        return R"({"windows": [], "x": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    std::string huge = R"({"windows": [{"tabs": [{"url": "https://a/"}]}]})";
    // Pads with spaces to exactly one byte over maxStateBytes, so the JSON stays valid and only
    // its size is refused.
    huge += std::string(SimulatedBrowser::maxStateBytes + 1 - huge.size(), ' ');
    struct Case {
        std::string text;
        std::string reason;
    };
    // nested(maxNestingDepth) is refused while maxNestingDepth - 1 is read below, so that pair
    // pins the depth limit.
    const Case cases[] = {
        {nested(300'000), "zu tief verschachtelt"},
        {nested(SimulatedBrowser::maxNestingDepth), "zu tief verschachtelt"},
        {huge, "zu gross (mehr als 8 MB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason + " " + std::to_string(c.text.size()));
        std::ofstream(statePath) << c.text;
        // The running check still says yes for a refused file; the next script reports the reason.
        EXPECT_TRUE(browser->isRunning(SimulatedBrowser::browserID)); // the next script tells why
        for (const auto& run : std::vector<std::function<void()>>{
                 [&] { bridge->snapshotWindows(); }, [&] { bridge->countTabs(); },
                 [&] { bridge->reopen({"https://b/"}, true); }}) {
            const BrowserError e = caught(run);
            EXPECT_EQ(e.number(), -2700);
            EXPECT_NE(e.message().find(statePath + ": " + c.reason), std::string::npos) << e.message();
        }
        // Opening addresses directly on the simulated browser fails too.
        EXPECT_FALSE(browser->openURLs({"https://b/"}));
        // The refused file keeps its length, so nothing was written back.
        EXPECT_EQ(rawState().size(), c.text.size());
    }
    // Just inside both limits the state is read as ever.
    huge.pop_back();
    // trunc replaces the file; the padding now ends exactly at maxStateBytes.
    std::ofstream(statePath, std::ios::trunc) << huge;
    // One byte under the cap is read, with its single tab.
    EXPECT_EQ(bridge->countTabs().tabs, 1);
    std::ofstream(statePath, std::ios::trunc) << nested(SimulatedBrowser::maxNestingDepth - 1);
    // One level shallower is read; its window list is empty, so no tabs.
    EXPECT_EQ(bridge->countTabs().tabs, 0);
}

TEST_F(BrowserBridgeEndToEnd, StateFileComesFromTheEnvironment) {
    writeState({{"windows", {{{"tabs", tabs({"https://env.example/"})}}}}});
    ::setenv("KOBALIND_BROWSER_STATE", statePath.c_str(), 1);
    // A default-constructed bridge takes its state file from KOBALIND_BROWSER_STATE.
    BrowserBridge platform;
    EXPECT_TRUE(platform.isBrowserRunning());
    EXPECT_EQ(platform.countTabs(), (BrowserTabCount{1, 1}));
    // The address goes to the end of the front window.
    platform.openWithWorkspace({"https://two.example/"});
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://env.example/", "https://two.example/"}}));
    ::unsetenv("KOBALIND_BROWSER_STATE");
    // The test expects the same bridge to report not running once the variable is gone, so the
    // path is looked up per call rather than kept.
    EXPECT_FALSE(platform.isBrowserRunning());
    EXPECT_EQ(caught([&] { platform.snapshotWindows(); }), BrowserError::notRunning());
}

// Many bridges in many threads, each with its own engine: the file lock keeps every change.
TEST_F(BrowserBridgeEndToEnd, ConcurrentChangesAreNotLost) {
    // Each thread uses its own simulated browser, so only the lock on the state file keeps the
    // changes apart.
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
    // One start tab plus six threads times ten reopens gives 61 tabs, all in the one window.
    EXPECT_EQ(bridge->countTabs(), (BrowserTabCount{61, 1}));
}

// MARK: - The desktop workspace without a simulated browser

TEST_F(BrowserBridgeEndToEnd, DefaultHandlerGetsOnlyWebAddressesAsOneArgument) {
    // The handler script appends its argument count and first argument per call to the log.
    const fs::path log = dir / "handler.log";
    const fs::path handler = dir / "fake-open";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log.string() << "'\n";
    fs::permissions(handler, fs::perms::owner_all);
    auto nobrowser = std::make_shared<SimulatedBrowser>((dir / "absent.json").string());
    auto workspace = std::make_shared<DesktopWorkspace>(nobrowser, handler.string(), true);
    BrowserBridge b(nobrowser, nobrowser, workspace);

    // The first address carries shell command syntax; the rest mix an upper-case scheme, non-web
    // schemes, a space, a leading dash, an address with no host and ftp.
    b.openWithWorkspace({"https://a.example/x?y=1&z=$(touch${IFS}pwned);`touch${IFS}pwned`", "HTTP://b.example/", "file:///etc/passwd",
                         "javascript:alert(1)", "https://c.example/with space", "-https://d/", "https://", "ftp://e/"});
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    // Only the two web addresses arrived, each as a single argument with its text unchanged.
    EXPECT_EQ(ss.str(), "1|https://a.example/x?y=1&z=$(touch${IFS}pwned);`touch${IFS}pwned`\n1|HTTP://b.example/\n");
    // The command text in the first address was not run, neither in the test folder nor in the
    // working directory.
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

// The browsers here tell which tabs the user pinned: the snapshot carries it, and closing with the
// option on leaves such a tab open (another tab with its address too), as well as every tab whose
// address the app could not open again.
TEST_F(BrowserBridgeEndToEnd, PinnedTabsAndAddressesThatCannotComeBackAreNotClosed) {
    // Window 1 holds a pinned tab, a plain one, a file address and a browser settings page; window
    // 2 repeats the pinned address and adds b.example.
    writeState({{"windows",
                 {{{"tabs",
                    {{{"url", "https://pinned.example/"}, {"pinned", true}},
                     {{"url", "https://a.example/"}},
                     {{"url", "file:///tmp/x.html"}},
                     {{"url", "chrome://settings/"}}}}},
                  {{"tabs", {{{"url", "https://pinned.example/"}}, {{"url", "https://b.example/"}}}}}}}});
    const auto snapshot = bridge->snapshotWindows();
    ASSERT_EQ(snapshot.size(), 2u);
    // Only the tab flagged pinned carries the flag; its copy in window 2 does not.
    EXPECT_TRUE(snapshot[0].tabs[0].pinned);
    EXPECT_FALSE(snapshot[0].tabs[1].pinned);
    EXPECT_FALSE(snapshot[1].tabs[0].pinned);

    // Six tabs: only a.example closes; the pinned tab, its copy, the file tab, the settings tab
    // and b.example, matched by the domain ignoring case, make 5 kept, though b is still sent.
    const ClosePlan plan = BrowserBridge::closePlan(snapshot, true, {"B.example"});
    EXPECT_EQ(plan.urls, (std::set<std::string>{"https://a.example/", "https://b.example/"}));
    EXPECT_EQ(plan.closing, 1);
    EXPECT_EQ(plan.keptOpen, 5);
    // With the switch off, both pinned copies, a and b close (4); the file and settings tabs stay.
    EXPECT_EQ(BrowserBridge::closePlan(snapshot, false, {"b.example"}).closing, 4) << "pinned and domains only with the option";

    // Without pinned domains, a and b close and the pinned address stays in both windows.
    EXPECT_EQ(bridge->closeAllTabs(snapshot, true, {}), 2);
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{
                              {"https://pinned.example/", "file:///tmp/x.html", "chrome://settings/"},
                              {"https://pinned.example/"}}));
}

// With the switch on, a pinned tab stays open although another tab has its address in other
// letters, and the result's count of tabs kept is what the browser keeps.
TEST_F(BrowserBridgeEndToEnd, APinnedTabStaysWhateverTheLetterCaseOfItsAddressElsewhere) {
    writeState({{"windows",
                 {{{"tabs", {{{"url", "https://Mail.example/inbox"}, {"pinned", true}}, {{"url", "https://b.example/"}}}}},
                  {{"tabs", {{{"url", "https://mail.EXAMPLE/inbox"}}}}}}}});
    const auto snapshot = bridge->snapshotWindows();
    // The plan is taken from the same snapshot the close uses, so its count of kept tabs can be
    // compared with the close's result.
    const ClosePlan plan = BrowserBridge::closePlan(snapshot, true, {});
    const ClosedTabs closed = bridge->closeAllTabsAndCount(snapshot, true, {});
    // b closes; the pinned tab and its copy in other letter case stay, two in all.
    EXPECT_EQ(closed, (ClosedTabs{1, 2}));
    EXPECT_EQ(plan.keptOpen, closed.leftOpen);
    EXPECT_EQ(openURLs(), (std::vector<std::vector<std::string>>{{"https://Mail.example/inbox"}, {"https://mail.EXAMPLE/inbox"}}));
}

TEST(BrowserBridgeReopen, OnlyWebAddressesCanBeReopened) {
    // The scheme check ignores case.
    for (const char* url : {"https://a.example/", "HTTP://a.example/x?y=1"}) EXPECT_TRUE(BrowserBridge::canReopen(url)) << url;
    for (const char* url : {"file:///etc/hosts", "data:text/html,x", "about:config", "chrome://newtab/", "moz-extension://a/b.html",
                            "chrome-extension://a/b.html", "view-source:https://a.example/", "javascript:void(0)", "edge://flags",
                            "https://"})
        EXPECT_FALSE(BrowserBridge::canReopen(url)) << url;
}

// The desktop's opener says whether it took the address: a handler that fails or cannot be started,
// or an address it is never given, is a failure the caller can report.
TEST_F(BrowserBridgeEndToEnd, TheDefaultHandlerSaysWhetherItTookTheAddress) {
    // Writes an executable shell script with the given body into the test folder and returns its
    // path.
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
    // Exit 0 counts as taken, a nonzero exit or a handler that cannot start does not, and a file
    // address is never handed to the handler.
    const std::vector<Case> cases = {
        {handler("ok", "exit 0"), "https://a.example/", true},
        {handler("fails", "exit 3"), "https://a.example/", false},
        {(dir / "missing").string(), "https://a.example/", false},
        {handler("ok2", "exit 0"), "file:///etc/hosts", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handler + " " + c.url);
        BrowserBridge b(nobrowser, nobrowser, std::make_shared<DesktopWorkspace>(nobrowser, c.handler));
        // openWithWorkspace reports whether the desktop's opener took the address.
        EXPECT_EQ(b.openWithWorkspace({c.url}), c.taken);
    }
}
