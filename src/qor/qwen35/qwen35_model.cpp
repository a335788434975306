// Weight binding and checking, state, the embedding lookup, row conversion and the
// matrix-vector products of the Qwen3.5 model.
#include "qor/qwen35/qwen35_model.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "qor/qwen35/qwen35_parallel.h"
#include "qor/qwen35/qwen35_rows.h"
#include "qwen35_steps.h"

namespace qwen35 {

using qor::DType;
using qor::TensorView;

// ---- geometry and rows --------------------------------------------------------------------

size_t colsV(const TensorView* v) {
    return v->ndim >= 1 ? size_t(v->shape[0]) : 0;
}

// Multiplies shape entries 1 to 3, so shape [4096, 32] gives 32 rows and a one-dimensional tensor
// gives 1. Entry 0 is the row width and belongs to colsV.
size_t rowsV(const TensorView* v) {
    size_t r = 1;
    for (uint16_t i = 1; i < v->ndim && i < 4; ++i) r *= size_t(v->shape[i]);
    return r;
}

// Zero doubles as the failure answer: the type has no row kernel, or cols does not fit its blocks.
// rowToF32 and Checker::matrix test for it before they use the result.
size_t rowBytes(const TensorView* v, size_t cols) {
    uint64_t rb = 0;
    if (!rowTypeSupported(v->dtype) || !qor::tensorType(v->dtype)->exactRowBytes(cols, &rb))
        return 0;
    return size_t(rb);
}

// Rows lie back to back without padding, so row r starts at r * rb. The row number is not checked
// here, embedRow does that for the embedding; out needs room for cols floats.
bool rowToF32(const TensorView* v, size_t row, size_t cols, float* out) {
    const size_t rb = rowBytes(v, cols);
    if (rb == 0) return false;
    qor::tensorType(v->dtype)->decodeRow(static_cast<const uint8_t*>(v->data) + row * rb, out,
                                         cols);
    return true;
}

// ---- products -----------------------------------------------------------------------------

namespace {

// The types that are offered to the GPU hooks. gpuGemv and gpuTake both filter by this, so a
// weight of another type goes to the CPU kernels.
bool kQuant(DType t) {
    return t == DType::Q4_K || t == DType::Q5_K || t == DType::Q6_K;
}

// rows [lo, hi) of p.out = W x
inline void productRows(const Product& p, size_t lo, size_t hi) {
    const size_t cols = colsV(p.w), rb = rowBytes(p.w, cols);
    // rowsDotAdd adds to what out holds, so the slice has to be zeroed first. Just [lo, hi) is
    // cleared, because other threads may be writing the neighbouring rows.
    std::fill(p.out + lo, p.out + hi, 0.0f);
    rowsDotAdd(p.w->dtype, static_cast<const uint8_t*>(p.w->data) + lo * rb, rb, cols, p.x,
               p.out + lo, hi - lo);
}

// Size of the stack arrays in gpuTake, gemvConcat, gemvAligned and gemvTokens, so their n must not
// exceed 8.
constexpr size_t kMaxProducts = 8;

size_t weightBytes(const TensorView* v) {
    return rowsV(v) * rowBytes(v, colsV(v));
}

}  // namespace

// The chain stops at the first false term, so the hook is called just when it and its context are
// set and the type qualifies. A true result tells the caller to skip the CPU product.
bool gpuGemv(Model& m, const TensorView* w, const float* x, float* out) {
    return m.gpuGemvRow && m.gpuCtx && kQuant(w->dtype) && m.gpuGemvRow(m.gpuCtx, w, x, out);
}

namespace {

// Offers the K-quantised products among p to the hook, all in one call when it takes batches;
// cpu[i] says which remain for the CPU.
void gpuTake(Model& m, const Product* p, size_t n, bool* cpu) {
    // Without a batch hook or a context, or with a single product, the products are offered one at
    // a time. cpu[i] is the negated answer, so a refusal leaves the product to the CPU.
    if (!m.gpuGemvMany || !m.gpuCtx || n < 2) {
        for (size_t i = 0; i < n; ++i) cpu[i] = !gpuGemv(m, p[i].w, p[i].x, p[i].out);
        return;
    }
    const TensorView* w[kMaxProducts];
    const float* x[kMaxProducts];
    float* out[kMaxProducts];
    bool done[kMaxProducts];
    // The qualifying products are packed to the front of w, x and out, and at[] maps a packed
    // index back to its product. If products 0 and 2 of three qualify, at = {0, 2} and done[1]
    // settles cpu[2].
    size_t at[kMaxProducts], k = 0;
    for (size_t i = 0; i < n; ++i) {
        // Products start out as the CPU's, so the early return below needs no clean-up.
        cpu[i] = true;
        if (!kQuant(p[i].w->dtype)) continue;
        w[k] = p[i].w;
        x[k] = p[i].x;
        out[k] = p[i].out;
        at[k++] = i;
    }
    // done has no initial values and is read just when the hook returns true; after a false the
    // whole set stays with the CPU.
    if (k == 0 || !m.gpuGemvMany(m.gpuCtx, k, w, x, out, done)) return;
    for (size_t j = 0; j < k; ++j) cpu[at[j]] = !done[j];
}

}  // namespace

// On the CPU path W x is added to what acc already holds, unlike productRows, which clears its
// slice. The caller therefore chooses the starting values of acc.
void gemvRow(Model& m, const TensorView* v, const float* x, float* acc) {
    if (gpuGemv(m, v, x, acc)) return;
    const size_t cols = colsV(v), rb = rowBytes(v, cols);
    const uint8_t* w = static_cast<const uint8_t*>(v->data);
    parallelRange(m.threads, rowsV(v), weightBytes(v), [&](size_t lo, size_t hi) {
        rowsDotAdd(v->dtype, w + lo * rb, rb, cols, x, acc + lo, hi - lo);
    });
}

// Lays the rows of the CPU products end to end in one range, so a single parallelRange shares out
// matrices of different heights. With 100, 50 and 30 rows and the second taken by the GPU, start
// is 0, 100, 100 and total is 130; the range [90, 120) then covers rows 90 to 99 of the first and
// 0 to 19 of the third.
void gemvConcat(Model& m, Product* p, size_t n) {
    size_t start[kMaxProducts + 1];
    bool cpu[kMaxProducts];
    size_t total = 0, bytes = 0;
    gpuTake(m, p, n, cpu);
    for (size_t i = 0; i < n; ++i) {
        start[i] = total;
        if (cpu[i]) total += rowsV(p[i].w), bytes += weightBytes(p[i].w);
    }
    start[n] = total;
    parallelRange(m.threads, total, bytes, [&](size_t lo, size_t hi) {
        for (size_t i = 0; i < n; ++i) {
            // A product done by the GPU takes no room in the range, so its start equals that of
            // the next one. Without this skip its rows would be computed again from its
            // neighbour's share.
            if (!cpu[i]) continue;
            const size_t a = std::max(lo, start[i]), b = std::min(hi, start[i] + rowsV(p[i].w));
            if (a >= b) continue;
            productRows(p[i], a - start[i], b - start[i]);
            // The epilogue gets row numbers of its own product, not of the joint range. It runs on
            // the thread that computed them and may be called several times for one product, so it
            // must keep to the rows it is given.
            if (p[i].epilogue) p[i].epilogue(p[i].ctx, a - start[i], b - start[i]);
        }
    });
    // Epilogues of GPU products run here, after the parallel part, in one call over the whole
    // output.
    for (size_t i = 0; i < n; ++i) {
        if (cpu[i] || !p[i].epilogue) continue;
        p[i].epilogue(p[i].ctx, 0, rowsV(p[i].w));
    }
}

// Applies the same range [lo, hi) to each product, so they must have as many rows as p[0]. When
// the epilogue runs, those rows are finished in the n outputs, which lets it combine them element
// by element.
void gemvAligned(Model& m, Product* p, size_t n, void (*epilogue)(void*, size_t, size_t),
                 void* ctx) {
    bool cpu[kMaxProducts];
    size_t bytes = 0;
    gpuTake(m, p, n, cpu);
    for (size_t i = 0; i < n; ++i)
        if (cpu[i]) bytes += weightBytes(p[i].w);
    // The range spans the rows even if the GPU took the products and bytes is 0, since the
    // epilogue still has to see them.
    parallelRange(m.threads, rowsV(p[0].w), bytes, [&](size_t lo, size_t hi) {
        for (size_t i = 0; i < n; ++i)
            if (cpu[i]) productRows(p[i], lo, hi);
        if (epilogue) epilogue(ctx, lo, hi);
    });
}

// The end-to-end row layout of gemvConcat for several input vectors at once, without offering
// anything to the GPU hooks. Row r of token t lands at out[t * ldo + r]: with ldo = 100, row 5 of
// token 2 is out[205].
void gemvTokens(const Model& m, TokenProduct* p, size_t n, size_t tokens) {
    size_t start[kMaxProducts + 1];
    size_t total = 0, bytes = 0;
    for (size_t i = 0; i < n; ++i) {
        start[i] = total;
        total += rowsV(p[i].w);
        bytes += weightBytes(p[i].w);
    }
    start[n] = total;
    parallelRange(m.threads, total, bytes, [&](size_t lo, size_t hi) {
        for (size_t i = 0; i < n; ++i) {
            const size_t a = std::max(lo, start[i]), b = std::min(hi, start[i] + rowsV(p[i].w));
            if (a >= b) continue;
            const TokenProduct& q = p[i];
            const size_t r0 = a - start[i], cols = colsV(q.w), rb = rowBytes(q.w, cols);
            // The slice is cleared separately for each token, because one token's rows are ldo
            // floats away from the next one's. Threads write different rows of the same token, so
            // nothing outside r0 up to b - start[i] may be touched.
            for (size_t t = 0; t < tokens; ++t)
                std::fill(q.out + t * q.ldo + r0, q.out + t * q.ldo + (b - start[i]), 0.0f);
            rowsDotAddTokens(q.w->dtype, static_cast<const uint8_t*>(q.w->data) + r0 * rb, rb, cols,
                             q.x, q.ldx, q.out + r0, q.ldo, b - a, tokens);
        }
    });
}

// Gives each buffer room for `tokens` times its width for one token. It reads nEmb and the layers'
// nFF, so bindModel must have run. Unlike the assign calls in sizeWork, resize keeps old values,
// so a buffer must be written before it is read.
void Batch::size(const Model& m, size_t tokens) {
    n = tokens;
    const size_t e = m.nEmb, qDim = m.nHead * m.headDim, kvDim = m.nHeadKv * m.headDim;
    const size_t ch = m.dInner + 2 * m.kHeads * m.sv;
    size_t ff = 0;
    // The buffers are shared by the layers, so the widest feed-forward part decides their size.
    for (const Layer& g : m.L) ff = std::max(ff, g.nFF);
    for (std::vector<float>* v : {&cur, &a, &pn, &f, &nxt, &h}) v->resize(tokens * e);
    // Twice qDim, because checkLayer requires attn_q.weight to have 2 * qDim rows.
    qall.resize(tokens * 2 * qDim);
    kall.resize(tokens * kvDim);
    vall.resize(tokens * kvDim);
    mid.resize(tokens * qDim);
    rope.resize(tokens * m.nRot);
    qkv.resize(tokens * ch);
    conv.resize(tokens * ch);
    z.resize(tokens * m.dInner);
    oT.resize(tokens * m.dInner);
    bv.resize(tokens * m.vHeads);
    av.resize(tokens * m.vHeads);
    gate.resize(tokens * ff);
    up.resize(tokens * ff);
}

// ---- binding ------------------------------------------------------------------------------

namespace {

using Slot = const TensorView* Layer::*;

// Pairs the end of a tensor name with the Layer member that receives it. For layer 3 and
// "attn_k.weight" the lookup in initLayers is "blk.3.attn_k.weight"; a new tensor needs an entry
// in one of the tables below and a check in checkLayer.
struct Named {
    const char* suffix;
    Slot slot;
};

constexpr Named kCommon[] = {{"attn_norm.weight", &Layer::attn_norm},
                             {"post_attention_norm.weight", &Layer::post_norm},
                             {"ffn_gate.weight", &Layer::ffn_gate},
                             {"ffn_up.weight", &Layer::ffn_up},
                             {"ffn_down.weight", &Layer::ffn_down}};
constexpr Named kRecurrent[] = {
    {"attn_qkv.weight", &Layer::wqkv},     {"attn_gate.weight", &Layer::wqkv_gate},
    {"ssm_beta.weight", &Layer::beta},     {"ssm_alpha.weight", &Layer::alpha},
    {"ssm_dt.bias", &Layer::dt},           {"ssm_a", &Layer::ssm_a},
    {"ssm_conv1d.weight", &Layer::conv1d}, {"ssm_norm.weight", &Layer::ssm_norm},
    {"ssm_out.weight", &Layer::ssm_out}};
constexpr Named kFull[] = {
    {"attn_q.weight", &Layer::wq},         {"attn_k.weight", &Layer::wk},
    {"attn_v.weight", &Layer::wv},         {"attn_q.bias", &Layer::qb},
    {"attn_k.bias", &Layer::kb},           {"attn_v.bias", &Layer::vb},
    {"attn_output.weight", &Layer::wo},    {"attn_q_norm.weight", &Layer::q_norm},
    {"attn_k_norm.weight", &Layer::k_norm}};

// The three biases may be absent. Their slot then stays null, and checkLayer tests for that before
// it looks at the tensor.
bool optional(Slot s) {
    return s == &Layer::qb || s == &Layer::kb || s == &Layer::vb;
}

std::string prefixOf(size_t il) {
    return "blk." + std::to_string(il) + ".";
}

// Returns false in each case so that callers can write `return fail(...)`; why may be null when no
// message is wanted.
bool fail(std::string* why, const char* what, const std::string& detail) {
    if (why) *why = std::string(what) + ": " + detail;
    return false;
}

// Rows of attn_qkv.weight and channels of the convolution. With the dimensions of
// setModelDimensions this is 4096 + 2 * 16 * 128 = 8192.
size_t channels(const Model& m) {
    return m.dInner + 2 * m.kHeads * m.sv;
}

std::string shapeText(const TensorView* v) {
    std::string s = "[";
    for (uint16_t i = 0; i < v->ndim && i < 4; ++i) {
        if (i) s += ", ";
        s += std::to_string(v->shape[i]);
    }
    return s + "]";
}

// Checks of bound tensors against the dimensions; the first fault is kept in `why`.
class Checker {
  public:
    Checker(Model& m, std::string* why) : m_(m), why_(why) {}

