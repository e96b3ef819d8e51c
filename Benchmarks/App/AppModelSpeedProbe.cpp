// How the app model keeps the main thread free: prints figures, asserts nothing.
//
//   AppModelSpeedProbe [tabs=100000] [search]     (search: parts 1 and 2 only)
//   AppModelSpeedProbe sleepinto FILE [open=1000]  (part 4 only, adding to the library FILE, which it changes)
//
// 1. Search: the longest main-thread stall from setting `query` to publishing `searchResults`, and
//    how long after the 200 ms pause the results arrive, over a library of `tabs` synthetic tabs:
//    first right after the library is loaded (while the index is still built in the background),
//    then with a second model whose index has been built, after the main thread's stalls during
//    that build. The model alone, without the window and its lists, over a library read at once on
//    the main thread; AppSearchProbe times the search in the launched app, with the library just
//    read in the background, up to the results on screen.
// 2. tabs(for:) for every kind of sidebar selection at that size (references and copies).
// 3. A demo sleep run through the model, end to end (52 tabs).
// 4. A sleep run over 10,000 open tabs in the simulated browser: the longest main-thread stall.
//
// Stalls: see StallProbe below.

#include <Kobalind/Model/AppModel.h>

#include <KobalindCore/AI/AI.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/System/CoreEnvironment.h>

#include "SyntheticLibrary.h"
#include "AppModelProbe.h"
#include "ThreadClock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>


using namespace kobalind;
using namespace kobalind::app;

namespace {

// Two views of a main-thread stall while it runs:
// - gap: the longest gap between ticks of a 1 ms timer (includes time the system did not schedule
//   the thread at all, which on a loaded machine says more about the machine than about the model);
// - busy: the longest turn of the event loop (one event it handed over, with whatever its handler
//   sent on at once), by wall clock and by the main thread's own CPU time. Timed where the
//   application delivers each event (TurnTimingApplication), as the app times its own turns: the
//   event dispatcher's awake signal, used before, is not given on every wake of the glib dispatcher
//   and missed the turns in which the model takes a sleep run's changes in.
class StallProbe;

class TurnTimingApplication : public QCoreApplication {
  public:
    using QCoreApplication::QCoreApplication;
    static inline StallProbe* timing = nullptr; // the running probe, if any
    bool notify(QObject* receiver, QEvent* event) override;

  private:
    int depth_ = 0;
};

class StallProbe {
  public:
    StallProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
    }
    ~StallProbe() {
        if (TurnTimingApplication::timing == this) TurnTimingApplication::timing = nullptr;
    }
    void start() {
        longest_ = 0;
        busyWall_ = busyCpu_ = 0;
        clock_.start();
        last_ = 0;
        TurnTimingApplication::timing = this;
        timer_.start();
    }
    struct Figures {
        double gap, busyWall, busyCpu;
    };
    Figures stop() {
        if (TurnTimingApplication::timing == this) TurnTimingApplication::timing = nullptr;
        timer_.stop();
        longest_ = std::max(longest_, clock_.nsecsElapsed() - last_);
        return {static_cast<double>(longest_) / 1e6, busyWall_, busyCpu_};
    }
    void turn(double wallMs, double cpuMs) {
        busyWall_ = std::max(busyWall_, wallMs);
        busyCpu_ = std::max(busyCpu_, cpuMs);
    }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
    double busyWall_ = 0, busyCpu_ = 0;
};

bool TurnTimingApplication::notify(QObject* receiver, QEvent* event) {
    if (depth_ > 0 || !timing) return QCoreApplication::notify(receiver, event);
    QElapsedTimer wall;
    wall.start();
    const double cpu = bench::threadCpuMs();
    ++depth_;
    bool handled = false;
    try {
        handled = QCoreApplication::notify(receiver, event);
    } catch (...) {
        --depth_;
        throw;
    }
    --depth_;
    // The turn may have stopped the probe (a stage's end) or started another one: the one running now
    // takes it.
    if (timing) timing->turn(static_cast<double>(wall.nsecsElapsed()) / 1e6, bench::threadCpuMs() - cpu);
    return handled;
}

