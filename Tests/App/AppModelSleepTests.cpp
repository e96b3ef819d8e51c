// The app model's browser side: connecting, the live count, and the sleep run as the popover starts
// and cancels it. The browser is the simulated one; nothing here opens a real browser.

#include "AppModelFixture.h"

#include <KobalindCore/Platform/BrowserLink.h>
#include <KobalindCore/AI/AI.h>
#include <KobalindCore/Platform/DesktopWorkspace.h>
#include <KobalindCore/Platform/RunningApplications.h>
#include <KobalindCore/Platform/BrowserEngine.h>
#include <KobalindCore/UseCases/BrowserBridge.h>
#include <KobalindCore/Values/DemoData.h>
#include <KobalindCore/System/CoreEnvironment.h>

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <variant>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;
using nlohmann::json;

namespace {

const std::string notConnected =
    "Verbinde zuerst den Browser (Knopf \xC2\xAB" "Browser verbinden\xC2\xBB) oder schalte im Men\xC3\xBC Hilfe den Demo-Modus ein.";
const std::string notRunningLong = BrowserError::notRunning().errorDescription();
// What the link says while no browser answers: what is missing and the step that mends it.
const std::string noBrowser = browserlink::LinkGap{browserlink::LinkGap::Missing::browser, {}}.sentence();

std::string kind(const SleepStage& stage) {
    static const char* const names[] = {"idle", "reading", "fetching", "summarizing", "grouping", "closing", "done", "failed"};
    return names[stage.value.index()];
}

// Every stage the model publishes, in order.
struct StageLog {
    std::vector<SleepStage> stages;
    explicit StageLog(AppModel& model) {
        QObject::connect(&model, &AppModel::sleepStageChanged, &model, [this, &model] { stages.push_back(model.sleepStage()); });
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const SleepStage& s : stages)
            if (out.empty() || out.back() != kind(s)) out.push_back(kind(s));
        return out;
    }
};

// A browser that answers only once the test lets it: its running check (which reads a state file or
// waits for the extension's host) waits while held, and notes a question asked on the main thread
// (answered at once there, so that a model that asks there is caught instead of hanging). It has five
// tabs in two windows and runs until told otherwise.
class HeldBrowser final : public BrowserEngine, public RunningApplications {
  public:
    bool isRunning(std::string_view) const override {
        std::unique_lock lock(mutex_);
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            askedOnMainThread_ = true;
        else
            changed_.wait(lock, [&] { return !held_; });
        return running_;
    }
    BrowserAnswer<BrowserTabCount> countTabs() override {
        noteCall("count");
        return BrowserTabCount{5, 2};
    }
    BrowserAnswer<std::vector<BrowserWindow>> listWindows() override { return unexpected("list"); }
    BrowserAnswer<ClosedTabs> closeTabs(const TabChooser&) override { return unexpected("close"); }
    BrowserAnswer<std::vector<OpenedWindow>> open(const std::vector<WindowToOpen>&) override { return unexpected("open"); }

    void hold() { set([&] { held_ = true; }); }
    void release() { set([&] { held_ = false; }); }
    void setRunning(bool running) { set([&] { running_ = running; }); }
    bool askedOnMainThread() const {
        std::lock_guard lock(mutex_);
        return askedOnMainThread_;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void noteCall(const char* call) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(call);
    }
    BrowserFailure unexpected(const char* call) {
        noteCall(call);
        return BrowserFailure::failed(-2700, "Diesen Aufruf erwartet der Test nicht.");
    }

    template <class Change>
    void set(Change change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool askedOnMainThread_ = false;
    bool held_ = false;
    bool running_ = true;
    std::vector<std::string> calls_;
};

void runToEnd(AppModel& model) {
    QTRY_VERIFY_WITH_TIMEOUT(!model.sleepStage().isRunning(), 60000);
    AppModelProbe::waitForBackgroundWork(model);
}

} // namespace

Q_DECLARE_METATYPE(SleepOptions)

class AppModelSleepTests : public QObject {
    Q_OBJECT
  private slots:
    void init() { CoreEnvironment::set({.languageModelOff = true}); }

