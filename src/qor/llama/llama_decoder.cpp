// One decoder step of the Llama family: embedding, for every layer attention and
// feed-forward with their norms and residuals, the final norm and the logits.
#include "qor/llama/llama_decoder.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor/kernels/ops.h"
#include "qor/kernels/quant/quant.h"
#include "qor/kernels/quant/quant_k.h"

namespace qor {

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count()) /
           1e6;
}

void matmul(const uint8_t* w, const float* in, float* out, size_t k, size_t n, size_t rowBytes,
            DType kind) {
    ops::gemmKPar(w, in, out, k, n, rowBytes, kind, 0);
}

void addInto(float* x, const float* b, size_t n) {
    if (!b) return;
    for (size_t i = 0; i < n; ++i) x[i] += b[i];
}

// Rotate-half rotary positions on `heads` heads of width dim.
void rope(float* h, size_t heads, size_t dim, uint64_t pos, float theta) {
    const size_t half = dim / 2;
    const float r = powf(theta, -2.0f / float(dim));
    for (size_t hd = 0; hd < heads; ++hd) {
        float* v = h + hd * dim;
        float angle = float(pos);
        for (size_t i = 0; i < half; ++i) {
            float s, c;
            sincosf(angle, &s, &c);
            const float a = v[i], b = v[i + half];
            v[i] = fmaf(c, a, -(s * b));
            v[i + half] = fmaf(s, a, c * b);
            angle *= r;
        }
    }
}

// Dot product with four running sums; within float rounding of the plain order.
inline float dot(const float* a, const float* b, size_t n) {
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

bool envOn(const char* name) {
    return std::getenv(name) != nullptr;
}

// Touches every page of a matrix so that it is resident before use.
void prefault(const uint8_t* w, uint64_t rows, uint64_t stride) {
    if (!w || !rows || !stride) return;
    volatile uint8_t acc = 0;
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t o = 0; o < stride; o += 4096) acc = uint8_t(acc + w[r * stride + o]);
}

}  // namespace

Status LlamaDecoder::init(const LlamaConfig& cfg, const LlamaWeights& w, KVCacheMode mode) {
    if (!cfg.layers || !cfg.hidden || !cfg.heads || !cfg.kvHeads || !cfg.headDim || !cfg.vocab)
        return Status::invalidFormat("Llama: empty config");
    if (w.layers.size() != cfg.layers) return Status::invalidFormat("Llama: layer count mismatch");
    if (!w.tokEmbd || !w.outputNorm) return Status::invalidFormat("Llama: missing global weights");
    KVCacheConfig kc;
    kc.layers = cfg.layers;
    kc.heads = cfg.kvHeads;
    kc.headDim = cfg.headDim;
    kc.maxTokens = cfg.ctx;
    kc.mode = mode;
    Status st = kv_.init(kc);
    if (!st.ok()) return st;
    cfg_ = cfg;
    weights_ = w;
    allocScratch();
    ready_ = true;
    return Status::success();
}

void LlamaDecoder::allocScratch() {
    const size_t qDim = cfg_.heads * cfg_.headDim, kvDim = cfg_.kvHeads * cfg_.headDim;
    x_.resize(cfg_.hidden);
    xn_.resize(cfg_.hidden);
    q_.resize(qDim);
    k_.resize(kvDim);
    v_.resize(kvDim);
    att_.resize(qDim);
    gate_.resize(cfg_.ffn);
    up_.resize(cfg_.ffn);
    act_.resize(cfg_.ffn);
    attnOut_.resize(cfg_.hidden);
    ffnOut_.resize(cfg_.hidden);
    // 32-bit caches are read where they lie; other modes are copied out as floats per layer.
    const bool copy = !kv_.keyPtr(0);
    keys_.resize(copy ? cfg_.ctx * kvDim : 0);
    values_.resize(copy ? cfg_.ctx * kvDim : 0);
    scores_.resize(cfg_.ctx);
}

void LlamaDecoder::attention(size_t layer, uint64_t T) {
    const size_t hd = cfg_.headDim, kvDim = cfg_.kvHeads * hd;
    const float* keys = kv_.keyPtr(layer);
    const float* values = kv_.valuePtr(layer);
    if (!keys) {
        keys = keys_.data();
        values = values_.data();
    }
    const float scale = 1.0f / sqrtf(float(hd));
    const uint64_t win = cfg_.slidingWindow;
    float* sc = scores_.data();
    for (size_t h = 0; h < cfg_.heads; ++h) {
        const size_t g = h * cfg_.kvHeads / cfg_.heads;
        const float* qh = q_.data() + h * hd;
        float m = -1e30f;
        for (uint64_t t = 0; t < T; ++t) {
            float s;
            if (win > 0 && win + t < T)
                s = -1e30f;
            else
                s = dot(qh, keys + t * kvDim + g * hd, hd) * scale;
            sc[t] = s;
            m = fmaxf(m, s);
        }
        float sum = 0.0f;
        for (uint64_t t = 0; t < T; ++t) {
            const float e = expf(sc[t] - m);
            sc[t] = e;
            sum += e;
        }
        const float inv = 1.0f / sum;
        float* out = att_.data() + h * hd;
        std::memset(out, 0, hd * sizeof(float));
        for (uint64_t t = 0; t < T; ++t) {
            const float p = sc[t] * inv;
            if (p == 0.0f) continue;  // outside the window
            const float* vr = values + t * kvDim + g * hd;
            for (size_t d = 0; d < hd; ++d) out[d] += p * vr[d];
        }
    }
}

