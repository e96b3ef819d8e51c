/*
 * Checks that the browser script texts survive a round trip, through the writers' text and
 * `bs::read` back into the same `bs::Script`. It also checks that slightly altered texts read as
 * no script, and how `bs::tabsToClose` chooses tabs. Finally it runs the demo browser behind
 * `BrowserBridge`: it reads the demo snapshot, closes and opens nothing, and answers a quit script
 * with an error number.
 */
#include <KobalindCore/Platform/BrowserScripts.h>
#include <KobalindCore/Platform/DemoBrowser.h>
#include <KobalindCore/Platform/DesktopWorkspace.h>
#include <KobalindCore/UseCases/BrowserBridge.h>
#include <KobalindCore/Values/DemoData.h>

#include <gtest/gtest.h>

using namespace kobalind;
namespace bs = kobalind::browserscripts;

TEST(BrowserScriptsTest, EveryWrittenScriptReadsBackAsItself) {
    // Quotes, backslashes, an empty string, non-ASCII letters and commas inside an item must all
    // be escaped so that `read` gives back exactly these strings.
    const std::vector<std::string> odd{"https://a.example/\"q\"", "C:\\path", "", "ü ß", "a, \"b\""};
    struct Case {
        std::string text;
        bs::Script script;
    };
    const std::vector<Case> cases{
        {bs::snapshotText(), {bs::Kind::snapshot, {}, {}, {}, false}},
        {bs::countText(), {bs::Kind::count, {}, {}, {}, false}},
        {bs::closeText({}, {}), {bs::Kind::close, {}, {}, {}, false}},
        {bs::closeText(odd, {"keep", "\\"}), {bs::Kind::close, odd, {"keep", "\\"}, {}, false}},
        {bs::reopenText(odd, true), {bs::Kind::reopen, {}, {}, odd, true}},
        {bs::reopenText({"https://x.example/"}, false), {bs::Kind::reopen, {}, {}, {"https://x.example/"}, false}},
        {bs::reopenWindowsText({odd, {"https://x.example/"}}), {bs::Kind::reopenWindows, {}, {}, {}, false, {odd, {"https://x.example/"}}}},
        {bs::reopenWindowsText({}), {bs::Kind::reopenWindows, {}, {}, {}, false, {}}},
    };
    for (const Case& c : cases) EXPECT_EQ(bs::read(c.text), c.script) << c.text;
}

TEST(BrowserScriptsTest, NearMissesAreNoScript) {
    const std::string close = bs::closeText({"https://a.example/"}, {});
    std::vector<std::string> misses{
        bs::snapshotText() + "\n",
        bs::countText().substr(1),
        close.substr(0, close.size() - 1),
        bs::reopenText({"https://a.example/"}, true).replace(bs::reopenText({}, true).find("true"), 4, "yes"),
        "tell application \"Safari\"\n    set saved to {\"a\" & \"b\"}",
        "tell application \"Safari\"\n    set saved to {\"a\\x\"}\n    set keepList to {}\n",
        "",
    };
    // A window list must be a list of lists, each closed.
    const std::string windows = bs::reopenWindowsText({{"https://a.example/"}, {"https://b.example/"}});
    // Only the spacing between two window lists differs, yet the text must no longer read.
    misses.push_back(std::string(windows).replace(windows.find("}, {"), 4, "},{"));
    // Removing one closing brace leaves a window list unclosed.
    misses.push_back(std::string(windows).erase(windows.find("}, {"), 1));
    std::string swapped = close;
    // The replacement has the same length as "close t", so the text changes only in its command
    // word.
    swapped.replace(swapped.find("close t"), 7, "quit   ");
    misses.push_back(swapped);
    for (const std::string& text : misses) EXPECT_EQ(bs::read(text), std::nullopt) << text;
}

TEST(BrowserScriptsTest, CloseWalksBackwardsAndKeepsByCaseInsensitiveParts) {
    const std::string a = "https://a.example/x", b = "HTTPS://B.example/", kept = "https://docs.KEEP.example/p",
                      fresh = "https://new.example/";
    const std::vector<std::vector<const std::string*>> windows{
        {&a, nullptr, &kept},
        {}, // a window whose tabs cannot be read
        {&b, &a, &fresh},
    };
    bs::Script close;
    close.kind = bs::Kind::close;
    close.saved = {"https://a.example/x", "https://b.example/", "https://docs.keep.example/p"};
    close.keep = {"Keep.Example"};
    // Windows are walked from last to first and tabs from right to left. Window 2 gives tab 1 (a)
    // and tab 0 (b, matched despite its upper-case scheme and host), while fresh is not saved.
    // Window 0 gives tab 0 (a). The null tab and the empty window add nothing, and kept is spared
    // by "Keep.Example".
    const std::vector<std::pair<std::size_t, std::size_t>> expected{{2, 1}, {2, 0}, {0, 0}};
    EXPECT_EQ(bs::tabsToClose(windows, close), expected);
    close.keep.clear();
    // The fourth pair is {0, 2}, the kept tab.
    EXPECT_EQ(bs::tabsToClose(windows, close).size(), 4u) << "without keep entries the kept tab closes too";
}

TEST(DemoBrowserTest, ReadsTheDemoSnapshotAndClosesNothing) {
    auto demo = std::make_shared<DemoBrowser>();
    BrowserBridge bridge(demo, demo, std::make_shared<DesktopWorkspace>(nullptr, ""));
    EXPECT_TRUE(bridge.isBrowserRunning());
    const std::vector<BrowserWindow> snapshot = bridge.snapshotWindows();
    EXPECT_EQ(snapshot, DemoData::browserSnapshot());
    EXPECT_EQ(bridge.countTabs(), (BrowserTabCount{52, 3}));
    EXPECT_EQ(bridge.closeAllTabs(snapshot, false, {}), 0);
    // Closing in the demo must leave the snapshot unchanged, so a second read sees the same
    // windows.
    EXPECT_EQ(bridge.snapshotWindows(), snapshot) << "the demo's tabs stay for the next run";
    EXPECT_NO_THROW(bridge.reopen({"https://a.example/"}, true));
    // Nothing opens in the demo, and the answer says so.
    const auto reopened = bridge.reopenWindows({{"https://a.example/", "https://b.example/"}});
    ASSERT_EQ(reopened.size(), 1u);
    EXPECT_EQ(reopened[0].opened, (std::vector<bool>{false, false}));
    // A text that is none of the written scripts is not run and gives back an error number.
    EXPECT_EQ(demo->execute("tell application \"Safari\" to quit").errorNumber, -2740);
}
