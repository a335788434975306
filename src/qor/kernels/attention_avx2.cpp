// The inner loops of attention with AVX2, bit for bit the portable code's: the four running
// sums of dot4 of two keys side by side in one register, eight keys at a time (each product
// rounded before its addition, no fused multiply-add), and the weighted sum of the values eight
// elements at a time in registers over all tokens, in that form and as fused multiply-add
// chains.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "row_kernels.h"

namespace qor::ops::detail {

namespace {

// (s0 + s1) + (s2 + s3) of the four sums in `s`, after the tail of n mod 4 products into s0.
inline float finish(__m128 s, const float* q, const float* k, size_t whole, size_t hd) {
    alignas(16) float v[4];
    _mm_store_ps(v, s);
    for (size_t i = whole; i < hd; ++i) v[0] += q[i] * k[i];
    return (v[0] + v[1]) + (v[2] + v[3]);
}

}  // namespace

void attentionScoresAvx2(const float* q, const float* keys, size_t stride, size_t hd, size_t first,
                         size_t T, float scale, float* scores) {
    const size_t whole = hd / 4 * 4;
    size_t t = 0;
    for (; t < first && t < T; ++t) scores[t] = -1e30f;
    // Eight keys at a time in four registers: four chains of additions run side by side.
    for (; t + 8 <= T; t += 8) {
        const float* k0 = keys + t * stride;
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                         _mm256_setzero_ps()};
        for (size_t i = 0; i < whole; i += 4) {
            const __m256 q2 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + i));
            for (size_t j = 0; j < 4; ++j) {
                const float* a = k0 + 2 * j * stride + i;
                const __m256 kv = _mm256_set_m128(_mm_loadu_ps(a + stride), _mm_loadu_ps(a));
                acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(q2, kv));
            }
        }
        for (size_t j = 0; j < 4; ++j) {
            const float* a = k0 + 2 * j * stride;
            scores[t + 2 * j] = finish(_mm256_castps256_ps128(acc[j]), q, a, whole, hd) * scale;
            scores[t + 2 * j + 1] =
                finish(_mm256_extractf128_ps(acc[j], 1), q, a + stride, whole, hd) * scale;
        }
    }
    for (; t < T; ++t) {
        const float* k0 = keys + t * stride;
        __m128 acc = _mm_setzero_ps();
        for (size_t i = 0; i < whole; i += 4)
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(q + i), _mm_loadu_ps(k0 + i)));
        scores[t] = finish(acc, q, k0, whole, hd) * scale;
    }
}

namespace {

// o + w * v: rounded product and sum (Chain false), or one fused multiply-add (Chain true).
template <bool Chain>
inline __m256 mulAdd(__m256 w, __m256 v, __m256 o) {
    return Chain ? _mm256_fmadd_ps(w, v, o) : _mm256_add_ps(o, _mm256_mul_ps(w, v));
}

// The weighted sum of the values: blocks of 32 elements stay in four registers over all tokens,
// then blocks of 8, each lane its element's sum in token order. Without Chain, tokens of
// weight 0 are skipped; the last hd mod 8 elements are summed one by one the same way.
// With More the sums go on from the values in out (the same bits as one pass over all tokens).
template <bool Chain, bool More>
void mixValues(const float* p, const float* values, size_t stride, size_t hd, size_t T,
               float* out) {
    auto start = [&](size_t d) { return More ? _mm256_loadu_ps(out + d) : _mm256_setzero_ps(); };
    size_t d = 0;
    for (; d + 32 <= hd; d += 32) {
        __m256 o0 = start(d), o1 = start(d + 8), o2 = start(d + 16), o3 = start(d + 24);
        for (size_t t = 0; t < T; ++t) {
            if (!Chain && p[t] == 0.0f) continue;
            const __m256 w = _mm256_set1_ps(p[t]);
            const float* v = values + t * stride + d;
            o0 = mulAdd<Chain>(w, _mm256_loadu_ps(v), o0);
            o1 = mulAdd<Chain>(w, _mm256_loadu_ps(v + 8), o1);
            o2 = mulAdd<Chain>(w, _mm256_loadu_ps(v + 16), o2);
            o3 = mulAdd<Chain>(w, _mm256_loadu_ps(v + 24), o3);
        }
        _mm256_storeu_ps(out + d, o0);
        _mm256_storeu_ps(out + d + 8, o1);
        _mm256_storeu_ps(out + d + 16, o2);
        _mm256_storeu_ps(out + d + 24, o3);
    }
    for (; d + 8 <= hd; d += 8) {
        __m256 o = start(d);
        for (size_t t = 0; t < T; ++t) {
            if (!Chain && p[t] == 0.0f) continue;
            o = mulAdd<Chain>(_mm256_set1_ps(p[t]), _mm256_loadu_ps(values + t * stride + d), o);
        }
        _mm256_storeu_ps(out + d, o);
    }
    if (d < hd) {
        if (!More) std::memset(out + d, 0, (hd - d) * sizeof(float));
        for (size_t t = 0; t < T; ++t) {
            if (!Chain && p[t] == 0.0f) continue;
            const float* v = values + t * stride;
            for (size_t e = d; e < hd; ++e)
                out[e] = Chain ? std::fma(p[t], v[e], out[e]) : out[e] + p[t] * v[e];
        }
    }
}

}  // namespace

void attentionMixAvx2(const float* p, const float* values, size_t stride, size_t hd, size_t T,
                      float* out) {
    mixValues<false, false>(p, values, stride, hd, T, out);
}

void attentionChainMixAvx2(const float* p, const float* values, size_t stride, size_t hd, size_t T,
                           float* out) {
    mixValues<true, false>(p, values, stride, hd, T, out);
}

void attentionMixMoreAvx2(const float* p, const float* values, size_t stride, size_t hd, size_t T,
                          float* out) {
    mixValues<false, true>(p, values, stride, hd, T, out);
}

void attentionChainMixMoreAvx2(const float* p, const float* values, size_t stride, size_t hd,
                               size_t T, float* out) {
    mixValues<true, true>(p, values, stride, hd, T, out);
}

}  // namespace qor::ops::detail
