// Kobalind with the real browsers: Chromium and Firefox ESR run headless with the extension from
// the source tree; the extension starts `kobalind-cli browser-host` (installed for a private home
// by `kobalind-cli browser install`), and the core's bridge reaches the browser through that host.
// The pages come from a server on 127.0.0.1, and every other request ends at the same server in its
// role as proxy, so nothing leaves the machine.
//
// What counts is what a user sees: the tabs open in the browser before and after, and what the
// library file holds.

#include "HeadlessBrowser.h"
#include "LoopbackHttpServer.h"
#include "TempFolder.h"
#include "ZoneGuard.h"

#include <KobalindCore/System/CoreEnvironment.h>
#include <KobalindCore/Platform/ExtensionBrowser.h>
#include <KobalindCore/Platform/Workspace.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/UseCases/BrowserBridge.h>
#include <KobalindCore/UseCases/SleepRun.h>
#include <KobalindCore/UseCases/SleepSources.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace kobalind;
using namespace kobalind::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The bridge never needs the desktop here: addresses are opened through the extension.
class NoWorkspace : public Workspace {
public:
    bool knowsApplication(std::string_view) const override { return false; }
    void openWithApplication(const std::vector<std::string>&, std::string_view, bool) override {}
    void openWithDefaultHandler(const std::string&) override {}
};

struct Page {
    std::string path;
    std::string title;
    std::string sentence; // the page's text, which the sleep run must save
};

// Three browser windows of three pages. The mailbox is the pinned one: its address contains the
// pinned domain, written in capitals in the options, so it must stay open.
const std::vector<std::vector<Page>> windowsOfPages = {
    {{"/reise/lissabon", "Lissabon zu Fuss", "Die Altstadt von Lissabon liegt auf sieben Huegeln ueber dem Tejo."},
     {"/kamera/test", "Kamera Test", "Die neue Kamera liefert scharfe Bilder auch bei wenig Licht."},
     {"/postfach/eingang", "Postfach", "Du hast drei neue Nachrichten im Postfach erhalten."}},
    {{"/rezepte/risotto", "Risotto mit Pilzen", "Ein cremiges Risotto braucht Geduld und guten Reis."},
     {"/velo/route", "Veloroute am See", "Die Route fuehrt flach dem Ufer entlang bis nach Rapperswil."},
     {"/wetter/bern", "Wetter in Bern", "Morgen wird es in Bern sonnig bei zwoelf Grad."}},
    {{"/musik/jazz", "Jazz am Abend", "Das Trio spielt jeden Freitag im kleinen Keller an der Aare."},
     {"/buecher/roman", "Ein neuer Roman", "Der Roman erzaehlt von einer Familie in den Bergen."},
     {"/garten/tomaten", "Tomaten im Garten", "Tomaten brauchen viel Sonne und regelmaessig Wasser."}},
};
const std::string pinnedDomain = "POSTFACH";

std::string pageHtml(const Page& page) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + page.title + "</title></head><body><p>" +
           page.sentence + "</p></body></html>";
}

// One client of the host's socket, speaking its framing directly: for requests the core's engine
// never sends.
class HostClient {
public:
    explicit HostClient(const fs::path& socketPath) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~HostClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // Sends one request and returns the reply, or null when none came within the limit.
    json ask(const json& request, std::chrono::milliseconds limit = 10s) {
        const std::string body = request.dump();
        const std::uint32_t length = static_cast<std::uint32_t>(body.size());
        std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
        frame += body;
        if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return nullptr;
        for (;;) {
            std::string head = receive(sizeof length, limit);
            if (head.size() != sizeof length) return nullptr;
            std::uint32_t replyLength = 0;
            std::memcpy(&replyLength, head.data(), sizeof replyLength);
            const std::string reply = receive(replyLength, limit);
            if (reply.size() != replyLength) return nullptr;
            json parsed = json::parse(reply, nullptr, false);
            // The extension reports a request at work before it answers.
            if (!parsed.is_object() || parsed.value("type", "") != "progress") return parsed;
        }
    }

private:
    std::string receive(std::size_t count, std::chrono::milliseconds limit) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    int fd_ = -1;
};

