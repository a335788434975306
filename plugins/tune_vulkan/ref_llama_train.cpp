// Row kernels and the two loss-and-gradient passes of the LoRA trainer. The forward pass shares
// the inference operations (norms, rotary positions, attention, softmax, activations) of the
// ops layer, the RMSNorm in its double-statistics variant; the projections keep one
// single-precision accumulator summed in index order, and the backward pass is the trainer's
// own (the passes are compared with each other and with finite differences).
#include "ref_llama_train.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qor/kernels/nn.h"
#include "qor/kernels/ops.h"
#include "vk_gemm.h"

namespace tune_vulkan {

void initAdapter(Lin& lin, uint64_t layer) {
    uint32_t s = uint32_t(0x3C6EF35Fu + uint32_t(layer) * 0x9E3779B1u);
    const float scale = 0.02f / std::sqrt(float(lin.rank));
    auto next = [&] {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return (float(s >> 8) * (1.0f / 16777216.0f) - 0.5f) * scale;
    };
    for (float& v : lin.loraB) v = next();
    for (float& v : lin.loraA) v = next();
}

// ---- row kernels ----

namespace {

// t[k] = sum_j A[k][j] x[j] for every adapter component.
void adapterIn(const Lin& lin, const float* x, float* t) {
    for (uint64_t k = 0; k < lin.rank; ++k) {
        const float* a = lin.loraA.data() + k * lin.nIn;
        float acc = 0.0f;
        for (uint64_t j = 0; j < lin.nIn; ++j) acc += a[j] * x[j];
        t[k] = acc;
    }
}

// Steps 3 to 7 of the projection backward: the adapter share of dx and the adapter gradients.
void adapterBwd(Lin& lin, const float* x, const float* dy, float* dx) {
    const uint64_t r = lin.rank, nIn = lin.nIn, nOut = lin.nOut;
    if (r == 0) return;
    std::vector<float> u(r), v(r, 0.0f);
    adapterIn(lin, x, u.data());
    for (uint64_t k = 0; k < r; ++k) {
        float acc = 0.0f;
        for (uint64_t i = 0; i < nOut; ++i) acc += lin.loraB[i * r + k] * dy[i];
        v[k] = acc;
    }
    for (uint64_t i = 0; i < nOut; ++i) {
        if (dy[i] == 0.0f) continue;
        float* g = lin.gradB.data() + i * r;
        for (uint64_t k = 0; k < r; ++k) g[k] += u[k] * dy[i];
    }
    for (uint64_t k = 0; k < r; ++k) {
        if (v[k] == 0.0f) continue;
        float* g = lin.gradA.data() + k * nIn;
        const float* a = lin.loraA.data() + k * nIn;
        for (uint64_t j = 0; j < nIn; ++j) g[j] += x[j] * v[k];
        for (uint64_t j = 0; j < nIn; ++j) dx[j] += a[j] * v[k];
    }
}

}  // namespace

void rmsNormInto(const float* x, uint64_t n, const float* weight, float eps, float* out) {
    qor::ops::rmsNormWide(x, weight, out, size_t(n), eps);
}

void rmsBwd(const float* x, uint64_t n, const float* weight, float eps, const float* dy,
            float* dx) {
    if (n == 0) return;
    const float inv = qor::ops::rmsScaleWide(x, size_t(n), eps);
    double dot = 0.0;
    for (uint64_t i = 0; i < n; ++i) dot += (double(dy[i]) * double(weight[i])) * double(x[i]);
    const float c3 = ((-inv) * inv) * inv;
    const float coef = float(double(c3) * dot / double(n));
    for (uint64_t i = 0; i < n; ++i) dx[i] = ((weight[i] * dy[i]) * inv + x[i] * coef) + dx[i];
}

void ropeFwd(float* p, uint64_t headDim, uint64_t pos, float base) {
    qor::ops::rope(p, 1, size_t(headDim), size_t(headDim), pos, base,
                   qor::ops::RopePairing::RotateHalf);
}

void ropeBwd(const float* dy, float* dx, uint64_t headDim, uint64_t pos, float base) {
    const uint64_t half = headDim / 2;
    const float f = std::pow(base, -2.0f / float(headDim));
    float angle = float(pos);
    for (uint64_t i = 0; i < half; ++i) {
        const float s = std::sin(angle), c = std::cos(angle);
        angle = angle * f;
        const float a = dy[i], b = dy[i + half];
        dx[i] = a * c + s * b;
        dx[i + half] = b * c - s * a;
    }
    // The last value of an odd-width head is not rotated: its gradient passes unchanged.
    if (headDim % 2 != 0) dx[headDim - 1] = dy[headDim - 1];
}

void linFwd(const Lin& lin, const float* x, float* y) {
    const uint64_t nIn = lin.nIn, nOut = lin.nOut, r = lin.rank;
    const bool adapter = lin.lora && r > 0;
    float t[64];
    std::vector<float> tBig;
    float* tp = t;
    if (adapter) {
        if (r > 64) {
            tBig.resize(r);
            tp = tBig.data();
        }
        adapterIn(lin, x, tp);
    }
    const uint16_t* w = lin.w.data();
    uint64_t i = 0;
    // Four rows at a time: four independent accumulators, each summed in column order.
    for (; i + 4 <= nOut; i += 4) {
        const uint16_t *w0 = w + i * nIn, *w1 = w0 + nIn, *w2 = w1 + nIn, *w3 = w2 + nIn;
        float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
        for (uint64_t j = 0; j < nIn; ++j) {
            const float xj = x[j];
            a0 += bf16ToF32(w0[j]) * xj;
            a1 += bf16ToF32(w1[j]) * xj;
            a2 += bf16ToF32(w2[j]) * xj;
            a3 += bf16ToF32(w3[j]) * xj;
        }
        if (adapter) {
            const float *b0 = lin.loraB.data() + i * r, *b1 = b0 + r, *b2 = b1 + r, *b3 = b2 + r;
            for (uint64_t k = 0; k < r; ++k) {
                a0 += b0[k] * tp[k];
                a1 += b1[k] * tp[k];
                a2 += b2[k] * tp[k];
                a3 += b3[k] * tp[k];
            }
        }
        y[i] = a0;
        y[i + 1] = a1;
        y[i + 2] = a2;
        y[i + 3] = a3;
    }
    for (; i < nOut; ++i) {
        const uint16_t* wr = w + i * nIn;
        float acc = 0.0f;
        for (uint64_t j = 0; j < nIn; ++j) acc += bf16ToF32(wr[j]) * x[j];
        if (adapter) {
            const float* b = lin.loraB.data() + i * r;
            for (uint64_t k = 0; k < r; ++k) acc += b[k] * tp[k];
        }
        y[i] = acc;
    }
}

void linBwd(Lin& lin, const float* x, const float* dy, float* dx) {
    const uint64_t nIn = lin.nIn;
    if (nIn != 0) {
        for (uint64_t i = 0; i < lin.nOut; ++i) {
            const float d = dy[i];
            if (d == 0.0f) continue;
            const uint16_t* wr = lin.w.data() + i * nIn;
            for (uint64_t j = 0; j < nIn; ++j) dx[j] += bf16ToF32(wr[j]) * d;
        }
    }
    if (!lin.lora) return;
    adapterBwd(lin, x, dy, dx);
}

void loraRowBwd(Lin& lin, const float* x, const float* dy, float* dx) {
    if (!lin.lora) return;
    adapterBwd(lin, x, dy, dx);
}

// ---- shared pieces of the two passes ----

namespace {

uint64_t kvh(const Model& m, uint64_t h) {
    return (h * m.nHeadKv) / m.nHead;
}

void widenRow(const std::vector<uint16_t>& row, float* out) {
    for (size_t i = 0; i < row.size(); ++i) out[i] = bf16ToF32(row[i]);
}

// FwdBuf and the model's key/value buffers sized for T positions, all zero.
void sizeForward(Model& m, FwdBuf& fb, uint64_t T, bool ffn) {
    const uint64_t L = m.nLayers, E = m.nEmb;
    fb.nTok = T;
    for (auto* v : {&fb.xIn, &fb.xMid, &fb.q, &fb.attn}) v->assign(L, std::vector<float>(T * E));
    fb.probOff.assign(L * (T + 1), 0);
    uint64_t total = 0;
    for (uint64_t l = 0; l < L; ++l) {
        fb.probOff[l * (T + 1)] = total;
        for (uint64_t t = 1; t <= T; ++t) {
            total += m.nHead * t;
            fb.probOff[l * (T + 1) + t] = total;
        }
    }
    fb.probs.assign(total, 0.0f);
    fb.xOut.assign(T * E, 0.0f);
    fb.vocabP.assign(T * m.nVocab, 0.0f);
    const uint64_t ffElems = ffn ? L * T * m.nFf : 0;
    fb.ffGate.assign(ffElems, 0.0f);
    fb.ffUp.assign(ffElems, 0.0f);
    fb.ffAct.assign(ffElems, 0.0f);
    m.kAct.assign(L, std::vector<float>(T * m.kvDim));
    m.vAct.assign(L, std::vector<float>(T * m.kvDim));
}

// Attention of position t of layer l over key rows 0..t: weights into probs, output into o.
void attendRow(Model& m, FwdBuf& fb, uint64_t l, uint64_t t, const float* q, float* o) {
    const uint64_t T = fb.nTok;
    qor::ops::AttentionShape a;
    a.heads = m.nHead;
    a.kvHeads = m.nHeadKv;
    a.headDim = m.headDim;
    a.tokens = t + 1;
    a.tokenStride = m.kvDim;
    a.headStride = m.headDim;
    a.scale = 1.0f / std::sqrt(float(m.headDim));
    float* P = fb.probs.data() + fb.probOff[l * (T + 1) + t];
    // Head by head, so that each head's weights stay for the backward pass.
    for (uint64_t h = 0; h < m.nHead; ++h)
        qor::ops::attentionHeads(q, m.kAct[l].data(), m.vAct[l].data(), o, P + h * (t + 1), a,
                                 size_t(h), 1);
}

// Final norm, logits and softmax of every position.
void headForward(const Model& m, FwdBuf& fb) {
    const uint64_t E = m.nEmb, nV = m.nVocab;
    std::vector<float> xf(E);
    for (uint64_t t = 0; t < fb.nTok; ++t) {
        rmsNormInto(fb.xOut.data() + t * E, E, m.outNorm.data(), m.rmsEps, xf.data());
        float* p = fb.vocabP.data() + t * nV;
        for (uint64_t v = 0; v < nV; ++v) {
            const uint16_t* w = m.outW.data() + v * E;
            float acc = 0.0f;
            for (uint64_t i = 0; i < E; ++i) acc += bf16ToF32(w[i]) * xf[i];
            p[v] = acc;
        }
        qor::ops::softmax(p, size_t(nV));
    }
}

float meanLoss(const FwdBuf& fb, const std::vector<int32_t>& ids, uint64_t nV) {
    const uint64_t T = ids.size();
    double acc = 0.0;
    for (uint64_t t = 0; t + 1 < T; ++t) {
        const float p = fb.vocabP[t * nV + uint64_t(ids[t + 1])];
        acc -= double(std::log(std::fmax(p, 1e-30f)));
    }
    return float(acc / double(T - 1));
}

// Gradient of the loss at the final norm's input of position t (t < T - 1), added into dx.
void headBackward(const Model& m, const FwdBuf& fb, const std::vector<int32_t>& ids, uint64_t t,
                  float* dx) {
    const uint64_t E = m.nEmb, nV = m.nVocab, T = ids.size();
    const double invN = 1.0 / double(T - 1);
    std::vector<float> dxf(E, 0.0f);
    const float* p = fb.vocabP.data() + t * nV;
    const uint64_t target = uint64_t(ids[t + 1]);
    for (uint64_t v = 0; v < nV; ++v) {
        const float gl = float((double(p[v]) - (v == target ? 1.0 : 0.0)) * invN);
        if (gl == 0.0f) continue;
        const uint16_t* w = m.outW.data() + v * E;
        for (uint64_t i = 0; i < E; ++i) dxf[i] += bf16ToF32(w[i]) * gl;
    }
    rmsBwd(fb.xOut.data() + t * E, E, m.outNorm.data(), m.rmsEps, dxf.data(), dx);
}

// Attention backward of (l, t): dAttn row in, query gradient (before the rotation) into dq;
// key and value gradients added into gradK/gradV.
void attendBwd(Model& m, const FwdBuf& fb, uint64_t l, uint64_t t, const float* dattn, float* dq) {
    const uint64_t hd = m.headDim, kvDim = m.kvDim, T = fb.nTok, E = m.nEmb;
    const float scale = 1.0f / std::sqrt(float(hd));
    const float* P = fb.probs.data() + fb.probOff[l * (T + 1) + t];
    const float* K = m.kAct[l].data();
    const float* V = m.vAct[l].data();
    float* gK = m.gradK[l].data();
    float* gV = m.gradV[l].data();
    const float* qt = fb.q[l].data() + t * E;
    std::vector<float> dP(t + 1), dqh(hd);
    for (uint64_t h = 0; h < m.nHead; ++h) {
        const uint64_t g = kvh(m, h);
        const float* ph = P + h * (t + 1);
        const float* dout = dattn + h * hd;
        for (uint64_t s = 0; s <= t; ++s) {
            const float* vs = V + s * kvDim + g * hd;
            float acc = 0.0f;
            for (uint64_t i = 0; i < hd; ++i) acc += dout[i] * vs[i];
            dP[s] = acc;
        }
        float sigma = 0.0f;
        for (uint64_t s = 0; s <= t; ++s) sigma += ph[s] * dP[s];
        std::fill(dqh.begin(), dqh.end(), 0.0f);
        for (uint64_t s = 0; s <= t; ++s) {
            float* gvs = gV + s * kvDim + g * hd;
            for (uint64_t i = 0; i < hd; ++i) gvs[i] += ph[s] * dout[i];
            const float dS = (dP[s] - sigma) * ph[s];
            if (dS == 0.0f) continue;
            const float a = dS * scale;
            const float* ks = K + s * kvDim + g * hd;
            float* gks = gK + s * kvDim + g * hd;
            for (uint64_t i = 0; i < hd; ++i) {
                dqh[i] += ks[i] * a;
                gks[i] += qt[h * hd + i] * a;
            }
        }
        for (uint64_t i = 0; i < hd; ++i) dq[h * hd + i] += dqh[i];
    }
}

void swigluBwd(const float* gate, const float* up, const float* dact, float* dgate, float* dup,
               uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        const float s = 1.0f / (std::exp(-gate[i]) + 1.0f);
        dgate[i] = (((1.0f - s) * gate[i] + 1.0f) * s) * (dact[i] * up[i]);
        dup[i] = qor::ops::silu(gate[i]) * dact[i];
    }
}

}  // namespace

