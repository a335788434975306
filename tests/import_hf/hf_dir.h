// Writers of Hugging Face model directories for the tests: "config.json", "tokenizer.json"
// and the weights of a container written by the fixture builder, under their Hugging Face
// names and in the files' rows-first order, as one safetensors file, a safetensors shard set,
// a pytorch_model.bin or a set of checkpoint shards (those two through torch).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "pt_file.h"
#include "qor/base/json.h"
#include "qor/container/qel_loader.h"
#include "st_file.h"

namespace hftest {

using Bytes = std::vector<uint8_t>;

inline bool writeText(const std::string& path, const std::string& text) {
    return qel::fixtures::writeFile(path, Bytes(text.begin(), text.end()));
}

// A JSON string literal.
inline std::string quote(const std::string& s) {
    qor::json::Value v;
    v.kind = qor::json::Value::Kind::String;
    v.str = s;
    return qor::json::write(v);
}

// The Hugging Face name of a container tensor.
inline std::string hfName(const std::string& name) {
    if (name == "token_embd.weight") return "model.embed_tokens.weight";
    if (name == "output_norm.weight") return "model.norm.weight";
    if (name == "output.weight") return "lm_head.weight";
    const size_t dot = name.find('.', 4);
    const std::string layer = name.substr(4, dot - 4), rest = name.substr(dot + 1);
    static const std::pair<const char*, const char*> kParts[] = {
        {"attn_q.weight", "self_attn.q_proj.weight"},
        {"attn_k.weight", "self_attn.k_proj.weight"},
        {"attn_v.weight", "self_attn.v_proj.weight"},
        {"attn_output.weight", "self_attn.o_proj.weight"},
        {"attn_q.bias", "self_attn.q_proj.bias"},
        {"attn_k.bias", "self_attn.k_proj.bias"},
        {"attn_v.bias", "self_attn.v_proj.bias"},
        {"attn_o.bias", "self_attn.o_proj.bias"},
        {"ffn_gate.weight", "mlp.gate_proj.weight"},
        {"ffn_up.weight", "mlp.up_proj.weight"},
        {"ffn_down.weight", "mlp.down_proj.weight"},
        {"attn_norm.weight", "input_layernorm.weight"},
        {"ffn_norm.weight", "post_attention_layernorm.weight"},
    };
    for (const auto& p : kParts)
        if (rest == p.first) return "model.layers." + layer + "." + p.second;
    return name;
}

// The container's tensors under Hugging Face names, dims reversed to rows first.
inline std::vector<sttest::Tensor> hfTensors(const qor::QELLoader& l) {
    std::vector<sttest::Tensor> out;
    for (size_t i = 0; i < l.tensorCount(); ++i) {
        const qor::TensorView* v = l.tensorView(i);
        const uint8_t* p = static_cast<const uint8_t*>(v->data);
        std::vector<uint64_t> shape(v->shape, v->shape + v->ndim);
        std::reverse(shape.begin(), shape.end());
        out.push_back(
            {hfName(v->name), qor::dtypeName(uint32_t(v->dtype)), shape, Bytes(p, p + v->size)});
    }
    return out;
}

struct TokenizerStyle {
    bool mergeArrays = false;  // merges as ["a", "b"] (current files) or "a b"
    // Ids from here on are listed only in "added_tokens" (0: none): the model vocabulary ends
    // before them.
    size_t addedFrom = 0;
};

inline std::string tokenizerJson(const qor::TokenizerData& t, const TokenizerStyle& style) {
    const size_t vocabEnd = style.addedFrom ? style.addedFrom : t.tokens.size();
    std::string vocab, merges, added;
    for (size_t i = 0; i < vocabEnd; ++i)
        vocab += (i ? "," : "") + quote(t.tokens[i]) + ":" + std::to_string(i);
    for (size_t i = 0; i < t.merges.size(); ++i) {
        const std::string& m = t.merges[i];
        const size_t sp = m.find(' ');
        merges += i ? "," : "";
        merges += style.mergeArrays
                      ? "[" + quote(m.substr(0, sp)) + "," + quote(m.substr(sp + 1)) + "]"
                      : quote(m);
    }
    for (size_t i = 0; i < t.tokens.size(); ++i) {
        const bool special = t.tokenTypes[i] == 3;
        if (!special && i < vocabEnd) continue;
        added += std::string(added.empty() ? "" : ",") + "{\"id\":" + std::to_string(i) +
                 ",\"content\":" + quote(t.tokens[i]) +
                 ",\"special\":" + (special ? "true" : "false") + "}";
    }
    // A byte-level file as current tokenizers write it: the split and decoder declared, the
    // BOS id put first by the post-processor.
    std::string post = "null";
    if (t.bosId >= 0) {
        const std::string bos = quote(t.tokens[size_t(t.bosId)]);
        post = "{\"type\":\"TemplateProcessing\",\"single\":[{\"SpecialToken\":{\"id\":" + bos +
               ",\"type_id\":0}},{\"Sequence\":{\"id\":\"A\",\"type_id\":0}}],\"pair\":[],"
               "\"special_tokens\":{" +
               bos + ":{\"id\":" + bos + ",\"ids\":[" + std::to_string(t.bosId) + "],\"tokens\":[" +
               bos + "]}}}";
    }
    const std::string byteLevel =
        "{\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"trim_offsets\":true,"
        "\"use_regex\":true}";
    return "{\"version\":\"1.0\",\"added_tokens\":[" + added +
           "],\"normalizer\":null,\"pre_tokenizer\":" + byteLevel + ",\"post_processor\":" + post +
           ",\"decoder\":" + byteLevel + ",\"model\":{\"type\":\"BPE\",\"vocab\":{" + vocab +
           "},\"merges\":[" + merges + "]}}";
}

inline std::string configJson(const qel::fixtures::TinyLlamaOptions& o, uint32_t vocab) {
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "{\"architectures\":[\"LlamaForCausalLM\"],\"model_type\":\"llama\","
                  "\"hidden_size\":%u,\"num_hidden_layers\":%u,\"num_attention_heads\":%u,"
                  "\"num_key_value_heads\":%u,\"intermediate_size\":%u,\"vocab_size\":%u,"
                  "\"max_position_embeddings\":%u,\"rope_theta\":%g,\"rms_norm_eps\":%g,"
                  "\"bos_token_id\":0,\"eos_token_id\":[1],\"tie_word_embeddings\":%s,"
                  "\"torch_dtype\":\"float32\"}",
                  o.hidden, o.layers, o.heads, o.kvHeads, o.ffn, vocab, o.ctx, double(o.ropeTheta),
                  double(o.rmsEps), o.tiedOutput ? "true" : "false");
    return buf;
}

