#include <KobalindCore/Text/Keywords.h>

#include <KobalindCore/Text/Characters.h>
#include <KobalindCore/Text/Words.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kobalind::TextTools {

namespace {

// Words as written (NFC), hyphens inside words kept, leading and trailing hyphens trimmed.
std::vector<std::string> originalWords(const std::string& text) {
    std::vector<std::string> result;
    characters::forEachRun(
        text,
        [](std::string_view ch, characters::Scalar c) {
            return ch == "-" || characters::isLetter(c) || characters::isNumber(c);
        },
        [&](std::size_t start, std::size_t end, std::size_t) {
            std::string_view token(text.data() + start, end - start);
            while (!token.empty() && token.front() == '-') token.remove_prefix(1);
            while (!token.empty() && token.back() == '-') token.remove_suffix(1);
            if (!token.empty()) result.emplace_back(token);
        });
    return result;
}

bool allNumbers(std::string_view word) {
    bool all = true;
    characters::forEach(word, [&](std::size_t start, std::size_t end) {
        if (!characters::isNumber(characters::firstScalar(word.substr(start, end - start)))) all = false;
        return all;
    });
    return all;
}

enum class DisplayRule { firstCapitalised, shortestCapitalised };

std::vector<KeywordCount> countKeywords(const std::vector<std::string>& texts, std::size_t minLength,
                                        DisplayRule rule) {
    std::unordered_map<std::string, std::size_t> counts;
    std::unordered_map<std::string, std::string> displays;
    for (const std::string& raw : texts) {
        std::unordered_set<std::string> seen;
        for (std::string& word : originalWords(characters::nfcRepaired(raw))) {
            std::string lower = characters::lowerNfc(word);
            if (characters::count(lower, minLength) < minLength) continue;
            if (isStopWordNfc(lower)) continue;
            if (allNumbers(lower)) continue;
            std::string key = stem(lower);
            if (seen.insert(key).second) ++counts[key];
            auto found = displays.find(key);
            if (found == displays.end()) {
                displays.emplace(key, std::move(word));
                continue;
            }
            bool wordUpper = characters::isUppercase(characters::firstScalar(word));
            bool currentUpper = characters::isUppercase(characters::firstScalar(found->second));
            bool replace = wordUpper && !currentUpper;
            if (rule == DisplayRule::shortestCapitalised && wordUpper && currentUpper &&
                characters::count(word) < characters::count(found->second))
                replace = true;
            if (replace) found->second = std::move(word);
        }
    }
    std::vector<KeywordCount> result;
    result.reserve(counts.size());
    for (const auto& [key, count] : counts) result.push_back({key, displays[key], count});
    // Keys are NFC, so byte order is scalar order; keys are unique, so the order is total.
    std::stable_sort(result.begin(), result.end(), [](const KeywordCount& a, const KeywordCount& b) {
        if (a.count != b.count) return a.count > b.count;
        return a.key < b.key;
    });
    return result;
}

} // namespace

std::vector<std::string> topKeywords(const std::vector<std::string>& texts, std::size_t limit, std::size_t minLength) {
    std::vector<KeywordCount> counted = countKeywords(texts, minLength, DisplayRule::firstCapitalised);
    std::vector<std::string> result;
    for (std::size_t i = 0; i < counted.size() && i < limit; ++i) result.push_back(std::move(counted[i].display));
    return result;
}

std::vector<KeywordCount> keywordCounts(const std::vector<std::string>& texts, std::size_t minLength) {
    return countKeywords(texts, minLength, DisplayRule::shortestCapitalised);
}

} // namespace kobalind::TextTools
