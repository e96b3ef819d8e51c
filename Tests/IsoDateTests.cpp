// Dates as machine text: the library file's reader and writer and Fmt's reader and writer follow one
// rule. Every moment of the years 1-9999 (UTC) is kept to the second; anything else is refused by both.
#include <KobalindCore/Store/LibraryFormat.h>
#include <KobalindCore/Store/LibraryReader.h>
#include <KobalindCore/Values/Fmt.h>
#include <KobalindCore/Values/IsoDate.h>
#include "ZoneGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

using namespace kobalind;
using namespace std::string_view_literals;
using std::chrono::microseconds;
using std::chrono::seconds;

namespace {

// The moment of a UTC calendar date and time, computed without any of the readers under test.
Date civil(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    const std::chrono::sys_days day{std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d)};
    return Date(std::chrono::duration_cast<Date::duration>(day.time_since_epoch()) + std::chrono::hours(hh) +
                std::chrono::minutes(mm) + seconds(ss));
}

std::string show(const std::optional<Date>& d) {
    return d ? Fmt::iso(*d) : std::string("none");
}

} // namespace

// The texts of the library's form, read by both readers: each row either gives exactly that moment in
// both, or is refused by both.
TEST(IsoDate, BothReadersAgreeOnTheBoundaries) {
    struct Row {
        const char* text;
        std::optional<Date> moment;
    };
    const Row rows[] = {
        {"0001-01-01T00:00:00Z", civil(1, 1, 1)},
        {"0001-01-01T00:00:01Z", civil(1, 1, 1, 0, 0, 1)},
        {"0004-02-29T12:00:00Z", civil(4, 2, 29, 12)},
        {"1000-02-29T00:00:00Z", std::nullopt}, // not a leap year
        {"1582-10-10T00:00:00Z", civil(1582, 10, 10)}, // proleptic Gregorian, no gap in October 1582
        {"1677-09-21T00:12:43Z", civil(1677, 9, 21, 0, 12, 43)},
        {"1677-09-21T00:12:44Z", civil(1677, 9, 21, 0, 12, 44)},
        {"1600-01-01T00:00:00Z", civil(1600, 1, 1)},
        {"1969-12-31T23:59:59Z", civil(1969, 12, 31, 23, 59, 59)},
        {"2262-04-11T23:47:16Z", civil(2262, 4, 11, 23, 47, 16)},
        {"2262-04-11T23:47:17Z", civil(2262, 4, 11, 23, 47, 17)},
        {"2300-01-01T00:00:00Z", civil(2300, 1, 1)},
        {"9999-12-31T23:59:59Z", civil(9999, 12, 31, 23, 59, 59)},
        {"0000-01-01T00:00:00Z", std::nullopt},
        {"0000-12-31T23:59:59Z", std::nullopt},
        {"10000-01-01T00:00:00Z", std::nullopt},
        {"-0001-01-01T00:00:00Z", std::nullopt},
        {"9999-12-31T24:00:00Z", std::nullopt},
        {"9999-13-01T00:00:00Z", std::nullopt},
        {"0001-00-01T00:00:00Z", std::nullopt},
        {"0001-01-00T00:00:00Z", std::nullopt},
        {"2025-06-18T07:00:60Z", std::nullopt},
        {"2025-06-18T07:00:00.5Z", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto library = libraryformat::parseDate(row.text);
        const auto fmt = Fmt::parseISO(row.text);
        EXPECT_EQ(library, row.moment) << row.text << " read as " << show(library);
        EXPECT_EQ(fmt, row.moment) << row.text << " read as " << show(fmt);
        if (row.moment) {
            EXPECT_EQ(libraryformat::dateString(*row.moment), row.text);
            EXPECT_EQ(Fmt::iso(*row.moment), row.text);
        }
    }
}

// Offsets are Fmt's alone; the moment they give must lie in the years 1-9999 in UTC, whatever the
// written year, so that it can be written and read back.
TEST(IsoDate, OffsetsThatLeaveTheYearsAreRefused) {
    struct Row {
        const char* text;
        const char* utc; // nullptr: refused
    };
    const Row rows[] = {
        {"0001-01-01T00:00:00-01:00", "0001-01-01T01:00:00Z"},
        {"0001-01-01T00:59:59+01:00", nullptr},              // 0000-12-31 in UTC
        {"0001-01-01T01:00:00+01:00", "0001-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59+00:01", "9999-12-31T23:58:59Z"},
        {"9999-12-31T23:59:59-00:01", nullptr},              // 10000-01-01 in UTC
        {"9999-12-31T22:59:59-01:00", "9999-12-31T23:59:59Z"},
        {"2262-04-11T23:47:17-23:59", "2262-04-12T23:46:17Z"},
        {"1677-09-21T00:12:43+23:59", "1677-09-20T00:13:43Z"},
        {"0000-12-31T23:00:00-01:00", nullptr},              // year 0 is refused as written
        {"2025-06-18T09:00:00+24:00", nullptr},
    };
    for (const auto& row : rows) {
        const auto d = Fmt::parseISO(row.text);
        EXPECT_EQ(show(d), row.utc ? row.utc : "none") << row.text;
        EXPECT_FALSE(libraryformat::parseDate(row.text)) << row.text; // the file holds UTC only
    }
}

// Fmt's other forms follow the same years, read on the proleptic Gregorian calendar like the rest.
TEST(IsoDate, DayAndLocalFormsKeepTheWholeRange) {
    test::ZoneGuard zone("UTC");
    struct Row {
        const char* text;
        const char* utc;
    };
    const Row rows[] = {
        {"0001-01-01", "0001-01-01T00:00:00Z"},
        {"9999-12-31", "9999-12-31T00:00:00Z"},
        {"1500-03-01 12:00", "1500-03-01T12:00:00Z"},
        {"0001-01-01T00:00", "0001-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59", "9999-12-31T23:59:59Z"},
        {"2300-01-01 00:00", "2300-01-01T00:00:00Z"},
        {"0000-01-01", "none"},
        {"10000-01-01", "none"},
    };
    for (const auto& row : rows) EXPECT_EQ(show(Fmt::parseISO(row.text)), row.utc) << row.text;

    // East of UTC the first local minutes of year 1 lie in year 0 in UTC.
    test::ZoneGuard zurich("Europe/Zurich");
    EXPECT_FALSE(Fmt::parseISO("0001-01-01 00:05")) << show(Fmt::parseISO("0001-01-01 00:05"));
    EXPECT_EQ(show(Fmt::parseISO("9999-12-31 23:59")), "9999-12-31T22:59:00Z");
    // West of UTC the written year 0000 would reach year 1 in UTC; it is refused as written.
    test::ZoneGuard newYork("America/New_York");
    EXPECT_FALSE(Fmt::parseISO("0000-12-31 23:00")) << show(Fmt::parseISO("0000-12-31 23:00"));
    EXPECT_EQ(show(Fmt::parseISO("0001-01-01 00:00")), "0001-01-01T04:56:02Z"); // local mean time -4:56:02
}

// Fractions are floored to the second, before 1970 too, and far from 1970 as near it.
TEST(IsoDate, WritingFloorsFractionsInEveryYear) {
    struct Row {
        Date date;
        const char* text;
    };
    const Row rows[] = {
        {Date(microseconds(-1)), "1969-12-31T23:59:59Z"},
        {Date(microseconds(-1'000'001)), "1969-12-31T23:59:58Z"},
        {civil(1, 1, 1) + microseconds(999'999), "0001-01-01T00:00:00Z"},
        {civil(1, 1, 1, 0, 0, 1) + microseconds(500'000), "0001-01-01T00:00:01Z"},
        {civil(1600, 3, 1) - microseconds(1), "1600-02-29T23:59:59Z"},
        {civil(9999, 12, 31, 23, 59, 59) + microseconds(999'999), "9999-12-31T23:59:59Z"},
        {civil(2262, 4, 11, 23, 47, 16) + microseconds(854'776), "2262-04-11T23:47:16Z"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(libraryformat::dateString(row.date), row.text);
        EXPECT_EQ(Fmt::iso(row.date), row.text);
        EXPECT_EQ(libraryformat::parseDate(row.text), std::chrono::floor<seconds>(row.date)) << row.text;
    }
}

// A moment outside the years no reader gives; were it written as it is, the next reading would refuse
// the whole file. It is written as the nearest moment that reads back.
TEST(IsoDate, MomentsBeyondTheYearsAreWrittenReadably) {
    const Date before = civil(1, 1, 1) - seconds(1);
    const Date after = civil(9999, 12, 31, 23, 59, 59) + seconds(1);
    EXPECT_FALSE(isodate::holds(before));
    EXPECT_FALSE(isodate::holds(after));
    EXPECT_TRUE(isodate::holds(civil(1, 1, 1)));
    EXPECT_TRUE(isodate::holds(civil(9999, 12, 31, 23, 59, 59) + microseconds(999'999)));
    for (Date d : {before, Date::min(), after, Date::max()}) {
        const std::string text = libraryformat::dateString(d);
        EXPECT_TRUE(libraryformat::parseDate(text)) << text;
        EXPECT_TRUE(Fmt::parseISO(text)) << text;
    }
    EXPECT_EQ(Fmt::iso(Date::min()), "0001-01-01T00:00:00Z");
    EXPECT_EQ(Fmt::iso(Date::max()), "9999-12-31T23:59:59Z");
}

// The far dates a user (or another program) stored come back byte for byte after a read and a write.
TEST(IsoDate, LibraryKeepsFarDatesExactly) {
    SavedTab tab = SavedTab::make(*Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), "https://example.com/",
                                  "Beispiel", std::nullopt, civil(2025, 1, 1, 1, 1, 1),
                                  *Uuid::parse("00000000-0000-4000-8000-000000000001"));
    tab.readAt = civil(2025, 2, 2, 2, 2, 2);
    tab.reminderAt = civil(2025, 3, 3, 3, 3, 3);
    LibraryData data;
    data.tabs = {tab};
    data.windows = {SavedWindow{tab.windowId, civil(2025, 4, 4, 4, 4, 4), "Fenster", {tab.id}}};
    data.hints = {Hint{*Uuid::parse("00000000-0000-4000-8000-000000000002"), tab.id, "Grund",
                       civil(2025, 5, 5, 5, 5, 5), false}};
    std::string json = libraryformat::encode(data);

    // Each stored date replaced by a far one, as another program could have written it.
    const std::pair<std::string_view, std::string_view> far[] = {
        {"2025-01-01T01:01:01Z", "9999-12-31T23:59:59Z"}, {"2025-02-02T02:02:02Z", "0001-01-01T00:00:00Z"},
        {"2025-03-03T03:03:03Z", "9999-12-31T00:00:00Z"}, {"2025-04-04T04:04:04Z", "0001-01-01T23:59:59Z"},
        {"2025-05-05T05:05:05Z", "1600-02-29T12:00:00Z"},
    };
    for (auto [from, to] : far) {
        const auto at = json.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        json.replace(at, from.size(), to);
    }
    const auto decoded = libraryformat::decode(json, civil(2025, 6, 18));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(libraryformat::encode(*decoded), json);
    ASSERT_EQ(decoded->tabs.size(), 1u);
    EXPECT_EQ(decoded->tabs[0].savedAt, civil(9999, 12, 31, 23, 59, 59));
    EXPECT_EQ(decoded->tabs[0].readAt, civil(1, 1, 1));
    EXPECT_TRUE(decoded->tabs[0].savedAt > decoded->tabs[0].reminderAt); // order kept, nothing pinned
}

// A date the reader refuses leaves the whole file unread, as any other broken value does: it is not
// replaced by another moment that a later write would make permanent.
TEST(IsoDate, LibraryRefusesDatesOutsideTheYears) {
    LibraryData data;
    data.windows = {SavedWindow{*Uuid::parse("00000000-0000-4000-8000-000000000001"), civil(2025, 4, 4), "F", {}}};
    const std::string json = libraryformat::encode(data);
    const std::string_view written = "2025-04-04T00:00:00Z";
    for (std::string_view bad : {"0000-01-01T00:00:00Z"sv, "10000-01-01T00:00:00Z"sv, "2025-04-31T00:00:00Z"sv}) {
        std::string broken = json;
        broken.replace(broken.find(written), written.size(), bad);
        EXPECT_FALSE(libraryformat::decode(broken, civil(2025, 6, 18))) << bad;
    }
}