enum class Layout { Safetensors, SafetensorsShards, PytorchBin, PytorchShards };

// Writes the directory `dir` for the container at `model` (written with options `o`); an
// empty string on success, else what went wrong.
inline std::string writeDir(const std::string& model, const qel::fixtures::TinyLlamaOptions& o,
                            const std::string& dir, Layout layout, const TokenizerStyle& style) {
    namespace fs = std::filesystem;
    qor::QELLoader l;
    qor::Status s = l.open(model.c_str());
    if (!s.ok()) return s.message();
    fs::create_directories(dir);
    if (!writeText(dir + "/config.json", configJson(o, l.modelInfo().vocabSize)) ||
        !writeText(dir + "/tokenizer.json", tokenizerJson(l.tokenizer(), style)) ||
        !writeText(dir + "/tokenizer_config.json", "{\"add_bos_token\":true}"))
        return "cannot write the description";
    const std::vector<sttest::Tensor> tensors = hfTensors(l);
    switch (layout) {
        case Layout::Safetensors:
            return sttest::write(dir + "/model.safetensors", tensors) ? "" : "cannot write";
        case Layout::SafetensorsShards: {
            std::string index = "{\"metadata\":{},\"weight_map\":{";
            for (size_t i = 0; i < 3; ++i) {
                std::vector<sttest::Tensor> part;
                char name[64];
                std::snprintf(name, sizeof name, "model-%05zu-of-00003.safetensors", i + 1);
                for (size_t k = i; k < tensors.size(); k += 3) {
                    part.push_back(tensors[k]);
                    index += (index.back() == '{' ? "" : ",") + quote(tensors[k].name) + ":" +
                             quote(name);
                }
                if (!sttest::write(dir + "/" + name, part)) return "cannot write";
            }
            return writeText(dir + "/model.safetensors.index.json", index + "}}") ? ""
                                                                                  : "cannot write";
        }
        case Layout::PytorchBin:
        case Layout::PytorchShards: {
            const std::string m = dir + "/../manifest.json", blob = dir + "/../manifest.blob";
            if (!pttest::writeManifest(m, blob, tensors)) return "cannot write the manifest";
            qel::testing::ProcessResult r =
                layout == Layout::PytorchBin
                    ? pttest::runTorch({"blob", m, dir + "/pytorch_model.bin"})
                    : pttest::runTorch({"shards", m, dir, "2"});
            fs::remove(m);
            fs::remove(blob);
            return r.code == 0 ? "" : "torch: " + r.err;
        }
    }
    return "unknown layout";
}

}  // namespace hftest
