#include <KobalindCore/Platform/DesktopWorkspace.h>
#include <KobalindCore/Platform/BrowserLink.h>
#include <KobalindCore/Platform/ExtensionBrowser.h>
#include <KobalindCore/System/LocalSocket.h>
#include <KobalindCore/System/MessageFrame.h>
#include <KobalindCore/UseCases/BrowserBridge.h>

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <functional>
#include <mutex>
#include <thread>

using namespace kobalind;

namespace kobalind {
// Readable windows in failure messages.
void PrintTo(const BrowserWindow& w, std::ostream* os) {
    *os << "window " << w.index << ":";
    for (const BrowserTab& t : w.tabs) *os << " [" << t.index << " " << t.url << " \"" << t.title << "\"]";
}
} // namespace kobalind
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// What the fake host does with one request: answer it, keep silent until the test ends, or hang up.
struct Answer {
    enum class Kind { reply, silence, hangUp } kind = Kind::reply;
    json reply;
    // Reports of work in progress sent before the reply, `gap` apart.
    int beats = 0;
    std::chrono::milliseconds gap{0};

    static Answer working(Answer done, int beats, std::chrono::milliseconds gap) {
        done.beats = beats;
        done.gap = gap;
        return done;
    }

    static Answer ok(json result) { return {Kind::reply, json{{"ok", true}, {"result", std::move(result)}}}; }
    static Answer error(std::string error, std::string message) {
        return {Kind::reply, json{{"ok", false}, {"error", std::move(error)}, {"message", std::move(message)}}};
    }
    static Answer raw(json reply) { return {Kind::reply, std::move(reply)}; }
    static Answer silence() { return {Kind::silence, {}}; }
    static Answer hangUp() { return {Kind::hangUp, {}}; }
};

// A browser host as the engine sees it: a socket in the private folder that answers each request
// with what the test's handler says, recording every request.
class FakeHost {
  public:
    FakeHost(const fs::path& socket, std::function<Answer(const json&)> handler) : handler_(std::move(handler)) {
        std::string error;
        listening_ = localsocket::listenAt(socket, error);
        EXPECT_TRUE(listening_) << error;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeHost() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        released_.notify_all();
        ::shutdown(listening_.get(), SHUT_RDWR);
        thread_.join();
    }

    std::vector<json> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void serve() {
        for (;;) {
            localsocket::Descriptor client = localsocket::acceptSameUser(listening_.get());
            if (!client) return;
            for (;;) {
                frame::ObjectResult request = frame::readObject(client.get(), std::size_t{64} << 20);
                if (request.status != frame::ObjectStatus::object) break;
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request.value);
                }
                Answer answer = handler_(request.value);
                if (answer.kind == Answer::Kind::hangUp) break;
                if (answer.kind == Answer::Kind::silence) {
                    std::unique_lock lock(mutex_);
                    released_.wait(lock, [this] { return ending_; });
                    return;
                }
                for (int beat = 0; beat < answer.beats; ++beat) {
                    std::this_thread::sleep_for(answer.gap);
                    frame::writeObject(client.get(), json{{"id", request.value["id"]}, {"type", "progress"}}, std::size_t{64} << 20);
                }
                if (!answer.reply.contains("id")) answer.reply["id"] = request.value["id"];
                frame::writeObject(client.get(), answer.reply, std::size_t{64} << 20);
            }
        }
    }

    std::function<Answer(const json&)> handler_;
    localsocket::Descriptor listening_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool ending_ = false;
    std::vector<json> requests_;
    std::thread thread_;
};

json tab(std::int64_t id, std::string url, std::string title = "") {
    return json{{"id", id}, {"index", 0}, {"url", std::move(url)}, {"title", std::move(title)}, {"pinned", false},
                {"discarded", false}};
}
json window(std::int64_t id, json tabs) {
    return json{{"id", id}, {"focused", false}, {"incognito", false}, {"tabs", std::move(tabs)}};
}

