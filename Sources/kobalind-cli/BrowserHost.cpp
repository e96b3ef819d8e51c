#include "BrowserHost.h"

#include <KobalindCore/Platform/BrowserLink.h>
#include <KobalindCore/System/LocalSocket.h>
#include <KobalindCore/System/MessageFrame.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iostream>
#include <limits>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kobalind::cli {

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// Requests waiting for the browser, across all engines: more are answered "busy" at once, so that
// engines that keep asking cannot grow the host without end (each waits at most one request size).
constexpr std::size_t maxQueued = 32;
// Engines connected at once; more are turned away.
constexpr std::size_t maxClients = 64;
// How long the browser may stay silent on one request before its engine hears "timedOut" and the
// next request goes out. The extension reports a request at work once a heartbeat, so only a
// browser that stopped answering gets there.
std::chrono::milliseconds browserPatience(const CoreEnvironment& environment) {
    // Tests shorten it to see the time-out without waiting for it.
    if (const char* text = environment.browserHostPatience.c_str(); *text != '\0') {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end && *end == '\0' && value > 0) return std::chrono::milliseconds(value);
    }
    // Longer than the app waits itself, so that the app's own time-out speaks first.
    return std::chrono::seconds(90);
}

constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};
volatile std::sig_atomic_t stopSignal = 0;

extern "C" void onStopSignal(int) { stopSignal = 1; }

json refusal(const json& id, std::string message) {
    return json{{"id", id}, {"ok", false}, {"error", "refused"}, {"message", std::move(message)}};
}

json failure(const json& id, std::string error, std::string message) {
    return json{{"id", id}, {"ok", false}, {"error", std::move(error)}, {"message", std::move(message)}};
}

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The relay between the engines on the socket and the extension on standard input and output: one
// request at a time goes to the browser, in the order they came; every engine is read and written
// only when it is ready, so none can hold up the others.
class Relay {
  public:
    Relay(int input, int output, int listening, std::chrono::milliseconds patience)
        : input_(input), output_(output), listening_(listening), patience_(patience) {}

    // Until the browser closes standard input (0), breaks the protocol or is gone (1), or a stop
    // signal comes (0). The stop signals are held back except while the relay waits in ppoll, which
    // lets them in and returns: one that comes after the check below and before the wait is not lost
    // but ends that wait.
    int run() {
        if (!setNonBlocking(input_) || !setNonBlocking(listening_)) return 1;
        sigset_t stops;
        sigemptyset(&stops);
        for (int sig : stopSignals) sigaddset(&stops, sig);
        if (::pthread_sigmask(SIG_BLOCK, &stops, &waiting_) != 0) return 1;
        const int status = relay();
        ::pthread_sigmask(SIG_SETMASK, &waiting_, nullptr);
        return status;
    }

  private:
    int relay() {
        while (!stopSignal) {
            expireInFlight();
            if (!sendNext()) return 1;
            if (!waitForEvents()) return 1;
            if (const auto status = readBrowser()) return *status;
            acceptClients();
            serveClients();
        }
        return 0;
    }

    struct Client {
        localsocket::Descriptor fd;
        frame::Reader reader{browserlink::socketMessageLimit};
        std::string outbox;
        bool gone = false;
    };
    struct Pending {
        std::uint64_t client;
        json engineId;
        json request;
    };
    struct InFlight {
        std::int64_t hostId;
        std::uint64_t client;
        json engineId;
        std::chrono::milliseconds patience;
        Clock::time_point deadline;
    };

    void expireInFlight() {
        if (!inFlight_ || Clock::now() < inFlight_->deadline) return;
        reply(inFlight_->client, failure(inFlight_->engineId, "timedOut", "the browser did not answer"));
        inFlight_.reset();
    }

    // The next request goes out once the one before has its answer; false when the browser is gone.
    bool sendNext() {
        while (!inFlight_ && !queue_.empty()) {
            Pending next = std::move(queue_.front());
            queue_.pop_front();
            const std::int64_t hostId = ++nextHostId_;
            next.request["id"] = hostId;
            const std::string text = next.request.dump(-1, ' ', false, json::error_handler_t::replace);
            if (!frame::writeMessage(output_, text, browserlink::linkLimits().maxRequestBytes)) return false;
            const auto patience = browserlink::linkLimits().patienceFor(patience_, browserlink::tabsInRequest(next.request));
            inFlight_ = InFlight{hostId, next.client, std::move(next.engineId), patience, Clock::now() + patience};
        }
        return true;
    }

