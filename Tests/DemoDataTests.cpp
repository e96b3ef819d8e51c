/*
 * Checks the demo library that DemoData builds from a given moment: how its 52 rows are split into
 * three windows, which topic each address maps to, and which rows carry notes, reminders, read
 * marks and project tags. It also checks where reminder and window times fall in local time. Rows
 * are numbered from 1 through row(), while DemoData::entries is indexed from 0, so rows[13] is row
 * 14. ZoneGuard pins the local time zone, since reminders and window times are built from local
 * clock times.
 */
#include <KobalindCore/Values/DemoData.h>
#include <KobalindCore/Values/Fmt.h>
#include "ZoneGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

using namespace kobalind;
using namespace std::chrono_literals;

namespace {
// Times in these tests are written and compared in UTC; local clock times come from the zone
// guard.
Date utc(const char* isoText) { return Fmt::parseISO(isoText).value(); }

// Rows are numbered from 1 as in the demo table.
const SavedTab& row(const LibraryData& data, std::size_t number) { return data.tabs.at(number - 1); }
} // namespace

class DemoLibrary : public ::testing::Test {
protected:
    // Declared before data, so the zone is in force when the member initialiser below builds the
    // library.
    test::ZoneGuard zone{"Europe/Zurich"};
    Date now = utc("2026-05-07T12:00:00Z"); // 14:00 in Zurich
    LibraryData data = DemoData::library(now);
};

TEST_F(DemoLibrary, WindowsHoldTheRowsInTableOrder) {
    ASSERT_EQ(data.tabs.size(), 52u);
    ASSERT_EQ(data.windows.size(), 3u);
    // The row where each window starts, plus one past the end: windows hold rows 1–14, 15–33 and
    // 34–52, that is 14, 19 and 19 tabs.
    const std::size_t firstRow[] = {1, 15, 34, 53};
    for (std::size_t w = 0; w < 3; ++w) {
        const SavedWindow& window = data.windows[w];
        // The title starts with the window number and a middle dot, and must equal what makeTitle
        // gives for that number and the window's save time.
        EXPECT_TRUE(window.title.starts_with("Fenster " + std::to_string(w + 1) + " \xC2\xB7 ")) << window.title;
        EXPECT_EQ(window.title, SavedWindow::makeTitle(static_cast<std::int64_t>(w + 1), window.savedAt));
        ASSERT_EQ(window.tabIds.size(), firstRow[w + 1] - firstRow[w]);
        for (std::size_t r = firstRow[w]; r < firstRow[w + 1]; ++r) {
            const SavedTab& tab = row(data, r);
            EXPECT_EQ(window.tabIds[r - firstRow[w]], tab.id);
            EXPECT_EQ(tab.windowId, window.id);
            EXPECT_EQ(tab.windowIndex, static_cast<std::int64_t>(w + 1));
            // Window and tab indexes start at 1; e.g. row 15 is tab 1 of window 2.
            EXPECT_EQ(tab.tabIndex, static_cast<std::int64_t>(r - firstRow[w] + 1));
            EXPECT_EQ(tab.savedAt, window.savedAt);
        }
    }
}

TEST_F(DemoLibrary, FiftyTabsOnFiveTopicsAndTwoOnNone) {
    // Per window: trip, office, swift, camera, finance, none.
    const std::map<DemoData::Key, std::array<int, 3>> expected{
        {DemoData::Key::trip, {8, 0, 2}},  {DemoData::Key::office, {0, 10, 0}}, {DemoData::Key::swift, {0, 7, 3}},
        {DemoData::Key::camera, {5, 2, 3}}, {DemoData::Key::finance, {0, 0, 10}}, {DemoData::Key::none, {1, 0, 1}}};
    // operator[] creates a zero-filled array the first time a key is met, so counting needs no
    // set-up.
    std::map<DemoData::Key, std::array<int, 3>> counted;
    std::set<std::string> urls;
    for (const SavedTab& tab : data.tabs) {
        const auto key = DemoData::key(tab.url);
        // Every demo address must map to a key, including the two on no topic, which map to
        // Key::none.
        ASSERT_TRUE(key) << tab.url;
        counted[*key][static_cast<std::size_t>(tab.windowIndex - 1)]++;
        urls.insert(tab.url);
        EXPECT_TRUE(tab.url.starts_with("https://")) << tab.url;
        EXPECT_EQ(tab.domain, SavedTab::domainOf(tab.url));
        EXPECT_FALSE(tab.domain.empty()) << tab.url;
        EXPECT_TRUE(tab.isDemo);
        // Demo tabs come with no topic assigned and with the page text that DemoData::text gives
        // for their address.
        EXPECT_FALSE(tab.topicId);
        EXPECT_EQ(tab.text, DemoData::text(tab.url).value());
    }
    // Column sums give the window sizes: 8+0+0+5+0+1 = 14, 0+10+7+2+0+0 = 19 and 2+0+3+3+10+1 =
    // 19; each of the five topics totals ten.
    EXPECT_EQ(counted, expected);
    EXPECT_EQ(urls.size(), 52u) << "no two rows may share an address";
}

