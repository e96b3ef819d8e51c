#include <KobalindCore/Values/Fmt.h>
#include "ZoneGuard.h"

#include <gtest/gtest.h>

using namespace kobalind;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

namespace {
Date utc(const char* isoText) {
    auto d = Fmt::parseISO(isoText);
    EXPECT_TRUE(d) << isoText;
    return d.value_or(Date{});
}
} // namespace

class FmtZurich : public ::testing::Test {
protected:
    test::ZoneGuard zone{"Europe/Zurich"};
};

TEST_F(FmtZurich, PatternsForPeopleInLocalTime) {
    struct Case { const char* moment; const char* dayMonth; const char* dayMonthTime; const char* weekday;
                  const char* full; const char* dayKey; };
    const Case cases[] = {
        // summer time (UTC+2): 07:05 UTC is 09:05 local
        {"2026-05-07T07:05:00Z", "07.05.", "07.05. 09:05", "Do. 07.05.", "Donnerstag, 07.05.2026, 09:05", "2026-05-07"},
        // winter time (UTC+1), afternoon in 24-hour form
        {"2026-01-03T14:30:00Z", "03.01.", "03.01. 15:30", "Sa. 03.01.", "Samstag, 03.01.2026, 15:30", "2026-01-03"},
        // shortly after local midnight: already the new local day, still the old day in UTC
        {"2025-12-31T23:10:00Z", "01.01.", "01.01. 00:10", "Do. 01.01.", "Donnerstag, 01.01.2026, 00:10", "2026-01-01"},
        // before 1970
        {"1969-07-20T20:17:40Z", "20.07.", "20.07. 21:17", "So. 20.07.", "Sonntag, 20.07.1969, 21:17", "1969-07-20"},
    };
    for (const auto& c : cases) {
        const Date d = utc(c.moment);
        EXPECT_EQ(Fmt::dayMonth(d), c.dayMonth) << c.moment;
        EXPECT_EQ(Fmt::dayMonthTime(d), c.dayMonthTime) << c.moment;
        EXPECT_EQ(Fmt::weekdayDayMonth(d), c.weekday) << c.moment;
        EXPECT_EQ(Fmt::full(d), c.full) << c.moment;
        EXPECT_EQ(Fmt::dayKey(d), c.dayKey) << c.moment;
    }
}

TEST_F(FmtZurich, ChangedDefaultZoneShowsAtOnce) {
    const Date d = utc("2026-05-07T23:30:00Z");
    EXPECT_EQ(Fmt::dayKey(d), "2026-05-08");
    test::ZoneGuard newYork("America/New_York");
    EXPECT_EQ(Fmt::dayKey(d), "2026-05-07");
    EXPECT_EQ(Fmt::dayMonthTime(d), "07.05. 19:30");
}

// The next day's first moment is where dayKey turns over: the moment before it is still the day of
// the date given, itself is the day after. Days of 23 and 25 hours, a midnight the clock skips.
TEST(Fmt, NextDayStartIsWhereTheLocalDayTurnsOver) {
    struct Case { const char* zone; const char* moment; const char* next; };
    const Case cases[] = {
        {"Europe/Zurich", "2026-05-07T07:05:00Z", "2026-05-07T22:00:00Z"}, // summer time
        {"Europe/Zurich", "2025-12-31T22:59:59Z", "2025-12-31T23:00:00Z"}, // the last second of a day
        {"Europe/Zurich", "2025-12-31T23:00:00Z", "2026-01-01T23:00:00Z"}, // the first moment of a day
        {"Europe/Zurich", "2026-03-28T12:00:00Z", "2026-03-28T23:00:00Z"}, // the day before the spring change
        {"Europe/Zurich", "2026-03-29T10:00:00Z", "2026-03-29T22:00:00Z"}, // a day of 23 hours
        {"Europe/Zurich", "2026-10-25T12:00:00Z", "2026-10-25T23:00:00Z"}, // a day of 25 hours
        {"America/New_York", "2026-05-07T23:30:00Z", "2026-05-08T04:00:00Z"},
        {"America/Santiago", "2026-09-05T16:00:00Z", "2026-09-06T04:00:00Z"}, // the clock skips 00:00 to 01:00
    };
    for (const auto& c : cases) {
        test::ZoneGuard zone(c.zone);
        const Date d = utc(c.moment);
        const Date next = Fmt::nextDayStart(d);
        EXPECT_EQ(Fmt::iso(next), c.next) << c.zone << " " << c.moment;
        EXPECT_EQ(Fmt::dayKey(next - 1ms), Fmt::dayKey(d)) << c.zone << " " << c.moment;
        EXPECT_NE(Fmt::dayKey(next), Fmt::dayKey(d)) << c.zone << " " << c.moment;
    }
}

