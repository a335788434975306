// One step of a gated full-attention layer: grouped key/value heads, RMS-normalised queries and
// keys with a rotary embedding on their leading part, a cache that grows by one position per
// step, and a sigmoid gate per query dimension. Groups of query heads that share a key/value head
// run in parallel; each writes only its own slices, so results do not depend on the number of
// threads.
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

// The query of head hh of one token, normalised and rotated into qn + hh * headDim: qh holds the
// head's query and gate (2 headDim floats), rope the token's rotation table.
void prepareQuery(const Model& m, const Layer& g, const float* qh, const float* rope, size_t hh,
                  float* qn) {
    const size_t hd = m.headDim;
    float* q = qn + hh * hd;
    rmsNorm(qh, g.f.qNorm, q, hd, kEps);
    ropeApply(q, rope, m.nRot);
}

qor::ops::AttentionShape shapeOf(const Model& m) {
    qor::ops::AttentionShape shape;
    shape.heads = m.nHead;
    shape.kvHeads = m.nHeadKv;
    shape.headDim = m.headDim;
    shape.tokenStride = m.nHeadKv * m.headDim;
    shape.headStride = m.headDim;
    shape.scale = float(1.0 / std::sqrt(double(m.headDim)));
    return shape;
}

// The largest score of query head 0 over T cached positions and the log of its softmax sum.
void reportHead(const Model& m, const Layer& g, const float* q, size_t T, float* s,
                double* report) {
    const qor::ops::AttentionShape shape = shapeOf(m);
    rowsSeqDot(qor::DType::F32, reinterpret_cast<const uint8_t*>(m.kv.keyPtr(g.kvLayer)),
               shape.tokenStride * sizeof(float), m.headDim, q, s, T);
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

// Query heads [h0, h1), which share key/value head kh, of one token over the first T cached
// positions: the normalised queries in qn, the outputs (before the gate) into out + h * headDim,
// a row of kvCap scores per head from s.
void attendHeads(const Model& m, const Layer& g, size_t kh, size_t h0, size_t h1, size_t T,
                 const float* qn, float* s, float* out) {
    const size_t hd = m.headDim;
    qor::ops::AttentionQueries qs;
    qs.q = qn + h0 * hd;
    qs.out = out + h0 * hd;
    qs.heads = h1 - h0;
    qs.tokens = 1;
    qs.seen = T;
    qor::ops::attentionShared(m.kv.keyPtr(g.kvLayer) + kh * hd, m.kv.valuePtr(g.kvLayer) + kh * hd,
                              shapeOf(m), qs, s + h0 * m.kvCap, m.kvCap, true);
}

// The sigmoid gate of head hh on its output: qh holds the head's query and gate.
void gateHead(const Model& m, const float* qh, size_t hh, float* out) {
    const size_t hd = m.headDim;
    float* o = out + hh * hd;
    const float* gt = qh + hd;
    for (size_t i = 0; i < hd; ++i) o[i] = o[i] / (std::exp(-gt[i]) + 1.0f);
}

// Pieces of the attention of one token: parts of each key/value head's query heads that keep
// the threads busy; every part reads the head's cache once. f(kh, h0, h1) for each part.
template <class F>
void eachHeadPart(const Model& m, size_t bytes, const F& f) {
    const qor::ops::HeadParts parts(m.nHead, m.nHeadKv, int(shareThreads(m.threads)));
    parallelFor(m.threads, parts.count(), bytes, [&](size_t u) {
        const qor::ops::HeadParts::Part p = parts.part(u);
        if (p.end > p.first) f(p.kvHead, p.first, p.end);
    });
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
    for (size_t hh = 0; hh < m.nHead; ++hh)
        prepareQuery(m, g, w.qall.data() + hh * 2 * hd, w.rope.data(), hh, w.qn.data());
    if (report) reportHead(m, g, w.qn.data(), T, w.scores.data(), reportValues);
    // Each part of a key/value head's query heads reads its T cached keys and values once.
    eachHeadPart(m, m.nHead * T * hd * 2 * sizeof(float), [&](size_t kh, size_t h0, size_t h1) {
        attendHeads(m, g, kh, h0, h1, T, w.qn.data(), w.scores.data(), w.mid.data());
        for (size_t hh = h0; hh < h1; ++hh)
            gateHead(m, w.qall.data() + hh * 2 * hd, hh, w.mid.data());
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
    // Parts of a key/value head's query heads, each over the tokens in order: token t reads the
    // cache up to itself, once for all the part's heads.
    const size_t T = first + n;
    eachHeadPart(m, m.nHead * T * n * hd * 2 * sizeof(float), [&](size_t kh, size_t h0, size_t h1) {
        for (size_t t = 0; t < n; ++t) {
            const float* qall = b.qall.data() + t * 2 * qDim;
            for (size_t hh = h0; hh < h1; ++hh)
                prepareQuery(m, g, qall + hh * 2 * hd, b.rope.data() + t * m.nRot, hh, w.qn.data());
            attendHeads(m, g, kh, h0, h1, first + t + 1, w.qn.data(), w.scores.data(),
                        b.mid.data() + t * qDim);
            for (size_t hh = h0; hh < h1; ++hh)
                gateHead(m, qall + hh * 2 * hd, hh, b.mid.data() + t * qDim);
        }
    });
    g.kvLen += n;
    TokenProduct po = {g.wo, b.mid.data(), qDim, b.a.data(), e};
    gemvTokens(m, &po, 1, n);
}

}  // namespace qwen35
