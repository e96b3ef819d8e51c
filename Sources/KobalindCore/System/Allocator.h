#pragma once
// What the rest of the program may ask of the memory allocator (jemalloc in the normal builds, the C
// library's or the sanitizers' otherwise).

namespace kobalind::allocator {

// Hands the memory that was freed but is still held for reuse back to the system, so that a large
// value just let go of does not stay resident beside the next one. Slow for a large heap (seconds for a
// gigabyte): call it off the threads that answer.
void giveBackFreedMemory();

} // namespace kobalind::allocator
