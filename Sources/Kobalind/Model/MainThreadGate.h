#pragma once

#include <QObject>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace kobalind::app {

// Lets a worker thread run a piece of work on the model's (main) thread and wait for it. Once the
// model is going away, calls return at once without running, so a worker never waits on a thread
// that is busy destroying the model.
class MainThreadGate {
  public:
    explicit MainThreadGate(QObject* context) : context_(context) {}

    // Runs `job` on the context's thread and returns true once it ran; false when the model is gone
    // (or goes while waiting) and the job did not run. Call it from a worker thread only.
    bool call(std::function<void()> job);

    // From the main thread, before the model's members go: no further job runs; waiting callers return.
    void close();

  private:
    QObject* context_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool closed_ = false;
};

} // namespace kobalind::app
