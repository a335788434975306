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
