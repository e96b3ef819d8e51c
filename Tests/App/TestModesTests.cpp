// The two test modes as a user starts them: `Kobalind --sleeptest` and `Kobalind --snapshot [folder]`.
// Their printed lines and status, the images, the folders they use and remove, and that the user's own
// library and stored settings stay exactly as they were. Also the wait that gives up on a step.

#include "AppTestEnvironment.h"

#include <Kobalind/Shell/TestModeSupport.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace kobalind::app;
using namespace std::chrono_literals;

namespace {

// A user's home with a library and settings of its own, and a private temporary folder.
struct Home {
    // Declared first because the paths below are built from it, and members are initialised in
    // declaration order. Removing the temporary dir on destruction removes the whole fake home.
    QTemporaryDir dir;
    QString home = dir.path() + "/home";
    QString tmp = dir.path() + "/tmp";
    QString library = home + "/.local/share/Kobalind/library.json";
    QString settings = home + "/.config/Kobalind/Kobalind.conf";

    // Creates the temporary folder and the parents of both files, and writes an empty library with
    // four empty lists. No settings file is written unless a test asks for one.
    Home() {
        QDir().mkpath(tmp);
        QDir().mkpath(QFileInfo(library).path());
        QDir().mkpath(QFileInfo(settings).path());
        QFile file(library);
        file.open(QIODevice::WriteOnly);
        file.write(R"({"tabs":[],"windows":[],"topics":[],"hints":[]})");
    }

    void writeSettings(const QByteArray& text) const {
        QFile file(settings);
        // Truncate ensures a shorter text fully replaces an earlier one.
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(text);
    }

    static QByteArray bytes(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    }

    struct Run {
        // -1 marks a run that crashed or did not end normally.
        int status = -1;
        QStringList lines;
        QString errors;
    };

