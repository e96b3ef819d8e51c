/*
 * Keeps the stamp file's descriptor in one atomic, -1 while stamping is off. writeTo opens the
 * file once, and stamp builds one line and appends it with a single write.
 */
#include "ProbeStamps.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace kobalind::app::ProbeStamps {

namespace {

std::atomic<int> stampDescriptor{-1};

int stampFile() { return stampDescriptor.load(std::memory_order_acquire); }

} // namespace

void writeTo(const std::string& path) {
    if (path.empty() || stampFile() >= 0) return;
    // A failed open stores -1, which leaves stamping off.
    stampDescriptor.store(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644), std::memory_order_release);
}

bool enabled() { return stampFile() >= 0; }

void stamp(std::string_view what) {
    const int fd = stampFile();
    if (fd < 0) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
    std::string line = std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
    line += ' ';
    // Newlines in the text become blanks, so each event stays on one line.
    for (const char c : what) line += c == '\n' ? ' ' : c;
    line += '\n';
    // O_APPEND and one write: whole lines, whichever thread stamps.
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
}

} // namespace kobalind::app::ProbeStamps