// The extension's answer to an open request that opened every address: a new window gets the id
// 100 + its place in the request, a window named by id keeps it.
json openedAll(const json& request) {
    json windows = json::array();
    for (const json& w : request["windows"]) {
        const json id = w["into"].is_number_integer() ? w["into"] : json(100 + windows.size());
        windows.push_back(json{{"windowId", id}, {"opened", std::vector<bool>(w["urls"].size(), true)}});
    }
    return json{{"windows", windows}, {"browserMs", 1.5}};
}

// The addresses of every window of the open requests, in the order sent.
std::vector<std::string> addressesSent(const std::vector<json>& requests) {
    std::vector<std::string> sent;
    for (const json& request : requests)
        if (request["op"] == "open")
            for (const json& w : request["windows"])
                for (const json& u : w["urls"]) sent.push_back(u);
    return sent;
}

class ExtensionBrowserTest : public ::testing::Test {
  protected:
    ExtensionBrowserTest() {
        EXPECT_EQ(localsocket::ensurePrivateFolder(folder), std::nullopt);
        // Only a guard against a hang: the tests wait on answers, and those about the time-out set
        // their own.
        engine = std::make_shared<ExtensionBrowser>(folder, std::chrono::minutes(2));
        bridge = std::make_unique<BrowserBridge>(engine, engine, std::make_shared<DesktopWorkspace>(nullptr, ""));
    }

    std::unique_ptr<FakeHost> host(std::function<Answer(const json&)> handler, const std::string& name = "chromium-1.socket") {
        return std::make_unique<FakeHost>(folder / name, std::move(handler));
    }

    // A host whose browser shows these windows and closes what it is asked to.
    std::unique_ptr<FakeHost> browserWith(json windows) {
        return host([windows](const json& request) {
            const std::string op = request["op"];
            if (op == "list") return Answer::ok(json{{"windows", windows}});
            if (op == "close") return Answer::ok(json{{"closed", request["tabIds"].size()}});
            if (op == "open") return Answer::ok(openedAll(request));
            return Answer::ok(json{{"tabs", 0}, {"windows", 0}});
        });
    }

    template <typename F>
    BrowserError errorOf(F&& call) {
        try {
            call();
        } catch (const BrowserError& e) {
            return e;
        }
        ADD_FAILURE() << "no error";
        return BrowserError::scriptFailed(0, "none");
    }

    test::TempFolder dir;
    fs::path folder = dir / "kobalind-browsers";
    std::shared_ptr<ExtensionBrowser> engine;
    std::unique_ptr<BrowserBridge> bridge;
};

} // namespace

TEST_F(ExtensionBrowserTest, SnapshotKeepsTheBridgesNumberingAndSkips) {
    auto fake = browserWith(json::array({
        window(10, json::array({tab(1, "https://a.example/", "A"), tab(2, "about:blank"), tab(3, "https://b.example/")})),
        window(11, json::array({tab(4, "about:blank")})), // nothing kept: the window drops, its number stays used
        window(12, json::array({tab(5, "favorites://"), tab(6, "https://c.example/", "C")})),
    }));
    EXPECT_TRUE(bridge->isBrowserRunning());
    const std::vector<BrowserWindow> expected{
        {1, {{"A", "https://a.example/", 1}, {"https://b.example/", "https://b.example/", 3}}},
        {3, {{"C", "https://c.example/", 2}}},
    };
    EXPECT_EQ(bridge->snapshotWindows(), expected) << "an empty title shows the address";
    ASSERT_EQ(fake->requests().size(), 1u);
    EXPECT_EQ(fake->requests()[0]["op"], "list");
}

TEST_F(ExtensionBrowserTest, CountIsTheExtensionsCount) {
    auto fake = host([](const json&) { return Answer::ok(json{{"tabs", 7}, {"windows", 2}}); });
    EXPECT_EQ(bridge->countTabs(), (BrowserTabCount{7, 2}));
}

