// The choice of row-kernel level, made once per process from what the processor offers.
#include "qwen35_rows.h"

#include "qwen35_rows_impl.h"

namespace qwen35 {

using qor::ops::KernelIsa;

namespace {

const detail::RowTable& tableOf(KernelIsa isa) {
    switch (isa) {
        case KernelIsa::Avx512:
            return detail::kAvx512Rows;
        case KernelIsa::Avx2:
            return detail::kAvx2Rows;
        default:
            return detail::kScalarRows;
    }
}

KernelIsa selectIsa() {
    if (qor::ops::kernelIsaAvailable(KernelIsa::Avx512)) return KernelIsa::Avx512;
    if (qor::ops::kernelIsaAvailable(KernelIsa::Avx2)) return KernelIsa::Avx2;
    return KernelIsa::Scalar;
}

const detail::RowTable& active() {
    static const detail::RowTable& t = tableOf(selectIsa());
    return t;
}

inline unsigned code(qor::DType t) {
    return unsigned(t);
}

const detail::TokenRowTable* tokenTableOf(KernelIsa isa) {
    return isa == KernelIsa::Avx512 ? &detail::kAvx512TokenRows : nullptr;
}

// Weight bytes of a block of rows that every input passes over while it is in the caches.
constexpr size_t kTokenBlockBytes = size_t(128) << 10;

void dotAddTokens(KernelIsa isa, qor::DType type, const uint8_t* w, size_t rb, size_t cols,
                  const float* x, size_t ldx, float* out, size_t ldo, size_t n, size_t m) {
    const detail::TokenRowTable* tokens = tokenTableOf(isa);
    const detail::TokenRowsFn many = tokens ? tokens->dotAdd[code(type)] : nullptr;
    const detail::RowsFn one = tableOf(isa).dotAdd[code(type)];
    const size_t step = rb < kTokenBlockBytes ? kTokenBlockBytes / rb : 1;
    for (size_t r = 0; r < n; r += step) {
        const size_t rn = n - r < step ? n - r : step;
        if (many) {
            many(w + r * rb, rb, cols, x, ldx, out + r, ldo, rn, m);
        } else {
            for (size_t t = 0; t < m; ++t)
                one(w + r * rb, rb, cols, x + t * ldx, out + t * ldo + r, rn);
        }
    }
}

}  // namespace

bool rowTypeSupported(qor::DType type) {
    return code(type) < qor::kDTypeCount && detail::kScalarRows.dotAdd[code(type)] != nullptr;
}

KernelIsa activeRowIsa() {
    return selectIsa();
}

void rowsDotAdd(qor::DType type, const uint8_t* w, size_t rowBytes, size_t cols, const float* x,
                float* out, size_t n) {
    if (n) active().dotAdd[code(type)](w, rowBytes, cols, x, out, n);
}

void rowsSeqDot(qor::DType type, const uint8_t* w, size_t rowBytes, size_t cols, const float* x,
                float* out, size_t n) {
    if (n) active().seqDot[code(type)](w, rowBytes, cols, x, out, n);
}

void rowsDotAddTokens(qor::DType type, const uint8_t* w, size_t rowBytes, size_t cols,
                      const float* x, size_t ldx, float* out, size_t ldo, size_t n, size_t m) {
    if (n && m) dotAddTokens(selectIsa(), type, w, rowBytes, cols, x, ldx, out, ldo, n, m);
}

bool rowsDotAddTokensWith(KernelIsa isa, qor::DType type, const uint8_t* w, size_t rowBytes,
                          size_t cols, const float* x, size_t ldx, float* out, size_t ldo, size_t n,
                          size_t m) {
    if (!qor::ops::kernelIsaAvailable(isa) || !rowTypeSupported(type)) return false;
    if (n && m) dotAddTokens(isa, type, w, rowBytes, cols, x, ldx, out, ldo, n, m);
    return true;
}

bool rowsDotAddWith(KernelIsa isa, qor::DType type, const uint8_t* w, size_t rowBytes, size_t cols,
                    const float* x, float* out, size_t n) {
    if (!qor::ops::kernelIsaAvailable(isa) || !rowTypeSupported(type)) return false;
    if (n) tableOf(isa).dotAdd[code(type)](w, rowBytes, cols, x, out, n);
    return true;
}

bool rowsSeqDotWith(KernelIsa isa, qor::DType type, const uint8_t* w, size_t rowBytes, size_t cols,
                    const float* x, float* out, size_t n) {
    if (!qor::ops::kernelIsaAvailable(isa) || !rowTypeSupported(type)) return false;
    if (n) tableOf(isa).seqDot[code(type)](w, rowBytes, cols, x, out, n);
    return true;
}

}  // namespace qwen35
