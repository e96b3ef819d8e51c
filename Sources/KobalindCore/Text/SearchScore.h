#pragma once
// How the search scores a tab: the mix of the semantic and the keyword part, the weights of the
// fields a query term is found in, and the keyword score of memoised stems. While a tab's page
// stems are still unknown the keyword score is given as the least and the most it can be, which
// lets a query rule the tab out or in without reading its page.

#include <KobalindCore/Text/SearchFilters.h>
#include <KobalindCore/Text/SearchMemo.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kobalind::search {

constexpr float semanticWeight = 0.55f;
constexpr float keywordWeight = 0.45f;
// A tab is a hit only above this score.
constexpr float hitThreshold = 0.04f;

// What an exact stem match is worth, by Level.
constexpr float levelWeight[4] = {1.0f, 0.8f, 0.6f, 0.4f};
constexpr float titleCoreWeight = 0.7f;
constexpr float metaCoreWeight = 0.5f;

// The semantic part of a cosine: negative cosines count 0.
inline float semanticPart(float cosine) { return cosine >= 0.0f ? semanticWeight * cosine : 0.0f; }
// A tab's score from its semantic part and keyword score.
inline float combined(float semantic, float keyword) { return semantic + keywordWeight * keyword; }

// The part of a term of 5 or more characters that the substring rule looks for: the term less its
// first matching suffix, when at least 4 characters remain; none for other terms.
std::optional<std::string> substringCore(const std::string& term);

// Terms get numbers before any tab is looked at, so tabs whose stems are built during this query
// number them the same way.
std::vector<PreparedTerm> prepareTerms(const std::set<std::string>& terms, StemDictionary& dictionary);

// The keyword score, or, while the page stems are not yet confirmed (page null), the least and
// the most it can be: a term missing from the short fields is worth 0.4 as a page stem, otherwise
// what the substring rule gives. Terms are summed in the same order in every case, and float
// addition is monotonic, so the exact score always lies between the two bounds.
struct KeywordRange {
    float low = 0.0f;
    float high = 0.0f;
};

KeywordRange keywordRange(const std::vector<PreparedTerm>& terms, const FieldTerms& fields, const PageTerms* page);

} // namespace kobalind::search