// ---- CPU pass ----

float lossAndGrads(Model& m, const std::vector<int32_t>& ids) {
    const uint64_t T = ids.size();
    if (T <= 1) return 0.0f;
    const uint64_t L = m.nLayers, E = m.nEmb, kvDim = m.kvDim, F = m.nFf, hd = m.headDim;
    FwdBuf fb;
    sizeForward(m, fb, T, false);

    std::vector<float> x(E), xn(E), q(E), k(kvDim), v(kvDim), o(E), y(E), gate(F), up(F), act(F);
    for (uint64_t t = 0; t < T; ++t) {
        widenRow(m.tokEmb[size_t(ids[t])], x.data());
        for (uint64_t l = 0; l < L; ++l) {
            std::copy(x.begin(), x.end(), fb.xIn[l].begin() + t * E);
            rmsNormInto(x.data(), E, m.attnNorm[l].data(), m.rmsEps, xn.data());
            linFwd(m.wq[l], xn.data(), q.data());
            linFwd(m.wk[l], xn.data(), k.data());
            linFwd(m.wv[l], xn.data(), v.data());
            for (uint64_t h = 0; h < m.nHead; ++h) ropeFwd(q.data() + h * hd, hd, t, m.ropeBase);
            for (uint64_t h = 0; h < m.nHeadKv; ++h) ropeFwd(k.data() + h * hd, hd, t, m.ropeBase);
            std::copy(q.begin(), q.end(), fb.q[l].begin() + t * E);
            std::copy(k.begin(), k.end(), m.kAct[l].begin() + t * kvDim);
            std::copy(v.begin(), v.end(), m.vAct[l].begin() + t * kvDim);
            attendRow(m, fb, l, t, q.data(), o.data());
            std::copy(o.begin(), o.end(), fb.attn[l].begin() + t * E);
            linFwd(m.wo[l], o.data(), y.data());
            for (uint64_t i = 0; i < E; ++i) x[i] = x[i] + y[i];
            std::copy(x.begin(), x.end(), fb.xMid[l].begin() + t * E);
            rmsNormInto(x.data(), E, m.ffnNorm[l].data(), m.rmsEps, xn.data());
            linFwd(m.ffnGate[l], xn.data(), gate.data());
            linFwd(m.ffnUp[l], xn.data(), up.data());
            qor::ops::swiglu(gate.data(), up.data(), act.data(), size_t(F));
            linFwd(m.ffnDown[l], act.data(), y.data());
            for (uint64_t i = 0; i < E; ++i) x[i] = x[i] + y[i];
        }
        std::copy(x.begin(), x.end(), fb.xOut.begin() + t * E);
    }
    headForward(m, fb);
    const float loss = meanLoss(fb, ids, m.nVocab);

    m.gradK.assign(L, std::vector<float>(T * kvDim));
    m.gradV.assign(L, std::vector<float>(T * kvDim));
    std::vector<float> dx(E), dact(F), dgate(F), dup(F), dxn2(E), tmp(E), dmid(E), dattn(E), dq(E),
        dqr(E), dxn1(E), dkr(kvDim), dnew(E);
    for (uint64_t t = T; t-- > 0;) {
        std::fill(dx.begin(), dx.end(), 0.0f);
        if (t + 1 < T) headBackward(m, fb, ids, t, dx.data());
        for (uint64_t l = L; l-- > 0;) {
            const float* xMid = fb.xMid[l].data() + t * E;
            const float* xIn = fb.xIn[l].data() + t * E;
            rmsNormInto(xMid, E, m.ffnNorm[l].data(), m.rmsEps, xn.data());
            linFwd(m.ffnGate[l], xn.data(), gate.data());
            linFwd(m.ffnUp[l], xn.data(), up.data());
            qor::ops::swiglu(gate.data(), up.data(), act.data(), size_t(F));
            std::fill(dact.begin(), dact.end(), 0.0f);
            linBwd(m.ffnDown[l], act.data(), dx.data(), dact.data());
            swigluBwd(gate.data(), up.data(), dact.data(), dgate.data(), dup.data(), F);
            std::fill(dxn2.begin(), dxn2.end(), 0.0f);
            linBwd(m.ffnGate[l], xn.data(), dgate.data(), dxn2.data());
            std::fill(tmp.begin(), tmp.end(), 0.0f);
            linBwd(m.ffnUp[l], xn.data(), dup.data(), tmp.data());
            for (uint64_t i = 0; i < E; ++i) dxn2[i] = dxn2[i] + tmp[i];
            dmid = dx;
            rmsBwd(xMid, E, m.ffnNorm[l].data(), m.rmsEps, dxn2.data(), dmid.data());
            std::fill(dattn.begin(), dattn.end(), 0.0f);
            linBwd(m.wo[l], fb.attn[l].data() + t * E, dmid.data(), dattn.data());
            std::fill(dq.begin(), dq.end(), 0.0f);
            attendBwd(m, fb, l, t, dattn.data(), dq.data());
            std::fill(dqr.begin(), dqr.end(), 0.0f);
            for (uint64_t h = 0; h < m.nHead; ++h)
                ropeBwd(dq.data() + h * hd, dqr.data() + h * hd, hd, t, m.ropeBase);
            rmsNormInto(xIn, E, m.attnNorm[l].data(), m.rmsEps, xn.data());
            std::fill(dxn1.begin(), dxn1.end(), 0.0f);
            linBwd(m.wq[l], xn.data(), dqr.data(), dxn1.data());
            std::fill(dkr.begin(), dkr.end(), 0.0f);
            const float* gk = m.gradK[l].data() + t * kvDim;
            for (uint64_t g = 0; g < m.nHeadKv; ++g)
                ropeBwd(gk + g * hd, dkr.data() + g * hd, hd, t, m.ropeBase);
            linBwd(m.wk[l], xn.data(), dkr.data(), dxn1.data());
            linBwd(m.wv[l], xn.data(), m.gradV[l].data() + t * kvDim, dxn1.data());
            dnew = dmid;
            rmsBwd(xIn, E, m.attnNorm[l].data(), m.rmsEps, dxn1.data(), dnew.data());
            dx = dnew;
        }
    }
    return loss;
}

