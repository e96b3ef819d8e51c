/*
 * Tests the timeout helper, the language-model status and the engine that asks the model for
 * structured answers. The withTimeout cases give the operation a stop token and check which
 * outcomes yield a value. The AIStatus cases switch the model off through the environment variable
 * or CoreEnvironment, with a fixture that restores both afterwards. The AIEngineAsk cases install
 * a FakeLanguageModel with scripted replies and shrink model time limits. They also hold and
 * cancel around the shared gate to show that a stopped or overrunning caller never blocks the next
 * one and that sessions never overlap.
 */
#include <KobalindCore/AI/AI.h>
#include <KobalindCore/System/CoreEnvironment.h>
#include "FakeLanguageModel.h"
#include "HeldBody.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kobalind;
using namespace std::chrono_literals;
using kobalind::testing::HeldBody;
using kobalind::testing::waitUntilQueued;
using kobalind::testing::FakeLanguageModel;
using kobalind::testing::ScopedSystemModel;

namespace {

// Restores the process-wide switches every test here may touch.
class AIStatusTest : public ::testing::Test {
protected:
    // The variable is cleared before the reset, so the reset state does not keep a leftover
    // switch; the null model drops any model a test installed.
    void TearDown() override {
        unsetenv("KOBALIND_NO_AI");
        CoreEnvironment::reset();
        setSystemLanguageModel(nullptr);
    }
};

} // namespace

namespace {
// Blocks until `stop` is requested; how a well-behaved model call waits for its answer.
void waitForStop(const std::stop_token& stop) {
    // Nobody ever notifies this local condition variable, and the predicate is always false, so
    // only a stop request on `stop` wakes the wait; without one it blocks forever.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
}
} // namespace

// The four rows cover a throw, a timely value, an operation that stops when asked, and one that
// answers after the limit; only the timely value may come back.
TEST(WithTimeout, HasFourOutcomes) {
    // Time scaled down to milliseconds. An hour-long limit is one the operation never reaches, so
    // a result that came from the timer would show as a hung test, not a flaky one.
    struct Outcome {
        const char* name;
        std::chrono::milliseconds limit;
        std::function<int(std::stop_token)> operation;
        std::optional<int> expected;
    };
    // Each 1h limit belongs to an operation that ends on its own, while the short limits belong to
    // operations that wait for the stop the timer sends.
    const Outcome outcomes[] = {
        {"fails at once, without waiting for the timer", 1h,
         [](std::stop_token) -> int { throw std::runtime_error("refused"); }, std::nullopt},
        {"returns in time", 1h, [](std::stop_token) { return 42; }, 42},
        {"honours the stop after the timer won", 20ms,
         [](std::stop_token stop) -> int {
             waitForStop(stop);
             // A cancellation error thrown after the stop must still come back as no value.
             throw LanguageModelError(LanguageModelError::Kind::cancelled, "stopped");
         },
         std::nullopt},
        {"ignores the stop and answers late", 10ms,
         [](std::stop_token stop) {
             waitForStop(stop);
             // Answers about 30 ms after the start against a 10 ms limit, so the 7 must be
             // discarded.
             std::this_thread::sleep_for(20ms);
             return 7;
         },
         std::nullopt},
    };
    for (const auto& o : outcomes) {
        EXPECT_EQ(withTimeout(o.limit, o.operation), o.expected) << o.name;
    }
}

// The operation goes on for 30 ms after the 5 ms stop. A false `ended` at the check means
// withTimeout left while the lambda still held references to this frame.
TEST(WithTimeout, ReturnsOnlyAfterAnOverrunOperationHasEnded) {
    std::atomic<bool> ended{false};
    const auto result = withTimeout(5ms, [&](std::stop_token stop) {
        waitForStop(stop);
        std::this_thread::sleep_for(30ms); // goes on regardless of the stop request
        ended = true;
        return std::string("late");
    });
    EXPECT_FALSE(result);
    EXPECT_TRUE(ended) << "withTimeout returned while the operation was still running";
}

TEST(WithTimeout, CallerCancellationStopsTheOperationAndGivesNothing) {
    std::stop_source caller;
    std::atomic<bool> started{false};
    // Cancels only once the operation has started, so the stop lands while it runs rather than
    // before it begins.
    std::jthread canceller([&] {
        while (!started) std::this_thread::sleep_for(1ms);
        caller.request_stop();
    });
    const auto result = withTimeout(
        std::chrono::hours(1),
        [&](std::stop_token stop) {
            started = true;
            waitForStop(stop);
            // Returns 1 here because the stop was requested, and that value is still not returned.
            return stop.stop_requested() ? 1 : 2; // a value after the stop is still discarded
        },
        caller.get_token());
    EXPECT_FALSE(result);

    // With a token stopped before the call, the result is empty even though the operation would
    // answer at once.
    std::stop_source already;
    already.request_stop();
    EXPECT_FALSE(withTimeout(1h, [](std::stop_token stop) { return stop.stop_requested(); }, already.get_token()));
}

