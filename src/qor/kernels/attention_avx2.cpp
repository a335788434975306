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

// Lane l of the low half of acc is sum l of dot4 of q0 with a key, of the high half that of q1:
// the finished scores of both.
inline void finishPair(__m256 acc, const float* q0, const float* q1, const float* k, size_t whole,
                       size_t hd, float scale, float* s0, float* s1) {
    *s0 = finish(_mm256_castps256_ps128(acc), q0, k, whole, hd) * scale;
    *s1 = finish(_mm256_extractf128_ps(acc, 1), q1, k, whole, hd) * scale;
}

}  // namespace

void attentionScoresQuadAvx2(const float* const q[4], const float* keys, size_t stride, size_t hd,
                             size_t first, size_t T, float scale, float* const scores[4]) {
    const size_t whole = hd / 4 * 4;
    // Four elements of two queries side by side: pair p at qp[p], element group i / 4 at 8 * i / 4.
    alignas(32) float qp[2][kQuadMaxDim * 2];
    for (size_t p = 0; p < 2; ++p)
        for (size_t i = 0; i < whole; i += 4)
            for (size_t l = 0; l < 4; ++l) {
                qp[p][2 * i + l] = q[2 * p][i + l];
                qp[p][2 * i + 4 + l] = q[2 * p + 1][i + l];
            }
    size_t t = 0;
    for (; t < first && t < T; ++t)
        for (size_t h = 0; h < 4; ++h) scores[h][t] = -1e30f;
    // Four keys at a time, each broadcast to both halves of a register and multiplied with both
    // pairs of queries: eight chains of additions side by side.
    for (; t + 4 <= T; t += 4) {
        const float* k0 = keys + t * stride;
        __m256 a[2][4];
        for (auto& r : a)
            for (__m256& v : r) v = _mm256_setzero_ps();
        for (size_t i = 0; i < whole; i += 4) {
            const __m256 p0 = _mm256_load_ps(qp[0] + 2 * i), p1 = _mm256_load_ps(qp[1] + 2 * i);
            for (size_t j = 0; j < 4; ++j) {
                const __m256 kv =
                    _mm256_broadcast_ps(reinterpret_cast<const __m128*>(k0 + j * stride + i));
                a[0][j] = _mm256_add_ps(a[0][j], _mm256_mul_ps(p0, kv));
                a[1][j] = _mm256_add_ps(a[1][j], _mm256_mul_ps(p1, kv));
            }
        }
        for (size_t j = 0; j < 4; ++j)
            for (size_t p = 0; p < 2; ++p)
                finishPair(a[p][j], q[2 * p], q[2 * p + 1], k0 + j * stride, whole, hd, scale,
                           scores[2 * p] + t + j, scores[2 * p + 1] + t + j);
    }
    for (; t < T; ++t) {
        const float* k0 = keys + t * stride;
        __m256 a0 = _mm256_setzero_ps(), a1 = a0;
        for (size_t i = 0; i < whole; i += 4) {
            const __m256 kv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(k0 + i));
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_load_ps(qp[0] + 2 * i), kv));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_load_ps(qp[1] + 2 * i), kv));
        }
        finishPair(a0, q[0], q[1], k0, whole, hd, scale, scores[0] + t, scores[1] + t);
        finishPair(a1, q[2], q[3], k0, whole, hd, scale, scores[2] + t, scores[3] + t);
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

void attentionMixPairAvx2(const float* p0, const float* p1, const float* values, size_t stride,
                          size_t hd, size_t T, float* out0, float* out1, bool more) {
    size_t d = 0;
    // Blocks of 32 elements of both outputs in eight registers, each value vector loaded once
    // for both; a token that one of the two weighs 0 is skipped for that one alone.
    for (; d + 32 <= hd; d += 32) {
        __m256 a[4], b[4];
        for (int r = 0; r < 4; ++r) {
            a[r] = more ? _mm256_loadu_ps(out0 + d + 8 * r) : _mm256_setzero_ps();
            b[r] = more ? _mm256_loadu_ps(out1 + d + 8 * r) : _mm256_setzero_ps();
        }
        for (size_t t = 0; t < T; ++t) {
            const float w0 = p0[t], w1 = p1[t];
            const float* v = values + t * stride + d;
            const __m256 x0 = _mm256_set1_ps(w0), x1 = _mm256_set1_ps(w1);
            if (w0 != 0.0f && w1 != 0.0f) {
                for (int r = 0; r < 4; ++r) {
                    const __m256 vr = _mm256_loadu_ps(v + 8 * r);
                    a[r] = _mm256_add_ps(a[r], _mm256_mul_ps(x0, vr));
                    b[r] = _mm256_add_ps(b[r], _mm256_mul_ps(x1, vr));
                }
                continue;
            }
            for (int r = 0; r < 4 && w0 != 0.0f; ++r)
                a[r] = _mm256_add_ps(a[r], _mm256_mul_ps(x0, _mm256_loadu_ps(v + 8 * r)));
            for (int r = 0; r < 4 && w1 != 0.0f; ++r)
                b[r] = _mm256_add_ps(b[r], _mm256_mul_ps(x1, _mm256_loadu_ps(v + 8 * r)));
        }
        for (int r = 0; r < 4; ++r) {
            _mm256_storeu_ps(out0 + d + 8 * r, a[r]);
            _mm256_storeu_ps(out1 + d + 8 * r, b[r]);
        }
    }
    if (d < hd) {
        const auto rest = more ? mixValues<false, true> : mixValues<false, false>;
        rest(p0, values + d, stride, hd - d, T, out0 + d);
        rest(p1, values + d, stride, hd - d, T, out1 + d);
    }
}

void attentionChainMixMoreAvx2(const float* p, const float* values, size_t stride, size_t hd,
                               size_t T, float* out) {
    mixValues<true, true>(p, values, stride, hd, T, out);
}

}  // namespace qor::ops::detail