// ---- GPU-assisted pass ----

namespace {

// Y (rows x nOut) += the adapter term B (A x) of every row of X (rows x nIn).
void addAdapterRows(const Lin& lin, const float* X, uint64_t rows, float* Y) {
    if (!lin.lora || lin.rank == 0) return;
    const uint64_t r = lin.rank;
    std::vector<float> u(r);
    for (uint64_t t = 0; t < rows; ++t) {
        adapterIn(lin, X + t * lin.nIn, u.data());
        float* y = Y + t * lin.nOut;
        for (uint64_t i = 0; i < lin.nOut; ++i) {
            const float* b = lin.loraB.data() + i * r;
            float d = 0.0f;
            for (uint64_t k = 0; k < r; ++k) d += b[k] * u[k];
            y[i] = d + y[i];
        }
    }
}

// X * W^T for every row of X (T x nIn): the forward product of a projection.
VkGemm::BatchItem fwdItem(const Lin& lin, const float* X, uint64_t T, float* Y) {
    VkGemm::BatchItem it;
    it.A = X;
    it.aRows = T;
    it.aCols = lin.nIn;
    it.transB = true;
    it.bRows = lin.nOut;
    it.bCols = lin.nIn;
    it.bIndex = lin.gpuSlot;
    it.M = T;
    it.N = lin.nOut;
    it.K = lin.nIn;
    it.C = Y;
    return it;
}

// dY * W for every row of dY (T x nOut): the backward product of a projection.
VkGemm::BatchItem bwdItem(const Lin& lin, const float* dY, uint64_t T, float* dX) {
    VkGemm::BatchItem it;
    it.A = dY;
    it.aRows = T;
    it.aCols = lin.nOut;
    it.transB = false;
    it.bRows = lin.nOut;
    it.bCols = lin.nIn;
    it.bIndex = lin.gpuSlot;
    it.M = T;
    it.N = lin.nIn;
    it.K = lin.nOut;
    it.C = dX;
    return it;
}

bool single(VkGemm& g, const VkGemm::BatchItem& it) {
    GemmSpec s;
    s.A = it.A;
    s.aRows = it.aRows;
    s.aCols = it.aCols;
    s.transA = false;
    s.bRows = it.bRows;
    s.bCols = it.bCols;
    s.transB = it.transB;
    s.C = it.C;
    s.M = it.M;
    s.N = it.N;
    s.K = it.K;
    return g.gemmPersistentB(s, it.bIndex);
}

void normRows(const float* X, uint64_t rows, uint64_t E, const float* w, float eps, float* out) {
    for (uint64_t t = 0; t < rows; ++t) rmsNormInto(X + t * E, E, w, eps, out + t * E);
}

}  // namespace

