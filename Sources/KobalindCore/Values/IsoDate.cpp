/*
 * Reads and writes the fixed 20-character UTC form and holds every moment to the seconds
 * firstSecond through lastSecond. fullDate checks the date part and turns it into a day count with
 * std::chrono's civil calendar. parse adds the time and an optional offset to that count. Both
 * readers end in fromSeconds, so a moment outside the years 1-9999 is refused, while write clamps
 * it instead, so that whatever it writes can be read back.
 */
#include <KobalindCore/Values/IsoDate.h>

#include <algorithm>

namespace kobalind::isodate {

namespace {

using std::chrono::days;
using std::chrono::seconds;

// Reads exactly `count` ASCII digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
    // The size test comes before any index, so a short text fails without being read; on a
    // non-digit `value` holds a partial number, which no caller uses because each stops on false.
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// "yyyy-MM-dd" at the start of the text, as days since 1970; none for the year 0000 or a day the
// calendar does not have.
std::optional<std::int64_t> fullDate(std::string_view text) {
    int y, m, d;
    // The size test must come first so that the direct reads of text[4] and text[7] stay in
    // bounds; y < 1 refuses 0000, which four digits could otherwise spell.
    if (text.size() < 10 || !digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, m) || text[7] != '-' ||
        !digits(text, 8, 2, d) || y < 1)
        return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                          std::chrono::day(static_cast<unsigned>(d))};
    // ok() refuses month 0 or 13 and a day past the month's end, such as 2026-02-30.
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days(ymd).time_since_epoch().count();
}

// Expects a value below 100; every caller passes one (year halves, month, day, hour, minute,
// second).
void two(char* out, unsigned value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

} // namespace

bool holds(Date date) {
    // floor rounds half a second before 1970 down to -1, the same second write uses.
    const auto secs = std::chrono::floor<seconds>(date.time_since_epoch()).count();
    return secs >= firstSecond && secs <= lastSecond;
}

void write(Date date, char* out) {
    const std::int64_t secs =
        std::clamp<std::int64_t>(std::chrono::floor<seconds>(date.time_since_epoch()).count(), firstSecond, lastSecond);
    // Floor division, since C++ truncates towards zero: secs = -1 gives -86400 / 86400 = -1, rest
    // 86399, so 1969-12-31T23:59:59.
    const std::int64_t dayNumber = (secs >= 0 ? secs : secs - 86399) / 86400;
    const auto rest = static_cast<unsigned>(secs - dayNumber * 86400);
    const std::chrono::year_month_day ymd{std::chrono::sys_days(days(dayNumber))};
    const auto year = static_cast<unsigned>(static_cast<int>(ymd.year()));
    two(out, year / 100), two(out + 2, year % 100);
    out[4] = '-', two(out + 5, static_cast<unsigned>(ymd.month())), out[7] = '-';
    two(out + 8, static_cast<unsigned>(ymd.day()));
    // For rest = 25500: 25500/3600 = 7, 25500/60 % 60 = 5, 25500 % 60 = 0, written as 07:05:00.
    out[10] = 'T', two(out + 11, rest / 3600), out[13] = ':', two(out + 14, rest / 60 % 60), out[16] = ':';
    two(out + 17, rest % 60), out[19] = 'Z';
}

std::string format(Date date) {
    char text[length];
    write(date, text);
    return std::string(text, length);
}

std::optional<Date> parse(std::string_view text, Zones zones) {
    int h, mi, s;
    const auto day = fullDate(text);
    // The length test covers text[10] through text[18]; the range tests refuse hour 24 and second
    // 60.
    if (!day || text.size() < length || text[10] != 'T' || !digits(text, 11, 2, h) || text[13] != ':' ||
        !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s) || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    std::int64_t offset = 0;
    // Empty for a 19-character text, which then fails both the "Z" test and the six-character
    // offset test.
    const std::string_view zone = text.substr(19);
    if (zone != "Z") {
        int oh, om;
        if (zones != Zones::withOffset || zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
            !digits(zone, 1, 2, oh) || zone[3] != ':' || !digits(zone, 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = (zone[0] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    }
    // An offset can move a valid written year out of range: 0001-01-01T00:30:00+01:00 falls in
    // year 0 UTC and is refused here.
    return fromSeconds(*day * 86400 + h * 3600 + mi * 60 + s - offset);
}

std::optional<Date> parseDay(std::string_view text) {
    // Exactly ten characters, because fullDate reads only a prefix.
    const auto day = text.size() == 10 ? fullDate(text) : std::nullopt;
    return day ? fromSeconds(*day * 86400) : std::nullopt;
}

std::optional<Date> fromSeconds(std::int64_t secondsSince1970) {
    if (secondsSince1970 < firstSecond || secondsSince1970 > lastSecond) return std::nullopt;
    return Date(seconds(secondsSince1970));
}

} // namespace kobalind::isodate
