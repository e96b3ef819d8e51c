#include <KobalindCore/AI/AI.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace kobalind {

namespace AIStatus {

bool forceOff() { return CoreEnvironment::current().languageModelOff; }

bool isAvailable() { return !forceOff() && systemLanguageModel()->availability().available; }

std::string description() {
    if (forceOff()) return "Sprachmodell: für diesen Lauf ausgeschaltet";
    const ModelAvailability availability = systemLanguageModel()->availability();
    if (availability.available) return "Sprachmodell: eingeschaltet, Themen und Chat laufen auf deinem Computer";
    // This computer has no language model to switch on or wait for, whatever the reason says: every
    // other state is the same keyword fallback, and no line may send the user looking for one.
    return "Sprachmodell: auf diesem Computer nicht vorhanden. Kobalind nutzt Stichwörter statt KI.";
}

} // namespace AIStatus

namespace detail {

bool runBounded(std::chrono::duration<double> limit, const std::function<void(std::stop_token)>& body,
                std::stop_token callerStop) {
    // A limit beyond a century is as good as none and keeps the conversion below from overflowing.
    constexpr double longest = 100.0 * 365 * 24 * 3600;
    double seconds = limit.count();
    if (!(seconds > 0)) seconds = 0; // also NaN
    if (seconds > longest) seconds = longest;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));

    std::stop_source operationStop;
    std::mutex mutex;
    bool finished = false;  // body has returned or thrown
    bool overtaken = false; // the timer or the caller came first
    auto overtake = [&] {
        {
            std::lock_guard lock(mutex);
            if (finished) return;
            overtaken = true;
        }
        operationStop.request_stop();
    };

    // Destroyed in reverse order: the caller's callback first, then the timer is stopped and joined,
    // so nothing refers to these locals once we return.
    std::jthread timer([&](std::stop_token timerStop) {
        std::mutex waitMutex;
        std::condition_variable_any wake;
        std::unique_lock lock(waitMutex);
        wake.wait_until(lock, timerStop, deadline, [] { return false; });
        if (!timerStop.stop_requested()) overtake();
    });
    std::stop_callback onCallerStop(callerStop, overtake);

    bool threw = false;
    try {
        body(operationStop.get_token());
    } catch (...) {
        threw = true;
    }
    std::lock_guard lock(mutex);
    finished = true;
    return !threw && !overtaken;
}

} // namespace detail

namespace AIEngine {

SerialGate& gate() {
    static SerialGate instance;
    return instance;
}

std::chrono::duration<double> scaledLimit(std::chrono::duration<double> limit) {
    return limit * CoreEnvironment::current().modelTimeScale;
}

} // namespace AIEngine

} // namespace kobalind
