#pragma once
// The order a grouping visits a library's tabs in: by address, then title (both NFC, compared as
// plain bytes, which for NFC is scalar order), then id, equal ones in stored order. It depends only
// on the tabs' content, never on the order in which they are stored nor on how many threads sort.
//
// Nothing here fails or throws (apart from std::bad_alloc).

#include <KobalindCore/Values/TabList.h>

#include <cstddef>
#include <vector>

namespace kobalind {

// The positions of `tabs` in that order: order[i] is the position of the i-th tab.
std::vector<std::size_t> tabOrder(const TabList& tabs);

} // namespace kobalind
