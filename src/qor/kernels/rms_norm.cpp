// RMS normalisation with an optional per-element weight, of a whole vector or head by head.
#include <cmath>

#include "qor/kernels/nn.h"
#include "qor/kernels/ops.h"

namespace qor::ops {

void rmsNorm(const float* x, const float* w, float* out, size_t n, float eps) {
    if (n == 0) return;
    // Squares are added in index order, each rounded first, except the last n % 4, which are
    // fused into the sum.
    const size_t fusedFrom = n - n % 4;
    float ss = 0.0f;
    for (size_t i = 0; i < n; ++i) ss = i < fusedFrom ? ss + x[i] * x[i] : std::fma(x[i], x[i], ss);
    const float r = std::sqrt(ss / float(n) + eps);
    const float s = 1.0f / r;
    if (w) {
        for (size_t i = 0; i < n; ++i) out[i] = (x[i] * s) * w[i];
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = x[i] * s;
    }
}

float rmsScaleWide(const float* x, size_t n, float eps) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += double(x[i]) * double(x[i]);
    const float mean = float(s / double(n));
    return 1.0f / std::sqrt(mean + eps);
}

void rmsNormWide(const float* x, const float* w, float* out, size_t n, float eps) {
    if (n == 0) return;
    const float s = rmsScaleWide(x, n, eps);
    for (size_t i = 0; i < n; ++i) out[i] = (x[i] * s) * w[i];
}

void rmsNormHeads(const float* x, const float* w, float* out, size_t heads, size_t dim, float eps) {
    for (size_t h = 0; h < heads; ++h) rmsNorm(x + h * dim, w, out + h * dim, dim, eps);
}

void rmsNormHeadsWide(const float* x, const float* w, float* out, size_t heads, size_t dim,
                      float eps) {
    for (size_t h = 0; h < heads; ++h) rmsNormWide(x + h * dim, w, out + h * dim, dim, eps);
}

}  // namespace qor::ops
