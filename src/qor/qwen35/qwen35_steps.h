// The steps of one token inside the model (not part of the model's interface): the products
// that share one parallel region, the two mixers, the feed-forward block and the switches of
// the model's diagnostics.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "qor/qwen35/qwen35_model.h"

namespace qwen35 {

// The QWEN35_ environment switches, read once per token pass. "Set" means present.
struct Diag {
    bool dbg = false;               // QWEN35_DBG: per-layer norms at position 0
    bool dbg2 = false;              // QWEN35_DBG2: recurrent layer 0 at every position
    bool dbg3 = false;              // QWEN35_DBG3: attention of layer 3 every 8 positions
    bool dbg4 = false;              // QWEN35_DBG4: recurrent state of layer 0 every 8 positions
    bool nodecay = false;           // QWEN35_NODECAY: no state decay
    bool timing = false;            // QWEN35_TIMING: one timing line per hidden-only pass
    bool skipFull = false;          // QWEN35_ABLATE=lin: full-attention layers contribute zero
    bool skipRecurrent = false;     // QWEN35_ABLATE=full: recurrent layers contribute zero
    const char* hidDump = nullptr;  // QWEN35_HID_DUMP: file of hidden-state records

    static Diag read();
};

// out = W x for one weight; `epilogue(ctx, lo, hi)` (optional) runs on the thread that computed
// rows [lo, hi), right after them.
struct Product {
    const qor::TensorView* w;
    const float* x;
    float* out;
    void (*epilogue)(void* ctx, size_t lo, size_t hi) = nullptr;
    void* ctx = nullptr;
};

// Products over one parallel region, their rows split as one concatenated range.
void gemvConcat(Model& m, Product* p, size_t n);
// Products with the same number of rows over one region, every thread computing the same row
// range of each; `epilogue` then runs on that range.
void gemvAligned(Model& m, Product* p, size_t n, void (*epilogue)(void*, size_t, size_t),
                 void* ctx);
// The hook takes this product (K-quantised weight, hook set) and says it computed it.
bool gpuGemv(Model& m, const qor::TensorView* w, const float* x, float* out);

// Buffers of a batch of prompt tokens: one row per token of each.
struct Batch {
    size_t n = 0;                                    // tokens
    std::vector<float> cur, a, pn, f, nxt, h;        // nEmb each
    std::vector<float> qall, kall, vall, mid, rope;  // full attention
    std::vector<float> qkv, z, bv, av, conv, oT;     // recurrent
    std::vector<float> gate, up;                     // feed-forward (the widest layer)
    // Rows for `tokens` tokens of the model's widths.
    void size(const Model& m, size_t tokens);
};

// out = W x for every token of a batch: input t at x + t * ldx, its result at out + t * ldo.
struct TokenProduct {
    const qor::TensorView* w;
    const float* x;
    size_t ldx;
    float* out;
    size_t ldo;
};

// Products over one parallel region for `tokens` tokens, their rows split as one concatenated
// range; every weight is read once for all the tokens. The CPU path only (no GPU hook).
void gemvTokens(const Model& m, TokenProduct* p, size_t n, size_t tokens);

// The steps of one layer for the tokens of a batch, at positions pos, pos + 1, ...: the mixers
// from b.cur into b.a, the feed-forward block from b.f into b.nxt. Each token gets the bits of
// its one-token step; the recurrent state and the cache advance token by token.
void fullAttnTokens(Model& m, Layer& g, Batch& b, size_t pos);
void linearAttnTokens(Model& m, Layer& g, Batch& b);
void ffnTokens(Model& m, Layer& g, Batch& b);

void fullAttnStep(Model& m, Layer& g, const float* x, float* out, size_t pos, size_t il2,
                  const Diag& d);
void linearAttnStep(Model& m, Layer& g, const float* x, float* out, size_t il2, size_t pos4,
                    const Diag& d);
void ffnStep(Model& m, Layer& g, const float* in, float* out);

// The rotary embedding of the model, the ops layer's double-precision variant: the cosines
// (cs[i]) and sines (cs[half + i]) of position pos, the angle of pair i pos * 1e7^(-2i / nRot)
// built by repeated multiplication in double; then the first nRot floats of v rotated, v[i]
// paired with v[i + nRot / 2], each product rounded.
void ropeTable(float* cs, size_t nRot, size_t pos);
void ropeApply(float* v, const float* cs, size_t nRot);

// sqrt of the sum of squares, each widened to double and summed in double (diagnostics).
inline double normL2(const float* x, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += double(x[i]) * double(x[i]);
    return std::sqrt(s);
}

}  // namespace qwen35
