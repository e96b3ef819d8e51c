/*
 * Runs a program as a child with standard input, output and error each on its own pipe, in three
 * steps: fork and execve with a merged environment, a poll loop that writes the input while
 * reading both outputs, then waitpid to turn the end status into one number. The child sees the
 * test process's whole environment unless a change removes or replaces a variable. splitLines is a
 * separate helper for breaking captured output into lines.
 */
#include "ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kobalind::testing {

namespace {

// A std::map keeps one value per name, sorted, so a name that appears twice in environ keeps its
// last value, and entries without '=' are dropped. For example, environ {HOME=/h, LANG=C} with
// changes {LANG: nullopt, TZ: "UTC"} gives {HOME=/h, TZ=UTC}.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto eq = text.find('=');
        if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [key, value] : changes) {
        if (value) env[key] = *value;
        else env.erase(key);
    }
    std::vector<std::string> out;
    for (const auto& [key, value] : env) out.push_back(key + "=" + value);
    return out;
}

// Only the input pipe is made non-blocking, so a write that would overfill it returns EAGAIN
// instead of stalling the poll loop.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    // argv[0] goes straight to execve, which does not search PATH, so it must be a path to the
    // program.
    if (argv.empty()) throw std::invalid_argument("runProcess: no program");
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these pipe ends from leaking into the executed program; the dup2 copies on
    // descriptors 0 to 2 do not carry the flag, so only they survive the exec.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("runProcess: pipe failed");

    // envStrings and args must stay alive until execve, because envp and argp point into their
    // buffers.
    std::vector<std::string> envStrings = mergedEnvironment(options.env);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("runProcess: fork failed");
    // In the child, exit code 126 means the working folder could not be entered and 127 means
    // execve failed. SIGPIPE is reset to the default because an ignored disposition would survive
    // execve.
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) ::_exit(126);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    // Feed input and drain both outputs together, so a child that writes a lot never blocks us.
    void (*oldPipe)(int) = ::signal(SIGPIPE, SIG_IGN);
    setNonBlocking(in[1]);
    std::size_t written = 0;
    int inFd = in[1];
    // With no input, standard input is closed at once, so the child reads end of file immediately.
    if (options.input.empty()) {
        ::close(inFd);
        inFd = -1;
    }
    ProcessResult result;
    int outFd = out[0], errFd = err[0];
    char buffer[65536];
    // Only the pipes still open are polled, and the loop ends when all three are closed.
    while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            // Write errors other than EAGAIN and EINTR count the input as fully sent. This
            // includes EPIPE once the child closes its end, which the SIG_IGN above turns from a
            // signal into an error. The pipe is then closed.
            if (fd == inFd) {
                ssize_t w = ::write(inFd, options.input.data() + written, options.input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
                if (written >= options.input.size()) {
                    ::close(inFd);
                    inFd = -1;
                }
                continue;
            }
            // A hang-up also sets revents; read then returns 0, which closes that output and drops
            // it from the loop.
            ssize_t r = ::read(fd, buffer, sizeof buffer);
            if (r > 0) {
                (fd == outFd ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fd);
                (fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    ::signal(SIGPIPE, oldPipe);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL (9) gives 137; exitStatus stays -1 if waitpid failed.
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exitStatus = 128 + WTERMSIG(status);
    return result;
}

// "a\n\nb" gives {"a", "", "b"}, "a\n" gives {"a"}, and empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace kobalind::testing