TEST(WithTimeout, OddLimitsCountAsZero) {
    // If any of these limits counted as long, waitForStop would never be released and the test
    // would hang.
    for (double seconds : {0.0, -3.0, std::nan("")}) {
        const auto result = withTimeout(std::chrono::duration<double>(seconds), [](std::stop_token stop) -> int {
            waitForStop(stop);
            throw std::runtime_error("stopped");
        });
        EXPECT_FALSE(result) << seconds;
    }
}

TEST_F(AIStatusTest, EnvironmentSwitchesTheModelOffEvenWithAnEmptyValue) {
    auto fake = std::make_shared<FakeLanguageModel>();
    ScopedSystemModel use(fake);
    // An empty value still counts as set; the reset below makes the next read see the variable.
    setenv("KOBALIND_NO_AI", "", 1);
    CoreEnvironment::reset();
    EXPECT_TRUE(AIStatus::forceOff());
    EXPECT_FALSE(AIStatus::isAvailable());
    EXPECT_EQ(AIStatus::description(), "Sprachmodell: für diesen Lauf ausgeschaltet");

    unsetenv("KOBALIND_NO_AI");
    CoreEnvironment::reset();
    EXPECT_FALSE(AIStatus::forceOff());
    EXPECT_TRUE(AIStatus::isAvailable());

    // Set at run time: the next read already sees it.
    CoreEnvironment::set({.languageModelOff = true});
    // CoreEnvironment::set takes effect without a reset.
    EXPECT_FALSE(AIStatus::isAvailable());
}

TEST_F(AIStatusTest, DescribesEveryAvailability) {
    CoreEnvironment::set({.languageModelOff = false});
    // No model is installed yet, so this checks the platform default.
    EXPECT_FALSE(AIStatus::isAvailable()) << "the platform default has no model";
    const std::string none = "Sprachmodell: auf diesem Computer nicht vorhanden. Kobalind nutzt Stichwörter statt KI.";
    EXPECT_EQ(AIStatus::description(), none);

    auto fake = std::make_shared<FakeLanguageModel>();
    ScopedSystemModel use(fake);
    struct Row {
        ModelAvailability availability;
        std::string line;
    };
    // No reason may tell the user to switch on or wait for a model this computer does not have.
    const Row rows[] = {
        {ModelAvailability::makeAvailable(), "Sprachmodell: eingeschaltet, Themen und Chat laufen auf deinem Computer"},
        {ModelAvailability::unavailable(ModelUnavailableReason::deviceNotEligible), none},
        {ModelAvailability::unavailable(ModelUnavailableReason::appleIntelligenceNotEnabled), none},
        {ModelAvailability::unavailable(ModelUnavailableReason::modelNotReady), none},
        {ModelAvailability::unavailable(ModelUnavailableReason::other), none},
    };
    for (const auto& row : rows) {
        fake->setAvailability(row.availability);
        EXPECT_EQ(AIStatus::description(), row.line);
        // isAvailable follows the availability flag exactly, while every unavailable reason shares
        // one description.
        EXPECT_EQ(AIStatus::isAvailable(), row.availability.available) << row.line;
    }
}

TEST(AIEngine, InstructionsAreTheSharedGermanText) {
    // Pins the length of the shared instruction text; the second check shows gate() hands out one
    // object every time.
    EXPECT_EQ(AIEngine::instructions.size(), 177u);
    EXPECT_EQ(&AIEngine::gate(), &AIEngine::gate());
}

class AIEngineAsk : public ::testing::Test {
protected:
    void SetUp() override { CoreEnvironment::set({.modelTimeScale = 0.02}); } // 40 s become 0.8 s: short, yet ample under a loaded sanitizer run
    // Restores full time limits for the tests that follow.
    void TearDown() override { CoreEnvironment::set({.modelTimeScale = 1.0}); }

