#include <KobalindCore/Values/Fmt.h>

#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>
#include <limits>

namespace kobalind::Fmt {

namespace {

using std::chrono::days;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The moments a Date (nanoseconds in 64 bits) can hold, in whole seconds.
constexpr std::int64_t kFirstSecond = std::numeric_limits<Date::rep>::min() / 1'000'000'000;
constexpr std::int64_t kLastSecond = std::numeric_limits<Date::rep>::max() / 1'000'000'000;

icu::UnicodeString toUnicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

UDate toUDate(Date date) {
    return static_cast<UDate>(std::chrono::floor<milliseconds>(date.time_since_epoch()).count());
}

// Formats with a fresh de_CH formatter so that a change of the default time zone shows at once.
std::string patterned(Date date, const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString(pattern, -1, US_INV), icu::Locale("de_CH"), status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString out;
    formatter.format(toUDate(date), out);
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

// A moment in whole seconds since 1970, when its UTC year is 1-9999 and a Date can hold it.
std::optional<Date> checkedDate(std::int64_t secondsSince1970) {
    if (secondsSince1970 < kFirstSecond || secondsSince1970 > kLastSecond) return std::nullopt;
    const auto day = std::chrono::floor<days>(std::chrono::sys_seconds(seconds(secondsSince1970)));
    const int year = static_cast<int>(std::chrono::year_month_day(day).year());
    if (year < 1 || year > 9999) return std::nullopt;
    return Date(seconds(secondsSince1970));
}

// Reads exactly `count` ASCII digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

std::optional<std::int64_t> civilSeconds(int year, int month, int day, int hour, int minute, int second) {
    const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::int64_t dayNumber = std::chrono::sys_days(ymd).time_since_epoch().count();
    return dayNumber * 86400 + hour * 3600 + minute * 60 + second;
}

// "yyyy-MM-dd" at the start of the text.
bool fullDate(std::string_view text, int& y, int& m, int& d) {
    return text.size() >= 10 && digits(text, 0, 4, y) && text[4] == '-' && digits(text, 5, 2, m) &&
           text[7] == '-' && digits(text, 8, 2, d);
}

// Form 1: internet date-time with a zone and no fraction of a second.
std::optional<Date> internetDateTime(std::string_view text) {
    int y, mo, d, h, mi, s;
    if (!fullDate(text, y, mo, d) || text.size() < 20 || text[10] != 'T' || !digits(text, 11, 2, h) ||
        text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
        return std::nullopt;
    std::int64_t offset = 0;
    const std::string_view zone = text.substr(19);
    if (zone != "Z") {
        int oh, om;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || zone[3] != ':' ||
            !digits(zone, 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = (zone[0] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    }
    const auto local = civilSeconds(y, mo, d, h, mi, s);
    if (!local) return std::nullopt;
    return checkedDate(*local - offset);
}

// Form 2: the full date alone, as midnight UTC.
std::optional<Date> dateOnly(std::string_view text) {
    int y, m, d;
    if (text.size() != 10 || !fullDate(text, y, m, d)) return std::nullopt;
    const auto secs = civilSeconds(y, m, d, 0, 0, 0);
    return secs ? checkedDate(*secs) : std::nullopt;
}

// Forms 3 to 5: a fixed pattern in the default time zone. The whole text must be consumed; otherwise
// "…T09:05:30" would already match "…T09:05" and lose its seconds.
std::optional<Date> localPattern(std::string_view text, const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString(pattern, -1, US_INV), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return std::nullopt;
    formatter.setLenient(false);
    const icu::UnicodeString input = toUnicode(text);
    icu::ParsePosition position(0);
    const UDate millis = formatter.parse(input, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
    if (!(millis > -1e15 && millis < 1e15)) return std::nullopt; // far outside any year 1-9999
    const auto secs = static_cast<std::int64_t>(millis / 1000.0);
    if (static_cast<double>(secs) * 1000.0 != millis) return std::nullopt; // patterns have no fraction
    return checkedDate(secs);
}

} // namespace

std::string dayMonth(Date date) { return patterned(date, "dd.MM."); }
std::string dayMonthTime(Date date) { return patterned(date, "dd.MM. HH:mm"); }
std::string weekdayDayMonth(Date date) { return patterned(date, "EE dd.MM."); }
std::string full(Date date) { return patterned(date, "EEEE, dd.MM.yyyy, HH:mm"); }
std::string dayKey(Date date) { return patterned(date, "yyyy-MM-dd"); }

std::string iso(Date date) {
    const auto secs = std::chrono::floor<seconds>(date);
    const auto day = std::chrono::floor<days>(secs);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss<seconds> time(secs - day);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

std::optional<Date> parseISO(std::string_view text) {
    // Every accepted form is a few dozen characters; longer input is refused before ICU sees it.
    if (text.size() > 64) return std::nullopt;
    if (auto d = internetDateTime(text)) return d;
    if (auto d = dateOnly(text)) return d;
    for (const char* pattern : {"yyyy-MM-dd'T'HH:mm", "yyyy-MM-dd HH:mm", "yyyy-MM-dd'T'HH:mm:ss"})
        if (auto d = localPattern(text, pattern)) return d;
    return std::nullopt;
}

std::string number(std::int64_t n) {
    // The magnitude as unsigned, so that the most negative value has one too.
    std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    std::string reversed;
    int written = 0;
    do {
        if (written > 0 && written % 3 == 0) reversed += '\'';
        reversed += static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
        ++written;
    } while (magnitude > 0);
    if (n < 0) reversed += '-';
    return {reversed.rbegin(), reversed.rend()};
}

} // namespace kobalind::Fmt
