#pragma once
// Pure text operations: the one notion of a word and a stem that the embedder, the search index,
// the keyword fallbacks and the hint queries share, plus entity decoding and HTML to plain text.
//
// Every length, limit and position counts extended grapheme clusters. Every function is
// reentrant, may run on any thread at the same time, never throws and never fails: unusable
// input gives an empty list, an unchanged text or no sentence. Invalid UTF-8 is repaired to
// U+FFFD first. Embedded NUL and other control characters are ordinary characters throughout.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind::TextTools {

// The 164 stop words, lower case and precomposed (NFC), in their fixed order.
const std::vector<std::string>& stopWords();
// Membership by canonical equivalence: a decomposed "für" is a stop word too.
bool isStopWord(std::string_view word);

// Lower-cased words of `text` in text order, duplicates kept. A word is a run of letters and
// numbers of at least 2 characters; everything else (hyphens, apostrophes, dots) splits words.
// Words come back in NFC, so canonically equal input gives byte-equal words (and equal hashes).
std::vector<std::string> words(std::string_view text, bool keepStopWords = false);

// The first 6 characters of a word of 7 or more characters; a shorter word unchanged.
// Does not lower-case: callers stem words that already are.
std::string stem(std::string_view word);

struct KeywordCount {
    std::string key;     // the stem
    std::string display; // the form shown to the user
    std::size_t count = 0; // number of texts holding the stem
    bool operator==(const KeywordCount&) const = default;
};

// Display forms of the `limit` stems found in most texts (ties by stem, scalar order).
// Words shorter than `minLength`, stop words and all-number words are skipped.
std::vector<std::string> topKeywords(const std::vector<std::string>& texts, std::size_t limit,
                                     std::size_t minLength);
// Every stem with its display form (the shortest capitalised form wins) and count, best first.
std::vector<KeywordCount> keywordCounts(const std::vector<std::string>& texts, std::size_t minLength);

// The parts with `separator` between each two of them ("" for no parts).
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

// `text` unchanged when it has at most `maxLength` characters; otherwise cut, preferably at a
// space in its second half, and ended with "…", never longer than `maxLength` (0 gives "").
std::string truncate(std::string_view text, std::size_t maxLength);

// The first of the first 41 sentences with at least 40 characters and 6 words that mentions no
// cookie banner, log-in or newsletter matter, truncated to `maxLength`; none when there is none.
std::optional<std::string> firstSentence(std::string_view text, std::size_t maxLength);

// Replaces the 30 known named references and decimal/hex numeric references in one pass;
// anything else (unknown names, bad numbers, surrogates, above U+10FFFF) stays as written.
// "&#0;" decodes to U+0000, which stays inside the returned string.
std::string decodeEntities(std::string_view text);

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
// `limit` characters. Never fails; an empty page gives two empty strings. A pattern pass that
// runs out of its time budget leaves the text as it was before that pass.
ReadableText readableText(std::string_view html, std::size_t limit);

} // namespace kobalind::TextTools
