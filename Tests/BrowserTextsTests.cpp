// Every core text that speaks of the browser, in both forms: with the name of the browser whose host
// answered, and with the generic "Browser" in its German case when none is known (no host, the
// demo). One row per text, so a wording change shows here and nowhere else.
#include <KobalindCore/Platform/BrowserLink.h>
#include <KobalindCore/Platform/DesktopWorkspace.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/UseCases/BrowserBridge.h>
#include <KobalindCore/UseCases/SleepRun.h>
#include <KobalindCore/Values/SleepTypes.h>

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace kobalind;

namespace {

// A running browser without a window that calls itself by the given name.
class NamedBrowser : public BrowserEngine, public RunningApplications {
  public:
    explicit NamedBrowser(std::string name) : name_(std::move(name)) {}
    bool isRunning(std::string_view) const override { return true; }
    BrowserAnswer<std::vector<BrowserWindow>> listWindows() override { return std::vector<BrowserWindow>{}; }
    BrowserAnswer<BrowserTabCount> countTabs() override { return BrowserTabCount{}; }
    BrowserAnswer<ClosedTabs> closeTabs(const TabChooser&) override { return ClosedTabs{}; }
    BrowserAnswer<std::vector<OpenedWindow>> open(const std::vector<WindowToOpen>&) override { return std::vector<OpenedWindow>{}; }
    std::string browserName() const override { return name_; }

  private:
    std::string name_;
};

// The failure text of a sleep run that finds no tab in the named browser.
std::string emptyRunText(const std::string& browser) {
    auto engine = std::make_shared<NamedBrowser>(browser);
    auto bridge = std::make_shared<BrowserBridge>(engine, engine, std::make_shared<DesktopWorkspace>(nullptr, ""));
    test::TempFolder dir;
    Library library{LibraryStore{dir / "library.json"}};
    SleepRun run(std::make_shared<Embedder>(false), SleepSources::browser(bridge),
                 [&](const std::function<void(Library&)>& job) {
                     job(library);
                     return true;
                 },
                 SleepOptions());
    return run.run({}).stage.label();
}

struct BrowserText {
    const char* where;
    std::function<std::string(const std::string& browser)> text;
    std::string named;   // with "Chromium"
    std::string generic; // without a name
};

const BrowserText kTexts[] = {
    {"stage reading", [](const std::string& b) { return SleepStage::reading().label(b); },
     "Lese die offenen Tabs aus Chromium …", "Lese die offenen Tabs aus dem Browser …"},
    {"stage closing", [](const std::string& b) { return SleepStage::closing().label(b); },
     "Schliesse die Tabs in Chromium …", "Schliesse die Tabs im Browser …"},
    {"no answer", [](const std::string& b) { return BrowserError::scriptFailed(-1712, "Keine Antwort innert 10 s.", b).errorDescription(); },
     "Chromium hat nicht geantwortet (Fehler -1712): Keine Antwort innert 10 s.",
     "Der Browser hat nicht geantwortet (Fehler -1712): Keine Antwort innert 10 s."},
    {"refused error", [](const std::string& b) { return BrowserError::permissionDenied(b).errorDescription(); },
     "Die Kobalind-Erweiterung in Chromium hat die Anfrage abgelehnt. Führe «kobalind-cli browser install» aus und "
     "lade die Erweiterung neu.",
     "Die Kobalind-Erweiterung im Browser hat die Anfrage abgelehnt. Führe «kobalind-cli browser install» aus und "
     "lade die Erweiterung neu."},
    {"refusal", [](const std::string& b) { return BrowserBridge::errorFor(BrowserFailure::refused("nein"), b).errorDescription(); },
     "Die Kobalind-Erweiterung in Chromium hat die Anfrage abgelehnt. Führe «kobalind-cli browser install» aus und "
     "lade die Erweiterung neu.",
     "Die Kobalind-Erweiterung im Browser hat die Anfrage abgelehnt. Führe «kobalind-cli browser install» aus und "
     "lade die Erweiterung neu."},
    // No host answered: never a name.
    {"not running", [](const std::string& b) { return BrowserBridge::errorFor(BrowserFailure::notRunning(), b).errorDescription(); },
     "Kein Browser mit der Kobalind-Erweiterung ist geöffnet. Öffne den Browser und versuche es nochmals. Fehlt die "
     "Erweiterung: lade den Ordner «Extension» im Browser und führe «kobalind-cli browser install» aus.",
     "Kein Browser mit der Kobalind-Erweiterung ist geöffnet. Öffne den Browser und versuche es nochmals. Fehlt die "
     "Erweiterung: lade den Ordner «Extension» im Browser und führe «kobalind-cli browser install» aus."},
    {"run without tabs", emptyRunText, "In Chromium ist gerade kein Tab offen.", "Im Browser ist gerade kein Tab offen."},
};

} // namespace

TEST(BrowserTexts, NameTheBrowserThatAnsweredElseTheBrowser) {
    for (const BrowserText& t : kTexts) {
        SCOPED_TRACE(t.where);
        EXPECT_EQ(t.text("Chromium"), t.named);
        EXPECT_EQ(t.text(""), t.generic);
        // No text still speaks of the other platform's browser.
        EXPECT_EQ(t.named.find("Safari"), std::string::npos);
        EXPECT_EQ(t.generic.find("Safari"), std::string::npos);
    }
}

TEST(BrowserTexts, TheNameComesFromTheHostsSocket) {
    const struct {
        const char* socket;
        std::string name;
    } cases[] = {
        {"/run/user/1000/kobalind-browsers/chromium-4711.socket", "Chromium"},
        {"firefox-12.socket", "Firefox"},
        {"browser-12.socket", ""},   // a name the host did not take over
        {"chromiumx-12.socket", ""}, // only whole names
        {"chromium", "Chromium"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(browserlink::browserDisplayName(c.socket), c.name) << c.socket;
    // The host writes what the engine reads back.
    EXPECT_EQ(browserlink::browserDisplayName(browserlink::socketName("firefox", 99)), "Firefox");
}
