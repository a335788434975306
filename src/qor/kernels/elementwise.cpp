// Activations and element-wise updates.
#include <cmath>

#include "qor/kernels/nn.h"

namespace qor::ops {

// Element-wise loops over n floats; passing a single float selects the scalar overload, so the
// array versions don't call themselves.
void silu(const float* x, float* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = silu(x[i]);
}

// Only gate passes through the activation; up scales it linearly.
void swiglu(const float* gate, const float* up, float* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = silu(gate[i]) * up[i];
}

void sigmoid(const float* x, float* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = sigmoid(x[i]);
}

// Accumulates, so x must be initialised beforehand.
void addInto(float* x, const float* y, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] += y[i];
}

}  // namespace qor::ops
