// Points the runtime's weights at the tensors of the mapped model: matrices in place with
// their row stride and element type; norms and biases as float arrays (half-precision ones
// converted once into the runtime's float store).
#include <cstdio>
#include <cstring>
#include <string>

#include "qor/kernels/quant/quant.h"
#include "qor/kernels/tensor_type.h"
#include "qor/llama/llama_runtime.h"
#include "qor/llama/model_check.h"

namespace qor {

namespace {

// Bytes of one row of `width` elements of a matrix the kernels can multiply; 0 for a type
// without a row kernel or a width that is not a whole number of blocks.
uint64_t matrixRowBytes(DType t, uint64_t width) {
    const TensorTypeInfo* info = tensorType(t);
    uint64_t bytes = 0;
    return info && info->hasKernel && info->exactRowBytes(width, &bytes) ? bytes : 0;
}

bool halfKind(const TensorView* v) {
    return v && v->data && (v->dtype == DType::F16 || v->dtype == DType::BF16);
}

// Rows a matrix must hold for its role, so that the kernels never read past it.
bool holdsRows(const TensorView* v, uint64_t rowBytes, uint64_t rows) {
    uint64_t need;
    return !__builtin_mul_overflow(rowBytes, rows, &need) && v->size >= need;
}

}  // namespace

Status LlamaRuntimeBase::bindWeights(QELLoader& loader) {
    weights_ = LlamaWeights();
    f32Arena_.clear();
    LlamaConfig& c = cfg_;
    if (Status st = checkLlamaSizes(c, loader); !st.ok()) return st;

    // Size the float store from the small tensors that will actually be converted, so that it
    // never reallocates and the views handed out stay valid.
    static const char* kSmall[] = {"attn_norm.weight", "ffn_norm.weight", "attn_q.bias",
                                   "attn_k.bias",      "attn_v.bias",     "attn_o.bias"};
    size_t arena = 0;
    if (const TensorView* v = loader.findTensor("output_norm.weight"); halfKind(v))
        arena += v->size / 2;
    for (uint64_t l = 0; l < c.layers; ++l)
        for (const char* s : kSmall)
            if (const TensorView* v = loader.findTensor("blk." + std::to_string(l) + "." + s);
                halfKind(v))
                arena += v->size / 2;
    f32Arena_.reserve(arena);

    auto floatView = [this](const TensorView* v) -> const float* {
        if (!v || !v->data) return nullptr;
        const uint64_t count = v->size / 2;
        const uint16_t* h = static_cast<const uint16_t*>(v->data);
        switch (v->dtype) {
            case DType::F32:
                return static_cast<const float*>(v->data);
            case DType::F16: {
                const size_t at = f32Arena_.size();
                for (uint64_t i = 0; i < count; ++i) f32Arena_.push_back(quant::f16ToF32(h[i]));
                return f32Arena_.data() + at;
            }
            case DType::BF16: {
                const size_t at = f32Arena_.size();
                for (uint64_t i = 0; i < count; ++i) f32Arena_.push_back(quant::bf16ToF32(h[i]));
                return f32Arena_.data() + at;
            }
            default:
                return nullptr;
        }
    };
    // A norm or bias must hold the elements the decoder reads.
    auto floatsOk = [](const TensorView* v, uint64_t count) {
        if (!v || !v->data) return true;
        const uint64_t bytes = v->dtype == DType::F32 ? count * 4 : count * 2;
        return v->dtype != DType::F32 && v->dtype != DType::F16 && v->dtype != DType::BF16
                   ? true
                   : v->size >= bytes;
    };

    const TensorView* emb = loader.findTensor("token_embd.weight");
    const TensorView* onorm = loader.findTensor("output_norm.weight");
    if (!emb || !onorm) return Status::invalidFormat("runtime: missing token_embd/output_norm");
    weights_.tokEmbd = static_cast<const uint8_t*>(emb->data);
    weights_.tokEmbdKind = emb->dtype;
    weights_.tokEmbdRowBytes = matrixRowBytes(emb->dtype, c.hidden);
    if (weights_.tokEmbdRowBytes == 0)
        return checkMatrixType("token_embd.weight", emb->dtype, c.hidden);
    if (!holdsRows(emb, weights_.tokEmbdRowBytes, c.vocab))
        return Status::invalidFormat("runtime: token_embd.weight is smaller than vocab x hidden");
    if (!floatsOk(onorm, c.hidden))
        return Status::invalidFormat("runtime: output_norm.weight is shorter than hidden");
    weights_.outputNorm = floatView(onorm);

    if (const TensorView* out = loader.findTensor("output.weight"); out && out->data) {
        weights_.output = static_cast<const uint8_t*>(out->data);
        weights_.outputRowBytes = matrixRowBytes(out->dtype, c.hidden);
        weights_.outputKind = out->dtype;
        weights_.outputQ6OrQ8 =
            weights_.outputKind == DType::Q6_K || weights_.outputKind == DType::Q8_K ? 1 : 0;
        if (weights_.outputRowBytes == 0)
            return checkMatrixType("output.weight", out->dtype, c.hidden);
        if (!holdsRows(out, weights_.outputRowBytes, c.vocab))
            return Status::invalidFormat("runtime: output.weight is smaller than vocab x hidden");
    }

    const TensorView* q0 = loader.findTensor("blk.0.attn_q.weight");
    if (!q0 || q0->ndim < 2) return Status::invalidFormat("runtime: missing blk.0.attn_q.weight");
    if (c.heads == 0 || q0->shape[1] < c.heads) {
        c.headDim = 0;
        return Status::invalidFormat("runtime: cannot infer head_dim");
    }
    if (q0->shape[1] % c.heads != 0) {
        char msg[160];
        std::snprintf(msg, sizeof msg,
                      "runtime: blk.0.attn_q.weight has %llu rows, not a multiple of %llu heads",
                      (unsigned long long)q0->shape[1], (unsigned long long)c.heads);
        return Status::invalidFormat(msg);
    }
    c.headDim = q0->shape[1] / c.heads;
    const uint64_t qDim = c.heads * c.headDim, kvDim = c.kvHeads * c.headDim;

    weights_.layers.assign(c.layers, LlamaLayerWeights());
    for (uint64_t l = 0; l < c.layers; ++l) {
        LlamaLayerWeights& L = weights_.layers[l];
        const std::string p = "blk." + std::to_string(l) + ".";
        struct Mat {
            const char* suffix;
            const uint8_t** data;
            uint64_t* stride;
            DType* kind;
            uint64_t width;
            uint64_t rows;
        } mats[] = {
            {"attn_q.weight", &L.wq, &L.rowBytesQ, &L.kindQ, c.hidden, qDim},
            {"attn_k.weight", &L.wk, &L.rowBytesK, &L.kindK, c.hidden, kvDim},
            {"attn_v.weight", &L.wv, &L.rowBytesV, &L.kindV, c.hidden, kvDim},
            {"attn_output.weight", &L.wo, &L.rowBytesO, &L.kindO, qDim, c.hidden},
            {"ffn_gate.weight", &L.wGate, &L.rowBytesGate, &L.kindGate, c.hidden, c.ffn},
            {"ffn_up.weight", &L.wUp, &L.rowBytesUp, &L.kindUp, c.hidden, c.ffn},
            {"ffn_down.weight", &L.wDown, &L.rowBytesDown, &L.kindDown, c.ffn, c.hidden},
        };
        for (const Mat& m : mats) {
            const std::string name = p + m.suffix;
            const TensorView* v = loader.findTensor(name);
            if (!v || !v->data) return Status::invalidFormat(("runtime: missing " + name).c_str());
            *m.data = static_cast<const uint8_t*>(v->data);
            *m.stride = matrixRowBytes(v->dtype, m.width);
            if (*m.stride == 0) return checkMatrixType(name, v->dtype, m.width);
            *m.kind = v->dtype;
            // A tensor of the right name but the wrong size would make the kernels read
            // beyond it: refuse it.
            if (!holdsRows(v, *m.stride, m.rows))
                return Status::invalidFormat(
                    ("runtime: " + name + " is smaller than its shape in the model config")
                        .c_str());
        }
        const TensorView* an = loader.findTensor(p + "attn_norm.weight");
        const TensorView* fn = loader.findTensor(p + "ffn_norm.weight");
        if (!an || !fn)
            return Status::invalidFormat(
                ("runtime: missing norms for layer " + std::to_string(l)).c_str());
        if (!floatsOk(an, c.hidden) || !floatsOk(fn, c.hidden))
            return Status::invalidFormat(
                ("runtime: norms of layer " + std::to_string(l) + " are shorter than hidden")
                    .c_str());
        L.attnNorm = floatView(an);
        L.ffnNorm = floatView(fn);
        const TensorView* bq = loader.findTensor(p + "attn_q.bias");
        if (bq) {
            const TensorView* bk = loader.findTensor(p + "attn_k.bias");
            const TensorView* bv = loader.findTensor(p + "attn_v.bias");
            const TensorView* bo = loader.findTensor(p + "attn_o.bias");
            if (!floatsOk(bq, qDim) || !floatsOk(bk, kvDim) || !floatsOk(bv, kvDim) ||
                !floatsOk(bo, c.hidden))
                return Status::invalidFormat(
                    ("runtime: biases of layer " + std::to_string(l) + " are too short").c_str());
            c.hasBias = true;
            L.bq = floatView(bq);
            L.bk = floatView(bk);
            L.bv = floatView(bv);
            L.bo = floatView(bo);
        }
    }
    return Status::success();
}

}  // namespace qor
