// How the library window copes with a big library, measured on the main thread as a user meets it:
//   first screen   from asking for the window until its first complete paint
//   re-list        from a click on a sidebar row until the window has repainted with the new list
//   scrolling      the main thread's work per frame (scroll, lay out new rows, paint) from top to bottom
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
//
//   LibraryViewProbe [tabs=100000] [scroll step in px, 0 = one page]

#include "SyntheticLibrary.h"
#include "ThreadClock.h"

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Views/Appearance.h>
#include <Kobalind/Views/ContentList.h>
#include <Kobalind/Views/LibraryView.h>
#include <Kobalind/Views/Sidebar.h>
#include <Kobalind/Views/TabListModel.h>
#include <Kobalind/Views/TabListView.h>
#include <Kobalind/Views/TabRow.h>
#include <Kobalind/Views/Theme.h>

#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Text/Embedder.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <vector>

using namespace kobalind;
using namespace kobalind::app;

namespace {

struct Stopwatch {
    QElapsedTimer wall;
    double cpu = 0;
    void restart() {
        wall.restart();
        cpu = bench::threadCpuMs();
    }
    double cpuMs() const { return bench::threadCpuMs() - cpu; }
    double wallMs() const { return static_cast<double>(wall.nsecsElapsed()) / 1e6; }
};

double ms(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }


void drain() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

void summary(const char* what, std::vector<double> frames) {
    if (frames.empty()) return;
    std::sort(frames.begin(), frames.end());
    const double mean = std::accumulate(frames.begin(), frames.end(), 0.0) / static_cast<double>(frames.size());
    const auto at = [&](double q) { return frames[std::min(frames.size() - 1, static_cast<std::size_t>(q * static_cast<double>(frames.size())))]; };
    const auto over = std::count_if(frames.begin(), frames.end(), [](double f) { return f >= 16.0; });
    std::printf("%-28s frames %zu  mean %.2f ms  p50 %.2f  p99 %.2f  max %.2f ms  frames >= 16 ms: %td\n", what,
                frames.size(), mean, at(0.5), at(0.99), frames.back(), over);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    applyAppearance(app);
    const std::size_t tabs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const int step = argc > 2 ? std::atoi(argv[2]) : 0;

    QTemporaryDir dir;
    const std::string file = (dir.path() + "/library.json").toStdString();
    QElapsedTimer prep;
    prep.start();
    std::printf("(figures: CPU time of the main thread; the machine may be busy with other work)\n");
    SyntheticLibrary::writeTo(file, SyntheticLibrary::make(tabs, 42));
    auto library = std::make_shared<Library>(LibraryStore{file});
    QSettings settings(dir.path() + "/settings.conf", QSettings::IniFormat);
    AppEnvironment env;
    env.settings = &settings;
    AppModel model(library, std::make_shared<Embedder>(false), env);
    const LibraryData& data = library->data();
    std::printf("library: %zu tabs, %zu windows, %zu topics (prepared in %.0f ms, not counted)\n", data.tabs.size(),
                data.windows.size(), data.topics.size(), ms(prep));

    // First screen, on the longest list.
    model.setSelection(SidebarSelection::all());
    Stopwatch t;
    t.wall.start();
    t.restart();
    LibraryView view(model);
    view.resize(1180, 720);
    view.show();
    view.repaint();
    std::printf("first screen (all %zu tabs)    %.1f ms main-thread work (%.1f ms wall)\n", data.tabs.size(), t.cpuMs(),
                t.wallMs());
    drain();

    // Sidebar clicks, each measured until the window has repainted.
    Sidebar& sidebar = *view.sidebar();
    std::vector<std::pair<const char*, SidebarSelection>> clicks{
        {"topic 1", SidebarSelection::topic(data.topics.front().id)},
        {"all", SidebarSelection::all()},
        {"window (newest)", SidebarSelection::window(data.windows.back().id)},
        {"reminders", SidebarSelection::reminders()},
        {"notes", SidebarSelection::notes()},
        {"hints", SidebarSelection::hints()},
        {"unsorted topic", SidebarSelection::topic(data.topics.back().id)},
        {"all again", SidebarSelection::all()}};
    double worst = 0;
    for (const auto& [name, selection] : clicks) {
        const int row = sidebar.rowOf(selection);
        t.restart();
        sidebar.activate(row);
        drain();
        view.repaint();
        const double took = t.cpuMs();
        worst = std::max(worst, took);
        std::printf("re-list: %-22s %7.1f ms main-thread work (%.1f ms wall, %d rows)\n", name, took, t.wallMs(),
                    view.contentList()->listModel()->rowCount());
    }
    std::printf("re-list worst                  %.1f ms\n", worst);

    // What one row costs: laying it out (texts, dates, wrapping) and painting it.
    {
        TabRow& row = *view.contentList()->rowDelegate();
        const int width = view.contentList()->listView()->viewport()->width() - 2 * TabListView::sidePadding;
        const std::size_t n = std::min<std::size_t>(300, data.tabs.size());
        row.clearCache();
        t.restart();
        for (std::size_t i = 0; i < n; ++i) (void)row.height(data.tabs[i], width);
        const double layoutUs = t.cpuMs() * 1000 / static_cast<double>(n);
        for (qreal ratio : {1.0, 2.0}) {
            QImage image(QSize(width, 200) * ratio, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(Qt::white);
            QPainter painter(&image);
            t.restart();
            for (std::size_t i = 0; i < n; ++i) row.paintRow(painter, QRect(0, 0, width, 200), data.tabs[i]);
            const double firstUs = t.cpuMs() * 1000 / static_cast<double>(n);
            t.restart();
            for (std::size_t i = 0; i < n; ++i) row.paintRow(painter, QRect(0, 0, width, 200), data.tabs[i]);
            const double againUs = t.cpuMs() * 1000 / static_cast<double>(n);
            std::printf("one row at ratio %.0f: layout %.0f us, first paint %.0f us, repaint %.0f us\n", ratio, layoutUs,
                        firstUs, againUs);
        }
        row.clearCache();
    }

    // Scrolling the whole list, one frame per step.
    TabListView& list = *view.contentList()->listView();
    QScrollBar& bar = *list.verticalScrollBar();
    const int pixels = step > 0 ? step : bar.pageStep();
    std::vector<double> frames, wall;
    bar.setValue(0);
    drain();
    while (bar.value() < bar.maximum()) {
        t.restart();
        bar.setValue(bar.value() + pixels);
        const double laidOut = t.cpuMs();
        list.viewport()->repaint();
        frames.push_back(t.cpuMs());
        wall.push_back(t.wallMs());
        if (frames.back() >= 16.0 && qEnvironmentVariableIsSet("PROBE_OUTLIERS")) {
            // Monotonic start and end, to find the frame's samples in a profile taken with that clock.
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const double end = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
            std::printf("  slow frame %zu: %.1f ms, of it %.1f ms scrolling and laying out rows %d.. (monotonic %.6f-%.6f)\n",
                        frames.size() - 1, frames.back(), laidOut, list.firstVisibleRow(), end - wall.back() / 1e3, end);
        }
    }
    char label[64];
    std::snprintf(label, sizeof label, "scroll down by %d px", pixels);
    summary(label, frames);
    summary("  (wall clock)", wall);

    std::printf("rows laid out while scrolling: %d of %d; last row on screen: %s\n", list.measuredRows(),
                view.contentList()->listModel()->rowCount(),
                list.rowAt(QPoint(100, list.viewport()->height() - TabListView::bottomPadding - 3)) ==
                        view.contentList()->listModel()->rowCount() - 1
                    ? "yes"
                    : "no");

    // Back up from the bottom after a jump into the middle (rows above are still estimates there).
    frames.clear();
    list.scrollToRow(static_cast<int>(tabs / 2));
    drain();
    for (int i = 0; i < 400 && bar.value() > 0; ++i) {
        t.restart();
        bar.setValue(bar.value() - 60);
        list.viewport()->repaint();
        frames.push_back(t.cpuMs());
    }
    summary("scroll up by 60 px (middle)", frames);

    // Dragging the scroll bar's thumb: far jumps, each frame lays out a whole new screen.
    frames.clear();
    for (int i = 0; i <= 200; ++i) {
        t.restart();
        bar.setValue(static_cast<int>(static_cast<qint64>(bar.maximum()) * i / 200));
        list.viewport()->repaint();
        frames.push_back(t.cpuMs());
    }
    summary("thumb drag, 200 jumps", frames);
    return 0;
}
