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
// Queries (heads times tokens) that one piece of batched attention takes over a key/value head.
constexpr size_t kSharedQueries = 32;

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

void LlamaDecoder::setThreads(int threads) {
    threads_ = ops::WorkerPool::usable(threads);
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

namespace {

// The cache of one layer with the step's attention constants.
ops::AttentionShape shapeOf(const LlamaConfig& cfg) {
    ops::AttentionShape s;
    s.heads = cfg.heads;
    s.kvHeads = cfg.kvHeads;
    s.headDim = cfg.headDim;
    s.tokenStride = cfg.kvHeads * cfg.headDim;
    s.headStride = cfg.headDim;
    s.scale = 1.0f / sqrtf(float(cfg.headDim));
    s.window = cfg.slidingWindow;
    return s;
}

}  // namespace

void LlamaDecoder::attention(size_t layer, uint64_t T, const float* q, float* out) {
    const float* keys = kv_.keyPtr(layer);
    const float* values = kv_.valuePtr(layer);
    if (!keys) {
        keys = keys_.data();
        values = values_.data();
    }
    const ops::AttentionShape s = shapeOf(cfg_);
    const size_t hd = cfg_.headDim;
    // Pieces of the pool: parts of a key/value head's query heads; every part reads the head's
    // cache once for all its queries.
    const ops::HeadParts parts(cfg_.heads, cfg_.kvHeads, threads_);
    const size_t grain = kAttentionGrain / (size_t(T) * hd * parts.group / parts.perGroup);
    auto piece = [&](size_t lo, size_t hi) {
        for (size_t u = lo; u < hi; ++u) {
            const ops::HeadParts::Part h = parts.part(u);
            ops::AttentionQueries qs;
            qs.q = q + h.first * hd;
            qs.out = out + h.first * hd;
            qs.heads = h.end - h.first;
            qs.tokens = 1;
            qs.seen = T;
            ops::attentionShared(keys + h.kvHead * hd, values + h.kvHead * hd, s, qs,
                                 scores_.data() + h.first * cfg_.ctx, cfg_.ctx);
        }
    };
    ops::WorkerPool::shared().forRanges(parts.count(), grain, threads_, piece);
}

void LlamaDecoder::attentionBatch(size_t layer, uint64_t cached, size_t B) {
    const float* keys = kv_.keyPtr(layer);
    const float* values = kv_.valuePtr(layer);
    if (!keys) {
        keys = keys_.data();
        values = values_.data();
    }
    const size_t hd = cfg_.headDim, qDim = cfg_.heads * hd, kvHeads = cfg_.kvHeads;
    const ops::AttentionShape s = shapeOf(cfg_);
    // Pieces of the pool: a key/value head with its query heads for a run of the batch's tokens
    // (token t sees the cached tokens and the batch up to itself); each reads the head's cache
    // once for all of them, with rows of scores of its own.
    const ops::HeadParts groups(cfg_.heads, kvHeads, 1);
    const size_t run = batchAttentionTokens(B), runs = (B + run - 1) / run;
    const size_t units = kvHeads * runs;
    const size_t pieces = units < size_t(threads_) ? units : size_t(threads_);
    auto piece = [&](int p) {
        float* rows = scores_.data() + size_t(p) * batchScoreRows(B) * cfg_.ctx;
        for (size_t u = units * size_t(p) / pieces; u < units * size_t(p + 1) / pieces; ++u) {
            const size_t g = u / runs, t0 = u % runs * run;
            const size_t h0 = groups.firstOf(g), h1 = groups.firstOf(g + 1);
            ops::AttentionQueries qs;
            qs.q = batch_.q.data() + t0 * qDim + h0 * hd;
            qs.out = batch_.att.data() + t0 * qDim + h0 * hd;
            qs.qTokenStride = qs.outTokenStride = qDim;
            qs.heads = h1 - h0;
            qs.tokens = B - t0 < run ? B - t0 : run;
            qs.seen = cached + t0 + 1;
            ops::attentionShared(keys + g * hd, values + g * hd, s, qs, rows, cfg_.ctx);
        }
    };
    ops::WorkerPool::shared().run(int(pieces), piece);
}

// Tokens of the batch whose queries one piece of batched attention takes together.
size_t LlamaDecoder::batchAttentionTokens(size_t B) const {
    const size_t group = cfg_.heads / cfg_.kvHeads ? cfg_.heads / cfg_.kvHeads : 1;
    const size_t run = kSharedQueries / group;
    return run < 1 ? 1 : run > B ? B : run;
}

// Rows of scores one piece of batched attention uses.
size_t LlamaDecoder::batchScoreRows(size_t B) const {
    const size_t group = (cfg_.heads + cfg_.kvHeads - 1) / cfg_.kvHeads;
    return group * batchAttentionTokens(B);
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
    ops::ropeAngles(ropeCos_.data(), ropeSin_.data(), cfg_.headDim, pos, cfg_.ropeTheta,
                    &cfg_.ropeScaling);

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
            attention(l, kv_.length(), q_.data(), att_.data());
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
        // The gating of every piece's rows follows its two products in the same pool call.
        struct Gating {
            const float* gate;
            const float* up;
            float* act;
        } gating{gate_.data(), up_.data(), act_.data()};
        auto gate = [](void* c, size_t lo, size_t hi) {
            const Gating& g = *static_cast<const Gating*>(c);
            ops::swiglu(g.gate + lo, g.up + lo, g.act + lo, hi - lo);
        };
        if (!ops::gemmKParPair(gateUp[0], gateUp[1], gate, &gating, threads_))
            return Status::unsupported("Llama: unsupported feed-forward weights");
        const auto tG = Clock::now();
        const auto tS = tG;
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

void LlamaDecoder::allocBatch() {
    const size_t B = kBatchTokens, H = cfg_.hidden, qDim = cfg_.heads * cfg_.headDim;
    const size_t kvDim = cfg_.kvHeads * cfg_.headDim, F = cfg_.ffn, half = cfg_.headDim / 2;
    Batch& b = batch_;
    // Rows of scores for every piece of batched attention.
    const size_t rows = size_t(threads_) * batchScoreRows(B);
    if (scores_.size() < rows * cfg_.ctx) scores_.resize(rows * cfg_.ctx);
    if (b.x.size() == B * H) return;
    b.x.resize(B * H);
    b.xn.resize(B * H);
    b.q.resize(B * qDim);
    b.k.resize(B * kvDim);
    b.v.resize(B * kvDim);
    b.att.resize(B * qDim);
    b.gate.resize(B * F);
    b.up.resize(B * F);
    b.out.resize(B * H);
    b.ropeCos.resize(B * half);
    b.ropeSin.resize(B * half);
}

Status LlamaDecoder::prefill(const int* tokens, size_t count, uint64_t pos, float* logits) {
    if (!ready_) return Status::invalidFormat("Llama: not initialized");
    for (size_t i = 0; i < count; ++i) {
        if (tokens[i] < 0 || uint64_t(tokens[i]) >= cfg_.vocab)
            return Status::invalidFormat("Llama: token out of range");
    }
    if (pos > cfg_.ctx || count > cfg_.ctx - pos)
        return Status::invalidFormat("Llama: context exhausted");
    if (count == 0) return Status::success();
    const TensorTypeInfo* emb = tensorType(weights_.tokEmbdKind);
    if (!emb || !emb->decodeRow) return Status::unsupported("Llama: unsupported embedding dtype");
    const llama_diag::Switches sw = llama_diag::Switches::read();
    if (count == 1 || sw.prof || sw.profLayer || sw.prefault || sw.dumpXn || sw.skipAttn) {
        for (size_t i = 0; i < count; ++i) {
            Status st = decodeStep(tokens[i], pos + i, logits);
            if (!st.ok()) return st;
        }
        return Status::success();
    }
    const auto t0 = Clock::now();
    allocBatch();
    for (size_t done = 0; done < count; done += kBatchTokens) {
        const size_t n = count - done < kBatchTokens ? count - done : kBatchTokens;
        Status st =
            prefillBatch(tokens + done, n, pos + done, done + n == count ? logits : nullptr);
        if (!st.ok()) return st;
    }
    lastStepMs_ = msSince(t0) / double(count);
    return Status::success();
}

// The operations of decodeStep for every token of the batch, in its order for each token; the
// products take the rows of all tokens at once.
Status LlamaDecoder::prefillBatch(const int* tokens, size_t B, uint64_t pos, float* logits) {
    const size_t H = cfg_.hidden, hd = cfg_.headDim, qDim = cfg_.heads * hd;
    const size_t kvDim = cfg_.kvHeads * hd, F = cfg_.ffn, half = hd / 2;
    const LlamaWeights& W = weights_;
    Batch& b = batch_;
    ops::WorkerPool& pool = ops::WorkerPool::shared();

    const TensorTypeInfo* emb = tensorType(W.tokEmbdKind);
    const size_t whole = H / emb->blockElems * emb->blockElems;
    for (size_t t = 0; t < B; ++t) {
        float* x = b.x.data() + t * H;
        emb->decodeRow(W.tokEmbd + size_t(tokens[t]) * W.tokEmbdRowBytes, x, whole);
        for (size_t i = whole; i < H; ++i) x[i] = 0.0f;
        ops::ropeAngles(b.ropeCos.data() + t * half, b.ropeSin.data() + t * half, hd, pos + t,
                        cfg_.ropeTheta, &cfg_.ropeScaling);
    }
    const size_t cached = kv_.length();  // tokens before the batch

    for (size_t l = 0; l < cfg_.layers; ++l) {
        const LlamaLayerWeights& L = W.layers[l];
        for (size_t t = 0; t < B; ++t) {
            ops::rmsNorm(b.x.data() + t * H, L.attnNorm, b.xn.data() + t * H, H, cfg_.rmsEps);
        }
        const ops::GemmKTokensJob qkv[] = {
            {L.wq, b.xn.data(), H, b.q.data(), qDim, H, qDim, L.rowBytesQ, L.kindQ},
            {L.wk, b.xn.data(), H, b.k.data(), kvDim, H, kvDim, L.rowBytesK, L.kindK},
            {L.wv, b.xn.data(), H, b.v.data(), kvDim, H, kvDim, L.rowBytesV, L.kindV}};
        ops::gemmKParTokens(qkv, 3, B, threads_, b.scratch);
        for (size_t t = 0; t < B; ++t) {
            float *q = b.q.data() + t * qDim, *k = b.k.data() + t * kvDim;
            if (cfg_.hasBias) {
                if (L.bq) ops::addInto(q, L.bq, qDim);
                if (L.bk) ops::addInto(k, L.bk, kvDim);
                if (L.bv) ops::addInto(b.v.data() + t * kvDim, L.bv, kvDim);
            }
            const float *c = b.ropeCos.data() + t * half, *sn = b.ropeSin.data() + t * half;
            ops::ropeApply(q, cfg_.heads, hd, hd, c, sn, ops::RopePairing::RotateHalf);
            ops::ropeApply(k, cfg_.kvHeads, hd, hd, c, sn, ops::RopePairing::RotateHalf);
        }
        Status st = kv_.appendTokens(l, B, b.k.data(), b.v.data());
        if (!st.ok()) return st;
        if (!kv_.keyPtr(l)) {
            st = kv_.dequantLayer(l, keys_.data(), values_.data());
            if (!st.ok()) return st;
        }
        attentionBatch(l, cached, B);
        const ops::GemmKTokensJob wo{L.wo, b.att.data(), qDim,   b.out.data(), H, qDim,
                                     H,    L.rowBytesO,  L.kindO};
        ops::gemmKParTokens(&wo, 1, B, threads_, b.scratch);
        for (size_t t = 0; t < B; ++t) {
            float* out = b.out.data() + t * H;
            if (cfg_.hasBias && L.bo) ops::addInto(out, L.bo, H);
            ops::addInto(b.x.data() + t * H, out, H);
            ops::rmsNorm(b.x.data() + t * H, L.ffnNorm, b.xn.data() + t * H, H, cfg_.rmsEps);
        }
        const ops::GemmKTokensJob gateUp[] = {
            {L.wGate, b.xn.data(), H, b.gate.data(), F, H, F, L.rowBytesGate, L.kindGate},
            {L.wUp, b.xn.data(), H, b.up.data(), F, H, F, L.rowBytesUp, L.kindUp}};
        ops::gemmKParTokens(gateUp, 2, B, threads_, b.scratch);
        auto gating = [&](size_t lo, size_t hi) {
            ops::swiglu(b.gate.data() + lo, b.up.data() + lo, b.gate.data() + lo, hi - lo);
        };
        pool.forRanges(B * F, kGatingGrain, threads_, gating);
        const ops::GemmKTokensJob down{L.wDown, b.gate.data(),  F,         b.out.data(), H, F,
                                       H,       L.rowBytesDown, L.kindDown};
        ops::gemmKParTokens(&down, 1, B, threads_, b.scratch);
        for (size_t t = 0; t < B; ++t) ops::addInto(b.x.data() + t * H, b.out.data() + t * H, H);
    }
    if (!logits) return Status::success();
    // Only the last token's logits are kept.
    float* x = b.x.data() + (B - 1) * H;
    ops::rmsNorm(x, W.outputNorm, x, H, cfg_.rmsEps);
    if (W.output)
        matmul(W.output, x, logits, H, cfg_.vocab, W.outputRowBytes, W.outputKind);
    else
        matmul(W.tokEmbd, x, logits, H, cfg_.vocab, W.tokEmbdRowBytes, W.tokEmbdKind);
    return Status::success();
}

}  // namespace qor
