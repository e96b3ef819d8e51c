/*
 * Tests Reminders against a recording notification centre. The centre logs each call in order and
 * keeps its pending and added requests. It can be set to report an authorization status, answer a
 * permission request, fail on add or read markup. Each test installs the centre in SetUp and
 * removes it in TearDown, clears KOBALIND_NO_NOTIFICATIONS both times, and fixes the zone to
 * Europe/Zurich. The expected logs fix the order Reminders must keep: withdraw first, read the
 * status, ask only when undecided, then add.
 */
#include <KobalindCore/Values/Fmt.h>
#include "RecordingNotificationCenter.h"
#include <KobalindCore/UseCases/Reminders.h>
#include "ZoneGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace kobalind;
using kobalind::test::RecordingNotificationCenter;
using namespace std::chrono_literals;
using Auth = NotificationAuthorization;
using Answer = RecordingNotificationCenter::RequestAnswer;
using Strings = std::vector<std::string>;

namespace {

// Members are initialised in the constructor, before SetUp runs, so the zone guard and the centre
// exist when SetUp installs the centre.
class RemindersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("KOBALIND_NO_NOTIFICATIONS");
        Reminders::setNotificationCenter(centre);
    }
    void TearDown() override {
        // The setter is static, so clearing it keeps the next test from reaching this test's
        // centre.
        Reminders::setNotificationCenter(nullptr);
        ::unsetenv("KOBALIND_NO_NOTIFICATIONS");
    }

    // A text that fails to parse is reported as a test failure, and a default Date is returned so
    // the test can go on.
    static Date local(const char* text) {
        auto d = Fmt::parseISO(text);
        EXPECT_TRUE(d.has_value()) << text;
        return d.value_or(Date{});
    }
    // Each call gives a fresh random tab id; the URL and the other SavedTab::make arguments are
    // fixed, and only title, reminder, note and save time vary.
    static SavedTab makeTab(std::string title, std::optional<Date> reminderAt, std::string note = {},
                            Date savedAt = Date{}) {
        return SavedTab::make(Uuid::random(), "https://example.org/page", std::move(title), std::nullopt, savedAt,
                              Uuid::random(), 1, 1, {}, {}, std::nullopt, std::move(note), reminderAt);
    }
    // Taken from the current clock at each call, so a reminder built with it is still in the
    // future when scheduled.
    static Date inAnHour() { return kobalind::dateNow() + 1h; }

    // Held for the whole test; the day and hour expectations below assume Zurich's UTC+1 winter
    // and UTC+2 summer offsets.
    kobalind::test::ZoneGuard zone{"Europe/Zurich"};
    // Shared so the test can inspect the same object that Reminders holds.
    std::shared_ptr<RecordingNotificationCenter> centre = std::make_shared<RecordingNotificationCenter>();
};

} // namespace

TEST_F(RemindersTest, NothingHappensWithoutAUsableCentre) {
    const SavedTab tab = makeTab("Seite", inAnHour());
    const Hint hint{Uuid::random(), tab.id, "Passt zu Projekt X.", Date{}, false};
    // Runs every entry point once; none of them may reach the centre while notifications are
    // unavailable.
    auto everything = [&] {
        Reminders::registerCategories();
        EXPECT_FALSE(Reminders::ensurePermission());
        Reminders::schedule(tab);
        Reminders::cancel(tab.id);
        Reminders::rescheduleAll({tab});
        Reminders::postHint(hint, tab);
    };

    EXPECT_TRUE(Reminders::isUsable());
    ::setenv("KOBALIND_NO_NOTIFICATIONS", "", 1); // present with the empty value is enough
    EXPECT_FALSE(Reminders::isUsable());
    // An undecided status would normally lead to a request, so the empty log shows the disabled
    // path stops before even reading the status.
    centre->status = Auth::notDetermined;
    everything();
    EXPECT_EQ(centre->calls, Strings{});

    ::unsetenv("KOBALIND_NO_NOTIFICATIONS");
    Reminders::setNotificationCenter(nullptr); // as in the command-line tool
    EXPECT_FALSE(Reminders::isUsable());
    everything();
    // The centre is still inspected directly; with no centre installed, nothing reaches it either.
    EXPECT_EQ(centre->calls, Strings{});
}

