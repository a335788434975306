// One step of a gated full-attention layer: grouped key/value heads, RMS-normalised queries and
// keys with a rotary embedding on their leading part, a cache that grows by one position per
// step, and a sigmoid gate per query dimension. Query heads run in parallel; each writes only
// its own slice, so results do not depend on the number of threads.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qor/kernels/nn.h"
#include "qwen35_kernels.h"
#include "qwen35_parallel.h"
#include "qwen35_rows.h"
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

void fullAttnStep(Model& m, Layer& g, const float* x, float* out, size_t pos, size_t il2,
                  const Diag& d) {
    Work& w = m.work;
    const size_t e = m.nEmb, hd = m.headDim, qDim = m.nHead * hd, kvDim = m.nHeadKv * hd;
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
    if (g.f.qb)
        for (size_t j = 0; j < 2 * qDim; ++j) w.qall[j] = w.qall[j] + g.f.qb[j];
    if (g.f.kb)
        for (size_t j = 0; j < kvDim; ++j) w.kall[j] = w.kall[j] + g.f.kb[j];
    if (g.f.vb)
        for (size_t j = 0; j < kvDim; ++j) w.vall[j] = w.vall[j] + g.f.vb[j];

    const size_t kvPos = g.kvLen, T = kvPos + 1;
    ropeTable(w.rope.data(), m.nRot, pos);
    // Keys are cached normalised and rotated, values as projected.
    for (size_t kh = 0; kh < m.nHeadKv; ++kh) {
        float* kn = w.kn.data() + kh * hd;
        rmsNorm(w.kall.data() + kh * hd, g.f.kNorm, kn, hd, kEps);
        ropeApply(kn, w.rope.data(), m.nRot);
        const size_t row = (kh * m.kvCap + kvPos) * hd;
        std::memcpy(g.kCache.data() + row, kn, hd * sizeof(float));
        std::memcpy(g.vCache.data() + row, w.vall.data() + kh * hd, hd * sizeof(float));
    }

    const size_t group = m.nHead / m.nHeadKv;
    const float scale = float(1.0 / std::sqrt(double(hd)));
    const bool report = d.dbg3 && pos % 8 == 0 && il2 == 3;
    double reportMax = 0.0, reportEnt = 0.0;
    // Each head reads T cached keys and values.
    parallelFor(m.nHead, m.nHead * T * hd * 2 * sizeof(float), [&](size_t hh) {
        const float* qh = w.qall.data() + hh * 2 * hd;
        const float* gt = qh + hd;
        float* qn = w.qn.data() + hh * hd;
        rmsNorm(qh, g.f.qNorm, qn, hd, kEps);
        ropeApply(qn, w.rope.data(), m.nRot);
        const size_t kh = hh / group;
        const float* K = g.kCache.data() + kh * m.kvCap * hd;
        const float* V = g.vCache.data() + kh * m.kvCap * hd;
        float* s = w.scores.data() + hh * m.kvCap;
        // Each score is one chain over the head's dimensions, scaled after the sum.
        rowsSeqDot(qor::DType::F32, reinterpret_cast<const uint8_t*>(K), hd * sizeof(float), hd, qn,
                   s, T);
        for (size_t t = 0; t < T; ++t) s[t] = s[t] * scale;
        if (report && hh == 0) {
            float mx = -1e30f;
            for (size_t t = 0; t < T; ++t) mx = s[t] > mx ? s[t] : mx;
            double z = 0.0;
            for (size_t t = 0; t < T; ++t) z += std::exp(double(s[t]) - double(mx));
            reportMax = mx;
            reportEnt = std::log(z) + double(mx) + 1e-9;
        }
        qor::ops::softmax(s, T);
        float* o = w.mid.data() + hh * hd;
        for (size_t i = 0; i < hd; ++i) o[i] = 0.0f;
        for (size_t t = 0; t < T; ++t) {
            const float pt = s[t];
            const float* vt = V + t * hd;
            for (size_t i = 0; i < hd; ++i) o[i] = std::fma(pt, vt[i], o[i]);
        }
        for (size_t i = 0; i < hd; ++i) o[i] = o[i] / (std::exp(-gt[i]) + 1.0f);
    });
    if (report)
        std::fprintf(stderr, "FULL kvLen=%zu qh0: max %.3f ent %.4f nTok %zu\n", kvPos, reportMax,
                     reportEnt, T);
    g.kvLen += 1;
    Product po = {g.wo, w.mid.data(), out};
    gemvConcat(m, &po, 1);
}

}  // namespace qwen35
