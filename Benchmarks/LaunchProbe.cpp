// How the app starts with a big library, measured as a user meets it: the real launch (the same
// steps as the program's entry: application, delegate, launch, event loop) over a library file of
// synthetic tabs in a temporary home.
//   window           from the start of main until the library window is first exposed (mapped)
//   filled           until the library's tabs are in the model (the list can show them)
//   longest stretch  the main thread's longest piece of work in one go: the CPU time of the main
//                    thread between two turns of the event loop (where it would wait for more; with
//                    the glib dispatcher the work of a turn lies between aboutToBlock and awake, so
//                    the time is taken from one aboutToBlock to the next); the launch before the
//                    loop counts as one piece; then the five longest turns and how many took over
//                    16 and over 50 ms
//   longest events   the five longest single event deliveries: CPU and wall time, when, what
//                    (a finer view of the same)
// It watches the main thread until the library has been in the model for a few seconds and the first
// periodic check after the load (every 30 s from the start) is over.
// Run it on a real display (Xvfb) for the window's mapping; offscreen works too.
//
//   LaunchProbe [tabs=100000] [library file to reuse; written when missing]

#include "SyntheticLibrary.h"
#include "ProbeHome.h"
#include "ThreadClock.h"

#include <CLI/CLI.hpp>
#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Shell/AppDelegate.h>

#include <KobalindCore/Store/Library.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QPointer>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace kobalind;
using namespace kobalind::app;

namespace {

QElapsedTimer sinceStart;
double wallMs() { return static_cast<double>(sinceStart.nsecsElapsed()) / 1e6; }

struct Stretch {
    double cpu = 0, wall = 0, at = 0; // its CPU and wall time, and when it began (wall, since start)
    std::string what;                 // the receiver's class and the event's type
};

// Keeps the `size` longest by CPU time.
struct Longest {
    std::size_t size = 5;
    std::vector<Stretch> kept;
    bool wants(double cpu) const { return kept.size() < size || cpu > kept.back().cpu; }
    void add(Stretch stretch) {
        kept.push_back(std::move(stretch));
        std::sort(kept.begin(), kept.end(), [](const Stretch& a, const Stretch& b) { return a.cpu > b.cpu; });
        if (kept.size() > size) kept.pop_back();
    }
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
        // Taken before the delivery, since a deferred delete takes the receiver with it; the text is
        // made only for the few events that are kept.
        const QEvent::Type type = event->type();
        const char* className = receiver ? receiver->metaObject()->className() : "?";
        const QString objectName = receiver ? receiver->objectName() : QString();
        const QPointer<QObject> alive(receiver);
        const double cpu = bench::threadCpuMs(), wall = wallMs();
        const bool handled = QApplication::notify(receiver, event);
        const double took = bench::threadCpuMs() - cpu;
        if (longestEvents.wants(took)) {
            std::string what = className;
            if (!objectName.isEmpty()) what += " \"" + objectName.toStdString() + "\"";
            what += ", event type " + std::to_string(static_cast<int>(type));
            longestEvents.add({took, wallMs() - wall, wall, std::move(what)});
        }
        if (type == QEvent::Expose && windowAt < 0 && alive) {
            if (auto* window = qobject_cast<QWindow*>(receiver);
                window && window->isExposed() && window->title().contains(QStringLiteral("Bibliothek")))
                windowAt = wallMs();
        }
        --depth_;
        return handled;
    }
    Longest longestEvents;
    double windowAt = -1;

  private:
    int depth_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    sinceStart.start();
    const double startCpu = bench::threadCpuMs();
    std::size_t tabs = 100'000;
    std::filesystem::path libraryFile;
    CLI::App cli{"Starts the app over a library and times its launch.", "LaunchProbe"};
    cli.add_option("TABS", tabs, "tabs of the synthetic library written when there is no file")->capture_default_str();
    cli.add_option("FILE", libraryFile, "the library file (written when missing, never changed)");
    CLI11_PARSE(cli, argc, argv);