    // Connection and live count.
    void connectWithoutBrowserShowsTheLongMessage();
    void connectCountsStoresAndLeavesDemoMode();
    void connectRefusedStaysUnconnected();
    void refreshFollowsTheBrowser();
    void refreshIsSilentWhileNotConnectedOrBusy();
    void countStartedBeforeClosingIsDropped();
    void theBrowserIsAskedOffTheMainThread();

    // Sleep runs.
    void checksBeforeARunUseTheExactTexts();
    void stagesOfARunInEachMode_data();
    void stagesOfARunInEachMode();
    void secondPressWhileBusyStartsNothing();
    void cancelAtEachStage_data();
    void cancelAtEachStage();
    void editsDuringEachStepAreKept();
    void newRunAfterDoneOrFailed();
    void demoDataCannotBeLoadedWhileARunIsBusy();
    void aRunClosesOnlyTabsTheLibraryHolds_data();
    void aRunClosesOnlyTabsTheLibraryHolds();
    void theBrowserMessageGoesWhenItNoLongerHolds_data();
    void theBrowserMessageGoesWhenItNoLongerHolds();
    void theBrowserIsCountedAgainAfterARun();
};

void AppModelSleepTests::theBrowserMessageGoesWhenItNoLongerHolds_data() {
    QTest::addColumn<bool>("demo");
    QTest::newRow("demo mode switched on") << true;
    QTest::newRow("a run went through") << false;
}

// "Der Browser ist nicht geöffnet" says nothing true once demo mode stands in for the browser, nor after
// a run that has just worked: the popover's red line goes then.
void AppModelSleepTests::theBrowserMessageGoesWhenItNoLongerHolds() {
    QFETCH(bool, demo);
    ModelFixture f;
    auto model = f.model();
    model->connectBrowser();
    AppModelProbe::waitForBackgroundWork(*model);
    QCOMPARE(model->browserMessage(), std::optional<std::string>(noBrowser));
    if (demo) model->setDemoMode(true);
    else model->setSleepStage(SleepStage::done(SleepStats{}));
    QVERIFY(!model->browserMessage());
    // Switching demo mode off, or the run's card going, brings nothing back by itself.
    model->setDemoMode(false);
    model->setSleepStage(SleepStage::idle());
    QVERIFY(!model->browserMessage());
}

// MARK: - Connection

void AppModelSleepTests::connectWithoutBrowserShowsTheLongMessage() {
    ModelFixture f;
    auto model = f.model();
    model->connectBrowser(); // no state file: the browser is not open
    AppModelProbe::waitForBackgroundWork(*model);
    QCOMPARE(model->browserMessage(), std::optional<std::string>(noBrowser));
    QVERIFY(!model->browserConnected());
    QVERIFY(!model->liveTabs());
    QVERIFY(!f.stored("safariConnected").isValid());

    // Once it runs, the message goes at once and the count connects.
    f.writeThreeTabs();
    model->connectBrowser();
    QVERIFY(!model->browserMessage());
    QTRY_VERIFY(model->browserConnected());
    QCOMPARE(model->liveTabs(), std::optional<int>(3));
    QCOMPARE(model->liveWindows(), std::optional<int>(2));
}

void AppModelSleepTests::connectCountsStoresAndLeavesDemoMode() {
    ModelFixture f;
    f.writeThreeTabs();
    auto model = f.model();
    model->setDemoMode(true);
    model->connectBrowser();
    QTRY_VERIFY(model->browserConnected());
    QVERIFY(!model->demoMode());
    QCOMPARE(f.stored("safariConnected").toBool(), true);
    QCOMPARE(f.stored("demoMode").toBool(), false);
    QCOMPARE(model->liveTabs(), std::optional<int>(3));
}

void AppModelSleepTests::connectRefusedStaysUnconnected() {
    ModelFixture f;
    f.writeBrowser({{"windows", {{{"tabs", {{{"url", "https://a.example/"}}}}}}}, {"failWith", {{"number", -1743}}}});
    auto model = f.model();
    model->setDemoMode(true);
    model->connectBrowser();
    QTRY_VERIFY(model->browserMessage().has_value());
    QCOMPARE(*model->browserMessage(), BrowserError::permissionDenied().errorDescription());
    QVERIFY(!model->browserConnected());
    QVERIFY(model->demoMode());
    QVERIFY(!model->liveTabs());
}