    bool waitForEvents() {
        polled_.assign({{input_, POLLIN, 0}, {listening_, POLLIN, 0}});
        for (const auto& [serial, client] : clients_)
            polled_.push_back({client.fd.get(), static_cast<short>(POLLIN | (client.outbox.empty() ? 0 : POLLOUT)), 0});
        timespec timeout{};
        if (inFlight_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(inFlight_->deadline - Clock::now()).count();
            const long long ms = std::clamp<long long>(left, 0, 60'000);
            timeout = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
        }
        if (::ppoll(polled_.data(), polled_.size(), inFlight_ ? &timeout : nullptr, &waiting_) >= 0) return true;
        for (pollfd& p : polled_) p.revents = 0;
        return errno == EINTR;
    }

    // An exit status when the host must end.
    std::optional<int> readBrowser() {
        if (!polled_[0].revents) return std::nullopt;
        const frame::Reader::Fill fill = browser_.fill(input_);
        for (std::optional<std::string> body; (body = browser_.next());) {
            json message = json::parse(*body, nullptr, false);
            if (!message.is_object()) return complain("unreadable message from the browser");
            fromBrowser(std::move(message));
        }
        if (browser_.tooLarge()) return complain("unreadable message from the browser");
        switch (fill) {
        case frame::Reader::Fill::data:
        case frame::Reader::Fill::wouldBlock: return std::nullopt;
        case frame::Reader::Fill::endOfInput:
            if (browser_.midMessage()) return complain("the browser ended inside a message");
            return 0;
        case frame::Reader::Fill::failed: return complain("reading from the browser failed");
        }
        return std::nullopt;
    }

    static int complain(const char* what) {
        std::cerr << "browser-host: " << what << '\n';
        return 1;
    }

    void fromBrowser(json message) {
        const auto id = message.find("id");
        if (!inFlight_ || id == message.end() || !id->is_number_integer() || id->get<std::int64_t>() != inFlight_->hostId)
            return; // a late answer or a message of its own: nobody waits for it
        message["id"] = inFlight_->engineId;
        if (message.value("type", json()) == "progress") {
            // Still at work: the request keeps its place, and its engine hears so.
            inFlight_->deadline = Clock::now() + inFlight_->patience;
            reply(inFlight_->client, json{{"id", inFlight_->engineId}, {"type", "progress"}});
            return;
        }
        const std::uint64_t client = inFlight_->client;
        inFlight_.reset();
        reply(client, message);
    }

    void acceptClients() {
        if (!(polled_[1].revents & POLLIN)) return;
        for (;;) {
            localsocket::Descriptor fd = localsocket::acceptSameUser(listening_);
            // None waiting, or another user's connection (closed already): poll tells when there is more.
            if (!fd) return;
            if (clients_.size() >= maxClients || !setNonBlocking(fd.get())) continue;
            Client client;
            client.fd = std::move(fd);
            clients_.emplace(++nextClient_, std::move(client));
        }
    }

    void serveClients() {
        for (std::size_t i = 2; i < polled_.size(); ++i) {
            if (!polled_[i].revents) continue;
            const auto it = std::find_if(clients_.begin(), clients_.end(),
                                         [&](const auto& c) { return c.second.fd.get() == polled_[i].fd; });
            if (it == clients_.end()) continue;
            if (polled_[i].revents & POLLOUT) flush(it->second);
            if (polled_[i].revents & (POLLIN | POLLHUP | POLLERR)) readClient(it->first, it->second);
        }
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (!it->second.gone) {
                ++it;
                continue;
            }
            const std::uint64_t serial = it->first;
            it = clients_.erase(it);
            // What a departed engine asked is dropped; an answer to it already on its way is too.
            std::erase_if(queue_, [serial](const Pending& p) { return p.client == serial; });
            // So is the request at the browser: the next goes out, and what the browser still says
            // of the dropped one (its reports of work, its answer) carries another id and is ignored.
            if (inFlight_ && inFlight_->client == serial) inFlight_.reset();
        }
    }

