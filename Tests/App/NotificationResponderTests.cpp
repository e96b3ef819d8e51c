// Answers to reminder and hint notifications: "Nicht relevant", "Später", "Öffnen" and a click on the
// notification itself, for a tab that exists, one deleted meanwhile and ids that are no UUID.

#include "ShellFixture.h"

#include <Kobalind/Shell/NotificationResponder.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <ctime>
#include <QtTest>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;

namespace {

// Builds a Date from a wall-clock time in the process's local zone, which initTestCase sets before
// any test builds one; for example, 2026-05-03 09:00 in Zurich summer time (UTC+2) is 07:00 UTC.
Date localDate(int year, int month, int day, int hour, int minute) {
    const QDateTime local(QDate(year, month, day), QTime(hour, minute));
    return Date(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

// Turns a Date back into a local QDateTime, so a stored reminder can be compared with an expected
// wall-clock time such as next day 09:00.
QDateTime asLocal(Date date) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

// A library with one tab that has a reminder and a hint, and a second tab with a hint of its own.
struct Responses {
    SavedTab tab = makeTab("https://www.booking.com/city/pt/lisbon.html");
    SavedTab other = makeTab("https://example.org/other");
    Hint hint{Uuid::random(), {}, "Passt zu Lisbon trip", kobalind::dateNow(), false};
    Hint otherHint{Uuid::random(), {}, "Passt zu Home office", kobalind::dateNow(), false};
    // The tab's starting reminder; a dismiss must leave the stored reminder equal to this value.
    std::optional<Date> reminder = localDate(2026, 5, 3, 9, 0);
    // makeData runs inside this initializer and reads tab, other, hint, otherHint and reminder;
    // members initialize in declaration order, so those must stay declared above this line.
    ShellFixture fixture{makeData()};
    std::unique_ptr<AppModel> model = fixture.model();
    int libraryShown = 0;
    // The responder comes last because it refers to model and libraryShown; the callback only
    // counts how often the library is asked to show.
    NotificationResponder responder{*model, [this] { ++libraryShown; }};

    // Sets the links on the member copies before copying them into the data, so tab.id, hint.tabId
    // and the stored records agree when the tests look them up.
    LibraryData makeData() {
        tab.reminderAt = reminder;
        hint.tabId = tab.id;
        otherHint.tabId = other.id;
        LibraryData data;
        data.tabs = {tab, other};
        data.hints = {hint, otherHint};
        return data;
    }
    // Reads the tab from the fixture's library rather than the member copy, so a test sees the
    // state after respond; the pointer is dereferenced unchecked, so use it only for a tab that
    // exists.
    const SavedTab& stored() const { return *fixture.library->data().tab(tab.id); }
};

} // namespace

class NotificationResponderTests : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void dismissMarksTheTabsHintsOnly();
    void laterIsNineOnTheNextDay_data();
    void laterIsNineOnTheNextDay();
    void laterGivesAHintATabAReminder();
    void openOpensTheTab();
    void clickShowsTheTabInTheLibrary();
    void unknownTabsAndBadIdsDoNothing_data();
    void unknownTabsAndBadIdsDoNothing();
};

void NotificationResponderTests::initTestCase() {
    // A zone with a clock change, so that "the next day at 09:00" is a matter of the local calendar.
    qputenv("TZ", "Europe/Zurich");
    // tzset makes the C runtime reread TZ after qputenv; without it, local-time conversions could
    // keep the zone read earlier.
    tzset();
}

void NotificationResponderTests::dismissMarksTheTabsHintsOnly() {
    Responses r;
    r.responder.respond(QString::fromStdString(r.tab.id.string()), QStringLiteral("DISMISS"));
    const auto& hints = r.fixture.library->data().hints;
    QCOMPARE(hints.size(), std::size_t(2));
    // hints[0] is the tab's hint because makeData puts it first; hints[1] belongs to the other tab
    // and must stay undismissed.
    QVERIFY(hints[0].dismissed);
    QVERIFY(!hints[1].dismissed);
    QCOMPARE(r.stored().reminderAt, r.reminder); // the reminder stays
    QCOMPARE(r.libraryShown, 0);
}

void NotificationResponderTests::laterIsNineOnTheNextDay_data() {
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QDateTime>("expected");
    QTest::newRow("08:00") << QDateTime(QDate(2026, 3, 10), QTime(8, 0)) << QDateTime(QDate(2026, 3, 11), QTime(9, 0));
    QTest::newRow("23:50") << QDateTime(QDate(2026, 3, 10), QTime(23, 50)) << QDateTime(QDate(2026, 3, 11), QTime(9, 0));
    // At exactly 09:00 the answer is still the next day, not the same moment.
    QTest::newRow("09:00") << QDateTime(QDate(2026, 3, 10), QTime(9, 0)) << QDateTime(QDate(2026, 3, 11), QTime(9, 0));
    QTest::newRow("end of month") << QDateTime(QDate(2026, 1, 31), QTime(12, 0)) << QDateTime(QDate(2026, 2, 1), QTime(9, 0));
    // On 29 March 2026 Zurich moves its clocks forward, so 23:50 to 09:00 is 8 h 10 min of real
    // time rather than 9 h 10 min; the expected value is local wall time.
    QTest::newRow("night before the clock change") << QDateTime(QDate(2026, 3, 28), QTime(23, 50))
                                                   << QDateTime(QDate(2026, 3, 29), QTime(9, 0));
    QTest::newRow("end of year") << QDateTime(QDate(2026, 12, 31), QTime(23, 59)) << QDateTime(QDate(2027, 1, 1), QTime(9, 0));
}

void NotificationResponderTests::laterIsNineOnTheNextDay() {
    QFETCH(QDateTime, now);
    QFETCH(QDateTime, expected);
    QCOMPARE(NotificationResponder::laterDate(now), expected);

    Responses r;
    // The responder's answer should follow this clock rather than the real time, so the same
    // moment checked via laterDate is run through respond.
    r.fixture.clock = Date(std::chrono::milliseconds(now.toMSecsSinceEpoch()));
    r.responder.respond(QString::fromStdString(r.tab.id.string()), QStringLiteral("LATER"));
    QVERIFY(r.stored().reminderAt.has_value());
    QCOMPARE(asLocal(*r.stored().reminderAt), expected);
    // LATER only sets a reminder; the tab's hint stays undismissed.
    QVERIFY(!r.fixture.library->data().hints[0].dismissed);
}

void NotificationResponderTests::laterGivesAHintATabAReminder() {
    Responses r;
    r.fixture.clock = localDate(2026, 6, 1, 8, 0);
    // The other tab has a hint but no reminder, and LATER still gives it one: 2026-06-01 08:00
    // becomes 2026-06-02 09:00.
    r.responder.respond(QString::fromStdString(r.other.id.string()), QStringLiteral("LATER"));
    const SavedTab* other = r.fixture.library->data().tab(r.other.id);
    QVERIFY(other->reminderAt.has_value());
    QCOMPARE(asLocal(*other->reminderAt), QDateTime(QDate(2026, 6, 2), QTime(9, 0)));
}

void NotificationResponderTests::openOpensTheTab() {
    // A connected, running browser with no window: opening the tab gives it one.
    QTemporaryDir browserDir;
    // State for the simulated browser: running, with no windows. The variable is set before
    // Responses is built and is unset at the end, so later tests do not see this file.
    const QString state = browserDir.path() + "/browser.json";
    {
        QFile file(state);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"running": true, "windows": []})");
    }
    qputenv("KOBALIND_BROWSER_STATE", state.toUtf8());
    Responses r;
    // The tab is opened with the browser marked as connected.
    r.model->setBrowserConnected(true);
    r.responder.respond(QString::fromStdString(r.tab.id.string()), QStringLiteral("OPEN"));
    // Opening goes to the browser off the main thread.
    const auto written = [&] {
        QFile file(state);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // Polls with event processing until the state file holds the tab's host or the wait times out;
    // on failure, the file's contents become the message.
    QTRY_VERIFY2(written().contains("booking.com"), written().constData());
    // Opening also marks the tab as read.
    QVERIFY(r.stored().readAt.has_value());
    QCOMPARE(r.libraryShown, 0);
    qunsetenv("KOBALIND_BROWSER_STATE");
}

