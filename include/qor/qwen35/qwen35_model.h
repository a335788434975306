// The Qwen3.5 hybrid model in memory: 32 decoder layers, each a gated delta-net (recurrent)
// layer or a gated full-attention layer, between a token embedding and a final norm; the
// embedding doubles as the output head.
//
// Weights are views into the opened container's mapping and are never copied (only small F16 or
// BF16 vectors that the model reads as floats are converted, once, at binding). Binding checks
// every tensor's element type, dimensions, shape and byte size against the dimensions the
// runtime fixes, so the per-token steps can size their buffers from those dimensions.
//
// Products go through gemvRow, which first offers K-quantised weights to the GPU hook; the CPU
// path shares rows among the threads of the process's worker pool, each row computed by one
// thread, so results do not depend on the number of threads. One forward pass at a time per Model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/container/qel_loader.h"
#include "qor/kernels/kv_cache.h"

namespace qwen35 {

constexpr float kEps = 1e-6f;       // every RMS and L2 norm of the model
constexpr double kRopeBase = 1e7;   // base of the rotary position embedding
constexpr size_t kLayerCount = 32;  // the model's fixed depth
constexpr size_t kKvCap = 8192;     // context capacity of the runtimes, in tokens

struct Layer {
    bool recr = false;  // true: gated delta-net layer; false: full attention
    const qor::TensorView* attn_norm = nullptr;
    const qor::TensorView* post_norm = nullptr;
    // Full attention: query-and-gate, key, value and output projections, per-head norms and the
    // optional projection biases.
    const qor::TensorView* wq = nullptr;
    const qor::TensorView* wk = nullptr;
    const qor::TensorView* wv = nullptr;
    const qor::TensorView* wo = nullptr;
    const qor::TensorView* q_norm = nullptr;
    const qor::TensorView* k_norm = nullptr;
    const qor::TensorView* qb = nullptr;
    const qor::TensorView* kb = nullptr;
    const qor::TensorView* vb = nullptr;
    // Recurrent: fused query/key/value projection, output gate, write strength, decay
    // projection and bias, decay rate, convolution taps, output norm and projection.
    const qor::TensorView* wqkv = nullptr;
    const qor::TensorView* wqkv_gate = nullptr;
    const qor::TensorView* beta = nullptr;
    const qor::TensorView* alpha = nullptr;
    const qor::TensorView* dt = nullptr;
    const qor::TensorView* ssm_a = nullptr;
    const qor::TensorView* conv1d = nullptr;
    const qor::TensorView* ssm_norm = nullptr;
    const qor::TensorView* ssm_out = nullptr;
    // SwiGLU feed-forward block.
    const qor::TensorView* ffn_gate = nullptr;
    const qor::TensorView* ffn_up = nullptr;
    const qor::TensorView* ffn_down = nullptr;

    std::vector<float> state;    // recurrent: vHeads matrices of sv x sv, key-major
    std::vector<float> convWin;  // recurrent: (convK - 1) previous inputs per channel, oldest first
    size_t kvLayer = 0;          // full: this layer's index in Model::kv
    size_t kvLen = 0;            // full: tokens it has cached since the last reset

    // The vectors the steps read as floats, resolved at binding: into the mapping for F32
    // tensors, into Model::converted otherwise; null for an absent bias.
    struct Floats {
        const float* attnNorm = nullptr;
        const float* postNorm = nullptr;
        const float* qNorm = nullptr;
        const float* kNorm = nullptr;
        const float* qb = nullptr;
        const float* kb = nullptr;
        const float* vb = nullptr;
        const float* dt = nullptr;
        const float* ssmA = nullptr;
        const float* conv = nullptr;
        const float* ssmNorm = nullptr;
    } f;
    size_t nFF = 0;  // feed-forward width
};

// Buffers of one token step, sized at binding.
struct Work {
    std::vector<float> cur, nxt, orig, a, pn, f, h;
    std::vector<float> qall, kall, vall, mid, qn, scores, rope;       // full attention
    std::vector<float> qkv, z, bv, av, conv, hq, hk, delta, oT, oT2;  // recurrent
    std::vector<float> gate, up;                                      // feed-forward
};

struct Model {
    const qor::TensorView* emb = nullptr;      // token embedding and tied output head
    const qor::TensorView* outNorm = nullptr;  // final norm weight
    size_t nEmb = 0;                           // emb shape[0]
    size_t nVocab = 0;                         // emb shape[1]
    // Fixed by the runtime before initLayers.
    size_t nHead = 0, nHeadKv = 0, headDim = 0, nRot = 0;          // full attention
    size_t sv = 0, kHeads = 0, vHeads = 0, dInner = 0, convK = 0;  // recurrent
    size_t nLayers = 0;
    std::vector<Layer> L;
    size_t kvCap = 0;  // positions of each key/value cache
    // The keys (normalised and rotated) and values of the full-attention layers, one cache layer
    // each: token t of key/value head h at t * nHeadKv * headDim + h * headDim.
    qor::KVCache kv;

