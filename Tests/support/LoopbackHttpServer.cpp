/*
 * Serves HTTP/1.1 on a loopback socket. The constructor binds the socket and starts acceptLoop,
 * which gives each accepted connection a serve thread. Each serve thread parses requests with
 * readRequest, runs handlers through dispatch and answers with writeAll. All threads share mutex_
 * and changed_: routes, the log and the counters change under the lock, and each change is
 * announced so waits and the accept loop wake. Each loop reads stopping_ without the lock, and
 * each blocking poll lasts one kSliceMs slice, so a stop is seen soon. reapFinished or stop joins
 * and closes finished connections.
 */
#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kobalind::test {

namespace {

// Every blocking wait polls in slices this long so that stop() is noticed promptly.
constexpr int kSliceMs = 50;
// The head limit is checked before each read, so a head can grow up to one receive chunk past it
// before the request is refused.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// A Content-Length above this ends the connection without any response.
constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmedView(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

std::string HttpRequest::header(std::string_view name) const {
    // readRequest stores keys lower-cased, so the name is lowered too: header("Content-Type")
    // finds "content-type".
    auto it = headers.find(lowered(name));
    return it == headers.end() ? std::string() : it->second;
}

HttpResponse HttpResponse::html(std::string body, std::string contentType) {
    HttpResponse r;
    r.headers.emplace_back("Content-Type", std::move(contentType));
    r.body = std::move(body);
    return r;
}

HttpResponse HttpResponse::redirect(int status, std::string location) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// A limit of 0 is raised to 1 so the accept loop can always serve someone.
LoopbackHttpServer::LoopbackHttpServer(std::size_t maxConnections)
    : maxConnections_(std::max<std::size_t>(1, maxConnections)) {
    fallback_ = [](const HttpRequest& request) {
        HttpResponse r;
        r.status = 404;
        r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        r.body = "no route for " + request.path;
        return r;
    };
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    address.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 128) != 0) {
        int error = errno;
        ::close(listenFd_);
        throw std::runtime_error(std::string("bind/listen on 127.0.0.1: ") + std::strerror(error));
    }
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

void LoopbackHttpServer::route(std::string path, HttpHandler handler) {
    std::lock_guard lock(mutex_);
    routes_[std::move(path)] = std::move(handler);
}

void LoopbackHttpServer::setFallback(HttpHandler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

std::string LoopbackHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::size_t LoopbackHttpServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return log_.size();
}

std::size_t LoopbackHttpServer::inFlight() const {
    std::lock_guard lock(mutex_);
    return inFlight_;
}

std::size_t LoopbackHttpServer::maxInFlight() const {
    std::lock_guard lock(mutex_);
    return maxInFlight_;
}

std::size_t LoopbackHttpServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

bool LoopbackHttpServer::waitForOverlap(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // maxInFlight_ never decreases, so once the peak reaches count this stays true for every later
    // caller. A stop ends the wait, but the result still reports the peak.
    changed_.wait_for(lock, limit, [&] { return stopping_.load() || maxInFlight_ >= count; });
    return maxInFlight_ >= count;
}

bool LoopbackHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return stopping_.load() || log_.size() >= count; });
    return log_.size() >= count;
}

bool LoopbackHttpServer::sleepUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

void LoopbackHttpServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_.exchange(true) && listenFd_ < 0) return;
    }
    changed_.notify_all();
    // The accept thread is joined before the socket is closed, so it never polls a closed
    // descriptor and adds no connection after the swap below.
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    std::vector<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        // The list is taken under the lock and worked on outside it, so serve threads, which need
        // mutex_ to finish, are not blocked while they are joined.
        connections.swap(connections_);
    }
    for (auto& connection : connections) {
        ::shutdown(connection->fd, SHUT_RDWR);
        if (connection->thread.joinable()) connection->thread.join();
        ::close(connection->fd);
    }
}

void LoopbackHttpServer::reapFinished() {
    std::vector<std::unique_ptr<Connection>> done;
    {
        std::lock_guard lock(mutex_);
        // Unfinished connections stay in front in their order. Finished ones are moved out and
        // joined after the lock is released, since their threads take mutex_ on the way out.
        auto split = std::stable_partition(connections_.begin(), connections_.end(),
                                           [](const auto& c) { return !c->finished.load(); });
        std::move(split, connections_.end(), std::back_inserter(done));
        connections_.erase(split, connections_.end());
    }
    for (auto& connection : done) {
        if (connection->thread.joinable()) connection->thread.join();
        ::close(connection->fd);
    }
}

void LoopbackHttpServer::acceptLoop() {
    while (!stopping_.load()) {
        reapFinished();
        {
            std::unique_lock lock(mutex_);
            // At the limit nothing is accepted. The wait wakes when serve finishes a connection or
            // after one slice, and the next turn reaps that connection.
            if (connections_.size() >= maxConnections_) {
                changed_.wait_for(lock, std::chrono::milliseconds(kSliceMs));
                continue;
            }
        }
        pollfd p{listenFd_, POLLIN, 0};
        int ready = ::poll(&p, 1, kSliceMs);
        if (ready <= 0 || stopping_.load()) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection* raw = connection.get();
        std::lock_guard lock(mutex_);
        ++accepted_;
        connections_.push_back(std::move(connection));
        // The thread is assigned while the lock is held, so reapFinished, which also locks, cannot
        // see a finished connection before its thread is stored and joinable.
        raw->thread = std::thread([this, raw] { serve(raw); });
    }
}