TEST_F(ExtensionBrowserTest, CloseFollowsTheBridgesRules) {
    auto fake = browserWith(json::array({
        window(10, json::array({tab(1, "https://a.example/x"), tab(2, "https://KEEP.example/p"), tab(3, "https://b.example/")})),
        window(11, json::array({tab(4, "https://a.example/x"), tab(5, "https://new.example/"), tab(6, "HTTPS://B.EXAMPLE/")})),
    }));
    const std::set<std::string> saved{"https://a.example/x", "https://b.example/", "https://keep.example/p"};
    const std::int32_t closed = bridge->closeTabs(saved, {"Keep.Example"});
    EXPECT_EQ(closed, 4);
    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["op"], "close");
    // Last window first, last tab first; saved addresses match ignoring case, keep entries anywhere
    // in the address; an address read after the snapshot stays open.
    EXPECT_EQ(requests[1]["tabIds"], json::array({6, 4, 3, 1}));
}

// Closing every tab would end the browser: the extension opens an empty tab first, which stays open.
TEST_F(ExtensionBrowserTest, AnEmptyTabOpenedToKeepTheBrowserCountsAsLeftOpen) {
    auto fake = host([](const json& request) {
        const std::string op = request["op"];
        if (op == "list")
            return Answer::ok(json{{"windows", json::array({window(10, json::array({tab(1, "https://a.example/"),
                                                                                      tab(2, "https://b.example/")}))})}});
        return Answer::ok(json{{"closed", request["tabIds"].size()}, {"opened", 1}});
    });
    const ClosedTabs closed = bridge->closeAllTabsAndCount({{1, {{"A", "https://a.example/", 1}, {"B", "https://b.example/", 2}}}},
                                                           false, {});
    EXPECT_EQ(closed, (ClosedTabs{2, 1}));
}

TEST_F(ExtensionBrowserTest, CloseWithNothingToCloseSendsNoClose) {
    auto fake = browserWith(json::array({window(10, json::array({tab(1, "https://a.example/")}))}));
    EXPECT_EQ(bridge->closeAllTabs({{1, {{"B", "https://b.example/", 1}}}}, false, {"a.example"}), 0);
    ASSERT_EQ(fake->requests().size(), 1u);
}

TEST_F(ExtensionBrowserTest, ReopenSplitsLongListsIntoMessagesTheBrowserTakes) {
    auto fake = browserWith(json::array());
    std::vector<std::string> urls;
    for (int i = 0; i < 3000; ++i) urls.push_back("https://example.com/" + std::string(900, 'p') + std::to_string(i));
    bridge->reopen(urls, true);
    const auto requests = fake->requests();
    ASSERT_GE(requests.size(), 3u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i]["op"], "open");
        ASSERT_EQ(requests[i]["windows"].size(), 1u);
        // Only the first part opens the new window; the rest go into the window it became.
        EXPECT_EQ(requests[i]["windows"][0]["into"], i == 0 ? json("new") : json(100)) << i;
        EXPECT_LE(requests[i].dump().size(), frame::toExtensionLimit);
    }
    EXPECT_EQ(addressesSent(requests), urls);

    bridge->reopen({"https://one.example/"}, false);
    EXPECT_EQ(fake->requests().back(),
              (json{{"id", 1}, {"op", "open"}, {"windows", {{{"urls", {"https://one.example/"}}, {"into", "front"}}}}}));
}