    // GPU matrix-vector hook, used only when both are set, for Q4_K, Q5_K and Q6_K weights, on
    // the session thread: true means acc holds W x (overwritten); false leaves acc untouched and
    // the CPU computes the product. The session owns what gpuCtx points to.
    void* gpuCtx = nullptr;
    bool (*gpuGemvRow)(void* ctx, const qor::TensorView* w, const float* x, float* acc) = nullptr;
    // Optional: the K-quantised products of one step at once (one GPU submission); done[i] as
    // gpuGemvRow's answer for product i.
    size_t (*gpuGemvMany)(void* ctx, size_t n, const qor::TensorView* const* w,
                          const float* const* x, float* const* acc, bool* done) = nullptr;

    const float* outNormF = nullptr;
    std::vector<std::vector<float>> converted;  // float copies of non-F32 vectors
    Work work;
    // Threads the model's loops share on the process's worker pool (1: the calling thread
    // alone); a result never depends on them.
    int threads = 1;
};

// The dimensions the runtimes fix (the container does not carry them): 16 query heads and 4
// key/value heads of 256 with 64 rotated dimensions; recurrent heads of 128 with 16 key heads
// and 32 value heads, an inner width of 4096 and convolutions of 4 taps. Written before
// initLayers.
void setModelDimensions(Model& m);

// Binds the 32 layers (a layer with "ssm_out.weight" is recurrent) and sizes their state and
// caches; false on the first missing tensor, with `why` (when not null) naming it.
bool initLayers(qor::QELLoader& l, Model& m, size_t kvCap, std::string* why = nullptr);
// Binds the embedding and the final norm, sets nEmb, nVocab, kvCap and nLayers, then checks
// every bound tensor against the dimensions; false with `why` naming the tensor and the fault.
bool bindModel(qor::QELLoader& l, Model& m, size_t kvCap, std::string* why = nullptr);
// Clears every layer's state, window, caches and kvLen; a new sequence starts at position 0.
void resetModel(Model& m);
// The nEmb floats of embedding row `row`; false, writing nothing, for a row past the vocabulary.
bool embedRow(Model& m, size_t row, float* out);

// One token at position `pos` (tokens 0, 1, 2, ... after a reset, each once, pos < kvCap):
// logits receives nVocab scores; forwardTokenHidden stops before the head and writes the nEmb
// values of the normalised final state.
void forwardToken(Model& m, const float* embIn, size_t pos, float* logits);
void forwardTokenHidden(Model& m, const float* embIn, size_t pos, float* hiddenOut);

// Prompt tokens in batches: n <= kPrefillBatch tokens (embeddings at emb, nEmb floats each) at
// positions pos, pos + 1, ...; every product reads its weights once for all of them, the mixers
// advance their state token by token. hidden receives each token's normalised final state
// (n x nEmb) and logits, when not null, the last token's scores: the bits of
// forwardTokenHidden for each token and of forwardToken for the last. False, changing nothing,
// for n = 0, more than kPrefillBatch tokens or positions past a cache.
constexpr size_t kPrefillBatch = 32;
bool forwardTokens(Model& m, const float* emb, size_t n, size_t pos, float* hidden, float* logits);
// Whether forwardTokens may stand in for the one-token passes: no GPU hook is set and no
// diagnostics switch (they act per token pass).
bool tokensBatchable(const Model& m);

// Building blocks, also used by the tests.
size_t colsV(const qor::TensorView* v);  // shape[0]
size_t rowsV(const qor::TensorView* v);  // product of shape[1..ndim-1]; 1 when ndim <= 1
// Bytes of one row of `cols` elements; 0 for a type the model does not compute with or a
// width that is no whole number of blocks.
size_t rowBytes(const qor::TensorView* v, size_t cols);
// Row `row` of v as floats; false, writing nothing, when rowBytes is 0.
bool rowToF32(const qor::TensorView* v, size_t row, size_t cols, float* out);
// acc += W x over rowsV(v) rows of colsV(v) columns (acc overwritten when the GPU hook takes it;
// every caller passes zeros).
void gemvRow(Model& m, const qor::TensorView* v, const float* x, float* acc);

}  // namespace qwen35
