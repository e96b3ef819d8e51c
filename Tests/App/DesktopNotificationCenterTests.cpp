// The notification centre against a real (private) session bus and a small notification server.

#include "AppTestEnvironment.h"
#include "FakeNotificationServer.h"

#include <Kobalind/Services/DesktopNotificationCenter.h>
#include <Kobalind/Services/DisplayText.h>
#include <KobalindCore/UseCases/Reminders.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// The present moment as the system clock has it, moved by an offset the test sets.
struct TestClock {
    // Milliseconds added to the system time. Tests write it directly, for example 2h as 7 200 000,
    // or through putBefore. At 0 the clock is the real one.
    std::atomic<std::int64_t> offsetMs{0};
    // Each call still adds the offset to the real time, so the test clock keeps running. The
    // centre reads it only through the lambda that makeCentre builds.
    Date operator()() const { return kobalind::dateNow() + std::chrono::milliseconds(offsetMs.load()); }
    // Moves the clock so that `moment` lies `ahead` in the future.
    void putBefore(Date moment, std::chrono::milliseconds ahead) {
        // For example, a moment of 12:13:00 with 300ms ahead gives a wanted time of 12:12:59.700.
        const auto wanted = moment - ahead;
        // The offset is the gap between the wanted time and the real time, cut to milliseconds.
        // Real time keeps running after this line, so the clock soon reads a little past `wanted`.
        // This is why the tests use margins such as 1s and 300ms.
        offsetMs = std::chrono::duration_cast<std::chrono::milliseconds>(wanted - kobalind::dateNow()).count();
    }
};

// The random id makes each tab's URL unique. The title and note are what the notification's
// summary and body are built from.
SavedTab tabNamed(const std::string& title, const std::string& note = {}) {
    SavedTab tab;
    tab.id = Uuid::random();
    tab.url = "https://example.org/" + tab.id.string();
    tab.title = title;
    tab.note = note;
    return tab;
}

// The identifier comes from the tab's id, so a second request for the same tab carries the same
// identifier. The trigger is given as a calendar minute, not an exact time.
NotificationRequest reminderAt(const SavedTab& tab, Date when) {
    return NotificationRequest{Reminders::reminderIdentifier(tab.id), Reminders::reminderContent(tab),
                               Reminders::calendarMinute(when)};
}

} // namespace

// Each test slot runs between init and cleanup, which give it a fresh notification server, test
// clock and centre on the private bus shared by all slots.
class DesktopNotificationCenterTests : public QObject {
    Q_OBJECT
    std::unique_ptr<PrivateSessionBus> bus_;
    // It is made anew for each test. Resetting it takes the notification service off the bus.
    std::unique_ptr<FakeNotificationServer> server_;
    // It is shared so that the lambda inside the centre keeps the clock alive even when this
    // member is replaced.
    std::shared_ptr<TestClock> clock_;
    std::shared_ptr<DesktopNotificationCenter> centre_;

    // The lambda captures a copy of the shared pointer, not `this`, so the centre's notion of now
    // follows every change to offsetMs. The connection used is the session bus that initTestCase
    // checks.
    std::shared_ptr<DesktopNotificationCenter> makeCentre() {
        auto clock = clock_;
        return std::make_shared<DesktopNotificationCenter>(QDBusConnection::sessionBus(),
                                                           [clock] { return (*clock)(); });
    }

