#include "HeadlessBrowser.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace kobalind::test {

namespace {

// The Firefox id of the extension, fixed by its manifest.
constexpr const char* firefoxExtensionId = "{cd400ae5-85c7-422a-9b3e-0d1ed8453b17}";

std::optional<fs::path> onPath(const std::vector<std::string>& names) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    std::vector<std::string> all;
    while (std::getline(folders, folder, ':')) all.push_back(folder.empty() ? "." : folder);
    for (const std::string& name : names) {
        for (const std::string& f : all) {
            const fs::path candidate = fs::path(f) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return std::nullopt;
}

void writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The preferences of a throwaway Firefox profile: unsigned add-ons from the profile load without
// asking, nothing is fetched in the background, and every request not for 127.0.0.1 goes to the
// stand-in proxy on 127.0.0.1.
std::string firefoxPreferences(std::uint16_t proxyPort) {
    const std::string port = std::to_string(proxyPort);
    const std::vector<std::pair<std::string, std::string>> prefs = {
        {"xpinstall.signatures.required", "false"},
        {"extensions.autoDisableScopes", "0"},
        {"extensions.enabledScopes", "15"},
        {"extensions.update.enabled", "false"},
        {"extensions.getAddons.cache.enabled", "false"},
        // Start the extension at once instead of after the first window has been painted.
        {"extensions.webextensions.background-delayed-startup", "false"},
        {"browser.shell.checkDefaultBrowser", "false"},
        {"browser.startup.page", "0"},
        {"browser.startup.homepage", "\"about:blank\""},
        {"browser.startup.homepage_override.mstone", "\"ignore\""},
        {"startup.homepage_welcome_url", "\"about:blank\""},
        {"browser.aboutwelcome.enabled", "false"},
        {"browser.newtabpage.enabled", "false"},
        {"browser.sessionstore.resume_from_crash", "false"},
        {"browser.tabs.warnOnClose", "false"},
        {"browser.warnOnQuit", "false"},
        {"browser.safebrowsing.malware.enabled", "false"},
        {"browser.safebrowsing.phishing.enabled", "false"},
        {"browser.safebrowsing.downloads.enabled", "false"},
        {"browser.safebrowsing.update.enabled", "false"},
        {"app.update.enabled", "false"},
        {"app.normandy.enabled", "false"},
        {"datareporting.policy.dataSubmissionEnabled", "false"},
        {"datareporting.healthreport.uploadEnabled", "false"},
        {"toolkit.telemetry.enabled", "false"},
        {"toolkit.telemetry.unified", "false"},
        {"network.captive-portal-service.enabled", "false"},
        {"network.connectivity-service.enabled", "false"},
        {"network.dns.disablePrefetch", "true"},
        {"network.prefetch-next", "false"},
        {"network.http.speculative-parallel-limit", "0"},
        {"network.proxy.type", "1"},
        {"network.proxy.http", "\"127.0.0.1\""},
        {"network.proxy.http_port", port},
        {"network.proxy.ssl", "\"127.0.0.1\""},
        {"network.proxy.ssl_port", port},
        {"network.proxy.no_proxies_on", "\"127.0.0.1\""},
        {"network.proxy.allow_hijacking_localhost", "false"},
    };
    std::string out;
    for (const auto& [key, value] : prefs) out += "user_pref(\"" + key + "\", " + value + ");\n";
    return out;
}

} // namespace

std::optional<fs::path> HeadlessBrowser::executable(Kind kind) {
    return kind == Kind::chromium ? onPath({"chromium", "chromium-browser"}) : onPath({"firefox-esr", "firefox"});
}

std::string HeadlessBrowser::name(Kind kind) { return kind == Kind::chromium ? "Chromium" : "Firefox"; }

std::map<std::string, std::string> HeadlessBrowser::environmentFor(const Setup& setup) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto eq = text.find('=');
        if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    env["HOME"] = setup.home.string();
    env["XDG_CONFIG_HOME"] = (setup.home / ".config").string();
    env["XDG_CACHE_HOME"] = (setup.home / ".cache").string();
    env["XDG_DATA_HOME"] = (setup.home / ".local/share").string();
    env["XDG_RUNTIME_DIR"] = setup.runtimeDir.string();
    env["MOZ_HEADLESS"] = "1";
    // No desktop session: neither browser should look for one.
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    return env;
}

