#include "SessionEnd.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace kobalind::app {

namespace {

constexpr int watched[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe from the handler to the event loop. Made once per process and never closed: a signal may
// come at any moment, also between two SessionEnds. Main thread only, apart from the handler's write.
int readEnd = -1;
volatile sig_atomic_t writeEnd = -1;

extern "C" void onSignal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // Non-blocking: with the pipe full, the app has been told already.
    if (writeEnd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    }
    errno = saved;
}

void setHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
    for (const int signal : watched) ::sigaction(signal, &action, nullptr);
}

} // namespace

bool SessionEnd::catchSignals() {
    if (readEnd < 0) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        readEnd = ends[0];
        writeEnd = ends[1];
    }
    setHandler(onSignal);
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : watched) sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return true;
}

SessionEnd::SessionEnd(QObject* parent) : QObject(parent) {
    if (!catchSignals()) return; // no pipe: the signals keep their default
    // A signal that came before is in the pipe already and is told as soon as the event loop runs.
    notifier_ = std::make_unique<QSocketNotifier>(readEnd, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SessionEnd::drain);
}

SessionEnd::~SessionEnd() {
    if (!notifier_) return;
    setHandler(SIG_DFL);
    notifier_.reset();
    // Whatever came meanwhile was meant for this one; a later SessionEnd starts clean.
    unsigned char bytes[16];
    while (::read(readEnd, bytes, sizeof bytes) > 0) {}
}

void SessionEnd::drain() {
    unsigned char bytes[16];
    for (;;) {
        const ssize_t n = ::read(readEnd, bytes, sizeof bytes);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) emit requested(bytes[i]);
    }
}

} // namespace kobalind::app
