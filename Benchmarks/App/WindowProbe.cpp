// How the library window answers a user at 100,000 tabs, measured from outside the app: the real
// `Kobalind` program runs under an X server (Xvfb, started here unless DISPLAY is set), a user's
// keys come from `xdotool`, and everything is read outside the app's model:
//   - when a frame showed something: the app, started with KOBALIND_PROBE_STAMPS=<file>, appends a
//     line with the monotonic clock each time the library window's list or column has painted (what
//     it shows: rows and header title) and each time a search on its pool ended (that search's own
//     CPU and wall time on the pool thread);
//   - the main thread's CPU: /proc/PID/task/PID/schedstat and stat, sampled every 0.5 ms. A "busy
//     stretch" is the CPU the main thread spent between two samples at which it sat waiting (less
//     than 10 % of the interval on the CPU and not runnable): one turn of the event loop, or several
//     back to back without a wait between them, so its longest is an upper bound of the longest turn;
//     a chain of posted events, timers and repaints that the loop takes up one after the other
//     without waiting counts as one stretch, though each of them is a turn of its own;
//   - the main thread's turns, as the app itself times them with probe stamps on: the CPU of the
//     thread while it delivers one event the event loop took up (with whatever its handler sends on
//     at once), stamped when it took 1 ms or more ("turn CPU_US WALL_US WHAT"). The figures say
//     "turn" for these and "busy stretch" for the sampled stretches above;
//   - peak memory: VmHWM of /proc/PID/status, the kernel's high-water mark of the resident set.
// Scenarios, in order:
//   launch   from the program's start to the window's first frame and to the first frame listing
//            tabs; then the main thread's busy stretches from the first frame until it is idle, the
//            turn that painted the first frame, and the turns begun after it
//   search   a word typed key by key (90 ms apart); from the last key to the frame that lists the
//            results (total, and after the 200 ms pause), busy stretches from the first key until idle
//            after that frame; the search's own time on the pool; then the field cleared (Ctrl+A,
//            BackSpace) until the frame listing the selection again
//   delete   a row of the list deleted through its context menu (Menu, Up, Return); from Return to
//            the frame listing one row less, and busy stretches until idle
//   sleep    the browser's tabs (a simulated browser with SLEEP tabs in windows of the synthetic
//            library's groups) put to sleep as a user does it: a click on the tray icon (a panel,
//            tint2, runs beside the probe's own X server), "Browser verbinden", the page-content
//            option unticked, then a click on "Alle Tabs schlafen legen"; from that click to the
//            popover's frame showing the result card, whether the library file was replaced before it,
//            busy stretches and turns of the main thread during the run, and peak memory
// "Idle": the main thread spent under 5 ms CPU in the last second.
//
//   WindowProbe [--tabs 100000] [--library FILE] [--app PATH] [--rounds 5] [--edits 5] [--sleep 1000]
//               [--keep]
// --rounds 0, --edits 0 or --sleep 0 leaves that scenario out.
// The library file is written with TABS synthetic tabs when missing and copied into a home of the
// probe's own in the temporary folder, so the app's saves never touch it. Without --library the
// synthetic library is written into that home alone, and goes with it.

#include "SyntheticLibrary.h"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::int64_t nowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }
void sleepMs(double m) { std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(m * 1000))); }

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Starts a program with the given environment; returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool quiet = true) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(rc));
        std::exit(1);
    }
    return pid;
}

std::vector<std::string> baseEnv;

// How long xdotool itself took, from its start to its end, for every key sent.
std::vector<double> xdoDurations;

// Runs xdotool and waits for it; returns the moment it started. Its events reach the X server some
// time between its start and its end, and on a busy machine the app may paint the answer before
// xdotool has even exited: times are taken from the start, an upper bound of what the user waits
// (xdoDurations tell by how much at most).
std::int64_t xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::int64_t start = nowNs();
    const pid_t pid = spawn(argv, baseEnv);
    int status = 0;
    ::waitpid(pid, &status, 0);
    xdoDurations.push_back(static_cast<double>(nowNs() - start) / 1e6);
    return start;
}

