#pragma once
// The arithmetic behind Embedder::cosine, split so that a search can compute the query's half once
// and then compare it with many tab vectors, with bit-for-bit the same result as cosine itself.
//
// Sums run in eight fixed lanes (entry i goes to lane i mod 8, in increasing i), folded the same
// way every time. Lanes are independent, so the compiler may keep them in vector registers
// without reassociating anything: results are the same on every machine and every call.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kobalind::vecmath {

typedef float Lanes __attribute__((vector_size(32)));

// By reference: passing 32-byte vectors by value would change the calling convention with AVX.
inline void load(Lanes& v, const float* p) { std::memcpy(&v, p, sizeof v); }

inline float fold(const Lanes& v) { return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7])); }

// Sum of the squares of a.
inline float squares(std::span<const float> a) {
    Lanes s = {};
    const std::size_t n = a.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Lanes x;
        load(x, a.data() + i);
        s += x * x;
    }
    for (std::size_t l = 0; i < n; ++i, ++l) s[l] += a[i] * a[i];
    return fold(s);
}

// Dot product of a and b and the sum of the squares of b; a and b have the same length.
inline void dotAndSquares(std::span<const float> a, std::span<const float> b, float& dot, float& squaresOfB) {
    Lanes d = {}, s = {};
    const std::size_t n = a.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Lanes x, y;
        load(x, a.data() + i);
        load(y, b.data() + i);
        d += x * y;
        s += y * y;
    }
    for (std::size_t l = 0; i < n; ++i, ++l) {
        d[l] += a[i] * b[i];
        s[l] += b[i] * b[i];
    }
    dot = fold(d);
    squaresOfB = fold(s);
}

// Dot product of a and b, the same value as dotAndSquares gives for it; a and b have the same length.
inline float dot(std::span<const float> a, std::span<const float> b) {
    Lanes d = {};
    const std::size_t n = a.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Lanes x, y;
        load(x, a.data() + i);
        load(y, b.data() + i);
        d += x * y;
    }
    for (std::size_t l = 0; i < n; ++i, ++l) d[l] += a[i] * b[i];
    return fold(d);
}

// The same value as dot(a, b) when b is finite, reading only the entries `nonzero` lists: the
// positions where a is not zero, ascending. Each skipped product is a zero, and adding a zero never
// changes a lane: a lane starts at +0 and, rounding to nearest, can never become -0, the one value
// that adding +0 would change. Worth it when a has few entries that are not zero, as the vector of a
// short query has.
inline float sparseDot(std::span<const std::uint32_t> nonzero, std::span<const float> a, std::span<const float> b) {
    float d[8] = {};
    for (const std::uint32_t i : nonzero) d[i % 8] += a[i] * b[i];
    return ((d[0] + d[1]) + (d[2] + d[3])) + ((d[4] + d[5]) + (d[6] + d[7]));
}

// dot / (√sa · √sb), 0 when either sum is not above 0 (NaN included) or the result is not finite.
inline float cosineFrom(float dot, float sa, float sb) {
    if (!(sa > 0.0f) || !(sb > 0.0f)) return 0.0f;
    const float c = dot / (std::sqrt(sa) * std::sqrt(sb));
    if (!std::isfinite(c)) return 0.0f;
    return std::clamp(c, -1.0f, 1.0f);
}

} // namespace kobalind::vecmath
