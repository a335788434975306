// The table of tensor element types.
#include "qor/kernels/tensor_type.h"

#include <cstring>

#include "qor/kernels/quant/quant.h"
#include "qor/kernels/quant/quant_k.h"

namespace qor {

namespace {

void decodeF32(const void* src, float* dst, size_t n) {
    std::memcpy(dst, src, n * sizeof(float));
}

void decodeF16(const void* src, float* dst, size_t n) {
    const uint16_t* h = static_cast<const uint16_t*>(src);
    for (size_t i = 0; i < n; ++i) dst[i] = quant::f16ToF32(h[i]);
}

void decodeBF16(const void* src, float* dst, size_t n) {
    const uint16_t* h = static_cast<const uint16_t*>(src);
    for (size_t i = 0; i < n; ++i) dst[i] = quant::bf16ToF32(h[i]);
}

constexpr uint32_t kNoZero = 0xFFFF;

// Indexed by type code.
constexpr TensorTypeInfo kTypes[kDTypeCount] = {
    {DType::F32, "F32", 1, 4, 0, 0, 0, decodeF32, true},
    {DType::F16, "F16", 1, 2, 0, 0, 0, decodeF16, true},
    {DType::BF16, "BF16", 1, 2, 0, 0, 0, decodeBF16, true},
    {DType::Q4_0, "Q4_0", 32, 18, 2, 0, 0, quant::dequantQ40, false},
    {DType::Q8_0, "Q8_0", 32, 34, 2, 0, 0, quant::dequantQ80, false},
    {DType::Q4_K, "Q4_K", 256, 144, 12, 4, 2, quant::dequantQ4K, true},
    {DType::Q5_K, "Q5_K", 256, 176, 12, 4, 2, quant::dequantQ5K, true},
    {DType::Q6_K, "Q6_K", 256, 210, 16, 192, 208, quant::dequantQ6K, true},
    {DType::Q8_K, "Q8_K", 256, 290, 2, 0, kNoZero, quant::dequantQ8K, true},
    {DType::Q5_0, "Q5_0", 32, 22, 2, 0, kNoZero, nullptr, false},
    {DType::Q5_1, "Q5_1", 32, 24, 2, 0, 2, nullptr, false},
};

}  // namespace

const TensorTypeInfo* tensorType(uint32_t code) {
    return code < kDTypeCount ? &kTypes[code] : nullptr;
}

const TensorTypeInfo* tensorTypeByName(const char* name) {
    if (!name) return nullptr;
    for (const TensorTypeInfo& t : kTypes)
        if (std::strcmp(t.name, name) == 0) return &t;
    return nullptr;
}

const char* dtypeName(uint32_t code) {
    const TensorTypeInfo* t = tensorType(code);
    return t ? t->name : "?";
}

bool tensorBytes(uint32_t code, const uint64_t* shape, uint16_t ndim, uint64_t* bytes) {
    const TensorTypeInfo* t = tensorType(code);
    if (!t || ndim < 1 || ndim > 4 || shape[0] % t->blockElems != 0) return false;
    uint64_t blocks = shape[0] / t->blockElems;
    for (uint16_t i = 1; i < ndim; ++i)
        if (__builtin_mul_overflow(blocks, shape[i], &blocks)) return false;
    return t->bytesOfBlocks(blocks, bytes);
}

}  // namespace qor