    Run start(const QStringList& arguments) const {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // HOME, the XDG folders and TMPDIR all point into the fake home, so the real user's
        // library, settings and temporary folder stay untouched.
        env.insert("HOME", home);
        env.insert("XDG_DATA_HOME", home + "/.local/share");
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("TMPDIR", tmp);
        env.insert("KOBALIND_NO_AI", "1");
        env.remove("QT_QPA_PLATFORM"); // the modes choose offscreen themselves
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("KOBALIND_BROWSER_STATE");
        process.setProcessEnvironment(env);
        // Relative snapshot folders resolve against the temporary dir.
        process.setWorkingDirectory(dir.path());
        process.start(KOBALIND_APP_PATH, arguments);
        // The run gets up to 240 seconds to finish.
        process.waitForFinished(240000);
        Run run;
        run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        // Standard output is split into lines with empty ones dropped, so a trailing newline adds
        // no line.
        run.lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        run.errors = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    // Work folders the modes leave behind in the temporary folder.
    QStringList leftovers() const {
        return QDir(tmp).entryList({"kobalind-snapshot-*", "kobalind-sleeptest-*"}, QDir::AllEntries | QDir::NoDotAndDotDot);
    }
};

// Checks the five images and the six lines of a screenshot run into `folder`.
void checkSnapshot(const Home::Run& run, const QString& folder) {
    QVERIFY2(run.status == 0, qPrintable(run.errors));
    QCOMPARE(run.lines.size(), 6);
    // The first two images have fixed sizes. The next three are matched by pattern, and their
    // printed sizes are collected in file order.
    QCOMPARE(run.lines[0], QStringLiteral("[snapshot] 01_bibliothek.png 1180×720 pt"));
    QCOMPARE(run.lines[1], QStringLiteral("[snapshot] 02_chat.png 820×760 pt"));
    const QRegularExpression fitted(QStringLiteral("^\\[snapshot\\] (0[345]_[a-z]+\\.png) (\\d+)×(\\d+) pt$"));
    const QStringList names{"03_notiz.png", "04_kontext.png", "05_menue.png"};
    QList<QSize> sizes{QSize(1180, 720), QSize(820, 760)};
    for (int i = 2; i < 5; ++i) {
        const auto match = fitted.match(run.lines[i]);
        QVERIFY2(match.hasMatch(), qPrintable(run.lines[i]));
        QCOMPARE(match.captured(1), names[i - 2]);
        sizes << QSize(match.captured(2).toInt(), match.captured(3).toInt());
    }
    // The last line counts the five images and names the folder they were written to.
    QCOMPARE(run.lines[5], QStringLiteral("[snapshot] 5 Bilder in ") + folder);

    const QStringList files{"01_bibliothek.png", "02_chat.png", "03_notiz.png", "04_kontext.png", "05_menue.png"};
    for (int i = 0; i < files.size(); ++i) {
        QImage image;
        QVERIFY2(image.load(folder + "/" + files[i], "PNG"), qPrintable(files[i]));
        QCOMPARE(image.size(), sizes[i] * 2); // device pixel ratio 2
        // Not blank: text and shapes give many shades.
        QSet<QRgb> colours;
        // Every third pixel in each direction is sampled, stopping after the row in which 50
        // colours are reached. Eight distinct colours are enough to rule out a blank image.
        for (int y = 0; y < image.height() && colours.size() < 50; y += 3)
            for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
        QVERIFY2(colours.size() >= 8, qPrintable(files[i]));
    }
}

} // namespace

class TestModesTests : public QObject {
    Q_OBJECT
  private slots:
    void sleepTestPutsDemoModeBack_data();
    void sleepTestPutsDemoModeBack();
    void sleepTestFailsWithoutTopics();
    void bothFlagsRunOnlyTheSleepTest();
    void snapshotIntoAFolder();
    void snapshotAsLastArgument();
    void snapshotIntoAFolderUnderHome();
    void snapshotReplacesEarlierImages();
    void aStepThatOutlastsItsWaitIsStopped();
    void aStepThatEndsInTimeGivesItsResult();
};

void TestModesTests::sleepTestPutsDemoModeBack_data() {
    QTest::addColumn<QByteArray>("settings");
    // A missing settings file, a file without demoMode, demoMode false, demoMode true, and a
    // hand-written layout with a comment, spaces and an extra key.
    QTest::newRow("no settings file") << QByteArray();
    QTest::newRow("demoMode absent") << QByteArray("[General]\nsafariConnected=false\n");
    QTest::newRow("demoMode false") << QByteArray("[General]\ndemoMode=false\n");
    QTest::newRow("demoMode true") << QByteArray("[General]\ndemoMode=true\nsafariConnected=true\n");
    // An unusual layout must come back byte for byte, too.
    QTest::newRow("hand-written") << QByteArray("; mine\n[General]\ndemoMode = true\n\nKobalind.library=@ByteArray(x)\n");
}

void TestModesTests::sleepTestPutsDemoModeBack() {
    QFETCH(QByteArray, settings);
    Home home;
    // The no-file row holds a null QByteArray, so no settings file is written for it.
    if (!settings.isNull()) home.writeSettings(settings);
    const QByteArray settingsBefore = Home::bytes(home.settings);
    const QByteArray libraryBefore = Home::bytes(home.library);

    const Home::Run run = home.start({"--sleeptest"});
    QVERIFY2(run.status == 0, qPrintable(run.lines.join('\n') + run.errors));
    QCOMPARE(run.lines.size(), 3);
    // The first line must count exactly 52 tabs, 3 groups and 5 topics. The chat line may carry
    // any text as long as it ends in OK.
    QCOMPARE(run.lines[0], QStringLiteral("[sleeptest] 52 Tabs schlafen, 3 Gruppen, 5 Themen → OK"));
    QVERIFY2(QRegularExpression("^\\[sleeptest\\] Chat: .+ → OK$").match(run.lines[1]).hasMatch(), qPrintable(run.lines[1]));
    QCOMPARE(run.lines[2], QStringLiteral("[sleeptest] Fenster-Ansichten aufgebaut → OK"));

    // Settings and library must match byte for byte, and no work folder may be left in the
    // temporary folder.
    QCOMPARE(Home::bytes(home.settings), settingsBefore);
    QCOMPARE(Home::bytes(home.library), libraryBefore);
    QVERIFY(home.leftovers().isEmpty());
}

void TestModesTests::sleepTestFailsWithoutTopics() {
    Home home;
    // Stored sleep options with sortByTopic false make the run produce no topics, which fails it
    // with status 1. The settings must still come back unchanged.
    home.writeSettings("[General]\nsleepOptions=\"@ByteArray({\\\"groupByWindow\\\":true,\\\"sortByTopic\\\":false,"
                       "\\\"saveContent\\\":true,\\\"keepPinned\\\":false,\\\"pinnedDomains\\\":[]})\"\n");
    const QByteArray settingsBefore = Home::bytes(home.settings);
    const Home::Run run = home.start({"--sleeptest"});
    QCOMPARE(run.status, 1);
    QCOMPARE(run.lines.size(), 3);
    // The run itself succeeds, but makes no topic.
    QCOMPARE(run.lines[0], QStringLiteral("[sleeptest] 52 Tabs schlafen, 3 Gruppen, 0 Themen → FAIL"));
    QCOMPARE(Home::bytes(home.settings), settingsBefore);
}

void TestModesTests::bothFlagsRunOnlyTheSleepTest() {
    Home home;
    // With both flags only the sleep test runs, and the snapshot folder is never created.
    const Home::Run run = home.start({"--snapshot", home.dir.path() + "/shots", "--sleeptest"});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.lines.size(), 3);
    for (const QString& line : run.lines) QVERIFY(line.startsWith("[sleeptest] "));
    QVERIFY(!QDir(home.dir.path() + "/shots").exists());
}

