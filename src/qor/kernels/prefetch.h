// Software prefetch of a few cache lines, for the row kernels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor::ops {

// Prefetch hints, as the locality argument of the compiler builtin: 3 keeps the lines in every
// cache level, 2 in the second level and beyond.
constexpr int kHintL1 = 3;
constexpr int kHintL2 = 2;

// The cache lines of `Bytes` bytes from p (up to six lines), for reading, with locality H.
template <size_t Bytes, int H>
inline void prefetchLines(const uint8_t* p) {
    static_assert(Bytes <= 384, "up to six lines");
    static_assert(H >= 0 && H <= 3, "locality 0..3");
    __builtin_prefetch(p, 0, H);
    if constexpr (Bytes > 64) __builtin_prefetch(p + 64, 0, H);
    if constexpr (Bytes > 128) __builtin_prefetch(p + 128, 0, H);
    if constexpr (Bytes > 192) __builtin_prefetch(p + 192, 0, H);
    if constexpr (Bytes > 256) __builtin_prefetch(p + 256, 0, H);
    if constexpr (Bytes > 320) __builtin_prefetch(p + 320, 0, H);
}

}  // namespace qor::ops
