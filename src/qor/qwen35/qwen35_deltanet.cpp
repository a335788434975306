// One step of a gated delta-net layer: projections to query, key and value channels, an output
// gate, write strengths and decay gates; a causal depthwise convolution of width 4 with SiLU;
// L2-normalised queries and keys; the gated delta rule per value head; a shared RMS norm gated
// by SiLU(z); the output projection. The convolution runs on the thread that projected its
// channel, the heads run in parallel, each on its own slice of state and output.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qor/kernels/nn.h"
#include "qor/qwen35/qwen35_kernels.h"
#include "qor/qwen35/qwen35_parallel.h"
#include "qwen35_steps.h"

namespace qwen35 {

namespace {

struct Step {
    Model& m;
    Layer& g;
};

// One channel of the convolution: SiLU of the four taps over the window and the new value v;
// the window then keeps the raw projection values, oldest first.
inline float convolveChannel(const float* k, float* wc, float v) {
    float acc = std::fma(k[0], wc[0], 0.0f);
    acc = std::fma(k[1], wc[1], acc);
    acc = std::fma(k[2], wc[2], acc);
    acc = std::fma(k[3], v, acc);
    wc[0] = wc[1];
    wc[1] = wc[2];
    wc[2] = v;
    return qor::ops::silu(acc);
}

// Write strength: sigmoid of the projection.
inline float strength(float b) {
    return qor::ops::sigmoid(b);
}

// Log decay factor: softplus(projection + dt) * a.
inline float logDecay(float a, float dt, float ssmA) {
    const float t = a + dt;
    const float sp = t > 20.0f ? t : std::log1p(std::exp(t));
    return sp * ssmA;
}

// Channels [lo, hi) of the convolution.
void convolve(void* ctx, size_t lo, size_t hi) {
    Step& s = *static_cast<Step*>(ctx);
    Work& w = s.m.work;
    for (size_t c = lo; c < hi; ++c)
        w.conv[c] = convolveChannel(s.g.f.conv + 4 * c, s.g.convWin.data() + 3 * c, w.qkv[c]);
}

void writeStrength(void* ctx, size_t lo, size_t hi) {
    float* bv = static_cast<Step*>(ctx)->m.work.bv.data();
    for (size_t j = lo; j < hi; ++j) bv[j] = strength(bv[j]);
}

void decayGate(void* ctx, size_t lo, size_t hi) {
    Step& s = *static_cast<Step*>(ctx);
    float* av = s.m.work.av.data();
    for (size_t j = lo; j < hi; ++j) av[j] = logDecay(av[j], s.g.f.dt[j], s.g.f.ssmA[j]);
}

// Value head hh of one token: its query and key from the convolved channels, the delta rule
// on its state, the gated norm of its output into oT. hq, hk and delta are the head's sv floats
// of scratch; preNorm (when not null) receives the output before the norm.
void recurrentHead(const Model& m, Layer& g, float* conv, const float* z, const float* bv,
                   const float* av, size_t hh, float* oT, float* hq, float* hk, float* delta,
                   bool nodecay, float* preNorm) {
    const size_t sv = m.sv, qLen = m.kHeads * sv;
    const float scale = 1.0f / std::sqrt(float(sv));
    // Value head hh reads key head hh mod kHeads.
    const size_t kh = hh % m.kHeads;
    l2NormBlocks(conv + kh * sv, hq, 1, sv, kEps);
    l2NormBlocks(conv + qLen + kh * sv, hk, 1, sv, kEps);
    float* vv = conv + 2 * qLen + hh * sv;
    const float decG = nodecay ? 0.0f : av[hh];
    gdnStep(g.state.data() + hh * sv * sv, hq, hk, vv, bv[hh], sv, decG, scale, delta);
    float* o = oT + hh * sv;
    std::memcpy(o, vv, sv * sizeof(float));
    if (preNorm) std::memcpy(preNorm + hh * sv, o, sv * sizeof(float));
    rmsNorm(o, g.f.ssmNorm, o, sv, kEps);
    const float* zh = z + hh * sv;
    for (size_t i = 0; i < sv; ++i) o[i] = qor::ops::silu(zh[i]) * o[i];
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

    // Each head reads and writes its sv x sv state twice.
    parallelFor(m.threads, m.vHeads, g.state.size() * 4 * sizeof(float), [&](size_t hh) {
        recurrentHead(m, g, w.conv.data(), w.z.data(), w.bv.data(), w.av.data(), hh, w.oT.data(),
                      w.hq.data() + hh * sv, w.hk.data() + hh * sv, w.delta.data() + hh * sv,
                      d.nodecay, d.dbg2 ? w.oT2.data() : nullptr);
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

void linearAttnTokens(Model& m, Layer& g, Batch& b) {
    Work& w = m.work;
    const size_t e = m.nEmb, sv = m.sv, qLen = m.kHeads * sv, ch = m.dInner + 2 * qLen;
    const size_t n = b.n, vh = m.vHeads, di = m.dInner;
    for (size_t t = 0; t < n; ++t)
        rmsNorm(b.cur.data() + t * e, g.f.attnNorm, b.h.data() + t * e, e, kEps);
    TokenProduct p[4] = {{g.wqkv, b.h.data(), e, b.qkv.data(), ch},
                         {g.wqkv_gate, b.h.data(), e, b.z.data(), di},
                         {g.beta, b.h.data(), e, b.bv.data(), vh},
                         {g.alpha, b.h.data(), e, b.av.data(), vh}};
    gemvTokens(m, p, 4, n);
    // Channel after channel, each over the tokens in order (its window moves token by token).
    parallelRange(m.threads, ch, ch * n * 8 * sizeof(float), [&](size_t lo, size_t hi) {
        for (size_t c = lo; c < hi; ++c) {
            const float* taps = g.f.conv + 4 * c;
            float* win = g.convWin.data() + 3 * c;
            for (size_t t = 0; t < n; ++t)
                b.conv[t * ch + c] = convolveChannel(taps, win, b.qkv[t * ch + c]);
        }
    });
    for (size_t t = 0; t < n; ++t) {
        float* bv = b.bv.data() + t * vh;
        float* av = b.av.data() + t * vh;
        for (size_t j = 0; j < vh; ++j) bv[j] = strength(bv[j]);
        for (size_t j = 0; j < vh; ++j) av[j] = logDecay(av[j], g.f.dt[j], g.f.ssmA[j]);
    }
    // Head after head, each over the tokens in order: its state stays in the caches.
    parallelFor(m.threads, vh, g.state.size() * 4 * sizeof(float) * n, [&](size_t hh) {
        for (size_t t = 0; t < n; ++t) {
            recurrentHead(m, g, b.conv.data() + t * ch, b.z.data() + t * di, b.bv.data() + t * vh,
                          b.av.data() + t * vh, hh, b.oT.data() + t * di, w.hq.data() + hh * sv,
                          w.hk.data() + hh * sv, w.delta.data() + hh * sv, false, nullptr);
        }
    });
    TokenProduct po = {g.ssm_out, b.oT.data(), di, b.a.data(), e};
    gemvTokens(m, &po, 1, n);
}

}  // namespace qwen35
