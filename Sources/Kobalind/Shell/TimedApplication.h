#pragma once
// The program's QApplication. With probe stamps on (ProbeStamps) it times the main thread's turns and
// stamps each that took 1 ms of CPU or more as "turn CPU_US WALL_US WHAT": the CPU time of
// the thread (CLOCK_THREAD_CPUTIME_ID) and the wall time, in microseconds, of delivering one event that
// the running event loop took up (a posted event, a timer, a window system event), with whatever that
// event's handler sent on synchronously, until the handler returned; or of the loop's own work between
// such events. A handler that runs an event loop of its own (a context menu, a dialog) ends its turn
// when that loop first waits, and each event the inner loop takes up is a turn of its own. Work of the
// window system's connection outside any event (reading the X server's replies) falls between turns.
// WHAT is the event's type number and its receiver's class, "loop" for the loop's own work, or "rest"
// for the end of a handler after an event loop of its own.
// Without stamps notify() only tests one flag more than QApplication's.

#include <QApplication>

#include <cstdint>

namespace kobalind::app {

class TimedApplication : public QApplication {
  public:
    TimedApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

  private:
    void begin(const char* what, int eventType = 0);
    void end();

    bool timing_ = false;
    int depth_ = 0;     // notify() calls under way
    int loopDepth_ = 0; // the depth at which the loop now running delivers its events
    bool open_ = false;
    std::int64_t cpuStart_ = 0;
    std::int64_t wallStart_ = 0;
    const char* what_ = "loop";
    int eventType_ = 0;
};

} // namespace kobalind::app