class BrowserEndToEnd : public ::testing::TestWithParam<HeadlessBrowser::Kind> {
protected:
    void SetUp() override {
        ASSERT_TRUE(HeadlessBrowser::executable(GetParam()))
            << HeadlessBrowser::name(GetParam()) << " is missing: scripts/install-deps.sh installs it";
        CoreEnvironment::set({.languageModelOff = true});
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) previousRuntimeDir_ = old;
        fs::create_directories(runtimeDir);
        fs::permissions(runtimeDir, fs::perms::owner_all, fs::perm_options::replace);
        // The engine in this process looks for the host's socket where the host puts it.
        ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);

        for (const auto& window : windowsOfPages) {
            for (const Page& page : window) {
                server.route(page.path, [html = pageHtml(page)](const HttpRequest&) { return HttpResponse::html(html); });
            }
        }

        HeadlessBrowser::Setup setup{home, runtimeDir, server.port(), KOBALIND_EXTENSION_DIR, extraArguments(),
                                     helperExtensions()};
        fs::create_directories(home);
        installHost(setup);
        browser = std::make_unique<HeadlessBrowser>(GetParam(), setup);
        bridge = makeBridge();
        ASSERT_TRUE(waitUntil([&] { return bridge->isBrowserRunning(); }, 60s))
            << "the extension never reached the host\n" << browser->logTail();
    }

    virtual std::vector<std::string> extraArguments() const { return {}; }
    virtual std::vector<fs::path> helperExtensions() const { return {}; }

    void TearDown() override {
        if (browser) browser->stop();
        CoreEnvironment::reset();
        if (previousRuntimeDir_) ::setenv("XDG_RUNTIME_DIR", previousRuntimeDir_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }

    // What a user does once: install the host for their account. Here the account is the private
    // home, and the manifest must land where the browser reads it.
    void installHost(const HeadlessBrowser::Setup& setup) {
        std::string output;
        ASSERT_EQ(HeadlessBrowser::installHost(KOBALIND_CLI_PATH, setup, &output), 0) << output;
        const fs::path manifest = HeadlessBrowser::hostManifest(GetParam(), setup);
        ASSERT_TRUE(fs::exists(manifest)) << output;
        const json parsed = json::parse(readFile(manifest));
        // The browser starts exactly this program, by its absolute path.
        const std::string program = parsed.at("path");
        EXPECT_TRUE(fs::path(program).is_absolute()) << program;
        EXPECT_TRUE(fs::equivalent(program, KOBALIND_CLI_PATH)) << program;
    }

    // The bridge as the app builds it for a real browser: the extension's engine, which finds the
    // host through XDG_RUNTIME_DIR, with the app's own time-out: the extension reports a request at
    // work, so only a browser that stopped answering runs into it, however busy the machine is.
    std::shared_ptr<BrowserBridge> makeBridge() {
        auto engine = std::make_shared<ExtensionBrowser>();
        return std::make_shared<BrowserBridge>(engine, engine, std::make_shared<NoWorkspace>());
    }

    // The open tabs that the bridge reports, address by address, across every window.
    std::map<std::string, std::string> openPages() {
        std::map<std::string, std::string> out;
        for (const BrowserWindow& w : bridge->snapshotWindows()) {
            for (const BrowserTab& t : w.tabs) out[t.url] = t.title;
        }
        return out;
    }

    // Waits until every given page is open and loaded (its title shows).
    bool waitForPages(const std::vector<Page>& pages) {
        return waitUntil(
            [&] {
                const auto open = openPages();
                return std::all_of(pages.begin(), pages.end(), [&](const Page& p) {
                    const auto it = open.find(server.url(p.path));
                    return it != open.end() && it->second == p.title;
                });
            },
            30s);
    }

    // The socket of the host the browser started, the newest when there are several.
    std::optional<fs::path> hostSocket() const {
        std::optional<fs::path> newest;
        fs::file_time_type newestTime{};
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(runtimeDir / "kobalind-browsers", ec)) {
            if (entry.path().extension() != ".socket") continue;
            const auto time = entry.last_write_time(ec);
            if (!newest || time > newestTime) {
                newest = entry.path();
                newestTime = time;
            }
        }
        return newest;
    }

    TempFolder dir;
    fs::path home = dir / "home";
    fs::path runtimeDir = dir / "run";
    LibraryStore store{dir / "library.json"};
    ZoneGuard zone{"Europe/Zurich"};
    LoopbackHttpServer server;
    std::unique_ptr<HeadlessBrowser> browser;
    std::shared_ptr<BrowserBridge> bridge;