  private slots:
    // The switch is unset first because its mere presence turns notifications off. The bus is
    // started once and serves every test.
    void initTestCase() {
        ::unsetenv("KOBALIND_NO_NOTIFICATIONS");
        bus_ = std::make_unique<PrivateSessionBus>();
        QVERIFY2(bus_->started(), qPrintable(bus_->error()));
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    // The server must be registered before the centre is made, because a centre asks the server
    // when it is created. The categories are registered after the centre is installed into
    // Reminders, so that hints carry their actions.
    void init() {
        server_ = std::make_unique<FakeNotificationServer>(bus_->address());
        QVERIFY(server_->registered());
        clock_ = std::make_shared<TestClock>();
        centre_ = makeCentre();
        Reminders::setNotificationCenter(centre_);
        Reminders::registerCategories();
    }

    // The centre is detached from Reminders before it is released. The switch is unset again so
    // that a test which failed while the switch was set cannot affect the next one.
    void cleanup() {
        Reminders::setNotificationCenter(nullptr);
        centre_.reset();
        server_.reset();
        ::unsetenv("KOBALIND_NO_NOTIFICATIONS");
    }

    // The bus goes last, after every server and centre on it is gone.
    void cleanupTestCase() { bus_.reset(); }

    void usableOnlyWithTheServiceAndWithoutTheSwitch() {
        QVERIFY(centre_->isUsable());
        QCOMPARE(centre_->authorizationStatus(), NotificationAuthorization::authorized);
        // With the service present, authorization is granted at once.
        QVERIFY(centre_->requestAuthorization());

        ::setenv("KOBALIND_NO_NOTIFICATIONS", "", 1);
        // Setting the variable, even to an empty string, is enough to turn the centre off.
        QVERIFY(!centre_->isUsable());
        // Reminders gives the installed centre's answer.
        QVERIFY(!Reminders::isUsable());
        ::unsetenv("KOBALIND_NO_NOTIFICATIONS");

        server_.reset(); // the service leaves the bus
        // Usability is checked anew on each call, so the centre notices that the service has left.
        QVERIFY(!centre_->isUsable());
        // The installed centre is cleared first, so the next check shows that a failed install
        // leaves none behind.
        Reminders::setNotificationCenter(nullptr);
        QVERIFY(DesktopNotificationCenter::installIfUsable() == nullptr);
        QVERIFY(Reminders::notificationCenter() == nullptr);

        server_ = std::make_unique<FakeNotificationServer>(bus_->address());
        const auto installed = DesktopNotificationCenter::installIfUsable();
        QVERIFY(installed != nullptr);
        // The centre that installIfUsable returns is the one now held by Reminders.
        QCOMPARE(Reminders::notificationCenter().get(), static_cast<NotificationCenter*>(installed.get()));
    }

    void hintIsShownAtOnceWithTheThreeActions() {
        const SavedTab tab = tabNamed("Rust async book");
        Hint hint{Uuid::random(), tab.id, "Passt zu deinem Projekt «kobalind».", kobalind::dateNow(), false};
        // A hint is posted at once and is not scheduled.
        Reminders::postHint(hint, tab);

        // The call reaches the server asynchronously, so QTRY_COMPARE polls until it arrives.
        QTRY_COMPARE(server_->callCount(), 1);
        const NotifyCall call = server_->calls().front();
        QCOMPARE(call.appName, QString("Kobalind"));
        // A replacesId of 0 asks for a new notification rather than replacing one.
        QCOMPARE(call.replacesId, 0u);
        QCOMPARE(call.summary, QString::fromUtf8("Schau dir diesen Tab an: «Rust async book»"));
        QCOMPARE(call.body, QString::fromStdString(Reminders::hintContent(hint, tab).body));
        // Actions go as key/label pairs, as the freedesktop notification spec has them. "default"
        // with an empty label stands for a click on the notification itself.
        QCOMPARE(call.actions, QStringList({"OPEN", QString::fromUtf8("Öffnen"), "LATER", QString::fromUtf8("Später"),
                                            "DISMISS", "Nicht relevant", "default", ""}));
        // A timeout of -1 leaves the time on screen to the server.
        QCOMPARE(call.expireTimeout, -1);
        // A hint leaves nothing pending.
        QVERIFY(centre_->pendingRequestIdentifiers().empty());
    }

    // What a notification and the popover show of text from outside.
    void displayTextDropsControls_data() {
        QTest::addColumn<QByteArray>("given");
        QTest::addColumn<QString>("shown");
        // The byte array is built with an explicit length so that embedded NULs survive.
        const auto bytes = [](std::string text) { return QByteArray(text.data(), qsizetype(text.size())); };
        QTest::newRow("plain text stays") << bytes("Hallo Welt · grüezi") << QString::fromUtf8("Hallo Welt · grüezi");
        // The `s` suffix keeps the NUL inside the std::string. Only ESC is dropped from the escape
        // sequence: "[31m" is printable and stays.
        QTest::newRow("NUL and C0") << bytes("Vor\0Nach\x01\x1B[31mEnde"s) << QString("VorNach[31mEnde");
        // The tab becomes a space, CR is dropped and LF stays.
        QTest::newRow("tab, CR, line break") << bytes("a\tb\r\nc") << QString("a b\nc");
        // DEL is dropped, and so are the two-byte UTF-8 forms of U+0085 and U+009F, both C1
        // controls.
        QTest::newRow("DEL and C1") << bytes("x\x7F\xC2\x85\xC2\x9Fy") << QString("xy");
        QTest::newRow("right-to-left override") << bytes("Rechnung \u202Efdp.exe") << QString("Rechnung fdp.exe");
        QTest::newRow("embeddings, pop, overrides")
            << bytes("a\u202Ab\u202Bc\u202Cd\u202De\u202Ef") << QString("abcdef");
        QTest::newRow("isolates") << bytes("\u2066x\u2067y\u2068z\u2069!") << QString("xyz!");
        // The implicit marks change the direction of the neutral characters beside them (brackets,
        // colons, signs): they go too.
        QTest::newRow("left-to-right mark") << bytes("Rechnung\u200E (1)") << QString("Rechnung (1)");
        QTest::newRow("right-to-left mark") << bytes("\u200FTermin: 09:00\u200F") << QString("Termin: 09:00");
        // The Arabic letter mark U+061C goes, while the Arabic-Indic digit U+0661 stays.
        QTest::newRow("Arabic letter mark") << bytes("\u061C-5 \u0661\u061C") << QString::fromUtf8("-5 \u0661");
        QTest::newRow("every kind at once")
            << bytes("\u061Ca\u200Eb\u200Fc\u202Ad\u202Ee\u2066f\u2069") << QString("abcdef");
        // Joiners are no controls that reorder: they stay, and so do right-to-left letters.
        QTest::newRow("joiners, Hebrew, Arabic")
            << bytes("שלום 👨\u200D👩 a\u200Cb سلام") << QString::fromUtf8("שלום 👨\u200D👩 a\u200Cb سلام");
        // Each of these code points lies just beside a dropped range: 061B and 061D around 061C,
        // 200D and 2010 around 200E–200F, 2029 and 202F around 202A–202E, 2065 and 206A around
        // 2066–2069. This checks that the ranges' bounds are exact.
        QTest::newRow("neighbours of the ranges stay")
            << bytes("\u061B\u061D\u200D\u2010\u2029\u202F\u2065\u206A")
            << QString::fromUtf8("\u061B\u061D\u200D\u2010\u2029\u202F\u2065\u206A");
    }
    void displayTextDropsControls() {
        QFETCH(QByteArray, given);
        QFETCH(QString, shown);
        // The string_view carries the size, so a NUL does not cut the text short.
        QCOMPARE(displayText(std::string_view(given.constData(), std::size_t(given.size()))), shown);
    }

    // A NUL would end the text on the bus and the note line would go missing; a title with a
    // right-to-left override would turn the app's own words around it.
    void controlCharactersAreDropped() {
        // The literal is split after \x85 because a hex escape takes every hex digit that follows,
        // and the 'E' of "Ende" is one.
        SavedTab tab = tabNamed("Vor\0Nach\x01\x1B[31m\x7F\xC2\x85" "Ende"s, "Zeile\teins\r\nzwei");
        tab.reminderAt = kobalind::dateNow() + 1h;
        Reminders::schedule(tab);
        // A jump of 2h makes the reminder, scheduled for 1h ahead, overdue.
        clock_->offsetMs = std::chrono::duration_cast<std::chrono::milliseconds>(2h).count();
        centre_->deliverDue();
        QTRY_COMPARE(server_->callCount(), 1);
        // The title line comes first, then the note: the tab becomes a space and the CRLF becomes
        // a line break.
        QCOMPARE(server_->calls().front().body, QString::fromUtf8("VorNach[31mEnde\nZeile eins\nzwei"));

        const Hint hint{Uuid::random(), tab.id, "Passt\0 zu \x07«kobalind»."s, kobalind::dateNow(), false};
        Reminders::postHint(hint, tab);
        QTRY_COMPARE(server_->callCount(), 2);
        const NotifyCall call = server_->calls().back();
        // The summary quotes the title as cleaned.
        QCOMPARE(call.summary, QString::fromUtf8("Schau dir diesen Tab an: «VorNach[31mEnde»"));
        QVERIFY2(!call.body.contains(QChar(0)) && !call.body.contains(QChar(7)), qPrintable(call.body));

        SavedTab turned = tabNamed("\u202Etxt.exe", "Notiz \u2067verkehrt\u2069");
        turned.reminderAt = kobalind::dateNow() + 1h;
        // The clock goes back to real time so that this reminder, like the first, lies ahead of
        // the test clock when it is scheduled.
        clock_->offsetMs = 0;
        Reminders::schedule(turned);
        clock_->offsetMs = std::chrono::duration_cast<std::chrono::milliseconds>(2h).count();
        centre_->deliverDue();
        QTRY_COMPARE(server_->callCount(), 3);
        // The override and the isolates are gone from both the title and the note.
        QCOMPARE(server_->calls().back().body, QString::fromUtf8("txt.exe\nNotiz verkehrt"));
    }

    void bodiesAreEscapedOnlyForServersThatReadMarkup_data() {
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("body");
        // The text holds all five characters that markup escapes: &, <, >, " and '.
        const QString raw = QString::fromUtf8("Tipps & Tricks <b>Teil 2</b>\n\"Lies\" Max' Notiz");
        QTest::newRow("plain-text server") << QStringList{"actions", "body"} << raw;
        // The body is escaped only when the server lists body-markup among its capabilities.
        QTest::newRow("markup server") << QStringList{"actions", "body", "body-markup"}
                                       << QString::fromUtf8("Tipps &amp; Tricks &lt;b&gt;Teil 2&lt;/b&gt;\n"
                                                            "&quot;Lies&quot; Max&#39; Notiz");
    }
    void bodiesAreEscapedOnlyForServersThatReadMarkup() {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, body);
        server_->setCapabilities(capabilities);
        // The capabilities are set before the centre is made, since a centre asks for them when it
        // is created.
        centre_ = makeCentre(); // asks the server anew
        // The new centre replaces the one from init, and its categories are registered again.
        Reminders::setNotificationCenter(centre_);
        Reminders::registerCategories();

        SavedTab tab = tabNamed("Tipps & Tricks <b>Teil 2</b>", "\"Lies\" Max' Notiz");
        tab.reminderAt = kobalind::dateNow() + 1h;
        Reminders::schedule(tab);
        // Scheduling leaves exactly one pending request, under the tab's reminder identifier.
        QCOMPARE(centre_->pendingRequestIdentifiers(), std::vector<std::string>{Reminders::reminderIdentifier(tab.id)});
        clock_->offsetMs = std::chrono::duration_cast<std::chrono::milliseconds>(2h).count();
        centre_->deliverDue();

        QTRY_COMPARE(server_->callCount(), 1);
        const NotifyCall call = server_->calls().front();
        QCOMPARE(call.body, body);
        QCOMPARE(call.summary, QString("Schau dir diesen Tab an")); // the title is never markup
        // Every reminder asks the server for this sound by name.
        QCOMPARE(call.hints.value("sound-name").toString(), QString("message-new-instant"));
    }