std::string xdoOutput(const std::vector<std::string>& args) {
    std::string cmd = "xdotool";
    for (const auto& a : args) cmd += " '" + a + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// --- Main thread sampling ---------------------------------------------------------------------------

struct Sample {
    std::int64_t at;
    std::int64_t cpu;
    bool runnable;
};

class Sampler {
  public:
    explicit Sampler(pid_t pid) : pid_(pid) {
        const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
        schedstat_ = ::open((task + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
        stat_ = ::open((task + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~Sampler() {
        stop_ = true;
        thread_.join();
        ::close(schedstat_);
        ::close(stat_);
    }

    std::vector<Sample> between(std::int64_t from, std::int64_t to) {
        std::lock_guard lock(mutex_);
        std::vector<Sample> out;
        for (const Sample& s : samples_)
            if (s.at >= from && s.at <= to) out.push_back(s);
        return out;
    }
    std::int64_t cpuSince(std::int64_t from) {
        std::lock_guard lock(mutex_);
        const Sample* first = nullptr;
        for (const Sample& s : samples_)
            if (s.at >= from) {
                first = &s;
                break;
            }
        if (!first || samples_.empty()) return 0;
        return samples_.back().cpu - first->cpu;
    }

  private:
    void run() {
        char buf[1024];
        timespec next{};
        ::clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stop_) {
            next.tv_nsec += 500'000;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            const ssize_t n = ::pread(schedstat_, buf, sizeof buf - 1, 0);
            if (n <= 0) break; // the app ended
            buf[n] = 0;
            const std::int64_t cpu = std::strtoll(buf, nullptr, 10);
            const ssize_t m = ::pread(stat_, buf, sizeof buf - 1, 0);
            bool runnable = false;
            if (m > 0) {
                buf[m] = 0;
                if (const char* close = std::strrchr(buf, ')')) runnable = close[2] == 'R';
            }
            std::lock_guard lock(mutex_);
            samples_.push_back({nowNs(), cpu, runnable});
        }
    }

    pid_t pid_;
    int schedstat_ = -1, stat_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Sample> samples_;
    std::thread thread_;
};

struct Stretches {
    std::vector<double> cpuMs; // each busy stretch's CPU, longest first
    double longest() const { return cpuMs.empty() ? 0 : cpuMs.front(); }
    int over(double limit) const {
        return static_cast<int>(std::count_if(cpuMs.begin(), cpuMs.end(), [&](double c) { return c > limit; }));
    }
    std::string top(std::size_t k) const {
        std::string out;
        for (std::size_t i = 0; i < cpuMs.size() && i < k; ++i) {
            char b[32];
            std::snprintf(b, sizeof b, "%s%.1f", i ? " " : "", cpuMs[i]);
            out += b;
        }
        return out;
    }
};

Stretches stretchesOf(const std::vector<Sample>& samples) {
    Stretches out;
    double current = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const std::int64_t dt = samples[i].at - samples[i - 1].at;
        const std::int64_t dc = samples[i].cpu - samples[i - 1].cpu;
        const bool waiting = dc * 10 < dt && !samples[i].runnable;
        if (waiting) {
            current += ms(dc);
            if (current > 0.05) out.cpuMs.push_back(current);
            current = 0;
        } else {
            current += ms(dc);
        }
    }
    if (current > 0.05) out.cpuMs.push_back(current);
    std::sort(out.cpuMs.rbegin(), out.cpuMs.rend());
    return out;
}

// --- Stamps -----------------------------------------------------------------------------------------

struct Stamp {
    std::int64_t at;
    std::string what;
};

class Stamps {
  public:
    explicit Stamps(fs::path file) : file_(std::move(file)) {}
    // The first stamp after `since` that `match` accepts, waiting up to `timeoutMs`.
    std::optional<Stamp> waitFor(std::int64_t since, const std::function<bool(const Stamp&)>& match,
                                 double timeoutMs = 60000) {
        const std::int64_t end = nowNs() + static_cast<std::int64_t>(timeoutMs * 1e6);
        while (true) {
            poll();
            for (const Stamp& s : stamps_)
                if (s.at >= since && match(s)) return s;
            if (nowNs() > end) return std::nullopt;
            sleepMs(1);
        }
    }
    std::vector<Stamp> all() {
        poll();
        return stamps_;
    }

  private:
    void poll() {
        std::ifstream in(file_);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break; // a line still being written
            offset_ += line.size() + 1;
            const auto space = line.find(' ');
            if (space == std::string::npos) continue;
            stamps_.push_back({std::strtoll(line.c_str(), nullptr, 10), line.substr(space + 1)});
        }
    }
    fs::path file_;
    std::size_t offset_ = 0;
    std::vector<Stamp> stamps_;
};

int rowsOf(const std::string& what) {
    const auto at = what.find("rows=");
    return at == std::string::npos ? -1 : std::atoi(what.c_str() + at + 5);
}
// The turns the app stamped between two moments (a turn's stamp is its end), longest first.
struct Turns {
    std::vector<std::pair<double, std::string>> cpuMs; // CPU and what the turn delivered
    double longest() const { return cpuMs.empty() ? 0 : cpuMs.front().first; }
    int over(double limit) const {
        return static_cast<int>(std::count_if(cpuMs.begin(), cpuMs.end(), [&](const auto& c) { return c.first > limit; }));
    }
    std::string top(std::size_t k) const {
        std::string out;
        for (std::size_t i = 0; i < cpuMs.size() && i < k; ++i) {
            char b[160];
            std::snprintf(b, sizeof b, "%s%.1f %s", i ? ", " : "", cpuMs[i].first, cpuMs[i].second.c_str());
            out += b;
        }
        return out;
    }
};

// Which turns count as between two moments: those that end between them (a turn's stamp is its end),
// or only those that also begin after `from` (the stamp's time less the turn's wall time).
enum class Within { ends, beginsAndEnds };

Turns turnsOf(const std::vector<Stamp>& stamps, std::int64_t from, std::int64_t to, Within within = Within::ends) {
    Turns out;
    for (const Stamp& s : stamps) {
        if (s.at < from || s.at > to || s.what.rfind("turn ", 0) != 0) continue;
        long long cpuUs = 0, wallUs = 0;
        int used = 0;
        if (std::sscanf(s.what.c_str(), "turn %lld %lld %n", &cpuUs, &wallUs, &used) < 2) continue;
        if (within == Within::beginsAndEnds && s.at - wallUs * 1000 < from) continue;
        out.cpuMs.emplace_back(static_cast<double>(cpuUs) / 1000, s.what.substr(static_cast<std::size_t>(used)));
    }
    std::sort(out.cpuMs.begin(), out.cpuMs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return out;
}

bool isListFrame(const Stamp& s) { return s.what.rfind("frame list ", 0) == 0 && s.what.find(" invalid") == std::string::npos; }
std::string captionOf(const std::string& what) {
    // "frame list rows=N caption"
    const auto rows = what.find("rows=");
    if (rows == std::string::npos) return {};
    const auto space = what.find(' ', rows);
    return space == std::string::npos ? std::string() : what.substr(space + 1);
}

std::int64_t peakKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The kernel's high-water mark of the app's resident set in MB (10^6 bytes, as the file's size is
// given) and as a multiple of the library file's size.
double libraryFileBytes = 0;
std::string peakText(pid_t pid) {
    const double bytes = static_cast<double>(peakKb(pid)) * 1024;
    char text[96];
    std::snprintf(text, sizeof text, "%.0f MB, %.2f times the library file", bytes / 1e6,
                  libraryFileBytes > 0 ? bytes / libraryFileBytes : 0.0);
    return text;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string keyName(char c) { return std::string(1, c); }

// --- The sleep run ----------------------------------------------------------------------------------

// A popover frame's stamp: "frame popover stage=S button=X,Y,W,H content=X,Y,W,H on|off text=…".
struct PopoverFrame {
    std::string stage, text;
    int button[4] = {}, content[4] = {};
    bool contentOn = false;
};
std::optional<PopoverFrame> popoverFrameOf(const Stamp& s) {
    if (s.what.rfind("frame popover ", 0) != 0) return std::nullopt;
    PopoverFrame f;
    char stage[32] = {}, on[8] = {};
    int used = 0;
    if (std::sscanf(s.what.c_str(), "frame popover stage=%31s button=%d,%d,%d,%d content=%d,%d,%d,%d %7s text=%n", stage,
                    &f.button[0], &f.button[1], &f.button[2], &f.button[3], &f.content[0], &f.content[1], &f.content[2],
                    &f.content[3], on, &used) < 10 || used == 0)
        return std::nullopt;
    f.stage = stage;
    f.contentOn = std::string(on) == "on";
    f.text = s.what.substr(static_cast<std::size_t>(used));
    return f;
}

// The app's icon in the panel's tray: the smallest window of the app's that lies in the panel at the
// screen's bottom edge (tint2's default place).
std::optional<std::pair<int, int>> trayIconCentre(pid_t pid) {
    std::istringstream windows(xdoOutput({"search", "--pid", std::to_string(pid)}));
    std::optional<std::pair<int, int>> best;
    int bestArea = 0;
    for (std::string id; std::getline(windows, id);) {
        int x = 0, y = 0, w = 0, h = 0;
        const std::string geometry = xdoOutput({"getwindowgeometry", "--shell", id});
        if (std::sscanf(geometry.c_str() + std::min(geometry.size(), geometry.find("X=")), "X=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &x,
                        &y, &w, &h) != 4)
            continue;
        if (w <= 0 || h <= 0 || w > 64 || h > 64 || y < 900) continue;
        if (!best || w * h < bestArea) {
            best = std::pair{x + w / 2, y + h / 2};
            bestArea = w * h;
        }
    }
    return best;
}

ino_t inodeOf(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The sleep scenario (see the top); prints its figures, or the step at which it found nothing to
// click.
void runSleep(pid_t pid, std::size_t tabs, const fs::path& libraryFile, Stamps& stamps, Sampler& sampler,
              const std::function<std::int64_t(double)>& waitIdle) {
    const auto fail = [](const std::string& why) {
        std::printf("sleep: %s\n", why.c_str());
        std::fflush(stdout);
    };
    std::optional<std::pair<int, int>> icon;
    for (int i = 0; i < 100 && !icon; ++i, sleepMs(100)) icon = trayIconCentre(pid);
    if (!icon) return fail("no tray icon of the app's (is a panel with a tray running?)");
    const auto clickAt = [](std::pair<int, int> at) {
        return xdo({"mousemove", std::to_string(at.first), std::to_string(at.second), "click", "1"});
    };
    const auto centre = [](const int r[4]) { return std::pair{r[0] + r[2] / 2, r[1] + r[3] / 2}; };
    // The first popover frame after `since` that `match` accepts.
    const auto frameAfter = [&](std::int64_t since, const std::function<bool(const PopoverFrame&)>& match,
                                double timeoutMs) -> std::optional<std::pair<Stamp, PopoverFrame>> {
        std::optional<PopoverFrame> frame;
        const auto stamp = stamps.waitFor(since, [&](const Stamp& s) {
            frame = popoverFrameOf(s);
            return frame && match(*frame);
        }, timeoutMs);
        if (!stamp) return std::nullopt;
        return std::pair{*stamp, *frame};
    };
    const auto lastFrame = [&]() -> std::string {
        std::string text = "none";
        for (const Stamp& s : stamps.all())
            if (popoverFrameOf(s)) text = s.what;
        return text;
    };

    auto shown = frameAfter(clickAt(*icon), [](const PopoverFrame&) { return true; }, 10000);
    if (!shown) return fail("the popover did not open");
    if (shown->second.stage == "idle" && shown->second.text.ends_with(" verbinden")) {
        shown = frameAfter(clickAt(centre(shown->second.button)),
                           [](const PopoverFrame& f) { return f.text.find("schlafen legen") != std::string::npos; }, 30000);
        if (!shown) return fail("the browser did not connect; last frame: " + lastFrame());
    }
    if (shown->second.contentOn) {
        shown = frameAfter(clickAt(centre(shown->second.content)), [](const PopoverFrame& f) { return !f.contentOn; }, 10000);
        if (!shown) return fail("the page-content option stayed on; last frame: " + lastFrame());
    }
    waitIdle(30000);
    const ino_t before = inodeOf(libraryFile);
    const std::int64_t click = clickAt(centre(shown->second.button));
    const auto running = frameAfter(click, [](const PopoverFrame& f) { return f.stage == "running"; }, 30000);
    const auto result = frameAfter(click, [](const PopoverFrame& f) { return f.stage == "done" || f.stage == "failed"; }, 600000);
    if (!result) return fail("no result within 10 minutes; last frame: " + lastFrame());
    const bool replaced = inodeOf(libraryFile) != before;
    const std::int64_t idle = waitIdle(60000);
    const Stretches st = stretchesOf(sampler.between(click, idle));
    const Turns turns = turnsOf(stamps.all(), click, idle);
    const double seconds = static_cast<double>(result->first.at - click) / 1e9;
    std::printf("sleep %zu tabs: click to the first progress frame %.1f ms, to the result frame %.0f ms (%.0f tabs/s), "
                "stage %s: \"%s\"; the library file was %sreplaced by then\n",
                tabs, running ? ms(running->first.at - click) : -1.0, seconds * 1000, static_cast<double>(tabs) / seconds,
                result->second.stage.c_str(), result->second.text.c_str(), replaced ? "" : "NOT ");
    std::printf("  main thread from the click until idle: longest busy stretch %.1f ms CPU, %d over 16 (%s); turns: "
                "longest %.1f ms, %d over 16 (%s); peak memory (VmHWM) %s\n",
                st.longest(), st.over(16), st.top(4).c_str(), turns.longest(), turns.over(16), turns.top(3).c_str(),
                peakText(pid).c_str());
    std::fflush(stdout);
}

struct Options {
    std::size_t tabs = 100000;
    fs::path library;
    fs::path app;
    int rounds = 5, edits = 5;
    std::size_t sleepTabs = 1000;
    bool keep = false;
};

// Reads the options; a wrong or unknown one ends the probe with CLI11's message (and --help with the usage).
Options parseOptions(int argc, char** argv) {
    Options o;
    o.app = fs::path(argv[0]).parent_path().parent_path() / "Kobalind";
    CLI::App cli{"Measures the real app from outside: launch, search, deleting rows and a sleep run.", "WindowProbe"};
    cli.add_option("--tabs", o.tabs, "tabs of the synthetic library written when there is no file")->capture_default_str();
    cli.add_option("--library", o.library, "the library file (written when missing; never changed by the app)");
    cli.add_option("--app", o.app, "the app to start")->capture_default_str();
    cli.add_option("--rounds", o.rounds, "words searched (0: none)")->capture_default_str();
    cli.add_option("--edits", o.edits, "rows deleted (0: none)")->capture_default_str();
    cli.add_option("--sleep", o.sleepTabs, "tabs of the sleep run (0: none)")->capture_default_str();
    cli.add_flag("--keep", o.keep, "keep the probe's home (with the stamps) afterwards");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        std::exit(cli.exit(error));
    }
    return o;
}

// The environment every program started here gets (the probe's own less display, home and the app's
// settings), and the X server with a window manager, unless a display is given; with `tray`, a panel
// with a tray beside them. Gives the programs it started.
std::vector<pid_t> startDisplay(bool tray) {
    std::vector<pid_t> helpers;
    std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        if (s.rfind("DISPLAY=", 0) == 0 || s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0 ||
            s.rfind("QT_", 0) == 0 || s.rfind("KOBALIND_", 0) == 0)
            continue;
        baseEnv.push_back(s);
    }
    if (!display.empty()) {
        baseEnv.push_back("DISPLAY=" + display);
        return helpers;
    }
    const int number = 90 + static_cast<int>(::getpid() % 50);
    display = ":" + std::to_string(number);
    helpers.push_back(spawn({"Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, baseEnv));
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) sleepMs(10);
    baseEnv.push_back("DISPLAY=" + display);
    helpers.push_back(spawn({"openbox"}, baseEnv));
    // A panel with a tray, where the app's icon goes (the sleep run starts from it).
    if (tray && std::system("command -v tint2 >/dev/null") == 0) helpers.push_back(spawn({"tint2"}, baseEnv));
    ::setenv("DISPLAY", display.c_str(), 1); // for the xdotool queries run through the shell
    sleepMs(300);
    return helpers;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    const std::size_t tabs = options.tabs;
    fs::path library = options.library;
    const fs::path& app = options.app;
    const int rounds = options.rounds, edits = options.edits;
    const std::size_t sleepTabs = options.sleepTabs;
    const bool keep = options.keep;
    if (!fs::exists(app)) {
        std::fprintf(stderr, "no app at %s (--app PATH)\n", app.c_str());
        return 2;
    }

    // The home goes into the temporary folder, not beside the library: that folder may be one the
    // probe must not write to (a shared data folder).
    std::string homeTemplate = (fs::temp_directory_path() / "windowprobe-home-XXXXXX").string();
    const fs::path home = ::mkdtemp(homeTemplate.data());
    fs::create_directories(home / "data" / "Kobalind");
    fs::create_directories(home / "config");
    fs::create_directories(home / "runtime");
    fs::permissions(home / "runtime", fs::perms::owner_all);
    if (library.empty()) library = home / "synthetic.json";
    if (!fs::exists(library)) {
        std::printf("writing %zu synthetic tabs to %s\n", tabs, library.c_str());
        kobalind::SyntheticLibrary::writeTo(library, kobalind::SyntheticLibrary::make(tabs, 42));
    }
    fs::copy_file(library, home / "data" / "Kobalind" / "library.json");
    libraryFileBytes = static_cast<double>(fs::file_size(library));
    const fs::path stampFile = home / "stamps.txt";
    const fs::path browserState = home / "browser.json";
    if (sleepTabs > 0) kobalind::SyntheticLibrary::writeBrowserState(browserState, sleepTabs, 20260507);

    // The X server and a window manager, unless a display is given.
    const std::vector<pid_t> helpers = startDisplay(sleepTabs > 0);

    std::vector<std::string> appEnv = baseEnv;
    appEnv.push_back("HOME=" + home.string());
    appEnv.push_back("XDG_DATA_HOME=" + (home / "data").string());
    appEnv.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    appEnv.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
    appEnv.push_back("KOBALIND_NO_NOTIFICATIONS=1");
    appEnv.push_back("KOBALIND_NO_AI=1");
    appEnv.push_back("KOBALIND_PROBE_STAMPS=" + stampFile.string());
    appEnv.push_back("QT_QPA_PLATFORM=xcb");
    if (sleepTabs > 0) appEnv.push_back("KOBALIND_BROWSER_STATE=" + browserState.string());

    std::printf("WindowProbe: %s (%.0f MB), app %s\n", library.c_str(),
                static_cast<double>(fs::file_size(library)) / 1e6, app.c_str());
    std::printf("load average at start: %s\n", loadAverage().c_str());
    std::fflush(stdout);

    Stamps stamps(stampFile);
    const std::int64_t started = nowNs();
    const pid_t pid = spawn({app.string()}, appEnv);
    sleepMs(2);
    Sampler sampler(pid);

    const auto waitIdle = [&](double maxMs = 60000) {
        const std::int64_t end = nowNs() + static_cast<std::int64_t>(maxMs * 1e6);
        sleepMs(1000);
        while (nowNs() < end) {
            if (sampler.cpuSince(nowNs() - 1'000'000'000) < 5'000'000) return nowNs();
            sleepMs(100);
        }
        return nowNs();
    };

    // --- launch
    const auto firstFrame = stamps.waitFor(started, [](const Stamp& s) { return s.what.rfind("frame ", 0) == 0; });
    if (!firstFrame) {
        std::fprintf(stderr, "the window never painted\n");
        ::kill(pid, SIGTERM);
        return 1;
    }
    const auto filled = stamps.waitFor(started, [](const Stamp& s) { return isListFrame(s) && rowsOf(s.what) > 0; }, 120000);
    const std::int64_t launchIdle = waitIdle(120000);
    const Stretches launch = stretchesOf(sampler.between(firstFrame->at, launchIdle));
    // The turn that paints the window's first frame stamps that frame while it paints and ends after
    // it; the window is up once that turn is over, so the turns after the window are those that begin
    // after the frame. The older figure (every turn ending after the frame) is printed beside it.
    const Turns launchTurns = turnsOf(stamps.all(), firstFrame->at, launchIdle, Within::beginsAndEnds);
    const Turns launchTurnsEnding = turnsOf(stamps.all(), firstFrame->at, launchIdle);
    std::optional<std::pair<double, std::string>> painting;
    for (const Stamp& s : stamps.all()) {
        long long cpuUs = 0, wallUs = 0;
        int used = 0;
        if (s.at < firstFrame->at || std::sscanf(s.what.c_str(), "turn %lld %lld %n", &cpuUs, &wallUs, &used) < 2) continue;
        if (s.at - wallUs * 1000 <= firstFrame->at)
            painting = std::pair{static_cast<double>(cpuUs) / 1000, s.what.substr(static_cast<std::size_t>(used))};
        break;
    }
    std::printf("launch: window %.0f ms, list filled %.0f ms; after the window: longest busy stretch %.1f ms CPU, "
                "%d over 16 ms (longest: %s); peak %s\n",
                ms(firstFrame->at - started), filled ? ms(filled->at - started) : -1.0, launch.longest(),
                launch.over(16), launch.top(5).c_str(), peakText(pid).c_str());
    if (painting)
        std::printf("  the turn that painted the first frame: %.1f ms CPU (%s)\n", painting->first, painting->second.c_str());
    std::printf("  turns after the window (begun after its first frame): longest %.1f ms CPU, %d over 16 ms (%s)\n",
                launchTurns.longest(), launchTurns.over(16), launchTurns.top(5).c_str());
    std::printf("  older figure, turns ending after the first frame (the painting turn included): longest %.1f ms CPU, "
                "%d over 16 ms (%s)\n",
                launchTurnsEnding.longest(), launchTurnsEnding.over(16), launchTurnsEnding.top(5).c_str());
    std::fflush(stdout);

    // The window, and the search field in it.
    std::string window = xdoOutput({"search", "--sync", "--onlyvisible", "--pid", std::to_string(pid)});
    if (const auto nl = window.find('\n'); nl != std::string::npos) window = window.substr(0, nl);
    xdo({"windowactivate", "--sync", window});
    xdo({"mousemove", "--window", window, "120", "36", "click", "1"});
    sleepMs(300);

    // --- search
    const std::vector<std::string> words{"compiler", "fahrplan", "battery", "mutex", "kultur", "latency", "museum",
                                         "socket", "wetter", "schema"};
    std::vector<double> totals, afterPause, poolWall, poolCpu, clears;
    double searchLongest = 0, searchTurnLongest = 0;
    int searchOver = 0, searchTurnsOver = 0;
    for (int r = 0; r < rounds; ++r) {
        const std::string& word = words[static_cast<std::size_t>(r) % words.size()];
        const std::int64_t firstKey = nowNs();
        std::int64_t lastKey = 0;
        for (char c : word) {
            lastKey = xdo({"key", keyName(c)});
            sleepMs(90);
        }
        const std::string caption = "Suche: \xC2\xAB" + word + "\xC2\xBB";
        // The search of the whole word (a slow key may let the pause end on a part of it), then the
        // first frame after it that lists rows under the word.
        const auto pool = stamps.waitFor(lastKey, [&](const Stamp& s) {
            return s.what.rfind("search ", 0) == 0 && s.what.size() > word.size() &&
                   s.what.compare(s.what.size() - word.size() - 1, std::string::npos, " " + word) == 0;
        }, 30000);
        const auto frame = stamps.waitFor(pool ? pool->at : lastKey, [&](const Stamp& s) {
            return isListFrame(s) && rowsOf(s.what) > 0 && captionOf(s.what) == caption;
        }, 30000);
        const std::int64_t idle = waitIdle();
        const Stretches st = stretchesOf(sampler.between(firstKey, idle));
        searchLongest = std::max(searchLongest, st.longest());
        searchOver += st.over(16);
        const Turns turns = turnsOf(stamps.all(), firstKey, idle);
        searchTurnLongest = std::max(searchTurnLongest, turns.longest());
        searchTurnsOver += turns.over(16);
        double wall = -1, cpu = -1;
        if (pool) {
            std::sscanf(pool->what.c_str(), "search cpu_ms=%lf wall_ms=%lf", &cpu, &wall);
            poolWall.push_back(wall);
            poolCpu.push_back(cpu);
        }
        if (frame) {
            totals.push_back(ms(frame->at - lastKey));
            afterPause.push_back(ms(frame->at - lastKey) - 200);
        }
        std::printf("search \"%s\": last key to rows painted %.1f ms (%.1f after the pause); pool %.1f ms wall %.1f ms "
                    "CPU; main thread longest busy %.1f ms, %d over 16 (%s)\n",
                    word.c_str(), frame ? ms(frame->at - lastKey) : -1.0, frame ? ms(frame->at - lastKey) - 200 : -1.0,
                    wall, cpu, st.longest(), st.over(16), st.top(4).c_str());
        std::printf("  turns: longest %.1f ms CPU, %d over 16 (%s)\n", turns.longest(), turns.over(16), turns.top(4).c_str());
        // Back to the selection's list.
        const std::int64_t clearKey = xdo({"key", "ctrl+a", "BackSpace"});
        const auto back = stamps.waitFor(clearKey, [&](const Stamp& s) {
            return isListFrame(s) && rowsOf(s.what) > 0 && captionOf(s.what).rfind("Suche: ", 0) != 0;
        }, 30000);
        const std::int64_t idle2 = waitIdle();
        const Stretches st2 = stretchesOf(sampler.between(clearKey, idle2));
        if (back) clears.push_back(ms(back->at - clearKey));
        const Turns turns2 = turnsOf(stamps.all(), clearKey, idle2);
        std::printf("  cleared: key to list painted %.1f ms; main thread longest busy %.1f ms, %d over 16 (%s); turns: "
                    "longest %.1f ms, %d over 16 (%s)\n",
                    back ? ms(back->at - clearKey) : -1.0, st2.longest(), st2.over(16), st2.top(4).c_str(),
                    turns2.longest(), turns2.over(16), turns2.top(3).c_str());
        std::fflush(stdout);
    }
    std::printf("search summary: last key to rows painted median %.1f ms (after the pause %.1f ms), max %.1f; pool "
                "median %.1f ms wall, %.1f ms CPU; longest main-thread busy stretch %.1f ms, %d over 16 ms; longest "
                "turn %.1f ms, %d over 16 ms; clear median %.1f ms\n",
                median(totals), median(afterPause), totals.empty() ? -1.0 : *std::max_element(totals.begin(), totals.end()),
                median(poolWall), median(poolCpu), searchLongest, searchOver, searchTurnLongest, searchTurnsOver,
                median(clears));
    std::fflush(stdout);

    // --- delete rows through the context menu
    xdo({"mousemove", "--window", window, "312", "420", "click", "1"}); // the list's side padding: focus only
    sleepMs(300);
    xdo({"key", "Down"});
    sleepMs(300);
    std::vector<double> editFrames;
    double editLongest = 0, editTurnLongest = 0;
    int editOver = 0, editTurnsOver = 0;
    for (int e = 0; e < edits; ++e) {
        int before = -1;
        for (const Stamp& s : stamps.all())
            if (isListFrame(s)) before = rowsOf(s.what);
        xdo({"key", "Menu"});
        sleepMs(400);
        xdo({"key", "Up"});
        sleepMs(150);
        const std::int64_t event = xdo({"key", "Return"});
        const auto frame = stamps.waitFor(event, [&](const Stamp& s) { return isListFrame(s) && rowsOf(s.what) == before - 1; },
                                          30000);
        const std::int64_t idle = waitIdle();
        const Stretches st = stretchesOf(sampler.between(event, idle));
        editLongest = std::max(editLongest, st.longest());
        editOver += st.over(16);
        const Turns turns = turnsOf(stamps.all(), event, idle);
        editTurnLongest = std::max(editTurnLongest, turns.longest());
        editTurnsOver += turns.over(16);
        if (frame) editFrames.push_back(ms(frame->at - event));
        std::printf("delete %d (%d rows): Return to the shorter list painted %.1f ms; main thread longest busy %.1f ms, "
                    "%d over 16 (%s)\n",
                    e + 1, before, frame ? ms(frame->at - event) : -1.0, st.longest(), st.over(16), st.top(4).c_str());
        std::printf("  turns: longest %.1f ms CPU, %d over 16 (%s)\n", turns.longest(), turns.over(16), turns.top(4).c_str());
        std::fflush(stdout);
    }
    std::printf("delete summary: to the frame median %.1f ms; longest main-thread busy stretch %.1f ms, %d over 16 ms; "
                "longest turn %.1f ms, %d over 16 ms\n",
                median(editFrames), editLongest, editOver, editTurnLongest, editTurnsOver);
    if (sleepTabs > 0) runSleep(pid, sleepTabs, home / "data" / "Kobalind" / "library.json", stamps, sampler, waitIdle);

    std::printf("xdotool's own run (the most an event time above is early): median %.1f ms, max %.1f ms\n",
                median(xdoDurations), xdoDurations.empty() ? 0.0 : *std::max_element(xdoDurations.begin(), xdoDurations.end()));
    std::printf("peak memory (VmHWM) %s; load average at end: %s\n", peakText(pid).c_str(),
                loadAverage().c_str());
    std::fflush(stdout);

    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (pid_t helper : helpers) ::kill(helper, SIGTERM);
    for (pid_t helper : helpers) ::waitpid(helper, &status, 0);
    std::error_code ignored;
    if (keep) std::printf("kept %s (the stamps in stamps.txt)\n", home.c_str());
    else fs::remove_all(home, ignored);
    return 0;
}