bool forwardGpuIds(Model& m, const std::vector<int32_t>& ids, FwdBuf& fb) {
    if (!m.useGpu || !m.gemm) return false;
    VkGemm& g = *m.gemm;
    const uint64_t T = ids.size(), L = m.nLayers, E = m.nEmb, kvDim = m.kvDim, F = m.nFf,
                   hd = m.headDim;
    sizeForward(m, fb, T, true);
    std::vector<float> X(T * E), Xn(T * E), Q(T * E), K(T * kvDim), V(T * kvDim), O(T * E),
        Y(T * E), XM(T * E), G(T * F), U(T * F), D(T * E);
    for (uint64_t t = 0; t < T; ++t) widenRow(m.tokEmb[size_t(ids[t])], X.data() + t * E);
    for (uint64_t l = 0; l < L; ++l) {
        fb.xIn[l] = X;
        normRows(X.data(), T, E, m.attnNorm[l].data(), m.rmsEps, Xn.data());
        const VkGemm::BatchItem qkv[3] = {fwdItem(m.wq[l], Xn.data(), T, Q.data()),
                                          fwdItem(m.wk[l], Xn.data(), T, K.data()),
                                          fwdItem(m.wv[l], Xn.data(), T, V.data())};
        if (!g.gemmBatchPersistentB(qkv, 3)) return false;
        addAdapterRows(m.wq[l], Xn.data(), T, Q.data());
        addAdapterRows(m.wk[l], Xn.data(), T, K.data());
        addAdapterRows(m.wv[l], Xn.data(), T, V.data());
        for (uint64_t t = 0; t < T; ++t) {
            float* q = Q.data() + t * E;
            float* k = K.data() + t * kvDim;
            for (uint64_t h = 0; h < m.nHead; ++h) ropeFwd(q + h * hd, hd, t, m.ropeBase);
            for (uint64_t h = 0; h < m.nHeadKv; ++h) ropeFwd(k + h * hd, hd, t, m.ropeBase);
            std::copy(q, q + E, fb.q[l].begin() + t * E);
            std::copy(k, k + kvDim, m.kAct[l].begin() + t * kvDim);
            std::copy(V.begin() + t * kvDim, V.begin() + (t + 1) * kvDim,
                      m.vAct[l].begin() + t * kvDim);
            attendRow(m, fb, l, t, q, O.data() + t * E);
        }
        fb.attn[l] = O;
        if (!single(g, fwdItem(m.wo[l], O.data(), T, Y.data()))) return false;
        addAdapterRows(m.wo[l], O.data(), T, Y.data());
        for (uint64_t i = 0; i < T * E; ++i) XM[i] = X[i] + Y[i];
        fb.xMid[l] = XM;
        normRows(XM.data(), T, E, m.ffnNorm[l].data(), m.rmsEps, Xn.data());
        const VkGemm::BatchItem gu[2] = {fwdItem(m.ffnGate[l], Xn.data(), T, G.data()),
                                         fwdItem(m.ffnUp[l], Xn.data(), T, U.data())};
        if (!g.gemmBatchPersistentB(gu, 2)) return false;
        addAdapterRows(m.ffnGate[l], Xn.data(), T, G.data());
        addAdapterRows(m.ffnUp[l], Xn.data(), T, U.data());
        float* fg = fb.ffGate.data() + l * T * F;
        float* fu = fb.ffUp.data() + l * T * F;
        float* fa = fb.ffAct.data() + l * T * F;
        for (uint64_t i = 0; i < T * F; ++i) {
            fg[i] = G[i];
            fu[i] = U[i];
            fa[i] = qor::ops::silu(G[i]) * U[i];
        }
        if (!single(g, fwdItem(m.ffnDown[l], fa, T, D.data()))) return false;
        addAdapterRows(m.ffnDown[l], fa, T, D.data());
        for (uint64_t i = 0; i < T * E; ++i) X[i] = D[i] + XM[i];
    }
    fb.xOut = X;
    headForward(m, fb);
    return true;
}

