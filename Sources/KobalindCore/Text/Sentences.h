#pragma once
// Short display texts cut from longer ones: a text shortened with an ellipsis, and the first
// usable sentence of a page, which the summary falls back on when no language model answers.
//
// Lengths count extended grapheme clusters. Every function is reentrant, may run on any thread at
// the same time, never throws and never fails; invalid UTF-8 is repaired to U+FFFD first.
// Embedded NUL and other control characters are ordinary characters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kobalind::TextTools {

// `text` unchanged when it has at most `maxLength` characters; otherwise cut, preferably at a
// space in its second half, and ended with "…", never longer than `maxLength` (0 gives "").
std::string truncate(std::string_view text, std::size_t maxLength);

// The first of the first 41 sentences with at least 40 characters and 6 words that mentions no
// cookie banner, log-in or newsletter matter, truncated to `maxLength`; none when there is none.
std::optional<std::string> firstSentence(std::string_view text, std::size_t maxLength);

} // namespace kobalind::TextTools
