#pragma once
// For tests of the first-come-first-served gate: a body that holds the gate until the test lets it go,
// so arrival order is under the test's control.

#include <KobalindCore/System/SerialGate.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <thread>

namespace kobalind::testing {

class HeldBody {
public:
    void release() { released_.set_value(); }
    void wait() { gate_.wait(); }

private:
    std::promise<void> released_;
    std::shared_future<void> gate_ = released_.get_future().share();
};

inline void waitUntilQueued(const SerialGate& gate, std::size_t count) {
    while (gate.waiting() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace kobalind::testing
