// Quantisation library: storage sizes, bit-exact IEEE half-precision conversions and the two
// 32-element block formats Q4_0 and Q8_0. Free functions over caller-owned byte
// buffers; nothing allocates. The 256-element super-blocks are in quant_k.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qor/kernels/tensor_type.h"

namespace qor::quant {

constexpr size_t kBlockSize = 32;   // elements per Q4_0 / Q8_0 block
constexpr size_t kKBlock = 256;     // elements per K-quant super-block
constexpr size_t kKScaleSize = 12;  // packed 6-bit scales of a Q4_K / Q5_K super-block

// Element j sits in byte j / 2: low nibble for even j, high nibble for odd j (pairwise order,
// not the split-half order of the GGUF block). Value: (code - 8) * d.
struct Q40Block {
    uint16_t d;  // half
    uint8_t qs[16];
};
static_assert(sizeof(Q40Block) == 18, "Q4_0 block is 18 bytes");

// Value: qs[j] * d (the GGUF Q8_0 layout).
struct Q80Block {
    uint16_t d;  // half
    int8_t qs[32];
};
static_assert(sizeof(Q80Block) == 34, "Q8_0 block is 34 bytes");

// Bytes that `elements` values occupy in `type` (a partial last block is stored whole); 0 for
// a code that is no container type.
size_t quantizedBytes(DType type, size_t elements);

// IEEE binary16 <-> binary32, round to nearest even; NaN payloads are kept by f16ToF32 only.
uint16_t f32ToF16(float value);
float f16ToF32(uint16_t bits);
// bfloat16 to binary32: the 16 stored bits are the upper half of the float.
inline float bf16ToF32(uint16_t bits) {
    const uint32_t u = uint32_t(bits) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
// binary32 to bfloat16: round to nearest, ties to even, one rule for every bit pattern (a NaN
// with a small payload may round to an infinity).
inline uint16_t f32ToBf16(float value) {
    uint32_t u;
    std::memcpy(&u, &value, 4);
    return uint16_t((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

// Encode ceil(elements / 32) blocks; elements past `elements` are taken as 0 and the whole
// last block is written.
void quantQ40(const float* src, void* dst, size_t elements);
void quantQ80(const float* src, void* dst, size_t elements);

// Decode exactly `elements` values from ceil(elements / 32) blocks.
void dequantQ40(const void* src, float* dst, size_t elements);
void dequantQ80(const void* src, float* dst, size_t elements);

}  // namespace qor::quant
