// Model kernels with the same operation order as the shared ops layer's softmax, SiLU and
// SwiGLU; kept in this one place so that the model can call the shared ones once they are in
// the kernels library.
#pragma once

#include <cmath>
#include <cstddef>

namespace qwen35 {

// x / (expf(-x) + 1)
inline float siluOf(float x) {
    return x / (std::exp(-x) + 1.0f);
}

// x[i] = expf(x[i] - m) * (1 / sum), m the largest x[i] (from -1e30), the sum in index order.
// Returns the sum, so that callers can report the normaliser.
inline float softmax(float* x, size_t n) {
    float m = -1e30f;
    for (size_t i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - m);
        sum += x[i];
    }
    const float inv = 1.0f / sum;
    for (size_t i = 0; i < n; ++i) x[i] = x[i] * inv;
    return sum;
}

// out[i] = siluOf(gate[i]) * up[i]; out may be gate or up.
inline void swiglu(const float* gate, const float* up, float* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = siluOf(gate[i]) * up[i];
}

}  // namespace qwen35