    void readClient(std::uint64_t serial, Client& client) {
        const frame::Reader::Fill fill = client.reader.fill(client.fd.get());
        for (std::optional<std::string> body; (body = client.reader.next());) take(serial, client, *body);
        if (client.reader.tooLarge()) {
            queueReply(client, failure(nullptr, "failed", "request too large"));
            flush(client);
            client.gone = true;
        }
        if (fill == frame::Reader::Fill::endOfInput || fill == frame::Reader::Fill::failed) client.gone = true;
    }

    void take(std::uint64_t serial, Client& client, const std::string& body) {
        const json message = json::parse(body, nullptr, false);
        if (!message.is_object()) {
            queueReply(client, refusal(nullptr, "a request is one JSON object"));
            return;
        }
        CheckedRequest checked = checkRequest(message);
        if (!checked.request) {
            queueReply(client, checked.refusal);
            return;
        }
        json engineId = (*checked.request)["id"];
        (*checked.request)["id"] = std::numeric_limits<std::int64_t>::max(); // the widest id the host gives
        const std::size_t size = checked.request->dump(-1, ' ', false, json::error_handler_t::replace).size();
        if (size > browserlink::linkLimits().maxRequestBytes) {
            queueReply(client, failure(engineId, "failed", "request too large for the browser"));
            return;
        }
        if (queue_.size() >= maxQueued) {
            queueReply(client, failure(engineId, "busy", "too many requests are waiting for the browser"));
            return;
        }
        queue_.push_back(Pending{serial, std::move(engineId), std::move(*checked.request)});
    }

    void reply(std::uint64_t serial, const json& message) {
        const auto it = clients_.find(serial);
        if (it == clients_.end() || it->second.gone) return;
        queueReply(it->second, message);
        flush(it->second);
    }

    static void queueReply(Client& client, const json& message) {
        client.outbox += frame::framed(message.dump(-1, ' ', false, json::error_handler_t::replace));
    }

    static void flush(Client& client) {
        while (!client.outbox.empty()) {
            const ssize_t n = ::send(client.fd.get(), client.outbox.data(), client.outbox.size(), MSG_NOSIGNAL);
            if (n > 0) {
                client.outbox.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return; // the rest when it is writable
            client.gone = true;
            return;
        }
    }

    int input_;
    int output_;
    int listening_;
    std::chrono::milliseconds patience_;
    frame::Reader browser_{frame::fromExtensionLimit};
    std::map<std::uint64_t, Client> clients_;
    std::deque<Pending> queue_;
    std::optional<InFlight> inFlight_;
    std::vector<pollfd> polled_;
    sigset_t waiting_{}; // the signal mask while waiting: the stop signals let in
    std::uint64_t nextClient_ = 0;
    std::int64_t nextHostId_ = 0;
};

} // namespace

std::optional<BrowserCaller> browserCaller(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    if (arguments[0] == browserlink::chromiumOrigin()) {
        // Chromium may add --parent-window=<handle>; nothing else.
        for (std::size_t i = 1; i < arguments.size(); ++i)
            if (arguments[i].rfind("--parent-window=", 0) != 0) return std::nullopt;
        return BrowserCaller::chromium;
    }
    if (arguments.size() == 2 && arguments[1] == browserlink::firefoxExtensionId) return BrowserCaller::firefox;
    return std::nullopt;
}

bool looksLikeBrowserStart(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return false;
    if (arguments[0].rfind("chrome-extension://", 0) == 0) return true;
    // Firefox: the absolute path of the host manifest, then the extension's id.
    return arguments.size() == 2 && arguments[0].size() > 5 && arguments[0].front() == '/' &&
           arguments[0].ends_with(".json");
}

