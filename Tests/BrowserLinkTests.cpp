// The link's one state and what it says: what is missing when no host answers (and that it is told
// about the browser that went away, not about any browser of the user), which browsers answer, and
// what the popover's button does and names.

#include <KobalindCore/Platform/BrowserLink.h>
#include <KobalindCore/System/LocalSocket.h>

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

using namespace kobalind;
using namespace kobalind::browserlink;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

using Missing = LinkGap::Missing;

// A process table with one browser main process whose environment names `display`.
void addProcess(const fs::path& processes, const std::string& pid, const std::string& comm, const std::string& display) {
    fs::create_directories(processes / pid);
    test::writeFile(processes / pid / "comm", comm + "\n");
    test::writeFile(processes / pid / "cmdline", "/usr/lib/" + comm + "/" + comm + "\0"s);
    test::writeFile(processes / pid / "environ", "HOME=/home/a\0DISPLAY="s + display + "\0LANG=de_CH.UTF-8\0"s);
}

} // namespace

// Each gap says what is missing and the one step, names the browser it is about, and reads back from
// its sentence, so that a sentence passed on as text keeps what it says.
TEST(LinkGapTest, EachGapSaysWhatIsMissingAndTheStep) {
    struct Case {
        LinkGap gap;
        std::string headline;
        std::string step;
    };
    const std::vector<Case> cases = {
        {{Missing::hostSetup, {}},
         "Die Browser-Anbindung von Kobalind ist nicht eingerichtet.",
         "Führe «kobalind-cli browser install» aus und lade die Kobalind-Erweiterung im Browser."},
        {{Missing::extension, "Firefox"},
         "Firefox ist geöffnet, aber die Kobalind-Erweiterung ist nicht verbunden.",
         "Lade den Ordner «Extension», den «kobalind-cli browser install» nennt, in Firefox und versuche es nochmals."},
        {{Missing::extension, ""},
         "Der Browser ist geöffnet, aber die Kobalind-Erweiterung ist nicht verbunden.",
         "Lade den Ordner «Extension», den «kobalind-cli browser install» nennt, in den Browser und versuche es nochmals."},
        {{Missing::browser, {}},
         "Kein Browser mit der Kobalind-Erweiterung ist geöffnet.",
         "Öffne den Browser mit der Kobalind-Erweiterung und versuche es nochmals."},
        {{Missing::lost, "Firefox"},
         "Firefox ist nicht mehr verbunden.",
         "Wurde Firefox geschlossen? Öffne Firefox mit der Kobalind-Erweiterung wieder und versuche es nochmals."},
        {{Missing::lost, "Google Chrome"},
         "Google Chrome ist nicht mehr verbunden.",
         "Wurde Google Chrome geschlossen? Öffne Google Chrome mit der Kobalind-Erweiterung wieder und versuche es "
         "nochmals."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.gap.headline(), c.headline);
        EXPECT_EQ(c.gap.step(), c.step);
        EXPECT_EQ(c.gap.sentence(), c.headline + " " + c.step);
        EXPECT_EQ(LinkGap::fromSentence(c.gap.sentence()), c.gap) << c.gap.sentence();
    }
    for (const std::string other : {"", "Firefox hat nicht geantwortet (Fehler -1712): Keine Antwort innert 60 s.",
                                    "Firefox ist nicht mehr verbunden.", "Kein Browser mit der Kobalind-Erweiterung ist geöffnet."})
        EXPECT_EQ(LinkGap::fromSentence(other), std::nullopt) << other;
}

// Why no host answers: the set-up, then an open browser without the extension, then no browser. A
// browser on another display (another login, a virtual desktop) is none the user sees: it does not
// make the sentence say that it is open.
TEST(LinkGapTest, FindGapLooksAtTheSetUpAndTheBrowsersOnThisDesktop) {
    test::TempFolder folder;
    const fs::path manifest = folder / "NativeMessagingHosts" / "com.kobalind.browser.json";
    const fs::path processes = folder / "proc";
    fs::create_directories(processes);
    const Desktop here{":0", ""};

    EXPECT_EQ(findGap({manifest}, processes, here), (LinkGap{Missing::hostSetup, {}}));
    fs::create_directories(manifest.parent_path());
    test::writeFile(manifest, "{}");
    EXPECT_EQ(findGap({manifest}, processes, here), (LinkGap{Missing::browser, {}}));

    addProcess(processes, "300", "chromium", ":7");
    EXPECT_EQ(findGap({manifest}, processes, here), (LinkGap{Missing::browser, {}}));
    EXPECT_EQ(runningBrowser(processes, here), std::nullopt);
    // Seen from that other desktop, or from one that names no display, it is open.
    EXPECT_EQ(runningBrowser(processes, Desktop{":7", ""}), "Chromium");
    EXPECT_EQ(runningBrowser(processes, Desktop{}), "Chromium");

    addProcess(processes, "400", "firefox-esr", ":0");
    EXPECT_EQ(findGap({manifest}, processes, here), (LinkGap{Missing::extension, "Firefox"}));
}