namespace {

std::vector<std::string> environmentStrings(const HeadlessBrowser::Setup& setup) {
    std::vector<std::string> out;
    for (const auto& [k, v] : HeadlessBrowser::environmentFor(setup)) out.push_back(k + "=" + v);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

int HeadlessBrowser::installHost(const fs::path& cli, const Setup& setup, std::string* output) {
    fs::create_directories(setup.home);
    const fs::path log = setup.home / "install.log";
    std::vector<std::string> args{cli.string(), "browser", "install"};
    std::vector<std::string> envStrings = environmentStrings(setup);
    auto argv = pointers(args);
    auto envp = pointers(envStrings);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) {
        std::ifstream in(log, std::ios::binary);
        output->assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

fs::path HeadlessBrowser::hostManifest(Kind kind, const Setup& setup) {
    return kind == Kind::chromium ? setup.home / ".config/chromium/NativeMessagingHosts/com.kobalind.browser.json"
                                  : setup.home / ".mozilla/native-messaging-hosts/com.kobalind.browser.json";
}

HeadlessBrowser::HeadlessBrowser(Kind kind, Setup setup) : kind_(kind), setup_(std::move(setup)) {
    const auto program = executable(kind_);
    if (!program) throw std::runtime_error(name(kind_) + " is not installed");
    // The browser's helpers outlive its main process by a moment; they become our children then, so
    // that stop() can reap them instead of leaving them to an init that may never do it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::create_directories(setup_.home / ".config");
    fs::create_directories(setup_.runtimeDir);
    fs::permissions(setup_.runtimeDir, fs::perms::owner_all, fs::perm_options::replace);
    logFile_ = setup_.home / (name(kind_) + ".log");

    std::vector<std::string> args{program->string()};
    if (kind_ == Kind::chromium) {
        profile_ = setup_.home / ".config/chromium";
        fs::create_directories(profile_);
        for (auto& a : chromiumArguments()) args.push_back(std::move(a));
    } else {
        profile_ = setup_.home / "firefox-profile";
        writeFirefoxProfile();
        for (auto& a : firefoxArguments()) args.push_back(std::move(a));
    }
    for (const auto& a : setup_.extraArguments) args.push_back(a);
    args.push_back("about:blank");

    std::vector<std::string> envStrings = environmentStrings(setup_);
    auto envp = pointers(envStrings);
    auto argv = pointers(args);

    const int logFd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0) throw std::runtime_error("cannot write " + logFile_.string());
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on: the test has threads of its own.
        // A group of its own, so that stopping the browser also ends its helper processes; and the
        // browser dies with the test, should the test itself be killed (a time-out in CTest).
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(126);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        ::dup2(logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(logFd);
    if (pid_ < 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + name(kind_) + ": " + std::strerror(errno));
    }
    // Also from this side, so that stop() finds the group even if the child has not run yet.
    ::setpgid(pid_, pid_);
}

HeadlessBrowser::~HeadlessBrowser() { stop(); }

std::vector<std::string> HeadlessBrowser::chromiumArguments() const {
    std::string extensionList = setup_.extensionDir.string();
    for (const fs::path& helper : setup_.helperExtensions) extensionList += "," + helper.string();
    std::vector<std::string> args{
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--password-store=basic",
        "--user-data-dir=" + profile_.string(),
        "--load-extension=" + extensionList,
        // Chromium never sends requests for 127.0.0.1 to a proxy, so the test's pages load directly
        // while everything else ends at the stand-in.
        "--proxy-server=http://127.0.0.1:" + std::to_string(setup_.proxyPort),
    };
    // The sandbox refuses to start for root, as a CI container runs.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    return args;
}

std::vector<std::string> HeadlessBrowser::firefoxArguments() const {
    return {"--headless", "--no-remote", "--profile", profile_.string()};
}

void HeadlessBrowser::writeFirefoxProfile() const {
    fs::create_directories(profile_ / "extensions");
    writeText(profile_ / "user.js", firefoxPreferences(setup_.proxyPort));
    // A proxy file: the extension is loaded from its source folder, unpacked and unsigned.
    writeText(profile_ / "extensions" / firefoxExtensionId, fs::absolute(setup_.extensionDir).string());
    for (const fs::path& helper : setup_.helperExtensions) {
        std::ifstream in(helper / "manifest.json", std::ios::binary);
        const nlohmann::json manifest = nlohmann::json::parse(in, nullptr, false);
        const std::string id = manifest.is_object() ? manifest.value(nlohmann::json::json_pointer("/browser_specific_settings/gecko/id"), std::string()) : std::string();
        if (id.empty()) throw std::runtime_error("no Firefox id in " + (helper / "manifest.json").string());
        writeText(profile_ / "extensions" / id, fs::absolute(helper).string());
    }
}

bool HeadlessBrowser::running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        return false;
    }
    return true;
}

void HeadlessBrowser::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    waitUntil([this] { return !running(); }, grace);
    // Whatever is left of the group (helpers, a host that did not notice) ends now.
    ::kill(-pid_, SIGKILL);
    if (!reaped_) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
    }
    // Every member of the group that became our child: all were killed, so this ends.
    int status = 0;
    while (::waitpid(-pid_, &status, 0) > 0 || errno == EINTR) {
    }
    pid_ = -1;
}

std::string HeadlessBrowser::logTail(std::size_t maxBytes) const {
    std::ifstream in(logFile_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Chromium repeats its complaints about the missing session bus; they say nothing here.
    std::stringstream lines(text);
    std::string line, kept;
    while (std::getline(lines, line)) {
        if (line.find("dbus") != std::string::npos || line.find("D-Bus") != std::string::npos) continue;
        kept += line + "\n";
    }
    return kept.size() > maxBytes ? kept.substr(kept.size() - maxBytes) : kept;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(20);
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(250));
    }
}

} // namespace kobalind::test
