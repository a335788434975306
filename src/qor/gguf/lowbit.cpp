// Decoders of the Q2_K (the kernels library's), IQ2_XXS, IQ2_S, IQ3_XXS and IQ3_S blocks. Each
// product is (magnitude as float) * scale in single precision; a negation flips the product's sign
// bit.
#include "qor/gguf/lowbit.h"

#include <cstring>

#include "qor/kernels/quant/quant.h"
#include "qor/kernels/quant/quant_blocks.h"

namespace qor::lowbit {

namespace {

// Values per block. The decoders turn n into whole blocks by dividing, so a remainder below 256 is
// left unwritten in dst.
constexpr int64_t kBlock = 256;

inline uint16_t u16(const uint8_t* p) {
    // Assembled byte by byte, low byte first, so src needs no alignment and host byte order
    // doesn't matter.
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t u32(const uint8_t* p) {
    // Widened before shifting: p[3] << 24 as a signed int could run into the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline float half(const uint8_t* p) {
    return quant::f16ToF32(u16(p));
}

// Eight values from an 8-byte grid row under one sign byte.
inline void put8(float* y, uint64_t row, uint8_t signs, float scale) {
    // Byte j of the row, lowest first, pairs with sign bit j. A byte of 43 at scale 0.5 gives
    // 21.5, or -21.5 when its bit is set.
    for (int j = 0; j < 8; ++j) {
        const float v = float(uint8_t(row >> (8 * j))) * scale;
        y[j] = (signs >> j) & 1 ? -v : v;
    }
}

// Eight values from two 4-byte grid rows under one sign byte.
inline void put4x2(float* y, uint32_t a, uint32_t b, uint8_t signs, float scale) {
    // Row a fills y[0..3] under sign bits 0..3, row b fills y[4..7] under bits 4..7.
    for (int j = 0; j < 4; ++j) {
        const float v0 = float(uint8_t(a >> (8 * j))) * scale;
        const float v1 = float(uint8_t(b >> (8 * j))) * scale;
        y[j] = (signs >> j) & 1 ? -v0 : v0;
        y[j + 4] = (signs >> (j + 4)) & 1 ? -v1 : v1;
    }
}

}  // namespace

void dequantQ2K(const void* src, float* dst, int64_t n) {
    // The guard keeps a negative n from becoming a huge size_t. The count is rounded down to whole
    // blocks: 600 becomes 512.
    if (n >= kBlock) quant::dequantQ2K(src, dst, size_t(n / kBlock * kBlock));
}

void dequantIQ2XXS(const void* src, float* dst, int64_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(src);
    // A block is 66 bytes: the half-float scale, then eight 8-byte groups of 32 values each.
    for (int64_t blk = 0; blk < n / kBlock; ++blk, b += 66) {
        const float d = half(b);
        float* y = dst + blk * kBlock;
        for (int g = 0; g < 8; ++g, y += 32) {
            const uint8_t* grp = b + 2 + 8 * g;
            // Bits 0..27 hold four 7-bit sign indexes, one per grid row; bits 28..31 hold the
            // group scale.
            const uint32_t w1 = u32(grp + 4);
            // A top nibble of 5 gives d * 5.5 * 0.25 = 1.375 * d.
            const float db = d * (0.5f + float(w1 >> 28)) * 0.25f;
            for (int l = 0; l < 4; ++l)
                put8(y + 8 * l, kIq2xxsGrid[grp[l]], kKsignsIq2xs[(w1 >> (7 * l)) & 127], db);
        }
    }
}

void dequantIQ2S(const void* src, float* dst, int64_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(src);
    // 82 bytes: 2 of scale, 32 of indexes, 32 of signs, 8 of high index bits, 8 of group scales.
    for (int64_t blk = 0; blk < n / kBlock; ++blk, b += 82) {
        const float d = half(b);
        const uint8_t* qs = b + 2;
        const uint8_t* signs = b + 34;
        const uint8_t* qh = b + 66;
        const uint8_t* scales = b + 74;
        float* y = dst + blk * kBlock;
        for (int g = 0; g < 8; ++g, y += 32) {
            // The low nibble scales the group's first 16 values, the high nibble its last 16.
            const float db0 = d * (0.5f + float(scales[g] & 15)) * 0.25f;
            const float db1 = d * (0.5f + float(scales[g] >> 4)) * 0.25f;
            for (int l = 0; l < 4; ++l) {
                // Bits 2l and 2l+1 of qh[g] become index bits 8 and 9, so idx stays within
                // 0..1023. For l = 3, 0xC0 << 2 gives 0x300.
                const unsigned idx = qs[4 * g + l] | ((unsigned(qh[g]) << (8 - 2 * l)) & 0x300);
                put8(y + 8 * l, kIq2sGrid[idx], signs[4 * g + l], l < 2 ? db0 : db1);
            }
        }
    }
}

void dequantIQ3XXS(const void* src, float* dst, int64_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(src);
    for (int64_t blk = 0; blk < n / kBlock; ++blk, b += 98) {
        const float d = half(b);
        const uint8_t* qs = b + 2;
        float* y = dst + blk * kBlock;
        for (int g = 0; g < 8; ++g, y += 32) {
            // The eight sign-and-scale words follow the 64 index bytes, which makes 2 + 64 + 32 =
            // 98 bytes a block.
            const uint32_t w = u32(b + 66 + 4 * g);
            const float db = d * (0.5f + float(w >> 28)) * 0.5f;
            for (int l = 0; l < 4; ++l)
                put4x2(y + 8 * l, kIq3xxsGrid[qs[8 * g + 2 * l]],
                       kIq3xxsGrid[qs[8 * g + 2 * l + 1]], kKsignsIq2xs[(w >> (7 * l)) & 127], db);
        }
    }
}

void dequantIQ3S(const void* src, float* dst, int64_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(src);
    for (int64_t blk = 0; blk < n / kBlock; ++blk, b += 110) {
        const float d = half(b);
        const uint8_t* qs = b + 2;
        const uint8_t* qh = b + 66;
        const uint8_t* signs = b + 74;
        const uint8_t* scales = b + 106;
        float* y = dst + blk * kBlock;
        for (int g = 0; g < 8; ++g, y += 32) {
            // Two neighbouring groups share a scale byte: even g takes the low nibble, odd g the
            // high one. A nibble of 7 multiplies d by 15.
            const uint8_t s = scales[g / 2];
            const float db = d * float(1 + 2 * ((g & 1) ? (s >> 4) : (s & 15)));
            for (int l = 0; l < 4; ++l) {
                // Each index has one extra bit: bit 2l of qh[g] goes to i0 and bit 2l+1 to i1,
                // both landing on bit 8, so the range is 0..511.
                const unsigned i0 = qs[8 * g + 2 * l] | ((unsigned(qh[g]) << (8 - 2 * l)) & 0x100);
                const unsigned i1 =
                    qs[8 * g + 2 * l + 1] | ((unsigned(qh[g]) << (7 - 2 * l)) & 0x100);
                put4x2(y + 8 * l, kIq3sGrid[i0], kIq3sGrid[i1], signs[4 * g + l], db);
            }
        }
    }
}

}  // namespace qor::lowbit