Status LlamaDecoder::decodeStep(int token, uint64_t pos, float* logits) {
    if (!ready_) return Status::invalidFormat("Llama: not initialized");
    if (token < 0 || uint64_t(token) >= cfg_.vocab)
        return Status::invalidFormat("Llama: token out of range");
    if (pos >= cfg_.ctx) return Status::invalidFormat("Llama: context exhausted");
    const auto t0 = Clock::now();
    const size_t H = cfg_.hidden, qDim = cfg_.heads * cfg_.headDim;
    const size_t kvDim = cfg_.kvHeads * cfg_.headDim;
    const LlamaWeights& W = weights_;

    // Embedding: the token's row, decoded. Elements past the last whole block are zero (a
    // partial block is never stored).
    const TensorTypeInfo* emb = tensorType(W.tokEmbdKind);
    if (!emb || !emb->decodeRow) return Status::unsupported("Llama: unsupported embedding dtype");
    const size_t whole = H / emb->blockElems * emb->blockElems;
    emb->decodeRow(W.tokEmbd + size_t(token) * W.tokEmbdRowBytes, x_.data(), whole);
    for (size_t i = whole; i < H; ++i) x_[i] = 0.0f;

    // Diagnostics, switched on by their environment variables.
    const bool profLayer = envOn("QOR_PROF_LAYER");
    double gemm = 0, attn = 0, prevGemm = 0, prevAttn = 0;

    for (size_t l = 0; l < cfg_.layers; ++l) {
        const LlamaLayerWeights& L = W.layers[l];
        const auto tL = Clock::now();
        if (envOn("QOR_PREFAULT")) {
            prefault(L.wq, qDim, L.rowBytesQ);
            prefault(L.wk, kvDim, L.rowBytesK);
            prefault(L.wv, kvDim, L.rowBytesV);
            prefault(L.wo, H, L.rowBytesO);
            prefault(L.wGate, cfg_.ffn, L.rowBytesGate);
            prefault(L.wUp, cfg_.ffn, L.rowBytesUp);
            prefault(L.wDown, H, L.rowBytesDown);
        }
        ops::rmsNorm(x_.data(), L.attnNorm, xn_.data(), H, cfg_.rmsEps);
        const bool dump = l == 0 && envOn("QOR_DUMP_XN");
        if (dump) {
            double xs = 0, x2 = 0, xns = 0;
            for (size_t i = 0; i < H; ++i) {
                xs += x_[i];
                x2 += double(x_[i]) * double(x_[i]);
                xns += xn_[i];
            }
            std::fprintf(
                stderr,
                "  [xn0] pos=%zu xsum=%.6f x2=%.6f xnsum=%.6f x[0..3]=%.6f %.6f %.6f %.6f\n",
                size_t(pos), xs, x2, xns, H > 0 ? x_[0] : 0.0, H > 1 ? x_[1] : 0.0,
                H > 2 ? x_[2] : 0.0, H > 3 ? x_[3] : 0.0);
        }
        auto tQ = Clock::now();
        matmul(L.wq, xn_.data(), q_.data(), H, qDim, L.rowBytesQ, L.kindQ);
        matmul(L.wk, xn_.data(), k_.data(), H, kvDim, L.rowBytesK, L.kindK);
        matmul(L.wv, xn_.data(), v_.data(), H, kvDim, L.rowBytesV, L.kindV);
        if (l == 0 && envOn("QOR_DUMP_XN")) {
            double qs = 0, ks = 0, vs = 0;
            for (float f : q_) qs += f;
            for (float f : k_) ks += f;
            for (float f : v_) vs += f;
            std::fprintf(stderr, "  [qkv0] pos=%zu q=%.6f k=%.6f v=%.6f\n", size_t(pos), qs, ks,
                         vs);
        }
        gemm += msSince(tQ);
        auto tA = Clock::now();

        if (envOn("QOR_SKIP_ATTN")) {
            // Fixed small residual update in place of attention; the cache does not grow.
            for (size_t i = 0; i < H; ++i) x_[i] = fmaf(xn_[i], 0.001f, x_[i]);
            const auto tC = Clock::now();
            matmul(L.wo, q_.data(), attnOut_.data(), qDim, H, L.rowBytesO, L.kindO);
            const auto tO = Clock::now();
            ops::rmsNorm(x_.data(), L.ffnNorm, xn_.data(), H, cfg_.rmsEps);
            matmul(L.wGate, xn_.data(), gate_.data(), H, cfg_.ffn, L.rowBytesGate, L.kindGate);
            matmul(L.wUp, xn_.data(), up_.data(), H, cfg_.ffn, L.rowBytesUp, L.kindUp);
            const auto tG = Clock::now();
            for (size_t i = 0; i < cfg_.ffn; ++i) {
                const float g = gate_[i];
                act_[i] = (g / (1.0f + expf(-g))) * up_[i];
            }
            const auto tS = Clock::now();
            matmul(L.wDown, act_.data(), ffnOut_.data(), cfg_.ffn, H, L.rowBytesDown, L.kindDown);
            const auto tD = Clock::now();
            for (size_t i = 0; i < H; ++i) x_[i] += ffnOut_[i];
            if (profLayer) {
                auto ms = [](Clock::time_point a, Clock::time_point b) {
                    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a)
                                      .count()) /
                           1e6;
                };
                std::fprintf(stderr,
                             "  layer %zu (skip): qkv %.1f o %.1f gu %.1f silu %.1f down %.1f tot "
                             "%.1f\n",
                             l, ms(tL, tC), ms(tC, tO), ms(tO, tG), ms(tG, tS), ms(tS, tD),
                             msSince(tL));
            }
            continue;
        }

        if (cfg_.hasBias) {
            addInto(q_.data(), L.bq, qDim);
            addInto(k_.data(), L.bk, kvDim);
            addInto(v_.data(), L.bv, kvDim);
        }
        rope(q_.data(), cfg_.heads, cfg_.headDim, pos, cfg_.ropeTheta);
        rope(k_.data(), cfg_.kvHeads, cfg_.headDim, pos, cfg_.ropeTheta);
        Status st = kv_.append(l, k_.data(), v_.data());
        if (!st.ok()) return st;
        const uint64_t T = kv_.length();
        if (!kv_.keyPtr(l)) {
            st = kv_.dequantLayer(l, keys_.data(), values_.data());
            if (!st.ok()) return st;
        }
        if (profLayer) {
            std::fprintf(stderr, "    [rope+append+dequant] %.2f ms\n", msSince(tA));
            tA = Clock::now();
        }
        attention(l, T);
        if (profLayer) std::fprintf(stderr, "    [scores+softmax+weighted] %.2f ms\n", msSince(tA));
        attn += msSince(tA);

        const auto tW = Clock::now();
        matmul(L.wo, att_.data(), attnOut_.data(), qDim, H, L.rowBytesO, L.kindO);
        gemm += msSince(tW);
        const auto tF = Clock::now();
        if (cfg_.hasBias) addInto(attnOut_.data(), L.bo, H);
        for (size_t i = 0; i < H; ++i) x_[i] += attnOut_[i];
        ops::rmsNorm(x_.data(), L.ffnNorm, xn_.data(), H, cfg_.rmsEps);
        matmul(L.wGate, xn_.data(), gate_.data(), H, cfg_.ffn, L.rowBytesGate, L.kindGate);
        matmul(L.wUp, xn_.data(), up_.data(), H, cfg_.ffn, L.rowBytesUp, L.kindUp);
        for (size_t i = 0; i < cfg_.ffn; ++i) {
            const float g = gate_[i];
            act_[i] = (g / (1.0f + expf(-g))) * up_[i];
        }
        matmul(L.wDown, act_.data(), ffnOut_.data(), cfg_.ffn, H, L.rowBytesDown, L.kindDown);
        gemm += msSince(tF);
        if (profLayer) {
            std::fprintf(stderr, "  layer %zu: %.1f ms (gemm %.1f attn %.1f)\n", l, msSince(tL),
                         gemm - prevGemm, attn - prevAttn);
            prevGemm = gemm;
            prevAttn = attn;
        }
        for (size_t i = 0; i < H; ++i) x_[i] += ffnOut_[i];
    }

    ops::rmsNorm(x_.data(), W.outputNorm, x_.data(), H, cfg_.rmsEps);
    const auto tLog = Clock::now();
    if (W.output)
        matmul(W.output, x_.data(), logits, H, cfg_.vocab, W.outputRowBytes, W.outputKind);
    else
        matmul(W.tokEmbd, x_.data(), logits, H, cfg_.vocab, W.tokEmbdRowBytes, W.tokEmbdKind);
    const double tLogits = msSince(tLog);
    lastStepMs_ = msSince(t0);
    if (envOn("QOR_PROF")) {
        const double g = gemm + tLogits;
        std::fprintf(stderr,
                     "  [prof] total %.1f ms | gemm %.1f | attn %.1f | other %.1f | T=%zu\n",
                     lastStepMs_, g, attn, lastStepMs_ - g - attn, kv_.length());
    }
    return Status::success();
}

}  // namespace qor
