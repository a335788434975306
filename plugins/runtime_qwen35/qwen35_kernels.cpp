// Single-precision kernels of the Qwen3.5 model. Built for AVX2 with FMA (the plug-in checks
// the processor before any of this runs); the loops are written element by element and the
// compiler's vectorisation keeps each element's operations, so the results are those of the
// plain loops.
#include "qwen35_kernels.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "qwen35_parallel.h"

namespace qwen35 {

uint16_t f32ToBf16(float x) {
    uint32_t u;
    std::memcpy(&u, &x, 4);
    const uint32_t lsb = (u >> 16) & 1u;
    return uint16_t((u + 0x7FFFu + lsb) >> 16);
}

float bf16ToF32(uint16_t b) {
    const uint32_t u = uint32_t(b) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

namespace {

// Sum of the squares of x in double, index order; each square is exact in double.
inline double sumSquares(const float* x, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += double(x[i]) * double(x[i]);
    return s;
}

}  // namespace

void rmsNorm(const float* x, const float* w, float* y, size_t n, float eps) {
    if (n == 0) return;
    const float mean = float(sumSquares(x, n) / double(n));
    const float s = 1.0f / std::sqrt(mean + eps);
    for (size_t i = 0; i < n; ++i) y[i] = (s * x[i]) * w[i];
}

void silu(const float* x, float* y, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] = x[i] / (std::exp(-x[i]) + 1.0f);
}

void sigmoid(const float* x, float* y, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] = 1.0f / (std::exp(-x[i]) + 1.0f);
}

void softplus(const float* x, float* y, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] = x[i] > 20.0f ? x[i] : std::log1p(std::exp(x[i]));
}

void l2NormBlocks(const float* x, float* y, size_t blocks, size_t dim, float eps) {
    if (dim == 0) return;
    for (size_t b = 0; b < blocks; ++b) {
        const float* s = x + b * dim;
        float* d = y + b * dim;
        const float scale = 1.0f / std::sqrt(float(sumSquares(s, dim)) + eps);
        for (size_t i = 0; i < dim; ++i) d[i] = s[i] * scale;
    }
}

namespace {

inline float reduce8(__m256 s) {
    // ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7))
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    t = _mm_add_ps(t, _mm_movehl_ps(t, t));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// A row as eight values from i (at8) or one (at1).
template <class Row>
inline float dotWith(const Row& a, const float* b, size_t n) {
    if (n % 8 != 0) {
        float acc = 0.0f;
        for (size_t i = 0; i < n; ++i) acc = std::fma(a.at1(i), b[i], acc);
        return acc;
    }
    __m256 A = _mm256_setzero_ps(), B = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        A = _mm256_fmadd_ps(a.at8(i), _mm256_loadu_ps(b + i), A);
        B = _mm256_fmadd_ps(a.at8(i + 8), _mm256_loadu_ps(b + i + 8), B);
    }
    if (i < n) A = _mm256_fmadd_ps(a.at8(i), _mm256_loadu_ps(b + i), A);
    return n == 0 ? 0.0f : reduce8(_mm256_add_ps(A, B));
}

struct F32Row {
    const float* p;
    float at1(size_t i) const { return p[i]; }
    __m256 at8(size_t i) const { return _mm256_loadu_ps(p + i); }
};

struct Bf16Row {
    const uint16_t* p;
    float at1(size_t i) const { return bf16ToF32(p[i]); }
    __m256 at8(size_t i) const {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    }
};

template <class RowOf>
void matvecAdd(const RowOf& rowOf, const float* x, float* out, size_t m, size_t n) {
    parallelRange(m, [&](size_t lo, size_t hi) {
        for (size_t j = lo; j < hi; ++j) out[j] = dotWith(rowOf(j), x, n) + out[j];
    });
}

}  // namespace

float dotF32(const float* a, const float* b, size_t n) {
    return dotWith(F32Row{a}, b, n);
}

void matvecF32Add(const float* w, const float* x, float* out, size_t m, size_t n) {
    matvecAdd([&](size_t j) { return F32Row{w + j * n}; }, x, out, m, n);
}

void matvecBf16Add(const uint16_t* w, const float* x, float* out, size_t m, size_t n) {
    matvecAdd([&](size_t j) { return Bf16Row{w + j * n}; }, x, out, m, n);
}

void gdnStep(float* S, const float* q, const float* k, float* v, float beta, size_t sv, float g,
             float scale, float* delta) {
    const float dec = std::exp(g);
    if (sv == 0) return;
    // Decay and retrieval in one pass over the rows: row i is decayed before it is read, and
    // each delta[j] still sums over i in increasing order.
    for (size_t j = 0; j < sv; ++j) delta[j] = 0.0f;
    for (size_t i = 0; i < sv; ++i) {
        float* Si = S + i * sv;
        const float ki = k[i];
        for (size_t j = 0; j < sv; ++j) {
            Si[j] = Si[j] * dec;
            delta[j] = std::fma(ki, Si[j], delta[j]);
        }
    }
    for (size_t j = 0; j < sv; ++j) delta[j] = (v[j] - delta[j]) * beta;
    // Update and output in one pass: row i is final before the output reads it.
    for (size_t j = 0; j < sv; ++j) v[j] = 0.0f;
    for (size_t i = 0; i < sv; ++i) {
        float* Si = S + i * sv;
        const float ki = k[i], qi = q[i];
        for (size_t j = 0; j < sv; ++j) {
            Si[j] = std::fma(ki, delta[j], Si[j]);
            v[j] = std::fma(qi, Si[j], v[j]);
        }
    }
    for (size_t j = 0; j < sv; ++j) v[j] = v[j] * scale;
}

void gdnStep(float* S, const float* q, const float* k, float* v, float beta, size_t sv, float g,
             float scale) {
    std::vector<float> delta(sv);
    gdnStep(S, q, k, v, beta, sv, g, scale, delta.data());
}

}  // namespace qwen35