TEST_F(DemoLibrary, NotesRemindersReadMarksAndProjects) {
    std::vector<std::size_t> notes, reminders, read, projects;
    for (std::size_t r = 1; r <= 52; ++r) {
        const SavedTab& tab = row(data, r);
        if (!tab.note.empty()) notes.push_back(r);
        if (tab.reminderAt) reminders.push_back(r);
        if (tab.readAt) {
            read.push_back(r);
            // A read mark carries the build moment itself.
            EXPECT_EQ(*tab.readAt, now);
        }
        if (!tab.projectTags.empty()) projects.push_back(r);
    }
    EXPECT_EQ(notes, (std::vector<std::size_t>{1, 4, 18, 30, 36}));
    EXPECT_EQ(reminders, (std::vector<std::size_t>{1, 12, 23, 30, 36}));
    EXPECT_EQ(read, (std::vector<std::size_t>{4, 32}));
    EXPECT_EQ(projects, (std::vector<std::size_t>{1}));
    EXPECT_EQ(row(data, 1).projectTags, (std::vector<std::string>{"Lisbon trip"}));

    // Reminders lie at 09:00 local time, that many calendar days after building.
    const std::pair<std::size_t, const char*> reminderAt[] = {
        {1, "2026-05-10T07:00:00Z"}, {12, "2026-05-06T07:00:00Z"}, {23, "2026-05-07T07:00:00Z"},
        {30, "2026-05-12T07:00:00Z"}, {36, "2026-05-05T07:00:00Z"}};
    // The zone is in summer time here, so 09:00 local is 07:00 UTC; row 1 lies three days after
    // the build day and row 36 two days before it.
    for (const auto& [r, at] : reminderAt) EXPECT_EQ(Fmt::iso(*row(data, r).reminderAt), at) << "row " << r;

    // Built at 14:00, today's reminder (row 23) is due along with the past ones.
    std::vector<std::string> due;
    // Row 23 at 07:00 UTC falls before the 12:00 UTC build, as rows 12 and 36 on earlier days do;
    // rows 1 and 30 still lie ahead.
    for (const auto& tab : data.dueReminders(now)) due.push_back(tab.url);
    EXPECT_EQ(due, (std::vector<std::string>{row(data, 12).url, row(data, 23).url, row(data, 36).url}));
}

TEST(DemoData, TodaysReminderIsNotDueBeforeNine) {
    // Default zone; the times below expect it to put 06:00 UTC at 08:00 local, as the fixture's
    // zone does.
    test::ZoneGuard zone;
    const Date eight = utc("2026-05-07T06:00:00Z"); // 08:00 in Zurich
    const LibraryData data = DemoData::library(eight);
    // Row 23's reminder is 09:00 local on the build day, one hour after this 08:00 build, so only
    // the earlier days' reminders are due.
    EXPECT_EQ(*row(data, 23).reminderAt, eight + 1h);
    EXPECT_EQ(data.dueReminders(eight).size(), 2u); // rows 12 and 36 only
}

TEST(DemoData, WindowsKeepTheirClockTimesAcrossDaylightSaving) {
    test::ZoneGuard zone;
    // Built in summer time; windows 2 and 3 lie before the switch on 29 March 2026.
    const Date now = utc("2026-04-03T10:00:00Z");
    const LibraryData data = DemoData::library(now);
    // Window 1 is saved in summer time (UTC+2), windows 2 and 3 in winter time (UTC+1), so their
    // UTC instants differ in offset while the local clock times come out as listed, e.g. 17:05 UTC
    // is 18:05 local.
    const char* expected[] = {"2026-04-01T17:12:00Z", "2026-03-25T17:05:00Z", "2026-03-18T21:40:00Z"};
    const char* local[] = {"01.04. 19:12", "25.03. 18:05", "18.03. 22:40"};
    for (std::size_t w = 0; w < 3; ++w) {
        EXPECT_EQ(Fmt::iso(data.windows[w].savedAt), expected[w]);
        EXPECT_EQ(Fmt::dayMonthTime(data.windows[w].savedAt), local[w]);
    }
}

