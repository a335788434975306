// One step of a gated delta-net layer: projections to query, key and value channels, an output
// gate, write strengths and decay gates; a causal depthwise convolution of width 4 with SiLU;
// L2-normalised queries and keys; the gated delta rule per value head; a shared RMS norm gated
// by SiLU(z); the output projection. The convolution runs on the thread that projected its
// channel, the heads run in parallel, each on its own slice of state and output.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qor/kernels/nn.h"
#include "qwen35_kernels.h"
#include "qwen35_parallel.h"
#include "qwen35_steps.h"

namespace qwen35 {

namespace {

struct Step {
    Model& m;
    Layer& g;
};

// Channels [lo, hi): conv = SiLU of the four taps over the window and the new value; the window
// then keeps the raw projection values, oldest first.
void convolve(void* ctx, size_t lo, size_t hi) {
    Step& s = *static_cast<Step*>(ctx);
    Work& w = s.m.work;
    const float* taps = s.g.f.conv;
    float* win = s.g.convWin.data();
    for (size_t c = lo; c < hi; ++c) {
        const float* k = taps + 4 * c;
        float* wc = win + 3 * c;
        const float v = w.qkv[c];
        float acc = std::fma(k[0], wc[0], 0.0f);
        acc = std::fma(k[1], wc[1], acc);
        acc = std::fma(k[2], wc[2], acc);
        acc = std::fma(k[3], v, acc);
        w.conv[c] = qor::ops::silu(acc);
        wc[0] = wc[1];
        wc[1] = wc[2];
        wc[2] = v;
    }
}

// Write strengths: sigmoid of the projection.
void writeStrength(void* ctx, size_t lo, size_t hi) {
    float* bv = static_cast<Step*>(ctx)->m.work.bv.data();
    for (size_t j = lo; j < hi; ++j) bv[j] = 1.0f / (std::exp(-bv[j]) + 1.0f);
}

// Log decay factors: softplus(projection + dt) * a.
void decayGate(void* ctx, size_t lo, size_t hi) {
    Step& s = *static_cast<Step*>(ctx);
    float* av = s.m.work.av.data();
    for (size_t j = lo; j < hi; ++j) {
        const float t = av[j] + s.g.f.dt[j];
        const float sp = t > 20.0f ? t : std::log1p(std::exp(t));
        av[j] = sp * s.g.f.ssmA[j];
    }
}

}  // namespace

void linearAttnStep(Model& m, Layer& g, const float* x, float* out, size_t il2, size_t pos4,
                    const Diag& d) {
    Work& w = m.work;
    const size_t e = m.nEmb, sv = m.sv, qLen = m.kHeads * sv, ch = m.dInner + 2 * qLen;
    Step step{m, g};
    rmsNorm(x, g.f.attnNorm, w.h.data(), e, kEps);
    Product p[4] = {{g.wqkv, w.h.data(), w.qkv.data(), convolve, &step},
                    {g.wqkv_gate, w.h.data(), w.z.data()},
                    {g.beta, w.h.data(), w.bv.data(), writeStrength, &step},
                    {g.alpha, w.h.data(), w.av.data(), decayGate, &step}};
    gemvConcat(m, p, 4);

    const float scale = 1.0f / std::sqrt(float(sv));
    // Each head reads and writes its sv x sv state twice.
    parallelFor(m.vHeads, g.state.size() * 4 * sizeof(float), [&](size_t hh) {
        // Value head hh reads key head hh mod kHeads.
        const size_t kh = hh % m.kHeads;
        float* q = w.hq.data() + hh * sv;
        float* k = w.hk.data() + hh * sv;
        l2NormBlocks(w.conv.data() + kh * sv, q, 1, sv, kEps);
        l2NormBlocks(w.conv.data() + qLen + kh * sv, k, 1, sv, kEps);
        float* vv = w.conv.data() + 2 * qLen + hh * sv;
        const float decG = d.nodecay ? 0.0f : w.av[hh];
        gdnStep(g.state.data() + hh * sv * sv, q, k, vv, w.bv[hh], sv, decG, scale,
                w.delta.data() + hh * sv);
        float* o = w.oT.data() + hh * sv;
        std::memcpy(o, vv, sv * sizeof(float));
        if (d.dbg2) std::memcpy(w.oT2.data() + hh * sv, o, sv * sizeof(float));
        rmsNorm(o, g.f.ssmNorm, o, sv, kEps);
        const float* z = w.z.data() + hh * sv;
        for (size_t i = 0; i < sv; ++i) o[i] = qor::ops::silu(z[i]) * o[i];
    });

    if (d.dbg4 && il2 == 0 && pos4 % 8 == 0) {
        double head0 = 0.0;
        for (size_t hh = 0; hh < m.vHeads; ++hh)
            for (size_t j = 0; j < sv; ++j) {
                const double v = g.state[hh * sv * sv + j];
                head0 += v * v;
            }
        std::fprintf(stderr, "LIN S-pos=%zu |S|tot %.4e head0 %.4e |oT| %.3e av0 %.4f bv0 %.4f\n",
                     pos4, normL2(g.state.data(), g.state.size()), std::sqrt(head0),
                     normL2(w.oT.data(), m.dInner), w.av[0], w.bv[0]);
    }
    Product po = {g.ssm_out, w.oT.data(), out};
    gemvConcat(m, &po, 1);
    if (d.dbg2 && il2 == 0) {
        std::fprintf(stderr,
                     "    lin: |qkv|=%.3e |z|=%.3e |conv|=%.3e bv0=%.4f av0=%.4f |oTpre|=%.3e "
                     "|oT|=%.3e |out|=%.3e conv1d dtype=%u ndim=%u cc=%zu kk=%zu\n",
                     normL2(w.qkv.data(), ch), normL2(w.z.data(), m.dInner),
                     normL2(w.conv.data(), ch), w.bv[0], w.av[0], normL2(w.oT2.data(), m.dInner),
                     normL2(w.oT.data(), m.dInner), normL2(out, e), unsigned(g.conv1d->dtype),
                     unsigned(g.conv1d->ndim), rowsV(g.conv1d), colsV(g.conv1d));
        for (size_t r = 0; r < 4; ++r)
            std::fprintf(stderr, "      wr[%zu][0..3] = %.6e %.6e %.6e %.6e\n", r, g.f.conv[4 * r],
                         g.f.conv[4 * r + 1], g.f.conv[4 * r + 2], g.f.conv[4 * r + 3]);
    }
}

}  // namespace qwen35
