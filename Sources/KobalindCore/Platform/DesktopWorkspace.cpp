/*
 * Sends addresses to the simulated browser when it is installed and the application asked for is
 * its ID; otherwise it starts the handler program on one http or https address with posix_spawnp.
 * Each started child is reaped, either at once or by a detached thread. tryOpenWithDefaultHandler
 * watches the child through a pidfd for up to handlerGraceMs to learn whether it failed.
 */
#include <KobalindCore/Platform/DesktopWorkspace.h>

#include <KobalindCore/Values/Unicode.h>

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

extern char** environ;

namespace kobalind {

DesktopWorkspace::DesktopWorkspace(std::shared_ptr<SimulatedBrowser> browser, std::string handler, bool waitForHandler)
    : browser_(std::move(browser)), handler_(std::move(handler)), waitForHandler_(waitForHandler) {}

bool DesktopWorkspace::knowsApplication(std::string_view appID) const {
    return browser_ && appID == SimulatedBrowser::browserID && browser_->isInstalled();
}

void DesktopWorkspace::openWithApplication(const std::vector<std::string>& urls, std::string_view appID,
                                           bool /*activate: opening always brings the simulated browser up*/) {
    if (!browser_ || appID != SimulatedBrowser::browserID) return;
    browser_->openURLs(urls);
}

bool DesktopWorkspace::isWebAddress(std::string_view url) {
    if (!unicode::startsWithAsciiCaseless(url, 0, "http://") && !unicode::startsWithAsciiCaseless(url, 0, "https://"))
        return false;
    const std::size_t rest = url.find("//") + 2;
    if (rest >= url.size()) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

namespace {

// Retries the wait when a signal interrupts it, so the child never stays a zombie; a caller that
// passes no status gets the exit status discarded.
void reap(pid_t pid, int* status = nullptr) {
    int ignored = 0;
    while (::waitpid(pid, status ? status : &ignored, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

std::optional<pid_t> DesktopWorkspace::spawnHandler(const std::string& url) const {
    if (!isWebAddress(url) || handler_.empty()) return std::nullopt;

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    // argv needs mutable char pointers, hence the local copies; the address goes in as a single
    // argument with no shell, so its characters are never interpreted.
    std::string program = handler_;
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt; // no handler installed
    return pid;
}

void DesktopWorkspace::openWithDefaultHandler(const std::string& url) {
    const std::optional<pid_t> pid = spawnHandler(url);
    if (!pid) return; // nothing to report
    if (waitForHandler_) reap(*pid);
    else std::thread([pid = *pid] { reap(pid); }).detach();
}

bool DesktopWorkspace::tryOpenWithDefaultHandler(const std::string& url) {
    const std::optional<pid_t> pid = spawnHandler(url);
    if (!pid) return false;
    // A handler that fails (no browser set up, an address it refuses) says so at once; one that
    // starts the browser in its place may run as long as the browser does.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    // With waitForHandler_ set the poll is skipped and the reap below blocks until the handler
    // ends. Otherwise the pidfd becomes readable when the process exits, so rc > 0 means it ended
    // within the grace time.
    bool ended = waitForHandler_;
    if (fd >= 0 && !ended) {
        pollfd watch{fd, POLLIN, 0};
        int rc = 0;
        while ((rc = ::poll(&watch, 1, handlerGraceMs)) < 0 && errno == EINTR) {
        }
        ended = rc > 0;
    }
    if (fd >= 0) ::close(fd);
    // A handler still running, or one whose pidfd could not be opened, counts as having taken the
    // address; a detached thread reaps it later.
    if (!ended) {
        std::thread([pid = *pid] { reap(pid); }).detach();
        return true;
    }
    int status = 0;
    reap(*pid, &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace kobalind
