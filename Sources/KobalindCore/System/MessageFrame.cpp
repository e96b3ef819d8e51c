/*
 * Moves length-prefixed messages over a descriptor in two ways. readMessage and writeMessage
 * block, or wait until a deadline, through waitReady, with readExactly and writeAll looping over
 * short transfers; readObject and writeObject wrap them with JSON parsing and dumping. Reader
 * instead collects bytes from a non-blocking descriptor into one buffer with an offset to the next
 * length, and next hands out whole messages as they complete. On both paths the announced length
 * is checked against the cap before any body byte is kept.
 */
#include <KobalindCore/System/MessageFrame.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kobalind::frame {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`; false when the deadline passed (errno = ETIMEDOUT) or
// polling failed.
bool waitReady(int fd, short events, const Deadline& deadline) {
    // Without a deadline there is nothing to wait for here: the read or write that follows waits
    // by itself on a blocking descriptor.
    if (!deadline) return true;
    for (;;) {
        // The cast to milliseconds truncates, so a deadline 0.4 ms away gives left = 0 and only a
        // deadline already past gives a negative value.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left < 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, events, 0};
        // One millisecond is added so a deadline less than a millisecond away still waits instead
        // of polling with 0 and spinning; a far deadline is clamped to fit poll's int.
        const int timeout = static_cast<int>(std::min<long long>(left + 1, std::numeric_limits<int>::max()));
        const int n = ::poll(&p, 1, timeout);
        if (n > 0) return true; // readable, writable, hung up or in error: the call itself tells which
        // An interruption or a poll timeout (n == 0) loops back, and the remaining time is
        // computed again; after a timeout the next pass finds left < 0 and reports ETIMEDOUT.
        if (n < 0 && errno != EINTR) return false;
    }
}

// Telling an end before any byte from an end inside lets callers separate a peer that closed
// between messages from one that stopped mid-message.
enum class Fill { done, endAtStart, endInside, timedOut, failed };

// Reads exactly `size` bytes into `out`.
Fill readExactly(int fd, char* out, std::size_t size, const Deadline& deadline, int& error) {
    std::size_t got = 0;
    while (got < size) {
        if (!waitReady(fd, POLLIN, deadline)) {
            error = errno;
            return error == ETIMEDOUT ? Fill::timedOut : Fill::failed;
        }
        // Asks only for the bytes still missing, so bytes of a following message are never
        // consumed.
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // For the body, a zero length never enters the loop and counts as done without any read.
        if (n == 0) return got == 0 ? Fill::endAtStart : Fill::endInside;
        if (errno == EINTR || errno == EAGAIN) continue;
        error = errno;
        return Fill::failed;
    }
    return Fill::done;
}

bool isSocket(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool writeAll(int fd, const char* data, std::size_t size, const Deadline& deadline) {
    // Sockets are written with send and MSG_NOSIGNAL so a closed peer gives an error instead of
    // SIGPIPE; pipes such as standard output take plain write.
    const bool socket = isSocket(fd);
    std::size_t sent = 0;
    while (sent < size) {
        if (!waitReady(fd, POLLOUT, deadline)) return false;
        const ssize_t n = socket ? ::send(fd, data + sent, size - sent, MSG_NOSIGNAL)
                                 : ::write(fd, data + sent, size - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A zero-byte write or any other error ends the frame; part of it may already have gone
        // out.
        return false;
    }
    return true;
}

// True when no array or object in `text` nests deeper than `maxDepth` (strings are skipped).
bool shallow(std::string_view text, int maxDepth = 32) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the next character, so an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            // Example: with maxDepth 32, the 33rd unclosed bracket returns false; brackets inside
            // strings never count.
            if (++depth > maxDepth) return false;
        } else if (c == ']' || c == '}') --depth;
    }
    return true;
}

} // namespace

ReadResult readMessage(int fd, std::size_t maxBytes, Deadline deadline) {
    ReadResult result;
    std::uint32_t length = 0;
    char header[sizeof length];
    switch (readExactly(fd, header, sizeof header, deadline, result.error)) {
    case Fill::done: break;
    // A clean close between messages; only this case of the header read is not a truncation.
    case Fill::endAtStart: result.status = ReadStatus::endOfInput; return result;
    case Fill::endInside: result.status = ReadStatus::truncated; return result;
    case Fill::timedOut: result.status = ReadStatus::timedOut; return result;
    case Fill::failed: result.status = ReadStatus::failed; return result;
    }
    std::memcpy(&length, header, sizeof length); // the machine's own byte order, as the browsers write it
    // Set before the cap check so a refused message still reports the size it announced.
    result.announced = length;
    if (length > maxBytes) {
        result.status = ReadStatus::tooLarge;
        return result;
    }
    // Allocated only after the cap check, so a huge announced length never reaches resize.
    result.body.resize(length);
    switch (readExactly(fd, result.body.data(), length, deadline, result.error)) {
    case Fill::done: result.status = ReadStatus::message; return result;
    // A header followed by no body bytes at all is still a message cut short.
    case Fill::endAtStart:
    case Fill::endInside: result.status = ReadStatus::truncated; break;
    case Fill::timedOut: result.status = ReadStatus::timedOut; break;
    case Fill::failed: result.status = ReadStatus::failed; break;
    }
    // A partial body is dropped so only complete messages ever carry a body.
    result.body.clear();
    return result;
}

