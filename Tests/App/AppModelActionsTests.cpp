// The model's operations on saved tabs, project hints, the chat and the library's upkeep.

#include "AppTestEnvironment.h"
#include "FakeLoginItem.h"
#include "RecordingNotificationCenter.h"
#include "ZoneGuard.h"

#include <Kobalind/Model/AppModel.h>

#include <KobalindCore/Platform/DesktopWorkspace.h>
#include <KobalindCore/Platform/SimulatedBrowser.h>
#include <KobalindCore/Platform/Workspace.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/UseCases/Reminders.h>
#include <KobalindCore/Values/DemoData.h>
#include <KobalindCore/Values/Fmt.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;
using namespace std::chrono_literals;

namespace {

// Turns a count of seconds into a Date through dateFromSeconds, so the fixed moments below can be
// written as plain numbers. Their gaps show how they relate: 08:59 and 09:00 are 60 s apart, 07:00
// is 7200 s before 09:00, 19:00 is 36000 s (ten hours) after it, and afterMidnight is 19800 s
// (five and a half hours) after 19:00.
Date at(double seconds) { return dateFromSeconds(seconds); }
// Thursday 7 May 2026 in Zurich (UTC+2).
const Date morning0859 = at(1778137140); // 08:59
// Exactly 60 s after morning0859, so the pair sits on either side of the hour at which the daily
// hint check may start.
const Date morning0900 = at(1778137200); // 09:00
const Date morning0700 = at(1778130000); // 07:00
// The moment every Fixture's clock starts at, so each readAt that opening sets is expected to
// equal this value.
const Date evening1900 = at(1778173200); // 19:00
// 19800 s after evening1900. It is still the 7th in UTC but already the 8th in the Zurich zone
// that the test case sets, which is what the local day key test needs.
const Date afterMidnight = at(1778193000); // 00:30 on Friday 8 May (22:30 UTC on the 7th)

// Records what the desktop was asked to open; knows the browser when told so.
class RecordingWorkspace : public Workspace {
  public:
    // When cleared, knowsApplication answers false for every id, whatever the id is.
    bool knowsBrowser = true;
    // True only for SimulatedBrowser::browserID, and only while knowsBrowser holds.
    bool knowsApplication(std::string_view appID) const override {
        return knowsBrowser && appID == SimulatedBrowser::browserID;
    }
    // Appends every address in the order given and ignores the application id and the flag. This
    // is the same list that openWithDefaultHandler appends to, so a test sees one combined order
    // of everything the desktop was asked to open.
    void openWithApplication(const std::vector<std::string>& urls, std::string_view, bool) override {
        // Calls are recorded under the mutex because the tests poll opened() with the QTRY macros
        // while the model is still working.
        std::lock_guard lock(mutex_);
        opened_.insert(opened_.end(), urls.begin(), urls.end());
    }
    void openWithDefaultHandler(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
    }
    // Returns a copy taken under the lock, so the caller's vector cannot change while it is being
    // compared.
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    // Mutable so that the const opened() can still lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

// A browser that opens the first two addresses of a window and then fails, as a long list does when
// the browser stops answering after its first request.
class HalfOpeningBrowser : public SimulatedBrowser {
  public:
    using SimulatedBrowser::SimulatedBrowser;
    // Each requested window is forwarded on its own to the simulated browser, but only with its
    // first min(2, n) addresses. Addresses the base reports as opened are marked true, and every
    // other flag stays false. Example: a window of a, b and c gives first = 2, so the base opens a
    // and b, the answer is {true, true, false}, and a failure is attached.
    BrowserAnswer<std::vector<OpenedWindow>> open(const std::vector<WindowToOpen>& windows) override {
        std::vector<OpenedWindow> out;
        for (const WindowToOpen& window : windows) {
            // The min keeps a window of zero or one address whole: first then equals its size, and
            // no failure is attached.
            const std::size_t first = std::min<std::size_t>(2, window.urls.size());
            // Every flag starts false, so an address the base never confirms counts as unopened.
            OpenedWindow answer{std::vector<bool>(window.urls.size(), false), std::nullopt};
            // The newWindow flag of the request is passed on unchanged with the shortened list of
            // addresses.
            auto opened = SimulatedBrowser::open({WindowToOpen{{window.urls.begin(), window.urls.begin() + static_cast<std::ptrdiff_t>(first)}, window.newWindow}});
            // If the base answers with its failure alternative or with an empty list, this step
            // copies nothing and every flag stays false. The loop is bounded by both first and the
            // size of the base's answer.
            if (const auto* done = std::get_if<std::vector<OpenedWindow>>(&opened); done && !done->empty())
                for (std::size_t i = 0; i < first && i < done->front().opened.size(); ++i) answer.opened[i] = done->front().opened[i];
            // A failure is attached only when addresses were cut off. The test relies only on a
            // failure being present, not on its code or its empty message.
            if (first < window.urls.size()) answer.failure = BrowserFailure::failed(-1712, "");
            out.push_back(std::move(answer));
        }
        return out;
    }
};

// Every call draws a fresh tab id and a fresh window id, so two tabs made with the same address
// are still distinct tabs. The summary is left empty.
SavedTab makeTab(const std::string& url, const std::string& title, Date savedAt = at(1'777'000'000)) {
    return SavedTab::make(Uuid::random(), url, title, std::nullopt, savedAt, Uuid::random(), 1, 1);
}

// A model over its own library file, settings, browser state, workspace, login item and
// notification centre, with a clock the test sets.
struct Fixture {
    // Holds the library file, the settings file, the browser state and any scripts a test writes;
    // all of it goes when the fixture is destroyed.
    QTemporaryDir dir;
    std::shared_ptr<Library> library;
    std::shared_ptr<Embedder> embedder = std::make_shared<Embedder>(false);
    std::unique_ptr<QSettings> settings;
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::shared_ptr<kobalind::test::RecordingNotificationCenter> centre =
        std::make_shared<kobalind::test::RecordingNotificationCenter>();
    // Shared so that the lambda in model() captures the pointer rather than a value: a test that
    // assigns *f.clock later moves the model's present moment as well.
    std::shared_ptr<Date> clock = std::make_shared<Date>(evening1900);
    // Path of the JSON file the SimulatedBrowser reads its windows and failures from. setBrowser
    // rewrites it, and removing it leaves the browser with no state to answer from.
    QString browserState;
    // Read only inside model(), so it must be set before the model is built.
    bool halfOpening = false; // the browser opens two addresses of a window, then fails

    // Writes the given data to the file first and then opens the Library over the same store, so
    // the library starts out with exactly that data. With the default argument it starts empty.
    explicit Fixture(const LibraryData& data = {}) {
        const std::string file = (dir.path() + "/library.json").toStdString();
        LibraryStore{file}.save(data);
        library = std::make_shared<Library>(LibraryStore{file});
        settings = std::make_unique<QSettings>(dir.path() + "/settings.conf", QSettings::IniFormat);
        browserState = dir.path() + "/browser.json";
        // Default browser state: running, with one window holding one tab. Tests that expect
        // start.example first, or that count one window as "nothing opened", rely on this.
        setBrowser(R"({"running": true, "windows": [{"tabs": [{"url": "https://start.example/", "name": "Start"}]}]})");
        // Installs this fixture's recording centre as the one Reminders uses. The destructor
        // clears it again, so the next test does not post into this fixture's centre.
        Reminders::setNotificationCenter(centre);
    }
    ~Fixture() { Reminders::setNotificationCenter(nullptr); }

    // Truncates the file and writes the whole state; whether the open succeeded is not checked.
    void setBrowser(const QByteArray& state) const {
        QFile file(browserState);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(state);
    }
    // The browser's windows, each as its list of addresses.
    std::vector<std::vector<std::string>> browserWindows() const {
        // Reads the current state file and returns each window's addresses in file order. A
        // missing or unreadable file parses to an empty document, so the result is an empty list.
        QFile file(browserState);
        file.open(QIODevice::ReadOnly);
        std::vector<std::vector<std::string>> windows;
        for (const QJsonValue& window : QJsonDocument::fromJson(file.readAll()).object().value("windows").toArray()) {
            std::vector<std::string> urls;
            for (const QJsonValue& tab : window.toObject().value("tabs").toArray())
                urls.push_back(tab.toObject().value("url").toString().toStdString());
            windows.push_back(urls);
        }
        return windows;
    }

    // Each call builds a fresh AppModel over the same library, settings, workspace and login item.
    // Its now reads the shared clock, and the one browser object is passed to BrowserBridge twice,
    // together with the recording workspace.
    std::unique_ptr<AppModel> model() {
        AppEnvironment env;
        env.now = [c = clock] { return *c; };
        env.settings = settings.get();
        env.loginItem = loginItem;
        // The browser is chosen here from halfOpening, so that flag has no effect on a model built
        // earlier.
        auto browser = halfOpening ? std::make_shared<HalfOpeningBrowser>(browserState.toStdString())
                                   : std::make_shared<SimulatedBrowser>(browserState.toStdString());
        env.bridge = std::make_shared<BrowserBridge>(browser, browser, workspace);
        return std::make_unique<AppModel>(library, embedder, env);
    }

    // The library as the file holds it, once every change made so far is saved.
    LibraryData onDisk() const {
        // Flushes pending writes first and then loads through a separate LibraryStore, so the
        // result shows what the file holds and not what the library has in memory.
        library->flush();
        return LibraryStore{(dir.path() + "/library.json").toStdString()}.load();
    }

    // Sorted, so comparisons do not depend on the order the centre keeps its requests in.
    std::vector<std::string> pendingReminders() const {
        std::vector<std::string> ids = centre->pendingIdentifiers();
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Keeps only identifiers that start with "hint-", in the order they were posted, so reminder
    // requests are left out.
    std::vector<std::string> postedHints() const {
        std::vector<std::string> ids;
        for (const NotificationRequest& request : centre->added)
            if (request.identifier.starts_with("hint-")) ids.push_back(request.identifier);
        return ids;
    }
};

// Two windows and two topics (one unsorted) over three tabs, with hints and vectors.
struct SmallLibrary {
    LibraryData data;
    SavedTab a, b, c;
    // Fresh random ids for each instance, so two SmallLibrary values never share windows or
    // topics.
    Uuid window1 = Uuid::random(), window2 = Uuid::random(), topic1 = Uuid::random(), unsorted = Uuid::random();

    // a and b share window1 and topic1; c is alone in window2 and in the topic whose last flag is
    // true. Hints exist for a and c but not for b, and all three tabs get the same two-element
    // vector under the embedder kind "test".
    SmallLibrary() {
        a = makeTab("https://a.example/", "A");
        b = makeTab("https://b.example/", "B");
        c = makeTab("https://c.example/", "C");
        a.windowId = b.windowId = window1;
        c.windowId = window2;
        a.topicId = b.topicId = topic1;
        c.topicId = unsorted;
        data.tabs = {a, b, c};
        // Each window and topic lists its tab ids in the same order as data.tabs; both windows
        // take a's savedAt.
        data.windows = {SavedWindow{window1, a.savedAt, "Fenster 1", {a.id, b.id}},
                        SavedWindow{window2, a.savedAt, "Fenster 2", {c.id}}};
        data.topics = {Topic{topic1, "Erstes", "gelb", {a.id, b.id}, false},
                       Topic{unsorted, "Ohne klares Thema", "grau", {c.id}, true}};
        // The hint for a comes before the hint for c, an order the hint rows test checks row by
        // row.
        data.hints = {Hint{Uuid::random(), a.id, "Grund A", a.savedAt, false},
                      Hint{Uuid::random(), c.id, "Grund C", a.savedAt, false}};
        for (const SavedTab& tab : data.tabs) data.embeddings[tab.id.string()] = {1.0f, 0.0f};
        data.embedderKind = "test";
    }
};

// Unread tabs about one project (matching the free text) and a few others.
LibraryData projectLibrary(int matching, const std::string& freeText = "kubernetes cluster upgrade helm charts") {
    // Builds `matching` tabs whose titles and summary share the words of the free text, then three
    // unrelated tabs, matching + 3 in all. Example: with matching = 2, tabs[0] and tabs[1] are the
    // k8s tabs and tabs[3] is "Hiking in the alps", the untouched outsider some tests edit.
    LibraryData data;
    for (int i = 0; i < matching; ++i) {
        // The index in both the address and the title keeps every matching tab distinct.
        SavedTab tab = makeTab("https://k8s.example/" + std::to_string(i),
                               "Kubernetes cluster upgrade with helm charts, part " + std::to_string(i));
        tab.summary = "How to upgrade a kubernetes cluster and its helm charts.";
        data.tabs.push_back(tab);
    }
    for (const char* other : {"Chocolate cake recipe", "Hiking in the alps", "Tax forms 2025"})
        data.tabs.push_back(makeTab(std::string("https://other.example/") + other, other));
    // Tests pass a blank or empty free text here to reach the paths where the context has no
    // usable project text.
    data.context.freeText = freeText;
    return data;
}

// The manual hint search runs on the pool: its count once it has ended.
int generated(AppModel& model, bool notify) {
    // Set by the completion callback; it stays empty until the search on the pool has reported.
    std::optional<int> found;
    model.generateHints(notify, [&](int count) { found = count; });
    // Processes events for up to 60 s while waiting. A timeout returns -1, which makes the
    // caller's QCOMPARE fail with a visible value instead of hanging.
    if (!QTest::qWaitFor([&] { return found.has_value(); }, 60'000)) return -1;
    return *found;
}

} // namespace

// Each private slot runs as one QtTest case, and every `name_data` slot supplies the rows for the
// slot called `name`. zone_ holds the local time zone for the whole run.
class AppModelActionsTests : public QObject {
    Q_OBJECT
    std::unique_ptr<kobalind::test::ZoneGuard> zone_;

  private slots:
    // Pins the local zone to Europe/Zurich, so the local times in the constants' comments,
    // Fmt::full output and the day keys all hold. KOBALIND_NO_NOTIFICATIONS is also cleared from
    // the environment, so it cannot carry into the model.
    void initTestCase() {
        zone_ = std::make_unique<kobalind::test::ZoneGuard>("Europe/Zurich");
        ::unsetenv("KOBALIND_NO_NOTIFICATIONS");
    }
    // Releasing the guard ends the zone override after the last case.
    void cleanupTestCase() { zone_.reset(); }

    // MARK: open

    void openingOneTabWhileConnectedOpensItInTheConnectedBrowser() {
        // Not the desktop's default browser, which may be another one: a tab of the browser's front window.
        SmallLibrary lib;
        Fixture f(lib.data);
        auto model = f.model();
        // Once connected, the model opens through the browser and not the desktop. A single tab is
        // appended to the existing front window, after the fixture's start tab.
        model->setBrowserConnected(true);
        model->open({lib.a});
        // QTRY because opening finishes asynchronously: the state file is polled until it shows
        // the new tab or the timeout passes.
        QTRY_COMPARE(f.browserWindows(),
                     (std::vector<std::vector<std::string>>{{"https://start.example/", "https://a.example/"}}));
        QVERIFY(f.workspace->opened().empty());
        // readAt takes the fixture clock (19:00) and is also saved to the file, while b, which was
        // not opened, stays unread.
        QCOMPARE(f.library->data().tab(lib.a.id)->readAt, std::optional<Date>(evening1900));
        QCOMPARE(f.onDisk().tab(lib.a.id)->readAt, std::optional<Date>(evening1900));
        QVERIFY(!f.library->data().tab(lib.b.id)->readAt);
    }

    // With two or more tabs the browser gets a new window: the state then lists two windows, and
    // the new one comes first with the tabs in the order given (b, then a), not in library order.
    void openingSeveralTabsWhileConnectedOpensOneNewWindow() {
        SmallLibrary lib;
        Fixture f(lib.data);
        auto model = f.model();
        model->setBrowserConnected(true);
        model->open({lib.b, lib.a});
        QTRY_COMPARE(f.browserWindows().size(), std::size_t(2));
        QCOMPARE(f.browserWindows().front(), (std::vector<std::string>{"https://b.example/", "https://a.example/"}));
        QVERIFY(f.workspace->opened().empty());
        QVERIFY(f.library->data().tab(lib.a.id)->readAt && f.library->data().tab(lib.b.id)->readAt);
    }

    void aFailingBrowserScriptFallsBackToTheWorkspace() {
        SmallLibrary lib;
        Fixture f(lib.data);
        // The state makes the simulated browser fail the script named "reopen". The model then
        // hands every address to the workspace in the order given, marks both tabs read and shows
        // no notice.
        f.setBrowser(R"({"running": true, "windows": [], "failWith": {"number": -1743, "message": "no", "scripts": ["reopen"]}})");
        auto model = f.model();
        model->setBrowserConnected(true);
        model->open({lib.a, lib.b});
        QTRY_COMPARE(f.workspace->opened(), (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
        QVERIFY(f.library->data().tab(lib.a.id)->readAt && f.library->data().tab(lib.b.id)->readAt);
        QVERIFY(!model->notice());
    }

    void theDesktopGetsOnlyWhatTheBrowserDidNotOpen() {
        // The browser opened a and b before it failed: only c goes to the desktop, or a and b would
        // open twice.
        SmallLibrary lib;
        Fixture f(lib.data);
        // Must be set before f.model(), which picks HalfOpeningBrowser from this flag.
        f.halfOpening = true;
        auto model = f.model();
        model->setBrowserConnected(true);
        model->open({lib.a, lib.b, lib.c});
        // Only c reaches the workspace: the half-opening browser flagged a and b as opened and c
        // as not.
        QTRY_COMPARE(f.workspace->opened(), std::vector<std::string>{"https://c.example/"});
        // Two windows: the new one holding a and b is listed first, and the start window follows
        // it.
        QCOMPARE(f.browserWindows().size(), std::size_t(2));
        QCOMPARE(f.browserWindows().front(), (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
        // All three count as read, whether the browser or the desktop opened them.
        for (const SavedTab& tab : {lib.a, lib.b, lib.c}) QVERIFY(f.library->data().tab(tab.id)->readAt);
        QVERIFY(!model->notice());
    }

    void openingSeveralTabsWhileNotConnectedUsesTheWorkspace() {
        SmallLibrary lib;
        Fixture f(lib.data);
        auto model = f.model();
        // Without a connected browser every address goes to the workspace, in the order given.
        model->open({lib.a, lib.b, lib.c});
        QTRY_COMPARE(f.workspace->opened(),
                 (std::vector<std::string>{"https://a.example/", "https://b.example/", "https://c.example/"}));
        for (const SavedTab& tab : f.library->data().tabs) QCOMPARE(tab.readAt, std::optional<Date>(evening1900));
    }

    void anAddressThatCannotBeOpenedIsSkippedSaidAndNotMarkedRead() {
        SmallLibrary lib;
        // tabs[1] is b, now with an address that cannot be opened. It is skipped and stays unread,
        // while a, passed after it, still opens and is marked read.
        lib.data.tabs[1].url = "kein gültiger link";
        Fixture f(lib.data);
        auto model = f.model();
        model->open({lib.data.tabs[1], lib.a});
        QTRY_COMPARE(f.workspace->opened(), std::vector<std::string>{"https://a.example/"});
        QVERIFY(f.library->data().tab(lib.a.id)->readAt);
        QVERIFY(!f.library->data().tab(lib.b.id)->readAt);
        // The notice quotes the rejected address between guillemets.
        QCOMPARE(model->notice(), std::optional<std::string>("Nicht geöffnet: Kobalind kann «kein gültiger link» nicht wieder öffnen."));
    }

    void openingNothingThatCanBeOpenedChangesNothingAndSaysSo() {
        SmallLibrary lib;
        // Both an empty address and a browser page are refused before anything runs.
        lib.data.tabs[0].url = "";
        lib.data.tabs[1].url = "about:config";
        Fixture f(lib.data);
        auto model = f.model();
        model->setBrowserConnected(true);
        // The spy is attached before open so that any emission would be counted; the test expects
        // none.
        QSignalSpy changes(model.get(), &AppModel::libraryChanged);
        model->open({lib.data.tabs[0], lib.data.tabs[1]});
        QCOMPARE(changes.count(), 0);
        QVERIFY(f.workspace->opened().empty());
        // Still just the fixture's start window: nothing reached the browser.
        QCOMPARE(f.browserWindows().size(), std::size_t(1));
        QVERIFY(!f.library->data().tabs[0].readAt && !f.library->data().tabs[1].readAt);
        // With two refusals the notice counts them ("2 Adressen") instead of quoting one.
        QCOMPARE(model->notice(), std::optional<std::string>("Nicht geöffnet: Kobalind kann 2 Adressen nicht wieder öffnen "
                                                             "(Seiten des Browsers, Dateien oder Skripte)."));
    }

    void withNoBrowserAndNoDesktopBrowserOpeningSaysSo() {
        // No browser connected (none answers), and the desktop's opener fails: the user is told.
        SmallLibrary lib;
        Fixture f(lib.data);
        // Without a state file the simulated browser has nothing to answer, and the script written
        // below, which exits with status 3, makes the desktop opener fail too. The notice has to
        // name both failures.
        QFile::remove(f.browserState);
        const QString handler = f.dir.path() + "/failing-opener.sh";
        QFile script(handler);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nexit 3\n");
        script.close();
        // Owner-only read, write and execute, enough for DesktopWorkspace to run the script.
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        auto browser = std::make_shared<SimulatedBrowser>(f.browserState.toStdString());
        AppEnvironment env;
        env.now = [] { return evening1900; };
        env.settings = f.settings.get();
        env.loginItem = f.loginItem;
        env.bridge = std::make_shared<BrowserBridge>(browser, browser,
                                                    std::make_shared<DesktopWorkspace>(browser, handler.toStdString()));
        AppModel model(f.library, f.embedder, env);
        model.setBrowserConnected(true);
        model.open({lib.a});
        QTRY_COMPARE(model.notice(), std::optional<std::string>("Nicht geöffnet: Kein Browser mit der Kobalind-Erweiterung ist "
                                                                "verbunden, und der Standardbrowser des Desktops liess sich "
                                                                "nicht starten."));
    }

    void openingMarksReadAgainWithThePresentMoment() {
        SmallLibrary lib;
        // readAt starts 168 hours (one week) before the clock; opening again replaces it with the
        // present moment, not keeping the older one.
        lib.data.tabs[0].readAt = evening1900 - 7 * 24h;
        Fixture f(lib.data);
        auto model = f.model();
        model->open({lib.a});
        QCOMPARE(f.library->data().tab(lib.a.id)->readAt, std::optional<Date>(evening1900));
    }

    // The upper-case HTTP row passes, so the accepted schemes are matched without regard to case;
    // every row that is not http or https is refused.
    void onlyWebAddressesReachTheDesktopOpener_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://a.example/x?y=1" << true;
        QTest::newRow("http upper case") << "HTTP://a.example/" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("custom scheme") << "steam://run/1" << false;
        QTest::newRow("data") << "data:text/html,hallo" << false;
        QTest::newRow("about") << "about:config" << false;
        QTest::newRow("chrome") << "chrome://settings/" << false;
        QTest::newRow("extension page") << "moz-extension://1234/page.html" << false;
        QTest::newRow("view-source") << "view-source:https://a.example/" << false;
    }
    void onlyWebAddressesReachTheDesktopOpener() {
        // With no browser installed the desktop's default opener takes each address; it is given
        // web addresses only (a saved page's address could name any handler).
        QFETCH(QString, url);
        QFETCH(bool, opened);
        SavedTab tab = makeTab(url.toStdString(), "X");
        LibraryData data;
        data.tabs = {tab};
        Fixture f(data);
        QFile::remove(f.browserState);
        const QString handlerLog = f.dir.path() + "/opened.txt";
        const QString handler = f.dir.path() + "/opener.sh";
        QFile script(handler);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script appends its first argument to a log file, one line per call, so the log holds
        // exactly what reached the desktop opener.
        script.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + handlerLog.toUtf8() + "'\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        auto browser = std::make_shared<SimulatedBrowser>(f.browserState.toStdString());
        AppEnvironment env;
        env.now = [] { return evening1900; };
        env.settings = f.settings.get();
        env.loginItem = f.loginItem;
        env.bridge = std::make_shared<BrowserBridge>(
            browser, browser, std::make_shared<DesktopWorkspace>(browser, handler.toStdString(), true));
        AppModel model(f.library, f.embedder, env);
        model.open({tab});
        // Answers an empty string while the log does not exist, which is the state when nothing
        // ran.
        const auto logged = [&] {
            QFile log(handlerLog);
            return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()).trimmed() : QString();
        };
        if (opened) {
            // QTRY because the opener runs as a separate process, so its log line may appear only
            // later.
            QTRY_COMPARE(logged(), url);
            QVERIFY(!model.notice());
        } else {
            // Refused before anything runs: nothing to wait for.
            QCOMPARE(logged(), QString());
            QVERIFY(model.notice() && model.notice()->starts_with("Nicht geöffnet: "));
        }
        QCOMPARE(f.library->data().tabs[0].readAt.has_value(), opened); // read only when it could be opened
    }

    // MARK: setReminder

    void reminderIsStoredScheduledAndAnnounced() {
        SmallLibrary lib;
        Fixture f(lib.data);
        auto model = f.model();
        // Built from the real clock (dateNow) and not from the fixture clock, floored to whole
        // seconds, then moved 48 hours ahead.
        const Date when = std::chrono::floor<std::chrono::seconds>(kobalind::dateNow()) + 48h;
        // Passed as c then a. The requests checked below come out as a then c, the library order.
        model->setReminder({lib.c, lib.a}, when);
        QCOMPARE(f.library->data().tab(lib.a.id)->reminderAt, std::optional<Date>(when));
        QCOMPARE(f.onDisk().tab(lib.c.id)->reminderAt, std::optional<Date>(when));
        QVERIFY(!f.library->data().tab(lib.b.id)->reminderAt);
        QCOMPARE(model->notice(), std::optional<std::string>("Erinnerung gesetzt: " + Fmt::full(when)));
        // Scheduled in library order, each at the reminder's minute.
        std::vector<std::string> added;
        for (const NotificationRequest& request : f.centre->added) {
            added.push_back(request.identifier);
            // Each request is delivered at the calendar minute that Reminders computes for the
            // reminder's moment.
            QCOMPARE(request.deliverAt, std::optional<CalendarMinute>(Reminders::calendarMinute(when)));
        }
        QCOMPARE(added, (std::vector<std::string>{Reminders::reminderIdentifier(lib.a.id), Reminders::reminderIdentifier(lib.c.id)}));
    }

    void reminderNoticeNamesTheDateInSwissGerman() {
        SmallLibrary lib;
        Fixture f(lib.data);
        auto model = f.model();
        model->setReminder({lib.a}, evening1900);
        // Fmt::full writes the moment in the local zone, as weekday, dd.mm.yyyy, HH:MM:
        // evening1900 becomes "Donnerstag, 07.05.2026, 19:00".
        QCOMPARE(model->notice(), std::optional<std::string>("Erinnerung gesetzt: Donnerstag, 07.05.2026, 19:00"));
    }

    void reminderInThePastIsStoredAndAnnouncedButNotScheduled() {
        SmallLibrary lib;
        Fixture f(lib.data);
        auto model = f.model();
        // Two hours before the real present: the reminder is stored and confirmed, but nothing is
        // handed to the centre.
        const Date past = kobalind::dateNow() - 2h;
        model->setReminder({lib.a}, past);
        QCOMPARE(f.library->data().tab(lib.a.id)->reminderAt, std::optional<Date>(past));
        QCOMPARE(model->notice(), std::optional<std::string>("Erinnerung gesetzt: " + Fmt::full(past)));
        QVERIFY(f.centre->added.empty());
        QVERIFY(f.pendingReminders().empty());
    }

    void reminderForTabsNoLongerInTheLibraryStillShowsTheNotice() {
        SmallLibrary lib;
        Fixture f(lib.data);
        auto model = f.model();
        // A tab the library never held: nothing is stored or scheduled, yet the confirmation is
        // still shown.
        const SavedTab gone = makeTab("https://gone.example/", "Weg");
        model->setReminder({gone}, evening1900);
        QVERIFY(!f.library->data().tab(gone.id));
        QCOMPARE(model->notice(), std::optional<std::string>("Erinnerung gesetzt: Donnerstag, 07.05.2026, 19:00"));
        QVERIFY(f.centre->added.empty());
    }

    // After the app's own edits (which schedule and withdraw their own reminders) the reminders the
    // app follows are what the edits left: a value taken over from the file that differs in one
    // reminder schedules that one only, and withdraws or schedules again none that the edits moved,
    // rewrote, cleared, deleted or left alone.
    void ownEditsLeaveTheFollowedRemindersAsTheEditsLeftThem() {
        // Floored to whole seconds; every reminder below is an offset from this moment.
        const Date now = std::chrono::floor<std::chrono::seconds>(kobalind::dateNow());
        LibraryData data;
        // Seven tabs T0 to T6. Reminders are set on T0, T1, T2, T3 and T6; T4 and T5 start without
        // one.
        for (int i = 0; i < 7; ++i) data.tabs.push_back(makeTab("https://t" + std::to_string(i) + ".example/", "T" + std::to_string(i)));
        const auto tabAt = [&](int i) { return data.tabs[static_cast<std::size_t>(i)]; };
        data.tabs.edit(0).reminderAt = now + 24h; // moved
        data.tabs.edit(1).reminderAt = now + 30h; // its tab deleted
        data.tabs.edit(2).reminderAt = now + 36h; // its note rewritten
        data.tabs.edit(3).reminderAt = now + 40h; // cleared
        data.tabs.edit(6).reminderAt = now + 70h; // left alone
        Fixture f(data);
        // As the app makes it: what the library reads from its file arrives through the event loop.
        f.library = std::make_shared<Library>(LibraryStore{(f.dir.path() + "/library.json").toStdString()},
                                              Library::Clock{}, AppModel::libraryPost());
        // Built after the library above has been replaced, so this model works on the library
        // whose file reads arrive through the event loop.
        auto model = f.model();
        // Schedules the stored reminders directly, as an earlier run would have left them, before
        // the model starts following them.
        for (const SavedTab& tab : data.tabs)
            if (tab.reminderAt) Reminders::schedule(tab);
        model->followReminders();

        SavedTab moved = tabAt(0);
        moved.reminderAt = now + 26h;
        model->save(moved);
        model->remove(tabAt(1));
        SavedTab noted = tabAt(2);
        noted.note = "Neue Notiz";
        model->save(noted);
        SavedTab cleared = tabAt(3);
        cleared.reminderAt.reset();
        model->save(cleared);
        // T4 gains a reminder through the model, which schedules it itself.
        model->setReminder({tabAt(4)}, now + 50h);
        // Delivers any work posted during the edits before the file is changed from outside.
        QCoreApplication::processEvents();

        // Stands for another program's write: T5 gets a reminder in the file that the library has
        // not seen.
        LibraryData outside = f.onDisk();
        outside.tabs.edit(*outside.tabs.find(tabAt(5).id)).reminderAt = now + 60h;
        LibraryStore{(f.dir.path() + "/library.json").toStdString()}.save(outside);
        const std::size_t added = f.centre->added.size();
        // The record of calls is cleared, so the check below sees only what the reload did; the
        // count of added requests is kept for comparison.
        f.centre->calls.clear();
        model->reloadIfChangedOnDisk();
        // The reload must add exactly one request. Events are processed once more and the count is
        // checked again, so a second, late scheduling would still be caught.
        QTRY_COMPARE(f.centre->added.size(), added + 1);
        QCoreApplication::processEvents();
        QCOMPARE(f.centre->added.size(), added + 1);
        QCOMPARE(f.centre->added.back().identifier, Reminders::reminderIdentifier(tabAt(5).id));
        // Scheduling takes a reminder's earlier request away first; no other is withdrawn.
        const std::string scheduledAgain = "remove " + Reminders::reminderIdentifier(tabAt(5).id);
        for (const std::string& call : f.centre->calls)
            QVERIFY2(!call.starts_with("remove") || call == scheduledAgain, call.c_str());
        std::vector<std::string> expected;
        // Pending afterwards: T0 (moved), T2 (note rewritten), T4 (new), T5 (from the file) and T6
        // (left alone). T1's tab was deleted and T3 was cleared. Sorted to match pendingReminders.
        for (int i : {0, 2, 4, 5, 6}) expected.push_back(Reminders::reminderIdentifier(tabAt(i).id));
        std::sort(expected.begin(), expected.end());
        QCOMPARE(f.pendingReminders(), expected);
    }

    // MARK: save

    void savingTakesOverNoteReminderAndProjectsOnly() {
        SmallLibrary lib;
        Fixture f(lib.data);
        auto model = f.model();
        SavedTab edited = lib.a;
        edited.note = "Lesen vor Montag";
        edited.projectTags = {"kobalind"};
        edited.reminderAt = std::chrono::floor<std::chrono::seconds>(kobalind::dateNow()) + 24h;
        // Title and address changes are not taken over; expected is built from lib.a with only
        // note, projects and reminder replaced.
        edited.title = "Anderer Titel";  // ignored
        edited.url = "https://x.example/"; // ignored
        model->save(edited);

        SavedTab expected = lib.a;
        expected.note = edited.note;
        expected.projectTags = edited.projectTags;
        expected.reminderAt = edited.reminderAt;
        QCOMPARE(*f.library->data().tab(lib.a.id), expected);
        QCOMPARE(*f.onDisk().tab(lib.a.id), expected);
        // a's vector is dropped, since its text changed, while b's untouched vector is kept.
        QVERIFY(!f.library->data().embeddings.count(lib.a.id.string()));
        QVERIFY(f.library->data().embeddings.count(lib.b.id.string()));
        // The saved reminder is also scheduled, and it is the only one pending.
        QCOMPARE(f.pendingReminders(), std::vector<std::string>{Reminders::reminderIdentifier(lib.a.id)});
    }

    void savingWithTheReminderSwitchedOffWithdrawsIt() {
        SmallLibrary lib;
        const Date when = std::chrono::floor<std::chrono::seconds>(kobalind::dateNow()) + 24h;
        lib.data.tabs[0].reminderAt = when;
        Fixture f(lib.data);
        auto model = f.model();
        // Scheduled directly first, so that the withdrawal on save can be seen in the pending
        // list.
        Reminders::schedule(lib.data.tabs[0]);
        QCOMPARE(f.pendingReminders().size(), std::size_t(1));

        SavedTab edited = lib.data.tabs[0];
        edited.reminderAt.reset();
        model->save(edited);
        QVERIFY(!f.library->data().tab(lib.a.id)->reminderAt);
        QVERIFY(f.pendingReminders().empty());
    }

    void savingAnUnknownTabChangesNothingButWrites() {
        SmallLibrary lib;
        Fixture f(lib.data);
        auto model = f.model();
        QSignalSpy changes(model.get(), &AppModel::libraryChanged);
        // A tab with an id the library lacks: libraryChanged is still emitted at least once, but
        // the tabs and all three vectors stay as they were.
        model->save(makeTab("https://unknown.example/", "?"));
        QVERIFY(changes.count() >= 1);
        QCOMPARE(f.library->data().tabs, lib.data.tabs);
        QCOMPARE(f.library->data().embeddings.size(), std::size_t(3));
    }

    // MARK: delete

    void deletingRemovesTheTabAndEverythingThatRefersToIt() {
        SmallLibrary lib;
        // c's reminder is scheduled directly, so its withdrawal on delete can be seen.
        lib.data.tabs[2].reminderAt = kobalind::dateNow() + 24h;
        Fixture f(lib.data);
        auto model = f.model();
        Reminders::schedule(lib.data.tabs[2]);
        // Removing c also drops window2, the unsorted topic, c's hint, c's vector and its pending
        // reminder, and the file keeps two tabs.
        model->remove(lib.c); // the last tab of its window and the only one of the unsorted topic

        const LibraryData& data = f.library->data();
        QCOMPARE(data.tabs.size(), std::size_t(2));
        QVERIFY(!data.tab(lib.c.id));
        QCOMPARE(data.windows.size(), std::size_t(1));
        QCOMPARE(data.windows[0].id, lib.window1);
        QCOMPARE(data.topics.size(), std::size_t(1));
        QCOMPARE(data.topics[0].id, lib.topic1);
        QCOMPARE(data.hints.size(), std::size_t(1));
        QCOMPARE(data.hints[0].tabId, lib.a.id);
        QVERIFY(!data.embeddings.count(lib.c.id.string()));
        QVERIFY(f.pendingReminders().empty());
        QCOMPARE(f.onDisk().tabs.size(), std::size_t(2));

        // window1 and topic1 keep b. The hints list is then empty, because a's hint was the last
        // one left.
        model->remove(lib.a); // a window and a topic with one tab left keep it
        QCOMPARE(f.library->data().windows.size(), std::size_t(1));
        QCOMPARE(f.library->data().windows[0].tabIds, std::vector<Uuid>{lib.b.id});
        QCOMPARE(f.library->data().topics[0].tabIds, std::vector<Uuid>{lib.b.id});
        QVERIFY(f.library->data().hints.empty());

        // With the last tab gone, windows, topics and vectors all end up empty.
        model->remove(lib.b); // the last tab of all
        QVERIFY(f.library->data().tabs.empty());
        QVERIFY(f.library->data().windows.empty());
        QVERIFY(f.library->data().topics.empty());
        QVERIFY(f.library->data().embeddings.empty());
    }

    void deletingDropsContainersThatWereEmptyAlready() {
        SmallLibrary lib;
        // The library now holds three windows and three topics. Removing a empties none of the
        // filled ones, yet each count falls to two, so the containers that were already empty are
        // dropped as well.
        lib.data.windows.push_back(SavedWindow{Uuid::random(), lib.a.savedAt, "Leer", {}});
        lib.data.topics.push_back(Topic{Uuid::random(), "Leer", "rot", {}, false});
        Fixture f(lib.data);
        auto model = f.model();
        model->remove(lib.a);
        QCOMPARE(f.library->data().windows.size(), std::size_t(2));
        QCOMPARE(f.library->data().topics.size(), std::size_t(2));
    }

    // MARK: hints of a tab

    void dismissingMarksEveryHintOfTheTabInPlace() {
        SmallLibrary lib;
        // The hints are now: A (for a), a dismissed second hint for a, C (for c), and a third hint
        // for a, in that order.
        lib.data.hints.insert(lib.data.hints.begin() + 1, Hint{Uuid::random(), lib.a.id, "Zweiter Grund A", lib.a.savedAt, true});
        lib.data.hints.push_back(Hint{Uuid::random(), lib.a.id, "Dritter Grund A", lib.a.savedAt, false});
        Fixture f(lib.data);
        auto model = f.model();
        model->dismissHint(lib.a);
        const auto& hints = f.library->data().hints;
        QCOMPARE(hints.size(), std::size_t(4));
        for (std::size_t i = 0; i < hints.size(); ++i) {
            QCOMPARE(hints[i].id, lib.data.hints[i].id);
            // Order and ids stay as they were. dismissed ends up true exactly for a's three hints,
            // so c's stays open and the one already dismissed stays dismissed.
            QCOMPARE(hints[i].dismissed, hints[i].tabId == lib.a.id);
        }
        // Index 3 is a's third hint, and its dismissal reaches the file.
        QCOMPARE(f.onDisk().hints[3].dismissed, true);
    }

    void dismissingForATabWithoutHintsChangesNothingButWrites() {
        SmallLibrary lib;
        Fixture f(lib.data);
        auto model = f.model();
        QSignalSpy changes(model.get(), &AppModel::libraryChanged);
        // b has no hints: the signal still fires, but the hints stay unchanged.
        model->dismissHint(lib.b);
        QVERIFY(changes.count() >= 1);
        QCOMPARE(f.library->data().hints, lib.data.hints);
    }

    void aTabWithTwoOpenHintsHasTwoRowsEachWithItsOwnHint() {
        SmallLibrary lib;
        const Hint second{Uuid::random(), lib.a.id, "Noch ein Grund A", lib.a.savedAt, false};
        lib.data.hints.push_back(second);
        // A hint whose tab id is in no tab of the library yields no row.
        lib.data.hints.push_back(Hint{Uuid::random(), Uuid::random(), "Tab gelöscht", lib.a.savedAt, false});
        Fixture f(lib.data);
        auto model = f.model();

        const std::vector<SavedTab> rows = model->tabs(SidebarSelection::hints());
        const std::vector<Hint> hints = model->hintRows();
        QCOMPARE(rows.size(), std::size_t(3));
        QCOMPARE(hints.size(), rows.size());
        QCOMPARE(rows[0].id, lib.a.id);
        QCOMPARE(rows[1].id, lib.c.id);
        // The rows follow the order of the open hints (a, c, then a's second), so a tab with two
        // open hints appears twice.
        QCOMPARE(rows[2].id, lib.a.id);
        // Row by row, the hint belongs to the row's tab, and no reason is shown twice or lost.
        for (std::size_t i = 0; i < rows.size(); ++i) QCOMPARE(hints[i].tabId, rows[i].id);
        QCOMPARE(hints[0].reason, std::string("Grund A"));
        QCOMPARE(hints[2].reason, std::string("Noch ein Grund A"));

        // Dismissing a closes both of a's hints and leaves only the row for c.
        model->dismissHint(lib.a);
        QCOMPARE(model->tabs(SidebarSelection::hints()).size(), std::size_t(1));
        QCOMPARE(model->hintRows().size(), std::size_t(1));
        QCOMPARE(model->hintRows()[0].tabId, lib.c.id);
    }

    // MARK: project hints

    void dailyCheckWaitsForTheHintHour() {
        // One matching tab, with the context's hint hour as the library leaves it. The test shows
        // the check does nothing at 08:59 and runs at 09:00.
        Fixture f(projectLibrary(1));
        auto model = f.model();
        *f.clock = morning0859;
        model->dailyHintCheck();
        // Waits 100 ms so that a check wrongly started on the pool would have time to store
        // something.
        QTest::qWait(100);
        QVERIFY(!f.library->data().lastHintDay);
        QVERIFY(f.library->data().hints.empty());

        *f.clock = morning0900;
        model->dailyHintCheck();
        // The day key is the local date. One hint is found, announced as "1 neue Hinweise." and
        // posted under its hint identifier, and the key reaches the file.
        QTRY_COMPARE(f.library->data().lastHintDay, std::optional<std::string>("2026-05-07"));
        QCOMPARE(f.library->data().hints.size(), std::size_t(1));
        QCOMPARE(model->notice(), std::optional<std::string>("1 neue Hinweise."));
        QCOMPARE(f.postedHints(), std::vector<std::string>{Reminders::hintIdentifier(f.library->data().hints[0].id)});
        QCOMPARE(f.onDisk().lastHintDay, std::optional<std::string>("2026-05-07"));

        // Later the same day: nothing more.
        model->setNotice(std::nullopt);
        *f.clock = evening1900;
        // Later the same day the stored day key stops the check: no notice, and no second posting.
        model->dailyHintCheck();
        QTest::qWait(100);
        QVERIFY(!model->notice());
        QCOMPARE(f.postedHints().size(), std::size_t(1));
    }

    void aCheckStillRunningAtTheNextTickIsNotRunTwice() {
        Fixture f(projectLibrary(1));
        auto model = f.model();
        QSignalSpy notices(model.get(), &AppModel::noticeChanged);
        model->dailyHintCheck();
        // Called again before the first check has stored its day: the test expects one run, so
        // only one noticeChanged, one hint and one posting.
        model->dailyHintCheck(); // the next tick, before the first check has stored anything
        QTRY_COMPARE(f.library->data().lastHintDay, std::optional<std::string>("2026-05-07"));
        QTest::qWait(200);
        QCOMPARE(notices.count(), 1);
        QCOMPARE(model->notice(), std::optional<std::string>("1 neue Hinweise."));
        QCOMPARE(f.postedHints().size(), std::size_t(1));
        QCOMPARE(f.library->data().hints.size(), std::size_t(1));
    }

    void theDayKeyIsTheLocalDay() {
        Fixture f(projectLibrary(1));
        auto model = f.model();
        *f.clock = afterMidnight; // 7 May in UTC, 8 May in Zurich
        // Hour 0, so 00:30 is already past the hint hour; the key must be the Zurich date
        // 2026-05-08 and not the UTC date.
        model->updateContext([](UserContext& context) { context.hintHour = 0; });
        model->dailyHintCheck();
        QTRY_COMPARE(f.library->data().lastHintDay, std::optional<std::string>("2026-05-08"));
    }

    void aManualSearchBeforeTheHourStopsTheDailyCheck() {
        Fixture f(projectLibrary(3));
        auto model = f.model();
        *f.clock = morning0700;
        // At 07:00, before the hour, the manual search still runs. It finds 2 of the 3 matching
        // tabs (the limit the context has without a value set here) and records today's day key.
        QCOMPARE(generated(*model, false), 2);
        QCOMPARE(f.library->data().lastHintDay, std::optional<std::string>("2026-05-07"));
        QCOMPARE(model->notice(), std::optional<std::string>("2 neue Hinweise."));
        // generated passes notify as false, and the test expects nothing posted.
        QVERIFY(f.postedHints().empty()); // a manual search posts nothing

        model->setNotice(std::nullopt);
        *f.clock = evening1900;
        // The day key set by the manual search makes the evening check do nothing: no notice, and
        // the hints stay at 2.
        model->dailyHintCheck();
        QTest::qWait(100);
        QVERIFY(!model->notice());
        QCOMPARE(f.library->data().hints.size(), std::size_t(2));
    }

    // The banner counts the hints found and not yet dealt with: a second search adds its own, a
    // dismissed hint or a deleted tab drops out, and with none left the banner goes.
    void theHintNoticeFollowsTheHintsItCounts() {
        // Six matching tabs at two per search: the first search gives 2, the second adds 2, and
        // the notice sums them to 4.
        LibraryData data = projectLibrary(6);
        data.context.hintsPerDay = 2;
        Fixture f(data);
        auto model = f.model();
        QCOMPARE(generated(*model, false), 2);
        QCOMPARE(model->notice(), std::optional<std::string>("2 neue Hinweise."));
        QCOMPARE(generated(*model, false), 2);
        QCOMPARE(model->notice(), std::optional<std::string>("4 neue Hinweise."));
        const std::vector<Hint> hints = f.library->data().hints;
        QCOMPARE(hints.size(), std::size_t(4));
        // Dismissing takes one hint from the count (3), deleting a hinted tab takes another (2),
        // and with none left the notice goes.
        model->dismissHint(*f.library->data().tab(hints[0].tabId));
        QCOMPARE(model->notice(), std::optional<std::string>("3 neue Hinweise."));
        model->remove(*f.library->data().tab(hints[1].tabId));
        QCOMPARE(model->notice(), std::optional<std::string>("2 neue Hinweise."));
        for (std::size_t i = 2; i < hints.size(); ++i) model->dismissHint(*f.library->data().tab(hints[i].tabId));
        QVERIFY(!model->notice());

        // Acknowledged with "OK": the next search counts on its own.
        QCOMPARE(generated(*model, false), 2);
        // After "OK" the next search counts on its own. By then the three searches have hinted all
        // six matching tabs, so it finds 0 and the nothing-found text replaces the count.
        model->setNotice(std::nullopt);
        QCOMPARE(generated(*model, false), 0);
        QCOMPARE(model->notice(),
                 std::optional<std::string>("Keine neuen Hinweise: kein ungelesener Tab passt zu deinen Projekten."));
    }

    void theReminderNoticeGoesWhenItNoLongerHolds_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("stays");
        QTest::newRow("another tab edited") << "other" << true;
        QTest::newRow("moved in the sheet") << "moved" << false;
        QTest::newRow("switched off") << "off" << false;
        QTest::newRow("tab deleted") << "deleted" << false;
        QTest::newRow("library emptied") << "emptied" << false;
        QTest::newRow("its moment has come") << "come" << false;
    }
    // "Erinnerung gesetzt: …" (from a notification's "Später", say) stays only while that reminder is
    // still set for that moment and still ahead: windows opened later do not show an old confirmation.
    void theReminderNoticeGoesWhenItNoLongerHolds() {
        QFETCH(QString, change);
        QFETCH(bool, stays);
        SmallLibrary small;
        Fixture f(small.data);
        auto model = f.model();
        // 14 hours after 19:00, so 09:00 next morning, ahead of the fixture clock.
        const Date when = evening1900 + 14h;
        model->setReminder({small.a}, when);
        QCOMPARE(model->notice(), std::optional<std::string>("Erinnerung gesetzt: " + Fmt::full(when)));
        SavedTab a = *f.library->data().tab(small.a.id);
        if (change == "other") {
            SavedTab b = *f.library->data().tab(small.b.id);
            b.note = "eine Notiz";
            model->save(b);
        } else if (change == "moved") {
            a.reminderAt = when + 1h;
            model->save(a);
        } else if (change == "off") {
            a.reminderAt.reset();
            model->save(a);
        } else if (change == "deleted") {
            model->remove(a);
        } else if (change == "emptied") {
            model->clearLibrary();
        } else {
            *f.clock = when;
            model->dropStaleNotice();
        }
        QCOMPARE(model->notice().has_value(), stays);
        // A moment of the past, confirmed as set, stays confirmed while it is set (for as long as a
        // confirmation stands).
        if (change == "other") {
            // c is set for 18:00, an hour before the clock, and the clock is moved 5 minutes past
            // 19:00. The new confirmation of a past moment still stays, because the reminder is
            // set and the confirmation is recent.
            model->setReminder({small.c}, evening1900 - 1h);
            *f.clock = evening1900 + 5min;
            model->dropStaleNotice();
            QVERIFY(model->notice().has_value());
        }
    }

    void hintsPerDayLimitsEachGeneration_data() {
        QTest::addColumn<int>("hintsPerDay");
        QTest::addColumn<int>("expected");
        QTest::newRow("none") << 0 << 0;
        QTest::newRow("one") << 1 << 1;
        QTest::newRow("two of five") << 2 << 2;
        // Only five tabs match, so a limit of 9 still yields 5; a limit of 0 yields the
        // nothing-found text.
        QTest::newRow("more than there are") << 9 << 5;
    }
    void hintsPerDayLimitsEachGeneration() {
        QFETCH(int, hintsPerDay);
        QFETCH(int, expected);
        LibraryData data = projectLibrary(5);
        data.context.hintsPerDay = hintsPerDay;
        Fixture f(data);
        auto model = f.model();
        QCOMPARE(generated(*model, false), expected);
        QCOMPARE(static_cast<int>(f.library->data().hints.size()), expected);
        QCOMPARE(f.library->data().lastHintDay, std::optional<std::string>("2026-05-07"));
        QCOMPARE(model->notice(), std::optional<std::string>(
                                      expected == 0 ? "Keine neuen Hinweise: kein ungelesener Tab passt zu deinen Projekten."
                                                    : std::to_string(expected) + " neue Hinweise."));
        for (const Hint& hint : f.library->data().hints) {
            QVERIFY(!hint.dismissed);
            // Every hint points at one of the k8s tabs and none at the three unrelated ones.
            QVERIFY(f.library->data().tab(hint.tabId)->url.starts_with("https://k8s.example/"));
        }
    }

    void aBlankFreeTextRunsTheCheckAndFindsNothing() {
        // A free text of spaces only: the daily check still runs and records the day, then finds
        // nothing and says so.
        LibraryData data = projectLibrary(2, "   ");
        Fixture f(data);
        auto model = f.model();
        model->dailyHintCheck();
        QTRY_COMPARE(f.library->data().lastHintDay, std::optional<std::string>("2026-05-07"));
        QVERIFY(f.library->data().hints.empty());
        QCOMPARE(model->notice(),
                 std::optional<std::string>("Keine neuen Hinweise: kein ungelesener Tab passt zu deinen Projekten."));
    }

    void noContextNoDailyCheckButTheManualSearchRuns() {
        // An empty free text keeps the daily check from running at all (no day key), yet the
        // manual search below still runs and records the day.
        Fixture f(projectLibrary(2, ""));
        auto model = f.model();
        model->dailyHintCheck();
        QTest::qWait(100);
        QVERIFY(!f.library->data().lastHintDay);
        QCOMPARE(generated(*model, false), 0);
        QCOMPARE(f.library->data().lastHintDay, std::optional<std::string>("2026-05-07"));
        QCOMPARE(model->notice(),
                 std::optional<std::string>("Keine neuen Hinweise: kein ungelesener Tab passt zu deinen Projekten."));
    }

    void hintedAndReadTabsNeverGetANewHint() {
        LibraryData data = projectLibrary(3);
        // tabs[0] already has a hint (dismissed) and tabs[1] is read, so only tabs[2] qualifies. A
        // second search then finds 0.
        data.hints.push_back(Hint{Uuid::random(), data.tabs[0].id, "alt", data.tabs[0].savedAt, true});
        data.tabs[1].readAt = data.tabs[1].savedAt;
        Fixture f(data);
        auto model = f.model();
        QCOMPARE(generated(*model, false), 1);
        QCOMPARE(f.library->data().hints.back().tabId, data.tabs[2].id);
        QCOMPARE(generated(*model, false), 0);
    }

    void editsDuringTheDailyCheckStay() {
        Fixture f(projectLibrary(2));
        auto model = f.model();
        // first is a k8s tab and other (tabs[3]) is an unrelated tab, both taken before the check
        // starts.
        const SavedTab first = f.library->data().tabs[0];
        const SavedTab other = f.library->data().tabs[3];
        model->dailyHintCheck();
        SavedTab edited = other;
        edited.note = "während der Suche";
        model->save(edited);
        // Opened while the check runs: the tab is now read, and no hint for it may appear when the
        // check stores its results.
        model->open({first}); // read meanwhile: its hint is no longer new
        QTRY_COMPARE(f.library->data().lastHintDay, std::optional<std::string>("2026-05-07"));
        QCOMPARE(f.library->data().tab(other.id)->note, std::string("während der Suche"));
        for (const Hint& hint : f.library->data().hints) QVERIFY(hint.tabId != first.id);
    }

    // The daily check computes the vectors of the whole library on the pool: they are kept for every
    // tab that stayed as it was, but never for a tab edited or deleted meanwhile (its vector would be
    // of the old text, or of nothing).
    void theDailyCheckKeepsVectorsOnlyOfTabsUnchangedMeanwhile_data() {
        QTest::addColumn<QString>("meanwhile");
        QTest::newRow("nothing") << "nothing";
        QTest::newRow("a note") << "note";
        QTest::newRow("a deletion") << "delete";
    }
    void theDailyCheckKeepsVectorsOnlyOfTabsUnchangedMeanwhile() {
        QFETCH(QString, meanwhile);
        Fixture f(projectLibrary(2));
        auto model = f.model();
        QVERIFY(f.library->data().embeddings.empty());
        // tabs[3], an unrelated tab, is the one touched while the check runs; the library starts
        // with no vectors at all.
        const SavedTab touched = f.library->data().tabs[3];
        model->dailyHintCheck();
        if (meanwhile == "note") {
            SavedTab edited = touched;
            edited.note = "während der Suche";
            model->save(edited);
        } else if (meanwhile == "delete") {
            model->remove(touched);
        }
        QTRY_COMPARE(f.library->data().lastHintDay, std::optional<std::string>("2026-05-07"));
        const LibraryData& data = f.library->data();
        // No vector of a text the tab no longer has: the touched tab has none, or (once the model has
        // computed the vectors the library lacks after the change) the one of its text as it is now.
        std::size_t withVector = 0;
        for (const SavedTab& tab : data.tabs) {
            const auto vector = std::as_const(data.embeddings).find(tab.id.string());
            // Only the touched tab may lack a vector, and only if it was edited or deleted
            // meanwhile.
            if (tab.id == touched.id && meanwhile != "nothing" && vector == data.embeddings.end()) continue;
            QVERIFY(vector != data.embeddings.end());
            // Compared with a fresh vector of the tab's current text, so a vector of an older text
            // would fail here.
            QCOMPARE(vector->second, f.embedder->vector(tab.searchableText()));
            ++withVector;
        }
        // Equal sizes mean no vector is kept under the id of a tab that is gone.
        QCOMPARE(data.embeddings.size(), withVector); // none of a tab that is gone
    }

    // Tabs that moved while the check ran (one put in front of them) still get their hints.
    void hintsFindTheirTabsMovedMeanwhile() {
        Fixture f(projectLibrary(2));
        auto model = f.model();
        model->dailyHintCheck();
        // Changes the library directly while the check runs, putting a new tab in front so every
        // index shifts by one; both hints must still land on k8s tabs.
        f.library->mutate([](LibraryData& data) {
            data.tabs.insert(data.tabs.cbegin(), makeTab("https://other.example/new", "Neu"));
        });
        QTRY_COMPARE(f.library->data().lastHintDay, std::optional<std::string>("2026-05-07"));
        const LibraryData& data = f.library->data();
        QCOMPARE(data.hints.size(), std::size_t(2));
        for (const Hint& hint : data.hints) QVERIFY(data.tab(hint.tabId)->url.starts_with("https://k8s.example/"));
    }

    // MARK: chat

    void blankQuestionsAreIgnored() {
        Fixture f(projectLibrary(1));
        auto model = f.model();
        // A question that is blank by the model's measure adds nothing to the chat and leaves it
        // idle.
        model->ask(" \n\t \xE2\x80\xA8 ");
        QVERIFY(model->chat().empty());
        QVERIFY(!model->chatBusy());
    }

    void aQuestionGetsItsAnswerOneAtATime() {
        Fixture f(projectLibrary(2));
        auto model = f.model();
        // Trimmed before it is stored, and the model is busy from the moment of asking.
        model->ask("  \n kubernetes upgrade \n ");
        QVERIFY(model->chatBusy());
        // Asked while busy: the test expects the chat to hold only the first question.
        model->ask("Zweite Frage"); // dropped, not queued
        QCOMPARE(model->chat().size(), std::size_t(1));
        QCOMPARE(model->chat()[0].text, std::string("kubernetes upgrade"));
        QCOMPARE(model->chat()[0].role, ChatMessage::Role::user);
        QVERIFY(model->chat()[0].cards.empty());

        QTRY_VERIFY(!model->chatBusy());
        QCOMPARE(model->chat().size(), std::size_t(2));
        const ChatMessage& answer = model->chat()[1];
        QCOMPARE(answer.role, ChatMessage::Role::assistant);
        QVERIFY(!answer.cards.empty());
        QVERIFY(answer.id != model->chat()[0].id);
        // The answer has its own id and at least one card, and the first card shows a matching k8s
        // tab.
        QVERIFY(answer.cards[0].tab.url.starts_with("https://k8s.example/"));

        // The cards keep their copies after the tab is deleted.
        const SavedTab shown = answer.cards[0].tab;
        // Deleting the tab shown on a card leaves the card's copy as it was.
        model->remove(shown);
        QVERIFY(!f.library->data().tab(shown.id));
        QCOMPARE(model->chat()[1].cards[0].tab, shown);

        // Once the first answer is in, a new question is accepted and answered, making four
        // messages.
        model->ask("noch eine");
        QTRY_COMPARE(model->chat().size(), std::size_t(4));
    }

    void aQuestionOverAnEmptyLibraryGetsTheNothingFoundAnswer() {
        Fixture f;
        auto model = f.model();
        // Over an empty library the answer is the nothing-found text, with no cards.
        model->ask("irgendwas");
        QTRY_COMPARE(model->chat().size(), std::size_t(2));
        QCOMPARE(model->chat()[1].text, std::string("Dazu habe ich in deinen gespeicherten Tabs nichts gefunden."));
        QVERIFY(model->chat()[1].cards.empty());
        QVERIFY(!model->chatBusy());
    }

    // MARK: library upkeep

    void demoDataReplacesTheLibraryAndKeepsTheContext() {
        // Folders, 5 hints a day, hour 14 and a stored day key: the context must survive the demo
        // load, and the day key must not.
        LibraryData data = projectLibrary(2);
        data.context.folderPaths = {"/home/u/projekt"};
        data.context.hintsPerDay = 5;
        data.context.hintHour = 14;
        data.lastHintDay = "2026-05-07";
        Fixture f(data);
        auto model = f.model();
        model->loadDemoData();
        QTRY_VERIFY(model->notice().has_value());
        // The demo load announces 52 tabs in 3 windows; every tab is a demo tab, the first topic
        // becomes the selection, and demo mode is saved under "demoMode" in the settings.
        QCOMPARE(model->notice(), std::optional<std::string>("Beispiel-Daten geladen: 52 Tabs in 3 Fenstern."));
        const LibraryData& now = f.library->data();
        QCOMPARE(now.tabs.size(), std::size_t(52));
        QCOMPARE(now.windows.size(), std::size_t(3));
        for (const SavedTab& tab : now.tabs) QVERIFY(tab.isDemo);
        QCOMPARE(now.context, data.context);
        QVERIFY(now.hints.size() <= 2); // whatever hintsPerDay says
        QVERIFY(!now.lastHintDay);
        QVERIFY(!now.topics.empty());
        QVERIFY(model->selection() == SidebarSelection::topic(now.topics.front().id));
        QVERIFY(model->demoMode());
        QCOMPARE(f.settings->value("demoMode").toBool(), true);
        QCOMPARE(f.onDisk().tabs.size(), std::size_t(52));
    }

    // A notice says what is so now: a failure is told as one, a confirmation has its moment, and a
    // notice about the shown list or the library goes once that is another.
    void aFailedOpenIsAProblemAndGoesWithItsList() {
        SmallLibrary lib;
        lib.data.tabs.edit(1).url = "about:config";
        Fixture f(lib.data);
        auto model = f.model();
        model->setSelection(SidebarSelection::topic(lib.topic1));
        model->open({f.library->data().tabs[1]});
        // The selection is topic1 when the open fails, and the failure is flagged as a problem.
        QCOMPARE(model->notice(), std::optional<std::string>("Nicht geöffnet: Kobalind kann «about:config» nicht wieder öffnen."));
        QVERIFY(model->noticeIsProblem());
        // Another topic is shown: the notice spoke of the tabs of the one before.
        model->setSelection(SidebarSelection::all());
        QVERIFY(!model->notice());
        QVERIFY(!model->noticeIsProblem());

        // News is not a problem, and showing another list leaves it.
        model->setReminder({lib.a}, morning0900 + 48h);
        QVERIFY(model->notice().has_value());
        QVERIFY(!model->noticeIsProblem());
        model->setSelection(SidebarSelection::notes());
        QVERIFY(model->notice().has_value());
    }

    void aReminderConfirmationHasItsMoment() {
        // Set from a notification in the night for Friday: the window opened forty minutes later
        // does not still confirm it.
        SmallLibrary lib;
        Fixture f(lib.data);
        auto model = f.model();
        // 38 hours after the clock, far ahead of every clock value this case sets.
        const Date friday = evening1900 + 38h;
        model->setReminder({lib.a}, friday);
        QVERIFY(model->notice().has_value());
        *f.clock = evening1900 + 9min;
        model->dropStaleNotice();
        QVERIFY(model->notice().has_value());
        *f.clock = evening1900 + 41min;
        model->dropStaleNotice();
        QVERIFY(!model->notice());
        QCOMPARE(f.library->data().tab(lib.a.id)->reminderAt, std::optional<Date>(friday)); // the reminder stays
    }

    void theDemoNoticeGoesWithTheLibraryItDescribed_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("a sleep run") << "run";
        QTest::newRow("another program's edit") << "file";
        QTest::newRow("an edit in the window") << "edit";
    }
    void theDemoNoticeGoesWithTheLibraryItDescribed() {
        QFETCH(QString, change);
        Fixture f;
        // As the app makes it: what the library reads from its file arrives through the event loop.
        f.library = std::make_shared<Library>(LibraryStore{(f.dir.path() + "/library.json").toStdString()},
                                              Library::Clock{}, AppModel::libraryPost());
        auto model = f.model();
        model->loadDemoData();
        QTRY_VERIFY(model->notice().has_value());
        QCOMPARE(model->notice(), std::optional<std::string>("Beispiel-Daten geladen: 52 Tabs in 3 Fenstern."));
        if (change == "run") {
            // The sleep run starts at once and takes the demo notice with it; the wait then lets
            // it finish, for up to 60 s.
            model->sleepAllTabs(); // in demo mode, as the load left it
            QVERIFY(model->sleepStage().isRunning());
            QVERIFY(!model->notice());
            QTRY_VERIFY_WITH_TIMEOUT(!model->sleepStage().isRunning(), 60000);
        } else if (change == "file") {
            // As an MCP client's edit reaches the file through the command-line tool.
            LibraryData outside = f.onDisk();
            outside.tabs.edit(0).note = "Vom Werkzeug";
            LibraryStore{(f.dir.path() + "/library.json").toStdString()}.save(outside);
            // QTRY because, with this library, what is read from the file arrives through the
            // event loop.
            model->reloadIfChangedOnDisk();
            QTRY_COMPARE(f.library->data().tabs[0].note, std::string("Vom Werkzeug"));
            QVERIFY(!model->notice());
        } else {
            // An edit in the window leaves the demo as loaded; the notice stays true.
            SavedTab tab = f.library->data().tabs[0];
            tab.note = "Meine Notiz";
            model->save(tab);
            // An edit in the window keeps the demo notice.
            QVERIFY(model->notice().has_value());
        }
    }

    void demoDataFillsAnEmptyFreeText() {
        Fixture f;
        auto model = f.model();
        model->loadDemoData();
        QTRY_VERIFY(model->notice().has_value());
        // An empty free text is filled with the demo's own text, both in memory and in the file.
        QCOMPARE(f.library->data().context.freeText, std::string(DemoData::contextFreeText));
        QCOMPARE(f.onDisk().context.freeText, std::string(DemoData::contextFreeText));
    }

    void contextChangedDuringTheDemoLoadStays() {
        Fixture f;
        auto model = f.model();
        model->loadDemoData();
        // Changed while the demo is still loading; once the load is done the new hour and text
        // must still be there, next to the 52 demo tabs.
        model->updateContext([](UserContext& context) { context.hintHour = 17; context.freeText = "eigener"; });
        QTRY_VERIFY(model->notice().has_value());
        QCOMPARE(f.library->data().context.hintHour, std::int64_t(17));
        QCOMPARE(f.library->data().context.freeText, std::string("eigener"));
        QCOMPARE(f.library->data().tabs.size(), std::size_t(52));
    }

    void regroupingMergesEditsMadeMeanwhile() {
        Fixture f(projectLibrary(4));
        auto model = f.model();
        const SavedTab kept = f.library->data().tabs[0], deleted = f.library->data().tabs[1];
        // Runs in the background while a note is saved and a tab removed. The result keeps the
        // note and the removal (seven tabs less one is six), gives every tab a topic, and no topic
        // lists the removed tab.
        model->regroupTopics();
        SavedTab edited = kept;
        edited.note = "neue Notiz";
        model->save(edited);
        model->remove(deleted);
        QTRY_VERIFY(!f.library->data().topics.empty());
        const LibraryData& data = f.library->data();
        QCOMPARE(data.tab(kept.id)->note, std::string("neue Notiz"));
        QVERIFY(!data.tab(deleted.id));
        QCOMPARE(data.tabs.size(), std::size_t(6));
        for (const Topic& topic : data.topics)
            QVERIFY(std::find(topic.tabIds.begin(), topic.tabIds.end(), deleted.id) == topic.tabIds.end());
        for (const SavedTab& tab : data.tabs) QVERIFY(tab.topicId);
        QVERIFY(model->selection() == SidebarSelection::topic(data.topics.front().id));
        QVERIFY(!model->notice());
    }

    void regroupingAnEmptyLibraryLeavesTheSelection() {
        Fixture f;
        auto model = f.model();
        model->setSelection(SidebarSelection::notes());
        QSignalSpy changes(model.get(), &AppModel::libraryChanged);
        // On an empty library regrouping still reports a change, creates no topics and leaves the
        // selection on notes.
        model->regroupTopics();
        QTRY_VERIFY(changes.count() >= 1);
        QVERIFY(f.library->data().topics.empty());
        QVERIFY(model->selection() == SidebarSelection::notes());
    }

    void emptyingKeepsTheContextAndDemoMode() {
        SmallLibrary lib;
        lib.data.context.folderPaths = {"/p"};
        lib.data.context.freeText = "text";
        lib.data.context.hintsPerDay = 4;
        lib.data.context.hintHour = 11;
        lib.data.lastHintDay = "2026-05-07";
        lib.data.topicsByAI = true;
        lib.data.tabs[0].reminderAt = kobalind::dateNow() + 24h;
        Fixture f(lib.data);
        auto model = f.model();
        Reminders::schedule(lib.data.tabs[0]);
        model->setDemoMode(true);
        model->setSelection(SidebarSelection::topic(lib.topic1));
        // Clears tabs, windows, topics, hints, vectors, the embedder kind, topicsByAI and the day
        // key, but keeps the context and demo mode. The selection returns to all, and the already
        // scheduled reminder stays pending.
        model->clearLibrary();
        const LibraryData& data = f.library->data();
        QVERIFY(data.tabs.empty() && data.windows.empty() && data.topics.empty() && data.hints.empty());
        QVERIFY(data.embeddings.empty());
        QVERIFY(data.embedderKind.empty());
        QVERIFY(!data.topicsByAI);
        QVERIFY(!data.lastHintDay);
        QCOMPARE(data.context, lib.data.context);
        QVERIFY(model->demoMode());
        QVERIFY(model->selection() == SidebarSelection::all());
        QCOMPARE(f.pendingReminders().size(), std::size_t(1)); // stays; a response finds no tab
        QVERIFY(f.onDisk().tabs.empty());
    }

    void workBegunBeforeEmptyingStoresNothing_data() {
        QTest::addColumn<QString>("work");
        QTest::newRow("demo data") << "demo";
        QTest::newRow("regrouping") << "regroup";
        QTest::newRow("daily hint check") << "hints";
        QTest::newRow("sleep run") << "sleep";
    }
    void workBegunBeforeEmptyingStoresNothing() {
        QFETCH(QString, work);
        Fixture f(projectLibrary(3));
        auto model = f.model();
        model->setDemoMode(true); // the sleep run reads the demo snapshot
        if (work == "demo") model->loadDemoData();
        if (work == "regroup") model->regroupTopics();
        if (work == "hints") model->dailyHintCheck();
        if (work == "sleep") model->sleepAllTabs();
        // Attached after the work has started, so it counts only clearLibrary and whatever follows
        // it; exactly one change is expected.
        QSignalSpy changes(model.get(), &AppModel::libraryChanged);
        model->clearLibrary();
        QCOMPARE(changes.count(), 1);
        QVERIFY(model->sleepStage() == SleepStage::idle());
        // Whatever was running finishes on the pool; none of it may reach the emptied library.
        QTest::qWait(1500);
        QCOMPARE(changes.count(), 1);
        QVERIFY(f.library->data().tabs.empty());
        QVERIFY(f.library->data().topics.empty());
        QVERIFY(f.library->data().hints.empty());
        QVERIFY(!f.library->data().lastHintDay);
        QVERIFY(!model->notice());
        QVERIFY(model->sleepStage() == SleepStage::idle());
        QVERIFY(f.onDisk().tabs.empty());
    }

    void contextFolders() {
        Fixture f;
        auto model = f.model();
        QSignalSpy changes(model.get(), &AppModel::libraryChanged);
        model->addContextFolder("/home/u/projekt");
        model->addContextFolder("/home/u/zwei");
        // Three calls give three signals even though the third adds nothing.
        model->addContextFolder("/home/u/projekt"); // already there: unchanged, written all the same
        QCOMPARE(changes.count(), 3);
        QCOMPARE(f.library->data().context.folderPaths, (std::vector<std::string>{"/home/u/projekt", "/home/u/zwei"}));
        // A trailing slash makes a distinct text, so it is stored as a third path.
        model->addContextFolder("/home/u/projekt/"); // another text is another path
        QCOMPARE(f.library->data().context.folderPaths.size(), std::size_t(3));

        // Puts a duplicate in directly; removeContextFolder then removes both equal entries,
        // leaving the other two in their order.
        model->updateContext([](UserContext& context) { context.folderPaths.push_back("/home/u/zwei"); });
        model->removeContextFolder("/home/u/zwei"); // every equal entry
        QCOMPARE(f.library->data().context.folderPaths, (std::vector<std::string>{"/home/u/projekt", "/home/u/projekt/"}));
        QCOMPARE(f.onDisk().context.folderPaths, f.library->data().context.folderPaths);
        QVERIFY(!f.library->data().lastHintDay); // no hint search started
    }

    void contextChanges() {
        Fixture f;
        auto model = f.model();
        model->updateContext([](UserContext& context) {
            // The free text is stored as given, spaces included, and the numbers arrive as 64-bit
            // values.
            context.freeText = "  Umbau der Küche  ";
            context.hintsPerDay = 3;
            context.hintHour = 7;
        });
        const UserContext& context = f.onDisk().context;
        QCOMPARE(context.freeText, std::string("  Umbau der Küche  "));
        QCOMPARE(context.hintsPerDay, std::int64_t(3));
        QCOMPARE(context.hintHour, std::int64_t(7));
    }

    void loginItem() {
        Fixture f;
        auto model = f.model();
        QSignalSpy changed(model.get(), &AppModel::launchAtLoginChanged);
        // One change signal and no notice; the login item records the requests in order, true then
        // false.
        model->setLaunchAtLogin(true);
        QVERIFY(model->launchAtLogin());
        QCOMPARE(changed.count(), 1);
        QVERIFY(!model->notice());
        model->setLaunchAtLogin(false);
        QVERIFY(!model->launchAtLogin());
        QCOMPARE(f.loginItem->requests, (std::vector<bool>{true, false}));
    }

    void loginItemFailureShowsTheErrorAndTheRealStatus() {
        Fixture f;
        // Registered before the model is built, so the model starts with launchAtLogin true. The
        // failing request shows its message and leaves the real status in place.
        f.loginItem->registered = true;
        auto model = f.model();
        QVERIFY(model->launchAtLogin());
        f.loginItem->failWith = "Keine Berechtigung";
        model->setLaunchAtLogin(false);
        QCOMPARE(model->notice(), std::optional<std::string>("Beim Anmelden starten: Keine Berechtigung"));
        QVERIFY(model->launchAtLogin()); // still registered
    }

    void loginItemAwaitingApprovalStaysOffWithoutNotice() {
        Fixture f;
        // A request awaiting approval leaves the status off and shows no notice.
        f.loginItem->awaitsApproval = true;
        auto model = f.model();
        model->setLaunchAtLogin(true);
        QVERIFY(!model->launchAtLogin());
        QVERIFY(!model->notice());
    }

    void loginItemThroughTheAutostartEntry() {
        // The real entry in the test's XDG_CONFIG_HOME, with a write that fails.
        Fixture f;
        AppEnvironment env;
        env.settings = f.settings.get();
        const QString blocked = f.dir.path() + "/no-folder-here";
        // Creates a plain file where the entry's folder should be, so writing the entry inside it
        // must fail. The notice then carries a message after its prefix, and the status stays off.
        QFile(blocked).open(QIODevice::WriteOnly);
        env.loginItem = std::make_shared<AutostartLoginItem>((blocked + "/kobalind.desktop").toStdString());
        AppModel model(f.library, f.embedder, env);
        model.setLaunchAtLogin(true);
        QVERIFY(model.notice().has_value());
        QVERIFY(model.notice()->starts_with("Beim Anmelden starten: "));
        QVERIFY(model.notice()->size() > std::string("Beim Anmelden starten: ").size());
        QVERIFY(!model.launchAtLogin());
    }
};

KOBALIND_APP_TEST_MAIN(AppModelActionsTests, QCoreApplication)
#include "AppModelActionsTests.moc"
