#pragma once
// The keyword name of a group of tabs: its two strongest keywords joined by " & ", else its
// strongest keyword and most frequent site joined by " · ", else its one or two most frequent sites.
// It comes from two keyword counts over all the group's tabs. Large groups are counted in slices
// side by side and the slices joined, with the same outcome as one pass.
//
// Nothing here fails or throws (apart from std::bad_alloc).

#include <KobalindCore/Text/Keywords.h>
#include <KobalindCore/Values/Models.h>

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace kobalind::keywordName {

// Tabs per slice.
constexpr std::size_t sliceSize = 128;

struct SliceCounts {
    std::vector<TextTools::KeywordCount> strong; // title and tags
    std::vector<TextTools::KeywordCount> full;   // title, tags, summary and the start of the page
};

struct GroupCounts {
    std::map<std::string, std::size_t> strong; // key to count
    std::vector<TextTools::KeywordCount> full;
};

// The counts of one slice of a group's tabs.
SliceCounts countSlice(std::span<const SavedTab* const> tabs);

// The counts of a whole group from those of its slices, given in order.
GroupCounts mergeSlices(std::vector<SliceCounts> slices);

// The name from a group's counts and its tabs (for their sites).
std::string fromCounts(const GroupCounts& counts, std::span<const SavedTab* const> tabs);

} // namespace kobalind::keywordName
