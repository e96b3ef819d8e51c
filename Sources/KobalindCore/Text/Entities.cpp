/*
 * Decodes HTML character references in a single pass over user-perceived characters. The text is
 * repaired to valid UTF-8 first. At each "&", a ";" is searched for within a short window, and the
 * name between them is tried as a hex reference, then as a decimal reference, then against the
 * fixed table of named references. When no reference matches, the "&" is copied as it stands and
 * the scan resumes at the next character.
 */
#include <KobalindCore/Text/Entities.h>

#include <KobalindCore/Text/Characters.h>
#include <KobalindCore/Values/Unicode.h>

#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kobalind::TextTools {

namespace {

struct NamedEntity {
    std::string_view name;
    std::string_view replacement;
};

// The table is searched linearly and names must match exactly, so "auml" and "Auml" are different
// entries.
constexpr std::array<NamedEntity, 30> kEntities = {{
    {"amp", "&"},          {"lt", "<"},           {"gt", ">"},           {"quot", "\""},
    {"apos", "'"},         {"nbsp", " "},         {"auml", "\u00e4"},    {"ouml", "\u00f6"},
    {"uuml", "\u00fc"},    {"Auml", "\u00c4"},    {"Ouml", "\u00d6"},    {"Uuml", "\u00dc"},
    {"szlig", "ss"},       {"eacute", "\u00e9"},  {"egrave", "\u00e8"},  {"agrave", "\u00e0"},
    {"ndash", "\u2013"},   {"mdash", "\u2014"},   {"hellip", "\u2026"},  {"laquo", "\u00ab"},
    {"raquo", "\u00bb"},   {"rsquo", "\u2019"},   {"lsquo", "\u2018"},   {"rdquo", "\u201d"},
    {"ldquo", "\u201c"},   {"euro", "\u20ac"},    {"copy", "\u00a9"},    {"reg", "\u00ae"},
    {"middot", "\u00b7"},  {"bull", "\u2022"},
}};

// Digits only (no sign), non-empty, fitting 32 bits.
std::optional<std::uint32_t> parseNumber(std::string_view digits, unsigned radix) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : digits) {
        unsigned d;
        if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
        else if (radix == 16 && ch >= 'a' && ch <= 'f') d = static_cast<unsigned>(ch - 'a' + 10);
        else if (radix == 16 && ch >= 'A' && ch <= 'F') d = static_cast<unsigned>(ch - 'A' + 10);
        else return std::nullopt;
        value = value * radix + d;
        // The value is below 2^32 before each step, so multiplying by 16 and adding 15 cannot
        // overflow 64 bits. For example, "100000000" in hex exceeds the limit and is rejected.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

void appendScalar(std::string& out, std::uint32_t c) {
    char buffer[4];
    int32_t length = 0;
    UBool error = false;
    // On an encoding error nothing is appended, but the reference still counts as decoded.
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, 4, static_cast<UChar32>(c), error);
    if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

// The replacement of reference `name` (between "&" and ";"), or none.
bool decodeReference(std::string_view name, std::string& out) {
    // For example, "#x41" parses to 0x41 and appends "A". A bare "#x" leaves empty digits and is
    // rejected.
    if (name.size() >= 2 && name[0] == '#' && (name[1] == 'x' || name[1] == 'X')) {
        auto value = parseNumber(name.substr(2), 16);
        // Surrogates and values above U+10FFFF are refused, so such a reference is left as
        // written.
        if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return false;
        appendScalar(out, *value);
        return true;
    }
    if (!name.empty() && name[0] == '#') {
        auto value = parseNumber(name.substr(1), 10);
        if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return false;
        appendScalar(out, *value);
        return true;
    }
    for (const NamedEntity& entity : kEntities) {
        if (entity.name == name) {
            out.append(entity.replacement);
            return true;
        }
    }
    return false;
}

} // namespace

std::string decodeEntities(std::string_view text) {
    std::string valid = unicode::repairUtf8(text);
    if (valid.find('&') == std::string::npos) return valid;
    // Only a character that is exactly "&" starts a reference. An "&" joined with a combining mark
    // forms one larger character and is copied unchanged.
    const std::vector<std::size_t> bounds = unicode::graphemeBounds(valid);
    const std::size_t count = bounds.size() - 1;
    auto character = [&](std::size_t i) { return std::string_view(valid).substr(bounds[i], bounds[i + 1] - bounds[i]); };
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < count;) {
        if (character(i) != "&") {
            out.append(character(i));
            ++i;
            continue;
        }
        // The ";" must be among the 12 characters starting with the "&".
        std::optional<std::size_t> semicolon;
        // Only the first ";" counts, and it may lie at most 11 characters after the "&". For
        // example, in "&hellip;" it lies 7 characters after.
        for (std::size_t k = i + 1; k < count && k < i + 12; ++k) {
            if (character(k) == ";") {
                semicolon = k;
                break;
            }
        }
        if (semicolon) {
            std::string_view name = std::string_view(valid).substr(bounds[i + 1], bounds[*semicolon] - bounds[i + 1]);
            if (decodeReference(name, out)) {
                i = *semicolon + 1;
                continue;
            }
        }
        // On failure, only the "&" is emitted and the scan goes on after it. For example, "&&amp;"
        // first tries the name "&amp" and fails. It then decodes "amp" from the second "&", which
        // gives "&&".
        out += '&';
        ++i;
    }
    return out;
}

} // namespace kobalind::TextTools
