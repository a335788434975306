// The inner loops of attention with AVX-512, bit for bit the portable code's: the four running
// sums of dot4 of four keys side by side in one register, sixteen keys at a time (each product
// rounded before its addition, no fused multiply-add), and the weighted sum of the values sixteen
// elements at a time in registers over all tokens, the last partial block under a mask.
#include <immintrin.h>

#include "row_kernels.h"

namespace qor::ops::detail {

namespace {

// (s0 + s1) + (s2 + s3) of the four sums of lanes 4j .. 4j + 3, after the tail of n mod 4
// products into s0.
inline float finish(const float* lanes, const float* q, const float* k, size_t whole, size_t hd) {
    float s0 = lanes[0];
    for (size_t i = whole; i < hd; ++i) s0 += q[i] * k[i];
    return (s0 + lanes[1]) + (lanes[2] + lanes[3]);
}

}  // namespace

void attentionScoresAvx512(const float* q, const float* keys, size_t stride, size_t hd,
                           size_t first, size_t T, float scale, float* scores) {
    const size_t whole = hd / 4 * 4;
    size_t t = 0;
    for (; t < first && t < T; ++t) scores[t] = -1e30f;
    alignas(64) float lanes[16];
    // Sixteen keys at a time in four registers: four chains of additions run side by side.
    for (; t + 16 <= T; t += 16) {
        const float* k0 = keys + t * stride;
        __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                         _mm512_setzero_ps()};
        for (size_t i = 0; i < whole; i += 4) {
            // The query's four in every group of four lanes.
            const __m512 q1 = _mm512_zextps128_ps512(_mm_loadu_ps(q + i));
            const __m512 q4 = _mm512_maskz_shuffle_f32x4(0xFFFF, q1, q1, 0);
            for (size_t j = 0; j < 4; ++j) {
                const float* a = k0 + 4 * j * stride + i;
                __m512 kv = _mm512_zextps128_ps512(_mm_loadu_ps(a));
                kv = _mm512_insertf32x4(kv, _mm_loadu_ps(a + stride), 1);
                kv = _mm512_insertf32x4(kv, _mm_loadu_ps(a + 2 * stride), 2);
                kv = _mm512_insertf32x4(kv, _mm_loadu_ps(a + 3 * stride), 3);
                acc[j] = _mm512_add_ps(acc[j], _mm512_mul_ps(q4, kv));
            }
        }
        for (size_t j = 0; j < 4; ++j) {
            _mm512_store_ps(lanes, acc[j]);
            for (size_t l = 0; l < 4; ++l) {
                const size_t key = 4 * j + l;
                scores[t + key] = finish(lanes + 4 * l, q, k0 + key * stride, whole, hd) * scale;
            }
        }
    }
    for (; t < T; ++t) {
        const float* k0 = keys + t * stride;
        __m128 acc = _mm_setzero_ps();
        for (size_t i = 0; i < whole; i += 4)
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(q + i), _mm_loadu_ps(k0 + i)));
        _mm_store_ps(lanes, acc);
        scores[t] = finish(lanes, q, k0, whole, hd) * scale;
    }
}

void attentionMixAvx512(const float* p, const float* values, size_t stride, size_t hd, size_t T,
                        float* out) {
    // Blocks of 64 elements stay in four registers over all tokens.
    size_t d = 0;
    for (; d + 64 <= hd; d += 64) {
        __m512 o0 = _mm512_setzero_ps(), o1 = o0, o2 = o0, o3 = o0;
        for (size_t t = 0; t < T; ++t) {
            if (p[t] == 0.0f) continue;
            const __m512 w = _mm512_set1_ps(p[t]);
            const float* v = values + t * stride + d;
            o0 = _mm512_add_ps(o0, _mm512_mul_ps(w, _mm512_loadu_ps(v)));
            o1 = _mm512_add_ps(o1, _mm512_mul_ps(w, _mm512_loadu_ps(v + 16)));
            o2 = _mm512_add_ps(o2, _mm512_mul_ps(w, _mm512_loadu_ps(v + 32)));
            o3 = _mm512_add_ps(o3, _mm512_mul_ps(w, _mm512_loadu_ps(v + 48)));
        }
        _mm512_storeu_ps(out + d, o0);
        _mm512_storeu_ps(out + d + 16, o1);
        _mm512_storeu_ps(out + d + 32, o2);
        _mm512_storeu_ps(out + d + 48, o3);
    }
    for (; d < hd; d += 16) {
        const __mmask16 m = hd - d >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (hd - d)) - 1);
        __m512 o = _mm512_setzero_ps();
        for (size_t t = 0; t < T; ++t) {
            if (p[t] == 0.0f) continue;
            o = _mm512_add_ps(o, _mm512_mul_ps(_mm512_set1_ps(p[t]),
                                               _mm512_maskz_loadu_ps(m, values + t * stride + d)));
        }
        _mm512_mask_storeu_ps(out + d, m, o);
    }
}

}  // namespace qor::ops::detail
