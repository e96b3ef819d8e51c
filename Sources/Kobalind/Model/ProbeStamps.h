#pragma once
// Time stamps for a probe that watches the app from outside. When the environment variable
// KOBALIND_PROBE_STAMPS names a file (CoreEnvironment::probeStamps, handed to writeTo() at the
// program's start), the app appends one line per event worth timing to it: the
// monotonic clock in nanoseconds (CLOCK_MONOTONIC, the clock every process on the machine shares),
// a blank and a short text saying what happened ("frame list …" when the library window's list has
// painted, "frame popover …" when the tray's popover has, "search …" when a search on the pool
// ended). Without the variable nothing is written and
// each call costs one test of a flag.
//
// Any thread; each line goes out in one write, so lines from several threads never mix.

#include <string>
#include <string_view>

namespace kobalind::app::ProbeStamps {

// Opens `path` for the stamps; "" leaves them off. Once, before any other thread stamps.
void writeTo(const std::string& path);
bool enabled();
void stamp(std::string_view what);

} // namespace kobalind::app::ProbeStamps
