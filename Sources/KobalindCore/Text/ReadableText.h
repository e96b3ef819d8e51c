#pragma once
// A downloaded page turned into its title and a plain, line-structured text: what is stored,
// summarised, embedded and searched as the page's text.

#include <cstddef>
#include <string>
#include <string_view>

namespace kobalind::TextTools {

struct ReadableText {
    std::string title;
    std::string text;
    bool operator==(const ReadableText&) const = default;
};

// Pages are cut to this many bytes (at a character boundary) before any pattern runs, so a
// hostile download cannot make the extraction's time or memory grow without bound. As much as
// the page fetcher keeps of a body.
inline constexpr std::size_t maxHtmlBytes = 5 * 1024 * 1024;

// The page's title and its readable text: scripts, styles, navigation and similar elements
// dropped (a script or style that is never closed, for instance by the cut, runs to the end of
// the page, as a browser reads it), the article or main element when it is substantial, one line per block, at most
// `limit` characters (extended grapheme clusters). Never fails; an empty page gives two empty
// strings. A pattern pass that runs out of its time budget leaves the text as it was before that
// pass. Invalid UTF-8 is repaired to U+FFFD, and embedded NUL and other control characters are
// ordinary characters. Reentrant, never throws.
ReadableText readableText(std::string_view html, std::size_t limit);

} // namespace kobalind::TextTools
