/*
 * Hashes a selection in step with its equality: the kind always, the id only for topic and window.
 */
#include "SidebarSelection.h"

#include <KobalindCore/Values/CoreTypes.h>

#include <functional>

namespace kobalind::app {

std::size_t hashValue(const SidebarSelection& selection) noexcept {
    std::size_t seed = std::hash<int>{}(static_cast<int>(selection.kind));
    if (selection.carriesId()) detail::hashCombine(seed, std::hash<Uuid>{}(selection.id));
    return seed;
}

} // namespace kobalind::app