std::string describe(const StallProbe::Figures& f) {
    char text[160];
    std::snprintf(text, sizeof text, "busy %.2f ms (cpu %.2f ms), tick gap %.2f ms", f.busyWall, f.busyCpu, f.gap);
    return text;
}

// Serves the event loop until `done` holds (or 300 s pass). The loop sleeps between events, as the
// app's does: a loop that polls would keep the main thread busy and take a core from the work it
// waits for. `done` is looked at every 2 ms; callers that time an event note its time themselves.
template <class Pred>
void waitUntil(Pred done) {
    if (done()) return;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(300'000, &loop, &QEventLoop::quit);
    poll.start();
    loop.exec();
}

Library::Post post() {
    return [](std::function<void()> completion) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(completion), Qt::QueuedConnection);
    };
}

std::unique_ptr<AppModel> makeModel(const std::shared_ptr<Library>& library, const std::shared_ptr<Embedder>& embedder,
                                    QSettings& settings) {
    AppEnvironment env;
    env.settings = &settings;
    return std::make_unique<AppModel>(library, embedder, env);
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void searchFigures(AppModel& model, const LibraryData& data) {
    // Queries of the kind a user types: words of titles, one missing word.
    std::vector<std::string> queries = {"reise", "kamera", "budget", "zzzzunbekannt"};
    for (std::size_t i = 0; i < 3 && i < data.tabs.size(); ++i) {
        const std::string& title = data.tabs[i * 997 % data.tabs.size()].title;
        queries.push_back(title.substr(0, title.find(' ')));
    }
    StallProbe probe;
    StallProbe::Figures worst{0, 0, 0};
    double worstAfterPause = 0;
    std::atomic<int> ended{0};
    AppModelProbe::afterSearch(model, [&](const std::string&) { ++ended; });
    for (const std::string& q : queries) {
        bool published = false;
        std::chrono::steady_clock::time_point publishedAt;
        const auto connection = QObject::connect(&model, &AppModel::searchResultsChanged, [&] {
            published = true;
            publishedAt = std::chrono::steady_clock::now();
        });
        model.setQuery(""); // clears at once, so every query publishes
        QCoreApplication::processEvents();
        published = false;
        ended = 0;
        probe.start();
        const auto start = std::chrono::steady_clock::now();
        model.setQuery(q);
        waitUntil([&] { return published || ended > 0; });
        QCoreApplication::processEvents(); // a result handed over just before the task ended
        const double total = ms((published ? publishedAt : std::chrono::steady_clock::now()) - start);
        const StallProbe::Figures stall = probe.stop();
        QObject::disconnect(connection);
        waitUntil([&] { return ended > 0; });
        if (!published) {
            // No hit for a query that had none before either: no change to publish.
            std::printf("  %-16s no change published (no hits), search ended %.1f ms after the pause\n", q.c_str(),
                        total - 200);
            continue;
        }
        worst = {std::max(worst.gap, stall.gap), std::max(worst.busyWall, stall.busyWall), std::max(worst.busyCpu, stall.busyCpu)};
        worstAfterPause = std::max(worstAfterPause, total - 200);
        std::printf("  %-16s %2zu hits  results %.1f ms after the pause  main thread: %s\n", q.c_str(),
                    model.searchResults().size(), total - 200, describe(stall).c_str());
    }
    std::printf("  worst: results %.1f ms after the pause, main thread: %s\n", worstAfterPause, describe(worst).c_str());
    AppModelProbe::afterSearch(model, {});
}

void listFigures(AppModel& model, const LibraryData& data) {
    std::printf("\n== tabs(for:) over %zu tabs (median of 5 runs)\n", data.tabs.size());
    struct Case {
        const char* name;
        SidebarSelection selection;
    };
    std::vector<Case> cases = {{"all", SidebarSelection::all()}};
    if (!data.topics.empty()) {
        const auto biggest = std::max_element(data.topics.begin(), data.topics.end(),
                                              [](const Topic& a, const Topic& b) { return a.tabIds.size() < b.tabIds.size(); });
        cases.push_back({"topic (largest)", SidebarSelection::topic(biggest->id)});
    }
    if (!data.windows.empty()) cases.push_back({"window", SidebarSelection::window(data.windows.front().id)});
    cases.push_back({"reminders", SidebarSelection::reminders()});
    cases.push_back({"notes", SidebarSelection::notes()});
    cases.push_back({"hints", SidebarSelection::hints()});
    for (const Case& c : cases) {
        std::vector<double> refs, copies;
        std::size_t count = 0;
        // Pointers first, copies after: the copies of a large list allocate and free gigabytes, which
        // would leave the pointer runs measuring the memory system's clean-up.
        for (int i = 0; i < 5; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            count = model.tabRefs(c.selection).size();
            refs.push_back(ms(std::chrono::steady_clock::now() - t0));
        }
        for (int i = 0; i < 5; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            const auto list = model.tabs(c.selection);
            copies.push_back(ms(std::chrono::steady_clock::now() - t0));
        }
        std::sort(refs.begin(), refs.end());
        std::sort(copies.begin(), copies.end());
        std::printf("  %-16s %6zu tabs  tabRefs %7.2f ms   tabs (copies) %8.2f ms\n", c.name, count, refs[2], copies[2]);
    }
}

bool finished(const AppModel& model) {
    const auto& v = model.sleepStage().value;
    return std::holds_alternative<SleepStage::Done>(v) || std::holds_alternative<SleepStage::Failed>(v);
}

void demoRunFigures(const QString& folder, const std::shared_ptr<Embedder>& embedder) {
    std::printf("\n== Demo sleep run through the model (52 tabs, empty library)\n");
    for (int i = 0; i < 3; ++i) {
        const std::string file = (folder + "/demo" + QString::number(i) + ".json").toStdString();
        auto library = std::make_shared<Library>(LibraryStore{file}, Library::Clock{}, post());
        QSettings settings(folder + "/demo.conf", QSettings::IniFormat);
        auto model = makeModel(library, embedder, settings);
        model->setDemoMode(true);
        StallProbe probe;
        probe.start();
        const auto start = std::chrono::steady_clock::now();
        model->sleepAllTabs();
        waitUntil([&] { return finished(*model); });
        const double total = ms(std::chrono::steady_clock::now() - start);
        const StallProbe::Figures stall = probe.stop();
        std::printf("  run %d: %s in %.0f ms, main thread: %s\n", i + 1, model->sleepStage().label().c_str(), total,
                    describe(stall).c_str());
    }
}

// `libraryFile`: the library the run adds to (it is changed); empty for a new, empty one.
void bigRunFigures(const QString& folder, const std::shared_ptr<Embedder>& embedder, int openTabs, bool saveContent,
                   const std::string& libraryFile = {}) {
    std::printf("\n== Sleep run over %d open tabs in the simulated browser (%s, downloads %s)\n", openTabs,
                libraryFile.empty() ? "empty library" : libraryFile.c_str(), saveContent ? "on, every page refused" : "off");
    nlohmann::json windows = nlohmann::json::array();
    for (int w = 0; w < openTabs / 20; ++w) {
        nlohmann::json tabs = nlohmann::json::array();
        for (int t = 0; t < 20; ++t) {
            const int n = w * 20 + t;
            tabs.push_back({{"url", "http://127.0.0.1:9/seite/" + std::to_string(n)},
                            {"name", "Seite " + std::to_string(n) + " \xC3\xBC" "ber Reisen, Kameras und Finanzen"}});
        }
        windows.push_back({{"tabs", tabs}});
    }
    const std::string state = (folder + "/browser.json").toStdString();
    std::ofstream(state) << nlohmann::json{{"windows", windows}}.dump();
    ::setenv("KOBALIND_BROWSER_STATE", state.c_str(), 1);

    const std::string file =
        libraryFile.empty() ? (folder + "/big" + (saveContent ? "1" : "0") + ".json").toStdString() : libraryFile;
    auto library = std::make_shared<Library>(LibraryStore{file}, Library::Clock{}, post());
    QSettings settings(folder + "/big.conf", QSettings::IniFormat);
    auto model = makeModel(library, embedder, settings);
    if (!libraryFile.empty()) {
        // The model's own start-up work over a big library (the search index) is not the run's.
        waitUntil([&] { return AppModelProbe::preparedPasses(*model) > 0; });
        std::printf("  library of %zu tabs loaded\n", library->data().tabs.size());
    }
    model->setBrowserConnected(true);
    SleepOptions options;
    options.saveContent = saveContent;
    model->setOptions(options);

    // Longest stall per stage, to see where it comes from.
    StallProbe probe;
    std::string stageName = "reading";
    StallProbe::Figures longest{0, 0, 0};
    std::vector<std::pair<std::string, StallProbe::Figures>> perStage;
    QObject::connect(model.get(), &AppModel::sleepStageChanged, [&] {
        static const char* const names[] = {"idle", "reading", "fetching", "summarizing", "grouping", "closing", "done", "failed"};
        const std::string now = names[model->sleepStage().value.index()];
        if (now == stageName) return;
        const StallProbe::Figures s = probe.stop();
        perStage.emplace_back(stageName, s);
        longest = {std::max(longest.gap, s.gap), std::max(longest.busyWall, s.busyWall), std::max(longest.busyCpu, s.busyCpu)};
        stageName = now;
        probe.start();
    });
    probe.start();
    const auto start = std::chrono::steady_clock::now();
    model->sleepAllTabs();
    waitUntil([&] { return finished(*model); });
    const double total = ms(std::chrono::steady_clock::now() - start);
    library->flush();
    std::printf("  %s in %.0f ms\n", model->sleepStage().label().c_str(), total);
    for (const auto& [name, s] : perStage) std::printf("  while %-12s main thread: %s\n", name.c_str(), describe(s).c_str());
    std::printf("  whole run, main thread: %s\n", describe(longest).c_str());
    ::unsetenv("KOBALIND_BROWSER_STATE");
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("KOBALIND_NO_AI", "1", 1);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // figures show as they come, also into a file
    TurnTimingApplication app(argc, argv);
    CoreEnvironment::set({.languageModelOff = true});
    const std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100'000;
    QTemporaryDir folder;
    auto embedder = std::make_shared<Embedder>(false);
    if (argc > 2 && std::string(argv[1]) == "sleepinto") {
        bigRunFigures(folder.path(), embedder, argc > 3 ? std::atoi(argv[3]) : 1000, false, argv[2]);
        return 0;
    }

    {
        std::printf("Building a synthetic library of %zu tabs ...\n", size);
        const std::string file = (folder.path() + "/library.json").toStdString();
        SyntheticLibrary::writeTo(file, SyntheticLibrary::make(size, 7));
        QSettings settings(folder.path() + "/search.conf", QSettings::IniFormat);

        std::printf("\n== Search over %zu tabs right after loading\n", size);
        auto start = std::chrono::steady_clock::now();
        auto library = std::make_shared<Library>(LibraryStore{file}, Library::Clock{}, post());
        const double read = ms(std::chrono::steady_clock::now() - start);
        auto model = makeModel(library, embedder, settings);
        const double made = ms(std::chrono::steady_clock::now() - start) - read;
        std::printf("  library read %.1f ms, model made %.1f ms (both on the main thread)\n", read, made);
        searchFigures(*model, library->data());
        waitUntil([&] { return AppModelProbe::preparedPasses(*model) > 0; });
        std::printf("  index built in the background %.0f ms after loading\n", ms(std::chrono::steady_clock::now() - start));

        std::printf("\n== Search over %zu tabs with the index built\n", size);
        model.reset();
        StallProbe probe;
        probe.start();
        start = std::chrono::steady_clock::now();
        model = makeModel(library, embedder, settings);
        waitUntil([&] { return AppModelProbe::preparedPasses(*model) > 0; });
        std::printf("  a new model's index built in %.0f ms, main thread meanwhile: %s\n",
                    ms(std::chrono::steady_clock::now() - start), describe(probe.stop()).c_str());
        searchFigures(*model, library->data());
        listFigures(*model, library->data());
    }
    if (argc > 2 && std::string(argv[2]) == "search") return 0;
    demoRunFigures(folder.path(), embedder);
    bigRunFigures(folder.path(), embedder, 10'000, false);
    bigRunFigures(folder.path(), embedder, 10'000, true);
    return 0;
}
