#pragma once

#include <ctime>

namespace kobalind::bench {

// CPU time of the calling thread in milliseconds: the work of that thread alone, so that a machine busy
// with other programs does not count as its work.
inline double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

} // namespace kobalind::bench
