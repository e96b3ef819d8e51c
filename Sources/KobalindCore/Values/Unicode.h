#pragma once
// Unicode helpers over UTF-8 std::string, backed by ICU. Every length, limit and prefix of a
// text in the core counts extended grapheme clusters (characters as the user sees them).
// None of these throws; invalid UTF-8 input is repaired to U+FFFD first.

#include <cstddef>
#include <string>
#include <string_view>

namespace kobalind::unicode {

bool isValidUtf8(std::string_view text);
// Replaces every ill-formed sequence with U+FFFD; valid input comes back unchanged.
std::string repairUtf8(std::string_view text);

// Canonical composition (NFC).
std::string nfc(std::string_view text);

// Number of extended grapheme clusters.
std::size_t graphemeCount(std::string_view text);
// The first `count` grapheme clusters (the whole text when it has fewer).
std::string graphemePrefix(std::string_view text, std::size_t count);
// Byte offset where the grapheme cluster number `count` starts (text.size() when past the end).
std::size_t graphemeOffset(std::string_view text, std::size_t count);

// Walking a text by grapheme clusters may take a shortcut: everything that joins code points into one
// cluster (combining marks, prepended signs, emoji and flag sequences) is non-ASCII, and two ASCII
// characters other than CR LF always stand apart. From `start` (a cluster boundary) of valid UTF-8
// `text`, [start, complexStart) holds only ASCII, whose clusters are its bytes with CR LF as one;
// [complexStart, complexEnd) is the next run of non-ASCII together with the ASCII cluster on each side
// of it (which may join it), to be segmented in full. Both are text.size() when no non-ASCII is left.
struct Stretches {
    std::size_t complexStart, complexEnd;
};
Stretches nextStretches(std::string_view text, std::size_t start);

// Locale-independent full case mapping (root locale).
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// Plain string order: Unicode scalar values after NFC, no locale (upper case before lower case).
bool scalarLess(std::string_view a, std::string_view b);
// Equality after NFC.
bool canonicalEqual(std::string_view a, std::string_view b);

// Trims white space and newlines (Unicode White_Space) at both ends.
std::string trimmed(std::string_view text);

} // namespace kobalind::unicode
