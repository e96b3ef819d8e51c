#pragma once
// HTML character references in a text, as a downloaded page writes them.

#include <string>
#include <string_view>

namespace kobalind::TextTools {

// Replaces the 30 known named references and decimal/hex numeric references in one pass;
// anything else (unknown names, bad numbers, surrogates, above U+10FFFF) stays as written.
// "&#0;" decodes to U+0000, which stays inside the returned string. Invalid UTF-8 is repaired to
// U+FFFD first; reentrant, never throws.
std::string decodeEntities(std::string_view text);

} // namespace kobalind::TextTools