private:
    std::optional<std::string> previousRuntimeDir_;
};

std::string paramName(const ::testing::TestParamInfo<HeadlessBrowser::Kind>& info) {
    return HeadlessBrowser::name(info.param);
}

// One sleep run as the app makes it, the library's jobs run on the run's thread, and every save on
// disk before the result is looked at.
SleepRun::Result sleepRun(const std::shared_ptr<BrowserBridge>& bridge, Library& library, const SleepOptions& options) {
    SleepRun run(std::make_shared<Embedder>(false), SleepSources::browser(bridge),
                 [&](const std::function<void(Library&)>& job) {
                     job(library);
                     return true;
                 },
                 options);
    SleepRun::Result result = run.run(std::stop_token{});
    library.flush();
    return result;
}

} // namespace

TEST_P(BrowserEndToEnd, SleepRunSavesEveryTabWithItsTextClosesThemAndReopenBringsThemBack) {
    std::vector<Page> all;
    for (const auto& window : windowsOfPages) {
        std::vector<std::string> urls;
        for (const Page& p : window) urls.push_back(server.url(p.path));
        bridge->reopen(urls, true);
        all.insert(all.end(), window.begin(), window.end());
    }
    ASSERT_TRUE(waitForPages(all)) << browser->logTail();
    const BrowserTabCount before = bridge->countTabs();

    Library library{LibraryStore{store.fileURL()}};
    SleepOptions options;
    options.keepPinned = true;
    options.pinnedDomains = {pinnedDomain};
    const SleepRun::Result result = sleepRun(bridge, library, options);

    ASSERT_TRUE(std::holds_alternative<SleepStage::Done>(result.stage.value)) << result.stage.label();
    // Every page was read once, in the window it was open in.
    const LibraryData saved = store.load();
    ASSERT_EQ(saved.tabs.size(), all.size());
    std::map<std::string, const SavedTab*> byUrl;
    for (const SavedTab& tab : saved.tabs) byUrl[tab.url] = &tab;
    for (const Page& page : all) {
        SCOPED_TRACE(page.path);
        ASSERT_TRUE(byUrl.count(server.url(page.path)));
        const SavedTab& tab = *byUrl[server.url(page.path)];
        EXPECT_EQ(tab.title, page.title);
        EXPECT_NE(tab.text.find(page.sentence), std::string::npos) << tab.text;
    }
    ASSERT_EQ(saved.windows.size(), windowsOfPages.size());
    for (const auto& window : windowsOfPages) {
        // The three pages of one browser window form one saved group.
        const Uuid group = byUrl[server.url(window.front().path)]->windowId;
        for (const Page& p : window) EXPECT_EQ(byUrl[server.url(p.path)]->windowId, group) << p.path;
    }

    // Exactly the saved tabs closed; the pinned mailbox and the start page stay.
    ASSERT_TRUE(result.closed);
    EXPECT_EQ(*result.closed, static_cast<std::int64_t>(all.size() - 1));
    const auto open = openPages();
    EXPECT_EQ(open, (std::map<std::string, std::string>{{server.url("/postfach/eingang"), "Postfach"}}));
    // Counted straight after the run: the two windows that lost every tab are gone already.
    const BrowserTabCount after = bridge->countTabs();
    EXPECT_EQ(after.tabs, before.tabs - static_cast<std::int32_t>(all.size() - 1));
    EXPECT_EQ(after.windows, before.windows - 2);

    // Reopening the closed tabs puts them back together in one new window, in library order.
    std::vector<std::string> closedUrls;
    for (const SavedTab& tab : saved.tabs) {
        if (tab.url != server.url("/postfach/eingang")) closedUrls.push_back(tab.url);
    }
    bridge->reopen(closedUrls, true);
    ASSERT_TRUE(waitForPages(all)) << browser->logTail();
    const auto windows = bridge->snapshotWindows();
    const auto reopened = std::find_if(windows.begin(), windows.end(), [&](const BrowserWindow& w) {
        std::vector<std::string> urls;
        for (const BrowserTab& t : w.tabs) urls.push_back(t.url);
        return urls == closedUrls;
    });
    EXPECT_NE(reopened, windows.end());
    EXPECT_EQ(bridge->countTabs().windows, after.windows + 1);

    // The windows as they were, each in a new window of its own, with one call; a window of an
    // address the browser is not asked to open says it opened nothing.
    std::vector<std::vector<std::string>> groups;
    for (const auto& window : windowsOfPages) {
        groups.emplace_back();
        for (const Page& p : window) groups.back().push_back(server.url(p.path));
    }
    groups.push_back({"file:///etc/passwd"});
    const std::vector<ReopenedWindow> answered = bridge->reopenWindows(groups);
    ASSERT_EQ(answered.size(), groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answered[i].opened, std::vector<bool>(groups[i].size(), i + 1 < groups.size()));
        EXPECT_FALSE(answered[i].failure.has_value()) << answered[i].failure->errorDescription();
    }
    // A new tab shows its address once the browser starts loading it.
    const auto allBack = [&] {
        const auto regrouped = bridge->snapshotWindows();
        return std::all_of(groups.begin(), groups.end() - 1, [&](const std::vector<std::string>& group) {
            return std::any_of(regrouped.begin(), regrouped.end(), [&](const BrowserWindow& w) {
                std::vector<std::string> urls;
                for (const BrowserTab& t : w.tabs) urls.push_back(t.url);
                return urls == group;
            });
        });
    };
    EXPECT_TRUE(waitUntil(allBack, 30s)) << "the windows did not come back as they were\n" << browser->logTail();
    EXPECT_EQ(bridge->countTabs().windows, after.windows + 1 + static_cast<std::int32_t>(windowsOfPages.size()));
}

