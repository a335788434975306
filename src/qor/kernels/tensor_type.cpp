// The table of tensor element types.
#include "qor/kernels/tensor_type.h"

#include <cstring>

#include "qor/kernels/quant/quant.h"
#include "qor/kernels/quant/quant_blocks.h"
#include "qor/kernels/quant/quant_k.h"

namespace qor {

namespace {

// The stored bytes are already floats, so they are copied unchanged; source and destination must
// not overlap.
void decodeF32(const void* src, float* dst, size_t n) {
    std::memcpy(dst, src, n * sizeof(float));
}

// Reads through a uint16_t pointer, so the source must be aligned for 16-bit values.
void decodeF16(const void* src, float* dst, size_t n) {
    const uint16_t* h = static_cast<const uint16_t*>(src);
    for (size_t i = 0; i < n; ++i) dst[i] = quant::f16ToF32(h[i]);
}

void decodeBF16(const void* src, float* dst, size_t n) {
    const uint16_t* h = static_cast<const uint16_t*>(src);
    for (size_t i = 0; i < n; ++i) dst[i] = quant::bf16ToF32(h[i]);
}

// Takes the format from the slot of the type's own code and adds the decoder and flag, all at
// compile time.
constexpr TensorTypeInfo entry(DType t, RowDecoder decode, bool kernel) {
    return TensorTypeInfo{kDTypeFormats[uint32_t(t)], decode, kernel};
}

// Indexed by type code.
constexpr TensorTypeInfo kTypes[kDTypeCount] = {
    entry(DType::F32, decodeF32, true),
    entry(DType::F16, decodeF16, true),
    entry(DType::BF16, decodeBF16, true),
    entry(DType::Q4_0, quant::dequantQ40, true),
    entry(DType::Q8_0, quant::dequantQ80, true),
    entry(DType::Q4_K, quant::dequantQ4K, true),
    entry(DType::Q5_K, quant::dequantQ5K, true),
    entry(DType::Q6_K, quant::dequantQ6K, true),
    entry(DType::Q8_K, quant::dequantQ8K, true),
    entry(DType::Q5_0, quant::dequantQ50, true),
    entry(DType::Q5_1, quant::dequantQ51, true),
    entry(DType::Q4_1, quant::dequantQ41, true),
    entry(DType::Q2_K, quant::dequantQ2K, true),
    entry(DType::Q3_K, quant::dequantQ3K, true),
    entry(DType::IQ4_NL, quant::dequantIQ4NL, true),
    entry(DType::IQ4_XS, quant::dequantIQ4XS, true),
};
// Tests the last slot only. Dropping an entry would shift IQ4_XS out of it and stop the build, but
// two earlier entries exchanged would still compile, so their order has to be kept by hand.
static_assert(kTypes[kDTypeCount - 1].type == DType::IQ4_XS, "one entry per type code, in order");

}  // namespace

// Returns null for a code past the table; otherwise the pointer refers to static storage that
// callers must not free.
const TensorTypeInfo* tensorType(uint32_t code) {
    return code < kDTypeCount ? &kTypes[code] : nullptr;
}

// Compares exactly, including letter case, and scans in code order. A null or unknown name gives
// null.
const TensorTypeInfo* tensorTypeByName(const char* name) {
    if (!name) return nullptr;
    for (const TensorTypeInfo& t : kTypes)
        if (std::strcmp(t.name, name) == 0) return &t;
    return nullptr;
}

}  // namespace qor