    void reminderIsShownWhenItsMinuteComes() {
        const SavedTab tab = tabNamed("Steuererklärung");
        const Date inTenMinutes = kobalind::dateNow() + 10min;
        centre_->add(reminderAt(tab, inTenMinutes));
        // The minute is converted back to the moment it begins. For example, 12:03:27 plus 10min
        // is 12:13:27, whose minute is 12:13, due at 12:13:00.
        const Date due = DesktopNotificationCenter::moment(Reminders::calendarMinute(inTenMinutes));

        // One second before the minute: kept, not shown.
        clock_->putBefore(due, 1s);
        // Called a second early, the reminder is kept.
        centre_->deliverDue();
        // The wait gives a wrongly sent call time to arrive before the count is checked.
        QTest::qWait(50);
        QCOMPARE(server_->callCount(), 0);
        QCOMPARE(centre_->pendingRequestIdentifiers(), std::vector<std::string>{Reminders::reminderIdentifier(tab.id)});

        // Shortly before: the timer alone shows it when the minute has come.
        clock_->putBefore(due, 300ms);
        // At 300ms before the minute, deliverDue shows nothing yet, as the next line checks at
        // once. The centre's own timer then shows the reminder within QTRY's wait.
        centre_->deliverDue();
        QCOMPARE(server_->callCount(), 0);
        QTRY_COMPARE(server_->callCount(), 1);
        // A reminder that has been shown leaves the pending list.
        QVERIFY(centre_->pendingRequestIdentifiers().empty());
        QCOMPARE(server_->calls().front().summary, QString("Schau dir diesen Tab an"));
        QCOMPARE(server_->calls().front().body, QString::fromUtf8("Steuererklärung"));
    }

