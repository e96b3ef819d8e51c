#include <KobalindCore/Values/Fmt.h>

#include <KobalindCore/Values/IsoDate.h>

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>


namespace kobalind::Fmt {

namespace {

using std::chrono::milliseconds;

icu::UnicodeString toUnicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

UDate toUDate(Date date) {
    return static_cast<UDate>(std::chrono::floor<milliseconds>(date.time_since_epoch()).count());
}

// ICU counts days before October 1582 on the Julian calendar; the core counts every day on the
// proleptic Gregorian calendar, as the ISO form does, so that a day read or shown is the day written.
// The change is moved far before the year 1 (a value ICU can still count in days).
void prolepticGregorian(icu::SimpleDateFormat& formatter) {
    icu::Calendar* calendar = formatter.getCalendar()->clone();
    if (auto* gregorian = dynamic_cast<icu::GregorianCalendar*>(calendar)) {
        UErrorCode status = U_ZERO_ERROR;
        gregorian->setGregorianChange(-8.64e15, status);
    }
    formatter.adoptCalendar(calendar);
}

// Formats with a de_CH formatter made for the default time zone as it is now, so that a change of
// the zone shows at once. Making one takes far longer than formatting with it (the list and the
// popover format dates at every change), so each thread keeps one per pattern and makes it anew
// only when the default zone is no longer the one it was made in.
std::string patterned(Date date, const char* pattern) {
    struct Kept {
        std::unique_ptr<icu::SimpleDateFormat> formatter;
        std::unique_ptr<icu::TimeZone> zone;
    };
    thread_local std::map<std::string, Kept> kept;
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    Kept& mine = kept[pattern];
    if (!mine.formatter || !zone || !mine.zone || *mine.zone != *zone) {
        UErrorCode status = U_ZERO_ERROR;
        auto formatter = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern, -1, US_INV),
                                                                 icu::Locale("de_CH"), status);
        if (U_FAILURE(status)) return {};
        prolepticGregorian(*formatter);
        mine.formatter = std::move(formatter);
        mine.zone = std::move(zone);
    }
    icu::UnicodeString out;
    mine.formatter->format(toUDate(date), out);
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

// Forms 3 to 5: a fixed pattern in the default time zone. The whole text must be consumed; otherwise
// "…T09:05:30" would already match "…T09:05" and lose its seconds.
std::optional<Date> localPattern(std::string_view text, const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString(pattern, -1, US_INV), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return std::nullopt;
    prolepticGregorian(formatter);
    formatter.setLenient(false);
    const icu::UnicodeString input = toUnicode(text);
    icu::ParsePosition position(0);
    const UDate millis = formatter.parse(input, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
    if (!(millis > -1e15 && millis < 1e15)) return std::nullopt; // far outside any year 1-9999
    const auto secs = static_cast<std::int64_t>(millis / 1000.0);
    if (static_cast<double>(secs) * 1000.0 != millis) return std::nullopt; // patterns have no fraction
    return isodate::fromSeconds(secs);
}

} // namespace

std::string dayMonth(Date date) { return patterned(date, "dd.MM."); }
std::string dayMonthTime(Date date) { return patterned(date, "dd.MM. HH:mm"); }
std::string weekdayDayMonth(Date date) { return patterned(date, "EE dd.MM."); }
std::string full(Date date) { return patterned(date, "EEEE, dd.MM.yyyy, HH:mm"); }
std::string dayKey(Date date) { return patterned(date, "yyyy-MM-dd"); }

Date nextDayStart(Date date) {
    UErrorCode status = U_ZERO_ERROR;
    // A fresh calendar in the default zone, as the formatters above take, so a changed zone counts at once.
    icu::GregorianCalendar calendar(icu::Locale("de_CH"), status);
    calendar.setGregorianChange(-8.64e15, status);
    calendar.setTime(toUDate(date), status);
    calendar.add(UCAL_DATE, 1, status);
    // Where a zone skips the midnight, the day begins at the first moment after the gap (ICU's
    // default for a wall time that does not exist).
    calendar.set(UCAL_HOUR_OF_DAY, 0);
    calendar.set(UCAL_MINUTE, 0);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
    const UDate next = calendar.getTime(status);
    if (U_FAILURE(status)) return date + std::chrono::hours(24);
    return Date(std::chrono::duration_cast<Date::duration>(milliseconds(static_cast<std::int64_t>(next))));
}

std::string iso(Date date) { return isodate::format(date); }

std::optional<Date> parseISO(std::string_view text) {
    // Every accepted form is a few dozen characters; longer input is refused before ICU sees it.
    if (text.size() > 64) return std::nullopt;
    if (auto d = isodate::parse(text, isodate::Zones::withOffset)) return d;
    if (auto d = isodate::parseDay(text)) return d;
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
