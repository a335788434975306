/*
 * Translates the tensor names of a source model into the names used in the container. Whole names
 * are tried first; then a layer prefix becomes "blk.N." and the rest is looked up in suffix
 * tables. Fused attention tensors yield three slice names in place of one name. A name that fits
 * no pattern passes through unchanged, so an unfamiliar tensor is kept and not refused.
 */
#include "qor/import/tensor_names.h"
#include "qor/base/text.h"

#include <cstring>
#include <iterator>

namespace qor::adapter {

namespace {

struct WholeName {
    const char* from;
    const char* to;
};

// Compared against the complete name before any prefix is examined.
const WholeName kWholeNames[] = {
    {"lm_head.weight", "output.weight"},
    {"transformer.lm_head.weight", "output.weight"},
    {"model.norm.weight", "output_norm.weight"},
    {"transformer.ln_f.weight", "output_norm.weight"},
    {"model.embed_tokens.weight", "token_embd.weight"},
    {"transformer.wte.weight", "token_embd.weight"},
    {"model.rope_freqs.weight", "rope_freqs.weight"},
    {"model.per_layer_token_embd.weight", "per_layer_token_embd.weight"},
    {"model.per_layer_model_proj.weight", "per_layer_model_proj.weight"},
    {"model.per_layer_proj_norm.weight", "per_layer_proj_norm.weight"},
};

// Per-layer suffixes with a single target. The Gemma post-attention norm is handled apart.
struct SuffixRule {
    const char* suffix;
    const char* target;
};

const SuffixRule kBeforeFused[] = {
    {"self_attn.q_proj.weight", "attn_q.weight"},
    {"self_attn.k_proj.weight", "attn_k.weight"},
    {"self_attn.v_proj.weight", "attn_v.weight"},
    {"self_attn.o_proj.weight", "attn_output.weight"},
    // Attention biases (Qwen2 has them on q, k and v) under the names the runtime binds.
    {"self_attn.q_proj.bias", "attn_q.bias"},
    {"self_attn.k_proj.bias", "attn_k.bias"},
    {"self_attn.v_proj.bias", "attn_v.bias"},
    {"self_attn.o_proj.bias", "attn_o.bias"},
    {"self_attn.q_norm.weight", "attn_q_norm.weight"},
    {"self_attn.k_norm.weight", "attn_k_norm.weight"},
    {"self_attn.c_proj.weight", "attn_output.weight"},
};

// Different sources may share a target. If one model held both of a pair in the same layer, the
// converter would refuse the second as a duplicate.
const SuffixRule kAfterFused[] = {
    {"mlp.gate_proj.weight", "ffn_gate.weight"},    {"mlp.w1.weight", "ffn_gate.weight"},
    {"mlp.up_proj.weight", "ffn_up.weight"},        {"mlp.w3.weight", "ffn_up.weight"},
    {"mlp.down_proj.weight", "ffn_down.weight"},    {"mlp.w2.weight", "ffn_down.weight"},
    {"input_layernorm.weight", "attn_norm.weight"}, {"ln_1.weight", "attn_norm.weight"},
};

// Entries that map a suffix to itself give the same name as no match would, since an unmatched
// suffix is kept.
const SuffixRule kAfterNorm[] = {
    {"mlp.post_attention_layernorm.weight", "ffn_norm.weight"},
    {"pre_feedforward_layernorm.weight", "ffn_norm.weight"},
    {"post_feedforward_layernorm.weight", "post_ffw_norm.weight"},
    {"post_ffw_norm.weight", "post_ffw_norm.weight"},
    {"post_norm.weight", "post_norm.weight"},
    {"inp_gate.weight", "inp_gate.weight"},
    {"inp_gate_proj.weight", "inp_gate.weight"},
    {"proj.weight", "proj.weight"},
    {"layer_output_scale.weight", "layer_output_scale.weight"},
};

// Compares the entire suffix, so the "proj.weight" rule does not catch "self_attn.q_proj.weight".
// Null means that no rule applies.
const char* findTarget(const SuffixRule* rules, size_t n, const std::string& suffix) {
    for (size_t i = 0; i < n; ++i)
        if (suffix == rules[i].suffix) return rules[i].target;
    return nullptr;
}

// The order query, key, value is binding: splitFused gives the first name the first byte range,
// and so on. m.name is not set, so callers must look at slices.
void fused(Mapping& m, const std::string& prefix, const char* kind) {
    for (const char* part : {"attn_q.", "attn_k.", "attn_v."})
        m.slices.push_back(Slice{prefix + part + kind});
}

}  // namespace

// "model.layers.07.self_attn.q_proj.weight" leaves rest as "07.self_attn.q_proj.weight"; the
// prefix becomes "blk.7." and the result "blk.7.attn_q.weight". An empty name is the one input
// that returns before ok is set to true.
Mapping toQelName(const std::string& architecture, const std::string& tensorName) {
    Mapping m;
    if (tensorName.empty()) return m;
    m.ok = true;

    for (const WholeName& w : kWholeNames) {
        if (tensorName == w.from) {
            m.name = w.to;
            return m;
        }
    }

    std::string rest;
    // The prefix is 13 characters long, so substr stays in range even if nothing follows it; the
    // empty rest is then caught below.
    if (tensorName.size() > 12 && startsWith(tensorName, "model.layers.")) {
        rest = tensorName.substr(13);
    } else if (tensorName.size() > 13 && startsWith(tensorName, "transformer.h.")) {
        rest = tensorName.substr(14);
    } else {
        m.name = tensorName;
        return m;
    }

    // Without a layer number and a following dot there is no layer to name, so the original name
    // is kept whole.
    const size_t dot = rest.find('.');
    if (rest.empty() || dot == std::string::npos || dot == 0) {
        m.name = tensorName;
        return m;
    }
    for (size_t i = 0; i < dot; ++i) {
        if (rest[i] < '0' || rest[i] > '9') {
            m.name = tensorName;
            return m;
        }
    }
    // The layer number without leading zeros; its digits are kept as text, so no length of
    // digit run can overflow.
    size_t first = 0;
    while (first + 1 < dot && rest[first] == '0') ++first;
    // The loop above stops before the last digit, so "000" becomes "0" and not an empty number.
    const std::string prefix = "blk." + rest.substr(first, dot - first) + ".";
    const std::string suffix = rest.substr(dot + 1);

    const bool gemma = architecture.size() >= 5 && startsWith(architecture, "gemma");
    const char* target = findTarget(kBeforeFused, std::size(kBeforeFused), suffix);
    if (!target) {
        // Both spellings of the fused tensor are accepted, and the result carries slices in place
        // of a name.
        if (suffix == "self_attn.c_attn.weight" || suffix == "attn.c_attn.weight") {
            fused(m, prefix, "weight");
            return m;
        }
        if (suffix == "self_attn.c_attn.bias" || suffix == "attn.c_attn.bias") {
            fused(m, prefix, "bias");
            return m;
        }
        target = findTarget(kAfterFused, std::size(kAfterFused), suffix);
    }
    // In a gemma layer, pre_feedforward_layernorm also maps to ffn_norm.weight. Giving this norm
    // the same target would produce one name twice when both are present, and the conversion would
    // fail.
    if (!target && (suffix == "post_attention_layernorm.weight" || suffix == "ln_2.weight"))
        target = gemma ? "post_attention_norm.weight" : "ffn_norm.weight";
    if (!target) target = findTarget(kAfterNorm, std::size(kAfterNorm), suffix);

    // An unknown suffix still gets the new layer prefix: "model.layers.3.foo.weight" becomes
    // "blk.3.foo.weight".
    m.name = prefix + (target ? std::string(target) : suffix);
    return m;
}

}  // namespace qor::adapter