void AppModelSleepTests::refreshFollowsTheBrowser() {
    ModelFixture f;
    f.writeThreeTabs();
    f.settings->setValue("safariConnected", true);
    auto model = f.model();
    model->refreshLiveCount();
    QTRY_COMPARE(model->liveTabs(), std::optional<int>(3));

    json state = f.readBrowser();
    state["running"] = false;
    f.writeBrowser(state);
    model->refreshLiveCount();
    AppModelProbe::waitForBackgroundWork(*model);
    QVERIFY(!model->liveTabs());
    QVERIFY(!model->liveWindows());
    QCOMPARE(model->browserMessage(), std::optional<std::string>(noBrowser));

    state["running"] = true;
    state["failWith"] = {{"number", -1712}, {"message", "Zeit abgelaufen"}};
    f.writeBrowser(state);
    model->refreshLiveCount();
    QTRY_COMPARE(model->browserMessage(), std::optional<std::string>(BrowserError::scriptFailed(-1712, "Zeit abgelaufen").errorDescription()));
    QVERIFY(!model->liveTabs()); // a failed count keeps the counts as they were

    state.erase("failWith");
    f.writeBrowser(state);
    model->refreshLiveCount();
    QTRY_COMPARE(model->liveTabs(), std::optional<int>(3));
    QVERIFY(!model->browserMessage());
}

void AppModelSleepTests::refreshIsSilentWhileNotConnectedOrBusy() {
    ModelFixture f;
    // Every script would fail: a sent script would leave its message.
    f.writeBrowser({{"windows", {{{"tabs", {{{"url", "https://a.example/"}}}}}}}, {"failWith", {{"number", -1743}, {"scripts", {"count"}}}}});
    auto model = f.model();
    model->refreshLiveCount();
    AppModelProbe::waitForBackgroundWork(*model);
    QVERIFY(!model->browserMessage());

    model->setBrowserConnected(true);
    model->setSleepStage(SleepStage::grouping()); // as during a run
    model->refreshLiveCount();
    AppModelProbe::waitForBackgroundWork(*model);
    QVERIFY(!model->browserMessage());

    model->setSleepStage(SleepStage::done(SleepStats{}));
    model->refreshLiveCount();
    QTRY_VERIFY(model->browserMessage().has_value());
}

// A count that began before a run closed its tabs arrives after the lowered count: it must not
// bring the old number back.
void AppModelSleepTests::countStartedBeforeClosingIsDropped() {
    ModelFixture f;
    f.writeThreeTabs();
    f.settings->setValue("safariConnected", true);
    SleepOptions options;
    options.saveContent = false;
    f.settings->setValue("sleepOptions", QByteArray::fromStdString(options.encode()));
    auto model = f.model();
    model->refreshLiveCount();
    QTRY_COMPARE(model->liveTabs(), std::optional<int>(3));

    // The next count is held back after it has counted, until the run has lowered the count.
    std::mutex mutex;
    std::condition_variable released;
    bool lowered = false;
    std::atomic<bool> counted{false};
    AppModelProbe::d(*model).browser.afterCount = [&] {
        counted = true;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return lowered; });
    };
    model->refreshLiveCount();
    QTRY_VERIFY(counted.load());
    model->sleepAllTabs();
    QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<SleepStage::Done>(model->sleepStage().value), 60000);
    QCOMPARE(model->liveTabs(), std::optional<int>(0));
    {
        std::lock_guard lock(mutex);
        lowered = true;
    }
    released.notify_all();
    AppModelProbe::waitForBackgroundWork(*model);
    QCOMPARE(model->liveTabs(), std::optional<int>(0));
    QCOMPARE(f.openTabs(), std::size_t{0});
}

