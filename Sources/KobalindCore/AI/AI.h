#pragma once
// Access to the on-device language model: may and can it be used in this process (and the one
// German status line that says so), one gate so only one model session runs at a time, and a
// time limit around every model call. Every failure, refusal or time-out ends in "no value", and
// the callers then take their keyword rules; nothing here ever reports an error to the user.

#include <KobalindCore/AI/LanguageModel.h>
#include <KobalindCore/System/Error.h>
#include <KobalindCore/System/SerialGate.h>
#include <KobalindCore/System/CoreEnvironment.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kobalind {

namespace AIStatus {

// True: no language model is used in this process (CoreEnvironment::languageModelOff: set by the
// program, else KOBALIND_NO_AI present). Safe to read from any thread.
bool forceOff();

// False when forceOff() (the model is then not asked); else whether the process's model reports
// itself available. Read anew at every call.
bool isAvailable();

// The status line for the user, e.g. "Sprachmodell: für diesen Lauf ausgeschaltet".
std::string description();

} // namespace AIStatus

// Thrown by model-call bodies when the model's answer is unusable (an empty summary, an empty or
// over-long topic name). withTimeout turns it, like every other error, into no value.
struct UnusableAnswerError : Error {
    UnusableAnswerError() : Error("the model gave no usable answer") {}
};

namespace detail {
// Runs `body` on the calling thread with a stop token that fires when `limit` has passed or
// `callerStop` fires, whichever is first. Returns true when `body` returned before either fired;
// false when it threw or was overtaken (then only after it has returned). Never throws.
bool runBounded(std::chrono::duration<double> limit, const std::function<void(std::stop_token)>& body,
                std::stop_token callerStop);
} // namespace detail

// Races `operation(stop)` against a timer of `limit` (at least 0; a negative or NaN limit counts
// as 0). Returns its value when it returned in time; nothing when it threw (at once, without
// waiting for the timer), when the timer won, or when `callerStop` fired first. In the last two
// cases its stop token is requested and withTimeout returns only once the operation has really
// ended; whatever it still produces is discarded. Never throws.
template <class Operation>
auto withTimeout(std::chrono::duration<double> limit, Operation&& operation, std::stop_token callerStop = {})
    -> std::optional<std::invoke_result_t<Operation&, std::stop_token>> {
    std::optional<std::invoke_result_t<Operation&, std::stop_token>> value;
    const bool inTime = detail::runBounded(
        limit, [&](std::stop_token stop) { value.emplace(operation(std::move(stop))); }, std::move(callerStop));
    if (!inTime) value.reset();
    return value;
}

namespace AIEngine {

// The system instructions of every model session the program opens.
inline constexpr std::string_view instructions =
    "Du bist ein Helfer in einer Mac-App, die gespeicherte Browser-Tabs ordnet. Antworte immer auf Deutsch mit "
    "Schweizer Schreibweise (ss statt \xC3\x9F), kurz, sachlich und ohne Floskeln.";

// How long each kind of model call may run once it holds the gate.
inline constexpr std::chrono::seconds summaryTimeLimit{40};
inline constexpr std::chrono::seconds topicNameTimeLimit{30};
inline constexpr std::chrono::seconds chatTimeLimit{45};

// The one gate of the process: made at first use, kept until the process ends.
SerialGate& gate();

// A model time limit multiplied by CoreEnvironment::modelTimeScale (1 unless a test changed it).
std::chrono::duration<double> scaledLimit(std::chrono::duration<double> limit);

// The one shape of every model call: wait at the gate (first come, first served, without limit,
// but a caller whose `stop` fires while it waits leaves the queue at once); once it is held, open a fresh session on the process's model with the shared instructions, ask
// once and convert the value with `convert`, all bounded by `limit` (scaled); give the gate up
// when that has ended. Returns nothing when the call was already cancelled, the model failed or
// refused, `convert` threw (e.g. UnusableAnswerError for an unusable answer), the time ran out or
// `stop` fired. Never throws.
template <class Convert>
auto ask(std::string prompt, GenerationSchema schema, std::chrono::duration<double> limit, Convert&& convert,
         std::stop_token stop = {}) -> std::optional<std::invoke_result_t<Convert&, const nlohmann::json&>> {
    const auto model = systemLanguageModel();
    LanguageModelRequest request{std::string(instructions), std::move(prompt), std::move(schema)};
    const std::stop_token waitStop = stop;
    auto answer = gate().run(waitStop, [&] {
        return withTimeout(
            scaledLimit(limit),
            [&](std::stop_token callStop) {
                if (callStop.stop_requested())
                    throw LanguageModelError(LanguageModelError::Kind::cancelled, "cancelled before the session");
                return convert(model->respond(request, callStop));
            },
            stop);
    });
    if (!answer) return std::nullopt;
    return std::move(*answer);
}

} // namespace AIEngine

} // namespace kobalind
