#pragma once
// Unix-domain stream sockets that only the same user can reach: a private folder (0700, ours), a
// socket file readable and writable by us alone (0600), and on every connection the peer's user id
// checked through the kernel (SO_PEERCRED) in both directions. No TCP port is ever opened.

#include <chrono>
#include <filesystem>
#include <functional>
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

// Listens at `path` with mode 0600, replacing an old socket file there. The socket is bound and
// listening under a name of its own beside `path` ("<path>.new") and only then renamed into place,
// so that whoever finds it under `path` can connect. `bound`, when given, runs between bind and
// listen (tests look at the folder then). None with `error` set when the path is too long or a call
// fails.
Descriptor listenAt(const std::filesystem::path& path, std::string& error,
                    const std::function<void()>& bound = {});

// The lock file beside the socket at `path` ("<path>.lock").
std::filesystem::path lockPathOf(const std::filesystem::path& path);

// A socket offered under its name for as long as this lives. Its owner holds the name's lock (an
// flock on the lock file beside it) from before the socket appears until after it is gone, and the
// kernel lets go of the lock when the owner ends, however it ends: a socket whose lock can be taken
// has no owner, and one whose lock is held is never taken for left over, whatever it answers.
class Offer {
  public:
    Offer() = default;
    Offer(Offer&& other) noexcept { *this = std::move(other); }
    Offer& operator=(Offer&& other) noexcept;
    Offer(const Offer&) = delete;
    Offer& operator=(const Offer&) = delete;
    // Stops listening, removes the socket and then its lock file, and lets go of the lock last.
    ~Offer() { end(); }

    int listening() const { return listening_.get(); }
    explicit operator bool() const { return listening_.valid(); }

  private:
    friend Offer offer(const std::filesystem::path& path, std::string& error);
    void end();

    Descriptor lock_; // taken first, let go of last
    Descriptor listening_;
    std::filesystem::path path_;
};

// Takes the lock of `path` (waiting while a clean-up holds it for a moment) and listens there as
// listenAt does, replacing a socket its owner left behind. None with `error` set when a call fails.
Offer offer(const std::filesystem::path& path, std::string& error);

// Removes the socket at `path` and its lock file when no owner holds the lock: its owner has ended
// without removing them. False, touching nothing, while an owner holds it (a socket that refuses
// a connection may belong to an owner that is starting or ending).
bool removeAbandoned(const std::filesystem::path& path);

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
// is the same user. `missing`: no socket there; `refused`: nobody listens (a socket file left
// behind, or one whose owner is not listening at the moment).
Connection connectTo(const std::filesystem::path& path, std::chrono::milliseconds timeout);

} // namespace kobalind::localsocket