void NotificationResponderTests::clickShowsTheTabInTheLibrary() {
    Responses r;
    // Notes is selected first so that the test can show a click leaves the sidebar where it was.
    r.model->setSelection(SidebarSelection::notes());
    // "default" is the action for a click on the notification body.
    r.responder.respond(QString::fromStdString(r.tab.id.string()), QStringLiteral("default"));
    QVERIFY(r.model->detailTab().has_value());
    QCOMPARE(r.model->detailTab()->id, r.tab.id);
    QCOMPARE(r.libraryShown, 1);
    QCOMPARE(r.model->selection(), SidebarSelection::notes()); // the sidebar stays where it was
}

void NotificationResponderTests::unknownTabsAndBadIdsDoNothing_data() {
    QTest::addColumn<QString>("tabId");
    QTest::addColumn<QString>("action");
    // A fresh random UUID for each data run, not present in the library, so it stands for a tab
    // deleted meanwhile.
    const QString deleted = QString::fromStdString(Uuid::random().string());
    // Each of the four actions is crossed with four bad ids, giving 16 rows.
    for (const char* action : {"DISMISS", "LATER", "OPEN", "default"}) {
        QTest::addRow("deleted tab, %s", action) << deleted << action;
        QTest::addRow("empty id, %s", action) << "" << action;
        QTest::addRow("not a UUID, %s", action) << "tab-7" << action;
        // A valid UUID followed by one more character must be refused, not matched by its leading
        // part.
        QTest::addRow("UUID with extra, %s", action) << deleted + "0" << action;
    }
}

void NotificationResponderTests::unknownTabsAndBadIdsDoNothing() {
    QFETCH(QString, tabId);
    QFETCH(QString, action);
    Responses r;
    // Both the in-memory data and the file's bytes are captured, so a save that rewrites the same
    // data would show up as well.
    const LibraryData before = r.fixture.library->data();
    const QByteArray fileBefore = [&] {
        QFile f(r.fixture.libraryPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    r.responder.respond(tabId, action);
    QVERIFY(r.fixture.library->data().tabs == before.tabs);
    QVERIFY(r.fixture.library->data().hints == before.hints);
    QFile f(r.fixture.libraryPath());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), fileBefore);
    QVERIFY(!r.model->detailTab().has_value());
    QCOMPARE(r.libraryShown, 0);
}

KOBALIND_APP_TEST_MAIN(NotificationResponderTests, QApplication)
#include "NotificationResponderTests.moc"
