// Named primitive operations of the transformer families: rotary positions, softmax, attention
// of one query over a key/value cache, activations and the norms built on rmsNorm. Free
// functions over caller-owned buffers; none allocates.
//
// Every operation has one fixed order of single-precision operations, so that a model family,
// a trainer and a reference test calling the same function get the same bits.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qor::ops {

// ---- Rotary positions -------------------------------------------------------------------------

// Which two elements of the rotated part of a head form pair i.
enum class RopePairing : uint8_t {
    RotateHalf = 0,  // i and i + nRot / 2 (the "neox" layout)
    Adjacent = 1,    // 2i and 2i + 1
};

// Cosine and sine of the angles of pairs 0 .. nRot / 2 - 1 at position pos: the angle of pair 0
// is (float)pos and each next one is the previous times r = powf(theta, -2 / (float)nRot), in
// single precision (repeated multiplication, not pos * r^i). One sincosf call per pair.
void ropeAngles(float* cosv, float* sinv, size_t nRot, uint64_t pos, float theta);

// How a model scales its rotary frequencies: the angle of pair i is its plain angle divided by
// pairFactors[i] (no factors: by 1), and its cosine and sine are multiplied by attnFactor.
// Without factors and with attnFactor 1 it is the plain embedding, bit for bit.
struct RopeScaling {
    std::vector<float> pairFactors;  // nRot / 2 divisors, or none
    float attnFactor = 1.0f;
    bool plain() const { return pairFactors.empty() && attnFactor == 1.0f; }
};

// The scaling kinds that models ship, with their parameters as the model's files state them.
struct RopeScalingParams {
    enum class Kind : uint8_t {
        None,     // the plain embedding
        Factors,  // per-pair factors given with the model, each times `factor`
        Linear,   // positions divided by `factor`
        Llama3,   // long wavelengths divided by `factor`, short ones kept, a smooth band between
        Yarn,     // interpolation and extrapolation blended per pair, with an attention factor
    };
    Kind kind = Kind::None;
    float factor = 1.0f;
    uint64_t originalContext = 0;  // Llama3 and Yarn: the context the model was trained with
    float lowFreqFactor = 1.0f;    // Llama3
    float highFreqFactor = 4.0f;   // Llama3
    float betaFast = 32.0f;        // Yarn: rotations where extrapolation ends
    float betaSlow = 1.0f;         // Yarn: rotations where interpolation begins
    float attnFactor = 0.0f;       // Yarn: the factor on cosine and sine; 0: 0.1 ln(factor) + 1
    bool truncate = true;          // Yarn: the correction range in whole pairs
};

// The scaling of nRot rotated elements at base theta. `given` holds the nGiven per-pair factors
// of a model file (Factors only). False, with the reason in `why`, for parameters no model could
// mean (a factor that is not positive, a missing original context, factors of another count).
// Allocates the factors; call once per model.
bool ropeScalingFor(const RopeScalingParams& p, size_t nRot, float theta, const float* given,
                    size_t nGiven, RopeScaling& out, std::string* why);

// ropeAngles with a scaling (nullptr or plain: the same bits as ropeAngles).
void ropeAngles(float* cosv, float* sinv, size_t nRot, uint64_t pos, float theta,
                const RopeScaling* scaling);

// Rotates the leading nRot elements of each of `heads` heads of headDim floats (nRot <= headDim)
// by the angles of ropeAngles: with a, b the pair's two elements, a' = fmaf(c, a, -(s * b)) and
// b' = fmaf(s, a, c * b). Elements from nRot on, and the last one of an odd nRot, keep their
// values.
void ropeApply(float* x, size_t heads, size_t headDim, size_t nRot, const float* cosv,
               const float* sinv, RopePairing pairing);

// ropeAngles and ropeApply in one (the same values), a few dozen pairs at a time.
void rope(float* x, size_t heads, size_t headDim, size_t nRot, uint64_t pos, float theta,
          RopePairing pairing);

// The double-precision variant (the Qwen3.5 family): the angle of pair 0 is (double)pos and each
// next one is the previous times pow(theta, -2 / (double)nRot), in double; cos and sin are taken
// in double and each rounded to float.
void ropeAnglesWide(float* cosv, float* sinv, size_t nRot, uint64_t pos, double theta);

// ropeApply with every product rounded before its sum and no fused multiply-add:
// a' = a * c - b * s and b' = a * s + b * c. The same elements take part.
void ropeApplyRounded(float* x, size_t heads, size_t headDim, size_t nRot, const float* cosv,
                      const float* sinv, RopePairing pairing);

// ---- Softmax and attention --------------------------------------------------------------------

// In place over n > 0 values: m = the largest (starting from -1e30), e[i] = expf(x[i] - m) added
// in index order into sum, then x[i] = e[i] * (1 / sum).
void softmax(float* x, size_t n);

// Dot product with four running sums (elements i mod 4), added as (s0 + s1) + (s2 + s3); the
// last n mod 4 products go to s0. Each product is rounded before its addition.
float dot4(const float* a, const float* b, size_t n);

