// The further GGUF block formats, stored as published: Q4_1, Q5_0, Q5_1 and IQ4_NL blocks of 32
// elements, Q2_K, Q3_K and IQ4_XS super-blocks of 256. Decoders only (the converter copies these
// blocks as it finds them). All fields are little-endian; "half" fields are IEEE binary16.
//
// Every decoded value is computed in single precision with the roundings written below (each
// product and sum rounded, nothing fused); the row kernels agree with these values up to the
// rounding of their sums.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor::quant {

// Split-half nibbles: byte j of qs holds element j (low nibble) and element j + 16 (high).
// Value: code * d + m.
struct Q41Block {
    uint16_t d, m;  // half
    uint8_t qs[16];
};
static_assert(sizeof(Q41Block) == 20, "Q4_1 block is 20 bytes");

// Five-bit codes: the nibbles of Q4_1 with bit j of the little-endian word qh as the fifth bit
// of element j. Value: (code - 16) * d.
struct Q50Block {
    uint16_t d;
    uint8_t qh[4];
    uint8_t qs[16];
};
static_assert(sizeof(Q50Block) == 22, "Q5_0 block is 22 bytes");

// As Q5_0 with a minimum; value: code * d + m.
struct Q51Block {
    uint16_t d, m;
    uint8_t qh[4];
    uint8_t qs[16];
};
static_assert(sizeof(Q51Block) == 24, "Q5_1 block is 24 bytes");

// Split-half nibbles as Q4_1, each an index into kIQ4Values. Value: d * kIQ4Values[code].
struct IQ4NLBlock {
    uint16_t d;
    uint8_t qs[16];
};
static_assert(sizeof(IQ4NLBlock) == 18, "IQ4_NL block is 18 bytes");

// The sixteen levels of IQ4_NL and IQ4_XS.
inline constexpr int8_t kIQ4Values[16] = {-127, -104, -83, -65, -49, -35, -22, -10,
                                          1,    13,   25,  38,  53,  69,  89,  113};

// Sixteen groups of 16 elements. Group g = 8h + 2s + p (half h, shift 2s, part p) takes its
// codes from bits 2s of qs[32h + 16p + l], l = 0..15; scales[g] holds the group scale in the low
// nibble and the group minimum in the high one. Value: (d * scale) * code - dmin * min.
struct Q2KBlock {
    uint8_t scales[16];
    uint8_t qs[64];
    uint16_t d, dmin;
};
static_assert(sizeof(Q2KBlock) == 84, "Q2_K super-block is 84 bytes");

// Sixteen groups of 16 elements laid out as in Q2_K; bit (4h + s) of hmask[16p + l] set adds 4
// to the two-bit code. The 6-bit group scales: low four bits in scales[g] (g < 8) or the high
// nibble of scales[g - 8], high two bits at bit 2 (g / 4) of scales[8 + g % 4].
// Value: (d * (scale - 32)) * (code - 4) with code 0..7.
struct Q3KBlock {
    uint8_t hmask[32];
    uint8_t qs[64];
    uint8_t scales[12];
    uint16_t d;
};
static_assert(sizeof(Q3KBlock) == 110, "Q3_K super-block is 110 bytes");

// Eight groups of 32 elements, each packed as an IQ4_NL block's codes in qs[16g .. 16g + 15].
// The 6-bit group scale: nibble g % 2 of scales_l[g / 2] and bits 2g, 2g + 1 of scales_h as its
// top bits. Value: (d * (scale - 32)) * kIQ4Values[code].
struct IQ4XSBlock {
    uint16_t d;
    uint16_t scales_h;
    uint8_t scales_l[4];
    uint8_t qs[128];
};
static_assert(sizeof(IQ4XSBlock) == 136, "IQ4_XS super-block is 136 bytes");

// Group scale g (0..15) of a Q3_K block, 0..63 before the offset of 32 is taken.
inline int q3kScale(const uint8_t* scales, int g) {
    const int low = g < 8 ? scales[g] & 15 : scales[g - 8] >> 4;
    return low | (((scales[8 + g % 4] >> (2 * (g / 4))) & 3) << 4);
}

// Group scale g (0..7) of an IQ4_XS block, 0..63 before the offset of 32 is taken.
inline int iq4xsScale(const uint8_t* blk, int g) {
    const int high = ((blk[2] | (blk[3] << 8)) >> (2 * g)) & 3;
    return ((blk[4 + g / 2] >> (4 * (g % 2))) & 15) | (high << 4);
}

// Decode `elements` values (a whole number of blocks) of consecutive blocks.
void dequantQ41(const void* src, float* dst, size_t elements);
void dequantQ50(const void* src, float* dst, size_t elements);
void dequantQ51(const void* src, float* dst, size_t elements);
void dequantIQ4NL(const void* src, float* dst, size_t elements);
void dequantQ2K(const void* src, float* dst, size_t elements);
void dequantQ3K(const void* src, float* dst, size_t elements);
void dequantIQ4XS(const void* src, float* dst, size_t elements);

}  // namespace qor::quant
