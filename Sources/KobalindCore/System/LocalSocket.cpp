/*
 * Creates and reaches Unix stream sockets kept to one user: a checked 0700 folder, a socket bound
 * under a temporary name and renamed into place, and a peer-credential check on each accepted or
 * made connection. A name belongs to whoever holds the flock on the lock file beside the socket:
 * offer takes the lock before listening, and Offer::end unlinks both names before letting go.
 * removeAbandoned clears both names only when the lock is free. Whoever waited for the lock
 * checks, by device and inode, that its open file still carries the name, and reopens it
 * otherwise.
 */
#include <KobalindCore/System/LocalSocket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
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
    // Fails for an empty path or one that leaves no room for the terminating NUL: with Linux's
    // 108-byte sun_path, 107 bytes fit and 108 do not.
    if (text.empty() || text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

bool isPrivateFolder(const std::filesystem::path& folder) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    // lstat is used, so a link to a folder counts as no folder; the group and other bits must all
    // be clear.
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

Descriptor listenAt(const std::filesystem::path& path, std::string& error, const std::function<void()>& bound) {
    const std::filesystem::path fresh = path.native() + ".new";
    sockaddr_un address{};
    // Both names must fit; the second call leaves `address` holding the .new name, which is the
    // one bound.
    if (!fillAddress(path, address) || !fillAddress(fresh, address)) {
        error = "socket path too long: " + path.string();
        return {};
    }
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    ::unlink(fresh.c_str());
    // The mask makes the file 0600 from the moment it exists; chmod below says so explicitly.
    const mode_t old = ::umask(077);
    const int done = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Kept before umask is restored, so the message reports bind's own failure.
    const int bindError = errno;
    ::umask(old);
    if (done != 0) {
        error = std::string("bind: ") + std::strerror(bindError);
        return {};
    }
    if (bound) bound();
    if (::chmod(fresh.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        ::unlink(fresh.c_str());
        return {};
    }
    // The socket keeps its file across the rename: connections to the new name reach it.
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        error = std::string("rename: ") + std::strerror(errno);
        ::unlink(fresh.c_str());
        return {};
    }
    return fd;
}

std::filesystem::path lockPathOf(const std::filesystem::path& path) { return path.native() + ".lock"; }

namespace {

// Whether `fd` is the file that `path` names now (a lock file removed by a clean-up is not).
bool namesFile(const std::filesystem::path& path, int fd) {
    // Compares the device and inode of the open descriptor with those now at the name; lstat is
    // used, so a link placed at the name never matches.
    struct stat open{}, named{};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

Descriptor openLock(const std::filesystem::path& path) {
    // Creates the lock file when it is missing; O_NOFOLLOW makes the open fail when the name is a
    // link.
    return Descriptor(::open(lockPathOf(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

} // namespace

Offer& Offer::operator=(Offer&& other) noexcept {
    if (this != &other) {
        // Lets go of this offer's socket, names and lock before taking over the other's; the
        // exchange leaves the source's path empty, so its end() unlinks nothing.
        end();
        lock_ = std::move(other.lock_);
        listening_ = std::move(other.listening_);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void Offer::end() {
    listening_.reset();
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        ::unlink(lockPathOf(path_).c_str());
        path_.clear();
    }
    // The lock goes last, so an offer waiting on it finds the lock file already unlinked, sees
    // namesFile fail and opens a new one.
    lock_.reset();
}

Offer offer(const std::filesystem::path& path, std::string& error) {
    Offer made;
    for (;;) {
        // Each pass replaces the previous descriptor, which closes the stale lock file and its
        // lock.
        made.lock_ = openLock(path);
        if (!made.lock_) {
            error = "cannot open " + lockPathOf(path).string() + ": " + std::strerror(errno);
            return {};
        }
        int rc;
        do {
            rc = ::flock(made.lock_.get(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            error = std::string("flock: ") + std::strerror(errno);
            return {};
        }
        // A clean-up that held the lock has removed the file: take the lock of a new one.
        if (namesFile(lockPathOf(path), made.lock_.get())) break;
    }
    made.listening_ = listenAt(path, error);
    if (!made.listening_) {
        ::unlink(lockPathOf(path).c_str());
        // Returning destroys `made` with an empty path_, so only the lock is released, after its
        // file was unlinked above.
        return {};
    }
    made.path_ = path;
    return made;
}

bool removeAbandoned(const std::filesystem::path& path) {
    const Descriptor lock = openLock(path);
    // When no lock file existed, O_CREAT makes one and the lock is free, so the socket name is
    // removed too; the lock is freed only as `lock` goes out of scope after the unlinks.
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false; // its owner lives
    // Another clean-up removed the file meanwhile and is done with it.
    if (!namesFile(lockPathOf(path), lock.get())) return false;
    ::unlink(path.c_str());
    ::unlink(lockPathOf(path).c_str());
    return true;
}

std::optional<unsigned> peerUser(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A short answer is treated as a failure, so a partly filled credential is never read.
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
        // Only one connection is tried: a peer of another user is closed as fd is destroyed, and
        // the caller gets an invalid descriptor.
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
        // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
        timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
        return ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    };
    // At least 1 ms, because a zero send timeout means waiting without limit.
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
    // Zero clears the timeout again; a failure here leaves the status at failed.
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