void TestModesTests::snapshotIntoAFolder() {
    Home home;
    home.writeSettings("[General]\ndemoMode=true\n");
    const QByteArray settingsBefore = Home::bytes(home.settings);
    const QByteArray libraryBefore = Home::bytes(home.library);
    // A relative folder is taken from the working folder, with its missing parents.
    const Home::Run run = home.start({"--snapshot", "out/shots"});
    checkSnapshot(run, home.dir.path() + "/out/shots");
    QCOMPARE(Home::bytes(home.settings), settingsBefore);
    QCOMPARE(Home::bytes(home.library), libraryBefore);
    QVERIFY(home.leftovers().isEmpty());
}

void TestModesTests::snapshotAsLastArgument() {
    Home home;
    const Home::Run run = home.start({"--snapshot"});
    // Without a folder the images go to kobalind-shots in TMPDIR, a name the leftovers patterns do
    // not match.
    checkSnapshot(run, home.tmp + "/kobalind-shots");
    QVERIFY(home.leftovers().isEmpty());
}

void TestModesTests::snapshotIntoAFolderUnderHome() {
    Home home;
    // A leading "~" resolves to the fake HOME.
    const Home::Run run = home.start({"--snapshot", "~/Bilder/Kobalind"});
    checkSnapshot(run, home.home + "/Bilder/Kobalind");
}

void TestModesTests::snapshotReplacesEarlierImages() {
    Home home;
    const QString folder = home.dir.path() + "/shots";
    QDir().mkpath(folder);
    // Placeholder files under two image names must be replaced, since checkSnapshot loads every
    // file as a PNG.
    for (const char* name : {"01_bibliothek.png", "05_menue.png"}) {
        QFile old(folder + "/" + name);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("not an image from this run");
    }
    checkSnapshot(home.start({"--snapshot", folder}), folder);
}

void TestModesTests::aStepThatOutlastsItsWaitIsStopped() {
    // Atomic because the step sets it on another thread. It is checked right after runStep
    // returns, so by then the step must already have seen the stop request.
    std::atomic<bool> sawStop = false;
    const auto result = TestModes::runStep<int>(
        [&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
            sawStop = true;
            return 42; // computed after the wait gave up: must not be used
        },
        150ms);
    // After the 150 ms wait runs out, no result is returned, even though the step still returns 42
    // once stopped.
    QVERIFY(!result.has_value());
    QVERIFY(sawStop);
}

void TestModesTests::aStepThatEndsInTimeGivesItsResult() {
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // A 10 ms timer on the main thread ticks only while its event loop runs.
    timer.start(10);
    const auto result = TestModes::runStep<int>(
        [](std::stop_token) {
            std::this_thread::sleep_for(200ms);
            return 7;
        },
        10s);
    QCOMPARE(result, std::optional<int>(7));
    // The step sleeps 200 ms on another thread and returns well inside its 10 s limit, and the
    // timer ticking meanwhile shows that the main thread processed events during the wait.
    QVERIFY(ticks > 0); // the main thread's loop ran while it waited
}

KOBALIND_APP_TEST_MAIN(TestModesTests, QApplication)
#include "TestModesTests.moc"
