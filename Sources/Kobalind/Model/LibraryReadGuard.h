#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace kobalind::app {

// Lets pool threads read the library's value in place instead of copying it on the main thread.
// The library observer calls willChange before each change and didChange after it: willChange stops
// the readers' tokens and waits until they have left, and no reader starts until didChange. A reader
// that keeps to its token (the search checks it every few hundred tabs) therefore holds up a change
// on the main thread only briefly.
class LibraryReadGuard {
  public:
    // Any thread: runs `read` while the value does not change. Returns false when a change stopped the
    // token meanwhile (what was read may be incomplete; read again for a whole result).
    bool read(const std::function<void(std::stop_token)>& read);
    // Main thread, from the library observer.
    void willChange();
    void didChange();

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    int changing_ = 0;
    int readers_ = 0;
    std::vector<std::stop_source*> active_;
};

} // namespace kobalind::app
