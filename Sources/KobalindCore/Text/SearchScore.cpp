/*
 * Computes the keyword side of a tab's score: a query term's substring core, the numbering and
 * preparation of query terms, and the keyword range of one tab. prepareTerms runs once per query,
 * and its PreparedTerms feed keywordRange for every tab. For terms the short fields' stems lack,
 * coreWeight backs keywordRange by looking for the term's core in the lower-cased title first and
 * the metadata second.
 */
#include <KobalindCore/Text/SearchScore.h>

#include <KobalindCore/Values/Unicode.h>

#include <algorithm>
#include <string_view>

namespace kobalind::search {

namespace {

// What the substring rule gives a term missing from the fields' stems.
float coreWeight(const PreparedTerm& term, const FieldTerms& fields) {
    // A title match wins over a metadata match, so a core found in both gives 0.7, not 0.5.
    if (!term.core) return 0.0f;
    if (fields.titleLower().find(*term.core) != std::string_view::npos) return titleCoreWeight;
    if (fields.metaLower().find(*term.core) != std::string_view::npos) return metaCoreWeight;
    return 0.0f;
}

} // namespace

std::optional<std::string> substringCore(const std::string& term) {
    const std::size_t length = unicode::graphemeCount(term);
    if (length < 5) return std::nullopt;
    // Longer suffixes come first, so "hauses" loses "es" and gives "haus" rather than losing only
    // "s". A core shorter than 4 ends the search with none, so "bauen" gives none without trying
    // "n".
    static constexpr std::string_view suffixes[] = {"en", "er", "es", "e", "n", "s"};
    for (std::string_view suffix : suffixes) {
        if (!std::string_view(term).ends_with(suffix)) continue;
        std::string core = term.substr(0, term.size() - suffix.size());
        const std::size_t coreLength = unicode::graphemeCount(core);
        // The suffix must be whole characters of the term (not the base of a combined character).
        if (coreLength + suffix.size() != length) continue;
        if (coreLength < 4) return std::nullopt;
        return core;
    }
    return term;
}

std::vector<PreparedTerm> prepareTerms(const std::set<std::string>& terms, StemDictionary& dictionary) {
    // A std::set yields the terms sorted and without duplicates, and ids[i] is taken as the number
    // of list[i].
    const std::vector<std::string> list(terms.begin(), terms.end());
    const std::vector<std::uint32_t> ids = dictionary.intern(list);
    std::vector<PreparedTerm> out;
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const bool plain = std::all_of(list[i].begin(), list[i].end(),
                                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
        out.push_back({ids[i], substringCore(list[i]), plain ? list[i] : std::string()});
    }
    return out;
}

KeywordRange keywordRange(const std::vector<PreparedTerm>& terms, const FieldTerms& fields, const PageTerms* page) {
    // No terms gives {0, 0}, which also keeps the average below from dividing by zero.
    if (terms.empty()) return {};
    float low = 0.0f, high = 0.0f;
    for (const PreparedTerm& term : terms) {
        const int level = fields.levelOf(term.stemId);
        if (level >= 0) {
            low += levelWeight[level];
            high += levelWeight[level];
            continue;
        }
        const float core = coreWeight(term, fields);
        if (page) {
            const float w = page->has(term.stemId) ? levelWeight[pageLevel] : core;
            low += w;
            high += w;
        } else {
            low += std::min(levelWeight[pageLevel], core);
            high += std::max(levelWeight[pageLevel], core);
        }
    }
    const float count = static_cast<float>(terms.size());
    return {low / count, high / count};
}

} // namespace kobalind::search
