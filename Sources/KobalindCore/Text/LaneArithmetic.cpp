#include <KobalindCore/Text/LaneArithmetic.h>

#include <cmath>
#include <cstring>

namespace kobalind::lanes {

#if defined(__x86_64__) || defined(__i386__)
// laneDot of `a` with each of four rows at once, for processors with 32-byte vector registers: all
// eight lanes of a sum in one register, where lane i mod 8 still takes element i, in order, and the
// lanes fold in laneDot's pattern, so each result is laneDot's to the last bit (products and sums
// stay separate roundings: no fused multiply-add is enabled). The four sums overlap instead of
// waiting on each other, and `a` is loaded once for all four.
typedef float Lane8 __attribute__((vector_size(32)));

__attribute__((target("avx"))) inline Lane8 load8(const float* p) {
    Lane8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((target("avx"))) void laneDots4Wide(const float* a, const float* const b[4], std::size_t n, float out[4]) {
    Lane8 sum0 = {}, sum1 = {}, sum2 = {}, sum3 = {};
    const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const Lane8 x = load8(a + i);
        sum0 += x * load8(b0 + i);
        sum1 += x * load8(b1 + i);
        sum2 += x * load8(b2 + i);
        sum3 += x * load8(b3 + i);
    }
    for (std::size_t l = 0; i < n; ++i, ++l) {
        sum0[l] += a[i] * b0[i];
        sum1[l] += a[i] * b1[i];
        sum2[l] += a[i] * b2[i];
        sum3[l] += a[i] * b3[i];
    }
    const Lane8 sums[4] = {sum0, sum1, sum2, sum3};
    for (int r = 0; r < 4; ++r) {
        const Lane8& v = sums[r];
        out[r] = ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
    }
}

// Asked once, when first needed: the processor's features are read here rather than relied on from
// a static initialiser, which may run before the runtime has read them.
bool hasWideLanes() {
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return wide;
}
#else
bool hasWideLanes() { return false; }
void laneDots4Wide(const float*, const float* const[4], std::size_t, float[4]) {}
#endif

void normalizeInPlace(std::span<float> v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
    if (!(sum > 0.0) || !std::isfinite(sum)) return;
    const double length = std::sqrt(sum);
    for (float& x : v) x = static_cast<float>(static_cast<double>(x) / length);
}

} // namespace kobalind::lanes
