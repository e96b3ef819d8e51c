// How the app's search answers over a big library, measured as a user meets it: the real launch (the
// same steps as the program's entry), and queries typed into the library window's search field the
// moment the library is in the model, then again once the search index has been built.
//   model            from the end of the 200 ms pause after the last keystroke until the results
//                    are in the model (searchResults published; for a query whose results equal the
//                    previous ones nothing is published, and its task's end counts)
//   view             until the library window's list has painted the results
//   longest turn     the main thread's longest piece of work in one go (its CPU time from one turn of
//                    the event loop to the next), from the first keystroke until the view showed the
//                    results, and the longest single event delivery with what it was
// Clearing the field (back to the full list) is timed the same way, from the keystroke. Round 1
// searches once the index has gone over the library; each later round adds a note to one tab first.
// Run it on a real display (Xvfb) or offscreen.
//
//   AppSearchProbe [tabs=100000 | library file (copied, never written)] [rounds=3]

#include "SyntheticLibrary.h"
#include "ProbeHome.h"
#include "AppModelProbe.h"
#include "ThreadClock.h"

#include <CLI/CLI.hpp>
#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Shell/AppDelegate.h>
#include <Kobalind/Views/ContentList.h>
#include <Kobalind/Views/LibraryView.h>
#include <Kobalind/Views/SearchField.h>
#include <Kobalind/Views/Sidebar.h>
#include <Kobalind/Views/TabListModel.h>

#include <KobalindCore/Store/Library.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>


using namespace kobalind;
using namespace kobalind::app;

namespace {

QElapsedTimer sinceStart;
double wallMs() { return static_cast<double>(sinceStart.nsecsElapsed()) / 1e6; }

// What the probe watches while one query runs.
struct Watch {
    bool on = false;
    double longestTurnCpu = 0;
    double longestEventCpu = 0;
    std::string longestEvent;
    double modelAt = -1; // wall ms since start
    double viewAt = -1;
    // The content list: a paint inside it after modelAt, with its fresh list in place (a long one comes
    // in over several turns, the previous rows shown meanwhile), shows the results.
    ContentList* content = nullptr;
};
Watch watch;

// Times every top-level event delivery, and notes the first paint of the content list after the
// results reached the model.
class ProbeApplication : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0 || !watch.on) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        const double cpu = bench::threadCpuMs();
        const QEvent::Type type = event->type();
        const bool handled = QApplication::notify(receiver, event);
        const double took = bench::threadCpuMs() - cpu;
        if (took > watch.longestEventCpu) {
            watch.longestEventCpu = took;
            watch.longestEvent = receiver ? receiver->metaObject()->className() : "?";
            watch.longestEvent += ", event type " + std::to_string(static_cast<int>(type));
        }
        --depth_;
        return handled;
    }
  private:
    int depth_ = 0;
};

// Notes a paint of the content list once the results are in the model.
class PaintWatcher : public QObject {
  public:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (event->type() == QEvent::Paint && watch.on && watch.modelAt >= 0 && watch.viewAt < 0) {
            auto* widget = qobject_cast<QWidget*>(receiver);
            if (widget && watch.content && !watch.content->listPending() &&
                (widget == watch.content || watch.content->isAncestorOf(widget))) {
                const bool handled = QObject::eventFilter(receiver, event);
                watch.viewAt = wallMs();
                return handled;
            }
        }
        return false;
    }
};

// Serves the event loop until `done` holds (or `limitMs` pass), looking every 2 ms.
template <class Pred>
bool waitUntil(Pred done, int limitMs = 120'000) {
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    poll.start();
    loop.exec();
    return done();
}

void wait(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void type(QLineEdit* edit, const QString& text) {
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &release);
    }
}

void erase(QLineEdit* edit) {
    edit->selectAll();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(edit, &press);
}

struct Figures {
    double model = -1, view = -1, turn = 0, event = 0;
    std::string what;
};

// Types `text` (or clears the field for an empty one) and serves the event loop until the window
// shows what it asked for.
Figures measure(AppModel& model, ContentList& content, QLineEdit* edit, const QString& text) {
    std::atomic<bool> ended{text.isEmpty()};
    AppModelProbe::afterSearch(model, [&](const std::string&) { ended = true; });
    watch = Watch{};
    watch.content = &content;
    const auto published = QObject::connect(&model, &AppModel::searchResultsChanged, [] {
        if (watch.modelAt < 0) watch.modelAt = wallMs();
    });
    watch.on = true;
    if (text.isEmpty()) {
        erase(edit);
        watch.modelAt = wallMs(); // the full list needs no search
    } else {
        type(edit, text);
    }
    const double pauseEnd = wallMs() + (text.isEmpty() ? 0 : 200);
    waitUntil([&] {
        if (watch.modelAt < 0 && ended) watch.modelAt = wallMs(); // nothing new to publish
        return watch.viewAt >= 0 || (watch.modelAt >= 0 && wallMs() - watch.modelAt > 2000);
    });
    watch.on = false;
    QObject::disconnect(published);
    waitUntil([&] { return ended.load(); });
    AppModelProbe::afterSearch(model, {});
    return {watch.modelAt - pauseEnd, watch.viewAt >= 0 ? watch.viewAt - pauseEnd : -1, watch.longestTurnCpu,
            watch.longestEventCpu, watch.longestEvent};
}

} // namespace

