// One app per user: a second start in the same runtime folder asks the first to come forward and ends
// with status 0 before it reads anything or connects to a display; locks of ended processes are taken
// over; an unusable runtime folder never stops a start; the test modes run beside a running app.

#include "AppTestEnvironment.h"

#include <Kobalind/Services/SingleInstance.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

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
};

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
