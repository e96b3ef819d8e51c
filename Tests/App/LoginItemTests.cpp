// The autostart entry in the test's own XDG_CONFIG_HOME.

#include "AppTestEnvironment.h"

#include <Kobalind/Services/LoginItem.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>

#include <cstdlib>

using namespace kobalind::app;

namespace {

QString configHome() { return QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")); }
QString entryFile() { return configHome() + "/autostart/kobalind.desktop"; }

// Makes the autostart folder before opening, so a test can plant an entry even when no item has
// written one yet; truncating replaces whatever the previous row left.
void writeEntry(const QByteArray& text) {
    QDir().mkpath(configHome() + "/autostart");
    QFile file(entryFile());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// An entry that cannot be opened reads as empty bytes, which then fails every startsWith and
// contains check that follows.
QByteArray readEntry() {
    QFile file(entryFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// program_ holds the running test binary's path, the program a default-made item is expected to
// write into Exec= and to recognise when it reads the entry back.
class LoginItemTests : public QObject {
    Q_OBJECT
    QString program_;

  private slots:
    // Runs before each test function: removing the entry makes every test start from the disabled
    // state, whatever the one before left behind.
    void init() {
        program_ = QCoreApplication::applicationFilePath();
        QFile::remove(entryFile());
    }

    void switchingOnWritesTheEntryAndOffRemovesIt() {
        AutostartLoginItem item;
        // The default item's path comes from the same XDG_CONFIG_HOME the helpers read, so both
        // point at one file.
        QCOMPARE(QString::fromStdString(item.entryPath()), entryFile());
        QVERIFY(!item.isEnabled());

        // An empty optional means success; a filled one carries the error text, as the failure
        // tests at the end check.
        QCOMPARE(item.setEnabled(true), std::optional<std::string>());
        QVERIFY(item.isEnabled());
        const QByteArray text = readEntry();
        QVERIFY(text.startsWith("[Desktop Entry]\n"));
        QVERIFY(text.contains("\nType=Application\n"));
        QVERIFY(text.contains("\nName=Kobalind\n"));
        // The program is written in double quotes, so a path with spaces stays one word in the
        // Exec value.
        QVERIFY(text.contains("\nExec=\"" + program_.toUtf8() + "\"\n"));
        // Written through a temporary file that is renamed: nothing else is left in the folder.
        QCOMPARE(QDir(configHome() + "/autostart").entryList(QDir::Files), QStringList{"kobalind.desktop"});

        QCOMPARE(item.setEnabled(true), std::optional<std::string>()); // again: same entry
        QVERIFY(item.isEnabled());

        QCOMPARE(item.setEnabled(false), std::optional<std::string>());
        QVERIFY(!QFile::exists(entryFile()));
        QVERIFY(!item.isEnabled());
        QCOMPARE(item.setEnabled(false), std::optional<std::string>()); // nothing to remove is no failure
    }

    void statusReadsTheEntry_data() {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<bool>("enabled");
        // The Exec line for this test binary, shared by the rows that should read as enabled.
        const QByteArray exec = "Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n";
        QTest::newRow("this program") << "[Desktop Entry]\nType=Application\n" + exec << true;
        // An unquoted path followed by arguments still names this program: the first word is taken
        // as the program.
        QTest::newRow("unquoted program") << "[Desktop Entry]\nExec=" + QCoreApplication::applicationFilePath().toUtf8() + " --flag\n" << true;
        // Hidden=true switches the entry off only inside the [Desktop Entry] group; set to false,
        // or under another group as in the rows below, it leaves the entry on.
        QTest::newRow("hidden") << "[Desktop Entry]\n" + exec + "Hidden=true\n" << false;
        QTest::newRow("hidden false") << "[Desktop Entry]\n" + exec + "Hidden=false\n" << true;
        QTest::newRow("hidden in another group") << "[Desktop Entry]\n" + exec + "[Desktop Action x]\nHidden=true\n" << true;
        QTest::newRow("another program") << QByteArray("[Desktop Entry]\nExec=\"/opt/other/Kobalind\"\n") << false;
        QTest::newRow("no exec") << QByteArray("[Desktop Entry]\nType=Application\n") << false;
        // A quote opened and never closed leaves no readable program, which reads as disabled
        // rather than as this program.
        QTest::newRow("unclosed quote") << "[Desktop Entry]\nExec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\n" << false;
        // Bytes that form no desktop entry read as disabled, not as an error.
        QTest::newRow("not a desktop entry") << QByteArray("garbage\n\x01\x02") << false;
    }
    void statusReadsTheEntry() {
        QFETCH(QByteArray, entry);
        QFETCH(bool, enabled);
        writeEntry(entry);
        // A fresh item per row, so the answer comes only from the file just written.
        QCOMPARE(AutostartLoginItem().isEnabled(), enabled);
    }

    void execQuotingRoundTrips_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/opt/Kobalind/Kobalind" << "\"/opt/Kobalind/Kobalind\"";
        QTest::newRow("space") << "/home/a b/Kobalind" << "\"/home/a b/Kobalind\"";
        // Inside the quotes: \" \` \$ \\ ; % as %% ; then every backslash doubled for the string value.
        QTest::newRow("reserved characters") << "/x/$HOME/\"q\"/`c`/back\\slash/100%/K"
                                             << "\"/x/\\\\$HOME/\\\\\"q\\\\\"/\\\\`c\\\\`/back\\\\\\\\slash/100%%/K\"";
        // A non-ASCII path passes through unchanged; toStdString gives UTF-8 and fromStdString
        // reads it back the same.
        QTest::newRow("umlaut") << QString::fromUtf8("/home/jürg/Kobalind") << QString::fromUtf8("\"/home/jürg/Kobalind\"");
    }
    void execQuotingRoundTrips() {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        // execValue and execProgram are static, so quoting is checked both ways without any file:
        // the value must parse back to exactly the program. Trace for the backslash in back\slash:
        // it becomes two backslashes inside the quotes, then four once doubled for the string
        // value, written as eight in the C++ literal; $ becomes \$ and then \\$.
        const std::string value = AutostartLoginItem::execValue(program.toStdString());
        QCOMPARE(QString::fromStdString(value), exec);
        QCOMPARE(QString::fromStdString(AutostartLoginItem::execProgram(value)), program);

        // And through the file: an entry for that program counts as enabled for it.
        const QString entry = QDir::tempPath() + "/kobalind-loginitem-" + QString::number(QCoreApplication::applicationPid()) + ".desktop";
        // Explicit entry path and program, so neither the config folder nor the test binary plays
        // a part; the process id in the file name keeps runs at the same time from sharing a file.
        AutostartLoginItem item(entry.toStdString(), program.toStdString());
        QCOMPARE(item.setEnabled(true), std::optional<std::string>());
        QVERIFY(item.isEnabled());
        // The same file read by an item for another program is not enabled, so the check matches
        // the program, not just the file's presence.
        QVERIFY(!AutostartLoginItem(entry.toStdString(), "/somewhere/else").isEnabled());
        // Switching off removes the temporary file again.
        QCOMPARE(item.setEnabled(false), std::optional<std::string>());
    }

    void theEntryFollowsXdgConfigHome() {
        // Saved so it can be put back at the end, since later tests read the same variable.
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        const QString other = kobalind::app::test::environment().root() + "/other-config";
        ::setenv("XDG_CONFIG_HOME", other.toUtf8().constData(), 1);
        AutostartLoginItem item;
        // The item was made before the variable changed, yet its path follows it, so entryPath
        // works out the folder on each call; a relative value falls back to .config under the home
        // folder.
        QCOMPARE(QString::fromStdString(item.entryPath()), other + "/autostart/kobalind.desktop");
        ::setenv("XDG_CONFIG_HOME", "relative/config", 1); // not absolute: ignored
        QCOMPARE(QString::fromStdString(item.entryPath()), QDir::homePath() + "/.config/autostart/kobalind.desktop");
        ::setenv("XDG_CONFIG_HOME", saved.constData(), 1);
    }

    void aWriteFailureIsReportedWithItsText() {
        // A file where the autostart folder should be: the folder cannot be made.
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        const QString blocked = kobalind::app::test::environment().root() + "/blocked-config";
        // A plain file named autostart takes the place where the folder would be created.
        QDir().mkpath(blocked);
        QFile file(blocked + "/autostart");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        ::setenv("XDG_CONFIG_HOME", blocked.toUtf8().constData(), 1);

        AutostartLoginItem item;
        const std::optional<std::string> error = item.setEnabled(true);
        // The error must carry text, and no half-written entry may make the item read as enabled.
        QVERIFY(error.has_value());
        QVERIFY(!error->empty());
        QVERIFY(!item.isEnabled());
        ::setenv("XDG_CONFIG_HOME", saved.constData(), 1);
    }

    void anEntryThatCannotBeRemovedIsReported() {
        // A non-empty folder in place of the entry cannot be removed as a file.
        const QString entry = kobalind::app::test::environment().root() + "/stuck/kobalind.desktop";
        // mkpath of entry/inside turns the entry path itself into a non-empty folder.
        QDir().mkpath(entry + "/inside");
        // Only the entry path is given; removal does not depend on the program.
        AutostartLoginItem item(entry.toStdString());
        const std::optional<std::string> error = item.setEnabled(false);
        QVERIFY(error.has_value());
        QVERIFY(!error->empty());
    }
};

// A QCoreApplication is enough: these tests make no widgets.
KOBALIND_APP_TEST_MAIN(LoginItemTests, QCoreApplication)
#include "LoginItemTests.moc"
