#pragma once
// Unix-domain stream sockets that only the same user can reach: a private folder (0700, ours), a
// socket file readable and writable by us alone (0600), and on every connection the peer's user id
// checked through the kernel (SO_PEERCRED) in both directions. No TCP port is ever opened.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace kobalind::localsocket {

// An owned file descriptor, closed when destroyed.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    void reset();

  private:
    int fd_ = -1;
};

// Makes `folder` (and nothing above it) with mode 0700 when it is missing. Refuses, with a reason,
// a folder that is a link, not a folder, not owned by us, or open to group or others: another user
// who could write there could put a socket of their own in our place.
std::optional<std::string> ensurePrivateFolder(const std::filesystem::path& folder);

// The same test without creating anything.
bool isPrivateFolder(const std::filesystem::path& folder);

// Binds and listens at `path` with mode 0600; an old socket file at the path is replaced. None with
// `error` set when the path is too long or a call fails.
Descriptor listenAt(const std::filesystem::path& path, std::string& error);

// The peer's user id, when the kernel can tell it.
std::optional<unsigned> peerUser(int fd);

// True when the peer runs as our own user.
bool peerIsSameUser(int fd);

// Accepts one connection and keeps it only when the peer is the same user; an invalid descriptor
// otherwise (the refused connection is closed at once). The new descriptor is close-on-exec.
Descriptor acceptSameUser(int listening);

enum class ConnectStatus { connected, missing, refused, timedOut, otherUser, failed };

struct Connection {
    ConnectStatus status = ConnectStatus::failed;
    Descriptor fd; // valid only when connected
};

// Connects to the socket at `path`, waiting at most `timeout`, and checks that the listening side
// is the same user. `missing`: no socket there; `refused`: nobody listens (a stale socket file).
Connection connectTo(const std::filesystem::path& path, std::chrono::milliseconds timeout);

} // namespace kobalind::localsocket