bool lossAndGradsGpu(Model& m, const std::vector<int32_t>& ids, float& loss) {
    const uint64_t T = ids.size();
    if (!m.useGpu || !m.gemm) return false;
    if (T < 2) {
        loss = 0.0f;
        return true;
    }
    VkGemm& g = *m.gemm;
    FwdBuf fb;
    if (!forwardGpuIds(m, ids, fb)) return false;
    const float result = meanLoss(fb, ids, m.nVocab);
    const uint64_t L = m.nLayers, E = m.nEmb, kvDim = m.kvDim, F = m.nFf, hd = m.headDim;
    m.gradK.assign(L, std::vector<float>(T * kvDim));
    m.gradV.assign(L, std::vector<float>(T * kvDim));

    std::vector<float> dX(T * E, 0.0f), dAct(T * F), dGate(T * F), dUp(T * F), DG(T * E), DU(T * E),
        dMid(T * E), dAttn(T * E), Xn(T * E), dQ(T * E), dK(T * kvDim), dV(T * kvDim), EQ(T * E),
        EK(T * E), EV(T * E), dXn1(T * E), dxn2(E), dq(E);
    for (uint64_t t = 0; t + 1 < T; ++t) headBackward(m, fb, ids, t, dX.data() + t * E);

    for (uint64_t l = L; l-- > 0;) {
        const float* fg = fb.ffGate.data() + l * T * F;
        const float* fu = fb.ffUp.data() + l * T * F;
        const float* fa = fb.ffAct.data() + l * T * F;
        if (!single(g, bwdItem(m.ffnDown[l], dX.data(), T, dAct.data()))) return false;
        for (uint64_t t = 0; t < T; ++t) {
            loraRowBwd(m.ffnDown[l], fa + t * F, dX.data() + t * E, dAct.data() + t * F);
            swigluBwd(fg + t * F, fu + t * F, dAct.data() + t * F, dGate.data() + t * F,
                      dUp.data() + t * F, F);
        }
        const VkGemm::BatchItem gu[2] = {bwdItem(m.ffnGate[l], dGate.data(), T, DG.data()),
                                         bwdItem(m.ffnUp[l], dUp.data(), T, DU.data())};
        if (!g.gemmBatchPersistentB(gu, 2)) return false;
        normRows(fb.xMid[l].data(), T, E, m.ffnNorm[l].data(), m.rmsEps, Xn.data());
        for (uint64_t t = 0; t < T; ++t) {
            const float* xn2 = Xn.data() + t * E;
            loraRowBwd(m.ffnGate[l], xn2, dGate.data() + t * F, DG.data() + t * E);
            loraRowBwd(m.ffnUp[l], xn2, dUp.data() + t * F, DU.data() + t * E);
            for (uint64_t i = 0; i < E; ++i) dxn2[i] = DG[t * E + i] + DU[t * E + i];
            std::copy(dX.begin() + t * E, dX.begin() + (t + 1) * E, dMid.begin() + t * E);
            rmsBwd(fb.xMid[l].data() + t * E, E, m.ffnNorm[l].data(), m.rmsEps, dxn2.data(),
                   dMid.data() + t * E);
        }
        if (!single(g, bwdItem(m.wo[l], dMid.data(), T, dAttn.data()))) return false;
        for (uint64_t t = 0; t < T; ++t)
            loraRowBwd(m.wo[l], fb.attn[l].data() + t * E, dMid.data() + t * E,
                       dAttn.data() + t * E);
        normRows(fb.xIn[l].data(), T, E, m.attnNorm[l].data(), m.rmsEps, Xn.data());
        for (uint64_t t = T; t-- > 0;) {
            std::fill(dq.begin(), dq.end(), 0.0f);
            attendBwd(m, fb, l, t, dAttn.data() + t * E, dq.data());
            for (uint64_t h = 0; h < m.nHead; ++h)
                ropeBwd(dq.data() + h * hd, dQ.data() + t * E + h * hd, hd, t, m.ropeBase);
            const float* gk = m.gradK[l].data() + t * kvDim;
            for (uint64_t h = 0; h < m.nHeadKv; ++h)
                ropeBwd(gk + h * hd, dK.data() + t * kvDim + h * hd, hd, t, m.ropeBase);
            std::copy(m.gradV[l].begin() + t * kvDim, m.gradV[l].begin() + (t + 1) * kvDim,
                      dV.begin() + t * kvDim);
        }
        const VkGemm::BatchItem qkv[3] = {bwdItem(m.wq[l], dQ.data(), T, EQ.data()),
                                          bwdItem(m.wk[l], dK.data(), T, EK.data()),
                                          bwdItem(m.wv[l], dV.data(), T, EV.data())};
        if (!g.gemmBatchPersistentB(qkv, 3)) return false;
        for (uint64_t i = 0; i < T * E; ++i) dXn1[i] = (EQ[i] + EK[i]) + EV[i];
        for (uint64_t t = 0; t < T; ++t) {
            const float* xn1 = Xn.data() + t * E;
            float* d = dXn1.data() + t * E;
            loraRowBwd(m.wq[l], xn1, dQ.data() + t * E, d);
            loraRowBwd(m.wk[l], xn1, dK.data() + t * kvDim, d);
            loraRowBwd(m.wv[l], xn1, dV.data() + t * kvDim, d);
        }
        for (uint64_t t = 0; t < T; ++t) {
            float* dn = dX.data() + t * E;  // becomes dNew: a copy of dMid plus the norm's share
            std::copy(dMid.begin() + t * E, dMid.begin() + (t + 1) * E, dn);
            rmsBwd(fb.xIn[l].data() + t * E, E, m.attnNorm[l].data(), m.rmsEps, dXn1.data() + t * E,
                   dn);
        }
    }
    loss = result;
    return true;
}

