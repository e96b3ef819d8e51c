// One whole sleep run as the app makes it (SleepRun with a Library on its file, the simulated
// browser, no downloads, keyword summaries and names, sorted by topic) of new tabs into an existing
// library file, for timing and measuring the whole program (/usr/bin/time -v).
//   SleepRunProbe LIBRARY_FILE [--new-tabs 1000] [--runs 1]
// The library file must exist and is changed (the run adds its tabs): run it on a copy. The new tabs are the
// windows of a synthetic library of another seed, so their addresses are new to the file. RUNS runs
// one after another in the one process, each with new tabs of its own: the first one's saves copy
// only the parts of the file that the check begun by the read has passed so far (nothing was saved in
// this process yet; a file this program wrote is passed in a moment by the digest kept with it, a
// copy made by cp is not), later ones copy unchanged parts from the file saved before, as in an app
// that has saved since it started. Prints
// the run's time (from reading the browser to the result) and the tabs saved per second, then how
// long after the result the library's last save (the grouping's) was on disk and the tabs per second
// counted to that moment (fsync and rename done), and at the end the
// process's peak memory as the kernel counted it (VmHWM) beside the library file's size. The run's library jobs
// (what the app runs on its main thread) are timed one by one: the longest is printed. Here they run
// on the run's thread, and the library has no owner thread to report to, so a job that waits for a
// save waits inside the job: those are left out of the longest (the app gets their report posted).

#include <KobalindCore/Store/Library.h>
#include <KobalindCore/System/CoreEnvironment.h>
#include <KobalindCore/UseCases/BrowserBridge.h>
#include <KobalindCore/UseCases/SleepRun.h>
#include "SyntheticLibrary.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace kobalind;

namespace {

// The machine's load beside the figures: the same run on a busy machine takes longer.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The resident set now, in MB (10^6 bytes), to see which stage holds the peak.
double residentMB() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Times whole sleep runs of new tabs into an existing library file (changed: use a copy).",
                 "SleepRunProbe"};
    std::string libraryFile;
    std::size_t newTabs = 1000;
    int runs = 1;
    app.add_option("LIBRARY_FILE", libraryFile, "the library file the runs add their tabs to")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option("--new-tabs", newTabs, "tabs in the simulated browser for each run")->capture_default_str();
    app.add_option("--runs", runs, "runs one after another in this process")->capture_default_str()->check(CLI::PositiveNumber);
    CLI11_PARSE(app, argc, argv);
    const std::filesystem::path file = libraryFile;
    CoreEnvironment::set({.languageModelOff = true, .notificationsOff = true});
    const std::filesystem::path statePath = file.parent_path() / "sleeprun-browser.json";
    ::setenv("KOBALIND_BROWSER_STATE", statePath.c_str(), 1);

    std::printf("load average at start: %s\n", loadAverage().c_str());
    Library library{LibraryStore(file)};
    for (int runNumber = 1; runNumber <= runs; ++runNumber) {
        // The browser's windows: the synthetic library of another seed, one browser window per group.
        SyntheticLibrary::writeBrowserState(statePath, newTabs, 20260507 + static_cast<std::uint64_t>(runNumber) - 1);

        const std::size_t before = library.data().tabs.size();
        SleepOptions options;
        options.saveContent = false;
        double longestJob = 0;
        std::size_t waitingJobs = 0;
        SleepRun run(std::make_shared<const Embedder>(false), SleepSources::browser(std::make_shared<BrowserBridge>()),
                     [&](const std::function<void(Library&)>& job) {
                         const bool settled = library.isSettled();
                         const auto began = std::chrono::steady_clock::now();
                         job(library);
                         const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                         // A job that found saves under way may have waited for them (see above).
                         if (settled || took < 0.05) longestJob = std::max(longestJob, took);
                         else ++waitingJobs;
                         return true;
                     },
                     options);
        std::printf("run %d\n", runNumber);
        const auto start = std::chrono::steady_clock::now();
        // The moment each stage began, to trace a slow run to its step.
        static const char* const names[] = {"idle", "reading", "fetching", "summarizing", "grouping", "closing", "done", "failed"};
        std::atomic<std::size_t> lastStage = 0;
        // The resident set every few milliseconds, with the stage it was highest in.
        double highest = 0, highestAt = 0;
        std::size_t highestStage = 0;
        std::jthread sampler([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const double now = residentMB();
                if (now > highest) {
                    highest = now;
                    highestAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    highestStage = lastStage;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        SleepRun::Callbacks callbacks;
        callbacks.stage = [&](const SleepStage& stage) {
            if (stage.value.index() == lastStage) return;
            lastStage = stage.value.index();
            std::printf("%8.2f s  %-12s resident %.0f MB\n",
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), names[lastStage],
                        residentMB());
        };
        const SleepRun::Result result = run.run({}, callbacks);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!std::holds_alternative<SleepStage::Done>(result.stage.value)) {
            std::fprintf(stderr, "the run did not end done\n");
            return 1;
        }
        const std::size_t added = result.newTabs.size();
        std::printf("library %zu tabs, %zu added, %zu topics: %.2f s, %.0f tabs/s\n", before, added,
                    library.data().topics.size(), seconds, static_cast<double>(added) / seconds);
        library.flush();
        sampler.request_stop();
        sampler.join();
        std::printf("highest resident set of the run %.0f MB at %.2f s, while %s\n", highest, highestAt,
                    names[highestStage]);
        const double saved = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("every save on disk %.2f s after the start (%.2f s after the result)%s\n", saved, saved - seconds,
                    library.lastError() ? ", the last one failed" : "");
        // What the user waits for: the run's tabs and topics safely in the file, not only in memory.
        std::printf("to the last save on disk: %.2f s, %.0f tabs/s\n", saved, static_cast<double>(added) / saved);
        std::printf("longest library job %.1f ms (%zu jobs that may have waited for a save left out)\n",
                    longestJob * 1000, waitingJobs);
    }
    // The kernel's high-water mark of the resident set: the file read, the runs and their saves.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) {
            const double peak = static_cast<double>(std::strtoll(line.c_str() + 6, nullptr, 10)) * 1024;
            const double size = static_cast<double>(std::filesystem::file_size(file));
            std::printf("peak memory (VmHWM) %.0f MB, %.2f times the library file (%.0f MB)\n", peak / 1e6, peak / size,
                        size / 1e6);
        }
    std::printf("load average at end: %s\n", loadAverage().c_str());
    std::filesystem::remove(statePath);
    std::filesystem::remove(statePath.string() + ".lock");
    return 0;
}
