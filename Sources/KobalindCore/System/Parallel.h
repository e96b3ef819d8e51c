#pragma once
// Runs independent work items on a small pool of threads kept for the life of the process.
//
// Used where each item's result depends only on its own input (one tab's vector, one chunk of a
// search scan), so the outcome equals a one-by-one pass; callers store results by index and keep
// their own order. Keeping the threads saves starting new ones on every search, which would cost
// more than a warm search over a few thousand tabs.

#include <cstddef>
#include <functional>

namespace kobalind::parallel {

// Calls body(i) for every i in [0, count) and returns when all calls have ended. The calling
// thread takes part; up to 7 pool threads help, fewer for small counts (below `grain` items per
// thread the hand-over costs more than it saves). Several callers may run at once; each one's
// items are also worked on by the caller itself, so none waits on another's work.
//
// Errors: when calls throw, the remaining items are skipped and the first exception is rethrown
// here after every started call has ended.
void forEachIndex(std::size_t count, const std::function<void(std::size_t)>& body, std::size_t grain = 32);

// The most threads one forEachIndex call runs its items on: the caller and the pool's threads.
std::size_t mostThreads();

} // namespace kobalind::parallel
