#pragma once
// Tells the app that it is asked to end from outside its menus: SIGTERM (what the desktop sends at
// logout and `kill` sends), SIGINT (Ctrl+C in a terminal) and SIGHUP (the terminal went away). The
// signal handler only writes the signal's number into a pipe; the pipe's read end is watched by a
// QSocketNotifier, so `requested` is emitted on the main thread from the event loop, where the app
// may do anything (no Qt or library call ever runs inside the handler).
//
// One SessionEnd at a time; destroying it gives the three signals their default handling back.

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace kobalind::app {

class SessionEnd : public QObject {
    Q_OBJECT
  public:
    explicit SessionEnd(QObject* parent = nullptr);
    ~SessionEnd() override;

  signals:
    void requested(int signal);

  private:
    void drain();

    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace kobalind::app
