#pragma once
// What the two test modes (--sleeptest, --snapshot) share. They run before the single-instance check,
// make their own application object on the offscreen platform (unless the caller chose a platform),
// never start the application's event loop and drive the main thread's loop in 0.05 s slices while
// they wait. They work on a copy of the user's stored settings, so whatever they store never reaches
// the user's file.

#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

class QApplication;
class QSettings;
class QWidget;

namespace kobalind::app::TestModes {

inline constexpr std::chrono::milliseconds slice{50};

// True when one of argv[0..argc) equals `flag`; its index, or -1.
int argumentIndex(int argc, char** argv, const char* flag);

// Chooses the offscreen platform unless QT_QPA_PLATFORM or a -platform argument names one, then makes
// the application object (organisation and name "Kobalind").
std::unique_ptr<QApplication> makeApplication(int& argc, char** argv);

// Runs the main thread's event loop for one slice.
void runLoopSlice(std::chrono::milliseconds length = slice);
// Drives the event loop in slices until `done` or `limit` has passed; `done` is asked before the
// first slice. Returns `done()` at the end.
bool driveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Runs `work` on its own thread while the main thread drives its event loop, for at most `limit`.
// When the limit passes first, `work` is asked to stop, its result is thrown away and none is
// returned; the call returns once the thread has ended.
template <class T>
std::optional<T> runStep(std::function<T(std::stop_token)> work, std::chrono::milliseconds limit) {
    auto result = std::make_shared<std::optional<T>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([work = std::move(work), result, finished](std::stop_token stop) {
        *result = work(stop);
        finished->store(true);
    });
    if (driveUntil([&] { return finished->load(); }, limit)) {
        thread.join();
        return std::move(*result);
    }
    thread.request_stop();
    thread.join();
    return std::nullopt;
}

// A private copy of the user's stored settings in `folder` (empty when the user has none yet).
std::unique_ptr<QSettings> settingsCopy(const QString& folder);

// The size a view asks for: its size hint, with the height for that width when it has one.
QSize fittingSize(QWidget& view);
// Lays the view out at `size` off screen (shown, but never on a screen).
void place(QWidget& view, QSize size);
// Paints the view as it is at device pixel ratio 2, on white.
QImage paint(QWidget& view);

// Prints one line on standard output at once (the lines are read by scripts as they come).
void printLine(const QString& line);

} // namespace kobalind::app::TestModes