TEST_F(RemindersTest, OneCategoryWithThreeActions) {
    Reminders::registerCategories();
    // The comparison is exact, so the category id, the order of the three actions, their labels
    // and both flags of each action must match.
    const std::vector<NotificationCategory> expected{{"KOBALIND_HINT",
                                                      {{"OPEN", "Öffnen", true, false},
                                                       {"LATER", "Später", false, false},
                                                       {"DISMISS", "Nicht relevant", false, true}},
                                                      {}}};
    EXPECT_EQ(centre->categories, expected);
}

TEST_F(RemindersTest, PermissionAsksOnlyWhenUndecided) {
    struct Case {
        Auth status;
        Answer answer;
        bool expected;
        bool asks;
    };
    // Authorized, provisional and ephemeral count as granted without asking. Denied stays refused
    // even though a request would be granted. Only notDetermined asks, and then the answer
    // decides; a failed request counts as refused.
    const std::vector<Case> cases{
        {Auth::authorized, Answer::refuse, true, false},  {Auth::provisional, Answer::refuse, true, false},
        {Auth::ephemeral, Answer::refuse, true, false},   {Auth::denied, Answer::grant, false, false},
        {Auth::notDetermined, Answer::grant, true, true}, {Auth::notDetermined, Answer::refuse, false, true},
        {Auth::notDetermined, Answer::fail, false, true},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so each expectation sees only that case's calls.
        centre->calls.clear();
        centre->status = c.status;
        centre->requestAnswer = c.answer;
        EXPECT_EQ(Reminders::ensurePermission(), c.expected) << static_cast<int>(c.status);
        EXPECT_EQ(centre->calls, c.asks ? (Strings{"status", "request"}) : (Strings{"status"}));
    }
}

TEST_F(RemindersTest, ScheduleReplacesTheTabsReminderAtTheMinute) {
    // The 45 seconds are dropped: 09:00:45 becomes the minute 09:00.
    const SavedTab tab = makeTab("Rezepte", local("2099-12-13T09:00:45"));
    Reminders::schedule(tab);
    const std::string id = "reminder-" + tab.id.string();
    // The old request under the same id is removed before the status is read and the new one is
    // added, so scheduling again replaces rather than duplicates.
    EXPECT_EQ(centre->calls, (Strings{"remove " + id, "status", "add " + id}));
    ASSERT_EQ(centre->pending.size(), 1u);
    const NotificationRequest& r = centre->pending[0];
    EXPECT_EQ(r.identifier, id);
    EXPECT_EQ(r.deliverAt, (CalendarMinute{2099, 12, 13, 9, 0}));
    EXPECT_EQ(r.content, (NotificationContent{"Schau dir diesen Tab an", "Rezepte", NotificationSound::standard,
                                              "KOBALIND_HINT", {{"tabId", tab.id.string()}}}));

    // Scheduling the same tab again leaves one pending request with the new minute; the note
    // follows the title on its own line in the body.
    SavedTab moved = tab;
    moved.reminderAt = local("2099-12-14T18:30:00");
    moved.note = "Für das Wochenende";
    Reminders::schedule(moved);
    ASSERT_EQ(centre->pending.size(), 1u);
    EXPECT_EQ(centre->pending[0].deliverAt, (CalendarMinute{2099, 12, 14, 18, 30}));
    EXPECT_EQ(centre->pending[0].content.body, "Rezepte\nFür das Wochenende");
}

TEST_F(RemindersTest, ScheduleWithoutAFutureReminderOnlyWithdraws) {
    const SavedTab tab = makeTab("Alt", inAnHour());
    Reminders::schedule(tab);
    ASSERT_EQ(centre->pending.size(), 1u);

    // Both no reminder and a reminder one second in the past count as not in the future.
    for (std::optional<Date> when : {std::optional<Date>{}, std::optional<Date>{kobalind::dateNow() - 1s}}) {
        SavedTab changed = tab;
        changed.reminderAt = when;
        // Scheduling the original again first restores a pending request, so each pass tests
        // withdrawing a live one.
        Reminders::schedule(tab);
        centre->calls.clear();
        Reminders::schedule(changed);
        // Only the removal is logged: without a future time, neither the status nor an add is
        // reached.
        EXPECT_EQ(centre->calls, Strings{"remove reminder-" + tab.id.string()});
        EXPECT_TRUE(centre->pending.empty());
    }
}