// One query per head over `tokens` cached keys and values. Element d of key/value head g at
// cached token t is at keys[t * tokenStride + g * headStride + d] (values likewise). Query head h
// reads key/value head h * kvHeads / heads.
struct AttentionShape {
    size_t heads = 0;        // query heads
    size_t kvHeads = 0;      // key/value heads (grouped when fewer than heads)
    size_t headDim = 0;      // floats per head
    size_t tokens = 0;       // cached tokens, the current one included (> 0)
    size_t tokenStride = 0;  // floats from one cached token to the next
    size_t headStride = 0;   // floats from one key/value head to the next
    float scale = 1.0f;      // score = dot4(query, key) * scale
    size_t window = 0;       // > 0: only the last `window` tokens take part
};

// out[h * headDim + d] = sum over t in order of p_t * value(t)[d], p = softmax of the scores of
// head h; q holds heads * headDim floats. Tokens outside the window score -1e30 and are skipped.
// `scores` holds `tokens` floats of scratch.
void attention(const float* q, const float* keys, const float* values, float* out, float* scores,
               const AttentionShape& shape);

// The same for query heads [first, first + count) only (q and out still start at head 0), so
// that groups of heads can run on different threads with the same results.
void attentionHeads(const float* q, const float* keys, const float* values, float* out,
                    float* scores, const AttentionShape& shape, size_t first, size_t count);

// The variant whose sums are single fused multiply-add chains (the Qwen3.5 family): the score of
// token t is the chain over d in index order of q[d] * key(t)[d] (the value of rowsSeqDot),
// times shape.scale; then softmax; then out[h * headDim + d] is the chain over t in order of
// fma(p_t, value(t)[d], .) from 0, no token skipped. Tokens outside the window score -1e30.
void attentionHeadsChained(const float* q, const float* keys, const float* values, float* out,
                           float* scores, const AttentionShape& shape, size_t first, size_t count);

// Queries that all read one key/value head: query head i of query token j at q + j *
// qTokenStride + i * headDim, its output at out + j * outTokenStride + i * headDim; query
// token j sees the first seen + j cached tokens.
struct AttentionQueries {
    const float* q = nullptr;
    float* out = nullptr;
    size_t qTokenStride = 0, outTokenStride = 0;
    size_t heads = 0;   // query heads
    size_t tokens = 0;  // query tokens
    size_t seen = 0;    // cached tokens that query token 0 sees (> 0)
};

// The attention of those queries, each with the bits that attentionHeads gives it (with
// `chained`, attentionHeadsChained), reading the cache in blocks that every query takes in turn
// while they are in the caches: the key/value head is read from memory once for all of them.
// keys and values point at the key/value head's elements of cached token 0; shape gives
// headDim, tokenStride, scale and window (its heads, kvHeads, tokens and headStride are not
// used). scores: a row of scoreStride >= seen + tokens - 1 floats per query, query (j, i) at
// row j * heads + i.
void attentionShared(const float* keys, const float* values, const AttentionShape& shape,
                     const AttentionQueries& queries, float* scores, size_t scoreStride,
                     bool chained = false);

// The query heads of every key/value head, split into as many parts as keep `threads` threads
// busy (at most one head a part), for attentionShared on a pool: part u of count() belongs to
// key/value head u / perGroup and holds query heads [first, end), possibly none.
struct HeadParts {
    struct Part {
        size_t kvHead, first, end;
    };
    size_t heads, kvHeads, group, perGroup;

    HeadParts(size_t queryHeads, size_t keyValueHeads, int threads)
        : heads(queryHeads), kvHeads(keyValueHeads ? keyValueHeads : 1) {
        group = (heads + kvHeads - 1) / kvHeads;
        perGroup = (size_t(threads > 1 ? threads : 1) + kvHeads - 1) / kvHeads;
        if (perGroup > group) perGroup = group;
        if (perGroup < 1) perGroup = 1;
    }
    size_t count() const { return kvHeads * perGroup; }
    // The first query head that reads key/value head g: [firstOf(g), firstOf(g + 1)) is the set
    // of h with h * kvHeads / heads == g.
    size_t firstOf(size_t g) const { return (g * heads + kvHeads - 1) / kvHeads; }
    Part part(size_t u) const {
        const size_t g = u / perGroup, p = u % perGroup, a = firstOf(g), b = firstOf(g + 1);
        return {g, a + (b - a) * p / perGroup, a + (b - a) * (p + 1) / perGroup};
    }
};

// ---- Activations and element-wise updates -----------------------------------------------------

// x / (1 + expf(-x)), for one value (the loops below compute exactly this per element).
inline float silu(float x) {
    return x / (1.0f + std::exp(-x));
}

// out[i] = silu(x[i]); out may equal x.
void silu(const float* x, float* out, size_t n);

// out[i] = silu(gate[i]) * up[i]; out may equal gate or up.
void swiglu(const float* gate, const float* up, float* out, size_t n);

// 1 / (expf(-x) + 1), for one value, and the loop of it; out may equal x.
inline float sigmoid(float x) {
    return 1.0f / (std::exp(-x) + 1.0f);
}
void sigmoid(const float* x, float* out, size_t n);

// x[i] += y[i].
void addInto(float* x, const float* y, size_t n);

// ---- Norms (rmsNorm is in ops.h) -------------------------------------------------------------

// rmsNorm of each of `heads` consecutive heads of dim floats, every head with the same weight w
// (dim floats, may be null); out may equal x.
void rmsNormHeads(const float* x, const float* w, float* out, size_t heads, size_t dim, float eps);
// The same with the double-precision statistic of rmsNormWide (ops.h); w is required.
void rmsNormHeadsWide(const float* x, const float* w, float* out, size_t heads, size_t dim,
                      float eps);

}  // namespace qor::ops