// Many windows go out together, as few requests as the link's limits allow; a window that does not
// fit goes on in the next request, into the window the browser opened for its first part.
TEST_F(ExtensionBrowserTest, ReopenWindowsPacksTheWindowsIntoFewRequests) {
    const std::size_t most = browserlink::linkLimits().maxUrlsPerRequest;
    auto fake = browserWith(json::array());
    std::vector<std::vector<std::string>> windows(50);
    const std::size_t perWindow = most / 50 + 1; // one more than fits 50 windows into one request
    for (std::size_t w = 0; w < windows.size(); ++w)
        for (std::size_t t = 0; t < perWindow; ++t)
            windows[w].push_back("https://w" + std::to_string(w) + ".example/" + std::to_string(t));

    const std::vector<ReopenedWindow> reopened = bridge->reopenWindows(windows);
    ASSERT_EQ(reopened.size(), windows.size());
    for (const ReopenedWindow& w : reopened) {
        EXPECT_EQ(w.opened, std::vector<bool>(perWindow, true));
        EXPECT_FALSE(w.failure.has_value());
    }
    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 2u);
    std::size_t first = 0;
    for (const json& w : requests[0]["windows"]) {
        EXPECT_EQ(w["into"], "new");
        first += w["urls"].size();
    }
    EXPECT_EQ(first, most) << "the first request is full";
    const json& goesOn = requests[1]["windows"][0];
    EXPECT_EQ(goesOn["into"], json(100 + requests[0]["windows"].size() - 1)) << "the split window goes on in its own window";
    std::vector<std::string> all;
    for (const auto& w : windows) all.insert(all.end(), w.begin(), w.end());
    EXPECT_EQ(addressesSent(requests), all);
    EXPECT_DOUBLE_EQ(engine->lastBrowserMilliseconds(), 3.0) << "the browser's time of both requests";

    // Nothing to open asks nothing.
    EXPECT_EQ(bridge->reopenWindows({{}, {}}), (std::vector<ReopenedWindow>(2)));
    EXPECT_EQ(fake->requests().size(), 2u);
}

// Each window says what the browser opened, also when some failed or the link broke off half way:
// nothing counts as opened that the browser did not report opened.
TEST_F(ExtensionBrowserTest, ReopenWindowsTellsPerWindowWhatOpened) {
    const std::size_t most = browserlink::linkLimits().maxUrlsPerRequest;
    std::vector<std::vector<std::string>> windows{
        {"https://a.example/", "file:///etc/passwd", "https://b.example/"}, // one address the browser skips
        {"https://c.example/"},                                             // the browser fails on it
        {},                                                                 // nothing asked
        std::vector<std::string>(most, "https://d.example/"),               // its rest never answered
        {"https://e.example/"},                                             // never asked for
    };
    int calls = 0;
    auto fake = host([&](const json& request) {
        if (++calls > 1) return Answer::hangUp();
        return Answer::ok(json{{"windows",
                                {{{"windowId", 7}, {"opened", {true, false, true}}},
                                 {{"windowId", nullptr}, {"opened", {false}}, {"error", "Kein Platz"}},
                                 {{"windowId", 9}, {"opened", std::vector<bool>(request["windows"][2]["urls"].size(), true)}}}}});
    });
    const std::vector<ReopenedWindow> reopened = bridge->reopenWindows(windows);
    ASSERT_EQ(reopened.size(), windows.size());
    EXPECT_EQ(reopened[0].opened, (std::vector<bool>{true, false, true}));
    EXPECT_FALSE(reopened[0].failure.has_value());
    EXPECT_EQ(reopened[1].opened, std::vector<bool>{false});
    ASSERT_TRUE(reopened[1].failure.has_value());
    EXPECT_EQ(*reopened[1].failure, BrowserError::scriptFailed(-2700, "Der Browser meldet: Kein Platz"));
    EXPECT_TRUE(reopened[2].opened.empty());
    EXPECT_FALSE(reopened[2].failure.has_value());
    const std::size_t firstPart = most - 4;
    for (std::size_t i = 0; i < most; ++i) EXPECT_EQ(reopened[3].opened[i], i < firstPart) << i;
    const BrowserError broken = BrowserError::scriptFailed(-2700, "Die Verbindung zum Browser ist abgebrochen.");
    ASSERT_TRUE(reopened[3].failure.has_value());
    EXPECT_EQ(*reopened[3].failure, broken);
    EXPECT_EQ(reopened[4].opened, std::vector<bool>{false});
    ASSERT_TRUE(reopened[4].failure.has_value());
    EXPECT_EQ(*reopened[4].failure, broken);

    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["windows"][0]["into"], 9);
    EXPECT_EQ(requests[1]["windows"][1]["into"], "new");
}

