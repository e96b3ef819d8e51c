#include <KobalindCore/System/SerialGate.h>

#include <algorithm>

namespace kobalind {

std::optional<SerialGate::Pass> SerialGate::enter(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!busy_) {
        busy_ = true;
        return Pass(*this);
    }
    const std::uint64_t ticket = nextTicket_++;
    queue_.push_back(ticket);
    turn_.wait(lock, stop, [&] { return handedTo_ == ticket; });
    if (handedTo_ == ticket) {
        // The gate was passed here, possibly at the same moment as the stop: it is ours either way.
        handedTo_.reset();
        return Pass(*this);
    }
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    return std::nullopt;
}

void SerialGate::release() {
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            busy_ = false;
            return;
        }
        handedTo_ = queue_.front();
        queue_.pop_front();
    }
    turn_.notify_all();
}

std::size_t SerialGate::waiting() const {
    std::lock_guard lock(mutex_);
    // A waiter the gate was passed to holds it already, even before it wakes.
    return queue_.size();
}

} // namespace kobalind
