#include <KobalindCore/Text/KeywordName.h>

#include <KobalindCore/Text/Words.h>
#include <KobalindCore/Values/Unicode.h>

#include <algorithm>
#include <utility>

namespace kobalind::keywordName {

SliceCounts countSlice(std::span<const SavedTab* const> tabs) {
    std::vector<std::string> strong, full;
    strong.reserve(tabs.size());
    full.reserve(tabs.size());
    for (const SavedTab* tab : tabs) {
        const std::string tags = TextTools::joined(tab->tags, " ");
        strong.push_back(tab->title + " " + tags);
        full.push_back(tab->title + " " + tags + " " + tab->summary + " " + unicode::graphemePrefix(tab->text, 600));
    }
    return {TextTools::keywordCounts(strong, 4), TextTools::keywordCounts(full, 4)};
}

// Counts add up, as every text lies in exactly one slice. A key's display form is the first of its
// best forms in text order; each slice reports its own first best, so letting keywordCounts choose
// among the slices' forms, given in slice order, yields the form one pass would have chosen.
GroupCounts mergeSlices(std::vector<SliceCounts> slices) {
    GroupCounts group;
    for (const SliceCounts& slice : slices)
        for (const auto& record : slice.strong) group.strong[record.key] += record.count;
    if (slices.size() == 1) {
        group.full = std::move(slices.front().full);
        return group;
    }
    std::map<std::string, std::size_t> counts;
    std::vector<std::string> forms; // one text per slice: its display forms
    for (const SliceCounts& slice : slices) {
        std::string text;
        for (const auto& record : slice.full) {
            counts[record.key] += record.count;
            text += record.display;
            text += ' ';
        }
        forms.push_back(std::move(text));
    }
    std::map<std::string, std::string> displays;
    for (auto& record : TextTools::keywordCounts(forms, 4)) displays.emplace(std::move(record.key), std::move(record.display));
    for (auto& [key, count] : counts) {
        const auto display = displays.find(key);
        group.full.push_back({key, display == displays.end() ? key : display->second, count});
    }
    return group;
}

std::string fromCounts(const GroupCounts& counts, std::span<const SavedTab* const> tabs) {
    struct Scored {
        std::string key, display;
        std::size_t score;
    };
    std::vector<Scored> kept;
    for (const auto& record : counts.full) {
        const auto found = counts.strong.find(record.key);
        const std::size_t score = record.count + 2 * (found == counts.strong.end() ? 0 : found->second);
        if (score >= 2) kept.push_back({record.key, record.display, score});
    }
    // Keys are NFC, so byte order is plain string order; keys are unique, so the order is total.
    std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.key < b.key;
    });
    if (kept.size() >= 2) return kept[0].display + " & " + kept[1].display;

    std::map<std::string, std::size_t> perDomain;
    for (const SavedTab* tab : tabs) ++perDomain[tab->domain];
    std::vector<std::pair<std::string, std::size_t>> domains(perDomain.begin(), perDomain.end());
    std::stable_sort(domains.begin(), domains.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return unicode::scalarLess(a.first, b.first);
    });
    const std::string firstDomain = domains.empty() ? std::string() : domains[0].first;
    if (kept.size() == 1) return kept[0].display + " \xC2\xB7 " + firstDomain;
    if (domains.size() >= 2) return domains[0].first + " \xC2\xB7 " + domains[1].first;
    return firstDomain;
}

} // namespace kobalind::keywordName