// Pages still loading their first page when the run reads them (the server holds back its answer
// until it stops), beside the browser's own start page: every tab the run does not close is one the
// result says stays open, as the browser itself counts them afterwards. A loading tab is either
// saved by the address it is loading, and closed, or left open and counted.
TEST_P(BrowserEndToEnd, TheResultCountsEveryTabTheBrowserKeepsOpenPagesStillLoadingIncluded) {
    server.setFallback([this](const HttpRequest& request) {
        if (request.path.rfind("/langsam/", 0) == 0) server.sleepUnlessStopped(std::chrono::minutes(30));
        return HttpResponse::html("<!doctype html><html><head><meta charset=\"utf-8\"><title>Seite " + request.path +
                                  "</title></head><body><p>Ein kurzer Satz.</p></body></html>");
    });
    const std::vector<Page> loaded = {windowsOfPages[1][0], windowsOfPages[1][1]};
    bridge->reopen({server.url(loaded[0].path), server.url(loaded[1].path)}, true);
    ASSERT_TRUE(waitForPages(loaded)) << browser->logTail();
    std::vector<std::string> slow;
    for (int i = 0; i < 4; ++i) slow.push_back(server.url("/langsam/" + std::to_string(i)));
    bridge->reopen(slow, true);
    // The browser has asked for every slow page: they are loading now, and stay so.
    const auto asked = [&] {
        std::set<std::string> paths;
        for (const HttpRequest& r : server.requests()) paths.insert(r.path);
        return std::all_of(slow.begin(), slow.end(), [&](const std::string& url) {
            return paths.count(url.substr(url.find('/', std::string("http://").size())));
        });
    };
    ASSERT_TRUE(waitUntil(asked, 60s)) << browser->logTail();
    const BrowserTabCount before = bridge->countTabs();

    Library library{LibraryStore{store.fileURL()}};
    SleepOptions options;
    options.saveContent = false; // the slow pages would hold the run's downloads
    const SleepRun::Result result = sleepRun(bridge, library, options);
    ASSERT_TRUE(std::holds_alternative<SleepStage::Done>(result.stage.value)) << result.stage.label();

    // What the result says stays open is what the browser has open.
    const std::string label = result.stage.label();
    std::int64_t saidOpen = 0;
    if (const auto at = label.find(". 1 Tab bleibt offen"); at != std::string::npos) saidOpen = 1;
    else if (const auto many = label.find(" Tabs bleiben offen"); many != std::string::npos) {
        const auto start = label.rfind(". ", many) + 2;
        saidOpen = std::stoll(label.substr(start, many - start));
    }
    const BrowserTabCount after = bridge->countTabs();
    EXPECT_EQ(saidOpen, after.tabs) << label;
    EXPECT_GE(after.tabs, 1) << "the start page stays";

    std::set<std::string> saved;
    for (const SavedTab& tab : store.load().tabs) saved.insert(tab.url);
    for (const Page& p : loaded) EXPECT_TRUE(saved.count(server.url(p.path))) << p.path;
    // A loading tab saved by its address is closed; one the run could not read stays, counted above.
    std::size_t savedSlow = 0;
    for (const std::string& url : slow) savedSlow += saved.count(url);
    ASSERT_TRUE(result.closed);
    EXPECT_EQ(*result.closed, static_cast<std::int64_t>(loaded.size() + savedSlow)) << label;
    EXPECT_EQ(after.tabs + *result.closed, before.tabs) << label;
    RecordProperty("loadingPagesSaved", static_cast<int>(savedSlow));
    std::printf("%s: %zu of %zu loading pages saved; \"%s\"; the browser counts %d tabs\n",
                HeadlessBrowser::name(GetParam()).c_str(), savedSlow, slow.size(), label.c_str(), after.tabs);
}