    void clockJumpShowsEveryOverdueReminderInOrder() {
        const SavedTab early = tabNamed("Früh"), late = tabNamed("Spät"), future = tabNamed("Zukunft");
        const Date base = kobalind::dateNow();
        // The reminders are added out of time order on purpose.
        centre_->add(reminderAt(late, base + 2h));
        centre_->add(reminderAt(early, base + 1h));
        centre_->add(reminderAt(future, base + 48h));

        // At +3h, the reminders for 1h and 2h are overdue and the one for 48h is not.
        clock_->offsetMs = std::chrono::duration_cast<std::chrono::milliseconds>(3h).count(); // e.g. after a wake
        centre_->deliverDue();
        QTRY_COMPARE(server_->callCount(), 2);
        // They are shown in the order they fell due, not the order they were added.
        QCOMPARE(server_->calls()[0].body, QString::fromUtf8("Früh"));
        QCOMPARE(server_->calls()[1].body, QString::fromUtf8("Spät"));
        QCOMPARE(centre_->pendingRequestIdentifiers(), std::vector<std::string>{Reminders::reminderIdentifier(future.id)});
    }

    void aMinuteThatHasBegunIsShownAtOnce() {
        const SavedTab tab = tabNamed("Jetzt");
        // The current minute has already begun, so adding the reminder is enough to show it,
        // without a call to deliverDue.
        centre_->add(reminderAt(tab, kobalind::dateNow()));
        QTRY_COMPARE(server_->callCount(), 1);
        QVERIFY(centre_->pendingRequestIdentifiers().empty());
    }

