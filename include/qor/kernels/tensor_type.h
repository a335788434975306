// Tensor element types: the one table of every type a model container can store, keyed by the
// container's element type code. Each entry gives the type's name, its block (elements and
// bytes), the row decoder and whether the matrix kernels have a row kernel for it. Every size
// computation goes through this table; other numberings (GGUF type codes, the quantisation
// library's QuantType) are mapped to it by one function each at their edge.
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
};
constexpr uint16_t kDTypeCount = 11;  // codes 0 .. kDTypeCount - 1

// Decodes `n` values (a whole number of blocks) of one row into floats.
using RowDecoder = void (*)(const void* src, float* dst, size_t n);

struct TensorTypeInfo {
    DType type;
    const char* name;      // "F32", "Q4_K", ...
    uint32_t blockElems;   // 1 for the dense types
    uint32_t blockBytes;   // bytes of one block
    uint32_t scaleBytes;   // quantisation record of the container: scale bytes per block,
    uint32_t scaleOffset;  // where the scales start in a block,
    uint32_t zeroOffset;   // where the zero points / minima start (0xFFFF: none)
    RowDecoder decodeRow;  // null: the library has no decoder for the type
    bool hasKernel;        // the matrix products (qor::ops::gemmK) take this type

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

// The entry of a type code; null for a code that is no container type.
const TensorTypeInfo* tensorType(uint32_t code);
inline const TensorTypeInfo* tensorType(DType type) {
    return tensorType(uint32_t(type));
}

// The entry named `name` exactly ("F32", "Q4_K", ...); null for any other text.
const TensorTypeInfo* tensorTypeByName(const char* name);

// Name of a type code; "?" for a code that is no container type.
const char* dtypeName(uint32_t code);

// Byte size of a tensor of this type and shape (shape[0] is the row width, innermost first):
// false when the type is unknown, ndim is not 1..4, the width is not a whole number of blocks
// or the product overflows.
bool tensorBytes(uint32_t code, const uint64_t* shape, uint16_t ndim, uint64_t* bytes);

}  // namespace qor