bool uploadWeights(Model& m, VkGemm& gemm) {
    std::vector<float> f32;
    bool ok = true;
    forEachLin(m, [&](Lin& lin) {
        if (!ok) return;
        f32.resize(lin.w.size());
        for (size_t i = 0; i < f32.size(); ++i) f32[i] = bf16ToF32(lin.w[i]);
        const int slot = gemm.addPersistent(f32.data(), 4 * lin.nOut * lin.nIn);
        if (slot < 0)
            ok = false;
        else
            lin.gpuSlot = slot;
    });
    return ok;
}

void clearGrads(Model& m) {
    forEachLin(m, [](Lin& lin) {
        std::fill(lin.gradB.begin(), lin.gradB.end(), 0.0f);
        std::fill(lin.gradA.begin(), lin.gradA.end(), 0.0f);
    });
}

float stepLossAndGrads(Model& m, const std::vector<int32_t>& ids, bool& fallbackSaid) {
    clearGrads(m);
    if (m.useGpu) {
        float loss = 0.0f;
        if (lossAndGradsGpu(m, ids, loss)) return loss;
        if (!fallbackSaid) {
            std::fputs("tune backend: a Vulkan product failed - the step runs on the CPU\n",
                       stderr);
            fallbackSaid = true;
        }
        clearGrads(m);
    }
    return lossAndGrads(m, ids);
}

}  // namespace tune_vulkan
