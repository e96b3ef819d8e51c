/*
 * Readers register a stop source under the mutex and wait while a change is pending. willChange
 * stops each registered reader and blocks until none remains; didChange then lets the waiting
 * readers in.
 */
#include "LibraryReadGuard.h"

#include <algorithm>

namespace kobalind::app {

bool LibraryReadGuard::read(const std::function<void(std::stop_token)>& read) {
    std::stop_source stop;
    {
        std::unique_lock lock(mutex_);
        turn_.wait(lock, [&] { return changing_ == 0; });
        ++readers_;
        active_.push_back(&stop);
    }
    // Runs unlocked, so a change arriving now can reach `stop` through `active_`.
    read(stop.get_token());
    std::lock_guard lock(mutex_);
    std::erase(active_, &stop);
    --readers_;
    turn_.notify_all();
    // Read after unregistering, so a stop requested at any point during `read` still yields false.
    return !stop.stop_requested();
}

void LibraryReadGuard::willChange() {
    std::unique_lock lock(mutex_);
    ++changing_;
    for (std::stop_source* reader : active_) reader->request_stop();
    // Blocks the main thread until every reader has left.
    turn_.wait(lock, [&] { return readers_ == 0; });
}

void LibraryReadGuard::didChange() {
    std::lock_guard lock(mutex_);
    --changing_;
    turn_.notify_all();
}

} // namespace kobalind::app
