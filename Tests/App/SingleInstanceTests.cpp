// One app per user: a second start in the same runtime folder asks the first to come forward and ends
// with status 0 before it reads anything or connects to a display; locks of ended processes are taken
// over; an unusable runtime folder never stops a start; the test modes run beside a running app.

#include "AppTestEnvironment.h"

#include <Kobalind/Services/SingleInstance.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <memory>
#include <vector>

using namespace kobalind::app;

namespace {

// A Kobalind process in a home and runtime folder of its own, with no display at all.
QProcessEnvironment startEnvironment(const QString& root, const QString& runtime) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", root + "/home");
    env.insert("XDG_DATA_HOME", root + "/home/.local/share");
    env.insert("XDG_CONFIG_HOME", root + "/home/.config");
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("TMPDIR", root + "/tmp");
    env.insert("KOBALIND_NO_AI", "1");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.remove("KOBALIND_BROWSER_STATE");
    return env;
}

struct Folders {
    QTemporaryDir dir;
    QString runtime = dir.path() + "/runtime";
    Folders() {
        QDir().mkpath(runtime);
        // The runtime folder is private to its user, or it is not taken as one.
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QDir().mkpath(dir.path() + "/home");
        QDir().mkpath(dir.path() + "/tmp");
    }
};

} // namespace

class SingleInstanceTests : public QObject {
    Q_OBJECT
  private slots:
    void secondClaimAsksTheFirst();
    void secondProcessEndsBeforeReadingAnything();
    void lockOfAnEndedProcessIsTakenOver();
    void lockIsFreeAgainWhenTheFirstEnds();
    void unusableFolderNeverStopsAStart();
    void testModesRunBesideARunningApp();
    void messageWithoutLineBreakIsCutOff();
    void oneMessagePerConnection();
    void idleConnectionsAreClosed();
    void oldestConnectionGivesWayBeyondTheCap();
};

namespace {

// A listening first instance in its own runtime folder.
struct Listener {
    Folders folders;
    SingleInstance instance{folders.runtime};
    explicit Listener(std::chrono::milliseconds idle = std::chrono::hours(1)) {
        instance.setIdleTimeout(idle);
        if (instance.claim() == SingleInstance::Outcome::first) instance.listen();
    }
    std::unique_ptr<QLocalSocket> connect() {
        auto socket = std::make_unique<QLocalSocket>();
        socket->connectToServer(instance.socketPath());
        return socket;
    }
};

} // namespace

void SingleInstanceTests::messageWithoutLineBreakIsCutOff() {
    Listener listener;
    QSignalSpy activated(&listener.instance, &SingleInstance::activateRequested);
    auto client = listener.connect();
    QVERIFY(client->waitForConnected(5000));
    // "activate" at the start, but no line break ever comes: the listener must not wait for one.
    client->write("activate" + QByteArray(1 << 20, 'a'));
    QTRY_VERIFY_WITH_TIMEOUT(client->state() == QLocalSocket::UnconnectedState, 20000);
    QCOMPARE(activated.count(), 0);
}

void SingleInstanceTests::oneMessagePerConnection() {
    Listener listener;
    QSignalSpy activated(&listener.instance, &SingleInstance::activateRequested);
    auto client = listener.connect();
    QVERIFY(client->waitForConnected(5000));
    client->write(QByteArray("activate\n").repeated(1000));
    QTRY_VERIFY_WITH_TIMEOUT(client->state() == QLocalSocket::UnconnectedState, 20000);
    QCoreApplication::processEvents();
    QCOMPARE(activated.count(), 1);

    // Each new connection is heard again.
    QVERIFY(SingleInstance::send(listener.instance.socketPath(), "activate\n"));
    QTRY_COMPARE(activated.count(), 2);
}

