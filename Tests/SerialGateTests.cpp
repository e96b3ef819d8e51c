/*
 * Exercises SerialGate, which lets one caller at a time run a body, queues the rest in arrival
 * order and counts them in waiting(). HeldBody keeps a body inside the gate until the test
 * releases it. waitUntilQueued waits for a known queue length, so every arrival order is fixed
 * before anything is released. Further tests cover a throwing body, waiters whose stop token
 * fires, an already stopped caller and many racing threads.
 */
#include <KobalindCore/System/SerialGate.h>
#include "HeldBody.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kobalind;
using namespace std::chrono_literals;
using kobalind::testing::HeldBody;
using kobalind::testing::waitUntilQueued;

namespace {

// Collects entries from several threads under one mutex. entries() returns a copy, so a reader
// never sees a vector another thread is changing.
class OrderLog {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

} // namespace

TEST(SerialGate, ServesCallersInArrivalOrderAndHandsOverToTheOldestWaiter) {
    SerialGate gate;
    OrderLog log;
    HeldBody a, b, c, d;
    auto runner = [&](const char* name, HeldBody& body) {
        return std::jthread([&gate, &log, &body, name] {
            gate.run([&] {
                log.add(std::string(name) + " start");
                body.wait();
                log.add(std::string(name) + " end");
            });
        });
    };

    auto ta = runner("A", a);
    while (log.entries().empty()) std::this_thread::sleep_for(1ms);
    auto tb = runner("B", b);
    waitUntilQueued(gate, 1);
    auto tc = runner("C", c);
    waitUntilQueued(gate, 2);
    a.release();
    while (log.entries().size() < 3) std::this_thread::sleep_for(1ms); // B has started
    auto td = runner("D", d);                                           // arrives while B runs
    waitUntilQueued(gate, 2);
    b.release();
    // C and D are released back to back; C must still run first because it waited longer.
    c.release();
    d.release();
    ta.join(), tb.join(), tc.join(), td.join();

    const std::vector<std::string> expected = {"A start", "A end", "B start", "B end",
                                               "C start", "C end", "D start", "D end"};
    EXPECT_EQ(log.entries(), expected);
    EXPECT_EQ(gate.waiting(), 0u);
}

TEST(SerialGate, ManyThreadsNeverOverlapAndEveryCallerGetsThrough) {
    SerialGate gate;
    std::atomic<int> inside{0}, maxInside{0}, done{0};
    {
        // The jthreads join when this block ends, so the counters are final before the checks.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 16; ++i)
            threads.emplace_back([&] {
                for (int k = 0; k < 50; ++k)
                    gate.run([&] {
                        // The loop raises maxInside to the current number of bodies running,
                        // retrying with the reloaded value until it stores its own or sees a
                        // larger one. Any overlap leaves maxInside above 1.
                        const int now = ++inside;
                        int seen = maxInside.load();
                        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
                        }
                        std::this_thread::yield();
                        --inside;
                        ++done;
                    });
            });
    }
    EXPECT_EQ(maxInside.load(), 1);
    EXPECT_EQ(done.load(), 16 * 50);
}

TEST(SerialGate, ABodyThatThrowsIsRethrownAndTheNextWaiterRuns) {
    SerialGate gate;
    HeldBody first;
    std::atomic<bool> entered{false}, secondRan{false};
    std::future<void> failing = std::async(std::launch::async, [&] {
        // The body returns nothing because it always throws; the error must come out of run and
        // reach failing.get().
        gate.run([&]() -> int {
            entered = true;
            first.wait();
            throw std::runtime_error("body failed");
        });
    });
    while (!entered) std::this_thread::sleep_for(1ms);
    std::jthread second([&] { gate.run([&] { secondRan = true; }); });
    waitUntilQueued(gate, 1);
    first.release();
    try {
        failing.get();
        ADD_FAILURE() << "the body's error was swallowed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "body failed");
    }
    second.join();
    EXPECT_TRUE(secondRan);
    EXPECT_EQ(gate.run([] { return 7; }), 7);
}

