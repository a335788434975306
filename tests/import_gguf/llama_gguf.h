// Tiny Llama models written as GGUF the way the ecosystem's converters write llama files: the
// model items, the tokenizer items and the tensors of a container, attn_q / attn_k rows in
// adjacent-pair rotary order.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "gguf_builder.h"
#include "qor/container/qel_loader.h"

namespace gguftest {

inline uint32_t ggufType(qor::DType t) {
    switch (t) {
        case qor::DType::F32:
            return 0;
        case qor::DType::F16:
            return 1;
        case qor::DType::Q4_K:
            return 12;
        case qor::DType::Q6_K:
            return 14;
        default:
            ADD_FAILURE() << "no GGUF type for container type " << int(t);
            return 0;
    }
}

// Rows of one tensor reordered from rotate-half to adjacent-pair order within each head.
inline std::vector<uint8_t> toAdjacentPairs(const qor::TensorView& v, uint64_t heads) {
    const uint64_t rows = v.shape[1], rowBytes = v.size / rows, d = rows / heads;
    const uint8_t* in = static_cast<const uint8_t*>(v.data);
    std::vector<uint8_t> out(v.size);
    for (uint64_t h = 0; h < heads; ++h)
        for (uint64_t i = 0; i < d / 2; ++i)
            for (uint64_t s = 0; s < 2; ++s)
                std::memcpy(out.data() + (h * d + 2 * i + s) * rowBytes,
                            in + (h * d + s * d / 2 + i) * rowBytes, rowBytes);
    return out;
}

// The model items of a Llama GGUF with the shape of `o`.
inline void addLlamaHeader(Builder& b, const qel::fixtures::TinyLlamaOptions& o) {
    b.str("general.architecture", "llama").str("general.name", "tiny-llama-test");
    b.u32("llama.block_count", o.layers).u32("llama.embedding_length", o.hidden);
    b.u32("llama.attention.head_count", o.heads).u32("llama.attention.head_count_kv", o.kvHeads);
    b.u32("llama.feed_forward_length", o.ffn).u32("llama.context_length", o.ctx);
    b.f32("llama.rope.freq_base", o.ropeTheta);
    b.f32("llama.attention.layer_norm_rms_epsilon", o.rmsEps);
}

// The tokenizer items of a GGUF.
inline void addTokenizer(Builder& b, const qor::TokenizerData& t) {
    b.strs("tokenizer.ggml.tokens", t.tokens);
    if (!t.scores.empty()) b.f32s("tokenizer.ggml.scores", t.scores);
    if (!t.tokenTypes.empty()) b.i32s("tokenizer.ggml.token_type", t.tokenTypes);
    if (!t.merges.empty()) b.strs("tokenizer.ggml.merges", t.merges);
    if (t.bosId >= 0) b.u32("tokenizer.ggml.bos_token_id", uint32_t(t.bosId));
    if (t.eosId >= 0) b.u32("tokenizer.ggml.eos_token_id", uint32_t(t.eosId));
    if (t.unkId >= 0) b.u32("tokenizer.ggml.unknown_token_id", uint32_t(t.unkId));
    if (t.padId >= 0) b.u32("tokenizer.ggml.padding_token_id", uint32_t(t.padId));
    b.meta("tokenizer.ggml.add_bos_token", 7, Bytes().u8(t.addBos ? 1 : 0));
}

// The tensors of a container, attn_q / attn_k rows in adjacent-pair order; returns the types.
inline std::set<qor::DType> addLlamaTensors(Builder& b, const qor::QELLoader& l,
                                            const qel::fixtures::TinyLlamaOptions& o) {
    std::set<qor::DType> types;
    for (size_t i = 0; i < l.tensorCount(); ++i) {
        const qor::TensorView& v = *l.tensorView(i);
        types.insert(v.dtype);
        std::vector<uint64_t> dims(v.shape, v.shape + v.ndim);
        const bool q = v.name.find(".attn_q.weight") != std::string::npos;
        const bool k = v.name.find(".attn_k.weight") != std::string::npos;
        const uint8_t* p = static_cast<const uint8_t*>(v.data);
        b.tensor(v.name, ggufType(v.dtype), dims,
                 q || k ? toAdjacentPairs(v, q ? o.heads : o.kvHeads)
                        : std::vector<uint8_t>(p, p + v.size));
    }
    return types;
}

}  // namespace gguftest
