/*
 * Provides the app's fixed colours and the site badge's key, colour and letter. The named colours
 * come from a macro that defines one function per colour, each returning a function-local static.
 * topicColor searches a fixed word table. The badge functions share labels(), which splits a
 * domain at its dots, so chipKeyOfDomain and chipLetterOf look at the same label. chipColor hashes
 * that key into a ten-entry table.
 */
#include <Kobalind/Views/Theme.h>

#include <KobalindCore/Values/Unicode.h>

#include <array>
#include <cstdint>
#include <vector>

namespace kobalind::app::Theme {

namespace {

// Function-local statics: built on first use, thread-safe, then read-only.
#define KOBALIND_THEME_COLOR(name, r, g, b)                                                             \
    const QColor& name() {                                                                             \
        static const QColor color(r, g, b);                                                            \
        return color;                                                                                  \
    }

// Splits at every dot and drops empty pieces, so "a..b." gives {"a", "b"} and "" or "..." gives
// nothing. A trailing dot leaves start equal to size(); find then returns npos, nothing is pushed
// and the loop ends. The views point into the caller's string, which must outlive the result.
std::vector<std::string_view> labels(std::string_view domain) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= domain.size()) {
        const std::size_t dot = domain.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? domain.size() : dot;
        if (end > start) parts.push_back(domain.substr(start, end - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// The badge of this one site shows its own lower-case mark rather than a capital.
constexpr std::string_view lowerCaseMarkPrefix = "reddit.";

} // namespace

// Each expansion defines a function returning a reference to its own static, valid for the rest of
// the program.
KOBALIND_THEME_COLOR(petrol, 14, 91, 91)
KOBALIND_THEME_COLOR(petrolSoft, 228, 241, 239)
KOBALIND_THEME_COLOR(ink, 29, 29, 31)
KOBALIND_THEME_COLOR(secondary, 134, 134, 139)
KOBALIND_THEME_COLOR(sidebar, 238, 238, 241)
KOBALIND_THEME_COLOR(field, 242, 242, 245)
KOBALIND_THEME_COLOR(line, 227, 227, 232)
KOBALIND_THEME_COLOR(red, 176, 48, 26)
KOBALIND_THEME_COLOR(green, 20, 107, 74)
KOBALIND_THEME_COLOR(bubble, 240, 240, 243)

#undef KOBALIND_THEME_COLOR

QColor topicColor(std::string_view word) {
    struct Entry {
        std::string_view word;
        QRgb rgb;
    };
    // In the order of the topic palette's words.
    static constexpr std::array<Entry, 12> table{{
        {"gelb", qRgb(245, 195, 66)},
        {"blau", qRgb(91, 141, 239)},
        {"rot", qRgb(240, 122, 106)},
        {"gruen", qRgb(126, 214, 126)},
        {"lila", qRgb(196, 138, 240)},
        {"orange", qRgb(242, 153, 74)},
        {"petrol", qRgb(46, 139, 139)},
        {"rosa", qRgb(242, 154, 194)},
        {"braun", qRgb(176, 133, 96)},
        {"tuerkis", qRgb(79, 195, 200)},
        {"oliv", qRgb(155, 168, 74)},
        {"indigo", qRgb(108, 108, 216)},
    }};
    // Linear scan over twelve entries; the comparison is byte for byte, so "Gelb" does not match.
    for (const Entry& entry : table)
        if (entry.word == word) return QColor::fromRgb(entry.rgb);
    return QColor(196, 196, 200);
}

std::string chipKeyOfDomain(std::string_view domain) {
    const auto parts = labels(domain);
    if (parts.size() >= 2) return std::string(parts[parts.size() - 2]);
    return std::string(domain);
}

std::string chipKey(const SavedTab& tab) { return chipKeyOfDomain(tab.domain); }

// FNV-1a with its 32-bit offset basis and prime. Each byte is widened through uint8_t, so bytes
// above 127 hash the same whether char is signed or not. Unsigned multiplication wraps modulo
// 2^32. An empty key leaves the basis itself, giving index 1.
int chipColorIndex(std::string_view key) {
    std::uint32_t hash = 2166136261u;
    for (const char c : key) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 16777619u;
    }
    return static_cast<int>(hash % 10u);
}

QColor chipColor(std::string_view key) {
    // Entries are 0xRRGGBB with no alpha; OR-ing in 0xFF000000 makes the QRgb opaque.
    static constexpr std::array<QRgb, 10> table{0x2F7D4A, 0xE07B24, 0x3A5BD6, 0x5A5A5E, 0x0E5B5B,
                                                0xA23B72, 0x7A4FD0, 0xC0392B, 0x1F8A9E, 0x8A6D1F};
    return QColor::fromRgb(table[static_cast<std::size_t>(chipColorIndex(key))] | 0xFF000000u);
}

std::string chipLetterOf(std::string_view domain, std::string_view title) {
    if (domain.starts_with(lowerCaseMarkPrefix)) return "r";
    const auto parts = labels(domain);
    std::string_view source;
    if (parts.size() >= 2) source = parts[parts.size() - 2];
    else if (!domain.empty()) source = domain;
    else source = title;
    const std::string first = unicode::graphemePrefix(source, 1);
    if (first.empty()) return "?";
    return unicode::uppercased(first);
}

std::string chipLetter(const SavedTab& tab) { return chipLetterOf(tab.domain, tab.title); }

} // namespace kobalind::app::Theme
