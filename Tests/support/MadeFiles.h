#pragma once
// Watches a folder for the files made in it: a save's temporary file is the first sign that the save
// began, so a test counts a library's saves by them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace kobalind::test {

// How many of `names` are temporary files of saves of "library.json".
inline std::size_t savesBegun(const std::vector<std::string>& names) {
    return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [](const std::string& name) {
        return name.rfind(".library.json.", 0) == 0 && name != ".library.json.lock";
    }));
}

class MadeFiles {
  public:
    explicit MadeFiles(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE), 0);
    }
    MadeFiles(const MadeFiles&) = delete;
    MadeFiles& operator=(const MadeFiles&) = delete;
    ~MadeFiles() { ::close(fd_); }
    // The names made since the last call; with `waitForOne`, waits until there is at least one that
    // `counts`.
    std::vector<std::string> take(bool waitForOne,
                                  const std::function<bool(const std::vector<std::string>&)>& counts = {}) {
        std::vector<std::string> names;
        for (;;) {
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                for (char* at = buffer; at < buffer + n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(at);
                    if (event->len > 0) names.emplace_back(event->name);
                    at += sizeof(inotify_event) + event->len;
                }
                continue;
            }
            if (!waitForOne || (counts ? counts(names) : !names.empty())) return names;
            pollfd ready{fd_, POLLIN, 0};
            ::poll(&ready, 1, -1);
        }
    }

  private:
    int fd_;
};

} // namespace kobalind::test
