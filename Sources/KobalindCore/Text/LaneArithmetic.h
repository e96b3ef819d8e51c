#pragma once

// Sums of products over the float rows that tabs are grouped by.

#include <KobalindCore/Values/VectorMath.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>

namespace kobalind::lanes {

// Sums of products run in eight fixed lanes (element i always lands in lane i mod 8) and the lanes
// are folded in one fixed pattern. That is the arithmetic of Embedder::cosine, so a cosine made
// here from cached sums of squares equals the embedder's to the last bit, and the lanes map onto
// vector registers without reassociating anything.

// Four entries at a time in a 16-byte vector, which every 64-bit target has registers for.
typedef float Lane4 __attribute__((vector_size(16)));

inline Lane4 load4(const float* p) {
    Lane4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The embedder's own dot product (vecmath::dot), for rows given by pointer and length.
inline float laneDot(const float* a, const float* b, std::size_t n) { return vecmath::dot({a, n}, {b, n}); }

// laneDot of `a` with each of the four rows `b` at once, each result laneDot's to the last bit; only
// when hasWideLanes() says the processor has 32-byte vector registers.
void laneDots4Wide(const float* a, const float* const b[4], std::size_t n, float out[4]);
bool hasWideLanes();

// total[i] += row[i] for i < n: each entry is its own sum, so doing four at once changes nothing.
inline void addInto(float* total, const float* row, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const Lane4 sum = load4(total + i) + load4(row + i);
        std::memcpy(total + i, &sum, sizeof sum);
    }
    for (; i < n; ++i) total[i] += row[i];
}

inline float cosineFromSums(float dot, float squaresA, float squaresB) {
    if (!(squaresA > 0.0f) || !(squaresB > 0.0f)) return 0.0f;
    const float c = dot / (std::sqrt(squaresA) * std::sqrt(squaresB));
    if (!std::isfinite(c)) return 0.0f;
    return std::clamp(c, -1.0f, 1.0f);
}

// In place, with the arithmetic of Embedder::normalized (the length taken in double).
void normalizeInPlace(std::span<float> v);

} // namespace kobalind::lanes