TEST_F(RemindersTest, ScheduleEndsQuietlyWithoutPermissionOrWhenTheCentreRefuses) {
    const SavedTab tab = makeTab("Seite", inAnHour());
    centre->status = Auth::notDetermined;
    centre->requestAnswer = Answer::refuse;
    Reminders::schedule(tab);
    // After the refused request, schedule stops and adds nothing.
    EXPECT_EQ(centre->calls, (Strings{"remove reminder-" + tab.id.string(), "status", "request"}));
    EXPECT_TRUE(centre->added.empty());

    centre->status = Auth::authorized;
    // A failing add must not escape as an exception; the attempt is recorded in added, but nothing
    // becomes pending.
    centre->failAdding = true;
    EXPECT_NO_THROW(Reminders::schedule(tab));
    EXPECT_EQ(centre->added.size(), 1u);
    EXPECT_TRUE(centre->pending.empty());
}

TEST_F(RemindersTest, CancelWithdrawsOnlyThatTabsReminder) {
    const SavedTab a = makeTab("A", inAnHour());
    const SavedTab b = makeTab("B", inAnHour());
    Reminders::schedule(a);
    Reminders::schedule(b);
    // The hint is stored under a hint- identifier, so cancelling by tab id leaves it pending.
    Reminders::postHint(Hint{Uuid::random(), a.id, "Grund.", Date{}, false}, a);
    Reminders::cancel(a.id);
    ASSERT_EQ(centre->pending.size(), 2u);
    EXPECT_EQ(centre->pending[0].identifier, "reminder-" + b.id.string());
    EXPECT_TRUE(centre->pending[1].identifier.starts_with("hint-"));
}

TEST_F(RemindersTest, RescheduleAllReplacesRemindersAndLeavesHints) {
    const SavedTab old = makeTab("Alt", inAnHour());
    Reminders::schedule(old);
    const Hint hint{Uuid::random(), old.id, "Grund.", Date{}, false};
    Reminders::postHint(hint, old);

    const SavedTab first = makeTab("Erster", inAnHour() + 1h);
    const SavedTab past = makeTab("Vorbei", kobalind::dateNow() - 1min);
    const SavedTab none = makeTab("Ohne", std::nullopt);
    const SavedTab second = makeTab("Zweiter", inAnHour());
    centre->calls.clear();
    Reminders::rescheduleAll({first, past, none, second});
    const std::string r1 = "reminder-" + first.id.string(), r2 = "reminder-" + second.id.string();
    // rescheduleAll reads the pending list once, withdraws the old reminder in one remove call and
    // reads the status once. Then, for each future tab, it repeats schedule's remove, status, add.
    // The past tab and the tab without a reminder produce no calls.
    EXPECT_EQ(centre->calls, (Strings{"pending", "remove reminder-" + old.id.string(), "status", "remove " + r1, "status",
                                      "add " + r1, "remove " + r2, "status", "add " + r2}));
    // The hint survives, ahead of the two new reminders.
    EXPECT_EQ(centre->pendingIdentifiers(), (Strings{"hint-" + hint.id.string(), r1, r2}));
}

TEST_F(RemindersTest, RescheduleAllNeverAsks) {
    const SavedTab future = makeTab("Später", inAnHour());
    const SavedTab past = makeTab("Vorbei", kobalind::dateNow() - 1s);

    // Permission never decided: withdraw, read the settings, ask nothing, schedule nothing.
    centre->status = Auth::notDetermined;
    Reminders::rescheduleAll({future});
    // With nothing pending, the single remove call names no identifier. The status is read but no
    // request is made.
    EXPECT_EQ(centre->calls, (Strings{"pending", "remove ", "status"}));

    // Only past reminders: the settings are not even read.
    centre->calls.clear();
    centre->status = Auth::authorized;
    Reminders::rescheduleAll({past});
    // With only past reminders, even the status read is skipped.
    EXPECT_EQ(centre->calls, (Strings{"pending", "remove "}));

    // Ephemeral permission does not count at launch.
    centre->calls.clear();
    centre->status = Auth::ephemeral;
    Reminders::rescheduleAll({future});
    // ensurePermission accepts ephemeral, but rescheduleAll adds nothing with it.
    EXPECT_EQ(centre->calls, (Strings{"pending", "remove ", "status"}));
}

