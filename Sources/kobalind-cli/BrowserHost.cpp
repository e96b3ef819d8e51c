#include "BrowserHost.h"

#include <KobalindCore/Platform/BrowserLink.h>
#include <KobalindCore/System/LocalSocket.h>
#include <KobalindCore/System/MessageFrame.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <iostream>
#include <list>
#include <poll.h>
#include <unistd.h>

namespace kobalind::cli {

using nlohmann::json;

namespace {

constexpr std::size_t maxCloseIds = 100000;
constexpr std::size_t maxOpenURLs = 100000;
// An engine that has begun a message must finish it in this time; a stalled one is dropped so that
// it cannot hold up the others.
constexpr std::chrono::seconds clientPatience{5};

volatile std::sig_atomic_t stopSignal = 0;

extern "C" void onStopSignal(int) { stopSignal = 1; }

json refusal(const json& id, std::string message) {
    return json{{"id", id}, {"ok", false}, {"error", "refused"}, {"message", std::move(message)}};
}

// Removes the socket file when the host ends, however it ends.
struct SocketFile {
    std::filesystem::path path;
    ~SocketFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

struct Client {
    std::uint64_t serial;
    localsocket::Descriptor fd;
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
        if (ids == message.end() || !ids->is_array() || ids->size() > maxCloseIds)
            return {std::nullopt, refusal(id, "close needs a list of tab ids")};
        for (const json& tab : *ids)
            if (!tab.is_number_integer()) return {std::nullopt, refusal(id, "tab ids are integers")};
        return {json{{"id", id}, {"op", op}, {"tabIds", *ids}}, {}};
    }
    if (op == "open") {
        const auto urls = message.find("urls");
        const auto newWindow = message.find("newWindow");
        if (urls == message.end() || !urls->is_array() || urls->size() > maxOpenURLs || newWindow == message.end() ||
            !newWindow->is_boolean())
            return {std::nullopt, refusal(id, "open needs a list of addresses and newWindow")};
        for (const json& url : *urls)
            if (!url.is_string()) return {std::nullopt, refusal(id, "addresses are texts")};
        return {json{{"id", id}, {"op", op}, {"urls", *urls}, {"newWindow", *newWindow}}, {}};
    }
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
    action.sa_handler = onStopSignal; // no SA_RESTART: poll returns and the loop ends
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);

    // The extension says hello first; only then is there a browser to offer.
    const frame::ObjectResult hello = frame::readObject(input, frame::fromExtensionLimit);
    if (hello.status == frame::ObjectStatus::endOfInput) return 0;
    if (hello.status != frame::ObjectStatus::object || hello.value.value("type", json()) != "hello") {
        std::cerr << "browser-host: the extension did not say hello\n";
        return 1;
    }
    std::string browser = *caller == BrowserCaller::chromium ? "chromium" : "firefox";
    if (const auto name = hello.value.find("browser"); name != hello.value.end() && name->is_string()) browser = *name;

    const std::filesystem::path folder = browserlink::socketFolder();
    if (const auto problem = localsocket::ensurePrivateFolder(folder)) {
        std::cerr << "browser-host: " << *problem << '\n';
        return 1;
    }
    SocketFile socketFile;
    std::string error;
    const std::filesystem::path socketPath = folder / browserlink::socketName(browser, ::getpid());
    localsocket::Descriptor listening = localsocket::listenAt(socketPath, error);
    if (!listening) {
        std::cerr << "browser-host: " << error << '\n';
        return 1;
    }
    socketFile.path = socketPath;

    std::list<Client> clients;
    std::deque<Pending> queue;
    std::optional<InFlight> inFlight;
    std::uint64_t nextClient = 0;
    std::int64_t nextHostId = 0;

    const auto replyTo = [&](std::uint64_t serial, const json& reply) {
        for (auto it = clients.begin(); it != clients.end(); ++it) {
            if (it->serial != serial) continue;
            if (!frame::writeObject(it->fd.get(), reply, browserlink::socketMessageLimit,
                                    std::chrono::steady_clock::now() + clientPatience))
                clients.erase(it);
            return;
        }
    };

    while (!stopSignal) {
        // The next request goes out once the one before has its answer.
        while (!inFlight && !queue.empty()) {
            Pending next = std::move(queue.front());
            queue.pop_front();
            const std::int64_t hostId = ++nextHostId;
            next.request["id"] = hostId;
            const std::string text = next.request.dump(-1, ' ', false, json::error_handler_t::replace);
            if (text.size() > frame::toExtensionLimit) {
                replyTo(next.client, json{{"id", next.engineId}, {"ok", false}, {"error", "failed"},
                                          {"message", "request too large for the browser"}});
                continue;
            }
            if (!frame::writeMessage(output, text, frame::toExtensionLimit)) return 1; // the browser is gone
            inFlight = InFlight{hostId, next.client, std::move(next.engineId)};
        }

        std::vector<pollfd> polled{{input, POLLIN, 0}, {listening.get(), POLLIN, 0}};
        for (const Client& c : clients) polled.push_back({c.fd.get(), POLLIN, 0});
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }

        if (polled[0].revents) {
            frame::ObjectResult message = frame::readObject(input, frame::fromExtensionLimit);
            if (message.status == frame::ObjectStatus::endOfInput) return 0;
            if (message.status != frame::ObjectStatus::object) {
                std::cerr << "browser-host: unreadable message from the browser\n";
                return 1;
            }
            const auto id = message.value.find("id");
            if (inFlight && id != message.value.end() && id->is_number_integer() &&
                id->get<std::int64_t>() == inFlight->hostId) {
                message.value["id"] = inFlight->engineId;
                const std::uint64_t client = inFlight->client;
                inFlight.reset();
                replyTo(client, message.value);
            }
            // Anything else (a late answer, a message of its own) has nobody waiting for it.
        }
        if (polled[1].revents & POLLIN) {
            localsocket::Descriptor fd = localsocket::acceptSameUser(listening.get());
            if (fd) clients.push_back(Client{++nextClient, std::move(fd)});
        }
        std::size_t index = 2;
        for (auto it = clients.begin(); it != clients.end(); ++index) {
            if (index >= polled.size() || !polled[index].revents) {
                ++it;
                continue;
            }
            frame::ObjectResult message = frame::readObject(it->fd.get(), browserlink::socketMessageLimit,
                                                            std::chrono::steady_clock::now() + clientPatience);
            if (message.status != frame::ObjectStatus::object) {
                const std::uint64_t gone = it->serial;
                it = clients.erase(it);
                std::erase_if(queue, [gone](const Pending& p) { return p.client == gone; });
                continue;
            }
            CheckedRequest checked = checkRequest(message.value);
            if (checked.request) {
                json engineId = (*checked.request)["id"];
                queue.push_back(Pending{it->serial, std::move(engineId), std::move(*checked.request)});
                ++it;
            } else if (!frame::writeObject(it->fd.get(), checked.refusal, browserlink::socketMessageLimit,
                                           std::chrono::steady_clock::now() + clientPatience)) {
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    return 0;
}

} // namespace kobalind::cli
