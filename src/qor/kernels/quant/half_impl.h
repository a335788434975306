// Bit-level half-precision conversions shared by the quantisation sources. Internal linkage in
// every translation unit that includes it, so each user gets its own inlinable copy.
#pragma once

#include <cstdint>
#include <cstring>

namespace qor::quant {
namespace {

inline uint16_t f32ToF16Impl(float value) {
    uint32_t x;
    std::memcpy(&x, &value, 4);
    const uint16_t sign = uint16_t((x >> 16) & 0x8000u);
    const uint32_t e = (x >> 23) & 0xFFu;
    const uint32_t m = x & 0x7FFFFFu;
    if (e == 255) return uint16_t(sign | (m ? 0x7E00u : 0x7C00u));
    const int E = int(e) - 112;
    if (E > 30) return uint16_t(sign | 0x7C00u);
    if (E >= 1) {
        const uint32_t h = m >> 13;
        const uint32_t r = m & 0x1FFFu;
        uint32_t out = (uint32_t(E) << 10) | h;
        // A carry out of the mantissa lands in the exponent; from E = 30 that is infinity.
        if (r > 0x1000u || (r == 0x1000u && (h & 1u))) ++out;
        return uint16_t(sign | out);
    }
    if (E < -10) return sign;
    const uint32_t M = m | 0x800000u;
    const int shift = 14 - E;
    uint32_t q = M >> shift;
    const uint32_t rem = M & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1);
    if (rem > half || (rem == half && (q & 1u))) ++q;
    return uint16_t(sign | q);
}

inline float f16ToF32Impl(uint16_t bits) {
    const uint32_t sign = uint32_t(bits & 0x8000u) << 16;
    const uint32_t e = (bits >> 10) & 0x1Fu;
    uint32_t m = bits & 0x3FFu;
    uint32_t out;
    if (e == 31) {
        out = sign | 0x7F800000u | (m << 13);
    } else if (e != 0) {
        out = sign | ((e + 112u) << 23) | (m << 13);
    } else if (m == 0) {
        out = sign;
    } else {
        uint32_t exp = 113;
        while (!(m & 0x400u)) {
            m <<= 1;
            --exp;
        }
        out = sign | (exp << 23) | ((m << 13) & 0x7FE000u);
    }
    float f;
    std::memcpy(&f, &out, 4);
    return f;
}

inline uint16_t loadU16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline void storeU16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}

}  // namespace
}  // namespace qor::quant
