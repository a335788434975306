// Reference row kernels in the decoded-row order: each row decoded to floats by its type's row
// decoder, then summed in that order with one rounding per fused multiply-add. They define the
// results the vector kernels reproduce and serve processors without AVX2.
#include <cmath>
#include <vector>

#include "row_kernels.h"

namespace qor::ops::detail {
namespace {

// The buffer belongs to the calling thread, only grows, and is reused by each call, so the
// returned pointer holds this row only until the thread decodes another. The type must have an
// entry in the type table, since the lookup result is dereferenced directly.
const float* decoded(qor::DType type, const uint8_t* row, size_t cols) {
    thread_local std::vector<float> buf;
    if (buf.size() < cols) buf.resize(cols);
    qor::tensorType(type)->decodeRow(row, buf.data(), cols);
    return buf.data();
}

// Each step depends on the one before, so the sum runs strictly in index order; n of 0 gives 0.
float chain(const float* a, const float* x, size_t n) {
    float acc = 0.0f;
    for (size_t i = 0; i < n; ++i) acc = std::fma(a[i], x[i], acc);
    return acc;
}

float twoAccumulators(const float* a, const float* x, size_t n) {
    // The lane scheme needs whole groups of eight; for example, 20 columns go entirely through the
    // single chain.
    if (n % 8 != 0) return chain(a, x, n);
    float A[8] = {}, B[8] = {};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int l = 0; l < 8; ++l) A[l] = std::fma(a[i + l], x[i + l], A[l]);
        for (int l = 0; l < 8; ++l) B[l] = std::fma(a[i + 8 + l], x[i + 8 + l], B[l]);
    }
    // With n a multiple of 8, exactly eight columns can be left here. For n = 24 the loop covers 0
    // to 15 and A takes 16 to 23.
    if (i < n)
        for (int l = 0; l < 8; ++l) A[l] = std::fma(a[i + l], x[i + l], A[l]);
    float s[8];
    for (int l = 0; l < 8; ++l) s[l] = A[l] + B[l];
    // Float addition is not associative, so this bracketing is part of the defined result.
    return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}

// The row's sum is finished first and then added to out[j] with a rounding of its own, so out must
// hold valid values on entry.
template <qor::DType T>
void dotRows(const uint8_t* w, size_t rb, size_t cols, const float* x, float* out, size_t n) {
    for (size_t j = 0; j < n; ++j) out[j] = orderedRefDot(T, w + j * rb, cols, x) + out[j];
}

// Unlike dotRows this overwrites out[j], and it uses the single chain for every width.
template <qor::DType T>
void seqRows(const uint8_t* w, size_t rb, size_t cols, const float* x, float* out, size_t n) {
    for (size_t j = 0; j < n; ++j) out[j] = orderedRefChain(T, w + j * rb, cols, x);
}

using qor::DType;

}  // namespace

float orderedRefDot(qor::DType type, const uint8_t* row, size_t cols, const float* x) {
    return twoAccumulators(decoded(type, row, cols), x, cols);
}

float orderedRefChain(qor::DType type, const uint8_t* row, size_t cols, const float* x) {
    return chain(decoded(type, row, cols), x, cols);
}

// The types stand in the same order as the kTypes table in tensor_type.cpp; keep the two in step
// when adding one.
#define ORDERED_ROWS(f)                                                                       \
    {                                                                                         \
        f<DType::F32>, f<DType::F16>, f<DType::BF16>, f<DType::Q4_0>, f<DType::Q8_0>,         \
            f<DType::Q4_K>, f<DType::Q5_K>, f<DType::Q6_K>, f<DType::Q8_K>, f<DType::Q5_0>,   \
            f<DType::Q5_1>, f<DType::Q4_1>, f<DType::Q2_K>, f<DType::Q3_K>, f<DType::IQ4_NL>, \
            f<DType::IQ4_XS>                                                                  \
    }
const OrderedRowTable kScalarOrderedRows = {ORDERED_ROWS(dotRows), ORDERED_ROWS(seqRows)};
#undef ORDERED_ROWS

}  // namespace qor::ops::detail