    void withdrawnRemindersAreNeverShown() {
        SavedTab kept = tabNamed("Bleibt"), cancelled = tabNamed("Abgesagt"), moved = tabNamed("Verschoben");
        const Date now = kobalind::dateNow();
        for (SavedTab* tab : {&kept, &cancelled, &moved}) {
            tab->reminderAt = now + 1h;
            Reminders::schedule(*tab);
        }
        // Same identifier again replaces: one pending request for the tab, at the new minute.
        moved.reminderAt = now + 30h;
        // Scheduling the same tab again replaces its request, moving it to +30h.
        Reminders::schedule(moved);
        Reminders::cancel(cancelled.id);
        // Both lists are sorted because the order of pending identifiers is not part of what is
        // checked.
        std::vector<std::string> pending = centre_->pendingRequestIdentifiers();
        std::sort(pending.begin(), pending.end());
        std::vector<std::string> expected{Reminders::reminderIdentifier(kept.id), Reminders::reminderIdentifier(moved.id)};
        std::sort(expected.begin(), expected.end());
        QCOMPARE(pending, expected);

        clock_->offsetMs = std::chrono::duration_cast<std::chrono::milliseconds>(2h).count();
        // At +2h only the kept reminder is due: the moved one waits for +30h, and the cancelled
        // one is gone.
        centre_->deliverDue();
        QTRY_COMPARE(server_->callCount(), 1);
        // The wait makes sure no second notification follows.
        QTest::qWait(50);
        QCOMPARE(server_->callCount(), 1);
        QCOMPARE(server_->calls().front().body, QString::fromUtf8("Bleibt"));

        // At launch every pending reminder is withdrawn and only future ones come back.
        Reminders::rescheduleAll({});
        // With an empty list of tabs, nothing is scheduled again, so the moved reminder is
        // withdrawn too.
        QVERIFY(centre_->pendingRequestIdentifiers().empty());
    }

