// One decoder step of the Llama family: embedding, for every layer attention and
// feed-forward with their norms and residuals, the final norm and the logits. The arithmetic
// is a sequence of the named operations of qor/kernels; the diagnostics of
// decoder_diagnostics.h sit beside it.
#include "qor/llama/llama_decoder.h"

#include <cmath>
#include <cstring>

#include "decoder_diagnostics.h"
#include "qor/kernels/nn.h"
#include "qor/kernels/ops.h"
#include "qor/kernels/quant/quant.h"
#include "qor/kernels/quant/quant_k.h"
#include "qor/kernels/worker_pool.h"

namespace qor {

using llama_diag::Clock;
using llama_diag::msBetween;
using llama_diag::msSince;

namespace {

// Work below which a piece is not worth handing to another thread: multiply-adds of the
// attention scores and sums, elements of the gating.
constexpr size_t kAttentionGrain = 8192;
constexpr size_t kGatingGrain = 512;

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
    threads_ = ops::WorkerPool::shared().size();
    ready_ = true;
    return Status::success();
}

void LlamaDecoder::setThreads(int threads) {
    const int pool = ops::WorkerPool::shared().size();
    threads_ = threads < 1 ? 1 : threads > pool ? pool : threads;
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
    scores_.resize(cfg_.heads * cfg_.ctx);  // a row per query head, for groups on threads
    ropeCos_.resize(cfg_.headDim / 2);
    ropeSin_.resize(cfg_.headDim / 2);
}

// Every product of the step; the row split over the worker pool never changes a result.
void LlamaDecoder::matmul(const uint8_t* w, const float* in, float* out, size_t k, size_t n,
                          size_t rowBytes, DType kind) const {
    ops::gemmKPar(w, in, out, k, n, rowBytes, kind, threads_);
}

Status LlamaDecoder::cacheToken(size_t layer) {
    const LlamaLayerWeights& L = weights_.layers[layer];
    const size_t hd = cfg_.headDim, kvDim = cfg_.kvHeads * hd;
    if (cfg_.hasBias) {
        if (L.bq) ops::addInto(q_.data(), L.bq, cfg_.heads * hd);
        if (L.bk) ops::addInto(k_.data(), L.bk, kvDim);
        if (L.bv) ops::addInto(v_.data(), L.bv, kvDim);
    }
    ops::ropeApply(q_.data(), cfg_.heads, hd, hd, ropeCos_.data(), ropeSin_.data(),
                   ops::RopePairing::RotateHalf);
    ops::ropeApply(k_.data(), cfg_.kvHeads, hd, hd, ropeCos_.data(), ropeSin_.data(),
                   ops::RopePairing::RotateHalf);
    Status st = kv_.append(layer, k_.data(), v_.data());
    if (!st.ok()) return st;
    if (!kv_.keyPtr(layer)) return kv_.dequantLayer(layer, keys_.data(), values_.data());
    return Status::success();
}

void LlamaDecoder::attention(size_t layer, uint64_t T) {
    const float* keys = kv_.keyPtr(layer);
    const float* values = kv_.valuePtr(layer);
    if (!keys) {
        keys = keys_.data();
        values = values_.data();
    }
    ops::AttentionShape s;
    s.heads = cfg_.heads;
    s.kvHeads = cfg_.kvHeads;
    s.headDim = cfg_.headDim;
    s.tokens = T;
    s.tokenStride = cfg_.kvHeads * cfg_.headDim;
    s.headStride = cfg_.headDim;
    s.scale = 1.0f / sqrtf(float(cfg_.headDim));
    s.window = cfg_.slidingWindow;
    // Groups of query heads on the worker pool, each group with its own row of scores.
    const size_t grain = kAttentionGrain / (T * cfg_.headDim);
    auto heads = [&](size_t first, size_t end) {
        ops::attentionHeads(q_.data(), keys, values, att_.data(), scores_.data() + first * cfg_.ctx,
                            s, first, end - first);
    };
    ops::WorkerPool::shared().forRanges(cfg_.heads, grain, threads_, heads);
}

Status LlamaDecoder::decodeStep(int token, uint64_t pos, float* logits) {
    if (!ready_) return Status::invalidFormat("Llama: not initialized");
    if (token < 0 || uint64_t(token) >= cfg_.vocab)
        return Status::invalidFormat("Llama: token out of range");
    if (pos >= cfg_.ctx) return Status::invalidFormat("Llama: context exhausted");
    const auto t0 = Clock::now();
    const size_t H = cfg_.hidden, qDim = cfg_.heads * cfg_.headDim;
    const size_t kvDim = cfg_.kvHeads * cfg_.headDim, F = cfg_.ffn;
    const LlamaWeights& W = weights_;

    // Embedding: the token's row, decoded. Elements past the last whole block are zero (a
    // partial block is never stored).
    const TensorTypeInfo* emb = tensorType(W.tokEmbdKind);
    if (!emb || !emb->decodeRow) return Status::unsupported("Llama: unsupported embedding dtype");
    const size_t whole = H / emb->blockElems * emb->blockElems;
    emb->decodeRow(W.tokEmbd + size_t(token) * W.tokEmbdRowBytes, x_.data(), whole);
    for (size_t i = whole; i < H; ++i) x_[i] = 0.0f;

    const llama_diag::Switches sw = llama_diag::Switches::read();
    llama_diag::StepTimes tm;
    ops::WorkerPool& pool = ops::WorkerPool::shared();
    ops::ropeAngles(ropeCos_.data(), ropeSin_.data(), cfg_.headDim, pos, cfg_.ropeTheta);

    for (size_t l = 0; l < cfg_.layers; ++l) {
        const LlamaLayerWeights& L = W.layers[l];
        const auto tL = Clock::now();
        if (sw.prefault) llama_diag::prefaultLayer(L, cfg_);
        ops::rmsNorm(x_.data(), L.attnNorm, xn_.data(), H, cfg_.rmsEps);
        if (sw.dumpXn && l == 0) llama_diag::dumpNorm(pos, x_, xn_);
        const auto tQ = Clock::now();
        const ops::GemmKJob qkv[] = {{L.wq, xn_.data(), q_.data(), H, qDim, L.rowBytesQ, L.kindQ},
                                     {L.wk, xn_.data(), k_.data(), H, kvDim, L.rowBytesK, L.kindK},
                                     {L.wv, xn_.data(), v_.data(), H, kvDim, L.rowBytesV, L.kindV}};
        ops::gemmKParBatch(qkv, 3, threads_);
        if (sw.dumpXn && l == 0) llama_diag::dumpProjections(pos, q_, k_, v_);
        tm.gemm += msSince(tQ);

        Clock::time_point tW;  // start of the output projection
        if (sw.skipAttn) {
            // A fixed small residual update in place of attention; the cache does not grow. The
            // output projection runs for its time only.
            for (size_t i = 0; i < H; ++i) x_[i] = fmaf(xn_[i], 0.001f, x_[i]);
            tW = Clock::now();
            matmul(L.wo, q_.data(), attnOut_.data(), qDim, H, L.rowBytesO, L.kindO);
        } else {
            auto tA = Clock::now();
            Status st = cacheToken(l);
            if (!st.ok()) return st;
            if (sw.profLayer) tA = llama_diag::printLap("    [rope+append+dequant] %.2f ms\n", tA);
            attention(l, kv_.length());
            if (sw.profLayer) llama_diag::printLap("    [scores+softmax+weighted] %.2f ms\n", tA);
            tm.attn += msSince(tA);
            tW = Clock::now();
            matmul(L.wo, att_.data(), attnOut_.data(), qDim, H, L.rowBytesO, L.kindO);
        }
        const auto tO = Clock::now();
        if (!sw.skipAttn) {
            tm.gemm += msBetween(tW, tO);
            if (cfg_.hasBias && L.bo) ops::addInto(attnOut_.data(), L.bo, H);
            ops::addInto(x_.data(), attnOut_.data(), H);
        }

        ops::rmsNorm(x_.data(), L.ffnNorm, xn_.data(), H, cfg_.rmsEps);
        const ops::GemmKJob gateUp[] = {
            {L.wGate, xn_.data(), gate_.data(), H, F, L.rowBytesGate, L.kindGate},
            {L.wUp, xn_.data(), up_.data(), H, F, L.rowBytesUp, L.kindUp}};
        ops::gemmKParBatch(gateUp, 2, threads_);
        const auto tG = Clock::now();
        auto gating = [&](size_t lo, size_t hi) {
            ops::swiglu(gate_.data() + lo, up_.data() + lo, act_.data() + lo, hi - lo);
        };
        pool.forRanges(F, kGatingGrain, threads_, gating);
        const auto tS = Clock::now();
        matmul(L.wDown, act_.data(), ffnOut_.data(), F, H, L.rowBytesDown, L.kindDown);
        const auto tD = Clock::now();
        if (!sw.skipAttn) {
            tm.gemm += msBetween(tO, tD);
            if (sw.profLayer) llama_diag::printLayer(l, tL, tm);
        }
        ops::addInto(x_.data(), ffnOut_.data(), H);
        if (sw.skipAttn && sw.profLayer) llama_diag::printSkipLayer(l, tL, {tW, tO, tG, tS, tD});
    }

    ops::rmsNorm(x_.data(), W.outputNorm, x_.data(), H, cfg_.rmsEps);
    const auto tLog = Clock::now();
    if (W.output)
        matmul(W.output, x_.data(), logits, H, cfg_.vocab, W.outputRowBytes, W.outputKind);
    else
        matmul(W.tokEmbd, x_.data(), logits, H, cfg_.vocab, W.tokEmbdRowBytes, W.tokEmbdKind);
    const double tLogits = msSince(tLog);
    lastStepMs_ = msSince(t0);
    if (sw.prof) llama_diag::printSummary(lastStepMs_, tm, tLogits, kv_.length());
    return Status::success();
}

}  // namespace qor
