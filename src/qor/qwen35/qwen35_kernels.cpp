// Single-precision kernels of the Qwen3.5 model. Built for AVX2 with FMA (the plug-in checks
// the processor before any of this runs); the loops are written element by element and the
// compiler's vectorisation keeps each element's operations, so the results are those of the
// plain loops.
#include "qor/qwen35/qwen35_kernels.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "qor/qwen35/qwen35_parallel.h"

namespace qwen35 {

namespace {

// Sum of the squares of x in double, index order; each square is exact in double.
inline double sumSquares(const float* x, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += double(x[i]) * double(x[i]);
    return s;
}

}  // namespace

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
void matvecAdd(const RowOf& rowOf, const float* x, float* out, size_t m, size_t n, size_t elemBytes,
               int threads) {
    parallelRange(threads, m, m * n * elemBytes, [&](size_t lo, size_t hi) {
        for (size_t j = lo; j < hi; ++j) out[j] = dotWith(rowOf(j), x, n) + out[j];
    });
}

}  // namespace

float dotF32(const float* a, const float* b, size_t n) {
    return dotWith(F32Row{a}, b, n);
}

void matvecF32Add(const float* w, const float* x, float* out, size_t m, size_t n, int threads) {
    matvecAdd([&](size_t j) { return F32Row{w + j * n}; }, x, out, m, n, 4, threads);
}

void matvecBf16Add(const uint16_t* w, const float* x, float* out, size_t m, size_t n, int threads) {
    matvecAdd([&](size_t j) { return Bf16Row{w + j * n}; }, x, out, m, n, 2, threads);
}

namespace {

// The delta rule over value columns [j0, j0 + 8 * W): decay and retrieval in one pass over the
// rows (row i is decayed before it is read), then update and output in a second pass (row i is
// final before the output reads it); every column's sums run over i in increasing order.
template <int W>
inline void gdnColumns(float* S, const float* q, const float* k, float* v, float beta, size_t sv,
                       float dec, float scale, size_t j0) {
    const __m256 d = _mm256_set1_ps(dec);
    __m256 acc[W];
    for (int w = 0; w < W; ++w) acc[w] = _mm256_setzero_ps();
    for (size_t i = 0; i < sv; ++i) {
        float* Si = S + i * sv + j0;
        const __m256 ki = _mm256_set1_ps(k[i]);
        for (int w = 0; w < W; ++w) {
            const __m256 s = _mm256_mul_ps(_mm256_loadu_ps(Si + 8 * w), d);
            _mm256_storeu_ps(Si + 8 * w, s);
            acc[w] = _mm256_fmadd_ps(ki, s, acc[w]);
        }
    }
    __m256 delta[W];
    const __m256 b = _mm256_set1_ps(beta);
    for (int w = 0; w < W; ++w) {
        delta[w] = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(v + j0 + 8 * w), acc[w]), b);
        acc[w] = _mm256_setzero_ps();
    }
    for (size_t i = 0; i < sv; ++i) {
        float* Si = S + i * sv + j0;
        const __m256 ki = _mm256_set1_ps(k[i]), qi = _mm256_set1_ps(q[i]);
        for (int w = 0; w < W; ++w) {
            const __m256 s = _mm256_fmadd_ps(ki, delta[w], _mm256_loadu_ps(Si + 8 * w));
            _mm256_storeu_ps(Si + 8 * w, s);
            acc[w] = _mm256_fmadd_ps(qi, s, acc[w]);
        }
    }
    const __m256 sc = _mm256_set1_ps(scale);
    for (int w = 0; w < W; ++w) _mm256_storeu_ps(v + j0 + 8 * w, _mm256_mul_ps(acc[w], sc));
}

}  // namespace

void gdnStep(float* S, const float* q, const float* k, float* v, float beta, size_t sv, float g,
             float scale, float* delta) {
    const float dec = std::exp(g);
    if (sv == 0) return;
    if (sv % 8 == 0) {
        // Column blocks are independent: each reads and writes only its own columns of S and v.
        size_t j = 0;
        for (; j + 32 <= sv; j += 32) gdnColumns<4>(S, q, k, v, beta, sv, dec, scale, j);
        for (; j < sv; j += 8) gdnColumns<1>(S, q, k, v, beta, sv, dec, scale, j);
        return;
    }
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