// An answer that does not say per window what opened counts as nothing opened.
TEST_F(ExtensionBrowserTest, ReopenWindowsTakesNoAnswerOfTheWrongShapeForOpened) {
    const std::vector<json> answers{
        json{{"opened", 2}},
        json{{"windows", {{{"opened", {true}}}}}},                          // one window short
        json{{"windows", {{{"opened", {true}}}, {{"opened", {true, true}}}}}}, // flags not per address
    };
    for (const json& answer : answers) {
        auto fake = host([&](const json&) { return Answer::ok(answer); });
        const auto reopened = bridge->reopenWindows({{"https://a.example/", "https://b.example/"}, {"https://c.example/"}});
        ASSERT_EQ(reopened.size(), 2u);
        for (const ReopenedWindow& w : reopened) {
            EXPECT_EQ(std::count(w.opened.begin(), w.opened.end(), true), 0) << answer;
            ASSERT_TRUE(w.failure.has_value()) << answer;
            EXPECT_EQ(*w.failure, BrowserError::scriptFailed(-2700, "Die Antwort des Browsers ist unlesbar.")) << answer;
        }
    }
}

TEST_F(ExtensionBrowserTest, FailuresBecomeTheBridgesErrors) {
    struct Case {
        const char* name;
        Answer answer;
        BrowserError expected;
    };
    const std::vector<Case> cases{
        {"refused", Answer::error("refused", "unknown op"), BrowserError::permissionDenied()},
        {"host gave up on a silent browser", Answer::error("timedOut", "the browser did not answer"),
         BrowserError::scriptFailed(-1712, "Keine Antwort innert 120 s.")},
        {"browser call failed", Answer::error("failed", "No window with id: 4."),
         BrowserError::scriptFailed(-2700, "Der Browser meldet: No window with id: 4.")},
        {"disconnect in the middle", Answer::hangUp(),
         BrowserError::scriptFailed(-2700, "Die Verbindung zum Browser ist abgebrochen.")},
        {"reply without ok", Answer::raw(json{{"result", json::object()}}),
         BrowserError::scriptFailed(-2700, "Die Antwort des Browsers ist unlesbar.")},
        {"result of the wrong shape", Answer::ok(json{{"windows", "many"}}),
         BrowserError::scriptFailed(-2700, "Die Antwort des Browsers ist unlesbar.")},
    };
    for (const Case& c : cases) {
        auto fake = host([&](const json&) { return c.answer; });
        EXPECT_EQ(errorOf([&] { bridge->snapshotWindows(); }), c.expected) << c.name;
    }
}

TEST_F(ExtensionBrowserTest, SlowAnswerEndsInTheTimeOut) {
    engine->setTimeout(std::chrono::milliseconds(100));
    auto fake = host([](const json&) { return Answer::silence(); });
    EXPECT_EQ(errorOf([&] { bridge->countTabs(); }), BrowserError::scriptFailed(-1712, "Keine Antwort innert 1 s."));
}

TEST_F(ExtensionBrowserTest, AnswersToOtherRequestsAreNotTakenForTheOwn) {
    auto fake = host([](const json& request) {
        return Answer::raw(json{{"id", request["id"].get<int>() + 100}, {"ok", true}, {"result", json::object()}});
    });
    engine->setTimeout(std::chrono::milliseconds(100));
    EXPECT_EQ(errorOf([&] { bridge->countTabs(); }).kind(), BrowserError::Kind::scriptFailed);
}