// Whether the browser runs and how many tabs it has may take long to find out (a huge state file, a
// browser host that is slow to answer). Every such question goes to the pool: the model's call
// returns at once, and the answer is published when the browser gives it.
void AppModelSleepTests::theBrowserIsAskedOffTheMainThread() {
    ModelFixture f;
    auto browser = std::make_shared<HeldBrowser>();
    AppEnvironment env;
    env.settings = f.settings.get();
    env.bridge = std::make_shared<BrowserBridge>(browser, browser, std::make_shared<DesktopWorkspace>(nullptr, ""));
    AppModel model(f.library, f.embedder, env);
    StageLog log(model);
    // A failed check must not leave the model's pool waiting for the browser at the end.
    const std::shared_ptr<void> releaseAtEnd(nullptr, [&](void*) { browser->release(); });

    browser->hold();
    model.connectBrowser();
    QVERIFY2(!browser->askedOnMainThread(), "connecting asked the browser on the main thread");
    QVERIFY(!model.browserConnected());
    QVERIFY(!model.liveTabs());
    browser->release();
    AppModelProbe::waitForBackgroundWork(model);
    QVERIFY(model.browserConnected());
    QCOMPARE(model.liveTabs(), std::optional<int>(5));
    QCOMPARE(model.liveWindows(), std::optional<int>(2));

    browser->hold();
    browser->setRunning(false);
    model.refreshLiveCount();
    QVERIFY2(!browser->askedOnMainThread(), "the live count asked the browser on the main thread");
    QCOMPARE(model.liveTabs(), std::optional<int>(5)); // the answer is still to come
    browser->release();
    AppModelProbe::waitForBackgroundWork(model);
    QVERIFY(!model.liveTabs());
    QCOMPARE(model.browserMessage(), std::optional<std::string>(noBrowser));

    browser->hold();
    model.sleepAllTabs();
    QVERIFY2(!browser->askedOnMainThread(), "the sleep run asked the browser on the main thread");
    QCOMPARE(model.sleepStage(), SleepStage::reading());
    browser->release();
    runToEnd(model);
    QCOMPARE(model.sleepStage(), SleepStage::failed(notRunningLong));
    QCOMPARE(log.kinds(), (std::vector<std::string>{"reading", "failed"}));
    QVERIFY(f.library->data().tabs.empty());
    QCOMPARE(browser->calls(), (std::vector<std::string>{"count"})); // no call while not running
}

// MARK: - Sleep runs

void AppModelSleepTests::checksBeforeARunUseTheExactTexts() {
    ModelFixture f;
    auto model = f.model();
    model->sleepAllTabs();
    QCOMPARE(model->sleepStage(), SleepStage::failed(notConnected));

    model->setBrowserConnected(true);
    model->sleepAllTabs(); // no state file: not running, which the run's reading step finds out
    runToEnd(*model);
    QCOMPARE(model->sleepStage(), SleepStage::failed(notRunningLong));
    QVERIFY(f.library->data().tabs.empty());

    f.writeBrowser({{"windows", {{{"tabs", {{{"url", "about:blank"}}, {{"url", "favorites://"}}}}}}}});
    model->sleepAllTabs();
    QCOMPARE(model->sleepStage(), SleepStage::reading());
    runToEnd(*model);
    QCOMPARE(model->sleepStage(), SleepStage::failed("Im Browser ist gerade kein Tab offen."));
    QVERIFY(f.library->data().tabs.empty());
}

void AppModelSleepTests::stagesOfARunInEachMode_data() {
    QTest::addColumn<bool>("demo");
    QTest::addColumn<bool>("saveContent");
    QTest::addColumn<bool>("sortByTopic");
    QTest::addColumn<QStringList>("kinds");
    QTest::newRow("downloads") << false << true << true
                               << QStringList{"reading", "fetching", "summarizing", "grouping", "closing", "done"};
    QTest::newRow("no downloads") << false << false << true << QStringList{"reading", "summarizing", "grouping", "closing", "done"};
    QTest::newRow("no topics") << false << false << false << QStringList{"reading", "summarizing", "grouping", "closing", "done"};
    QTest::newRow("demo") << true << true << true << QStringList{"reading", "summarizing", "grouping", "done"};
}

