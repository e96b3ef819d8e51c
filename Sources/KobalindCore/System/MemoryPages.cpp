#include <KobalindCore/System/MemoryPages.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace kobalind::memorypages {

void giveBack(void* begin, std::size_t size) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t last = (start + size) / page * page;
    if (last <= first) return;
    // Private anonymous memory (as the heap's): the pages are dropped at once and come back as zeros
    // when touched again.
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

} // namespace kobalind::memorypages
