#pragma once
// The system's one notion of a word and a stem, which the embedder, the search index, the keyword
// fallbacks and the hint queries share, and the stop words they leave out.
//
// Lengths count extended grapheme clusters. Every function is reentrant, may run on any thread at
// the same time, never throws and never fails; invalid UTF-8 is repaired to U+FFFD first.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind::TextTools {

// The 164 stop words, lower case and precomposed (NFC), in their fixed order.
const std::vector<std::string>& stopWords();
// Membership by canonical equivalence: a decomposed "für" is a stop word too.
bool isStopWord(std::string_view word);
// The same for a word already in NFC (as `words` returns them), without normalising it again.
bool isStopWordNfc(const std::string& nfcWord);

// Lower-cased words of `text` in text order, duplicates kept. A word is a run of letters and
// numbers of at least 2 characters; everything else (hyphens, apostrophes, dots) splits words.
// Words come back in NFC, so canonically equal input gives byte-equal words (and equal hashes).
std::vector<std::string> words(std::string_view text, bool keepStopWords = false);

// How many characters of a word its stem keeps.
inline constexpr std::size_t stemLength = 6;
// The first `stemLength` characters of a longer word; a shorter word unchanged.
// Does not lower-case: callers stem words that already are.
std::string stem(std::string_view word);

// The parts with `separator` between each two of them ("" for no parts).
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

} // namespace kobalind::TextTools
