#pragma once
// Tells the app that it is asked to end from outside its menus: SIGTERM (what the desktop sends at
// logout and `kill` sends), SIGINT (Ctrl+C in a terminal) and SIGHUP (the terminal went away). The
// signal handler only writes the signal's number into a pipe; the pipe's read end is watched by a
// QSocketNotifier, so `requested` is emitted on the main thread from the event loop, where the app
// may do anything (no Qt or library call ever runs inside the handler).
//
// catchSignals() installs the handler before anything else exists (the program calls it first
// thing): a signal that comes while the app is still starting waits in the pipe until a SessionEnd
// is there to hear it, instead of ending the process with the signal's default action.
//
// One SessionEnd at a time; destroying it gives the three signals their default handling back.

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace kobalind::app {

class SessionEnd : public QObject {
    Q_OBJECT
  public:
    // Installs the handler for the three signals and unblocks them (a parent may have started the
    // program with them blocked). Idempotent; no Qt object is needed for it. False when the pipe
    // could not be made: the signals then keep their default action.
    static bool catchSignals();

    explicit SessionEnd(QObject* parent = nullptr);
    ~SessionEnd() override;

  signals:
    void requested(int signal);

  private:
    void drain();

    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace kobalind::app
