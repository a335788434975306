// Mapping foreign tensor names onto container names.
#include <gtest/gtest.h>

#include "qor/import/tensor_names.h"

namespace {

using qor::adapter::toQelName;

// One table row. Both tests below share it, but they read the expected column differently.
struct Case {
    const char* arch;
    const char* from;
    // The complete expected name in SingleTargets. In FusedQueryKeyValue it is only the last part,
    // "weight" or "bias", which the test appends to three slice prefixes.
    const char* to;
};

// Covers the mappings that give exactly one output name. A layer index loses its leading zeros
// (007 gives 7, 000 gives 0), and a thirty-digit index comes through intact, so it must not be
// squeezed into a 64-bit integer. An unknown tail behind a valid index still gets the new prefix:
// model.layers.5.extra.thing becomes blk.5.extra.thing. With no digits, a letter before them or no
// dot after them, the whole name stays as it was.
TEST(TensorNames, SingleTargets) {
    // The architecture decides the target of the post-attention norm: "gemma" and "gemma4" give
    // post_attention_norm, while "gemm" and "Gemma" give ffn_norm like the rest. The match is
    // therefore case-sensitive and needs all five letters, but accepts a suffix. Keep the near
    // misses when adding rows, since they pin both limits.
    const Case cases[] = {
        {"llama", "lm_head.weight", "output.weight"},
        {"generic", "transformer.lm_head.weight", "output.weight"},
        {"generic", "model.norm.weight", "output_norm.weight"},
        {"generic", "transformer.ln_f.weight", "output_norm.weight"},
        {"generic", "model.embed_tokens.weight", "token_embd.weight"},
        {"generic", "transformer.wte.weight", "token_embd.weight"},
        {"generic", "model.rope_freqs.weight", "rope_freqs.weight"},
        {"gemma4", "model.per_layer_token_embd.weight", "per_layer_token_embd.weight"},
        {"gemma4", "model.per_layer_model_proj.weight", "per_layer_model_proj.weight"},
        {"gemma4", "model.per_layer_proj_norm.weight", "per_layer_proj_norm.weight"},
        {"llama", "model.layers.12.self_attn.q_proj.weight", "blk.12.attn_q.weight"},
        {"llama", "model.layers.0.self_attn.k_proj.weight", "blk.0.attn_k.weight"},
        {"llama", "model.layers.0.self_attn.v_proj.weight", "blk.0.attn_v.weight"},
        {"llama", "model.layers.0.self_attn.o_proj.weight", "blk.0.attn_output.weight"},
        {"qwen2", "model.layers.4.self_attn.q_proj.bias", "blk.4.attn_q.bias"},
        {"qwen2", "model.layers.4.self_attn.k_proj.bias", "blk.4.attn_k.bias"},
        {"qwen2", "model.layers.4.self_attn.v_proj.bias", "blk.4.attn_v.bias"},
        {"llama", "model.layers.4.self_attn.o_proj.bias", "blk.4.attn_o.bias"},
        {"qwen3", "model.layers.1.self_attn.q_norm.weight", "blk.1.attn_q_norm.weight"},
        {"qwen3", "model.layers.1.self_attn.k_norm.weight", "blk.1.attn_k_norm.weight"},
        {"gpt2", "transformer.h.3.self_attn.c_proj.weight", "blk.3.attn_output.weight"},
        {"llama", "model.layers.007.mlp.w2.weight", "blk.7.ffn_down.weight"},
        {"llama", "model.layers.000.mlp.w1.weight", "blk.0.ffn_gate.weight"},
        {"llama", "model.layers.2.mlp.gate_proj.weight", "blk.2.ffn_gate.weight"},
        {"llama", "model.layers.2.mlp.up_proj.weight", "blk.2.ffn_up.weight"},
        {"llama", "model.layers.2.mlp.w3.weight", "blk.2.ffn_up.weight"},
        {"llama", "model.layers.2.mlp.down_proj.weight", "blk.2.ffn_down.weight"},
        {"llama", "model.layers.2.input_layernorm.weight", "blk.2.attn_norm.weight"},
        {"gpt2", "transformer.h.2.ln_1.weight", "blk.2.attn_norm.weight"},
        {"gemma4", "model.layers.5.post_attention_layernorm.weight",
         "blk.5.post_attention_norm.weight"},
        {"gemma", "transformer.h.5.ln_2.weight", "blk.5.post_attention_norm.weight"},
        {"llama", "model.layers.5.post_attention_layernorm.weight", "blk.5.ffn_norm.weight"},
        {"generic", "model.layers.5.post_attention_layernorm.weight", "blk.5.ffn_norm.weight"},
        {"gemm", "model.layers.5.post_attention_layernorm.weight", "blk.5.ffn_norm.weight"},
        {"Gemma", "model.layers.5.post_attention_layernorm.weight", "blk.5.ffn_norm.weight"},
        {"gpt2", "transformer.h.5.ln_2.weight", "blk.5.ffn_norm.weight"},
        {"x", "model.layers.1.mlp.post_attention_layernorm.weight", "blk.1.ffn_norm.weight"},
        {"x", "model.layers.1.pre_feedforward_layernorm.weight", "blk.1.ffn_norm.weight"},
        {"x", "model.layers.1.post_feedforward_layernorm.weight", "blk.1.post_ffw_norm.weight"},
        {"x", "model.layers.1.post_ffw_norm.weight", "blk.1.post_ffw_norm.weight"},
        {"x", "model.layers.1.post_norm.weight", "blk.1.post_norm.weight"},
        {"x", "model.layers.1.inp_gate.weight", "blk.1.inp_gate.weight"},
        {"x", "model.layers.1.inp_gate_proj.weight", "blk.1.inp_gate.weight"},
        {"x", "model.layers.1.proj.weight", "blk.1.proj.weight"},
        {"x", "model.layers.1.layer_output_scale.weight", "blk.1.layer_output_scale.weight"},
        {"x", "model.layers.5.extra.thing", "blk.5.extra.thing"},
        {"x", "model.layers.123456789012345678901234567890.a",
         "blk.123456789012345678901234567890.a"},
        // Everything else passes through unchanged.
        {"x", "model.layers.x1.mlp.w2.weight", "model.layers.x1.mlp.w2.weight"},
        {"x", "model.layers.3", "model.layers.3"},
        {"x", "model.layers..a", "model.layers..a"},
        {"x", "model.layers.", "model.layers."},
        {"x", "transformer.h.", "transformer.h."},
        {"x", "transformer.wpe.weight", "transformer.wpe.weight"},
        {"x", "model.norm.bias", "model.norm.bias"},
        {"x", "lm_head.bias", "lm_head.bias"},
        {"x", "a", "a"},
    };
    // Expectations rather than assertions, so one bad row does not hide the rows after it.
    for (const Case& c : cases) {
        const qor::adapter::Mapping m = toQelName(c.arch, c.from);
        // Pass-through names count as success too, so ok does not tell a caller whether a rule
        // matched.
        EXPECT_TRUE(m.ok) << c.from;
        EXPECT_EQ(m.name, c.to) << c.arch << " " << c.from;
        // A result carries either a name or slices, and a caller can tell the two apart by this
        // list being empty.
        EXPECT_TRUE(m.slices.empty()) << c.from;
    }
}

// One fused tensor holds query, key and value together, so it maps to three names instead of one.
// Both the transformer.h and the model.layers spelling must split.
TEST(TensorNames, FusedQueryKeyValue) {
    const Case cases[] = {
        {"gpt2", "transformer.h.0.attn.c_attn.weight", "weight"},
        {"gpt2", "transformer.h.0.attn.c_attn.bias", "bias"},
        {"x", "model.layers.0.self_attn.c_attn.weight", "weight"},
        {"x", "model.layers.0.self_attn.c_attn.bias", "bias"},
    };
    for (const Case& c : cases) {
        const qor::adapter::Mapping m = toQelName(c.arch, c.from);
        EXPECT_TRUE(m.ok);
        // The single name stays empty here although ok is true, so callers have to look at the
        // slices before using it.
        EXPECT_EQ(m.name, "");
        // Must stop the test on a mismatch, because the lines below index three elements.
        ASSERT_EQ(m.slices.size(), 3u) << c.from;
        const std::string k = c.to;
        // The order is part of the contract: query, key, value. Swapping two slices would label
        // the wrong part of the fused data without any error.
        EXPECT_EQ(m.slices[0].name, "blk.0.attn_q." + k);
        EXPECT_EQ(m.slices[1].name, "blk.0.attn_k." + k);
        EXPECT_EQ(m.slices[2].name, "blk.0.attn_v." + k);
    }
}

// An empty input gives the same empty name as a fused tensor does, so ok is what separates the
// failure from a split.
TEST(TensorNames, EmptyNameIsTheOnlyFailure) {
    const qor::adapter::Mapping m = toQelName("llama", "");
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(m.name, "");
    EXPECT_TRUE(m.slices.empty());
}

}  // namespace
