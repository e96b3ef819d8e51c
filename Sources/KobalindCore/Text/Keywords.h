#pragma once
// Keywords of a set of texts, ranked by the number of texts holding them: the fallback for tags,
// topic names and hint queries when no language model answers.
//
// Lengths count extended grapheme clusters. Every function is reentrant, may run on any thread at
// the same time, never throws and never fails; invalid UTF-8 is repaired to U+FFFD first.

#include <cstddef>
#include <string>
#include <vector>

namespace kobalind::TextTools {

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

} // namespace kobalind::TextTools
