#pragma once
// Pins ICU's default time zone for a test, so that every local date in the core is read in
// Europe/Zurich whatever zone the machine is in; the previous default comes back afterwards.

namespace kobalind::test {

class ZoneGuard {
public:
    explicit ZoneGuard(const char* zoneId = "Europe/Zurich");
    ~ZoneGuard();
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    void* previous_; // icu::TimeZone*, kept opaque so tests need no ICU headers
};

} // namespace kobalind::test
