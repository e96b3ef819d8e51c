#pragma once
// Runs independent work items on a few threads. Used where each item's result depends only on
// its own input (one tab's vector, one tab's stems), so the outcome equals a one-by-one pass;
// callers store results by index and keep their own order.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kobalind::parallel {

// Calls body(i) for every i in [0, count), spread over at most 8 threads (fewer for small
// counts: below `grain` items per thread the threads cost more than they save). The first
// exception thrown by any call stops the remaining work and is rethrown here after all threads
// have ended.
template <class Body>
void forEachIndex(std::size_t count, Body&& body, std::size_t grain = 32) {
    if (count == 0) return;
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min({hardware, std::size_t{8}, (count + grain - 1) / std::max<std::size_t>(grain, 1)});
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto work = [&] {
        try {
            for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i);
        } catch (...) {
            std::lock_guard guard(failureLock);
            if (!failure) failure = std::current_exception();
            next.store(count);
        }
    };
    {
        std::vector<std::jthread> pool;
        pool.reserve(threads - 1);
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
    } // joins
    if (failure) std::rethrow_exception(failure);
}

} // namespace kobalind::parallel