bool writeMessage(int fd, std::string_view body, std::size_t maxBytes, Deadline deadline) {
    // The second check matters only when maxBytes exceeds what a 32-bit length can state.
    if (body.size() > maxBytes || body.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    const auto length = static_cast<std::uint32_t>(body.size());
    // One buffer, so that a reader never sees a length without its body from a short first write.
    std::string framed(sizeof length, '\0');
    std::memcpy(framed.data(), &length, sizeof length);
    framed.append(body);
    return writeAll(fd, framed.data(), framed.size(), deadline);
}

ObjectResult readObject(int fd, std::size_t maxBytes, Deadline deadline) {
    ObjectResult result;
    ReadResult raw = readMessage(fd, maxBytes, deadline);
    switch (raw.status) {
    case ReadStatus::message: break;
    case ReadStatus::endOfInput: result.status = ObjectStatus::endOfInput; return result;
    case ReadStatus::truncated: result.status = ObjectStatus::truncated; return result;
    case ReadStatus::tooLarge: result.status = ObjectStatus::tooLarge; return result;
    case ReadStatus::timedOut: result.status = ObjectStatus::timedOut; return result;
    case ReadStatus::failed: result.status = ObjectStatus::failed; return result;
    }
    // The parser rejects invalid UTF-8. No message of ours nests deeper than a few levels; a deeper
    // one is refused before parsing rather than building (and later tearing down) a deep tree.
    if (!shallow(raw.body)) {
        result.status = ObjectStatus::notAnObject;
        return result;
    }
    // Parsing without exceptions yields a discarded value on bad input, which the next check turns
    // into notAnObject.
    nlohmann::json value = nlohmann::json::parse(raw.body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        result.status = ObjectStatus::notAnObject;
        return result;
    }
    result.status = ObjectStatus::object;
    result.value = std::move(value);
    return result;
}

bool writeObject(int fd, const nlohmann::json& value, std::size_t maxBytes, Deadline deadline) {
    std::string text;
    try {
        // The replace handler substitutes invalid UTF-8 instead of throwing; the catch covers
        // anything else dump may throw.
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return false;
    }
    return writeMessage(fd, text, maxBytes, deadline);
}

Reader::Fill Reader::fill(int fd) {
    char chunk[65536];
    for (;;) {
        // One read of at most 64 KiB per call; what remains is left for the next time the
        // descriptor is readable.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            append(std::string_view(chunk, static_cast<std::size_t>(n)));
            return Fill::data;
        }
        if (n == 0) return Fill::endOfInput;
        if (errno == EINTR) continue;
        // Any other error is a failure; EINTR retried above and the two would-block codes are the
        // only non-failing cases.
        return errno == EAGAIN || errno == EWOULDBLOCK ? Fill::wouldBlock : Fill::failed;
    }
}

void Reader::append(std::string_view bytes) {
    // Once a length over the cap has arrived, the stream cannot be resynchronised, so later bytes
    // are dropped.
    if (tooLarge_) return;
    // Messages taken already are dropped before the buffer grows, so it holds at most one message
    // and what came after it.
    if (offset_ > 0 && (offset_ >= buffer_.size() / 2 || offset_ == buffer_.size())) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    buffer_.append(bytes);
    if (buffer_.size() - offset_ >= sizeof(std::uint32_t)) {
        std::uint32_t length = 0;
        std::memcpy(&length, buffer_.data() + offset_, sizeof length);
        // Clearing the buffer right away means no byte of an oversized body is ever stored,
        // however it is split across appends.
        if (length > maxBytes_) {
            tooLarge_ = true;
            buffer_.clear();
            offset_ = 0;
        }
    }
}

std::optional<std::string> Reader::next() {
    if (tooLarge_ || buffer_.size() - offset_ < sizeof(std::uint32_t)) return std::nullopt;
    std::uint32_t length = 0;
    std::memcpy(&length, buffer_.data() + offset_, sizeof length);
    if (length > maxBytes_) {
        tooLarge_ = true;
        return std::nullopt;
    }
    // With the body incomplete, offset stays put, so a later call after more appends finds the
    // same length again.
    if (buffer_.size() - offset_ - sizeof length < length) return std::nullopt;
    std::string body = buffer_.substr(offset_ + sizeof length, length);
    // Taken bytes stay in the buffer until append compacts it.
    offset_ += sizeof length + length;
    // The length of the message after this one may already be here.
    if (buffer_.size() - offset_ >= sizeof length) {
        std::uint32_t following = 0;
        std::memcpy(&following, buffer_.data() + offset_, sizeof following);
        // The message just taken is still returned; only the following one is refused.
        if (following > maxBytes_) tooLarge_ = true;
    }
    return body;
}

std::string framed(std::string_view body) {
    // The same layout writeMessage sends, but no cap or 32-bit range is checked here.
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string out(sizeof length, '\0');
    std::memcpy(out.data(), &length, sizeof length);
    out.append(body);
    return out;
}

} // namespace kobalind::frame
