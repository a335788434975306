// K-quant super-blocks of 256 elements: Q4_K, Q5_K and Q6_K (the published GGUF layouts) with
// encoders and decoders, and the decoder of this system's own 290-byte Q8_K block.
// All fields are little-endian; "half" fields are IEEE binary16 patterns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/kernels/quant/quant.h"

namespace qor::quant {

// Byte 32k + l of qs: element 64k + l in the low nibble, 64k + 32 + l in the high nibble.
// Value: code * (d * scale) - dmin * min, with the 6-bit scale/min of the element's group of 32.
struct Q4KBlock {
    uint16_t d;
    uint16_t dmin;
    uint8_t scales[kKScaleSize];
    uint8_t qs[128];
};
static_assert(sizeof(Q4KBlock) == 144, "Q4_K super-block is 144 bytes");

// As Q4_K with a fifth bit: bit 2k of qh[l] for element 64k + l, bit 2k + 1 for 64k + 32 + l.
struct Q5KBlock {
    uint16_t d;
    uint16_t dmin;
    uint8_t scales[kKScaleSize];
    uint8_t qh[32];
    uint8_t qs[128];
};
static_assert(sizeof(Q5KBlock) == 176, "Q5_K super-block is 176 bytes");

// Six-bit codes c (value (c - 32) * scale * d) from four low bits in ql and two high bits in qh;
// one signed scale per group of 16 elements.
struct Q6KBlock {
    uint8_t ql[128];
    uint8_t qh[64];
    int8_t scales[16];
    uint16_t d;
};
static_assert(sizeof(Q6KBlock) == 210, "Q6_K super-block is 210 bytes");

// Value of element i: qs[i] * d * bsums[i / 16] (bsums holds sixteen half group scales).
struct Q8KBlock {
    uint16_t d;
    int8_t qs[256];
    uint16_t bsums[16];
};
static_assert(sizeof(Q8KBlock) == 290, "Q8_K super-block is 290 bytes");

// ceil(elements / 256) super-blocks of a type stored in 256-element super-blocks (Q4_K 144,
// Q5_K 176, Q6_K 210, IQ4_XS 136 bytes, ...); 0 for every other code.
size_t quantizedBytesK(DType type, size_t elements);

// Unpacks group j (0..7) of a 12-byte packed scale field.
void getScaleMinK4(int j, const uint8_t* scales, uint8_t& scale, uint8_t& min);

// Encode ceil(elements / 256) super-blocks (values past `elements` read as 0).
void quantQ4K(const float* src, void* dst, size_t elements);
void quantQ5K(const float* src, void* dst, size_t elements);
void quantQ6K(const float* src, void* dst, size_t elements);

// Read ceil(elements / 256) super-blocks and write exactly `elements` floats.
void dequantQ4K(const void* src, float* dst, size_t elements);
void dequantQ5K(const void* src, float* dst, size_t elements);
void dequantQ6K(const void* src, float* dst, size_t elements);
// Whole super-blocks only: floor(elements / 256) of them, 256 floats each.
void dequantQ8K(const void* src, float* dst, size_t elements);

}  // namespace qor::quant