// Requests the core never sends, straight to the host's socket: the extension answers only the
// four kinds of request in their exact shape, opens only web addresses, skips tabs that are gone,
// and comes back with a new host when its host ends.
TEST_P(BrowserEndToEnd, ExtensionRefusesMalformedRequestsOpensOnlyWebAddressesAndReconnects) {
    const auto socket = hostSocket();
    ASSERT_TRUE(socket);
    const std::string browserName = GetParam() == HeadlessBrowser::Kind::chromium ? "chromium" : "firefox";
    EXPECT_EQ(socket->filename().string().rfind(browserName + "-", 0), 0u) << *socket;
    auto client = std::make_unique<HostClient>(*socket);
    ASSERT_TRUE(client->connected());

    const std::string page = server.url("/reise/lissabon");
    const std::vector<json> malformed = {
        {{"id", 1}, {"op", "exec"}},
        {{"id", 2}, {"op", "open"}, {"urls", json::array({page})}, {"newWindow", true}},
        {{"id", 3}, {"op", "open"}, {"windows", {{{"urls", page}, {"into", "new"}}}}},
        {{"id", 4}, {"op", "open"}, {"windows", {{{"urls", json::array({page})}, {"into", "behind"}}}}},
        {{"id", 5}, {"op", "open"}, {"windows", {{{"urls", json::array({page, 7})}, {"into", "front"}}}}},
        {{"id", 6}, {"op", "close"}, {"tabIds", json::array({"1"})}},
        {{"id", 7}, {"op", "close"}, {"tabIds", json::array({1.5})}},
    };
    for (const json& request : malformed) {
        SCOPED_TRACE(request.dump());
        const json reply = client->ask(request);
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(reply.value("ok", true), false);
        EXPECT_EQ(reply.value("error", ""), "refused");
        EXPECT_EQ(reply.value("id", json()), request.at("id"));
    }

    // Script, data and file addresses are never opened; the web page beside them is.
    const json opened = client->ask(
        {{"id", 20},
         {"op", "open"},
         {"windows",
          {{{"urls", json::array({"javascript:alert(1)", " JavaScript:alert(2)", "data:text/html,<b>x</b>", "file:///etc/passwd", page})},
            {"into", "new"}}}}});
    ASSERT_TRUE(opened.is_object()) << opened;
    EXPECT_EQ(opened.at("result").at("windows").at(0).at("opened"), json::array({false, false, false, false, true})) << opened;
    ASSERT_TRUE(waitForPages({windowsOfPages[0][0]})) << browser->logTail();
    const json listed = client->ask({{"id", 21}, {"op", "list"}});
    std::optional<std::int64_t> pageTab;
    for (const json& w : listed.at("result").at("windows")) {
        for (const json& t : w.at("tabs")) {
            const std::string url = t.at("url");
            EXPECT_TRUE(url.rfind("http://127.0.0.1:", 0) == 0 || url == "about:blank") << url;
            if (url == page) pageTab = t.at("id").get<std::int64_t>();
        }
    }
    ASSERT_TRUE(pageTab);

    // A tab that is gone is skipped, not an error.
    const json closed = client->ask({{"id", 22}, {"op", "close"}, {"tabIds", json::array({*pageTab, 2'000'000'000})}});
    EXPECT_EQ(closed.at("result").value("closed", -1), 1) << closed;
    EXPECT_FALSE(openPages().count(page));

    // The host ends (as when it crashes): the extension starts a new one, and the bridge works again.
    const std::string name = socket->stem().string();
    const pid_t hostPid = static_cast<pid_t>(std::stol(name.substr(name.rfind('-') + 1)));
    client.reset();
    ASSERT_EQ(::kill(hostPid, SIGKILL), 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto next = hostSocket();
            return next && *next != *socket && bridge->isBrowserRunning();
        },
        60s))
        << browser->logTail();
    EXPECT_GE(bridge->countTabs().tabs, 1);
}

// Tabs the user pinned in the browser, and a tab no browser call can open again (another
// extension's own page): a sleep run with "keep pinned tabs open" saves the rest and closes only
// those, and says how many stayed open.
class BrowserWithUserTabs : public BrowserEndToEnd {
protected:
    // The helper pins every tab with "/angepinnt/" in its path and opens its own page once.
    std::vector<fs::path> helperExtensions() const override { return {KOBALIND_TEST_HELPER_DIR}; }
};

TEST_P(BrowserWithUserTabs, SleepRunLeavesPinnedTabsAndTabsThatCannotComeBackOpen) {
    const Page calendar{"/angepinnt/kalender", "Kalender", "Am Dienstag ist die Sitzung im grossen Saal."};
    server.route(calendar.path, [html = pageHtml(calendar)](const HttpRequest&) { return HttpResponse::html(html); });
    const std::vector<Page> others = {windowsOfPages[0][0], windowsOfPages[0][1]};
    bridge->reopen({server.url(calendar.path), server.url(others[0].path), server.url(others[1].path)}, true);

    const auto isHelperPage = [](const std::string& url) {
        return url.rfind("chrome-extension://", 0) == 0 || url.rfind("moz-extension://", 0) == 0;
    };
    std::string helperPage;
    const bool ready = waitUntil(
        [&] {
            bool pinned = false, loaded = true;
            helperPage.clear();
            std::map<std::string, std::string> titles;
            for (const BrowserWindow& w : bridge->snapshotWindows())
                for (const BrowserTab& t : w.tabs) {
                    titles[t.url] = t.title;
                    if (t.url == server.url(calendar.path)) pinned = t.pinned && t.title == calendar.title;
                    if (isHelperPage(t.url)) helperPage = t.url;
                }
            for (const Page& p : others) loaded = loaded && titles[server.url(p.path)] == p.title;
            return pinned && loaded && !helperPage.empty();
        },
        60s);
    ASSERT_TRUE(ready) << "the calendar was not pinned or the helper's page not open\n" << browser->logTail();

    Library library{LibraryStore{store.fileURL()}};
    SleepOptions options;
    options.keepPinned = true;
    const SleepRun::Result result = sleepRun(bridge, library, options);

    ASSERT_TRUE(std::holds_alternative<SleepStage::Done>(result.stage.value)) << result.stage.label();
    ASSERT_TRUE(result.closed);
    EXPECT_EQ(*result.closed, 2);
    const auto open = openPages();
    EXPECT_TRUE(open.count(server.url(calendar.path))) << "the pinned tab was closed";
    EXPECT_TRUE(open.count(helperPage)) << "the tab that cannot be opened again was closed";
    for (const Page& p : others) EXPECT_FALSE(open.count(server.url(p.path))) << p.path << " is still open";
    std::set<std::string> saved;
    for (const SavedTab& tab : store.load().tabs) saved.insert(tab.url);
    for (const Page& p : others) EXPECT_TRUE(saved.count(server.url(p.path))) << p.path << " was not saved";
}

INSTANTIATE_TEST_SUITE_P(RealBrowsers, BrowserWithUserTabs,
                         ::testing::Values(HeadlessBrowser::Kind::chromium, HeadlessBrowser::Kind::firefox), paramName);

// Hundreds of tabs, read while they are still loading, saved and closed by one sleep run with the
// app's own time-out: a browser that is at work never runs into it. One browser is enough here.
class BrowserAtScale : public BrowserEndToEnd {
protected:
    // Hundreds of pages of one site: a few renderer processes share them, as the browser does for a
    // user with many tabs.
    std::vector<std::string> extraArguments() const override { return {"--renderer-process-limit=4"}; }
};

TEST_P(BrowserAtScale, ThreeHundredTabsStillLoadingSleepWithoutATimeOut) {
    constexpr int windows = 6;
    constexpr int tabsPerWindow = 50;
    server.setFallback([](const HttpRequest& request) {
        return HttpResponse::html("<!doctype html><html><head><meta charset=\"utf-8\"><title>Seite " + request.path +
                                  "</title></head><body><p>Auf der Seite " + request.path +
                                  " steht ein kurzer Satz zum Lesen.</p></body></html>");
    });
    std::set<std::string> opened;
    for (int w = 0; w < windows; ++w) {
        std::vector<std::string> urls;
        for (int t = 0; t < tabsPerWindow; ++t) urls.push_back(server.url("/w" + std::to_string(w) + "/t" + std::to_string(t)));
        bridge->reopen(urls, true);
        opened.insert(urls.begin(), urls.end());
    }
    // Straight away, while most of them are loading.
    std::set<std::string> listed;
    for (const BrowserWindow& w : bridge->snapshotWindows())
        for (const BrowserTab& t : w.tabs) listed.insert(t.url);
    EXPECT_TRUE(std::includes(listed.begin(), listed.end(), opened.begin(), opened.end()))
        << listed.size() << " of " << opened.size() << " listed";

    Library library{LibraryStore{store.fileURL()}};
    const SleepRun::Result result = sleepRun(bridge, library, SleepOptions{});

    ASSERT_TRUE(std::holds_alternative<SleepStage::Done>(result.stage.value)) << result.stage.label();
    std::set<std::string> saved;
    for (const SavedTab& tab : store.load().tabs) saved.insert(tab.url);
    EXPECT_EQ(saved, opened);
    ASSERT_TRUE(result.closed);
    EXPECT_EQ(*result.closed, static_cast<std::int64_t>(opened.size()));
    for (const auto& [url, title] : openPages()) EXPECT_FALSE(opened.count(url)) << url << " is still open";
}

INSTANTIATE_TEST_SUITE_P(RealBrowser, BrowserAtScale, ::testing::Values(HeadlessBrowser::Kind::chromium), paramName);

INSTANTIATE_TEST_SUITE_P(RealBrowsers, BrowserEndToEnd,
                         ::testing::Values(HeadlessBrowser::Kind::chromium, HeadlessBrowser::Kind::firefox), paramName);
