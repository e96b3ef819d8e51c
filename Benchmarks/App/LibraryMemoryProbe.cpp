// Where the app's memory goes with a big library: prints figures, asserts nothing.
//
//   LibraryMemoryProbe write FILE [tabs=100000]   writes a synthetic library of `tabs` tabs to FILE
//   LibraryMemoryProbe FILE                       loads FILE as the app does and builds its search index
//
// The second form loads the file through a Library (with the app's main-thread hand-off), makes the
// AppModel on it, serves the event loop until the model's background pass has prepared the search
// index over the whole library, lets a first search run, and prints the peak resident memory of
// each stage (VmHWM, reset between stages) beside the file's size, and at the end the highest of them:
// the whole run's peak (the reset between stages also resets what `/usr/bin/time -v` would report).
// Writing the file happens in its own process, so that the generator's memory does not count.

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Model/AppModelPrivate.h>

#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Text/Embedder.h>

#include "SyntheticLibrary.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace kobalind::app {
// The model's private bookkeeping, read by this probe only.
struct AppModelProbe {
    static int preparedPasses(AppModel& model) { return model.d_->search.preparedPasses.load(); }
};
} // namespace kobalind::app

using namespace kobalind;
using namespace kobalind::app;

namespace {

// A field of /proc/self/status in kB; -1 when missing.
long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

// Lets VmHWM start again from the present resident size, so that each stage shows its own peak.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

long highestPeak = 0; // kB, over all stages so far

void report(const char* stage, double fileMb) {
    const long peak = statusKb("VmHWM");
    highestPeak = std::max(highestPeak, peak);
    const long now = statusKb("VmRSS");
    std::printf("%-28s peak %8.1f MB (%.2fx file)   resident after %8.1f MB (%.2fx file)\n", stage, mb(peak),
                mb(peak) / fileMb, mb(now), mb(now) / fileMb);
    std::fflush(stdout);
    resetPeak();
}

template <class Pred> void waitUntil(Pred done) {
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(600'000, &loop, &QEventLoop::quit);
    poll.start();
    if (!done()) loop.exec();
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "write") {
        const std::size_t tabs = argc > 3 ? std::stoul(argv[3]) : 100000;
        SyntheticLibrary::writeTo(argv[2], SyntheticLibrary::make(tabs, 42));
        std::printf("wrote %zu tabs, %.1f MB to %s\n", tabs,
                    static_cast<double>(std::filesystem::file_size(argv[2])) / 1e6, argv[2]);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: LibraryMemoryProbe write FILE [tabs] | LibraryMemoryProbe FILE\n");
        return 2;
    }
    const std::filesystem::path file = argv[1];
    const double fileMb = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);

    QCoreApplication app(argc, argv);
    QTemporaryDir settingsDir;
    QSettings settings(settingsDir.filePath("settings.ini"), QSettings::IniFormat);
    std::printf("file %.1f MB (%s)\n", fileMb, file.c_str());
    report("start", fileMb);

    const auto begin = std::chrono::steady_clock::now();
    auto library = std::make_shared<Library>(LibraryStore(file), Library::Clock{}, AppModel::libraryPost());
    report("library loaded", fileMb);

    auto embedder = std::make_shared<Embedder>(false);
    AppEnvironment env;
    env.settings = &settings;
    auto model = std::make_unique<AppModel>(library, embedder, env);
    waitUntil([&] { return AppModelProbe::preparedPasses(*model) > 0; });
    report("search index built", fileMb);

    bool published = false;
    QObject::connect(model.get(), &AppModel::searchResultsChanged, [&] { published = true; });
    model->setQuery("reise kamera");
    waitUntil([&] { return published; });
    report("first search", fileMb);

    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("tabs %zu, %.1f s from load to first search\n", library->data().tabs.size(), seconds);
    std::printf("whole run                    peak %8.1f MB (%.2fx file)\n", mb(highestPeak), mb(highestPeak) / fileMb);
    model.reset();
    library.reset();
    return 0;
}