namespace {

// An open request: a list of windows, each its addresses (texts) and where they go ("new", "front"
// or a window id), with at most the link's count of addresses in all.
CheckedRequest checkOpen(const json& id, const json& message) {
    const auto windows = message.find("windows");
    const char* shape = "open needs a list of windows, each with its addresses and where they go";
    if (windows == message.end() || !windows->is_array() || windows->empty()) return {std::nullopt, refusal(id, shape)};
    std::size_t addresses = 0;
    json checked = json::array();
    for (const json& w : *windows) {
        const auto urls = w.is_object() ? w.find("urls") : w.end();
        const auto into = w.is_object() ? w.find("into") : w.end();
        if (urls == w.end() || into == w.end() || !urls->is_array() || urls->empty() ||
            !(*into == "new" || *into == "front" || (into->is_number_integer() && into->get<std::int64_t>() >= 0)))
            return {std::nullopt, refusal(id, shape)};
        if (!std::all_of(urls->begin(), urls->end(), [](const json& url) { return url.is_string(); }))
            return {std::nullopt, refusal(id, "addresses are texts")};
        addresses += urls->size();
        checked.push_back(json{{"urls", *urls}, {"into", *into}});
    }
    if (addresses > browserlink::linkLimits().maxUrlsPerRequest)
        return {std::nullopt, refusal(id, "open carries too many addresses")};
    return {json{{"id", id}, {"op", "open"}, {"windows", std::move(checked)}}, {}};
}

} // namespace

CheckedRequest checkRequest(const json& message) {
    const auto idIt = message.find("id");
    const json id = idIt != message.end() && idIt->is_number_integer() ? *idIt : json(nullptr);
    if (id.is_null()) return {std::nullopt, refusal(id, "request without an integer id")};
    const auto opIt = message.find("op");
    if (opIt == message.end() || !opIt->is_string()) return {std::nullopt, refusal(id, "request without an op")};
    const std::string op = *opIt;
    if (op == "list" || op == "count") return {json{{"id", id}, {"op", op}}, {}};
    if (op == "close") {
        const auto ids = message.find("tabIds");
        if (ids == message.end() || !ids->is_array() || ids->size() > browserlink::linkLimits().maxTabIdsPerRequest)
            return {std::nullopt, refusal(id, "close needs a list of tab ids")};
        for (const json& tab : *ids)
            if (!tab.is_number_integer()) return {std::nullopt, refusal(id, "tab ids are integers")};
        return {json{{"id", id}, {"op", op}, {"tabIds", *ids}}, {}};
    }
    if (op == "open") return checkOpen(id, message);
    return {std::nullopt, refusal(id, "unknown op")};
}

int BrowserHost::run(int input, int output) const {
    const auto caller = browserCaller(callerArguments);
    if (!caller) {
        std::cerr << "browser-host: not started by the Kobalind extension\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action{};
    action.sa_handler = onStopSignal; // no SA_RESTART: the relay's wait returns and its loop ends
    sigemptyset(&action.sa_mask);
    for (int sig : stopSignals) ::sigaction(sig, &action, nullptr);

    // The extension says hello first; only then is there a browser to offer.
    const frame::ObjectResult hello = frame::readObject(input, frame::fromExtensionLimit);
    if (hello.status == frame::ObjectStatus::endOfInput) return 0;
    if (hello.status != frame::ObjectStatus::object || hello.value.value("type", json()) != "hello") {
        std::cerr << "browser-host: the extension did not say hello\n";
        return 1;
    }
    std::string browser = *caller == BrowserCaller::chromium ? "chromium" : "firefox";
    if (const auto name = hello.value.find("browser"); name != hello.value.end() && name->is_string()) browser = *name;

    const std::filesystem::path folder = browserlink::socketFolder(environment);
    if (const auto problem = localsocket::ensurePrivateFolder(folder)) {
        std::cerr << "browser-host: " << *problem << '\n';
        return 1;
    }
    // The socket and its lock go when the host ends, unless it is killed: then the kernel lets go of
    // the lock, and the app removes what is left.
    std::string error;
    const localsocket::Offer offer = localsocket::offer(folder / browserlink::socketName(browser, ::getpid()), error);
    if (!offer) {
        std::cerr << "browser-host: " << error << '\n';
        return 1;
    }
    return Relay(input, output, offer.listening(), browserPatience(environment)).run();
}

} // namespace kobalind::cli
