// Whether the Llama runtime can run an opened container: its family, its settings and the
// shapes of its layer matrices, checked before anything is bound or allocated.
#include "qor/llama/model_check.h"

#include <string>

#include "qor/container/arch_table.h"
#include "qor/kernels/tensor_type.h"
#include "qor/llama/llama_runtime.h"

namespace qor {

namespace {

Status refuse(const std::string& why) {
    return Status::unsupported(("runtime: " + why).c_str());
}

bool expertTensor(const std::string& n) {
    return n.find("_exps.") != std::string::npos || n.find(".experts.") != std::string::npos ||
           n.find("ffn_gate_inp") != std::string::npos;
}

std::string shapeText(uint64_t width, uint64_t rows) {
    return "[" + std::to_string(width) + ", " + std::to_string(rows) + "]";
}

std::string num(uint64_t v) {
    return std::to_string(v);
}

}  // namespace

Status checkMatrixType(const std::string& name, DType type, uint64_t width) {
    const TensorTypeInfo* info = tensorType(type);
    uint64_t bytes = 0;
    if (info && info->hasKernel && info->exactRowBytes(width, &bytes)) return Status::success();
    if (!info || !info->hasKernel)
        return refuse("no kernel for " + name + " of type " +
                      (info ? std::string(info->name) : "code " + std::to_string(unsigned(type))));
    return refuse(name + " of type " + info->name + " has rows of " + std::to_string(width) +
                  " elements, not whole blocks of " + std::to_string(info->blockElems));
}

Status checkLlamaSizes(const LlamaConfig& c, const QELLoader& loader) {
    // Seven matrices and two norms per layer: a count beyond what the file could hold is
    // refused before it is used to name tensors.
    constexpr uint64_t kTensorsPerLayer = 9;
    const uint64_t tensors = loader.tensorCount();
    const std::string last = "blk." + num(c.layers - 1) + ".attn_q.weight";
    if (c.layers == 0 || c.layers > tensors / kTensorsPerLayer || !loader.findTensor(last))
        return Status::invalidFormat(("runtime: the model states " + num(c.layers) +
                                      " layers, but its tensors do not hold them (" + num(tensors) +
                                      " tensors)")
                                         .c_str());
    const TensorView* embd = loader.findTensor("token_embd.weight");
    if (embd && embd->ndim == 2 && c.vocab > embd->shape[1])
        return Status::invalidFormat(("runtime: vocabulary of " + num(c.vocab) +
                                      " disagrees with token_embd.weight of " +
                                      num(embd->shape[1]) + " rows")
                                         .c_str());
    const TensorView* q0 = loader.findTensor("blk.0.attn_q.weight");
    // Every size the decoder allocates or the kernels read, as a product that must fit in 64
    // bits and, for the matrices, in the file.
    const uint64_t headDim = q0 && q0->ndim == 2 && c.heads ? q0->shape[1] / c.heads : 0;
    const uint64_t file = loader.mappingSize();
    uint64_t kvDim, hv, hf, cache, bytes;
    const bool overflow = __builtin_mul_overflow(c.kvHeads, headDim, &kvDim) ||
                          __builtin_mul_overflow(c.hidden, c.vocab, &hv) ||
                          __builtin_mul_overflow(c.hidden, c.ffn, &hf) ||
                          __builtin_mul_overflow(kvDim, c.layers, &cache) ||
                          __builtin_mul_overflow(cache, uint64_t(8), &bytes) ||
                          __builtin_mul_overflow(c.ctx, kvDim, &cache) ||
                          __builtin_mul_overflow(cache, uint64_t(8), &bytes);
    if (overflow || (file && (c.hidden > file || hf / 2 > file || hv / 2 > file)))
        return Status::invalidFormat(("runtime: model sizes (hidden " + num(c.hidden) + ", ffn " +
                                      num(c.ffn) + ", vocabulary " + num(c.vocab) + ", " +
                                      num(c.layers) + " layers) exceed what the file holds")
                                         .c_str());
    return Status::success();
}

Status checkLlamaModel(QELLoader& loader) {
    std::string stated;
    const ArchRow* row = archOf(loader, &stated);
    if (!stated.empty() && (!row || row->runtime != ArchRuntime::Llama))
        return refuse("architecture '" + stated + "' is not a Llama-family model");
    for (size_t i = 0; i < loader.tensorCount(); ++i)
        if (const TensorView* t = loader.tensorView(i); t && expertTensor(t->name))
            return refuse("mixture-of-experts weights (" + t->name + ") are not supported");
    LlamaRuntime rt;
    Status st = rt.parseConfig(loader);
    if (!st.ok()) return st;
    const LlamaConfig& c = rt.config();
    st = checkLlamaSizes(c, loader);
    if (!st.ok()) return st;
    const TensorView* embd = loader.findTensor("token_embd.weight");
    if (!embd || embd->ndim != 2) return refuse("missing token_embd.weight");
    if (embd->shape[0] != c.hidden)
        return refuse("hidden size " + std::to_string(c.hidden) +
                      " disagrees with token_embd.weight of width " +
                      std::to_string(embd->shape[0]));
    if (Status s = checkMatrixType("token_embd.weight", embd->dtype, c.hidden); !s.ok()) return s;
    if (const TensorView* out = loader.findTensor("output.weight"); out && out->data)
        if (Status s = checkMatrixType("output.weight", out->dtype, c.hidden); !s.ok()) return s;
    const TensorView* q0 = loader.findTensor("blk.0.attn_q.weight");
    if (!q0 || q0->ndim != 2) return refuse("missing blk.0.attn_q.weight");
    const uint64_t headDim = q0->shape[1] / c.heads;
    if (headDim == 0 || headDim * c.heads != q0->shape[1] || c.kvHeads > c.heads ||
        c.heads % c.kvHeads != 0)
        return refuse(std::to_string(c.heads) + " heads and " + std::to_string(c.kvHeads) +
                      " key/value heads do not fit blk.0.attn_q.weight of " +
                      std::to_string(q0->shape[1]) + " rows");
    const uint64_t qRows = c.heads * headDim, kvRows = c.kvHeads * headDim;
    const struct {
        const char* suffix;
        uint64_t width, rows;
        const char* setting;
    } mats[] = {
        {"attn_q.weight", c.hidden, qRows, "hidden size and heads"},
        {"attn_k.weight", c.hidden, kvRows, "key/value heads"},
        {"attn_v.weight", c.hidden, kvRows, "key/value heads"},
        {"attn_output.weight", qRows, c.hidden, "hidden size and heads"},
        {"ffn_gate.weight", c.hidden, c.ffn, "feed-forward size"},
        {"ffn_up.weight", c.hidden, c.ffn, "feed-forward size"},
        {"ffn_down.weight", c.ffn, c.hidden, "feed-forward size"},
    };
    for (uint64_t l = 0; l < c.layers; ++l) {
        const std::string p = "blk." + std::to_string(l) + ".";
        for (const auto& m : mats) {
            const std::string name = p + m.suffix;
            const TensorView* t = loader.findTensor(name);
            if (!t || !t->data) return refuse("missing " + name);
            if (t->ndim != 2 || t->shape[0] != m.width || t->shape[1] != m.rows)
                return refuse(name + " has shape " + shapeText(t->shape[0], t->shape[1]) +
                              ", expected " + shapeText(m.width, m.rows) + " from the model's " +
                              m.setting);
            if (Status s = checkMatrixType(name, t->dtype, m.width); !s.ok()) return s;
        }
    }
    return Status::success();
}

}  // namespace qor
