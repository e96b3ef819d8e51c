#pragma once
// Cuts a stream of bytes into lines at each line feed, as it comes in pieces of any size. A line
// longer than the limit is not kept: only the fact that it was too long, so that a reader can answer
// it without holding it.

#include <cstddef>
#include <cstring>
#include <string>

namespace kobalind {

class LineAssembler {
  public:
    explicit LineAssembler(std::size_t limit) : limit_(limit) {}

    // Takes the bytes from `begin` to `end`, calling `complete` at each line feed; false as soon as
    // `complete` is.
    template <class Complete>
    bool feed(const char* begin, const char* end, Complete&& complete) {
        while (begin < end) {
            const char* newline = static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
            if (!newline) {
                append(begin, static_cast<std::size_t>(end - begin));
                break;
            }
            append(begin, static_cast<std::size_t>(newline - begin));
            if (!complete()) return false;
            begin = newline + 1;
        }
        return true;
    }

    const std::string& line() const { return line_; }
    bool overlong() const { return overlong_; }
    bool pending() const { return !line_.empty() || overlong_; }
    void clear();

  private:
    void append(const char* data, std::size_t size);

    std::size_t limit_;
    std::string line_;
    bool overlong_ = false;
};

} // namespace kobalind