TEST_F(RemindersTest, HintIsShownAtOnceWithDateAndReason) {
    // The tab is saved at 23:30 local time on 13 December, so the body's date reads 13.12.
    const SavedTab tab = makeTab("Swift Concurrency", std::nullopt, {}, local("2025-12-13T23:30:00"));
    const Hint hint{Uuid::random(), tab.id, "Passt zu deinem Projekt «Kobalind».", Date{}, false};
    Reminders::postHint(hint, tab);
    ASSERT_EQ(centre->pending.size(), 1u);
    const NotificationRequest& r = centre->pending[0];
    EXPECT_EQ(r.identifier, "hint-" + hint.id.string());
    // No delivery minute means the hint is shown at once, and it uses NotificationSound::none.
    EXPECT_EQ(r.deliverAt, std::nullopt);
    EXPECT_EQ(r.content, (NotificationContent{"Schau dir diesen Tab an: «Swift Concurrency»",
                                              "Gespeichert am 13.12. Passt zu deinem Projekt «Kobalind».",
                                              NotificationSound::none,
                                              "KOBALIND_HINT",
                                              {{"tabId", tab.id.string()}, {"hintId", hint.id.string()}}}));

    centre->added.clear();
    // With the status denied, postHint adds nothing.
    centre->status = Auth::denied;
    Reminders::postHint(hint, tab);
    EXPECT_TRUE(centre->added.empty());
}

// Page titles and notes are the user's and the web's text; a centre that reads markup gets them escaped.
TEST_F(RemindersTest, BodiesAreEscapedOnlyForCentresThatReadMarkup) {
    const SavedTab tab = makeTab("Tipps & <b>Tricks</b>", inAnHour(), "a > b, \"sagt\" er's");
    const Hint hint{Uuid::random(), tab.id, "Passt zu <Projekt> & mehr.", Date{}, false};

    Reminders::schedule(tab);
    Reminders::postHint(hint, tab);
    ASSERT_EQ(centre->added.size(), 2u);
    // A centre that doesn't read markup gets title and note exactly as written.
    EXPECT_EQ(centre->added[0].content.body, "Tipps & <b>Tricks</b>\na > b, \"sagt\" er's");

    centre->added.clear();
    centre->readsMarkup = true;
    Reminders::schedule(tab);
    Reminders::postHint(hint, tab);
    ASSERT_EQ(centre->added.size(), 2u);
    // &, <, >, the double quote and the apostrophe become entities in the body.
    EXPECT_EQ(centre->added[0].content.body,
              "Tipps &amp; &lt;b&gt;Tricks&lt;/b&gt;\na &gt; b, &quot;sagt&quot; er&#39;s");
    EXPECT_TRUE(centre->added[1].content.body.ends_with(" Passt zu &lt;Projekt&gt; &amp; mehr."));
    EXPECT_EQ(centre->added[1].content.title, "Schau dir diesen Tab an: «Tipps & <b>Tricks</b>»"); // titles are plain
    // reminderContent itself stays plain even while the centre reads markup; escaping happens only
    // on the way to that centre.
    EXPECT_EQ(Reminders::reminderContent(tab).body, "Tipps & <b>Tricks</b>\na > b, \"sagt\" er's");
}

TEST_F(RemindersTest, CalendarMinuteIsLocal) {
    struct Case {
        const char* utc;
        CalendarMinute expected;
    };
    // The third case crosses the year: 23:30 UTC on 31 December is 00:30 on 1 January 2100 in
    // Zurich.
    const std::vector<Case> cases{
        {"2099-01-15T08:00:59Z", {2099, 1, 15, 9, 0}},   // winter: UTC+1
        {"2099-07-01T22:59:30Z", {2099, 7, 2, 0, 59}},   // summer: UTC+2, next day
        {"2099-12-31T23:30:00Z", {2100, 1, 1, 0, 30}},
    };
    // Each UTC time is turned into a Zurich calendar minute with the seconds dropped, e.g.
    // 08:00:59Z in January becomes 09:00.
    for (const auto& c : cases) EXPECT_EQ(Reminders::calendarMinute(local(c.utc)), c.expected) << c.utc;
}