void SingleInstanceTests::idleConnectionsAreClosed() {
    Listener listener(SingleInstance::idleTimeout);
    QSignalSpy activated(&listener.instance, &SingleInstance::activateRequested);
    auto silent = listener.connect();
    auto halfway = listener.connect();
    QVERIFY(silent->waitForConnected(5000));
    QVERIFY(halfway->waitForConnected(5000));
    halfway->write("activ");
    QTRY_VERIFY_WITH_TIMEOUT(silent->state() == QLocalSocket::UnconnectedState, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(halfway->state() == QLocalSocket::UnconnectedState, 30000);
    QCOMPARE(activated.count(), 0);
}

void SingleInstanceTests::oldestConnectionGivesWayBeyondTheCap() {
    Listener listener;
    QSignalSpy activated(&listener.instance, &SingleInstance::activateRequested);
    std::vector<std::unique_ptr<QLocalSocket>> held;
    for (int i = 0; i < SingleInstance::maxConnections + 2; ++i) {
        held.push_back(listener.connect());
        QVERIFY(held.back()->waitForConnected(5000));
        // Let the listener take each one in before the next, so "oldest" is well defined.
        QTest::qWait(0);
        QCoreApplication::processEvents();
    }
    QTRY_VERIFY_WITH_TIMEOUT(held[0]->state() == QLocalSocket::UnconnectedState, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(held[1]->state() == QLocalSocket::UnconnectedState, 20000);
    QCoreApplication::processEvents();
    for (std::size_t i = 2; i < held.size(); ++i) QCOMPARE(held[i]->state(), QLocalSocket::ConnectedState);

    // The next start is still heard while callers hold connections open.
    QVERIFY(SingleInstance::send(listener.instance.socketPath(), "activate\n"));
    QTRY_COMPARE(activated.count(), 1);
}

void SingleInstanceTests::secondClaimAsksTheFirst() {
    Folders folders;
    SingleInstance first(folders.runtime);
    QCOMPARE(first.claim(), SingleInstance::Outcome::first);
    QVERIFY(first.listen());
    QSignalSpy activated(&first, &SingleInstance::activateRequested);

    SingleInstance second(folders.runtime);
    QCOMPARE(second.claim(), SingleInstance::Outcome::otherIsRunning);
    QVERIFY(!second.listen());
    QVERIFY(activated.wait(5000));
    QCOMPARE(activated.count(), 1);
}

void SingleInstanceTests::secondProcessEndsBeforeReadingAnything() {
    Folders folders;
    SingleInstance first(folders.runtime);
    QCOMPARE(first.claim(), SingleInstance::Outcome::first);
    QVERIFY(first.listen());
    QSignalSpy activated(&first, &SingleInstance::activateRequested);

    QProcess second;
    second.setProcessEnvironment(startEnvironment(folders.dir.path(), folders.runtime));
    second.start(KOBALIND_APP_PATH, {});
    QVERIFY(second.waitForStarted());
    // Driving the event loop lets the first instance hear the second while it waits.
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 20000);
    // With no display at all, an application object would have ended the process with an error.
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QTRY_COMPARE(activated.count(), 1);
    // Neither the library nor the settings were touched.
    QVERIFY(!QDir(folders.dir.path() + "/home/.local/share/Kobalind").exists());
    QVERIFY(!QDir(folders.dir.path() + "/home/.config/Kobalind").exists());
}

void SingleInstanceTests::lockOfAnEndedProcessIsTakenOver() {
    Folders folders;
    QProcess ended;
    ended.start("true", {});
    QVERIFY(ended.waitForFinished());
    const qint64 deadPid = ended.processId() ? ended.processId() : 999999;
    {
        QFile lock(folders.runtime + "/kobalind.lock");
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(deadPid == 0 ? 999999 : deadPid) + "\nKobalind\n" +
                   QSysInfo::machineHostName().toUtf8() + "\n");
    }
    SingleInstance instance(folders.runtime);
    QCOMPARE(instance.claim(), SingleInstance::Outcome::first);
    QVERIFY(instance.listen());
}

void SingleInstanceTests::lockIsFreeAgainWhenTheFirstEnds() {
    Folders folders;
    {
        SingleInstance first(folders.runtime);
        QCOMPARE(first.claim(), SingleInstance::Outcome::first);
        QVERIFY(first.listen());
    }
    SingleInstance next(folders.runtime);
    QCOMPARE(next.claim(), SingleInstance::Outcome::first);
    QVERIFY(next.listen()); // the old socket file is gone or replaced
}

void SingleInstanceTests::unusableFolderNeverStopsAStart() {
    Folders folders;
    SingleInstance missing(folders.dir.path() + "/no-such-folder");
    QCOMPARE(missing.claim(), SingleInstance::Outcome::unchecked);
    SingleInstance another(folders.dir.path() + "/no-such-folder");
    QCOMPARE(another.claim(), SingleInstance::Outcome::unchecked);
}

void SingleInstanceTests::testModesRunBesideARunningApp() {
    Folders folders;
    SingleInstance first(folders.runtime);
    QCOMPARE(first.claim(), SingleInstance::Outcome::first);
    QVERIFY(first.listen());
    QSignalSpy activated(&first, &SingleInstance::activateRequested);

    QProcess test;
    test.setProcessEnvironment(startEnvironment(folders.dir.path(), folders.runtime));
    test.start(KOBALIND_APP_PATH, {"--sleeptest"});
    QVERIFY(test.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(test.state() == QProcess::NotRunning, 200000);
    const QString out = QString::fromUtf8(test.readAllStandardOutput());
    QVERIFY2(out.startsWith("[sleeptest] "), qPrintable(out + test.readAllStandardError()));
    QCOMPARE(out.count('\n'), 3);
    QCOMPARE(activated.count(), 0);
}

KOBALIND_APP_TEST_MAIN(SingleInstanceTests, QCoreApplication)
#include "SingleInstanceTests.moc"
