/*
 * Runs a worker's job on the context object's thread through a queued Qt call and blocks the
 * worker on a condition variable until that job has finished or close() is called. The state is
 * shared with the queued lambda, so it stays alive even when the caller has already returned.
 */
#include "MainThreadGate.h"

#include <memory>

namespace kobalind::app {

bool MainThreadGate::call(std::function<void()> job) {
    struct State {
        bool finished = false;
        bool ran = false;
    };
    auto state = std::make_shared<State>();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
    }
    // The gate outlives every worker that calls it (the model waits for its pool before it goes).
    QMetaObject::invokeMethod(
        context_,
        [this, state, job = std::move(job)] {
            bool closed;
            {
                std::lock_guard lock(mutex_);
                closed = closed_;
            }
            if (!closed) job();
            std::lock_guard lock(mutex_);
            state->ran = !closed;
            state->finished = true;
            done_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(mutex_);
    // Wakes on the job's end or on close(). If close() comes first, the job may still be queued;
    // when it runs it sees closed_ and skips the job.
    done_.wait(lock, [&] { return state->finished || closed_; });
    return state->ran;
}

void MainThreadGate::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    done_.notify_all();
}

} // namespace kobalind::app