std::optional<HttpRequest> LoopbackHttpServer::readRequest(int fd, std::string& buffer) {
    // Reads once: returns true after one recv adds data, and false on a read error, end of stream
    // or stop. A poll interrupted by EINTR is retried.
    auto fill = [&]() -> bool {
        while (!stopping_.load()) {
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, kSliceMs);
            if (ready < 0 && errno != EINTR) return false;
            if (ready <= 0) continue;
            char chunk[16384];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    };

    std::size_t headEnd;
    // The buffer outlives this call, so bytes already read past the previous request are parsed
    // before any new read.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes || !fill()) return std::nullopt;
    }
    std::string_view head(buffer.data(), headEnd);
    HttpRequest request;
    std::size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    std::size_t sp1 = requestLine.find(' ');
    // The first and last spaces split the line. "GET /a?b=1 HTTP/1.1" gives method GET, target
    // "/a?b=1", path "/a" and query "b=1". A line with one space has sp1 equal to sp2 and is
    // refused.
    std::size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    request.method = std::string(requestLine.substr(0, sp1));
    request.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    std::string_view version = requestLine.substr(sp2 + 1);
    // An HTTP/1.0 request closes after its answer unless a Connection header below overwrites this
    // entry.
    if (version == "HTTP/1.0") request.headers["connection"] = "close";

    // Each turn steps past the previous CRLF. Lines without a colon are skipped, and a repeated
    // name overwrites the earlier value.
    while (lineEnd != std::string_view::npos) {
        std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers[lowered(trimmedView(line.substr(0, colon)))] = std::string(trimmedView(line.substr(colon + 1)));
    }
    // Removes the head and its blank line, leaving the body and any following request in the
    // buffer.
    buffer.erase(0, headEnd + 4);

    std::size_t bodyLength = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        try {
            bodyLength = std::stoul(it->second);
        } catch (...) {
            // A value with no leading digits, such as "abc", refuses the request; stoul reads
            // "12abc" as 12.
            return std::nullopt;
        }
    }
    // Bodies are never decoded, so any Transfer-Encoding header refuses the request.
    if (bodyLength > kMaxBodyBytes || request.headers.count("transfer-encoding")) return std::nullopt;
    while (buffer.size() < bodyLength) {
        if (!fill()) return std::nullopt;
    }
    request.body = buffer.substr(0, bodyLength);
    buffer.erase(0, bodyLength);
    return request;
}

HttpResponse LoopbackHttpServer::dispatch(const HttpRequest& request) {
    HttpHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(request.path);
        // The handler is copied under the lock and called after the lock is released, so a handler
        // may call waitForOverlap or other locking members, and routes may change meanwhile.
        handler = it != routes_.end() ? it->second : fallback_;
    }
    try {
        return handler(request);
    } catch (...) {
        HttpResponse r;
        r.status = 500;
        r.body = "handler failed";
        return r;
    }
}

bool LoopbackHttpServer::writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        if (stopping_.load()) return false;
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT keeps
        // send from blocking, so stopping_ is checked between slices.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, kSliceMs);
            continue;
        }
        return false; // the client went away
    }
    return true;
}

void LoopbackHttpServer::serve(Connection* connection) {
    std::string buffer;
    while (!stopping_.load()) {
        auto request = readRequest(connection->fd, buffer);
        if (!request) break;
        {
            std::lock_guard lock(mutex_);
            log_.push_back(*request);
            ++inFlight_;
            // Keeps the highest concurrent count seen: two connections both past this point lift
            // it to 2.
            maxInFlight_ = std::max(maxInFlight_, inFlight_);
        }
        changed_.notify_all();

        HttpResponse response = dispatch(*request);
        if (response.delay.count() > 0) sleepUnlessStopped(response.delay);

        // Either side may ask to close. A Connection: close in the request or in the response's
        // own headers ends the loop after this answer.
        bool closeAfter = lowered(request->header("connection")) == "close";
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
        for (const auto& [name, value] : response.headers) {
            if (lowered(name) == "connection" && lowered(value) == "close") closeAfter = true;
            out += name + ": " + value + "\r\n";
        }
        // For HEAD, 204 and 304 the body is dropped and Content-Length is sent as 0.
        bool sendsBody = request->method != "HEAD" && response.status != 204 && response.status != 304;
        out += "Content-Length: " + std::to_string(sendsBody ? response.body.size() : 0) + "\r\n\r\n";
        if (sendsBody) out += response.body;
        bool written = !stopping_.load() && writeAll(connection->fd, out);

        {
            std::lock_guard lock(mutex_);
            // The count drops even when the write failed, so inFlight returns to its level before
            // the request.
            --inFlight_;
        }
        changed_.notify_all();
        if (!written || closeAfter) break;
    }
    ::shutdown(connection->fd, SHUT_RDWR);
    // The fd above is shut down but left open; reapFinished or stop closes it after joining this
    // thread. The flag and notify let a full accept loop take a new client.
    connection->finished.store(true);
    changed_.notify_all();
}

} // namespace kobalind::test