    // A home of its own: the library where the app looks for it, no settings, no notifications.
    QTemporaryDir home;
    const std::filesystem::path root = home.path().toStdString();
    const std::filesystem::path data = bench::useProbeHome(home);
    const std::filesystem::path cached =
        !libraryFile.empty() ? libraryFile : root / ("synthetic-" + std::to_string(tabs) + ".json");
    if (!std::filesystem::exists(cached)) {
        std::printf("writing %zu synthetic tabs to %s ...\n", tabs, cached.c_str());
        SyntheticLibrary::writeTo(cached, SyntheticLibrary::make(tabs, 42));
    }
    // A link, not a copy: the app reads the same bytes, and a save would only replace the link.
    std::filesystem::create_hard_link(cached, data / "library.json");
    std::printf("library: %zu tabs, %.0f MB\n", tabs, static_cast<double>(std::filesystem::file_size(cached)) / 1e6);

    // From here on the figures count: the same steps as the program's entry.
    sinceStart.restart();
    const double launchCpu = bench::threadCpuMs();
    QCoreApplication::setOrganizationName(QStringLiteral("Kobalind"));
    QCoreApplication::setApplicationName(QStringLiteral("Kobalind"));
    ProbeApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // The launch's steps with the main thread's CPU time each took (the first is the application). The
    // launch runs over several turns of the event loop: a step ends where the next begins or where its
    // turn ends, whichever comes first.
    std::vector<std::pair<std::string, double>> steps{{"application", 0}};
    double stepCpu = launchCpu;
    bool stepOpen = true;
    const auto endStep = [&] {
        if (!stepOpen) return;
        const double at = bench::threadCpuMs();
        steps.back().second = at - stepCpu;
        stepOpen = false;
    };
    AppDelegate::Parts parts;
    parts.onStep = [&](std::string_view name) {
        endStep();
        steps.emplace_back(std::string(name), 0);
        stepCpu = bench::threadCpuMs();
        stepOpen = true;
    };
    AppDelegate delegate(std::move(parts));

    // Work in one go: the main thread's CPU time from one turn of the event loop to the next; the
    // launch up to the first turn is one piece.
    Stretch longest;
    Longest longestTurns;
    int turnsOver16 = 0, turnsOver50 = 0;
    double turnCpu = launchCpu, turnWall = 0;
    double filledAt = -1;
    auto* dispatcher = QAbstractEventDispatcher::instance();
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&] {
        endStep();
        const double took = bench::threadCpuMs() - turnCpu;
        if (took > longest.cpu) longest = {took, wallMs() - turnWall, turnWall, {}};
        if (longestTurns.wants(took)) longestTurns.add({took, wallMs() - turnWall, turnWall, {}});
        turnsOver16 += took > 16;
        turnsOver50 += took > 50;
        turnCpu = bench::threadCpuMs();
        turnWall = wallMs();
        if (filledAt < 0 && delegate.model() && delegate.model()->library().data().tabs.size() >= tabs) {
            filledAt = wallMs();
            // Watch what the full library sets off (lists, search index, tray) for a while longer, and
            // the first of the periodic checks that finds it there (a load may outlast the first tick).
            const double tick = AppDelegate::tickMs;
            const double until = std::max(1.0, std::ceil(filledAt / tick)) * tick + 4000;
            QTimer::singleShot(static_cast<int>(until - filledAt), &app, &QCoreApplication::quit);
        }
    });
    QTimer::singleShot(180'000, &app, &QCoreApplication::quit); // a safety net only
    delegate.launch();
    endStep();
    app.exec();

    std::printf("window exposed          %8.1f ms after start\n", app.windowAt);
    std::printf("library in the model    %8.1f ms after start\n", filledAt);
    std::printf("longest stretch         %8.1f ms main-thread CPU, from %.1f ms (the turn took %.1f ms wall, waiting included)\n",
                longest.cpu, longest.at, longest.wall);
    for (const Stretch& turn : longestTurns.kept)
        std::printf("  turn                  %8.1f ms main-thread CPU (%.1f ms wall) at %.1f ms\n", turn.cpu, turn.wall,
                    turn.at);
    std::printf("turns over 16 ms: %d, over 50 ms: %d\n", turnsOver16, turnsOver50);
    for (const Stretch& event : app.longestEvents.kept)
        std::printf("  event                 %8.1f ms main-thread CPU (%.1f ms wall) at %.1f ms: %s\n", event.cpu,
                    event.wall, event.at, event.what.c_str());
    std::printf("(setup before the launch: %.1f ms CPU)\n", launchCpu - startCpu);
    std::printf("launch, by step (main-thread CPU; the first few before the event loop):");
    for (const auto& [name, cpu] : steps) std::printf(" %s %.1f ms,", name.c_str(), cpu);
    std::printf("\n");
    return 0;
}
