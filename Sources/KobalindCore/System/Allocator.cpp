#include <KobalindCore/System/Allocator.h>

#if KOBALIND_JEMALLOC
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

namespace kobalind::allocator {

void giveBackFreedMemory() {
#if KOBALIND_JEMALLOC
    // Every arena's unused pages, at once rather than after the decay time.
#define KOBALIND_TEXT(x) #x
#define KOBALIND_NAME(x) KOBALIND_TEXT(x)
    ::mallctl("arena." KOBALIND_NAME(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr, nullptr, 0);
#else
    ::malloc_trim(0);
#endif
}

} // namespace kobalind::allocator
