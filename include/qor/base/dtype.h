// The element types a model container stores: their codes, names, blocks and quantisation
// record fields, as the file format defines them. Plain data: the row decoders and kernels of
// each type belong to the kernels library (qor/kernels/tensor_type.h), keyed by the same codes,
// so that a program that only reads containers carries none of them. Other numberings (GGUF
// type codes) are mapped to these codes at their edge.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor {

// Tensor element types as stored in the container.
enum class DType : uint16_t {
    F32 = 0,
    F16 = 1,
    BF16 = 2,
    Q4_0 = 3,
    Q8_0 = 4,
    Q4_K = 5,
    Q5_K = 6,
    Q6_K = 7,
    Q8_K = 8,
    Q5_0 = 9,
    Q5_1 = 10,
    Q4_1 = 11,
    Q2_K = 12,
    Q3_K = 13,
    IQ4_NL = 14,
    IQ4_XS = 15,
};
constexpr uint16_t kDTypeCount = 16;  // codes 0 .. kDTypeCount - 1

struct DTypeFormat {
    DType type;
    const char* name;      // "F32", "Q4_K", ...
    uint32_t blockElems;   // 1 for the dense types
    uint32_t blockBytes;   // bytes of one block
    uint32_t scaleBytes;   // quantisation record of the container: scale bytes per block,
    uint32_t scaleOffset;  // where the scales start in a block,
    uint32_t zeroOffset;   // where the zero points / minima start (0xFFFF: none)

    // Bytes of `blocks` blocks; false when the product does not fit in 64 bits.
    bool bytesOfBlocks(uint64_t blocks, uint64_t* bytes) const {
        return !__builtin_mul_overflow(blocks, uint64_t(blockBytes), bytes);
    }
    // Bytes of a row of `width` elements stored as whole blocks only; false when the width is
    // not a whole number of blocks.
    bool exactRowBytes(uint64_t width, uint64_t* bytes) const {
        return width % blockElems == 0 && bytesOfBlocks(width / blockElems, bytes);
    }
    // Bytes of a row of `width` elements whose last, partial block is stored whole.
    uint64_t paddedRowBytes(uint64_t width) const {
        return (width / blockElems + (width % blockElems != 0)) * uint64_t(blockBytes);
    }
    // Bytes of the whole blocks within `width` elements (a partial block is not stored).
    uint64_t wholeRowBytes(uint64_t width) const {
        return width / blockElems * uint64_t(blockBytes);
    }
};

constexpr uint32_t kNoZeroPoints = 0xFFFF;

// Indexed by type code.
inline constexpr DTypeFormat kDTypeFormats[kDTypeCount] = {
    {DType::F32, "F32", 1, 4, 0, 0, 0},
    {DType::F16, "F16", 1, 2, 0, 0, 0},
    {DType::BF16, "BF16", 1, 2, 0, 0, 0},
    {DType::Q4_0, "Q4_0", 32, 18, 2, 0, 0},
    {DType::Q8_0, "Q8_0", 32, 34, 2, 0, 0},
    {DType::Q4_K, "Q4_K", 256, 144, 12, 4, 2},
    {DType::Q5_K, "Q5_K", 256, 176, 12, 4, 2},
    {DType::Q6_K, "Q6_K", 256, 210, 16, 192, 208},
    {DType::Q8_K, "Q8_K", 256, 290, 2, 0, kNoZeroPoints},
    {DType::Q5_0, "Q5_0", 32, 22, 2, 0, kNoZeroPoints},
    {DType::Q5_1, "Q5_1", 32, 24, 2, 0, 2},
    {DType::Q4_1, "Q4_1", 32, 20, 2, 0, 2},
    {DType::Q2_K, "Q2_K", 256, 84, 16, 0, 82},
    {DType::Q3_K, "Q3_K", 256, 110, 12, 96, kNoZeroPoints},
    {DType::IQ4_NL, "IQ4_NL", 32, 18, 2, 0, kNoZeroPoints},
    {DType::IQ4_XS, "IQ4_XS", 256, 136, 6, 2, kNoZeroPoints},
};

// The format of a type code; null for a code that is no container type.
inline const DTypeFormat* dtypeFormat(uint32_t code) {
    return code < kDTypeCount ? &kDTypeFormats[code] : nullptr;
}
inline const DTypeFormat* dtypeFormat(DType type) {
    return dtypeFormat(uint32_t(type));
}

// The format named `name` exactly ("F32", "Q4_K", ...); null for any other text.
inline const DTypeFormat* dtypeFormatByName(const char* name) {
    if (!name) return nullptr;
    for (const DTypeFormat& f : kDTypeFormats) {
        const char *a = f.name, *b = name;
        while (*a && *a == *b) ++a, ++b;
        if (*a == *b) return &f;
    }
    return nullptr;
}

// Name of a type code; "?" for a code that is no container type.
inline const char* dtypeName(uint32_t code) {
    const DTypeFormat* f = dtypeFormat(code);
    return f ? f->name : "?";
}

// Byte size of a tensor of this type and shape (shape[0] is the row width, innermost first):
// false when the type is unknown, ndim is not 1..4, the width is not a whole number of blocks
// or the product overflows.
inline bool tensorBytes(uint32_t code, const uint64_t* shape, uint16_t ndim, uint64_t* bytes) {
    const DTypeFormat* f = dtypeFormat(code);
    if (!f || ndim < 1 || ndim > 4 || shape[0] % f->blockElems != 0) return false;
    uint64_t blocks = shape[0] / f->blockElems;
    for (uint16_t i = 1; i < ndim; ++i)
        if (__builtin_mul_overflow(blocks, shape[i], &blocks)) return false;
    return f->bytesOfBlocks(blocks, bytes);
}

}  // namespace qor
