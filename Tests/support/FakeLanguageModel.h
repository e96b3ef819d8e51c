#pragma once
// A scripted language model for tests: answers from a queue of steps (values, errors, delays that
// honour or ignore cancellation), records every request it was given and watches for overlapping
// sessions. Install it with ScopedSystemModel; it never runs outside the tests.

#include <KobalindCore/AI/LanguageModel.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kobalind::testing {

class FakeLanguageModel final : public LanguageModel {
public:
    enum class OnStop { honour, ignore };

    // A value after `delay`. With OnStop::honour a stop request ends the wait at once with a
    // cancelled error; with OnStop::ignore the call sleeps out its delay and then answers.
    void reply(nlohmann::json value, std::chrono::milliseconds delay = {}, OnStop onStop = OnStop::honour);
    // An error of `kind` after `delay` (same stop handling as reply).
    void fail(LanguageModelError::Kind kind = LanguageModelError::Kind::refused, std::chrono::milliseconds delay = {},
              OnStop onStop = OnStop::honour);
    // Never answers; ends only when stopped (a well-behaved model that is simply too slow).
    void hang();

    void setAvailability(ModelAvailability availability);

    ModelAvailability availability() const override;
    // Takes the next step; with no step left it throws LanguageModelError(other).
    nlohmann::json respond(const LanguageModelRequest& request, std::stop_token stop) override;

    std::vector<LanguageModelRequest> requests() const; // every request so far, in arrival order
    std::size_t callCount() const;
    std::size_t finishedCount() const;        // calls that have returned or thrown
    std::size_t stepsLeft() const;
    std::size_t maxConcurrentCalls() const;   // more than 1 means two sessions overlapped
    void waitForCalls(std::size_t count) const; // blocks until that many calls have started

private:
    struct Step {
        std::optional<nlohmann::json> value;  // none: throw `error`
        LanguageModelError::Kind error = LanguageModelError::Kind::other;
        std::optional<std::chrono::milliseconds> delay; // none: until stopped
        OnStop onStop = OnStop::honour;
    };
    void push(Step step);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Step> steps_;
    std::vector<LanguageModelRequest> requests_;
    ModelAvailability availability_ = ModelAvailability::makeAvailable();
    std::size_t finished_ = 0;
    std::size_t running_ = 0;
    std::size_t maxRunning_ = 0;
};

// Makes `model` the process's model for one scope, then restores the unavailable default.
class ScopedSystemModel {
public:
    explicit ScopedSystemModel(std::shared_ptr<LanguageModel> model) { setSystemLanguageModel(std::move(model)); }
    ~ScopedSystemModel() { setSystemLanguageModel(nullptr); }
    ScopedSystemModel(const ScopedSystemModel&) = delete;
    ScopedSystemModel& operator=(const ScopedSystemModel&) = delete;
};

} // namespace kobalind::testing
