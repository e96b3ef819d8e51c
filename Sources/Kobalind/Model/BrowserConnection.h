#pragma once
// The model's bookkeeping of its counts of the browser's tabs (the published state is the model's).

#include <cstdint>
#include <functional>

namespace kobalind::app {

struct BrowserCounting {
    // Bumped whenever a sleep run's closing step lowers the count, so that a count started earlier
    // does not bring the old number back.
    std::uint64_t epoch = 0;
    // Test hook: called on the pool thread after each count, before its result is handed over.
    std::function<void()> afterCount;
};

} // namespace kobalind::app