int main(int argc, char** argv) {
    sinceStart.start();
    std::string source = "100000";
    int rounds = 3;
    CLI::App cli{"Types queries into the library window's search field and times the results.", "AppSearchProbe"};
    cli.add_option("SOURCE", source, "a library file (copied, never written) or a number of synthetic tabs")
        ->capture_default_str();
    cli.add_option("ROUNDS", rounds, "rounds of queries")->capture_default_str();
    CLI11_PARSE(cli, argc, argv);
    if (!std::filesystem::exists(source) && source.find_first_not_of("0123456789") != std::string::npos) {
        std::fprintf(stderr, "no library file %s, and not a number of tabs\n", source.c_str());
        return 2;
    }

    // A home of its own: the library where the app looks for it, no settings, no notifications.
    QTemporaryDir home;
    const std::filesystem::path data = bench::useProbeHome(home);
    if (std::filesystem::exists(source)) {
        std::filesystem::copy_file(source, data / "library.json");
    } else {
        const std::size_t tabs = std::strtoull(source.c_str(), nullptr, 10);
        std::printf("writing %zu synthetic tabs ...\n", tabs);
        SyntheticLibrary::writeTo(data / "library.json", SyntheticLibrary::make(tabs, 42));
    }
    std::printf("library: %.0f MB\n", static_cast<double>(std::filesystem::file_size(data / "library.json")) / 1e6);

    sinceStart.restart();
    QCoreApplication::setOrganizationName(QStringLiteral("Kobalind"));
    QCoreApplication::setApplicationName(QStringLiteral("Kobalind"));
    ProbeApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    PaintWatcher paints;
    app.installEventFilter(&paints);
    AppDelegate delegate({});

    double turnCpu = bench::threadCpuMs();
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, [&] {
        const double now = bench::threadCpuMs();
        if (watch.on) watch.longestTurnCpu = std::max(watch.longestTurnCpu, now - turnCpu);
        turnCpu = now;
    });
    delegate.launch();
    // The launch builds the model and the window over its first turns of the event loop.
    waitUntil([&] { return delegate.isLaunched(); });
    AppModel& model = *delegate.model();

    LibraryView* view = nullptr;
    waitUntil([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* found = top->findChild<LibraryView*>(); found && found->isVisible()) view = found;
        return view != nullptr;
    });
    if (!view) {
        std::printf("no library window\n");
        return 1;
    }
    QLineEdit* edit = view->sidebar()->searchField()->lineEdit();
    waitUntil([&] { return model.library().isLoaded(); }, 300'000);
    const double loadedAt = wallMs();
    std::printf("library in the model %.0f ms after the start, %zu tabs\n", loadedAt, model.library().data().tabs.size());

    // Words of titles, and one that is nowhere.
    std::vector<QString> queries = {QStringLiteral("reise"), QStringLiteral("kamera"), QStringLiteral("budget"),
                                    QStringLiteral("zzzzunbekannt")};
    const auto& tabs = model.library().data().tabs;
    for (std::size_t i = 1; i <= 2 && i < tabs.size(); ++i) {
        const std::string& title = tabs[i * 997 % tabs.size()].title;
        queries.push_back(QString::fromStdString(title.substr(0, title.find(' '))).toLower());
    }

    std::vector<double> models, views;
    double turn = 0, clearTurn = 0;
    const auto report = [&](const QString& q, const Figures& f) {
        std::printf("  %-16s %3zu hits  model %7.1f ms  view %7.1f ms after the pause  main thread: longest turn %6.1f ms, "
                    "longest event %6.1f ms (%s)\n",
                    q.isEmpty() ? "(cleared)" : q.toUtf8().constData(),
                    model.query().empty() ? std::size_t{0} : model.searchResults().size(), f.model, f.view, f.turn,
                    f.event, f.what.c_str());
    };
    for (int round = 0; round < rounds; ++round) {
        if (round == 0) {
            std::printf("\n== queries from the moment the library is in the model (index passes so far: %d)\n",
                        AppModelProbe::preparedPasses(model));
        } else if (round == 1) {
            waitUntil([&] { return AppModelProbe::preparedPasses(model) > 0; }, 300'000);
            wait(1000);
            std::printf("\n== queries with the index built (%.0f ms after the load)\n", wallMs() - loadedAt);
        } else {
            // An edit as the user makes one (a note on a tab) a second and a half before the query: the
            // index goes over the changed library meanwhile.
            const Uuid edited = tabs[static_cast<std::size_t>(round) * 7919 % tabs.size()].id;
            model.library().updateTab(edited, [&](SavedTab& tab) { tab.note = "Notiz " + std::to_string(round); });
            wait(1500);
            std::printf("\n== queries after a note was added to one tab, round %d\n", round);
        }
        for (const QString& q : queries) {
            const Figures f = measure(model, *view->contentList(), edit, q);
            report(q, f);
            models.push_back(f.model);
            views.push_back(f.view);
            turn = std::max(turn, f.turn);
            const Figures c = measure(model, *view->contentList(), edit, QString());
            report(QString(), c);
            clearTurn = std::max(clearTurn, c.turn);
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::printf("\nover %zu queries: model median %.1f ms max %.1f ms, view median %.1f ms max %.1f ms after the pause;\n"
                "longest main-thread turn %.1f ms while searching, %.1f ms while clearing\n",
                models.size(), median(models), *std::max_element(models.begin(), models.end()), median(views),
                *std::max_element(views.begin(), views.end()), turn, clearTurn);
    return 0;
}
