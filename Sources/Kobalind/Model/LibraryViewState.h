#pragma once
// What the model keeps for the library's lists between two asks.

#include "SidebarSelection.h"

#include <KobalindCore/Values/Models.h>

#include <cstdint>
#include <vector>

namespace kobalind::app {

// The last list tabRefs made, for the library value it was made from: clearing the search asks for
// the list shown before it again, and sorting a large library takes longer than a frame. Main
// thread only.
struct TabListMemo {
    bool valid = false;
    SidebarSelection selection;
    std::uint64_t libraryChange = 0;
    std::vector<const SavedTab*> refs;
};

} // namespace kobalind::app
