#pragma once
// Dates and counts as text: for people in Swiss German ("de_CH" patterns in ICU's default time zone,
// counts grouped with an apostrophe) and for machines as ISO 8601 in UTC.
//
// Nothing here fails except parseISO, which returns none when no accepted form fits.

#include <KobalindCore/Values/CoreTypes.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kobalind::Fmt {

// Fixed de_CH patterns in ICU's default time zone (the system's unless a caller changed it), on the
// proleptic Gregorian calendar.
std::string dayMonth(Date date);        // "dd.MM."                  07.05.
std::string dayMonthTime(Date date);    // "dd.MM. HH:mm"            07.05. 09:05
std::string weekdayDayMonth(Date date); // "EE dd.MM."               Do. 07.05.
std::string full(Date date);            // "EEEE, dd.MM.yyyy, HH:mm" Donnerstag, 07.05.2026, 09:05
std::string dayKey(Date date);          // "yyyy-MM-dd"              the local calendar day
// The first moment of the local calendar day after the one `date` falls on (the next dayKey), in the
// same zone and calendar: a moment before it and not before `date` lies on `date`'s day. Counting
// the moments of one day takes two comparisons with it rather than formatting each moment.
Date nextDayStart(Date date);

// ISO 8601 internet date-time in UTC, whole seconds (the fraction is floored, also before 1970):
// 2026-05-07T07:05:00Z. The same text the library file holds (IsoDate.h).
std::string iso(Date date);

// Reads the first form that fits the whole text (not trimmed), in this order:
//   1. 2026-05-07T07:05:00Z or with an offset 2026-05-07T09:05:00+02:00 (no fraction of a second)
//   2. 2026-05-07                  midnight UTC of that day
//   3. 2026-05-07T09:05            in ICU's default time zone
//   4. 2026-05-07 09:05            in ICU's default time zone
//   5. 2026-05-07T09:05:00         in ICU's default time zone
// Days are counted on the proleptic Gregorian calendar. None when no form fits, when the fields are out
// of range (month 13, 30 February, hour 24 ...), or when the moment's UTC year lies outside 1-9999 (the
// rule of IsoDate.h), so that every date that is read is written and read back unchanged.
std::optional<Date> parseISO(std::string_view text);

// Decimal digits grouped by threes from the right with "'": 1'234'567, -1'234, 999.
std::string number(std::int64_t n);

} // namespace kobalind::Fmt
