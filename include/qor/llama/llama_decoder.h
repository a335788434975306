// The Llama-family transformer, one token at a time on the CPU: RMS norms, rotary positions
// (rotate-half), grouped key/value heads, optional attention biases and sliding window, and
// the SiLU-gated feed-forward. Weights are used in place in the mapped model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qor/base/status.h"
#include "qor/kernels/kv_cache.h"
#include "qor/kernels/nn.h"
#include "qor/kernels/tensor_type.h"

namespace qor {

struct LlamaConfig {
    uint64_t layers = 0;
    uint64_t hidden = 0;
    uint64_t heads = 0;
    uint64_t kvHeads = 0;
    uint64_t headDim = 0;
    uint64_t ffn = 0;
    uint64_t vocab = 0;
    uint64_t ctx = 4096;
    uint64_t slidingWindow = 0;
    float ropeTheta = 10000.0f;
    ops::RopeScaling ropeScaling;  // the model's rotary scaling; plain when it has none
    float rmsEps = 1e-5f;
    bool hasBias = false;
};

struct LlamaLayerWeights {
    const uint8_t* wq = nullptr;
    const uint8_t* wk = nullptr;
    const uint8_t* wv = nullptr;
    const uint8_t* wo = nullptr;
    const float* attnNorm = nullptr;
    const float* ffnNorm = nullptr;
    const uint8_t* wGate = nullptr;
    const uint8_t* wUp = nullptr;
    const uint8_t* wDown = nullptr;
    const float* bq = nullptr;
    const float* bk = nullptr;
    const float* bv = nullptr;
    const float* bo = nullptr;
    uint64_t rowBytesQ = 0, rowBytesK = 0, rowBytesV = 0, rowBytesO = 0;
    uint64_t rowBytesGate = 0, rowBytesUp = 0, rowBytesDown = 0;
    DType kindV = DType::F32, kindDown = DType::F32, kindQ = DType::F32, kindK = DType::F32,
          kindO = DType::F32, kindGate = DType::F32, kindUp = DType::F32;
};

struct LlamaWeights {
    const uint8_t* tokEmbd = nullptr;
    const float* outputNorm = nullptr;
    const uint8_t* output = nullptr;  // null: tied to the embedding
    uint64_t tokEmbdRowBytes = 0;
    DType tokEmbdKind = DType::F32;
    uint64_t outputRowBytes = 0;
    uint8_t outputQ6OrQ8 = 1;
    DType outputKind = DType::F32;
    std::vector<LlamaLayerWeights> layers;
};

class LlamaDecoder {
  public:
    Status init(const LlamaConfig& cfg, const LlamaWeights& w, KVCacheMode mode);
    // Runs one token at position pos and writes `vocab` logits.
    Status decodeStep(int token, uint64_t pos, float* logits);
    // Runs `count` tokens at positions pos, pos + 1, ... (a prompt) and writes the `vocab` logits
    // of the last one: the cache and the logits bit for bit those of `count` decodeSteps. The
    // layers take up to kBatchTokens tokens at a time, every product reading its weights once
    // for all of them; attention still runs token after token. An empty config, a token out of
    // range or positions past the context fail before anything changes. lastStepMs is the mean
    // time per token. With a diagnostics switch set (decoder_diagnostics.h) the tokens go
    // through decodeStep one by one.
    Status prefill(const int* tokens, size_t count, uint64_t pos, float* logits);
    static constexpr size_t kBatchTokens = 32;
    void reset() { kv_.clear(); }

    const KVCache& kv() const { return kv_; }
    double lastStepMs() const { return lastStepMs_; }

    // Threads of the step (products, attention heads, gating) on the process's worker pool, at
    // most WorkerPool::kMaxThreads; 1 (the default) keeps everything on the calling thread. The
    // logits are the same for every count.
    void setThreads(int threads);
    int threads() const { return threads_; }

  private:
    void allocScratch();
    void matmul(const uint8_t* w, const float* in, float* out, size_t k, size_t n, size_t rowBytes,
                DType kind) const;
    // Biases and rotation of the projected key and query, the key and value into the cache and,
    // for caches of other element types than float, the layer copied out as floats.
    Status cacheToken(size_t layer);
    // Attention of one query (heads x headDim floats) over the first `tokens` cached tokens of
    // the layer, into out.
    void attention(size_t layer, uint64_t tokens, const float* q, float* out);
    // Attention of the B batch tokens after `cached` earlier ones, head groups on the pool.
    void attentionBatch(size_t layer, uint64_t cached, size_t B);
    size_t batchAttentionTokens(size_t B) const;
    size_t batchScoreRows(size_t B) const;
    // The layers and the logits of the last token for count <= kBatchTokens valid tokens.
    Status prefillBatch(const int* tokens, size_t count, uint64_t pos, float* logits);
    void allocBatch();

    std::vector<float> x_, xn_, q_, k_, v_, att_, gate_, up_, act_, attnOut_, ffnOut_;
    std::vector<float> keys_, values_, scores_;
    std::vector<float> ropeCos_, ropeSin_;  // rotation of the step's position, headDim / 2 each
    // A batch of prompt tokens: one row per token of each (allocated by the first prefill).
    struct Batch {
        std::vector<float> x, xn, q, k, v, att, gate, up, out, ropeCos, ropeSin, scratch;
    } batch_;
    LlamaConfig cfg_;
    LlamaWeights weights_;
    KVCache kv_;
    bool ready_ = false;
    double lastStepMs_ = 0.0;
    int threads_ = 1;
};

}  // namespace qor