    // A weight of `rows` rows of `cols` columns in a type the products compute with.
    bool matrix(const char* what, const TensorView* v, size_t cols, size_t rows) {
        if (!rowTypeSupported(v->dtype))
            return fault(
                what, v,
                std::string("type ") + qor::dtypeName(uint32_t(v->dtype)) + " has no row kernel");
        // The number of dimensions has to be settled first, since shape() reads one entry of
        // v->shape for each expected value.
        if (!dims(what, v, 2) || !shape(what, v, {cols, rows})) return false;
        const qor::TensorTypeInfo* t = qor::tensorType(v->dtype);
        // The type was accepted above, so a zero here points to the width.
        if (rowBytes(v, cols) == 0)
            return fault(what, v,
                         "width " + std::to_string(cols) + " is not a whole number of " + t->name +
                             " blocks of " + std::to_string(t->blockElems));
        // The size must match exactly. The products work out addresses from row number and row
        // bytes alone, so this is where a tensor of the wrong length is stopped. The
        // multiplication is done in 64 bits.
        return bytes(what, v, uint64_t(rows) * rowBytes(v, cols));
    }

    // A float tensor of the given shape (1 or 2 dimensions), read directly; F16 and BF16 ones
    // are converted once.
    bool floats(const char* what, const TensorView* v, std::initializer_list<size_t> expect,
                const float** out) {
        if (v->dtype != DType::F32 && v->dtype != DType::F16 && v->dtype != DType::BF16)
            return fault(what, v,
                         std::string("type ") + qor::dtypeName(uint32_t(v->dtype)) +
                             ", expected F32, F16 or BF16");
        if (!dims(what, v, uint16_t(expect.size())) || !shape(what, v, expect)) return false;
        size_t n = 1;
        for (size_t e : expect) n *= e;
        // For these three types blockBytes is the size of one element: 32 values in F16 must take
        // 64 bytes.
        if (!bytes(what, v, uint64_t(n) * qor::tensorType(v->dtype)->blockBytes)) return false;
        // F32 data is used in place, so *out is valid just as long as the tensor's own data.
        if (v->dtype == DType::F32) {
            *out = static_cast<const float*>(v->data);
        } else {
            // The converted copy is owned by the model and *out points into it. Clearing
            // m_.converted invalidates these pointers, which is why bindModel does so before it
            // binds them anew.
            m_.converted.emplace_back(n);
            qor::tensorType(v->dtype)->decodeRow(v->data, m_.converted.back().data(), n);
            *out = m_.converted.back().data();
        }
        return true;
    }

