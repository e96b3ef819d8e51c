#include <KobalindCore/System/Parallel.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kobalind::parallel {

namespace {

struct Job {
    const std::function<void(std::size_t)>* body = nullptr;
    std::size_t count = 0;
    std::size_t helpers = 0;              // pool threads still allowed to join
    std::atomic<std::size_t> next{0};     // next unclaimed item
    std::atomic<bool> failed{false};
    std::mutex lock;                      // guards failure, completed, the wake-up
    std::condition_variable allDone;
    std::exception_ptr failure;
    std::size_t completed = 0;

    // Claims and runs items until none are left. Every claimed item counts as completed, also
    // one skipped after a failure, so the owner can wait for `completed == count`.
    void work() {
        // Items are claimed a block at a time: one shared counter touched per item would make the
        // threads fight over its cache line when items are small.
        const std::size_t block = std::clamp<std::size_t>(count / 64, 1, 256);
        std::size_t finished = 0;
        for (std::size_t start = next.fetch_add(block); start < count; start = next.fetch_add(block)) {
            const std::size_t end = std::min(count, start + block);
            for (std::size_t i = start; i < end; ++i) {
                if (!failed.load(std::memory_order_relaxed)) {
                    try {
                        (*body)(i);
                    } catch (...) {
                        std::lock_guard guard(lock);
                        if (!failure) failure = std::current_exception();
                        failed = true;
                    }
                }
                ++finished;
            }
        }
        if (finished == 0) return;
        std::lock_guard guard(lock);
        completed += finished;
        if (completed == count) allDone.notify_all();
    }
};

class Pool {
public:
    explicit Pool(std::size_t threads) {
        for (std::size_t t = 0; t < threads; ++t) workers_.emplace_back([this](std::stop_token stop) { loop(stop); });
    }
    ~Pool() {
        {
            std::lock_guard guard(lock_);
            for (auto& w : workers_) w.request_stop();
        }
        wake_.notify_all();
    } // jthreads join here

    std::size_t size() const { return workers_.size(); }

    void post(const std::shared_ptr<Job>& job) {
        // Read before publishing: workers count `helpers` down under the lock.
        const std::size_t helpers = job->helpers;
        {
            std::lock_guard guard(lock_);
            jobs_.push_back(job);
        }
        if (helpers == 1) {
            wake_.notify_one();
        } else {
            wake_.notify_all();
        }
    }

private:
    void loop(std::stop_token stop) {
        while (true) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock guard(lock_);
                wake_.wait(guard, [&] { return stop.stop_requested() || !jobs_.empty(); });
                if (stop.stop_requested()) return;
                job = jobs_.front();
                // Enough helpers (or nothing left to claim): the job leaves the queue.
                if (--job->helpers == 0 || job->next.load() >= job->count) jobs_.pop_front();
            }
            job->work();
        }
    }

    std::mutex lock_;
    std::condition_variable_any wake_;
    std::deque<std::shared_ptr<Job>> jobs_;
    std::vector<std::jthread> workers_;
};

Pool& pool() {
    static Pool shared(std::min<std::size_t>(7, std::max(1u, std::thread::hardware_concurrency()) - 1));
    return shared;
}

} // namespace

void forEachIndex(std::size_t count, const std::function<void(std::size_t)>& body, std::size_t grain) {
    if (count == 0) return;
    const std::size_t wanted = count / std::max<std::size_t>(grain, 1); // items worth a thread of their own
    Pool& shared = pool();
    const std::size_t helpers = std::min(shared.size(), wanted > 0 ? wanted - 1 : 0);
    if (helpers == 0) {
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->count = count;
    job->helpers = helpers;
    shared.post(job);
    job->work();
    std::unique_lock guard(job->lock);
    job->allDone.wait(guard, [&] { return job->completed == job->count; });
    if (job->failure) std::rethrow_exception(job->failure);
}

std::size_t mostThreads() { return pool().size() + 1; }

} // namespace kobalind::parallel