// Once a browser answered, what went missing is told about that browser: open without its host, or
// no longer connected, but never another browser that happens to run.
TEST(LinkGapTest, AfterABrowserAnsweredTheGapIsAboutThatBrowser) {
    struct Case {
        std::string former;
        LinkGap found;
        LinkGap expected;
    };
    const std::vector<Case> cases = {
        {"Firefox", {Missing::extension, "Chromium"}, {Missing::lost, "Firefox"}},
        {"Firefox", {Missing::browser, {}}, {Missing::lost, "Firefox"}},
        {"Firefox", {Missing::hostSetup, {}}, {Missing::lost, "Firefox"}},
        {"Firefox", {Missing::extension, "Firefox"}, {Missing::extension, "Firefox"}},
        {"", {Missing::extension, "Chromium"}, {Missing::extension, "Chromium"}},
        {"", {Missing::browser, {}}, {Missing::browser, {}}},
    };
    for (const Case& c : cases) EXPECT_EQ(gapAfter(c.former, c.found), c.expected) << c.former << " / " << c.found.sentence();
}

// The button, its label and the one message all follow the same value: a gap asks to connect
// (its step done, connecting asks again), whatever was connected before.
TEST(LinkStateTest, ButtonAndMessageFollowTheOneValue) {
    struct Case {
        const char* what;
        LinkState state;
        LinkState::Action action;
        std::string label;
        std::optional<std::string> message;
    };
    const LinkGap noBrowser{Missing::browser, {}};
    const LinkGap firefoxWithout{Missing::extension, "Firefox"};
    const LinkState::Counts four{4, 1, Date{}};
    const std::vector<Case> cases = {
        {"never connected", {}, LinkState::Action::connect, "Browser verbinden", std::nullopt},
        {"never connected, Chromium answers but refuses", {false, "Chromium", {}, "abgelehnt"}, LinkState::Action::connect,
         "Chromium verbinden", "abgelehnt"},
        {"connect found Firefox without extension", {false, "", firefoxWithout}, LinkState::Action::connect,
         "Firefox verbinden", firefoxWithout.sentence()},
        {"connected, counted", {true, "Firefox", {}, {}, four}, LinkState::Action::sleep, "Firefox verbinden", std::nullopt},
        {"connected, no browser open", {true, "", noBrowser}, LinkState::Action::connect, "Browser verbinden",
         noBrowser.sentence()},
        {"connected, count timed out", {true, "Firefox", {}, "Keine Antwort", four}, LinkState::Action::sleep,
         "Firefox verbinden", "Keine Antwort"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.state.action(), c.action) << c.what;
        EXPECT_EQ(c.state.connectLabel(), c.label) << c.what;
        EXPECT_EQ(c.state.message(), c.message) << c.what;
    }
}

// With two browsers answering, the line names the one in use and says the others' tabs stay.
TEST(LinkStateTest, OthersLineNamesTheBrowserInUseAndTheOthers) {
    struct Case {
        std::string browser;
        std::vector<std::string> others;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"Firefox", {}, ""},
        {"Firefox", {"Chromium"},
         "Kobalind liest und schliesst nur die Tabs in Firefox, dem zuletzt verbundenen Browser. Die Tabs in Chromium "
         "bleiben, wie sie sind."},
        {"Chromium", {"Chromium"},
         "Kobalind liest und schliesst nur die Tabs in Chromium, dem zuletzt verbundenen Browser. Die Tabs im anderen "
         "Chromium bleiben, wie sie sind."},
        {"Firefox", {"Chromium", "", "Chromium"},
         "Kobalind liest und schliesst nur die Tabs in Firefox, dem zuletzt verbundenen Browser. Die Tabs in Chromium "
         "und im anderen Browser bleiben, wie sie sind."},
    };
    for (const Case& c : cases) {
        LinkState state;
        state.connected = true;
        state.browser = c.browser;
        state.others = c.others;
        EXPECT_EQ(state.othersLine(), c.line);
    }
}

// The hosts that accept, newest first; a socket whose host has ended counts for none.
TEST(AnsweringBrowsersTest, ListsTheHostsThatAcceptNewestFirst) {
    test::TempFolder temp;
    const fs::path folder = temp / "kobalind-browsers";
    ASSERT_EQ(localsocket::ensurePrivateFolder(folder), std::nullopt);
    EXPECT_TRUE(answeringBrowsers(folder).empty());

    std::string error;
    const localsocket::Descriptor firefox = localsocket::listenAt(folder / "firefox-100.socket", error);
    ASSERT_TRUE(firefox.valid()) << error;
    const localsocket::Descriptor chromium = localsocket::listenAt(folder / "chromium-200.socket", error);
    ASSERT_TRUE(chromium.valid()) << error;
    {
        const localsocket::Descriptor ended = localsocket::listenAt(folder / "firefox-300.socket", error);
        ASSERT_TRUE(ended.valid()) << error;
    }
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(folder / "firefox-100.socket", now - std::chrono::seconds(20));
    fs::last_write_time(folder / "chromium-200.socket", now - std::chrono::seconds(10));
    fs::last_write_time(folder / "firefox-300.socket", now);
    EXPECT_EQ(answeringBrowsers(folder), (std::vector<std::string>{"Chromium", "Firefox"}));
}