  private:
    bool fault(const char* what, const TensorView* v, const std::string& detail) {
        return fail(why_, what, v->name + ": " + detail);
    }
    bool dims(const char* what, const TensorView* v, uint16_t n) {
        if (v->ndim == n) return true;
        return fault(what, v,
                     std::to_string(v->ndim) + " dimensions, expected " + std::to_string(n));
    }
    // Compares and builds the expected text in the same pass. Dimensions are listed with the row
    // width first, so a matrix is {cols, rows}.
    bool shape(const char* what, const TensorView* v, std::initializer_list<size_t> expect) {
        size_t i = 0;
        bool same = true;
        std::string want = "[";
        for (size_t e : expect) {
            same = same && v->shape[i] == e;
            want += (i ? ", " : "") + std::to_string(e);
            ++i;
        }
        if (same) return true;
        return fault(what, v, "shape " + shapeText(v) + ", expected " + want + "]");
    }
    bool bytes(const char* what, const TensorView* v, uint64_t expect) {
        if (v->size == expect) return true;
        return fault(what, v,
                     std::to_string(v->size) + " bytes, expected " + std::to_string(expect));
    }

    Model& m_;
    std::string* why_;
};

constexpr const char* kLayerFail = "qwen35 layer bind failed";
constexpr const char* kModelFail = "qwen35 model bind failed";

bool checkLayer(Model& m, Layer& g, std::string* why) {
    Checker c(m, why);
    const char* w = kLayerFail;
    const size_t e = m.nEmb;
    Layer::Floats& f = g.f;
    if (!c.floats(w, g.attn_norm, {e}, &f.attnNorm) || !c.floats(w, g.post_norm, {e}, &f.postNorm))
        return false;
    // The feed-forward width is taken from ffn_gate itself, separately for each layer. ffn_up must
    // then have as many rows and ffn_down as many columns. sizeWork reads the value later.
    g.nFF = rowsV(g.ffn_gate);
    if (!c.matrix(w, g.ffn_gate, e, g.nFF) || !c.matrix(w, g.ffn_up, e, g.nFF) ||
        !c.matrix(w, g.ffn_down, g.nFF, e))
        return false;
    if (g.recr) {
        const size_t ch = channels(m);
        return c.matrix(w, g.wqkv, e, ch) && c.matrix(w, g.wqkv_gate, e, m.dInner) &&
               c.matrix(w, g.beta, e, m.vHeads) && c.matrix(w, g.alpha, e, m.vHeads) &&
               c.floats(w, g.dt, {m.vHeads}, &f.dt) && c.floats(w, g.ssm_a, {m.vHeads}, &f.ssmA) &&
               c.floats(w, g.conv1d, {m.convK, ch}, &f.conv) &&
               c.floats(w, g.ssm_norm, {m.sv}, &f.ssmNorm) && c.matrix(w, g.ssm_out, m.dInner, e);
    }
    // With 16 heads, 4 key/value heads and a head size of 256, qDim is 4096 and kvDim 1024:
    // attn_q.weight must have 8192 rows, attn_k.weight and attn_v.weight 1024 each.
    const size_t qDim = m.nHead * m.headDim, kvDim = m.nHeadKv * m.headDim;
    // Each bias that is present is added on its own; a missing one counts as zero.
    return c.matrix(w, g.wq, e, 2 * qDim) && c.matrix(w, g.wk, e, kvDim) &&
           c.matrix(w, g.wv, e, kvDim) && c.matrix(w, g.wo, qDim, e) &&
           c.floats(w, g.q_norm, {m.headDim}, &f.qNorm) &&
           c.floats(w, g.k_norm, {m.headDim}, &f.kNorm) &&
           (!g.qb || c.floats(w, g.qb, {2 * qDim}, &f.qb)) &&
           (!g.kb || c.floats(w, g.kb, {kvDim}, &f.kb)) &&
           (!g.vb || c.floats(w, g.vb, {kvDim}, &f.vb));
}

// Zero counts are refused first, which also keeps the remainder by nHeadKv from dividing by zero.
// The values of setModelDimensions pass: 16 % 4 is 0, 64 is even and at most 256, and 32 * 128 is
// 4096.
bool dimensionsUsable(const Model& m) {
    return m.nHead && m.nHeadKv && m.nHead % m.nHeadKv == 0 && m.headDim && m.nRot % 2 == 0 &&
           m.nRot <= m.headDim && m.sv && m.kHeads && m.vHeads && m.dInner == m.vHeads * m.sv &&
           m.convK == 4;
}

// Allocates the zeroed work buffers for one token. It needs nEmb, kvCap and the nFF of the layers,
// so bindModel calls it last.
void sizeWork(Model& m) {
    Work& w = m.work;
    const size_t e = m.nEmb, ch = channels(m);
    size_t nFF = 0;
    for (const Layer& g : m.L) nFF = std::max(nFF, g.nFF);
    for (auto* v : {&w.cur, &w.nxt, &w.orig, &w.a, &w.pn, &w.f, &w.h}) v->assign(e, 0.0f);
    w.qall.assign(2 * m.nHead * m.headDim, 0.0f);
    w.kall.assign(m.nHeadKv * m.headDim, 0.0f);
    w.vall.assign(m.nHeadKv * m.headDim, 0.0f);
    w.mid.assign(m.nHead * m.headDim, 0.0f);
    w.qn.assign(m.nHead * m.headDim, 0.0f);
    // One score per head and cache position, so this buffer grows with the context cap.
    w.scores.assign(m.nHead * m.kvCap, 0.0f);
    w.rope.assign(m.nRot, 0.0f);
    w.qkv.assign(ch, 0.0f);
    w.conv.assign(ch, 0.0f);
    w.z.assign(m.dInner, 0.0f);
    w.oT.assign(m.dInner, 0.0f);
    w.oT2.assign(m.dInner, 0.0f);
    w.bv.assign(m.vHeads, 0.0f);
    w.av.assign(m.vHeads, 0.0f);
    w.hq.assign(m.vHeads * m.sv, 0.0f);
    w.hk.assign(m.vHeads * m.sv, 0.0f);
    w.delta.assign(m.vHeads * m.sv, 0.0f);
    w.gate.assign(nFF, 0.0f);
    w.up.assign(nFF, 0.0f);
}

}  // namespace

// Must run before initLayers, which checks these values and sizes the state from them. nEmb and
// nVocab are not set here; bindModel reads them from the embedding's shape.
void setModelDimensions(Model& m) {
    m.nHead = 16;
    m.nHeadKv = 4;
    m.headDim = 256;
    m.nRot = 64;
    m.sv = 128;
    m.kHeads = 16;
    m.vHeads = 32;
    m.dInner = 4096;
    m.convK = 4;
}

namespace {

// The dimensions a container states in its metadata must be those the model is fixed to: a
// model of another shape is refused by name instead of running with the wrong one. A key that is
// absent states nothing.
bool metadataAgrees(const qor::QELLoader& l, const Model& m, std::string* why) {
    // A further fixed dimension is checked just when it gets a row here. headDim stands twice
    // because keys and values have the same length, and the layer count comes from the constant
    // because m.L is not sized yet.
    const struct {
        const char* key;
        size_t value;
    } keys[] = {{"qwen35.block_count", kLayerCount},
                {"qwen35.attention.head_count", m.nHead},
                {"qwen35.attention.head_count_kv", m.nHeadKv},
                {"qwen35.attention.key_length", m.headDim},
                {"qwen35.attention.value_length", m.headDim},
                {"qwen35.rope.dimension_count", m.nRot},
                {"qwen35.ssm.conv_kernel", m.convK},
                {"qwen35.ssm.state_size", m.sv},
                {"qwen35.ssm.group_count", m.kHeads},
                {"qwen35.ssm.time_step_rank", m.vHeads},
                {"qwen35.ssm.inner_size", m.dInner}};
    for (const auto& k : keys) {
        uint32_t v = 0;
        if (l.getMetaU32(k.key, v) && v != k.value)
            return fail(why, kLayerFail,
                        std::string(k.key) + " is " + std::to_string(v) + ", this model has " +
                            std::to_string(k.value));
    }
    return true;
}

}  // namespace

// Finds the layer tensors and allocates the state, without checking tensor shapes; bindModel does
// that next and depends on m.L being filled. On failure m may be left partly filled.
bool initLayers(qor::QELLoader& l, Model& m, size_t kvCap, std::string* why) {
    if (!dimensionsUsable(m)) return fail(why, kLayerFail, "inconsistent model dimensions");
    if (!metadataAgrees(l, m, why)) return false;
    m.L.resize(kLayerCount);
    size_t fullLayers = 0;
    for (size_t il = 0; il < kLayerCount; ++il) {
        Layer& g = m.L[il];
        const std::string p = prefixOf(il);
        auto find = [&](const Named& n) {
            // A missing bias leaves null in its slot and still counts as found.
            g.*n.slot = l.findTensor(p + n.suffix);
            return g.*n.slot != nullptr || optional(n.slot);
        };
        auto missing = [&](const Named& n) {
            return fail(why, kLayerFail, p + n.suffix + " missing");
        };
        for (const Named& n : kCommon)
            if (!find(n)) return missing(n);
        // The presence of ssm_out.weight alone decides the kind of layer; the tables then demand
        // the other tensors of that kind.
        g.recr = l.findTensor(p + "ssm_out.weight") != nullptr;
        // Clears the slots of the other kind, so a model that is initialised again keeps no
        // pointers from its earlier layers.
        for (const Named& n : g.recr ? kFull : kRecurrent) g.*n.slot = nullptr;
        if (g.recr) {
            for (const Named& n : kRecurrent)
                if (!find(n)) return missing(n);
            // One sv by sv matrix for each of the vHeads: 128 * 128 * 32 = 524288 floats, or 2 MiB
            // per recurrent layer.
            g.state.assign(m.sv * m.sv * m.vHeads, 0.0f);
            // convK - 1 values per channel, here 3 * 8192 = 24576 floats.
            g.convWin.assign(channels(m) * (m.convK - 1), 0.0f);
        } else {
            for (const Named& n : kFull)
                if (!find(n)) return missing(n);
            // Numbers the full-attention layers without gaps, so the cache holds no room for
            // recurrent ones. If layers 3 and 7 are the first two full ones, they get 0 and 1.
            g.kvLayer = fullLayers++;
            g.state.clear();
            g.convWin.clear();
        }
        g.kvLen = 0;
    }
    m.nLayers = m.L.size();
    qor::KVCacheConfig kv;
    kv.layers = fullLayers;
    kv.heads = m.nHeadKv;
    kv.headDim = m.headDim;
    kv.maxTokens = kvCap;
    kv.mode = qor::KVCacheMode::F32;
    // A model without full-attention layers skips the cache allocation.
    if (fullLayers > 0 && !m.kv.init(kv).ok())
        return fail(why, kLayerFail, "no memory for the key/value caches");
    return true;
}

// Call after initLayers: the loop over m.L checks the tensors found there and would check nothing
// on an empty list. A false return can leave the model partly bound, so it must not be run then.
bool bindModel(qor::QELLoader& l, Model& m, size_t kvCap, std::string* why) {
    const TensorView* emb = l.findTensor("token_embd.weight");
    const TensorView* outNorm = l.findTensor("output_norm.weight");
    if (!emb) return fail(why, kModelFail, "token_embd.weight missing");
    if (!outNorm) return fail(why, kModelFail, "output_norm.weight missing");
    m.emb = emb;
    m.outNorm = outNorm;
    // Too few dimensions become 0 here, and the test below refuses them with the shape in the
    // message.
    m.nEmb = emb->ndim >= 1 ? size_t(emb->shape[0]) : 0;
    m.nVocab = emb->ndim >= 2 ? size_t(emb->shape[1]) : 0;
    m.kvCap = kvCap;
    m.nLayers = m.L.size();
    m.converted.clear();
    Checker c(m, why);
    if (m.nEmb == 0 || m.nVocab == 0)
        return fail(why, kModelFail, "token_embd.weight: empty shape " + shapeText(emb));
    if (!c.matrix(kModelFail, emb, m.nEmb, m.nVocab) ||
        !c.floats(kModelFail, outNorm, {m.nEmb}, &m.outNormF))
        return false;
    for (Layer& g : m.L)
        if (!checkLayer(m, g, why)) return false;
    // Comes after the layer checks because those set nFF.
    sizeWork(m);
    return true;
}

// Prepares for a new sequence: weights, allocations and work buffers stay, while recurrent state,
// convolution windows and cache lengths return to their start. The position is kept in the
// session, so the caller has to reset it as well.
void resetModel(Model& m) {
    for (Layer& g : m.L) {
        std::fill(g.state.begin(), g.state.end(), 0.0f);
        std::fill(g.convWin.begin(), g.convWin.end(), 0.0f);
        g.kvLen = 0;
    }
    m.kv.reset();
}

// A row past the vocabulary gives false, which prefill and decodeStep use to refuse a token. They
// test for negative ids before the cast to size_t. out needs room for nEmb floats.
bool embedRow(Model& m, size_t row, float* out) {
    if (!m.emb || row >= m.nVocab) return false;
    return rowToF32(m.emb, row, m.nEmb, out);
}

}  // namespace qwen35