TEST(Fmt, IsoIsUtcWithWholeSecondsFloored) {
    struct Case { double seconds; const char* iso; };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1778137500.999, "2026-05-07T07:05:00Z"},      // x.999 s is floored, not rounded
        {-0.5, "1969-12-31T23:59:59Z"},                // floor also before 1970
        {-86400.001, "1969-12-30T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(Fmt::iso(dateFromSeconds(c.seconds)), c.iso) << c.seconds;
}

TEST_F(FmtZurich, ParseIsoAcceptsItsFiveFormsInOrder) {
    struct Case { const char* text; const char* utc; };
    const Case cases[] = {
        {"2026-05-07T09:05:30Z", "2026-05-07T09:05:30Z"},
        {"2026-05-07T09:05:30+02:00", "2026-05-07T07:05:30Z"},
        {"2026-05-07T09:05:30-05:30", "2026-05-07T14:35:30Z"},
        {"2026-05-07", "2026-05-07T00:00:00Z"},                // midnight UTC, not local midnight
        {"2026-05-07T09:05", "2026-05-07T07:05:00Z"},          // local (summer) time
        {"2026-01-07 09:05", "2026-01-07T08:05:00Z"},          // local (winter) time
        {"2026-05-07T09:05:30", "2026-05-07T07:05:30Z"},       // seconds are not lost to the shorter form
        {"2000-02-29", "2000-02-29T00:00:00Z"},
        {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        const auto d = Fmt::parseISO(c.text);
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(Fmt::iso(*d), c.utc) << c.text;
    }
}

TEST_F(FmtZurich, ParseIsoRejectsWhatFitsNoForm) {
    const std::string_view rejected[] = {
        "", "morgen", "2026-05-07T09:05:30.500Z",   // no fraction of a second
        " 2026-05-07", "2026-05-07 ",                 // not trimmed
        "2026-05-07T09:05Z", "2026/05/07", "07.05.2026",
        "2026-13-01", "2026-02-30", "2026-02-29", "2026-05-07T24:00", "2026-05-07T09:60:00Z",
        "2026-05-07T09:05:30+2:00", "2026-05-07T09:05:30+24:00",
        "2026-05-07T09:05:30xyz", "2026-05-07 09:05 Uhr", "2026-05-07\0T09:05"sv,
        // years outside 1-9999, which a written file could not hold
        "0000-01-01", "10000-01-01", "0000-12-31T23:59:59Z", "9999-12-31T23:59:59-00:01",
    };
    for (std::string_view text : rejected) EXPECT_FALSE(Fmt::parseISO(text)) << text;
}

TEST(Fmt, IsoRoundTripsThroughParse) {
    for (double s : {0.0, -1.0, 1778137500.999, -2208988800.25, 4102444799.0, 7258118400.0}) {
        const Date d = dateFromSeconds(s);
        const auto back = Fmt::parseISO(Fmt::iso(d));
        ASSERT_TRUE(back) << s;
        EXPECT_EQ(*back, std::chrono::floor<std::chrono::seconds>(d)) << s;
    }
}

TEST(Fmt, NumberGroupsWithApostrophe) {
    struct Case { std::int64_t n; const char* text; };
    const Case cases[] = {
        {0, "0"}, {7, "7"}, {100, "100"}, {999, "999"}, {1000, "1'000"}, {52000, "52'000"},
        {1234567, "1'234'567"}, {-999, "-999"}, {-1000, "-1'000"}, {-1234, "-1'234"},
        {INT64_MAX, "9'223'372'036'854'775'807"}, {INT64_MIN, "-9'223'372'036'854'775'808"},
    };
    for (const auto& c : cases) EXPECT_EQ(Fmt::number(c.n), c.text) << c.n;
}
