// Softmax and the attention of one query per head over a key/value cache.
#include <cmath>
#include <cstring>

#include "qor/kernels/nn.h"
#include "qor/kernels/ops.h"
#include "qor/kernels/ordered_rows.h"
#include "row_kernels.h"

namespace qor::ops {

float dot4(const float* a, const float* b, size_t n) {
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

void softmax(float* x, size_t n) {
    // The largest value as fmaxf finds it (a NaN is passed over), in four running maxima: the
    // maximum does not depend on the order, and the sign of a zero maximum on none of the
    // differences below.
    float m4[4] = {-1e30f, -1e30f, -1e30f, -1e30f};
    size_t j = 0;
    for (; j + 4 <= n; j += 4)
        for (size_t l = 0; l < 4; ++l) m4[l] = x[j + l] > m4[l] ? x[j + l] : m4[l];
    for (; j < n; ++j) m4[0] = x[j] > m4[0] ? x[j] : m4[0];
    float m = m4[0];
    for (size_t l = 1; l < 4; ++l) m = m4[l] > m ? m4[l] : m;
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float e = expf(x[i] - m);
        x[i] = e;
        sum += e;
    }
    const float inv = 1.0f / sum;
    for (size_t i = 0; i < n; ++i) x[i] *= inv;
}

void attention(const float* q, const float* keys, const float* values, float* out, float* scores,
               const AttentionShape& a) {
    attentionHeads(q, keys, values, out, scores, a, 0, a.heads);
}

namespace detail {

void attentionScoresScalar(const float* q, const float* keys, size_t stride, size_t hd,
                           size_t first, size_t T, float scale, float* scores) {
    for (size_t t = 0; t < T; ++t)
        scores[t] = t < first ? -1e30f : dot4(q, keys + t * stride, hd) * scale;
}

void attentionMixMoreScalar(const float* p, const float* values, size_t stride, size_t hd, size_t T,
                            float* out) {
    for (size_t t = 0; t < T; ++t) {
        if (p[t] == 0.0f) continue;  // outside the window, or too small to count
        const float* vr = values + t * stride;
        for (size_t d = 0; d < hd; ++d) out[d] += p[t] * vr[d];
    }
}

void attentionMixScalar(const float* p, const float* values, size_t stride, size_t hd, size_t T,
                        float* out) {
    std::memset(out, 0, hd * sizeof(float));
    attentionMixMoreScalar(p, values, stride, hd, T, out);
}

void attentionChainMixMoreScalar(const float* p, const float* values, size_t stride, size_t hd,
                                 size_t T, float* out) {
    for (size_t t = 0; t < T; ++t) {
        const float* vr = values + t * stride;
        for (size_t d = 0; d < hd; ++d) out[d] = std::fma(p[t], vr[d], out[d]);
    }
}

void attentionChainMixScalar(const float* p, const float* values, size_t stride, size_t hd,
                             size_t T, float* out) {
    std::memset(out, 0, hd * sizeof(float));
    attentionChainMixMoreScalar(p, values, stride, hd, T, out);
}

const AttentionKernel& attentionKernelOf(KernelIsa isa) {
    static constexpr AttentionKernel kScalar{attentionScoresScalar,
                                             attentionMixScalar,
                                             attentionChainMixScalar,
                                             attentionMixMoreScalar,
                                             attentionChainMixMoreScalar,
                                             nullptr,
                                             nullptr};
    static constexpr AttentionKernel kAvx2{attentionScoresAvx2,       attentionMixAvx2,
                                           attentionChainMixAvx2,     attentionMixMoreAvx2,
                                           attentionChainMixMoreAvx2, attentionScoresQuadAvx2,
                                           attentionMixPairAvx2};
    switch (isa) {
        // The AVX-512 level keeps the AVX2 loops: wider registers were slower here
        // (bench/README.md).
        case KernelIsa::Avx512:
        case KernelIsa::Avx2:
            return kAvx2;
        default:
            return kScalar;
    }
}

}  // namespace detail

namespace {

void attentionWith(const detail::AttentionKernel& k, const float* q, const float* keys,
                   const float* values, float* out, float* scores, const AttentionShape& a,
                   size_t firstHead, size_t count) {
    const size_t hd = a.headDim, T = a.tokens;
    // Tokens before `first` are outside the window.
    const size_t first = a.window > 0 && a.window < T ? T - a.window : 0;
    for (size_t h = firstHead; h < firstHead + count; ++h) {
        const size_t g = h * a.kvHeads / a.heads;
        k.scores(q + h * hd, keys + g * a.headStride, a.tokenStride, hd, first, T, a.scale, scores);
        softmax(scores, T);
        k.mix(scores, values + g * a.headStride, a.tokenStride, hd, T, out + h * hd);
    }
}

// The chained variant: scores through the ordered rows of `isa`.
void attentionChainedWith(KernelIsa isa, const detail::AttentionKernel& k, const float* q,
                          const float* keys, const float* values, float* out, float* scores,
                          const AttentionShape& a, size_t firstHead, size_t count) {
    const size_t hd = a.headDim, T = a.tokens;
    const size_t first = a.window > 0 && a.window < T ? T - a.window : 0;
    const size_t rowBytes = a.tokenStride * sizeof(float);
    for (size_t h = firstHead; h < firstHead + count; ++h) {
        const size_t g = h * a.kvHeads / a.heads;
        const float* kg = keys + g * a.headStride + first * a.tokenStride;
        for (size_t t = 0; t < first; ++t) scores[t] = -1e30f;
        rowsSeqDotWith(isa, DType::F32, reinterpret_cast<const uint8_t*>(kg), rowBytes, hd,
                       q + h * hd, scores + first, T - first);
        for (size_t t = first; t < T; ++t) scores[t] = scores[t] * a.scale;
        softmax(scores, T);
        k.chainMix(scores, values + g * a.headStride, a.tokenStride, hd, T, out + h * hd);
    }
}

// Tokens of the cache read as one block by every query of attentionShared: their keys or
// values of one head stay within 16 KiB, in the first-level cache.
size_t sharedBlockTokens(size_t hd) {
    const size_t t = hd ? 4096 / hd / 8 * 8 : 64;
    return t < 8 ? 8 : t;
}

void attentionSharedWith(KernelIsa isa, const detail::AttentionKernel& k, const float* keys,
                         const float* values, const AttentionShape& a, const AttentionQueries& qs,
                         float* scores, size_t scoreStride, bool chained) {
    const size_t hd = a.headDim, stride = a.tokenStride;
    const size_t lastT = qs.seen + qs.tokens - 1;  // tokens seen by the last query token
    const size_t blockT = sharedBlockTokens(hd);
    auto first = [&](size_t T) { return a.window > 0 && a.window < T ? T - a.window : 0; };
    auto row = [&](size_t j, size_t i) { return scores + (j * qs.heads + i) * scoreStride; };
    auto query = [&](size_t j, size_t i) { return qs.q + j * qs.qTokenStride + i * hd; };
    auto output = [&](size_t j, size_t i) { return qs.out + j * qs.outTokenStride + i * hd; };
    const size_t rowBytes = stride * sizeof(float);
    // Scores, block by block of cached tokens: each score is computed on its own, so the
    // blocks give the bits of one pass.
    for (size_t t0 = 0; t0 < lastT; t0 += blockT) {
        for (size_t j = 0; j < qs.tokens; ++j) {
            const size_t T = qs.seen + j;
            if (T <= t0) continue;
            const size_t n = T - t0 < blockT ? T - t0 : blockT, f = first(T);
            const size_t skip = f <= t0 ? 0 : f - t0 < n ? f - t0 : n;
            const float* kb = keys + t0 * stride;
            size_t i = 0;
            // Four queries at a time over each key where the level has it.
            for (; !chained && k.scoresQuad && hd <= detail::kQuadMaxDim && i + 4 <= qs.heads;
                 i += 4) {
                const float* q4[4] = {query(j, i), query(j, i + 1), query(j, i + 2),
                                      query(j, i + 3)};
                float* s4[4] = {row(j, i) + t0, row(j, i + 1) + t0, row(j, i + 2) + t0,
                                row(j, i + 3) + t0};
                k.scoresQuad(q4, kb, stride, hd, skip, n, a.scale, s4);
            }
            for (; i < qs.heads; ++i) {
                float* s = row(j, i) + t0;
                if (!chained) {
                    k.scores(query(j, i), kb, stride, hd, skip, n, a.scale, s);
                    continue;
                }
                for (size_t t = 0; t < skip; ++t) s[t] = -1e30f;
                rowsSeqDotWith(isa, DType::F32,
                               reinterpret_cast<const uint8_t*>(kb + skip * stride), rowBytes, hd,
                               query(j, i), s + skip, n - skip);
                for (size_t t = skip; t < n; ++t) s[t] = s[t] * a.scale;
            }
        }
    }
    for (size_t j = 0; j < qs.tokens; ++j)
        for (size_t i = 0; i < qs.heads; ++i) softmax(row(j, i), qs.seen + j);
    // The weighted values, block by block, each sum going on in token order from the block
    // before.
    for (size_t t0 = 0; t0 < lastT; t0 += blockT) {
        const float* vb = values + t0 * stride;
        for (size_t j = 0; j < qs.tokens; ++j) {
            const size_t T = qs.seen + j;
            if (T <= t0) continue;
            const size_t n = T - t0 < blockT ? T - t0 : blockT;
            size_t i = 0;
            for (; !chained && k.mixPair && i + 2 <= qs.heads; i += 2)
                k.mixPair(row(j, i) + t0, row(j, i + 1) + t0, vb, stride, hd, n, output(j, i),
                          output(j, i + 1), t0 > 0);
            for (; i < qs.heads; ++i) {
                const detail::AttentionMixFn mix = t0 == 0 ? (chained ? k.chainMix : k.mix)
                                                           : (chained ? k.chainMixMore : k.mixMore);
                mix(row(j, i) + t0, vb, stride, hd, n, output(j, i));
            }
        }
    }
}

}  // namespace

void attentionShared(const float* keys, const float* values, const AttentionShape& shape,
                     const AttentionQueries& queries, float* scores, size_t scoreStride,
                     bool chained) {
    static const KernelIsa isa = activeKernelIsa();
    static const detail::AttentionKernel& k = detail::attentionKernelOf(isa);
    if (queries.heads && queries.tokens)
        attentionSharedWith(isa, k, keys, values, shape, queries, scores, scoreStride, chained);
}

bool attentionSharedWith(KernelIsa isa, const float* keys, const float* values,
                         const AttentionShape& shape, const AttentionQueries& queries,
                         float* scores, size_t scoreStride, bool chained) {
    if (!kernelIsaAvailable(isa)) return false;
    if (queries.heads && queries.tokens)
        attentionSharedWith(isa, detail::attentionKernelOf(isa), keys, values, shape, queries,
                            scores, scoreStride, chained);
    return true;
}

void attentionHeadsChained(const float* q, const float* keys, const float* values, float* out,
                           float* scores, const AttentionShape& a, size_t firstHead, size_t count) {
    static const KernelIsa isa = activeKernelIsa();
    static const detail::AttentionKernel& k = detail::attentionKernelOf(isa);
    attentionChainedWith(isa, k, q, keys, values, out, scores, a, firstHead, count);
}

bool attentionHeadsChainedWith(KernelIsa isa, const float* q, const float* keys,
                               const float* values, float* out, float* scores,
                               const AttentionShape& a, size_t firstHead, size_t count) {
    if (!kernelIsaAvailable(isa)) return false;
    attentionChainedWith(isa, detail::attentionKernelOf(isa), q, keys, values, out, scores, a,
                         firstHead, count);
    return true;
}

void attentionHeads(const float* q, const float* keys, const float* values, float* out,
                    float* scores, const AttentionShape& a, size_t firstHead, size_t count) {
    static const detail::AttentionKernel& k = detail::attentionKernelOf(activeKernelIsa());
    attentionWith(k, q, keys, values, out, scores, a, firstHead, count);
}

bool attentionHeadsWith(KernelIsa isa, const float* q, const float* keys, const float* values,
                        float* out, float* scores, const AttentionShape& a, size_t firstHead,
                        size_t count) {
    if (!kernelIsaAvailable(isa)) return false;
    attentionWith(detail::attentionKernelOf(isa), q, keys, values, out, scores, a, firstHead,
                  count);
    return true;
}

}  // namespace qor::ops
