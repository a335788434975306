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
    const size_t half = nRot / 2;
    const double thetaScale = std::pow(kRopeBase, -2.0 / double(nRot));
    double theta = double(pos);
    for (size_t i = 0; i < half; ++i) {
        cs[i] = float(std::cos(theta));
        cs[half + i] = float(std::sin(theta));
        theta = theta * thetaScale;
    }
}

void ropeApply(float* v, const float* cs, size_t nRot) {
    const size_t half = nRot / 2;
    for (size_t i = 0; i < half; ++i) {
        const float c = cs[i], s = cs[half + i];
        const float x0 = v[i], x1 = v[i + half];
        v[i] = x0 * c - x1 * s;
        v[i + half] = x0 * s + x1 * c;
    }
}

void ropeNeox(float* v, size_t nRot, size_t pos) {
    std::vector<float> cs(nRot);
    ropeTable(cs.data(), nRot, pos);
    ropeApply(v, cs.data(), nRot);
}

namespace {

// Query head hh of one token over the first T cached positions: qh holds the head's query and
// gate (2 headDim floats), rope the token's rotation table; o receives the gated output. qn
// (headDim floats) and s (T floats) are scratch. With `report`, its two values receive the
// largest score and the log of the softmax sum.
void attendHead(const Model& m, const Layer& g, const float* qh, const float* rope, size_t hh,
                size_t T, float* qn, float* s, float* o, double* report) {
    const size_t hd = m.headDim, group = m.nHead / m.nHeadKv;
    const float scale = float(1.0 / std::sqrt(double(hd)));
    const float* gt = qh + hd;
    rmsNorm(qh, g.f.qNorm, qn, hd, kEps);
    ropeApply(qn, rope, m.nRot);
    const size_t kh = hh / group;
    const float* K = g.kCache.data() + kh * m.kvCap * hd;
    const float* V = g.vCache.data() + kh * m.kvCap * hd;
    // Each score is one chain over the head's dimensions, scaled after the sum.
    rowsSeqDot(qor::DType::F32, reinterpret_cast<const uint8_t*>(K), hd * sizeof(float), hd, qn, s,
               T);
    for (size_t t = 0; t < T; ++t) s[t] = s[t] * scale;
    if (report) {
        float mx = -1e30f;
        for (size_t t = 0; t < T; ++t) mx = s[t] > mx ? s[t] : mx;
        double z = 0.0;
        for (size_t t = 0; t < T; ++t) z += std::exp(double(s[t]) - double(mx));
        report[0] = mx;
        report[1] = std::log(z) + double(mx) + 1e-9;
    }
    qor::ops::softmax(s, T);
    for (size_t i = 0; i < hd; ++i) o[i] = 0.0f;
    for (size_t t = 0; t < T; ++t) {
        const float pt = s[t];
        const float* vt = V + t * hd;
        for (size_t i = 0; i < hd; ++i) o[i] = std::fma(pt, vt[i], o[i]);
    }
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

// Keys are cached normalised and rotated, values as projected; kn is headDim floats of scratch
// per key/value head.
void cacheToken(const Model& m, Layer& g, const float* kall, const float* vall, const float* rope,
                size_t kvPos, float* kn) {
    const size_t hd = m.headDim;
    for (size_t kh = 0; kh < m.nHeadKv; ++kh) {
        float* k = kn + kh * hd;
        rmsNorm(kall + kh * hd, g.f.kNorm, k, hd, kEps);
        ropeApply(k, rope, m.nRot);
        const size_t row = (kh * m.kvCap + kvPos) * hd;
        std::memcpy(g.kCache.data() + row, k, hd * sizeof(float));
        std::memcpy(g.vCache.data() + row, vall + kh * hd, hd * sizeof(float));
    }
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
    cacheToken(m, g, w.kall.data(), w.vall.data(), w.rope.data(), kvPos, w.kn.data());

    const bool report = d.dbg3 && pos % 8 == 0 && il2 == 3;
    double reportValues[2] = {0.0, 0.0};
    // Each head reads T cached keys and values.
    parallelFor(m.nHead, m.nHead * T * hd * 2 * sizeof(float), [&](size_t hh) {
        attendHead(m, g, w.qall.data() + hh * 2 * hd, w.rope.data(), hh, T, w.qn.data() + hh * hd,
                   w.scores.data() + hh * m.kvCap, w.mid.data() + hh * hd,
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
    gemvTokens(p, 3, n);
    const size_t first = g.kvLen;
    for (size_t t = 0; t < n; ++t) {
        float* qall = b.qall.data() + t * 2 * qDim;
        float* kall = b.kall.data() + t * kvDim;
        float* vall = b.vall.data() + t * kvDim;
        addBiases(m, g, qall, kall, vall);
        float* rope = b.rope.data() + t * m.nRot;
        ropeTable(rope, m.nRot, pos + t);
        cacheToken(m, g, kall, vall, rope, first + t, w.kn.data());
    }
    // Head after head, each over the tokens in order: token t reads the cache up to itself.
    const size_t T = first + n;
    parallelFor(m.nHead, m.nHead * T * n * hd * 2 * sizeof(float), [&](size_t hh) {
        for (size_t t = 0; t < n; ++t) {
            attendHead(m, g, b.qall.data() + t * 2 * qDim + hh * 2 * hd, b.rope.data() + t * m.nRot,
                       hh, first + t + 1, w.qn.data() + hh * hd, w.scores.data() + hh * m.kvCap,
                       b.mid.data() + t * qDim + hh * hd, nullptr);
        }
    });
    g.kvLen += n;
    TokenProduct po = {g.wo, b.mid.data(), qDim, b.a.data(), e};
    gemvTokens(&po, 1, n);
}

}  // namespace qwen35
