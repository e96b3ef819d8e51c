#pragma once
// A strictly first-come-first-served gate: one holder at a time, the others wait in arrival order.
// On release the gate passes straight to the oldest waiter, so a caller arriving at that moment
// cannot slip in between. A waiter whose stop is requested leaves the queue at once; the callers
// behind it move up. The process's model calls and the browser bridge's scripts each pass one.

#include <KobalindCore/System/Error.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace kobalind {

// Thrown where an operation's caller was stopped while it waited for its turn: nothing ran.
struct Cancelled : Error {
    Cancelled() : Error("cancelled while waiting for its turn") {}
};

class SerialGate {
public:
    // Holding the gate: given up when destroyed (or moved from and then destroyed).
    class Pass {
    public:
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        ~Pass() {
            if (gate_) gate_->release();
        }

    private:
        friend class SerialGate;
        explicit Pass(SerialGate& gate) : gate_(&gate) {}
        SerialGate* gate_;
    };

    SerialGate() = default;
    SerialGate(const SerialGate&) = delete;
    SerialGate& operator=(const SerialGate&) = delete;

    // Waits for the caller's turn. None when `stop` was requested before the turn came (the caller
    // has then left the queue). A caller whose stop is already requested still gets a free gate:
    // whether to go on is its own decision.
    std::optional<Pass> enter(std::stop_token stop = {});

    // Waits without a limit for the gate, runs `body` on the calling thread, gives the gate up
    // (also when `body` throws) and returns its value or rethrows its exception.
    template <class Body>
    auto run(Body&& body) -> std::invoke_result_t<Body&> {
        Pass pass = *enter();
        return body();
    }

    // The same, but a caller whose stop is requested while it waits leaves the queue and gets none
    // (a body without value gives true when it ran).
    template <class Body>
    auto run(std::stop_token stop, Body&& body) {
        using Value = std::invoke_result_t<Body&>;
        std::optional<Pass> pass = enter(std::move(stop));
        if constexpr (std::is_void_v<Value>) {
            if (!pass) return false;
            body();
            return true;
        } else {
            if (!pass) return std::optional<Value>();
            return std::optional<Value>(body());
        }
    }

    // Callers waiting behind the holder right now (for diagnostics and tests).
    std::size_t waiting() const;

private:
    void release();

    mutable std::mutex mutex_;
    std::condition_variable_any turn_;
    bool busy_ = false;
    std::uint64_t nextTicket_ = 0;
    std::deque<std::uint64_t> queue_; // tickets of the waiters, oldest first
    std::optional<std::uint64_t> handedTo_; // the waiter the gate was passed to, until it notices
};

} // namespace kobalind
