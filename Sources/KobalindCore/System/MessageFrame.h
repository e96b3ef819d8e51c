#pragma once
// Length-prefixed messages on a file descriptor, the framing browsers use for native messaging: a
// 32-bit unsigned length in the machine's own byte order, then that many bytes of UTF-8 JSON. The
// same framing carries requests between the app and the browser host over a local socket.
//
// Reads cope with short reads and interruptions; a length above the caller's cap is refused before
// any of the body is read, so a hostile or broken peer cannot make us allocate what it announces.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kobalind::frame {

// Messages between the host and the browser: Chromium delivers at most 1 MiB to an extension, and
// the browsers send at most 64 MiB to a host.
inline constexpr std::size_t toExtensionLimit = std::size_t{1} << 20;
inline constexpr std::size_t fromExtensionLimit = std::size_t{64} << 20;

enum class ReadStatus {
    message,    // `body` holds one message
    endOfInput, // the peer closed the stream before a new message began
    truncated,  // the stream ended inside a message (in the length or in the body)
    tooLarge,   // the announced length is over the cap; nothing of the body was read
    timedOut,   // the deadline passed before the message was complete
    failed      // a read error (`error` holds errno)
};

struct ReadResult {
    ReadStatus status = ReadStatus::failed;
    std::string body;
    std::uint32_t announced = 0; // the length the peer announced (also when too large)
    int error = 0;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Reads one whole message from `fd` (blocking, or until `deadline`). Never throws.
ReadResult readMessage(int fd, std::size_t maxBytes, Deadline deadline = std::nullopt);

// Writes one message: false (nothing written) when `body` is over `maxBytes` or over 4 GiB, false
// when the write fails or the deadline passes. Never throws; SIGPIPE must be ignored or blocked by
// the caller when the peer may be gone (sockets are written with MSG_NOSIGNAL).
bool writeMessage(int fd, std::string_view body, std::size_t maxBytes, Deadline deadline = std::nullopt);

// One message read as a JSON object.
enum class ObjectStatus { object, endOfInput, truncated, tooLarge, timedOut, failed, notAnObject };

struct ObjectResult {
    ObjectStatus status = ObjectStatus::failed;
    nlohmann::json value; // an object when status is `object`
};

// Reads one message and parses it: anything but one JSON object (invalid UTF-8, bad JSON, an array,
// a number) is `notAnObject`. Never throws.
ObjectResult readObject(int fd, std::size_t maxBytes, Deadline deadline = std::nullopt);

// Writes an object as compact JSON (invalid UTF-8 in its strings replaced); false as writeMessage.
bool writeObject(int fd, const nlohmann::json& value, std::size_t maxBytes, Deadline deadline = std::nullopt);

// Messages taken from bytes as they arrive, for a descriptor that is read only when it is readable:
// a peer that sends half a message holds up nobody but itself. A length over the cap is noticed as
// soon as the length is there, before any of the body is kept.
class Reader {
  public:
    explicit Reader(std::size_t maxBytes) : maxBytes_(maxBytes) {}

    enum class Fill { data, endOfInput, wouldBlock, failed };
    // One read of what `fd` (non-blocking) has now, appended. Never throws.
    Fill fill(int fd);
    // Appends bytes as they came.
    void append(std::string_view bytes);

    // The next whole message, when one is there; none while it is incomplete or too large.
    std::optional<std::string> next();
    // True once a length over the cap arrived: nothing after it can be read.
    bool tooLarge() const { return tooLarge_; }
    // True while bytes of an unfinished message are held.
    bool midMessage() const { return buffer_.size() > offset_; }

  private:
    std::size_t maxBytes_;
    std::string buffer_;
    std::size_t offset_ = 0; // where the next message's length begins
    bool tooLarge_ = false;
};

// A whole message's bytes as written: the length, then `body`.
std::string framed(std::string_view body);

} // namespace kobalind::frame