void AppModelSleepTests::stagesOfARunInEachMode() {
    QFETCH(bool, demo);
    QFETCH(bool, saveContent);
    QFETCH(bool, sortByTopic);
    QFETCH(QStringList, kinds);
    ModelFixture f;
    f.writeThreeTabs();
    auto model = f.model();
    model->setBrowserConnected(!demo);
    model->setDemoMode(demo);
    SleepOptions options;
    options.saveContent = saveContent;
    options.sortByTopic = sortByTopic;
    model->setOptions(options);
    model->refreshLiveCount();
    QTRY_VERIFY(demo || model->liveTabs().has_value());
    const auto liveBefore = model->liveTabs();
    StageLog log(*model);
    QSignalSpy selection(model.get(), &AppModel::selectionChanged);

    model->sleepAllTabs();
    runToEnd(*model);

    QStringList seen;
    for (const std::string& k : log.kinds()) seen << QString::fromStdString(k);
    QCOMPARE(seen, kinds);
    const auto* done = std::get_if<SleepStage::Done>(&model->sleepStage().value);
    QVERIFY(done);
    QCOMPARE(done->stats.tabs, demo ? 52 : 3);
    QCOMPARE(done->stats.groups, demo ? 3 : 2);
    QCOMPARE(done->stats.newTabs, demo ? 52 : 3);
    QCOMPARE(done->stats.closed, demo ? 0 : 3);
    QCOMPARE(f.openTabs(), demo ? std::size_t{3} : std::size_t{0});
    // The count falls by the tabs closed; a demo run leaves it alone.
    QCOMPARE(model->liveTabs(), demo ? liveBefore : std::optional<int>(0));
    // The library window turns to the first topic when there is one.
    const LibraryData& data = f.library->data();
    QCOMPARE(data.topics.empty(), !sortByTopic);
    if (sortByTopic) {
        QVERIFY(model->selection() == SidebarSelection::topic(data.topics.front().id));
        QCOMPARE(selection.count(), 1);
    } else {
        QVERIFY(model->selection() == SidebarSelection::all());
        QCOMPARE(selection.count(), 0);
    }
    // The progress of the summaries counts every new tab.
    const SleepStage lastSummary = *std::find_if(log.stages.rbegin(), log.stages.rend(),
                                                 [](const SleepStage& s) { return kind(s) == "summarizing"; });
    QCOMPARE(lastSummary, SleepStage::summarizing(demo ? 52 : 3, demo ? 52 : 3));
}

void AppModelSleepTests::secondPressWhileBusyStartsNothing() {
    ModelFixture f;
    auto model = f.model();
    model->setDemoMode(true);
    int runs = 0;
    AppModelProbe::d(*model).sleep.configure = [&](SleepRun&) { ++runs; };
    model->sleepAllTabs();
    model->sleepAllTabs();
    QCOMPARE(model->sleepStage(), SleepStage::reading());
    runToEnd(*model);
    QCOMPARE(runs, 1);
    QCOMPARE(f.library->data().tabs.size(), std::size_t{52});
}

void AppModelSleepTests::cancelAtEachStage_data() {
    QTest::addColumn<QString>("at");
    for (const char* stage : {"reading", "fetching", "summarizing", "grouping", "closing"}) QTest::newRow(stage) << stage;
}

void AppModelSleepTests::cancelAtEachStage() {
    QFETCH(QString, at);
    ModelFixture f;
    f.writeThreeTabs();
    auto model = f.model();
    model->setBrowserConnected(true);
    model->refreshLiveCount();
    QTRY_COMPARE(model->liveTabs(), std::optional<int>(3));
    StageLog log(*model);
    QSignalSpy selection(model.get(), &AppModel::selectionChanged);
    bool cancelled = false;
    QObject::connect(model.get(), &AppModel::sleepStageChanged, model.get(), [&] {
        if (!cancelled && kind(model->sleepStage()) == at.toStdString()) {
            cancelled = true;
            model->cancelSleep();
        }
    });
    model->sleepAllTabs();
    QTRY_VERIFY_WITH_TIMEOUT(cancelled, 60000);
    AppModelProbe::waitForBackgroundWork(*model);

    QCOMPARE(model->sleepStage(), SleepStage::idle());
    QVERIFY(log.stages.size() >= 2);
    QCOMPARE(log.stages.back(), SleepStage::idle());
    QCOMPARE(QString::fromStdString(kind(log.stages[log.stages.size() - 2])), at); // nothing after the cancel
    QCOMPARE(selection.count(), 0);
    const bool closing = at == "closing";
    QCOMPARE(f.openTabs(), closing ? std::size_t{0} : std::size_t{3});
    // A closing script that had started has closed its tabs, and the count says so.
    QCOMPARE(model->liveTabs(), std::optional<int>(closing ? 0 : 3));
    QCOMPARE(f.library->data().tabs.size(), at == "reading" ? std::size_t{0} : std::size_t{3});
    // A new run can start at once.
    model->setDemoMode(true);
    model->sleepAllTabs();
    QCOMPARE(model->sleepStage(), SleepStage::reading());
    runToEnd(*model);
    QVERIFY(std::holds_alternative<SleepStage::Done>(model->sleepStage().value));
}

