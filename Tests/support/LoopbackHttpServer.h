#pragma once
// A small threaded HTTP/1.1 server for tests that need a real network peer. It listens on
// 127.0.0.1 only, on a port the system picks, and answers each request through a handler
// registered for the request's path. Connections are kept alive between requests, as a
// browser-like client expects. Everything is bounded: the number of open connections, the size
// of a request head and body, and every wait ends when the server stops.
//
// Handlers run on the connection threads, several at once, and may still be running after the
// client has given up; whatever a handler captures must live until the server has stopped.
//
// Failures: the constructor throws std::runtime_error when no socket can be bound; nothing
// else throws. A handler that throws is answered with status 500.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kobalind::test {

struct HttpRequest {
    std::string method;
    std::string target;                         // as sent: path plus query
    std::string path;                           // target without the query
    std::string query;                          // after "?", empty when none
    std::map<std::string, std::string> headers; // names lower-cased; a repeated name keeps the last
    std::string body;

    // The header's value, or the empty string when absent (name in any case).
    std::string header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // sent as given; Content-Length is added
    std::string body;
    // Waited before the response is sent (cut short when the server stops).
    std::chrono::milliseconds delay{0};

    static HttpResponse html(std::string body, std::string contentType = "text/html; charset=utf-8");
    static HttpResponse redirect(int status, std::string location);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class LoopbackHttpServer {
public:
    // Starts listening at once. maxConnections bounds the connections served at the same time;
    // further clients wait in the listen queue until one closes.
    explicit LoopbackHttpServer(std::size_t maxConnections = 32);
    ~LoopbackHttpServer(); // stops the server
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Exact path match (the query is ignored). Routes may be added while the server runs.
    void route(std::string path, HttpHandler handler);
    // Answers paths without a route; the default answers 404 with a short text body.
    void setFallback(HttpHandler handler);

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" + path
    std::string url(std::string_view path) const;

    // Counters over the server's life. A request is "in flight" from the moment its head has
    // been read until its response has been written (its delay included).
    std::size_t requestCount() const;
    std::size_t inFlight() const;
    std::size_t maxInFlight() const;
    std::size_t connectionCount() const; // connections accepted so far
    std::vector<HttpRequest> requests() const; // every request received, in order of arrival

    // Blocks until at least `count` requests have been in flight at the same moment (now or
    // earlier), the server stops, or `limit` has passed. Returns whether that happened. Meant
    // for handlers that hold their answer until a known number of requests overlap; since the
    // condition never turns false again, every waiting handler is released together.
    bool waitForOverlap(std::size_t count, std::chrono::milliseconds limit);
    // Blocks until `count` requests have arrived (or the limit passes / the server stops).
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit);
    // Sleeps for `duration` unless the server stops first. Returns false when cut short.
    bool sleepUnlessStopped(std::chrono::milliseconds duration);

    // Closes the listening socket and every connection, cuts delays short and joins all threads.
    // Safe to call more than once.
    void stop();

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void acceptLoop();
    void serve(Connection* connection);
    std::optional<HttpRequest> readRequest(int fd, std::string& buffer);
    HttpResponse dispatch(const HttpRequest& request);
    bool writeAll(int fd, std::string_view data);
    void reapFinished();

    const std::size_t maxConnections_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, HttpHandler> routes_;
    HttpHandler fallback_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<HttpRequest> log_;
    std::size_t inFlight_ = 0;
    std::size_t maxInFlight_ = 0;
    std::size_t accepted_ = 0;
};

} // namespace kobalind::test
