// The app's settings file: read when it is a regular file of sane size; a FIFO, a folder or a huge file
// at its place is left alone, the app starts on the defaults and says so on standard error.

#include "AppTestEnvironment.h"

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Services/SettingsFile.h>

#include <KobalindCore/Platform/DesktopWorkspace.h>
#include <KobalindCore/Platform/SimulatedBrowser.h>
#include <KobalindCore/Platform/Workspace.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/UseCases/BrowserBridge.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kobalind;
using namespace kobalind::app;

namespace {

// Runs `work`; should it still be blocked on the FIFO after a minute, opens the FIFO's writing end
// once so that the reader sees its end, and reports the hang instead of hanging the test program.
bool returnsWithoutAWriter(const QString& fifo, const std::function<void()>& work) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::atomic<bool> hung{false};
    std::thread guard([&] {
        std::unique_lock lock(mutex);
        if (done.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) return;
        hung = true;
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    });
    work();
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_all();
    guard.join();
    return !hung;
}

// Everything written to standard error while `work` runs.
QString standardErrorOf(const std::function<void()>& work) {
    QTemporaryDir dir;
    const QByteArray file = QFile::encodeName(dir.path() + "/stderr");
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    work();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    QFile read(QString::fromLocal8Bit(file));
    return read.open(QIODevice::ReadOnly) ? QString::fromUtf8(read.readAll()) : QString();
}

enum class Kind { fifo, folder, oversized };

void makeAt(const QString& path, Kind kind) {
    QDir().mkpath(QFileInfo(path).path());
    switch (kind) {
    case Kind::fifo: QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0); break;
    case Kind::folder: QVERIFY(QDir().mkpath(path)); break;
    case Kind::oversized: {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[General]\ndemoMode=true\n");
        file.write(QByteArray(SettingsFile::maxBytes, '#'));
        break;
    }
    }
}

} // namespace

Q_DECLARE_METATYPE(Kind)

class SettingsFileTests : public QObject {
    Q_OBJECT
  private slots:
    void refusedFilesGiveDefaults_data() {
        QTest::addColumn<Kind>("kind");
        QTest::newRow("FIFO") << Kind::fifo;
        QTest::newRow("folder") << Kind::folder;
        QTest::newRow("too large") << Kind::oversized;
    }
    void refusedFilesGiveDefaults() {
        QFETCH(Kind, kind);
        QTemporaryDir dir;
        const QString path = dir.path() + "/Kobalind/Kobalind.conf";
        makeAt(path, kind);
        const qint64 sizeBefore = QFileInfo(path).size();

        std::unique_ptr<QSettings> settings;
        QString said;
        QVERIFY2(returnsWithoutAWriter(path, [&] { said = standardErrorOf([&] { settings = SettingsFile::open(path); }); }),
                 "opening the settings waited for a writer");
        QVERIFY(settings);
        QVERIFY(SettingsFile::refusal(path).has_value());
        QCOMPARE(settings->value("demoMode", false).toBool(), false);
        QVERIFY2(said.startsWith("Kobalind: Einstellungen nicht gelesen (" + path), qPrintable(said));
        QCOMPARE(said.count('\n'), 1);

        // Changes hold for the run, and the thing at the path stays as it was.
        settings->setValue("demoMode", true);
        settings->sync();
        QCOMPARE(settings->value("demoMode", false).toBool(), true);
        QVERIFY(settings->fileName() != path);
        const QFileInfo after(path);
        QCOMPARE(after.isDir(), kind == Kind::folder);
        QCOMPARE(after.size(), sizeBefore);
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
        QCOMPARE(S_ISFIFO(st.st_mode), kind == Kind::fifo);
    }

    void regularFileIsReadAndWritten() {
        QTemporaryDir dir;
        const QString path = dir.path() + "/Kobalind/Kobalind.conf";
        QVERIFY(SettingsFile::open(path)->value("demoMode", false).toBool() == false); // none yet: no refusal
        QVERIFY(!SettingsFile::refusal(path));
        {
            auto settings = SettingsFile::open(path);
            settings->setValue("demoMode", true);
        }
        QVERIFY(QFileInfo(path).isFile());
        auto again = SettingsFile::open(path);
        QCOMPARE(again->fileName(), path);
        QCOMPARE(again->value("demoMode", false).toBool(), true);
    }

    // The app model's own settings (none handed in) are the user's file: a FIFO there must not stop it.
    void modelStartsOnDefaultsBesideAFifo() {
        const QString path = SettingsFile::path();
        QCOMPARE(path, test::environment().settingsPath());
        QFile::remove(path);
        makeAt(path, Kind::fifo);

        QTemporaryDir dir;
        const std::string file = (dir.path() + "/library.json").toStdString();
        auto library = std::make_shared<Library>(LibraryStore{file});
        auto browser = std::make_shared<SimulatedBrowser>((dir.path() + "/no-browser.json").toStdString());
        AppEnvironment env;
        env.bridge = std::make_shared<BrowserBridge>(browser, browser, std::make_shared<DesktopWorkspace>(browser));
        std::unique_ptr<AppModel> model;
        QVERIFY2(returnsWithoutAWriter(path, [&] {
                     model = std::make_unique<AppModel>(library, std::make_shared<Embedder>(false), env);
                 }),
                 "the model waited for a writer to its settings");
        QCOMPARE(model->demoMode(), false);
        QCOMPARE(model->browserConnected(), false);
        QFile::remove(path);
    }
};

KOBALIND_APP_TEST_MAIN(SettingsFileTests, QCoreApplication)
#include "SettingsFileTests.moc"