// The user keeps working in the library window while a run goes on; every change survives.
void AppModelSleepTests::editsDuringEachStepAreKept() {
    LibraryData start;
    SavedTab old = SavedTab::make(Uuid::random(), "https://alt.example/", "Alt", std::nullopt, at(1'700'000'000), Uuid::random());
    start.tabs = {old};
    ModelFixture f(start);
    f.writeThreeTabs();
    auto model = f.model();
    model->setBrowserConnected(true);
    std::map<std::string, std::string> notes;
    QObject::connect(model.get(), &AppModel::sleepStageChanged, model.get(), [&] {
        const std::string k = kind(model->sleepStage());
        if (k == "done" || k == "idle" || notes.count(k)) return;
        // A note on the old tab and one on the newest tab there is, per stage.
        notes[k] = "Notiz " + k;
        f.library->updateTab(old.id, [&](SavedTab& t) { t.note += notes[k] + ";"; });
        if (f.library->data().tabs.size() > 1)
            f.library->updateTab(f.library->data().tabs.back().id, [&](SavedTab& t) { t.projectTags.push_back(k); });
        if (k == "summarizing") f.library->updateTab(old.id, [&](SavedTab& t) { t.readAt = at(1'778'000'000); });
    });
    model->sleepAllTabs();
    runToEnd(*model);
    QVERIFY(std::holds_alternative<SleepStage::Done>(model->sleepStage().value));

    const LibraryData& data = f.library->data();
    QCOMPARE(data.tabs.size(), std::size_t{4});
    QCOMPARE(data.tabs[0].note, std::string("Notiz reading;Notiz fetching;Notiz summarizing;Notiz grouping;Notiz closing;"));
    QCOMPARE(data.tabs[0].readAt, std::optional<Date>(at(1'778'000'000)));
    QCOMPARE(data.tabs[3].projectTags, (std::vector<std::string>{"fetching", "summarizing", "grouping", "closing"}));
    for (std::size_t i = 1; i < 4; ++i) QVERIFY(!data.tabs[i].summary.empty());
    // And the file says the same.
    f.library->flush();
    const LibraryData onDisk = LibraryStore{f.libraryFile}.load();
    QCOMPARE(onDisk.tabs, data.tabs);
}

void AppModelSleepTests::newRunAfterDoneOrFailed() {
    ModelFixture f;
    auto model = f.model();
    model->sleepAllTabs();
    QVERIFY(kind(model->sleepStage()) == "failed");
    model->setDemoMode(true);
    model->sleepAllTabs();
    QCOMPARE(model->sleepStage(), SleepStage::reading());
    runToEnd(*model);
    QVERIFY(kind(model->sleepStage()) == "done");
    model->sleepAllTabs();
    QCOMPARE(model->sleepStage(), SleepStage::reading());
    runToEnd(*model);
    const auto* done = std::get_if<SleepStage::Done>(&model->sleepStage().value);
    QVERIFY(done);
    QCOMPARE(done->stats.newTabs, 0); // every demo tab was saved by the first run
    QCOMPARE(f.library->data().tabs.size(), std::size_t{52});
}

// Demo data replaces every saved tab, also those a run has just stored and is about to close: while
// a run is busy it cannot be loaded, and the run ends with its own tabs saved.
void AppModelSleepTests::demoDataCannotBeLoadedWhileARunIsBusy() {
    ModelFixture f;
    f.writeThreeTabs();
    auto model = f.model();
    model->setBrowserConnected(true);
    QVERIFY(model->canLoadDemoData());
    std::vector<bool> couldLoad; // asked at every stage of the run, and tried
    QObject::connect(model.get(), &AppModel::sleepStageChanged, model.get(), [&] {
        if (!model->sleepStage().isRunning()) return;
        couldLoad.push_back(model->canLoadDemoData());
        model->loadDemoData();
    });
    model->sleepAllTabs();
    runToEnd(*model);

    const auto* done = std::get_if<SleepStage::Done>(&model->sleepStage().value);
    QVERIFY(done);
    QVERIFY(couldLoad.size() >= 4);
    QVERIFY(std::none_of(couldLoad.begin(), couldLoad.end(), [](bool can) { return can; }));
    QCOMPARE(f.library->data().tabs.size(), std::size_t{3}); // the run's tabs, and no demo tab
    QVERIFY(!model->demoMode());
    QCOMPARE(f.openTabs(), std::size_t{0});
    QVERIFY(model->canLoadDemoData()); // once the run has ended
}

// The closing step closes only the tabs the library holds at that moment: a tab deleted meanwhile,
// or a whole library replaced meanwhile (demo data, another program's file), stays open in the
// browser instead of being lost from both.
void AppModelSleepTests::aRunClosesOnlyTabsTheLibraryHolds_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("leftOpen");
    QTest::newRow("nothing changed") << "none" << 0;
    QTest::newRow("one tab deleted") << "delete" << 1;
    QTest::newRow("library replaced") << "replace" << 3;
}

void AppModelSleepTests::aRunClosesOnlyTabsTheLibraryHolds() {
    QFETCH(QString, change);
    QFETCH(int, leftOpen);
    ModelFixture f;
    f.writeThreeTabs();
    auto model = f.model();
    model->setBrowserConnected(true);
    bool changed = false;
    QObject::connect(model.get(), &AppModel::sleepStageChanged, model.get(), [&] {
        if (changed || kind(model->sleepStage()) != "grouping") return;
        changed = true;
        if (change == "delete") {
            for (const SavedTab& tab : f.library->data().tabs)
                if (tab.url.ends_with("/kaffee")) {
                    model->remove(tab);
                    break;
                }
        } else if (change == "replace") {
            f.library->replace(DemoData::library(f.clock));
        }
    });
    model->sleepAllTabs();
    runToEnd(*model);

    QVERIFY(changed);
    const auto* done = std::get_if<SleepStage::Done>(&model->sleepStage().value);
    QVERIFY(done);
    QCOMPARE(f.openTabs(), static_cast<std::size_t>(leftOpen));
    QCOMPARE(done->stats.closed, std::int64_t{3 - leftOpen});
}

// Closing takes windows with their last tab and leaves some tabs open (here one the app could not
// open again): the popover's "N Tabs in M Fenstern" must be the browser's, not the count before
// lowered by the tabs closed.
void AppModelSleepTests::theBrowserIsCountedAgainAfterARun() {
    ModelFixture f;
    f.writeBrowser({{"windows",
                     {{{"tabs", {{{"url", "http://127.0.0.1:9/reise"}, {"name", "Reise"}},
                                 {{"url", "http://127.0.0.1:9/kamera"}, {"name", "Kamera"}}}}},
                      {{"tabs", {{{"url", "http://127.0.0.1:9/kaffee"}, {"name", "Kaffee"}}}}},
                      {{"tabs", {{{"url", "file:///home/anna/liste.txt"}, {"name", "Liste"}}}}}}}});
    auto model = f.model();
    model->setBrowserConnected(true);
    SleepOptions options;
    options.saveContent = false;
    model->setOptions(options);
    model->refreshLiveCount();
    QTRY_COMPARE(model->liveWindows(), std::optional<int>(3));
    model->sleepAllTabs();
    runToEnd(*model);

    const auto* done = std::get_if<SleepStage::Done>(&model->sleepStage().value);
    QVERIFY(done);
    QCOMPARE(model->sleepStage().label().ends_with(". 1 Tab bleibt offen"), true);
    QCOMPARE(f.openTabs(), std::size_t{1});
    QTRY_COMPARE(model->liveWindows(), std::optional<int>(1));
    QCOMPARE(model->liveTabs(), std::optional<int>(1));
}

KOBALIND_APP_TEST_MAIN(AppModelSleepTests, QCoreApplication)
#include "AppModelSleepTests.moc"
