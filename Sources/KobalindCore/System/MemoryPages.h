#pragma once
// Giving the memory of a buffer back to the system while the buffer stays allocated: for a large
// buffer that is read once from front to back (a file's bytes while they are decoded), so that the
// part already read stops counting towards the process's memory long before the whole buffer goes.

#include <cstddef>

namespace kobalind::memorypages {

// The whole pages within [begin, begin + size) go back to the system; what lies in them reads as zero
// bytes from then on (the memory stays the caller's, and writing it is allowed). Partial pages at
// either end are left as they are, so any buffer from the heap may be given. Does nothing when the
// system refuses.
void giveBack(void* begin, std::size_t size);

} // namespace kobalind::memorypages