TEST(SerialGate, AWaiterWhoseStopIsRequestedLeavesAtOnceAndTheOthersKeepTheirOrder) {
    SerialGate gate;
    OrderLog log;
    HeldBody a;
    std::atomic<bool> aInside{false};
    std::jthread ta([&] {
        gate.run([&] {
            aInside = true;
            a.wait();
            log.add("A");
        });
    });
    while (!aInside) std::this_thread::sleep_for(1ms);

    std::stop_source cancelB;
    std::optional<bool> bRan;
    // bRan stays empty unless run returns, so comparing it with false checks both that run
    // returned and that the body was skipped.
    std::jthread tb([&] { bRan = gate.run(cancelB.get_token(), [&] { log.add("B"); }); });
    waitUntilQueued(gate, 1);
    std::jthread tc([&] { gate.run([&] { log.add("C"); }); });
    waitUntilQueued(gate, 2);
    // A default stop_token can never be stopped, so this overload yields the body's value, here 4.
    std::jthread td([&] { EXPECT_EQ(gate.run(std::stop_token{}, [&] { log.add("D"); return 4; }), 4); });
    waitUntilQueued(gate, 3);

    cancelB.request_stop();
    // join returns while A still holds the gate, so a stopped waiter leaves at once and waiting()
    // drops from 3 to 2.
    tb.join(); // B is gone while A still holds the gate
    EXPECT_EQ(bRan, false);
    EXPECT_EQ(gate.waiting(), 2u);
    EXPECT_TRUE(log.entries().empty());

    a.release();
    ta.join(), tc.join(), td.join();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"A", "C", "D"}));
    EXPECT_EQ(gate.waiting(), 0u);
    EXPECT_EQ(gate.run([] { return 7; }), 7) << "the gate is free again";
}

TEST(SerialGate, ACallerAlreadyStoppedLeavesABusyGateButMayEnterAFreeOne) {
    SerialGate gate;
    std::stop_source stopped;
    stopped.request_stop();
    {
        // A stopped token does not keep a caller from taking a free gate. The pass holds the gate
        // until the closing brace.
        auto pass = gate.enter(stopped.get_token());
        EXPECT_TRUE(pass.has_value()) << "a free gate is taken; going on is the caller's decision";
        EXPECT_FALSE(gate.enter(stopped.get_token()).has_value());
        EXPECT_EQ(gate.run(stopped.get_token(), [] { return 1; }), std::nullopt);
        EXPECT_EQ(gate.waiting(), 0u);
    }
    EXPECT_TRUE(gate.enter(stopped.get_token()).has_value());
}

TEST(SerialGate, StopsRacingWithHandOversNeverLoseTheGate) {
    // Waiters are stopped at random moments while the gate changes hands; every caller either ran
    // or left, never two at once, and the gate ends free.
    SerialGate gate;
    std::atomic<int> inside{0}, maxInside{0}, ran{0}, left{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < 200; ++k) {
                    std::stop_source stop;
                    std::jthread stopper;
                    // Every other iteration a thread requests stop after a yield, racing with the
                    // wait and the hand-over. stop is declared before stopper, so stopper is
                    // joined before the stop_source it refers to is destroyed.
                    if ((k + t) % 2 == 0) stopper = std::jthread([&] { std::this_thread::yield(); stop.request_stop(); });
                    const bool done = gate.run(stop.get_token(), [&] {
                        const int now = ++inside;
                        int seen = maxInside.load();
                        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
                        }
                        --inside;
                    });
                    // run returns false when the caller left without running, so each iteration
                    // counts in exactly one counter.
                    ++(done ? ran : left);
                }
            });
    }
    EXPECT_EQ(ran + left, 8 * 200);
    EXPECT_EQ(maxInside.load(), 1);
    EXPECT_EQ(gate.waiting(), 0u);
    EXPECT_TRUE(gate.enter().has_value());
}
