// The browser host as the browser starts it: a child process speaking the native-messaging framing
// on its standard input and output, with its socket in a private runtime folder of the test's own.
#include <KobalindCore/Platform/BrowserLink.h>
#include <KobalindCore/System/LocalSocket.h>
#include <KobalindCore/System/MessageFrame.h>

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kobalind;
using nlohmann::json;
namespace fs = std::filesystem;

extern char** environ;

namespace {

const std::string cli = KOBALIND_CLI_PATH;
const std::string origin = "chrome-extension://bnleeiknbfocdjacpoanjjogcbiofdmh/";
const std::string firefoxId = "{cd400ae5-85c7-422a-9b3e-0d1ed8453b17}";

// Only so that a fault ends a test instead of hanging it: every wait below is for an answer.
frame::Deadline hangGuard() { return std::chrono::steady_clock::now() + std::chrono::seconds(60); }

// The host with pipes for the browser's side, its runtime folder set to `runtime`.
class HostProcess {
  public:
    HostProcess(const std::vector<std::string>& arguments, const fs::path& runtime, std::string extraVariable = {}) {
        std::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        std::vector<std::string> args{cli};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string runtimeVariable = "XDG_RUNTIME_DIR=" + runtime.string();
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) envp.push_back(*e);
        envp.push_back(const_cast<char*>(runtimeVariable.c_str()));
        if (!extraVariable.empty()) envp.push_back(extraVariable.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toHost_ = in[1];
        fromHost_ = out[0];
    }
    ~HostProcess() {
        closeInput();
        if (fromHost_ >= 0) ::close(fromHost_);
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void sendRaw(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(toHost_, bytes.data(), bytes.size());
            if (n <= 0) return; // the host may have ended already
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void send(const json& message) const { ASSERT_TRUE(frame::writeObject(toHost_, message, frame::fromExtensionLimit)); }
    void hello(const std::string& browser = "chromium") const {
        send(json{{"type", "hello"}, {"browser", browser}, {"protocol", 1}});
    }
    // The next request the host sends to the extension.
    json request() const {
        frame::ObjectResult r = frame::readObject(fromHost_, frame::toExtensionLimit, hangGuard());
        EXPECT_EQ(r.status, frame::ObjectStatus::object);
        return r.value;
    }
    void closeInput() {
        if (toHost_ >= 0) ::close(toHost_);
        toHost_ = -1;
    }
    // Ends the host as the system does a process it kills: it removes nothing.
    void kill() { ::kill(pid_, SIGKILL); }
    void signal(int sig) const { ::kill(pid_, sig); }
    // The pipe the host writes to the extension holds no more than `bytes`, so that a larger
    // request keeps the host inside its write until the test reads.
    void narrowOutput(int bytes) const { ASSERT_GE(::fcntl(fromHost_, F_SETPIPE_SZ, bytes), bytes); }
    // What the host has written and the test not yet read.
    int unread() const {
        int n = 0;
        ::ioctl(fromHost_, FIONREAD, &n);
        return n;
    }
    // True once the host has closed its output, as it does when it ends.
    bool outputEnds() const { return frame::readObject(fromHost_, frame::toExtensionLimit, hangGuard()).status == frame::ObjectStatus::endOfInput; }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int toHost_ = -1, fromHost_ = -1;
    bool exited_ = false;
};

std::string framed(std::string_view body, std::uint32_t length) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &length, 4);
    out += body;
    return out;
}

class BrowserHostTest : public ::testing::Test {
  protected:
    BrowserHostTest() { ::chmod(dir.path().c_str(), 0700); }

