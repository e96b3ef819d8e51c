// How the app starts with a big library, measured as a user meets it: the real launch (the same
// steps as the program's entry: application, delegate, launch, event loop) over a library file of
// synthetic tabs in a temporary home.
//   window           from the start of main until the library window is first exposed (mapped)
//   filled           until the library's tabs are in the model (the list can show them)
//   longest stretch  the main thread's longest piece of work in one go: from waking up in the event
//                    loop until it waits again, and the launch before the loop counts as one piece;
//                    CPU time of the main thread, wall clock beside it
//   longest event    the longest single event delivery (a finer view of the same)
// It watches the main thread until the library has been in the model for a few seconds.
// Run it on a real display (Xvfb) for the window's mapping; offscreen works too.
//
//   LaunchProbe [tabs=100000] [library file to reuse; written when missing]

#include "SyntheticLibrary.h"

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Shell/AppDelegate.h>

#include <KobalindCore/Store/Library.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

using namespace kobalind;
using namespace kobalind::app;

namespace {

double threadMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

QElapsedTimer sinceStart;
double wallMs() { return static_cast<double>(sinceStart.nsecsElapsed()) / 1e6; }

struct Stretch {
    double cpu = 0, wall = 0, at = 0; // its CPU and wall time, and when it began (wall, since start)
};

// Times every top-level event delivery, and spots the library window's first exposure.
class ProbeApplication : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        const double cpu = threadMs(), wall = wallMs();
        const bool handled = QApplication::notify(receiver, event);
        const double took = threadMs() - cpu;
        if (took > longestEvent.cpu) longestEvent = {took, wallMs() - wall, wall};
        if (event->type() == QEvent::Expose && windowAt < 0) {
            if (auto* window = qobject_cast<QWindow*>(receiver);
                window && window->isExposed() && window->title().contains(QStringLiteral("Bibliothek")))
                windowAt = wallMs();
        }
        --depth_;
        return handled;
    }
    Stretch longestEvent;
    double windowAt = -1;

  private:
    int depth_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    sinceStart.start();
    const double startCpu = threadMs();
    const std::size_t tabs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;

    // A home of its own: the library where the app looks for it, no settings, no notifications.
    QTemporaryDir home;
    const std::filesystem::path root = home.path().toStdString();
    const std::filesystem::path data = root / "data" / "Kobalind";
    std::filesystem::create_directories(data);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("KOBALIND_NO_NOTIFICATIONS", "1", 1);
    ::setenv("KOBALIND_NO_AI", "1", 1);
    const std::filesystem::path cached =
        argc > 2 ? std::filesystem::path(argv[2]) : root / ("synthetic-" + std::to_string(tabs) + ".json");
    if (!std::filesystem::exists(cached)) {
        std::printf("writing %zu synthetic tabs to %s ...\n", tabs, cached.c_str());
        SyntheticLibrary::writeTo(cached, SyntheticLibrary::make(tabs, 42));
    }
    // A link, not a copy: the app reads the same bytes, and a save would only replace the link.
    std::filesystem::create_hard_link(cached, data / "library.json");
    std::printf("library: %zu tabs, %.0f MB\n", tabs, static_cast<double>(std::filesystem::file_size(cached)) / 1e6);

    // From here on the figures count: the same steps as the program's entry.
    sinceStart.restart();
    const double launchCpu = threadMs();
    QCoreApplication::setOrganizationName(QStringLiteral("Kobalind"));
    QCoreApplication::setApplicationName(QStringLiteral("Kobalind"));
    ProbeApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    AppDelegate delegate(AppDelegate::Parts{});

    // Work in one go: from waking up until the next wait; the launch up to the first wait is one piece.
    Stretch longest;
    double awakeCpu = launchCpu, awakeWall = 0;
    double filledAt = -1;
    auto* dispatcher = QAbstractEventDispatcher::instance();
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] {
        awakeCpu = threadMs();
        awakeWall = wallMs();
    });
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&] {
        const double took = threadMs() - awakeCpu;
        if (took > longest.cpu) longest = {took, wallMs() - awakeWall, awakeWall};
        awakeCpu = threadMs();
        awakeWall = wallMs();
        if (filledAt < 0 && delegate.model() && delegate.model()->library().data().tabs.size() >= tabs) {
            filledAt = wallMs();
            // Watch what the full library sets off (lists, search index, tray) for a while longer.
            QTimer::singleShot(4000, &app, &QCoreApplication::quit);
        }
    });
    QTimer::singleShot(180'000, &app, &QCoreApplication::quit); // a safety net only
    delegate.launch();
    app.exec();

    std::printf("window exposed          %8.1f ms after start\n", app.windowAt);
    std::printf("library in the model    %8.1f ms after start\n", filledAt);
    std::printf("longest stretch         %8.1f ms main-thread CPU (%.1f ms wall), began at %.1f ms\n", longest.cpu,
                longest.wall, longest.at);
    std::printf("longest event           %8.1f ms main-thread CPU (%.1f ms wall), began at %.1f ms\n",
                app.longestEvent.cpu, app.longestEvent.wall, app.longestEvent.at);
    std::printf("(setup before the launch: %.1f ms CPU)\n", launchCpu - startCpu);
    return 0;
}