TEST(DemoData, PageTexts) {
    EXPECT_EQ(DemoData::text("https://www.lonelyplanet.com/portugal/lisbon"),
              "Lonely Planet \xC2\xB7 Lisbon travel guide. Top neighbourhoods, when to go, what to eat and how to get "
              "around. Planning a trip to Lisbon, Portugal: flights, hotel, neighbourhoods, tram 28, day trips to "
              "Sintra and Cascais, restaurants and the best time to travel.");
    // entries() is the table itself, indexed from 0.
    const auto& rows = DemoData::entries();
    ASSERT_EQ(rows.size(), 52u);
    // Rows on no topic carry no topic paragraph; a title ending in "?" still gets its full stop.
    EXPECT_EQ(DemoData::text(rows[13].url), rows[13].title + ". " + rows[13].summary);
    EXPECT_EQ(DemoData::text(rows[51].url), rows[51].title + ". " + rows[51].summary);
    // Row 34's title ends in "?", and the full stop is still appended, giving "?." before the
    // summary.
    EXPECT_TRUE(DemoData::text(rows[33].url)->starts_with("Investopedia \xC2\xB7 What is an index fund?. How"));
}

TEST(DemoData, LookupsMatchAddressesAndRawValuesExactly) {
    const std::string url = DemoData::entries().front().url;
    EXPECT_EQ(DemoData::key(url), DemoData::Key::trip);
    // Near misses: a trailing slash, the address one character short, and an unrelated address
    // must all miss, so lookups match the whole string.
    for (const std::string& other : {url + "/", url.substr(0, url.size() - 1), std::string("https://example.com/")}) {
        EXPECT_FALSE(DemoData::key(other)) << other;
        EXPECT_FALSE(DemoData::text(other)) << other;
    }
    for (auto key : {DemoData::Key::trip, DemoData::Key::office, DemoData::Key::swift, DemoData::Key::camera,
                     DemoData::Key::finance, DemoData::Key::none})
        EXPECT_EQ(DemoData::keyFromRawValue(DemoData::rawValue(key)), key);
    // Raw values are case sensitive, and the empty string maps to no key.
    EXPECT_FALSE(DemoData::keyFromRawValue("Trip"));
    EXPECT_FALSE(DemoData::keyFromRawValue(""));
    EXPECT_EQ(DemoData::topicText(DemoData::Key::none), "");
}

TEST(DemoData, SnapshotHoldsTheSameTabs) {
    test::ZoneGuard zone;
    const auto windows = DemoData::browserSnapshot();
    ASSERT_EQ(windows.size(), 3u);
    // The same split as the library's windows: 14, 19 and 19 tabs.
    const std::size_t sizes[] = {14, 19, 19};
    // The snapshot takes no moment, so the library is built at the current one only to compare
    // addresses and titles with it.
    const LibraryData data = DemoData::library(kobalind::dateNow());
    std::size_t r = 0;
    for (std::size_t w = 0; w < 3; ++w) {
        EXPECT_EQ(windows[w].index, static_cast<std::int64_t>(w + 1));
        ASSERT_EQ(windows[w].tabs.size(), sizes[w]);
        // r runs on across windows, so tab t of window w is the next library row in order, while
        // index restarts at 1 in each window.
        for (std::size_t t = 0; t < sizes[w]; ++t, ++r) {
            EXPECT_EQ(windows[w].tabs[t].url, data.tabs[r].url);
            EXPECT_EQ(windows[w].tabs[t].title, data.tabs[r].title);
            EXPECT_EQ(windows[w].tabs[t].index, static_cast<std::int64_t>(t + 1));
        }
    }
}

TEST(DemoData, SelfTestSearchWordsArePresent) {
    const auto& rows = DemoData::entries();
    auto has = [](const std::vector<std::string>& tags, const char* tag) {
        return std::find(tags.begin(), tags.end(), tag) != tags.end();
    };
    // rows[3] is row 4 and rows[0] is row 1; titles and tags must hold the words that the
    // self-test searches for.
    EXPECT_NE(rows[3].title.find("Flights"), std::string::npos);
    EXPECT_NE(rows[3].title.find("Lisbon"), std::string::npos);
    EXPECT_NE(rows[0].title.find("Hotels in Lisbon"), std::string::npos);
    EXPECT_TRUE(has(rows[0].tags, "Hotel") && has(rows[0].tags, "Lisbon"));
    // Row numbers here are 1-based, hence r - 1.
    for (std::size_t r : {10, 32, 47}) EXPECT_TRUE(has(rows[r - 1].tags, "Camera")) << r;
    for (std::size_t r : {33, 49}) EXPECT_TRUE(has(rows[r - 1].tags, "Lenses")) << r;
}
