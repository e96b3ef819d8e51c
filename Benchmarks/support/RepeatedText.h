#pragma once
// Long inputs for text tests and benchmarks: one piece written out many times.

#include <cstddef>
#include <string>
#include <string_view>

namespace kobalind::testing {

inline std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

} // namespace kobalind::testing
