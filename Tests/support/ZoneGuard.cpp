/*
 * Each guard installs the given zone as ICU's process-wide default and reinstalls the saved copy
 * when destroyed, so guards must end in reverse order of creation.
 */
#include "ZoneGuard.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace kobalind::test {

ZoneGuard::ZoneGuard(const char* zoneId) : previous_(icu::TimeZone::createDefault()) {
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(icu::UnicodeString(zoneId, -1, US_INV)));
}

ZoneGuard::~ZoneGuard() { icu::TimeZone::adoptDefault(static_cast<icu::TimeZone*>(previous_)); }

} // namespace kobalind::test
