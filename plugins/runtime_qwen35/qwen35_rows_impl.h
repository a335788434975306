// Row-kernel tables of the instruction-set levels, indexed by container type code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/kernels/tensor_type.h"

namespace qwen35::detail {

using RowsFn = void (*)(const uint8_t* w, size_t rowBytes, size_t cols, const float* x, float* out,
                        size_t n);

struct RowTable {
    RowsFn dotAdd[qor::kDTypeCount];
    RowsFn seqDot[qor::kDTypeCount];
};

// Rows for m inputs at once (rowsDotAddTokens), where a level has them.
using TokenRowsFn = void (*)(const uint8_t* w, size_t rowBytes, size_t cols, const float* x,
                             size_t ldx, float* out, size_t ldo, size_t n, size_t m);

struct TokenRowTable {
    TokenRowsFn dotAdd[qor::kDTypeCount];
};

extern const TokenRowTable kAvx512TokenRows;

extern const RowTable kScalarRows;
extern const RowTable kAvx2Rows;
extern const RowTable kAvx512Rows;

// The reference forms, one row: the row decoded by the container library's decoder, then the
// two-accumulator dot product (or, for a width that is no multiple of 8, the chain in index
// order), or the chain in index order.
float refDot(qor::DType type, const uint8_t* row, size_t cols, const float* x);
float refSeq(qor::DType type, const uint8_t* row, size_t cols, const float* x);

}  // namespace qwen35::detail
