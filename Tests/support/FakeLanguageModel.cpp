/*
 * Plays back queued steps as model answers. reply, fail and hang enqueue a Step under mutex_, and
 * each respond call pops the front step, then waits, sleeps, returns or throws as that step says.
 * Every call is logged and tracked in running_, finished_ and maxRunning_ under the same mutex.
 * changed_ is notified on each change so waitForCalls can block on them. Steps are used in push
 * order across all callers, so concurrent calls take them first come, first served.
 */
#include "FakeLanguageModel.h"

#include <thread>
#include <utility>

namespace kobalind::testing {

void FakeLanguageModel::push(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
}

void FakeLanguageModel::reply(nlohmann::json value, std::chrono::milliseconds delay, OnStop onStop) {
    // The error kind is never read for this step, because a present value is returned before the
    // error is checked.
    push({std::move(value), LanguageModelError::Kind::other, delay, onStop});
}

void FakeLanguageModel::fail(LanguageModelError::Kind kind, std::chrono::milliseconds delay, OnStop onStop) {
    push({std::nullopt, kind, delay, onStop});
}

void FakeLanguageModel::hang() { push({std::nullopt, LanguageModelError::Kind::other, std::nullopt, OnStop::honour}); }

void FakeLanguageModel::setAvailability(ModelAvailability availability) {
    std::lock_guard lock(mutex_);
    availability_ = availability;
}

ModelAvailability FakeLanguageModel::availability() const {
    std::lock_guard lock(mutex_);
    return availability_;
}

nlohmann::json FakeLanguageModel::respond(const LanguageModelRequest& request, std::stop_token stop) {
    std::optional<Step> step;
    {
        std::lock_guard lock(mutex_);
        // The request is logged before a step is looked for, so a call that finds the queue empty
        // still counts in callCount and wakes waitForCalls.
        requests_.push_back(request);
        ++running_;
        if (running_ > maxRunning_) maxRunning_ = running_;
        if (!steps_.empty()) {
            step = std::move(steps_.front());
            steps_.pop_front();
        }
        changed_.notify_all();
    }
    // Runs on every exit, including each throw below, so running_ falls back and finishedCount
    // also counts failed and cancelled calls.
    struct Finish {
        FakeLanguageModel& model;
        ~Finish() {
            std::lock_guard lock(model.mutex_);
            --model.running_;
            ++model.finished_;
            model.changed_.notify_all();
        }
    } finish{*this};

    if (!step) throw LanguageModelError(LanguageModelError::Kind::other, "no scripted reply left");

    if (step->onStop == OnStop::ignore) {
        if (step->delay) std::this_thread::sleep_for(*step->delay);
    } else {
        // Nothing ever notifies wake. Only the stop token ends the wait early; otherwise it ends
        // when the delay runs out, or never when there is no delay.
        std::mutex waitMutex;
        std::condition_variable_any wake;
        std::unique_lock lock(waitMutex);
        const auto stopped = [&] { return stop.stop_requested(); };
        if (step->delay) {
            wake.wait_for(lock, stop, *step->delay, stopped);
        } else {
            wake.wait(lock, stop, stopped);
        }
        // A stop outranks the scripted outcome: a token already stopped when the call begins, or
        // stopped as the delay ends, yields cancelled rather than the value or error.
        if (stop.stop_requested())
            throw LanguageModelError(LanguageModelError::Kind::cancelled, "the call was cancelled");
    }
    if (!step->value) throw LanguageModelError(step->error, "scripted error");
    return *step->value;
}

std::vector<LanguageModelRequest> FakeLanguageModel::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeLanguageModel::callCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t FakeLanguageModel::finishedCount() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::size_t FakeLanguageModel::stepsLeft() const {
    std::lock_guard lock(mutex_);
    return steps_.size();
}

std::size_t FakeLanguageModel::maxConcurrentCalls() const {
    std::lock_guard lock(mutex_);
    return maxRunning_;
}

void FakeLanguageModel::waitForCalls(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return requests_.size() >= count; });
}

} // namespace kobalind::testing
