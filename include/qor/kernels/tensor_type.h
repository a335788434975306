// Tensor element types as the kernels see them: the container's format of each type
// (qor/base/dtype.h) with its row decoder and whether the matrix kernels have a row kernel for
// it, keyed by the container's element type code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/base/dtype.h"

namespace qor {

// Decodes `n` values (a whole number of blocks) of one row into floats.
using RowDecoder = void (*)(const void* src, float* dst, size_t n);

// A container type's format with what this library does for it.
struct TensorTypeInfo : DTypeFormat {
    RowDecoder decodeRow;  // null: the library has no decoder for the type
    bool hasKernel;        // the matrix products (qor::ops::gemmK) take this type
};

// The entry of a type code; null for a code that is no container type.
const TensorTypeInfo* tensorType(uint32_t code);
inline const TensorTypeInfo* tensorType(DType type) {
    return tensorType(uint32_t(type));
}

// The entry named `name` exactly ("F32", "Q4_K", ...); null for any other text.
const TensorTypeInfo* tensorTypeByName(const char* name);

}  // namespace qor