    fs::path folder() const { return dir / "kobalind-browsers"; }
    // The sockets the host offers.
    std::vector<std::string> sockets() const {
        std::vector<std::string> out;
        for (const std::string& name : files())
            if (fs::path(name).extension() == ".socket") out.push_back(name);
        return out;
    }
    // Everything in the folder: nothing is left once the host has ended.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder(), error)) out.push_back(entry.path().filename());
        return out;
    }
    // Waits until the host offers its socket (it does so right after the hello) and connects.
    localsocket::Descriptor connect() const {
        for (int attempt = 0; attempt < 2000; ++attempt) {
            for (const std::string& name : sockets()) {
                auto c = localsocket::connectTo(folder() / name, std::chrono::milliseconds(1000));
                if (c.status == localsocket::ConnectStatus::connected) return std::move(c.fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the host offered no socket";
        return {};
    }
    static json ask(int fd, const json& request) {
        EXPECT_TRUE(frame::writeObject(fd, request, std::size_t{64} << 20));
        return answer(fd);
    }
    static json answer(int fd) {
        frame::ObjectResult r = frame::readObject(fd, std::size_t{64} << 20, hangGuard());
        EXPECT_EQ(r.status, frame::ObjectStatus::object);
        return r.value;
    }

    test::TempFolder dir;
};

} // namespace

TEST_F(BrowserHostTest, StartsOnlyForOurExtension) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    const std::vector<Case> cases{
        {{"browser-host", origin}, 0},
        {{origin}, 0}, // as the browser starts the program named in the manifest
        {{origin, "--parent-window=0"}, 0},
        {{"/home/u/.mozilla/native-messaging-hosts/com.kobalind.browser.json", firefoxId}, 0},
        {{"browser-host"}, 2},
        {{"browser-host", "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"}, 2},
        {{"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"}, 2},
        {{"browser-host", origin + "x"}, 2},
        {{"/tmp/com.kobalind.browser.json", "other@example.org"}, 2},
        {{"browser-host", origin, "--extra"}, 2},
    };
    for (const Case& c : cases) {
        HostProcess host(c.arguments, dir.path());
        host.closeInput();
        EXPECT_EQ(host.wait(), c.status) << c.arguments.back();
    }
    EXPECT_TRUE(files().empty());
}

TEST_F(BrowserHostTest, RelaysRequestsWithTheirOwnIdsAndEndsWhenTheBrowserCloses) {
    HostProcess host({"browser-host", origin}, dir.path());
    // The hello in single bytes: the host reads the frame whole however it arrives.
    const std::string hello = json{{"type", "hello"}, {"browser", "chromium"}, {"protocol", 1}}.dump();
    for (char c : framed(hello, static_cast<std::uint32_t>(hello.size()))) host.sendRaw(std::string(1, c));
    localsocket::Descriptor engine = connect();
    ASSERT_TRUE(engine);
    ASSERT_EQ(sockets().size(), 1u);
    EXPECT_TRUE(sockets()[0].starts_with("chromium-")) << sockets()[0];
    struct stat st{};
    ASSERT_EQ(::stat((folder() / sockets()[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(frame::writeObject(engine.get(), json{{"id", 41}, {"op", "count"}, {"extra", "dropped"}}, 1 << 20));
    const json forwarded = host.request();
    EXPECT_EQ(forwarded["op"], "count");
    EXPECT_FALSE(forwarded.contains("extra")) << "only the operation's own fields reach the extension";
    ASSERT_TRUE(forwarded["id"].is_number_integer());
    host.send(json{{"id", forwarded["id"].get<int>() + 5}, {"ok", true}, {"result", json::object()}}); // not the answer
    host.send(json{{"id", forwarded["id"]}, {"ok", true}, {"result", {{"tabs", 4}, {"windows", 2}}}});
    EXPECT_EQ(answer(engine.get()), (json{{"id", 41}, {"ok", true}, {"result", {{"tabs", 4}, {"windows", 2}}}}));

    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_TRUE(files().empty()) << "the socket goes with the host";
}

// The host holds its socket's lock while it lives, so that nobody takes the socket for left over,
// whatever it answers; a killed host's socket and lock are left, and then removable.
TEST_F(BrowserHostTest, TheSocketOfALiveHostIsNeverRemoved) {
    HostProcess host({"browser-host", origin}, dir.path());
    host.hello();
    ASSERT_TRUE(connect());
    const fs::path socket = folder() / sockets().at(0);
    EXPECT_TRUE(fs::exists(localsocket::lockPathOf(socket)));
    EXPECT_FALSE(localsocket::removeAbandoned(socket));
    EXPECT_TRUE(fs::exists(socket));
    ASSERT_TRUE(connect());

    host.kill();
    EXPECT_EQ(host.wait(), 128 + SIGKILL);
    EXPECT_EQ(localsocket::connectTo(socket, std::chrono::milliseconds(1000)).status, localsocket::ConnectStatus::refused);
    EXPECT_TRUE(localsocket::removeAbandoned(socket));
    EXPECT_TRUE(files().empty());
}

TEST_F(BrowserHostTest, RequestsOfTheWrongShapeAreRefusedWithoutReachingTheBrowser) {
    HostProcess host({"browser-host", origin}, dir.path());
    host.hello();
    localsocket::Descriptor engine = connect();
    ASSERT_TRUE(engine);
    const std::vector<std::pair<json, json>> cases{
        {json{{"op", "list"}}, nullptr},
        {json{{"id", "7"}, {"op", "list"}}, nullptr},
        {json{{"id", 1}, {"op", "eval"}, {"code", "x"}}, 1},
        {json{{"id", 2}}, 2},
        {json{{"id", 3}, {"op", "close"}, {"tabIds", {1, "2"}}}, 3},
        {json{{"id", 4}, {"op", "close"}}, 4},
        {json{{"id", 5}, {"op", "open"}, {"urls", {"https://a.example/"}}, {"newWindow", true}}, 5},
        {json{{"id", 6}, {"op", "open"}, {"windows", json::array()}}, 6},
        {json{{"id", 7}, {"op", "open"}, {"windows", {{{"urls", {1}}, {"into", "new"}}}}}, 7},
        {json{{"id", 8}, {"op", "open"}, {"windows", {{{"urls", json::array()}, {"into", "new"}}}}}, 8},
        {json{{"id", 9}, {"op", "open"}, {"windows", {{{"urls", {"https://a.example/"}}, {"into", "behind"}}}}}, 9},
        {json{{"id", 10}, {"op", "open"}, {"windows", {{{"urls", {"https://a.example/"}}, {"into", -3}}}}}, 10},
        {json{{"id", 11}, {"op", "open"}, {"windows", {{{"urls", {"https://a.example/"}}}}}}, 11},
        {json{{"id", 12}, {"op", "open"}, {"windows", {"https://a.example/"}}}, 12},
    };
    for (const auto& [request, id] : cases) {
        const json reply = ask(engine.get(), request);
        EXPECT_EQ(reply["ok"], false) << request;
        EXPECT_EQ(reply["error"], "refused") << request;
        EXPECT_EQ(reply["id"], id) << request;
    }
    // More addresses than the extension takes, over all windows of the request.
    const std::size_t most = browserlink::linkLimits().maxUrlsPerRequest;
    const std::vector<std::string> half(most / 2 + 1, "https://a.example/");
    const json tooMany{{"id", 13}, {"op", "open"}, {"windows", {{{"urls", half}, {"into", "new"}}, {{"urls", half}, {"into", 4}}}}};
    EXPECT_EQ(ask(engine.get(), tooMany)["error"], "refused");
    // The browser saw none of them: its first request is the next good one, as checked.
    const json good{{"id", 14},
                    {"op", "open"},
                    {"windows", {{{"urls", {"https://a.example/"}}, {"into", "new"}}, {{"urls", {"https://b.example/"}}, {"into", 4}}}},
                    {"extra", true}};
    ASSERT_TRUE(frame::writeObject(engine.get(), good, 1 << 20));
    json forwarded = host.request();
    forwarded.erase("id");
    EXPECT_EQ(forwarded, (json{{"op", "open"}, {"windows", good["windows"]}}));
}

TEST_F(BrowserHostTest, OneRequestAtATimeInOrderAcrossEngines) {
    HostProcess host({"browser-host", origin}, dir.path());
    host.hello();
    localsocket::Descriptor first = connect();
    localsocket::Descriptor second = connect();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(frame::writeObject(first.get(), json{{"id", 1}, {"op", "list"}}, 1 << 20));
    const json a = host.request();
    ASSERT_TRUE(frame::writeObject(second.get(), json{{"id", 1}, {"op", "count"}}, 1 << 20));
    // The second waits until the first has its answer.
    host.send(json{{"id", a["id"]}, {"ok", true}, {"result", {{"windows", json::array()}}}});
    const json b = host.request();
    EXPECT_EQ(a["op"], "list");
    EXPECT_EQ(b["op"], "count");
    EXPECT_NE(a["id"], b["id"]);
    host.send(json{{"id", b["id"]}, {"ok", true}, {"result", {{"tabs", 0}, {"windows", 0}}}});
    EXPECT_EQ(answer(first.get())["result"], (json{{"windows", json::array()}}));
    EXPECT_EQ(answer(second.get())["result"], (json{{"tabs", 0}, {"windows", 0}}));
}

TEST_F(BrowserHostTest, EngineThatLeavesDoesNotStopTheOthers) {
    HostProcess host({"browser-host", origin}, dir.path());
    host.hello("firefox");
    {
        localsocket::Descriptor leaving = connect();
        ASSERT_TRUE(frame::writeObject(leaving.get(), json{{"id", 1}, {"op", "list"}}, 1 << 20));
        const json r = host.request();
        host.send(json{{"id", r["id"]}, {"ok", true}, {"result", {{"windows", json::array()}}}});
    } // gone before its answer could be read
    localsocket::Descriptor staying = connect();
    ASSERT_TRUE(frame::writeObject(staying.get(), json{{"id", 2}, {"op", "count"}}, 1 << 20));
    const json r = host.request();
    host.send(json{{"id", r["id"]}, {"ok", true}, {"result", {{"tabs", 1}, {"windows", 1}}}});
    EXPECT_EQ(answer(staying.get())["id"], 2);
    EXPECT_TRUE(sockets()[0].starts_with("firefox-")) << sockets()[0];
}

TEST_F(BrowserHostTest, FaultsFromTheBrowserEndTheHostAndItsSocket) {
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    const std::vector<Case> cases{
        {"closed before hello", "", 0},
        {"closed after hello", "", 0},
        {"length over 64 MiB", framed("{}", (64u << 20) + 1), 1},
        {"not JSON", framed("hello?", 6), 1},
        {"an array", framed("[1]", 3), 1},
        {"closed inside a message", framed("{\"id\":1", 40), 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        HostProcess host({"browser-host", origin}, dir.path());
        if (i > 0) {
            host.hello();
            ASSERT_TRUE(connect()) << c.name;
        }
        host.sendRaw(c.bytes);
        host.closeInput();
        EXPECT_EQ(host.wait(), c.status) << c.name;
        EXPECT_TRUE(files().empty()) << c.name;
    }
}

TEST_F(BrowserHostTest, NoHelloNoSocket) {
    HostProcess host({"browser-host", origin}, dir.path());
    host.send(json{{"id", 1}, {"ok", true}});
    host.closeInput();
    EXPECT_EQ(host.wait(), 1);
    EXPECT_TRUE(files().empty());
}

TEST_F(BrowserHostTest, RefusesARuntimeFolderOthersCanWrite) {
    fs::create_directory(folder());
    ::chmod(folder().c_str(), 0777);
    HostProcess host({"browser-host", origin}, dir.path());
    host.hello();
    host.closeInput();
    EXPECT_EQ(host.wait(), 1);
    EXPECT_TRUE(files().empty());
}

// A browser that never answers one request holds up nobody for long: that request's engine hears
// "timedOut" once the browser has been silent too long, and the next request goes out.
TEST_F(BrowserHostTest, SilentBrowserTimesOutOneRequestAndTheNextGoesOut) {
    HostProcess host({"browser-host", origin}, dir.path(), "KOBALIND_BROWSER_HOST_PATIENCE_MS=200");
    host.hello();
    localsocket::Descriptor first = connect();
    localsocket::Descriptor second = connect();
    ASSERT_TRUE(frame::writeObject(first.get(), json{{"id", 1}, {"op", "list"}}, 1 << 20));
    EXPECT_EQ(host.request()["op"], "list"); // and never answered
    ASSERT_TRUE(frame::writeObject(second.get(), json{{"id", 2}, {"op", "count"}}, 1 << 20));
    const json timedOut = answer(first.get());
    EXPECT_EQ(timedOut["id"], 1);
    EXPECT_EQ(timedOut["error"], "timedOut");
    const json next = host.request();
    EXPECT_EQ(next["op"], "count");
    host.send(json{{"id", next["id"]}, {"ok", true}, {"result", {{"tabs", 1}, {"windows", 1}}}});
    EXPECT_EQ(answer(second.get())["result"], (json{{"tabs", 1}, {"windows", 1}}));
}

// The extension's reports of work in progress keep the request in place and reach its engine.
TEST_F(BrowserHostTest, ProgressOfTheBrowserReachesTheEngine) {
    HostProcess host({"browser-host", origin}, dir.path());
    host.hello();
    localsocket::Descriptor engine = connect();
    ASSERT_TRUE(frame::writeObject(engine.get(), json{{"id", 5}, {"op", "list"}}, 1 << 20));
    const json r = host.request();
    host.send(json{{"id", r["id"]}, {"type", "progress"}});
    EXPECT_EQ(answer(engine.get()), (json{{"id", 5}, {"type", "progress"}}));
    host.send(json{{"id", r["id"]}, {"ok", true}, {"result", {{"windows", json::array()}}}});
    EXPECT_EQ(answer(engine.get())["ok"], true);
}

// An engine that sends half a message holds up nobody: the others are served meanwhile, and its
// message counts once it is complete.
TEST_F(BrowserHostTest, HalfAMessageHoldsUpNobody) {
    HostProcess host({"browser-host", origin}, dir.path());
    host.hello();
    localsocket::Descriptor slow = connect();
    localsocket::Descriptor quick = connect();
    const std::string whole = frame::framed(json{{"id", 1}, {"op", "count"}}.dump());
    ASSERT_EQ(::send(slow.get(), whole.data(), 6, MSG_NOSIGNAL), 6);
    ASSERT_TRUE(frame::writeObject(quick.get(), json{{"id", 2}, {"op", "list"}}, 1 << 20));
    const json first = host.request();
    EXPECT_EQ(first["op"], "list");
    host.send(json{{"id", first["id"]}, {"ok", true}, {"result", {{"windows", json::array()}}}});
    EXPECT_EQ(answer(quick.get())["id"], 2);

    ASSERT_EQ(::send(slow.get(), whole.data() + 6, whole.size() - 6, MSG_NOSIGNAL), static_cast<ssize_t>(whole.size() - 6));
    const json second = host.request();
    EXPECT_EQ(second["op"], "count");
    host.send(json{{"id", second["id"]}, {"ok", true}, {"result", {{"tabs", 0}, {"windows", 0}}}});
    EXPECT_EQ(answer(slow.get())["id"], 1);
}

// A request whose engine left while the browser works on it holds up nobody: the host stops waiting
// for it (its reports of work included) and sends the next at once, and nothing the browser says of
// it reaches anybody.
TEST_F(BrowserHostTest, ADepartedEnginesRequestAtTheBrowserIsDropped) {
    // Patience far longer than the test waits: only the departure can free the host.
    HostProcess host({"browser-host", origin}, dir.path(), "KOBALIND_BROWSER_HOST_PATIENCE_MS=3600000");
    host.hello();
    localsocket::Descriptor leaving = connect();
    localsocket::Descriptor staying = connect();
    ASSERT_TRUE(frame::writeObject(leaving.get(), json{{"id", 1}, {"op", "list"}}, 1 << 20));
    const json dropped = host.request();
    host.send(json{{"id", dropped["id"]}, {"type", "progress"}});
    EXPECT_EQ(answer(leaving.get())["type"], "progress");
    leaving.reset();

    ASSERT_TRUE(frame::writeObject(staying.get(), json{{"id", 1}, {"op", "count"}}, 1 << 20));
    const json next = host.request();
    EXPECT_EQ(next["op"], "count");
    host.send(json{{"id", dropped["id"]}, {"type", "progress"}});
    host.send(json{{"id", dropped["id"]}, {"ok", true}, {"result", {{"windows", json::array()}}}});
    host.send(json{{"id", next["id"]}, {"ok", true}, {"result", {{"tabs", 3}, {"windows", 1}}}});
    EXPECT_EQ(answer(staying.get()), (json{{"id", 1}, {"ok", true}, {"result", {{"tabs", 3}, {"windows", 1}}}}))
        << "the first thing the staying engine hears is its own answer";
}

// A stop signal that comes while the host is busy between its check for one and its wait for events
// is not lost: the wait ends at once. The host is held inside a write to the extension (after the
// check, before the wait) while the signal comes.
TEST_F(BrowserHostTest, AStopSignalBetweenTheCheckAndTheWaitEndsTheHost) {
    HostProcess host({"browser-host", origin}, dir.path(), "KOBALIND_BROWSER_HOST_PATIENCE_MS=3600000");
    const int pipeBytes = 4096;
    host.narrowOutput(pipeBytes);
    host.hello();
    localsocket::Descriptor engine = connect();
    const std::vector<std::string> addresses(8, "https://example.com/" + std::string(1000, 'p'));
    ASSERT_TRUE(frame::writeObject(engine.get(), json{{"id", 1}, {"op", "open"}, {"windows", {{{"urls", addresses}, {"into", "new"}}}}}, 1 << 20));
    // The request is larger than the pipe: once the pipe is full, the host is inside its write.
    const auto guard = hangGuard();
    while (host.unread() < pipeBytes && std::chrono::steady_clock::now() < *guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(host.unread(), pipeBytes);
    host.signal(SIGTERM);
    EXPECT_EQ(host.request()["op"], "open");
    EXPECT_TRUE(host.outputEnds()) << "the host went on waiting after the signal";
    EXPECT_EQ(host.wait(), 0);
    EXPECT_TRUE(files().empty());
}

// Requests wait in a queue of bounded length; beyond it an engine hears "busy" at once. What an
// engine that left had queued never reaches the browser.
TEST_F(BrowserHostTest, TheQueueIsBoundedAndADepartedEnginesRequestsAreDropped) {
    HostProcess host({"browser-host", origin}, dir.path());
    host.hello();
    localsocket::Descriptor holder = connect();
    ASSERT_TRUE(frame::writeObject(holder.get(), json{{"id", 0}, {"op", "list"}}, 1 << 20));
    const json held = host.request();
    {
        localsocket::Descriptor flood = connect();
        std::size_t busy = 0;
        for (int i = 1; i <= 100; ++i)
            ASSERT_TRUE(frame::writeObject(flood.get(), json{{"id", i}, {"op", "count"}}, 1 << 20));
        // The queue is bounded below 100: the answers "busy" come before anything is answered.
        for (json reply; busy == 0 || reply.value("id", 0) < 100;) {
            reply = answer(flood.get());
            ASSERT_EQ(reply["error"], "busy") << reply;
            ++busy;
        }
        EXPECT_GT(busy, 0u);
        EXPECT_LT(busy, 100u);
    } // leaves with its queued requests
    localsocket::Descriptor later = connect();
    ASSERT_TRUE(frame::writeObject(later.get(), json{{"id", 7}, {"op", "list"}}, 1 << 20));
    // The host notices the departure when it reads the closed connection, which it does in the
    // same round as the new request at the latest; the list is answered once nothing of the
    // flood is left.
    host.send(json{{"id", held["id"]}, {"ok", true}, {"result", {{"windows", json::array()}}}});
    EXPECT_EQ(answer(holder.get())["id"], 0);
    const json next = host.request();
    EXPECT_EQ(next["op"], "list") << "a departed engine's requests never reach the browser";
}
