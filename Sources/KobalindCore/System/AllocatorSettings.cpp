// The memory allocator's settings, compiled into every program of this tree that links jemalloc
// (all but the sanitizer builds, which bring an allocator of their own). jemalloc reads them once, at
// its first allocation.
//
// A library of 100,000 tabs is a heap of about a gigabyte in some million blocks, parts of which are
// copied on several threads at once: snapshots for saves and searches, a sleep run giving every tab its
// new topic. With 4 KB pages every first touch of fresh memory is a page fault, and page faults
// queue up behind each other across threads; transparent huge pages of 2 MB need 512 times fewer.
// Freed memory goes back to the system after about a second instead of ten, so that the peak after a
// big change stays close to what the library needs; a background thread does that work, not the
// threads that asked for memory. Four arenas instead of four per core: the threads' own caches take
// the small allocations anyway, and fewer arenas leave less freed memory stranded between them (with
// 32, the MCP server's peak over a 100,000-tab library rose by a tenth). Where the system offers no
// transparent huge pages, jemalloc keeps to normal pages.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,background_thread:true,narenas:4,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
