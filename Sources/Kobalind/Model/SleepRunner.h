#pragma once
// The model's bookkeeping of its sleep runs: which run may publish its stages, and how to stop it.

#include <KobalindCore/UseCases/SleepRun.h>

#include <cstdint>
#include <functional>
#include <stop_token>

namespace kobalind::app {

struct SleepRunner {
    // The number of the run whose stages may be published (0: none) and its stop source.
    std::uint64_t generation = 0;
    std::uint64_t counter = 0;
    std::stop_source stop;
    // Tests tune a run before it starts (for example the page fetcher's time-out).
    std::function<void(SleepRun&)> configure;
};

} // namespace kobalind::app
