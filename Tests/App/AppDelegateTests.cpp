// The running application: the launch order, notifications at launch, the 200 ms title debounce, the
// 30-second checks, reloading when the app becomes active, and the library window coming back.

#include "ShellFixture.h"

#include "RecordingNotificationCenter.h"
#include "SyntheticLibrary.h"

#include <Kobalind/Services/LoginItem.h>
#include <Kobalind/Services/SingleInstance.h>
#include <Kobalind/Shell/AppDelegate.h>
#include <Kobalind/Shell/SessionEnd.h>
#include <Kobalind/Shell/TrayItem.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/UseCases/Reminders.h>

#include <QApplication>
#include <QProxyStyle>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStyle>
#include <QMenuBar>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;
using namespace std::chrono_literals;

namespace {

// Records what launch asks of the notification centre.
struct RecordingCentre : NotificationCenter {
    std::mutex mutex;
    std::vector<NotificationCategory> categories;
    std::vector<std::string> pending;
    NotificationAuthorization authorizationStatus() override { return NotificationAuthorization::authorized; }
    bool requestAuthorization() override { return true; }
    void setCategories(const std::vector<NotificationCategory>& given) override {
        std::lock_guard lock(mutex);
        categories = given;
    }
    void add(const NotificationRequest& request) override {
        std::lock_guard lock(mutex);
        pending.push_back(request.identifier);
    }
    std::vector<std::string> pendingRequestIdentifiers() override {
        std::lock_guard lock(mutex);
        return pending;
    }
    void removePendingRequests(const std::vector<std::string>& identifiers) override {
        std::lock_guard lock(mutex);
        std::erase_if(pending, [&](const std::string& id) {
            return std::find(identifiers.begin(), identifiers.end(), id) != identifiers.end();
        });
    }
};

SavedTab withReminder(Date at) {
    SavedTab tab = makeTab("https://example.org/" + Uuid::random().string());
    tab.reminderAt = at;
    return tab;
}

// Writes the library file as another program (the command-line tool) would, a little later.
void writeFromOutside(const QString& path, const LibraryData& data) {
    std::this_thread::sleep_for(1100ms); // the file's date must move on by more than the 0.5 s tolerance
    LibraryStore(path.toStdString()).save(data);
}

// The command-line tool's MCP server over the library file, spoken to as a desktop AI client does:
// one JSON-RPC message per line on its standard input and output.
class McpClient {
  public:
    explicit McpClient(const QString& library) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(KOBALIND_CLI_PATH, {"mcp", "--library", library});
        started_ = process_.waitForStarted();
        request("initialize", QJsonObject{{"protocolVersion", "2024-11-05"},
                                          {"capabilities", QJsonObject{}},
                                          {"clientInfo", QJsonObject{{"name", "test"}, {"version", "1"}}}});
        send(QJsonObject{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    }
    ~McpClient() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(30'000)) process_.kill();
    }
    // True when the tool answered without an error.
    bool callTool(const QString& name, const QJsonObject& arguments) {
        const QJsonObject answer = request("tools/call", QJsonObject{{"name", name}, {"arguments", arguments}});
        return answer.contains("result") && !answer["result"].toObject()["isError"].toBool();
    }

  private:
    void send(const QJsonObject& message) {
        process_.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n");
        process_.waitForBytesWritten(30'000);
    }
    QJsonObject request(const QString& method, const QJsonObject& params) {
        const int id = next_++;
        send(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
        while (started_) {
            while (!process_.canReadLine())
                if (!process_.waitForReadyRead(60'000)) return {};
            const QJsonObject answer = QJsonDocument::fromJson(process_.readLine()).object();
            if (answer["id"].toInt() == id) return answer;
        }
        return {};
    }

    QProcess process_;
    bool started_ = false;
    int next_ = 1;
};

QString isoDate(Date date) {
    return QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count(),
                                          Qt::UTC)
        .toString(Qt::ISODate);
}

// The reminder of `id` in the library file as it is on disk now.
std::optional<Date> reminderInFile(const QString& path, const Uuid& id) {
    const LibraryData data = LibraryStore(path.toStdString()).load();
    const SavedTab* tab = data.tab(id);
    return tab ? tab->reminderAt : std::nullopt;
}

// The minute a pending reminder of `id` is due at, none when none is pending.
std::optional<CalendarMinute> pendingMinute(const kobalind::test::RecordingNotificationCenter& centre, const Uuid& id) {
    for (const NotificationRequest& request : centre.pending)
        if (request.identifier == Reminders::reminderIdentifier(id)) return request.deliverAt;
    return std::nullopt;
}

} // namespace

class AppDelegateTests : public QObject {
    Q_OBJECT
  private slots:
    void cleanup();
    void launchRunsInOrder();
    void launchReschedulesOnlyFutureReminders();
    void launchWithoutNotificationsStillCompletes();
    void aBurstOfChangesGivesOneTitleUpdate();
    void tickReloadsCountsAndUpdatesTheTitle();
    void becomingActiveReloads();
    void reopenBringsTheLibraryBack();
    void secondStartDuringTheLoadBringsTheLibraryBack();
    void commandsReachTheirWindows();
    void signalsReachTheMainThread_data();
    void signalsReachTheMainThread();
    void sigtermWritesTheLastChangeAndEndsWithZero();
    void remindersFollowWhatAnotherProgramWrites();
    void windowsAndTheAutostartEntryShowTheMoon();
    void aSignalWhileStartingEndsWithZero_data();
    void aSignalWhileStartingEndsWithZero();
};

void AppDelegateTests::cleanup() { Reminders::setNotificationCenter(nullptr); }

void AppDelegateTests::launchRunsInOrder() {
    ShellFixture fixture;
    QStringList steps;
    AppDelegate::Parts parts = delegateParts(fixture);
    parts.onStep = [&](std::string_view step) { steps << QString::fromUtf8(step.data(), int(step.size())); };
    const auto library = parts.library;
    parts.library = [&, library] {
        steps << "made library";
        return library();
    };
    const auto model = parts.model;
    parts.model = [&, model](std::shared_ptr<Library> l, std::shared_ptr<Embedder> e) {
        steps << "made model";
        return model(std::move(l), std::move(e));
    };
    const auto makeLibraryView = parts.views.library;
    parts.views.library = [&, makeLibraryView](AppModel& m, std::function<void(const QString&)> openChat) {
        steps << "made library view";
        return makeLibraryView(m, std::move(openChat));
    };
    AppDelegate delegate(parts);
    delegate.launch();
    // The first stage only starts the library's read; the rest follows on later turns of the loop.
    QCOMPARE(steps, (QStringList{"library", "made library"}));
    QVERIFY(!delegate.model());
    QVERIFY(!delegate.isLaunched());
    QSignalSpy launched(&delegate, &AppDelegate::launched);
    QCoreApplication::processEvents(); // one turn: one stage
    QCOMPARE(steps.last(), QStringLiteral("mainMenu"));
    QVERIFY(delegate.model() && !delegate.windows()->window(WindowManager::Key::library));
    QTRY_VERIFY(delegate.isLaunched());
    QCOMPARE(launched.count(), 1);
    QCOMPARE(steps, (QStringList{"library", "made library", "appearance", "embedder", "model", "made model", "windows",
                                 "mainMenu", "libraryWindow", "made library view", "showLibrary", "statusItem",
                                 "popover", "notifications", "debounce", "timer", "refreshLiveCount", "updateStatusTitle"}));
    AppWindow* window = delegate.windows()->window(WindowManager::Key::library);
    QVERIFY(window && window->isVisible());
    QVERIFY(window->menuBar());
    QVERIFY(delegate.timer().isActive());
    QCOMPARE(delegate.timer().interval(), 30'000);
    QCOMPARE(delegate.tray()->toolTip(), QStringLiteral("Kobalind"));
    auto* themed = qobject_cast<QProxyStyle*>(QApplication::style());
    QVERIFY(themed);
    QCOMPARE(themed->baseStyle()->name().toLower(), QStringLiteral("fusion"));
}

void AppDelegateTests::launchReschedulesOnlyFutureReminders() {
    const Date now = kobalind::dateNow();
    const SavedTab past = withReminder(now - 2h);
    const SavedTab future = withReminder(now + 48h);
    LibraryData data;
    data.tabs = {past, future, makeTab("https://example.org/none")};
    ShellFixture fixture(data);
    auto centre = std::make_shared<RecordingCentre>();
    centre->pending = {"reminder-" + past.id.string(), "hint-kept"};
    AppDelegate::Parts parts = delegateParts(fixture);
    parts.notifications = [centre] {
        Reminders::setNotificationCenter(centre);
        return centre;
    };
    // What is pending when the stage that registers the category goes on with the next step.
    std::optional<std::vector<std::string>> pendingAfterRegistering;
    parts.onStep = [&](std::string_view step) {
        if (step == "debounce") pendingAfterRegistering = centre->pendingRequestIdentifiers();
    };
    AppDelegate delegate(parts);
    QVERIFY(launchAndWait(delegate));
    QCOMPARE(centre->categories.size(), std::size_t(1));
    QCOMPARE(centre->categories.front().identifier, std::string("KOBALIND_HINT"));
    // Launch does not wait for the rescheduling.
    QCOMPARE(pendingAfterRegistering,
             std::optional(std::vector<std::string>{"reminder-" + past.id.string(), "hint-kept"}));
    QTRY_COMPARE(centre->pendingRequestIdentifiers(),
                 (std::vector<std::string>{"hint-kept", "reminder-" + future.id.string()}));
    // A due reminder is counted in the title at once.
    QCOMPARE(delegate.tray()->title(), QStringLiteral(" ⏰ 1"));
}

void AppDelegateTests::launchWithoutNotificationsStillCompletes() {
    ShellFixture fixture;
    auto centre = std::make_shared<RecordingCentre>();
    qputenv("KOBALIND_NO_NOTIFICATIONS", "");
    AppDelegate::Parts parts = delegateParts(fixture);
    parts.notifications = [centre] {
        Reminders::setNotificationCenter(centre);
        return centre;
    };
    AppDelegate delegate(parts);
    QVERIFY(launchAndWait(delegate));
    qunsetenv("KOBALIND_NO_NOTIFICATIONS");
    QCoreApplication::processEvents();
    QVERIFY(centre->categories.empty());
    QVERIFY(centre->pendingRequestIdentifiers().empty());
    QVERIFY(delegate.windows()->window(WindowManager::Key::library)->isVisible());
}

void AppDelegateTests::aBurstOfChangesGivesOneTitleUpdate() {
    ShellFixture fixture;
    AppDelegate delegate(delegateParts(fixture));
    QVERIFY(launchAndWait(delegate));
    QSignalSpy updates(&delegate.debounce(), &QTimer::timeout);
    QTest::qWait(AppDelegate::debounceMs + 100);
    updates.clear();

    const Date now = kobalind::dateNow();
    for (int i = 0; i < 5; ++i) {
        fixture.library->mutate([&](LibraryData& data) { data.tabs.push_back(withReminder(now - 1min)); });
        delegate.model()->setNotice("Hinweis " + std::to_string(i));
    }
    QCOMPARE(delegate.tray()->title(), QString()); // not before the burst has settled
    QTRY_COMPARE(updates.count(), 1);
    QCOMPARE(delegate.tray()->title(), QStringLiteral(" ⏰ 5"));
    QTest::qWait(AppDelegate::debounceMs + 100);
    QCOMPARE(updates.count(), 1);
}

void AppDelegateTests::tickReloadsCountsAndUpdatesTheTitle() {
    QTemporaryDir browserDir;
    const QString state = browserDir.path() + "/browser.json";
    {
        QFile file(state);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"windows": [{"tabs": [{"url": "https://a.example/"}, {"url": "https://b.example/"}]}]})");
    }
    qputenv("KOBALIND_BROWSER_STATE", state.toUtf8());
    ShellFixture fixture;
    fixture.settings->setValue("safariConnected", true);
    AppDelegate delegate(delegateParts(fixture));
    QVERIFY(launchAndWait(delegate));
    QTRY_COMPARE(delegate.model()->liveTabs(), std::optional<int>(2)); // the one count at launch

    LibraryData outside;
    outside.tabs = {withReminder(kobalind::dateNow() - 1h)};
    writeFromOutside(fixture.libraryPath(), outside);
    {
        QFile file(state);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(R"({"windows": [{"tabs": [{"url": "https://a.example/"}]}]})");
    }
    // The timer's ticks run the checks: make it tick soon.
    delegate.timer().setInterval(50);
    QTRY_COMPARE(fixture.library->data().tabs.size(), std::size_t(1));
    QTRY_COMPARE(delegate.model()->liveTabs(), std::optional<int>(1));
    QTRY_COMPARE(delegate.tray()->title(), QStringLiteral(" ⏰ 1"));
    qunsetenv("KOBALIND_BROWSER_STATE");
}

void AppDelegateTests::becomingActiveReloads() {
    ShellFixture fixture;
    AppDelegate delegate(delegateParts(fixture));
    QVERIFY(launchAndWait(delegate));
    LibraryData outside;
    outside.tabs = {makeTab("https://example.org/from-the-cli")};
    writeFromOutside(fixture.libraryPath(), outside);
    QVERIFY(fixture.library->data().tabs.empty());
    delegate.becameActive();
    fixture.library->flush(); // the file is read on the library's writer thread
    QCOMPARE(fixture.library->data().tabs.size(), std::size_t(1));
}

void AppDelegateTests::reopenBringsTheLibraryBack() {
    ShellFixture fixture;
    AppDelegate delegate(delegateParts(fixture));
    QVERIFY(launchAndWait(delegate));
    AppWindow* library = delegate.windows()->window(WindowManager::Key::library);
    library->close();
    QVERIFY(!library->isVisible());
    delegate.reopen();
    QVERIFY(library->isVisible());
    QCOMPARE(delegate.windows()->window(WindowManager::Key::library), library);
}

// A second start while the library's file is still being read: the first answers at once and brings
// its library window back; nothing of that waits for the load.
void AppDelegateTests::secondStartDuringTheLoadBringsTheLibraryBack() {
    LibraryData data;
    data.tabs = {makeTab("https://example.org/a"), makeTab("https://example.org/b")};
    ShellFixture fixture(data);
    // The store asks its clock once per read: the first read, the launch's, waits until released.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    AppDelegate::Parts parts = delegateParts(fixture);
    parts.library = [&fixture, released] {
        LibraryStore store(fixture.libraryPath().toStdString(), [released] {
            released.wait();
            return kobalind::dateNow();
        });
        return std::make_shared<Library>(std::move(store), Library::Clock{}, AppModel::libraryPost(),
                                         Library::Load::inBackground);
    };
    AppDelegate delegate(parts);
    // Released on every way out, before the delegate's library waits for its read at the end.
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void now() {
            if (!std::exchange(done, true)) promise.set_value();
        }
        ~Release() { now(); }
    } guard{release};

    QTemporaryDir runtime;
    SingleInstance first(runtime.path());
    QCOMPARE(first.claim(), SingleInstance::Outcome::first);
    connect(&first, &SingleInstance::activateRequested, &delegate, &AppDelegate::reopen);
    QVERIFY(first.listen());
    QVERIFY(launchAndWait(delegate));
    AppWindow* window = delegate.windows()->window(WindowManager::Key::library);
    QVERIFY(window && window->isVisible());
    window->close();
    QVERIFY(!window->isVisible());

    SingleInstance second(runtime.path());
    QCOMPARE(second.claim(), SingleInstance::Outcome::otherIsRunning);
    QTRY_VERIFY(window->isVisible());
    QVERIFY(delegate.model()->libraryLoading());
    QVERIFY(delegate.model()->library().data().tabs.empty());

    guard.now();
    QTRY_VERIFY(!delegate.model()->libraryLoading());
    QCOMPARE(delegate.model()->library().data().tabs.size(), std::size_t(2));
    QCOMPARE(delegate.windows()->window(WindowManager::Key::library), window);
}

void AppDelegateTests::commandsReachTheirWindows() {
    ShellFixture fixture;
    AppDelegate delegate(delegateParts(fixture));
    QVERIFY(launchAndWait(delegate));
    delegate.openChat();
    delegate.openContext();
    delegate.openSettings();
    for (auto key : {WindowManager::Key::chat, WindowManager::Key::context, WindowManager::Key::settings})
        QVERIFY(delegate.windows()->window(key)->isVisible());

    // Looking for hints shows the library on the hints list, also when none was found.
    delegate.model()->setSelection(SidebarSelection::all());
    delegate.windows()->window(WindowManager::Key::library)->close();
    delegate.findHints();
    QCOMPARE(delegate.model()->selection(), SidebarSelection::hints());
    QVERIFY(delegate.windows()->window(WindowManager::Key::library)->isVisible());

    // Regrouping brings no window forward.
    delegate.windows()->window(WindowManager::Key::library)->close();
    delegate.regroup();
    QVERIFY(!delegate.windows()->window(WindowManager::Key::library)->isVisible());

    // Loading demo data shows the library at once and switches demo mode on.
    delegate.loadDemo();
    QVERIFY(delegate.windows()->window(WindowManager::Key::library)->isVisible());
}

void AppDelegateTests::signalsReachTheMainThread_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

// The handler only writes into a pipe; the signal arrives as `requested` from the event loop, and
// the process lives on.
void AppDelegateTests::signalsReachTheMainThread() {
    QFETCH(int, signal);
    SessionEnd end;
    QSignalSpy requested(&end, &SessionEnd::requested);
    QCOMPARE(::raise(signal), 0);
    QTRY_COMPARE(requested.count(), 1);
    QCOMPARE(requested.at(0).at(0).toInt(), signal);
}

// The desktop ends the session with SIGTERM: the real program writes the change it has just made,
// ends with status 0 and leaves a whole file. Its change here is the daily hint check of the first
// 30-second tick over 10'000 tabs; SIGTERM follows the moment that change's save begins.
void AppDelegateTests::sigtermWritesTheLastChangeAndEndsWithZero() {
    QTemporaryDir home;
    const std::filesystem::path root = home.path().toStdString();
    const std::filesystem::path folder = root / "data" / "Kobalind";
    const std::filesystem::path file = folder / "library.json";
    LibraryData data = SyntheticLibrary::make(10'000, 7);
    data.context.freeText = "kubernetes cluster upgrade helm charts";
    data.context.folderPaths.clear();
    data.context.hintHour = 0;
    data.lastHintDay.reset();
    SyntheticLibrary::writeTo(file, data);
    std::filesystem::create_directories(root / "runtime");
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_CACHE_HOME", home.path() + "/cache");
    env.insert("XDG_RUNTIME_DIR", home.path() + "/runtime");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("KOBALIND_NO_NOTIFICATIONS", "1");
    env.insert("KOBALIND_NO_AI", "1");
    env.remove("KOBALIND_BROWSER_STATE");
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(KOBALIND_APP_PATH, {});
    QVERIFY(app.waitForStarted());

    // A save writes a temporary file beside the library first (".library.json.XXXXXX"; the lock
    // file ".library.json.lock" stays).
    const auto saving = [&] {
        const std::string prefix = ".library.json.";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(prefix) && name.size() == prefix.size() + 6 && !name.ends_with(".lock")) return true;
        }
        return false;
    };
    QElapsedTimer waited;
    waited.start();
    while (!saving() && app.state() == QProcess::Running && waited.elapsed() < 120'000)
        std::this_thread::sleep_for(1ms);
    QVERIFY2(saving() || LibraryStore(file).load().lastHintDay, "the hint check wrote nothing");
    QCOMPARE(::kill(static_cast<pid_t>(app.processId()), SIGTERM), 0);
    QVERIFY(app.waitForFinished(120'000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);

    const LibraryStore::ReadResult read = LibraryStore(file).read();
    QVERIFY(read.status == LibraryStore::ReadResult::Status::ok);
    QCOMPARE(read.data.tabs.size(), std::size_t{10'000});
    QVERIFY(read.data.lastHintDay.has_value()); // the change made just before the signal
    QVERIFY(!saving());                         // and no temporary file left beside it
}

// The app is the only one here that shows notifications: a reminder that the MCP server sets or moves
// while the app runs is scheduled (or moved) once the app has read the file, and one that another
// program removes is withdrawn. Nothing else is scheduled twice.
void AppDelegateTests::remindersFollowWhatAnotherProgramWrites() {
    const Date now = kobalind::dateNow();
    const SavedTab early = withReminder(now + 48h);
    const SavedTab plain = makeTab("https://example.org/plain");
    LibraryData data;
    data.tabs = {early, plain};
    ShellFixture fixture(data);
    auto centre = std::make_shared<kobalind::test::RecordingNotificationCenter>();
    AppDelegate::Parts parts = delegateParts(fixture);
    // The library as the program makes it: reads and saves report back through the event loop.
    parts.library = [&fixture] {
        return std::make_shared<Library>(LibraryStore{fixture.libraryPath().toStdString()}, Library::Clock{},
                                         AppModel::libraryPost());
    };
    parts.notifications = [centre] {
        Reminders::setNotificationCenter(centre);
        return centre;
    };
    AppDelegate delegate(parts);
    QVERIFY(launchAndWait(delegate));
    QTRY_COMPARE(centre->pendingIdentifiers(), std::vector<std::string>{Reminders::reminderIdentifier(early.id)});
    const std::size_t addedAtLaunch = centre->added.size();

    McpClient mcp(fixture.libraryPath());
    const Date soon = std::chrono::floor<std::chrono::minutes>(now + 2h);
    QVERIFY(mcp.callTool("set_reminder", QJsonObject{{"id", QString::fromStdString(plain.id.string())},
                                                     {"iso_date", isoDate(soon)}}));
    QTRY_COMPARE(reminderInFile(fixture.libraryPath(), plain.id), std::optional<Date>(soon));
    delegate.tick(); // the 30-second check, without waiting for it
    QTRY_COMPARE(pendingMinute(*centre, plain.id), std::optional(Reminders::calendarMinute(soon)));
    QCOMPARE(pendingMinute(*centre, early.id), std::optional(Reminders::calendarMinute(*early.reminderAt)));
    QCOMPARE(centre->added.size(), addedAtLaunch + 1); // the unchanged one was left alone

    // Moved by the server; seen when the app comes to the front.
    const Date later = soon + 3h;
    QVERIFY(mcp.callTool("set_reminder", QJsonObject{{"id", QString::fromStdString(plain.id.string())},
                                                     {"iso_date", isoDate(later)}}));
    QTRY_COMPARE(reminderInFile(fixture.libraryPath(), plain.id), std::optional<Date>(later));
    delegate.becameActive();
    QTRY_COMPARE(pendingMinute(*centre, plain.id), std::optional(Reminders::calendarMinute(later)));

    // Removed by another program that writes the file itself.
    LibraryData outside = LibraryStore(fixture.libraryPath().toStdString()).load();
    outside.tabs.edit(*outside.tabs.find(early.id)).reminderAt.reset();
    LibraryStore(fixture.libraryPath().toStdString()).save(outside);
    delegate.tick();
    QTRY_COMPARE(centre->pendingIdentifiers(), std::vector<std::string>{Reminders::reminderIdentifier(plain.id)});
    QCOMPARE(pendingMinute(*centre, plain.id), std::optional(Reminders::calendarMinute(later)));
}

// Every window and the task list show the app's moon, and the autostart entry's Icon= names a
// picture that is there.
void AppDelegateTests::windowsAndTheAutostartEntryShowTheMoon() {
    ShellFixture fixture;
    AppDelegate delegate(delegateParts(fixture));
    QVERIFY(launchAndWait(delegate));
    QVERIFY(QApplication::windowIcon().availableSizes().contains(QSize(256, 256)));
    AppWindow* library = delegate.windows()->window(WindowManager::Key::library);
    QCOMPARE(library->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());

    AutostartLoginItem entry;
    QCOMPARE(entry.setEnabled(true), std::optional<std::string>());
    QFile file(QString::fromStdString(entry.entryPath()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QString icon;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith("Icon=")) icon = QString::fromUtf8(line.mid(5));
    QVERIFY(QDir::isAbsolutePath(icon));
    const QImage picture(icon);
    QCOMPARE(picture.size(), QSize(256, 256));
    // The moon's disc: petrol at the middle of its left edge.
    QCOMPARE(picture.pixelColor(12, 128).rgb(), qRgb(14, 91, 91));
    QCOMPARE(entry.setEnabled(false), std::optional<std::string>());
}

void AppDelegateTests::aSignalWhileStartingEndsWithZero_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

// A signal that comes before the app has built anything: the program is started with the signal
// blocked and gets it at once, so it is pending from the first instruction on, whenever the program
// gets there. It must end the app as a later one does, with status 0, not by the signal.
void AppDelegateTests::aSignalWhileStartingEndsWithZero() {
    QFETCH(int, signal);
    QTemporaryDir home;
    QDir(home.path()).mkpath("runtime");
    QFile::setPermissions(home.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_CACHE_HOME", home.path() + "/cache");
    env.insert("XDG_RUNTIME_DIR", home.path() + "/runtime");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("KOBALIND_NO_NOTIFICATIONS", "1");
    env.insert("KOBALIND_NO_AI", "1");
    env.remove("KOBALIND_BROWSER_STATE");
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.setChildProcessModifier([signal] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, signal);
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    });
    app.start(KOBALIND_APP_PATH, {});
    QVERIFY(app.waitForStarted());
    QCOMPARE(::kill(static_cast<pid_t>(app.processId()), signal), 0);
    QVERIFY2(app.waitForFinished(120'000), "the app did not end on the signal");
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
}

KOBALIND_APP_TEST_MAIN(AppDelegateTests, QApplication)
#include "AppDelegateTests.moc"