    void responsesReachTheAppWithTheTabId_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("open") << "OPEN";
        QTest::newRow("later") << "LATER";
        QTest::newRow("dismiss") << "DISMISS";
        QTest::newRow("click on the notification") << "default";
    }
    void responsesReachTheAppWithTheTabId() {
        QFETCH(QString, action);
        QSignalSpy responses(centre_.get(), &DesktopNotificationCenter::responded);
        const SavedTab tab = tabNamed("Antwort");
        Hint hint{Uuid::random(), tab.id, "Grund", kobalind::dateNow(), false};
        Reminders::postHint(hint, tab);
        // Polling goes on until the hint is listed as delivered under its hint identifier, so the
        // server has assigned it an id.
        QTRY_COMPARE(centre_->deliveredIdentifiers(), std::vector<std::string>{Reminders::hintIdentifier(hint.id)});
        const uint id = server_->calls().front().id;

        server_->invokeAction(id + 1000, "OPEN"); // another program's notification
        server_->invokeAction(id, action);
        // The foreign id is ignored, so only the test's own action produces a response.
        QTRY_COMPARE(responses.count(), 1);
        QTest::qWait(50);
        QCOMPARE(responses.count(), 1);
        // The first argument is the tab's id as a string. The second is the action key as sent,
        // "default" included.
        QCOMPARE(responses.at(0).at(0).toString(), QString::fromStdString(tab.id.string()));
        QCOMPARE(responses.at(0).at(1).toString(), action);
    }

    void aClosedNotificationAnswersNoMore() {
        QSignalSpy responses(centre_.get(), &DesktopNotificationCenter::responded);
        const SavedTab tab = tabNamed("Zu");
        const Hint hint{Uuid::random(), tab.id, "Grund", {}, false};
        Reminders::postHint(hint, tab);
        QTRY_COMPARE(centre_->deliveredIdentifiers(), std::vector<std::string>{Reminders::hintIdentifier(hint.id)});
        const uint id = server_->calls().front().id;
        // Closing the notification on the server removes it from the centre's delivered list.
        server_->close(id);
        QTRY_VERIFY(centre_->deliveredIdentifiers().empty());
        server_->invokeAction(id, "OPEN");
        // The wait gives a stray response time to arrive.
        QTest::qWait(100);
        QCOMPARE(responses.count(), 0);
    }

    void showingAgainReplacesTheNotificationOnScreen() {
        const SavedTab tab = tabNamed("Zweimal");
        const Hint hint{Uuid::random(), tab.id, "Grund", {}, false};
        Reminders::postHint(hint, tab);
        // The test waits for the first delivery, so the centre knows the server's id for it.
        QTRY_COMPARE(centre_->deliveredIdentifiers().size(), std::size_t(1));
        Reminders::postHint(hint, tab);
        QTRY_COMPARE(server_->callCount(), 2);
        // The second post carries the same identifier, so it names the first notification's id as
        // the one to replace.
        QCOMPARE(server_->calls()[1].replacesId, server_->calls()[0].id);
    }
};

// These tests need no widgets, so a QCoreApplication runs them.
KOBALIND_APP_TEST_MAIN(DesktopNotificationCenterTests, QCoreApplication)
#include "DesktopNotificationCenterTests.moc"
