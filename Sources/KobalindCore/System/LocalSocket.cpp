#include <KobalindCore/System/LocalSocket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kobalind::localsocket {

void Descriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

bool isPrivateFolder(const std::filesystem::path& folder) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::optional<std::string> ensurePrivateFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot create " + folder.string() + ": " + std::strerror(errno);
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return "cannot inspect " + folder.string() + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
    if (st.st_uid != ::geteuid()) return folder.string() + " belongs to another user";
    if ((st.st_mode & 077) != 0) return folder.string() + " is open to other users (mode must be 0700)";
    return std::nullopt;
}

Descriptor listenAt(const std::filesystem::path& path, std::string& error) {
    sockaddr_un address{};
    if (!fillAddress(path, address)) {
        error = "socket path too long: " + path.string();
        return {};
    }
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    ::unlink(path.c_str());
    // The mask makes the file 0600 from the moment it exists; chmod below says so explicitly.
    const mode_t old = ::umask(077);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindError = errno;
    ::umask(old);
    if (bound != 0) {
        error = std::string("bind: ") + std::strerror(bindError);
        return {};
    }
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        ::unlink(path.c_str());
        return {};
    }
    return fd;
}

std::optional<unsigned> peerUser(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return std::nullopt;
    return static_cast<unsigned>(credentials.uid);
}

bool peerIsSameUser(int fd) {
    const auto user = peerUser(fd);
    return user && *user == static_cast<unsigned>(::geteuid());
}

Descriptor acceptSameUser(int listening) {
    for (;;) {
        Descriptor fd(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR) continue;
            return {};
        }
        if (!peerIsSameUser(fd.get())) return {};
        return fd;
    }
}

Connection connectTo(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    Connection result;
    sockaddr_un address{};
    if (!fillAddress(path, address)) return result;
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return result;
    // A Unix socket's connect waits only while the listener's backlog is full, and for at most the
    // send time-out; a non-blocking connect would give up at once instead.
    const auto setSendTimeout = [&](std::chrono::milliseconds t) {
        timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
        return ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    };
    if (!setSendTimeout(std::max(timeout, std::chrono::milliseconds(1)))) return result;
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == ENOENT || errno == ENOTDIR) result.status = ConnectStatus::missing;
        else if (errno == ECONNREFUSED) result.status = ConnectStatus::refused;
        else if (errno == EAGAIN || errno == EINPROGRESS || errno == ETIMEDOUT) result.status = ConnectStatus::timedOut;
        return result;
    }
    if (!setSendTimeout(std::chrono::milliseconds(0))) return result; // writes bring their own deadlines
    if (!peerIsSameUser(fd.get())) {
        result.status = ConnectStatus::otherUser;
        return result;
    }
    result.status = ConnectStatus::connected;
    result.fd = std::move(fd);
    return result;
}

} // namespace kobalind::localsocket
