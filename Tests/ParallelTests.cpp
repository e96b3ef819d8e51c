/*
 * Checks parallel::forEachIndex three ways. Each index in [0, count) must run exactly once, for
 * sizes from 0 up to 100000. The first exception from the body must surface only after every
 * started call has returned. Callers on several threads, and calls nested inside the body, must
 * all finish.
 */
#include <KobalindCore/System/Parallel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace kobalind;

TEST(Parallel, EveryIndexRunsExactlyOnce) {
    for (std::size_t count : {0u, 1u, 31u, 32u, 1000u, 100000u}) {
        SCOPED_TRACE(count);
        // std::atomic can't be moved, so the vector is sized once here and never resized; the
        // atomics are needed because the body runs on several threads.
        std::vector<std::atomic<int>> seen(count);
        parallel::forEachIndex(count, [&](std::size_t i) { seen[i].fetch_add(1); }, 1);
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    }
}

TEST(Parallel, FirstFailureIsRethrownAfterAllCallsEnded) {
    std::atomic<int> running{0};
    std::atomic<int> finished{0};
    EXPECT_THROW(parallel::forEachIndex(5000, [&](std::size_t i) {
        running.fetch_add(1);
        if (i == 77) {
            running.fetch_sub(1);
            throw std::runtime_error("item failed");
        }
        std::this_thread::yield();
        running.fetch_sub(1);
        finished.fetch_add(1);
    }, 1), std::runtime_error);
    // Nothing is still running once the call has returned, and the rest was skipped, not lost.
    EXPECT_EQ(running.load(), 0);
    EXPECT_LT(finished.load(), 5000);
}

TEST(Parallel, CallersFromSeveralThreadsAndNestedCallsFinish) {
    std::atomic<long> total{0};
    {
        // Each jthread joins when this block ends, so every caller has finished before total is
        // read.
        std::vector<std::jthread> callers;
        for (int t = 0; t < 6; ++t) {
            callers.emplace_back([&] {
                parallel::forEachIndex(50, [&](std::size_t) {
                    // A call from inside a pool thread must not wait on the pool forever.
                    parallel::forEachIndex(100, [&](std::size_t i) { total.fetch_add(static_cast<long>(i)); }, 1);
                }, 1);
            });
        }
    }
    // 6 callers each run 50 outer items, and each inner call sums 0..99 = 4950, so the total is 6
    // × 50 × 4950 = 1,485,000.
    EXPECT_EQ(total.load(), 6L * 50 * (99 * 100 / 2));
}
