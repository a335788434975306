// The LoRA trainer's model and numeric core: projections with rank-8 adapters, the model built
// from a container, the training data, the per-row kernels, the CPU and the GPU-assisted
// loss-and-gradient passes and the merged output writer. Everything runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/container/qel2_format.h"
#include "qor/container/qel_loader.h"
#include "qor/kernels/quant/quant.h"
#include "qor/tokenizer/tokenizer.h"

namespace tune_vulkan {

class VkGemm;

constexpr uint64_t kRank = 8;

// One projection y = W x + B (A x): frozen BF16 weight W (nOut x nIn, row-major), adapter
// B (nOut x rank) and A (rank x nIn), their gradients and Adam moments.
struct Lin {
    uint64_t nOut = 0;
    uint64_t nIn = 0;
    std::vector<uint16_t> w;
    int32_t gpuSlot = -1;  // persistent f32 copy in the GPU multiplier, -1 while there is none
    bool lora = true;
    uint64_t rank = kRank;
    std::vector<float> loraB, loraA;
    std::vector<float> gradB, gradA;
    std::vector<float> mB, mA;
    std::vector<float> vB, vA;

    Lin() = default;
    Lin(Lin&&) = default;
    Lin& operator=(Lin&&) = default;
    Lin(const Lin&) = delete;
    Lin& operator=(const Lin&) = delete;
};

struct Model {
    uint64_t nLayers = 0;
    uint64_t nEmb = 0;
    uint64_t nHead = 0;
    uint64_t nHeadKv = 0;
    uint64_t headDim = 0;
    uint64_t kvDim = 0;
    uint64_t nFf = 0;
    uint64_t nVocab = 0;
    VkGemm* gemm = nullptr;  // not owned
    bool useGpu = false;
    float rmsEps = 1e-5f;
    float ropeBase = 10000.0f;
    std::vector<std::vector<uint16_t>> tokEmb;  // one BF16 row of nEmb values per stored row
    std::vector<uint16_t> outW;                 // nVocab x nEmb
    std::vector<float> outNorm;
    bool tiedOutput = false;
    std::vector<Lin> wq, wk, wv, wo, ffnGate, ffnUp, ffnDown;
    std::vector<std::vector<float>> attnNorm, ffnNorm;
    // Per-sequence buffers of the loss passes, per layer T x kvDim.
    std::vector<std::vector<float>> kAct, vAct, gradK, gradV;
};

// Calls f(Lin&) for every projection: wq, wk, wv, wo, ffnGate, ffnUp, ffnDown, layers in order
// within each.
template <class M, class F>
void forEachLin(M& m, F&& f) {
    for (auto* v : {&m.wq, &m.wk, &m.wv, &m.wo, &m.ffnGate, &m.ffnUp, &m.ffnDown})
        for (auto& lin : *v) f(lin);
}

// What a forward pass keeps for its backward pass.
struct FwdBuf {
    std::vector<std::vector<float>> xIn, xMid, q, attn;  // per layer, T x nEmb
    std::vector<uint64_t> probOff;                       // nLayers x (T + 1)
    std::vector<float> probs;
    std::vector<float> xOut;                 // T x nEmb
    std::vector<float> vocabP;               // T x nVocab
    std::vector<float> ffGate, ffUp, ffAct;  // nLayers x T x nFf (GPU-assisted pass only)
    uint64_t nTok = 0;
};

// BF16 <-> f32: widening is a 16-bit shift; narrowing rounds to nearest, ties to even, on the
// bit pattern (no special case for NaN).
using qor::quant::bf16ToF32;
using qor::quant::f32ToBf16;

// Adapter initialisation of layer `layer`: the seeded generator restarts for every projection.
void initAdapter(Lin& lin, uint64_t layer);

// Builds the trainable model from an open container; false when it is no usable Llama-family
// model. Writes the warning and info lines of the load to standard error.
bool loadModel(const qor::QELLoader& loader, Model& m);

// Training samples in file order, each at least two ids, with the line each began on (1-based)
// and the largest id it named (ids are checked against the vocabulary after reading).
struct TrainData {
    std::vector<std::vector<int32_t>> seqs;
    std::vector<uint64_t> lines;
    std::vector<int64_t> maxIds;
};
bool readTrainData(const qor::TokenizerData& tok, const qor::TokenizerModel& tokModel,
                   const char* path, TrainData& out, std::string& error);
// Every id must be a row of the embedding and of the head; the message names the line.
bool checkTokenIds(const TrainData& data, const Model& m, std::string& error);

// Row kernels on f32 vectors.
void rmsNormInto(const float* x, uint64_t n, const float* weight, float eps, float* out);
void rmsBwd(const float* x, uint64_t n, const float* weight, float eps, const float* dy, float* dx);
void ropeFwd(float* p, uint64_t headDim, uint64_t pos, float base);
void ropeBwd(const float* dy, float* dx, uint64_t headDim, uint64_t pos, float base);
void linFwd(const Lin& lin, const float* x, float* y);
void linBwd(Lin& lin, const float* x, const float* dy, float* dx);
void loraRowBwd(Lin& lin, const float* x, const float* dy, float* dx);

// Mean next-token cross-entropy of one sequence on the CPU, its adapter gradients added into
// gradA/gradB. Ids must have been checked against the vocabulary.
float lossAndGrads(Model& m, const std::vector<int32_t>& ids);

// The same with every base-weight product on the GPU multiplier. False when no multiplier is
// set or a product failed: then the loss is not set and the caller must discard gradA/gradB
// (the pass may have added part of this sequence's gradient). T < 2 gives true and loss 0.
bool forwardGpuIds(Model& m, const std::vector<int32_t>& ids, FwdBuf& fb);
bool lossAndGradsGpu(Model& m, const std::vector<int32_t>& ids, float& loss);

// Uploads every frozen weight once, widened to f32, as a persistent operand of `gemm` (wq, wk,
// wv, wo, ffnGate, ffnUp, ffnDown, layers in order within each) and sets its gpuSlot; false at
// the first refusal (the slots set so far stay).
bool uploadWeights(Model& m, VkGemm& gemm);

// One training step's loss and gradients: gradA/gradB cleared, then the GPU-assisted pass when
// the model uses the GPU, else the CPU pass. When a GPU product fails, what that pass added is
// dropped and the step runs on the CPU; the first such fallback is said on standard error
// (`fallbackSaid` records it).
float stepLossAndGrads(Model& m, const std::vector<int32_t>& ids, bool& fallbackSaid);
void clearGrads(Model& m);

// Folds every adapter into its weight (BF16) and writes the whole container to `outPath`
// through "<out>.tmp", with the merged data staged in "<out>.spill"; both side files are gone
// afterwards, and a failure leaves an existing `outPath` untouched. `epochs` is recorded as
// "trainer.epochs".
bool writeMerged(const qor::QELLoader& loader, const Model& m, const char* outPath, uint32_t epochs,
                 std::string& error, uint64_t& tensorCount);

}  // namespace tune_vulkan