TEST_F(ExtensionBrowserTest, NoHostMeansNotRunningAndStaleSocketsGo) {
    EXPECT_FALSE(bridge->isBrowserRunning());
    EXPECT_EQ(errorOf([&] { bridge->countTabs(); }), BrowserError::notRunning());
    // reopen makes no running check; its own failure maps to the same error.
    EXPECT_EQ(errorOf([&] { bridge->reopen({"https://a.example/"}, true); }), BrowserError::notRunning());

    { host([](const json&) { return Answer::ok(json::object()); }, "firefox-2.socket"); } // ended, file left
    ASSERT_TRUE(fs::exists(folder / "firefox-2.socket"));
    EXPECT_FALSE(bridge->isBrowserRunning());
    EXPECT_FALSE(fs::exists(folder / "firefox-2.socket")) << "a socket nobody listens on is removed";
    EXPECT_FALSE(fs::exists(localsocket::lockPathOf(folder / "firefox-2.socket")));
}

// A host's socket may refuse a connection while its host lives: between its bind and its listen, or
// while it ends. The host holds the socket's lock all that time, and such a socket stays.
TEST_F(ExtensionBrowserTest, ASocketThatRefusesStaysWhileItsHostHoldsItsLock) {
    const fs::path path = folder / "chromium-7.socket";
    const localsocket::Descriptor lock(::open(localsocket::lockPathOf(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    const localsocket::Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    EXPECT_FALSE(bridge->isBrowserRunning());
    EXPECT_TRUE(fs::exists(path)) << "the socket of a host that is about to listen is kept";
    ASSERT_EQ(::listen(socket.get(), 4), 0);
    EXPECT_TRUE(bridge->isBrowserRunning());
    EXPECT_EQ(bridge->browserName(), "Chromium");
}

TEST_F(ExtensionBrowserTest, NewestHostThatAcceptsIsUsed) {
    auto older = host([](const json&) { return Answer::ok(json{{"tabs", 1}, {"windows", 1}}); }, "chromium-1.socket");
    // Make the first socket clearly older than the second.
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(folder / "chromium-1.socket", past);
    auto newer = host([](const json&) { return Answer::ok(json{{"tabs", 2}, {"windows", 1}}); }, "firefox-9.socket");
    EXPECT_EQ(bridge->countTabs().tabs, 2);
    EXPECT_EQ(bridge->browserName(), "Firefox");
    newer.reset(); // its host ends; the older one takes over
    EXPECT_EQ(bridge->countTabs().tabs, 1);
    EXPECT_EQ(bridge->browserName(), "Chromium");
    older.reset();
    EXPECT_FALSE(bridge->isBrowserRunning());
    EXPECT_EQ(bridge->browserName(), "") << "no host answers, so no name";
}

TEST_F(ExtensionBrowserTest, ErrorsNameTheBrowserWhoseHostAnswered) {
    auto fake = host([](const json&) { return Answer::error("refused", "unknown op"); }, "firefox-3.socket");
    EXPECT_EQ(errorOf([&] { bridge->countTabs(); }).errorDescription(),
              BrowserError::permissionDenied("Firefox").errorDescription());
    auto unnamed = host([](const json&) { return Answer::error("failed", "kaputt"); }, "browser-4.socket");
    fs::last_write_time(folder / "firefox-3.socket", fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_EQ(errorOf([&] { bridge->countTabs(); }).errorDescription(),
              BrowserError::scriptFailed(-2700, "Der Browser meldet: kaputt").errorDescription());
}

TEST_F(ExtensionBrowserTest, FolderOpenToOthersIsNotTrusted) {
    auto fake = host([](const json&) { return Answer::ok(json{{"tabs", 1}, {"windows", 1}}); });
    ::chmod(folder.c_str(), 0777);
    EXPECT_FALSE(bridge->isBrowserRunning());
    EXPECT_EQ(errorOf([&] { bridge->countTabs(); }), BrowserError::notRunning());
    ::chmod(folder.c_str(), 0700);
    EXPECT_TRUE(bridge->isBrowserRunning());
}

// The engine answers for the browser only: asked about another program, it says that one is not
// running and asks no host.
TEST_F(ExtensionBrowserTest, OnlyTheBrowserCountsAsRunning) {
    auto fake = host([](const json&) { return Answer::ok(json::object()); });
    EXPECT_FALSE(engine->isRunning("org.mozilla.firefox"));
    EXPECT_TRUE(engine->isRunning(ExtensionBrowser::browserID));
    EXPECT_TRUE(fake->requests().empty());
}

// A browser that keeps saying it is at work is waited for however long the work takes; only
// silence longer than the time-out ends the wait.
TEST_F(ExtensionBrowserTest, ABrowserAtWorkIsWaitedForPastTheTimeOut) {
    engine->setTimeout(std::chrono::seconds(3));
    auto fake = host([](const json&) {
        return Answer::working(Answer::ok(json{{"tabs", 300}, {"windows", 3}}), 25, std::chrono::milliseconds(200));
    });
    EXPECT_EQ(bridge->countTabs(), (BrowserTabCount{300, 3}));
}

// Requests never carry more than the extension takes: addresses by count and by bytes, tab ids by
// count, with the counts of the one contract the extension reads as well.
TEST_F(ExtensionBrowserTest, ReopenAndCloseSplitByTheLinksCountsAndBytes) {
    const browserlink::LinkLimits& limits = browserlink::linkLimits();
    const std::size_t tabCount = limits.maxTabIdsPerRequest + 5;
    json tabs = json::array();
    std::set<std::string> saved;
    for (std::size_t i = 0; i < tabCount; ++i) {
        tabs.push_back(tab(static_cast<std::int64_t>(i) + 1, "https://a.example/" + std::to_string(i)));
        saved.insert("https://a.example/" + std::to_string(i));
    }
    auto fake = browserWith(json::array({window(1, tabs)}));

    std::vector<std::string> urls;
    for (std::size_t i = 0; i < 2 * limits.maxUrlsPerRequest + 7; ++i) urls.push_back("https://s.example/" + std::to_string(i));
    bridge->reopen(urls, true);
    for (const json& request : fake->requests()) EXPECT_LE(addressesSent({request}).size(), limits.maxUrlsPerRequest);
    EXPECT_EQ(fake->requests().size(), 3u);
    EXPECT_EQ(addressesSent(fake->requests()), urls);

    EXPECT_EQ(bridge->closeTabs(saved, {}), static_cast<std::int32_t>(tabCount));
    std::size_t ids = 0, closes = 0;
    for (const json& request : fake->requests()) {
        if (request["op"] != "close") continue;
        ++closes;
        EXPECT_LE(request["tabIds"].size(), limits.maxTabIdsPerRequest);
        ids += request["tabIds"].size();
    }
    EXPECT_EQ(closes, 2u);
    EXPECT_EQ(ids, tabCount);
}

// With no host to reach, the user reads what is missing and the one step that fixes it.
TEST_F(ExtensionBrowserTest, NoHostSaysWhatIsMissing) {
    const fs::path manifest = dir / "manifests" / "com.kobalind.browser.json";
    const fs::path processes = dir / "proc";
    fs::create_directories(processes);
    engine->setSurroundings({{manifest}, processes});
    const auto shown = [&] { return errorOf([&] { bridge->countTabs(); }).errorDescription(); };

    EXPECT_NE(shown().find("kobalind-cli browser install"), std::string::npos) << shown();
    EXPECT_NE(shown().find("nicht eingerichtet"), std::string::npos) << shown();

    fs::create_directories(manifest.parent_path());
    test::writeFile(manifest, "{}");
    EXPECT_NE(shown().find("Kein Browser mit der Kobalind-Erweiterung ist geöffnet"), std::string::npos) << shown();

    fs::create_directories(processes / "4242");
    test::writeFile(processes / "4242" / "comm", "chromium\n");
    EXPECT_NE(shown().find("Chromium ist geöffnet, aber die Kobalind-Erweiterung ist nicht verbunden"), std::string::npos)
        << shown();
    // reopen asks no running check first; its failure says the same.
    EXPECT_EQ(errorOf([&] { bridge->reopen({"https://a.example/"}, true); }).errorDescription(), shown());
}

// Which process counts as a browser the user has open, for the sentence above: a browser's main
// process with a window, by its name and its arguments (NUL-separated, as the kernel lists them).
TEST(RunningBrowserTest, OnlyABrowsersMainProcessWithAWindowCounts) {
    struct Case {
        const char* what;
        const char* comm;
        std::optional<std::string> cmdline; // none: the process table has no argument list
        std::optional<std::string> browser;
    };
    using namespace std::string_literals;
    const std::vector<Case> cases = {
        {"Chromium as the user starts it", "chromium\n", "/usr/lib/chromium/chromium\0--profile-directory=Default\0"s, "Chromium"},
        {"Firefox ESR", "firefox-esr\n", "/usr/lib/firefox-esr/firefox-esr\0"s, "Firefox"},
        {"Google Chrome", "chrome\n", "/opt/google/chrome/chrome\0"s, "Google Chrome"},
        {"no argument list to read", "chromium\n", std::nullopt, "Chromium"},
        {"a renderer of a browser", "chromium\n", "/usr/lib/chromium/chromium\0--type=renderer\0--lang=de\0"s, std::nullopt},
        {"a zygote of a headless browser", "chromium\n", "/usr/lib/chromium/chromium\0--type=zygote\0--headless\0"s, std::nullopt},
        {"headless Chromium", "chromium\n", "/usr/lib/chromium/chromium\0--headless\0--no-sandbox\0about:blank\0"s, std::nullopt},
        {"headless Chromium, new mode", "chromium\n", "/usr/lib/chromium/chromium\0--headless=new\0"s, std::nullopt},
        // Chromium rewrites its argument list into one line, spaces between the arguments.
        {"headless Chromium, rewritten", "chromium\n", "/usr/lib/chromium/chromium --load-extension --headless --no-sandbox\0"s, std::nullopt},
        {"a renderer, rewritten", "chromium\n", "/usr/lib/chromium/chromium --type=renderer --lang=de\0"s, std::nullopt},
        {"Chromium with a window, rewritten", "chromium\n", "/usr/lib/chromium/chromium --no-sandbox --user-data-dir=/home/a b\0"s, "Chromium"},
        {"headless Firefox", "firefox-esr\n", "/usr/lib/firefox-esr/firefox-esr\0--headless\0--profile\0/tmp/p\0"s, std::nullopt},
        {"headless Firefox, one dash", "firefox\n", "/usr/lib/firefox/firefox\0-headless\0"s, std::nullopt},
        {"an ended browser (zombie)", "chromium\n", ""s, std::nullopt},
        {"a page called --headless", "chromium\n", "/usr/lib/chromium/chromium\0https://a.example/--headless\0"s, "Chromium"},
        {"another program", "chromedriver\n", "/usr/bin/chromedriver\0"s, std::nullopt},
    };
    for (const Case& c : cases) {
        test::TempFolder folder;
        const fs::path process = folder.path() / "4242";
        fs::create_directories(process);
        test::writeFile(process / "comm", c.comm);
        if (c.cmdline) test::writeFile(process / "cmdline", *c.cmdline);
        EXPECT_EQ(browserlink::runningBrowser(folder.path()), c.browser) << c.what;
    }

    // A headless browser beside the user's own: the user's counts.
    test::TempFolder folder;
    for (const auto& [pid, cmdline] : {std::pair{"100", "/usr/lib/chromium/chromium\0--headless\0"s},
                                       std::pair{"200", "/usr/lib/firefox-esr/firefox-esr\0"s}}) {
        fs::create_directories(folder.path() / pid);
        test::writeFile(folder.path() / pid / "comm", pid == std::string("100") ? "chromium\n" : "firefox-esr\n");
        test::writeFile(folder.path() / pid / "cmdline", cmdline);
    }
    EXPECT_EQ(browserlink::runningBrowser(folder.path()), "Firefox");
}
