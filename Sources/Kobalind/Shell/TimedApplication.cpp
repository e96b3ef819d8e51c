#include "TimedApplication.h"

#include <Kobalind/Model/ProbeStamps.h>

#include <QAbstractEventDispatcher>

#include <time.h>

#include <string>

namespace kobalind::app {

namespace {

std::int64_t clockNs(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

constexpr std::int64_t stampedFromNs = 1'000'000;

} // namespace

TimedApplication::TimedApplication(int& argc, char** argv) : QApplication(argc, argv) {
    timing_ = ProbeStamps::enabled();
    if (!timing_) return;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher) return;
    // A loop about to wait ends the turn under way; once awake it delivers at the depth it woke at.
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { end(); });
    connect(dispatcher, &QAbstractEventDispatcher::awake, this, [this] {
        loopDepth_ = depth_;
        begin("loop");
    });
    begin("loop");
}

void TimedApplication::begin(const char* what, int eventType) {
    open_ = true;
    what_ = what;
    eventType_ = eventType;
    cpuStart_ = clockNs(CLOCK_THREAD_CPUTIME_ID);
    wallStart_ = clockNs(CLOCK_MONOTONIC);
}

void TimedApplication::end() {
    if (!open_) return;
    open_ = false;
    const std::int64_t cpu = clockNs(CLOCK_THREAD_CPUTIME_ID) - cpuStart_;
    if (cpu < stampedFromNs) return;
    const std::int64_t wall = clockNs(CLOCK_MONOTONIC) - wallStart_;
    std::string line = "turn " + std::to_string(cpu / 1000) + ' ' + std::to_string(wall / 1000) + ' ';
    if (eventType_) line += std::to_string(eventType_) + ' ';
    line += what_;
    ProbeStamps::stamp(line);
}

bool TimedApplication::notify(QObject* receiver, QEvent* event) {
    if (!timing_ || depth_ > loopDepth_) return QApplication::notify(receiver, event);
    // An event the running loop took up: the loop's work before it is a turn apart. The class name
    // is the meta object's, which outlives a receiver that its event deletes.
    end();
    begin(receiver->metaObject()->className(), static_cast<int>(event->type()));
    ++depth_;
    struct Leave {
        TimedApplication& app;
        ~Leave() {
            --app.depth_;
            if (app.depth_ <= app.loopDepth_) {
                const bool nested = app.depth_ < app.loopDepth_;
                app.loopDepth_ = app.depth_;
                if (nested) app.what_ = "rest";
                app.end();
                app.begin("loop");
            }
        }
    } leave{*this};
    return QApplication::notify(receiver, event);
}

} // namespace kobalind::app
