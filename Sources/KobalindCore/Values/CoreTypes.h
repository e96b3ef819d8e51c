#pragma once
// Value types every part of the core passes around: dates and UUIDs.

#include <array>
#include <bit>
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kobalind {

// A moment in time on the system clock's epoch (UTC-based), in microseconds: enough for every moment
// of the years 1-9999 that the library file and ISO dates carry (nanoseconds in 64 bits end in 2262).
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The system clock's current moment as a Date (the clock's finer part floored away).
inline Date dateNow() {
    return std::chrono::floor<Date::duration>(std::chrono::system_clock::now());
}

// Seconds since 1970 (may be fractional and negative) <-> Date.
Date dateFromSeconds(double secondsSince1970);
double secondsSince1970(Date date);

// A 128-bit UUID. Written as the canonical 36-character string with upper-case hex digits;
// parsing accepts either letter case.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random();                                   // version 4
    static std::optional<Uuid> parse(std::string_view text); // none when not canonical form
    std::string string() const;                              // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"

    // The bytes' order, taken as two big-endian words: sorting a library's ids compares a few
    // million pairs, byte by byte that is most of the time it takes.
    friend std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) {
        if (const auto high = a.word(0) <=> b.word(0); high != 0) return high;
        return a.word(8) <=> b.word(8);
    }
    // Spelled out so the compiler compares two words in place: the defaulted form calls memcmp for
    // every pair, and finding a tab or dropping its id from every window compares a library's worth.
    friend bool operator==(const Uuid& a, const Uuid& b) { return std::memcmp(a.bytes.data(), b.bytes.data(), 16) == 0; }

  private:
    std::uint64_t word(std::size_t at) const {
        std::uint64_t w;
        std::memcpy(&w, bytes.data() + at, sizeof w);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        return w;
    }
};

} // namespace kobalind

template <> struct std::hash<kobalind::Uuid> {
    std::size_t operator()(const kobalind::Uuid& u) const noexcept {
        std::uint64_t a = 0, b = 0;
        for (int i = 0; i < 8; ++i) a = (a << 8) | u.bytes[i];
        for (int i = 8; i < 16; ++i) b = (b << 8) | u.bytes[i];
        return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ULL));
    }
};