    // A reply without "text" makes at() throw, which ask reports as no value; the default token
    // never stops.
    static std::optional<std::string> askOnce(std::stop_token stop = {}) {
        return AIEngine::ask(
            "Frage", GenerationSchema::object("Answer", {{"text", "Die Antwort.", GenerationSchema::string()}}),
            AIEngine::summaryTimeLimit,
            [](const nlohmann::json& value) { return value.at("text").get<std::string>(); }, stop);
    }

    // Declared before `use`, so the fake exists when ScopedSystemModel installs it, because
    // members are initialised in declaration order.
    std::shared_ptr<FakeLanguageModel> fake = std::make_shared<FakeLanguageModel>();
    ScopedSystemModel use{fake};
};

TEST_F(AIEngineAsk, OpensEachSessionWithTheSharedInstructionsAndTheSchema) {
    // Scripted behaviours are used up one per call, in the order they were given.
    fake->reply({{"text", "Hallo"}});
    EXPECT_EQ(askOnce(), "Hallo");
    ASSERT_EQ(fake->callCount(), 1u);
    const auto request = fake->requests().front();
    EXPECT_EQ(request.instructions, std::string(AIEngine::instructions));
    EXPECT_EQ(request.prompt, "Frage");
    EXPECT_EQ(request.schema,
              GenerationSchema::object("Answer", {{"text", "Die Antwort.", GenerationSchema::string()}}));
}

TEST_F(AIEngineAsk, EveryFailureIsNoValue) {
    // Refusal, failed conversion and a hang past the scaled limit are used up by the next three
    // calls in turn.
    fake->fail(LanguageModelError::Kind::refused);
    fake->reply({{"other", "x"}}); // conversion fails
    fake->hang();                  // time runs out
    EXPECT_FALSE(askOnce());
    EXPECT_FALSE(askOnce());
    EXPECT_FALSE(askOnce());
    EXPECT_EQ(fake->callCount(), 3u);

    std::stop_source cancelled;
    cancelled.request_stop();
    fake->reply({{"text", "zu spät"}});
    EXPECT_FALSE(askOnce(cancelled.get_token()));
    // The unused reply stays queued, and the count shows the fake was never called.
    EXPECT_EQ(fake->callCount(), 3u) << "a cancelled caller opens no session";
}

TEST_F(AIEngineAsk, ACallerStoppedWhileWaitingAtTheGateLeavesAtOnceWithoutASession) {
    HeldBody holder;
    std::atomic<bool> held{false};
    // Takes the gate and keeps it until holder.release(), so the next asker has to queue.
    std::jthread holding([&] {
        AIEngine::gate().run([&] {
            held = true;
            holder.wait();
        });
    });
    while (!held) std::this_thread::sleep_for(1ms);

    std::stop_source cancel;
    // Starts as a value, so an empty result shows askOnce really returned nothing.
    std::optional<std::string> answer = "unset";
    std::jthread asking([&] { answer = askOnce(cancel.get_token()); });
    // Waits until the asker is queued, so the stop reaches a caller waiting at the gate rather
    // than one that has not arrived.
    waitUntilQueued(AIEngine::gate(), 1);
    cancel.request_stop();
    asking.join(); // returns while the gate is still held
    EXPECT_FALSE(answer);
    // A count of zero shows the cancelled caller also left the queue.
    EXPECT_EQ(AIEngine::gate().waiting(), 0u);
    EXPECT_EQ(fake->callCount(), 0u);

    holder.release();
    holding.join();
    fake->reply({{"text", "danach"}});
    EXPECT_EQ(askOnce(), "danach") << "the gate still works for the next caller";
}

TEST_F(AIEngineAsk, AModelThatIgnoresCancellationStillLetsTheNextCallerThrough) {
    // The first call overruns its 40 ms by far and ignores the stop request; the gate must move on
    // once it ends, and the two sessions must never overlap.
    fake->reply({{"text", "zu spät"}}, 3s, FakeLanguageModel::OnStop::ignore);
    fake->reply({{"text", "pünktlich"}});
    std::optional<std::string> first, second;
    std::jthread a([&] { first = askOnce(); });
    // The first session is already running before the second caller starts, so the second must
    // queue at the gate.
    fake->waitForCalls(1);
    std::jthread b([&] { second = askOnce(); });
    waitUntilQueued(AIEngine::gate(), 1);
    a.join();
    b.join();
    EXPECT_FALSE(first) << "the late value is discarded";
    EXPECT_EQ(second, "pünktlich");
    // One shows the second session began only after the overrunning first one ended.
    EXPECT_EQ(fake->maxConcurrentCalls(), 1u);
    EXPECT_EQ(AIEngine::gate().waiting(), 0u);
}
