// One step of a gated full-attention layer: grouped key/value heads, RMS-normalised queries and
// keys with a rotary embedding on their leading part, a cache that grows by one position per
// step, and a sigmoid gate per query dimension. Query heads run in parallel; each writes only
// its own slice, so results do not depend on the number of threads.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qor/kernels/nn.h"
#include "qor/qwen35/qwen35_kernels.h"
#include "qor/qwen35/qwen35_parallel.h"
#include "qor/qwen35/qwen35_rows.h"
#include "qwen35_steps.h"

namespace qwen35 {

void ropeTable(float* cs, size_t nRot, size_t pos) {
    qor::ops::ropeAnglesWide(cs, cs + nRot / 2, nRot, pos, kRopeBase);
}

void ropeApply(float* v, const float* cs, size_t nRot) {
    qor::ops::ropeApplyRounded(v, 1, nRot, nRot, cs, cs + nRot / 2,
                               qor::ops::RopePairing::RotateHalf);
}

namespace {

// Query head hh of one token over the first T cached positions: qh holds the head's query and
// gate (2 headDim floats), rope the token's rotation table; its gated output goes to
// out + hh * headDim (out holds the token's nHead heads). qn
// (nHead * headDim floats, the head's own slice written) and s (T floats) are scratch. With
// `report`, its two values receive the largest score and the log of the softmax sum.
void attendHead(const Model& m, const Layer& g, const float* qh, const float* rope, size_t hh,
                size_t T, float* qn, float* s, float* out, double* report) {
    const size_t hd = m.headDim;
    float* q = qn + hh * hd;
    rmsNorm(qh, g.f.qNorm, q, hd, kEps);
    ropeApply(q, rope, m.nRot);
    const float* keys = m.kv.keyPtr(g.kvLayer);
    qor::ops::AttentionShape shape;
    shape.heads = m.nHead;
    shape.kvHeads = m.nHeadKv;
    shape.headDim = hd;
    shape.tokens = T;
    shape.tokenStride = m.nHeadKv * hd;
    shape.headStride = hd;
    shape.scale = float(1.0 / std::sqrt(double(hd)));
    if (report) {
        const size_t kh = hh * m.nHeadKv / m.nHead;
        rowsSeqDot(qor::DType::F32, reinterpret_cast<const uint8_t*>(keys + kh * hd),
                   shape.tokenStride * sizeof(float), hd, q, s, T);
        float mx = -1e30f;
        for (size_t t = 0; t < T; ++t) {
            s[t] = s[t] * shape.scale;
            mx = s[t] > mx ? s[t] : mx;
        }
        double z = 0.0;
        for (size_t t = 0; t < T; ++t) z += std::exp(double(s[t]) - double(mx));
        report[0] = mx;
        report[1] = std::log(z) + double(mx) + 1e-9;
    }
    qor::ops::attentionHeadsChained(qn, keys, m.kv.valuePtr(g.kvLayer), out, s, shape, hh, 1);
    float* o = out + hh * hd;
    const float* gt = qh + hd;
    for (size_t i = 0; i < hd; ++i) o[i] = o[i] / (std::exp(-gt[i]) + 1.0f);
}

// The projection biases of one token's query-and-gate, key and value.
void addBiases(const Model& m, const Layer& g, float* qall, float* kall, float* vall) {
    const size_t qDim = m.nHead * m.headDim, kvDim = m.nHeadKv * m.headDim;
    if (g.f.qb)
        for (size_t j = 0; j < 2 * qDim; ++j) qall[j] = qall[j] + g.f.qb[j];
    if (g.f.kb)
        for (size_t j = 0; j < kvDim; ++j) kall[j] = kall[j] + g.f.kb[j];
    if (g.f.vb)
        for (size_t j = 0; j < kvDim; ++j) vall[j] = vall[j] + g.f.vb[j];
}

// The keys of one token as they are cached, in place: each key/value head normalised, then
// rotated.
void prepareKeys(const Model& m, const Layer& g, float* kall, const float* rope) {
    const size_t hd = m.headDim;
    qor::ops::rmsNormHeadsWide(kall, g.f.kNorm, kall, m.nHeadKv, hd, kEps);
    qor::ops::ropeApplyRounded(kall, m.nHeadKv, hd, m.nRot, rope, rope + m.nRot / 2,
                               qor::ops::RopePairing::RotateHalf);
}

}  // namespace

void fullAttnStep(Model& m, Layer& g, const float* x, float* out, size_t pos, size_t il2,
                  const Diag& d) {
    Work& w = m.work;
    const size_t e = m.nEmb, hd = m.headDim;
    if (g.kvLen >= m.kvCap) {
        // The session never feeds a position past the cache; nothing is written past it.
        std::fill(out, out + e, 0.0f);
        return;
    }
    rmsNorm(x, g.f.attnNorm, w.h.data(), e, kEps);
    Product p[3] = {{g.wq, w.h.data(), w.qall.data()},
                    {g.wk, w.h.data(), w.kall.data()},
                    {g.wv, w.h.data(), w.vall.data()}};
    gemvConcat(m, p, 3);
    addBiases(m, g, w.qall.data(), w.kall.data(), w.vall.data());

    const size_t kvPos = g.kvLen, T = kvPos + 1;
    ropeTable(w.rope.data(), m.nRot, pos);
    prepareKeys(m, g, w.kall.data(), w.rope.data());
    if (!m.kv.append(g.kvLayer, w.kall.data(), w.vall.data()).ok()) {
        std::fill(out, out + e, 0.0f);
        return;
    }

    const bool report = d.dbg3 && pos % 8 == 0 && il2 == 3;
    double reportValues[2] = {0.0, 0.0};
    // Each head reads T cached keys and values.
    parallelFor(m.threads, m.nHead, m.nHead * T * hd * 2 * sizeof(float), [&](size_t hh) {
        attendHead(m, g, w.qall.data() + hh * 2 * hd, w.rope.data(), hh, T, w.qn.data(),
                   w.scores.data() + hh * m.kvCap, w.mid.data(),
                   report && hh == 0 ? reportValues : nullptr);
    });
    if (report)
        std::fprintf(stderr, "FULL kvLen=%zu qh0: max %.3f ent %.4f nTok %zu\n", kvPos,
                     reportValues[0], reportValues[1], T);
    g.kvLen += 1;
    Product po = {g.wo, w.mid.data(), out};
    gemvConcat(m, &po, 1);
}

void fullAttnTokens(Model& m, Layer& g, Batch& b, size_t pos) {
    Work& w = m.work;
    const size_t e = m.nEmb, hd = m.headDim, n = b.n;
    const size_t qDim = m.nHead * hd, kvDim = m.nHeadKv * hd;
    for (size_t t = 0; t < n; ++t)
        rmsNorm(b.cur.data() + t * e, g.f.attnNorm, b.h.data() + t * e, e, kEps);
    TokenProduct p[3] = {{g.wq, b.h.data(), e, b.qall.data(), 2 * qDim},
                         {g.wk, b.h.data(), e, b.kall.data(), kvDim},
                         {g.wv, b.h.data(), e, b.vall.data(), kvDim}};
    gemvTokens(m, p, 3, n);
    const size_t first = g.kvLen;
    for (size_t t = 0; t < n; ++t) {
        float* qall = b.qall.data() + t * 2 * qDim;
        float* kall = b.kall.data() + t * kvDim;
        float* vall = b.vall.data() + t * kvDim;
        addBiases(m, g, qall, kall, vall);
        float* rope = b.rope.data() + t * m.nRot;
        ropeTable(rope, m.nRot, pos + t);
        prepareKeys(m, g, kall, rope);
    }
    // forwardTokens checked that the batch fits every cache.
    (void)m.kv.appendTokens(g.kvLayer, n, b.kall.data(), b.vall.data());
    // Head after head, each over the tokens in order: token t reads the cache up to itself.
    const size_t T = first + n;
    parallelFor(m.threads, m.nHead, m.nHead * T * n * hd * 2 * sizeof(float), [&](size_t hh) {
        for (size_t t = 0; t < n; ++t) {
            attendHead(m, g, b.qall.data() + t * 2 * qDim + hh * 2 * hd, b.rope.data() + t * m.nRot,
                       hh, first + t + 1, w.qn.data(), w.scores.data() + hh * m.kvCap,
                       b.mid.data() + t * qDim, nullptr);
        }
    });
    g.kvLen += n;
    TokenProduct po = {g.wo, b.mid.data(), qDim, b.a.data(), e};
    gemvTokens(m, &po, 1, n);
}

}  // namespace qwen35
