#pragma once
// The one reader and writer of dates as machine text: ISO 8601 internet date-time in whole seconds,
// "2025-06-18T07:00:00Z". The library file keeps its dates in this form and Fmt gives and takes it.
//
// One rule for every date that becomes text or comes from it: its UTC year lies in 1-9999, where the
// year has exactly four digits. Such a date is kept to the second; a text outside that rule is refused,
// never moved to a moment nearby.

#include <KobalindCore/Values/CoreTypes.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kobalind::isodate {

// Characters of a written date.
inline constexpr std::size_t length = 20;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z in whole seconds since 1970.
inline constexpr std::int64_t firstSecond = -62'135'596'800;
inline constexpr std::int64_t lastSecond = 253'402'300'799;

// Whether the date's UTC year lies in 1-9999.
bool holds(Date date);

// Writes `length` characters at `out`: UTC, the fraction of a second floored away (also before 1970).
// A date outside the years, which no reader gives, is written as the nearest moment inside them, so
// that whatever is written can be read back.
void write(Date date, char* out);
std::string format(Date date);

// Which zones the reader takes: the library file holds UTC only; Fmt also takes an offset.
enum class Zones { utcOnly, withOffset };

// "2025-06-18T07:00:00Z", and with Zones::withOffset also "2025-06-18T09:00:00+02:00" (offsets up to
// 23:59). None for any other text (no fraction of a second, no blanks, upper-case T and Z only), for
// fields out of range (month 13, 30 February, hour 24, second 60), for the written year 0000, and for a
// moment whose UTC year lies outside 1-9999.
std::optional<Date> parse(std::string_view text, Zones zones);

// "2025-06-18" alone: midnight UTC of that day, under the same rule.
std::optional<Date> parseDay(std::string_view text);

// A moment in whole seconds since 1970, or none when its UTC year lies outside 1-9999.
std::optional<Date> fromSeconds(std::int64_t secondsSince1970);

} // namespace kobalind::isodate
