// Configuration from metadata, weight binding, turn formats, description and family detection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "fixtures.h"
#include "qor/container/arch_table.h"
#include "qor/container/qel2_writer.h"
#include "qor/llama/chat_template.h"
#include "qor/llama/llama_runtime.h"
#include "qor/llama/model_check.h"
#include "qor/llama/model_detect.h"
#include "temp_dir.h"
#include "text_fixtures.h"

namespace {

using namespace qor::qel2;

// A small consistent model: hidden 8, 2 heads of 4, 1 key/value head, ffn 16, 2 layers,
// vocabulary 4. `edit` may change the tensor list before it is written.
struct Spec {
    std::string name;
    uint16_t dtype;
    std::vector<uint64_t> shape;
};

struct Builder {
    std::function<void(qor::QEL2Writer&)> meta = [](qor::QEL2Writer& w) {
        w.addMetaU32("llama.block_count", 2);
        w.addMetaU32("llama.embedding_length", 8);
        w.addMetaU32("llama.attention.head_count", 2);
        w.addMetaU32("llama.attention.head_count_kv", 1);
        w.addMetaU32("llama.feed_forward_length", 16);
    };
    std::function<void(std::vector<Spec>&)> edit = [](std::vector<Spec>&) {};
    uint32_t headerVocab = 4;

    void write(const std::string& path) {
        std::vector<Spec> t = {{"token_embd.weight", uint16_t(qor::DType::F32), {8, 4}},
                               {"output_norm.weight", uint16_t(qor::DType::F32), {8}}};
        for (int l = 0; l < 2; ++l) {
            const std::string p = "blk." + std::to_string(l) + ".";
            for (auto& s :
                 std::vector<Spec>{{p + "attn_q.weight", uint16_t(qor::DType::F32), {8, 8}},
                                   {p + "attn_k.weight", uint16_t(qor::DType::F32), {8, 4}},
                                   {p + "attn_v.weight", uint16_t(qor::DType::F32), {8, 4}},
                                   {p + "attn_output.weight", uint16_t(qor::DType::F32), {8, 8}},
                                   {p + "ffn_gate.weight", uint16_t(qor::DType::F32), {8, 16}},
                                   {p + "ffn_up.weight", uint16_t(qor::DType::F32), {8, 16}},
                                   {p + "ffn_down.weight", uint16_t(qor::DType::F32), {16, 8}},
                                   {p + "attn_norm.weight", uint16_t(qor::DType::F32), {8}},
                                   {p + "ffn_norm.weight", uint16_t(qor::DType::F32), {8}}})
                t.push_back(s);
        }
        edit(t);
        qor::QEL2Writer w;
        w.setModelInfo(0, 8, 2, headerVocab);
        meta(w);
        qor::TokenizerData tok;
        tok.tokens = {"a", "b", "c", "d"};
        w.setTokenizer(tok);
        for (const Spec& s : t) {
            uint64_t n = 1;
            for (uint64_t d : s.shape) n *= d;
            uint64_t bytes = 0;
            if (!qor::tensorBytes(s.dtype, s.shape.data(), uint16_t(s.shape.size()), &bytes))
                bytes = n * 4;
            std::vector<uint8_t> data(bytes, 0);
            for (size_t i = 0; i < data.size(); i += 4) data[i + 2] = 0x80, data[i + 3] = 0x3F;
            ASSERT_TRUE(w.addTensor(s.name.c_str(), s.dtype, s.shape.data(),
                                    uint16_t(s.shape.size()), data.data(), data.size())
                            .ok());
        }
        ASSERT_TRUE(w.write(path.c_str()).ok());
    }
};

class RuntimeTest : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    std::string path = dir.file("m.qel");
    qor::QELLoader loader;
    qor::LlamaRuntime rt;

    qor::Status load(Builder b) {
        b.write(path);
        EXPECT_TRUE(loader.open(path.c_str()).ok());
        return rt.load(loader);
    }
};

TEST_F(RuntimeTest, ConfigFromMetadata) {
    struct Row {
        const char* name;
        std::function<void(qor::QEL2Writer&)> meta;
        uint32_t headerVocab;
        std::function<void(const qor::LlamaConfig&)> check;
        bool fullKv = false;  // key/value matrices for as many heads as queries
    } rows[] = {
        {"shared keys only",
         [](qor::QEL2Writer& w) {
             w.addMetaU64("model.num_layers", 2);
             w.addMetaU64("model.hidden_size", 8);
             w.addMetaU64("model.num_heads", 2);
             w.addMetaU64("model.intermediate_size", 16);
         },
         4,
         [](const qor::LlamaConfig& c) {
             EXPECT_EQ(c.layers, 2u);
             EXPECT_EQ(c.kvHeads, 2u) << "key/value heads default to the heads";
             EXPECT_EQ(c.ctx, 4096u);
             EXPECT_EQ(c.slidingWindow, 0u);
             EXPECT_EQ(c.ropeTheta, 10000.0f);
             EXPECT_EQ(c.rmsEps, 1e-5f);
         },
         true},
        {"family keys win over shared ones; each family's own key is found",
         [](qor::QEL2Writer& w) {
             w.addMetaU32("llama.block_count", 0);
             w.addMetaU32("qwen2.block_count", 2);
             w.addMetaU64("model.num_layers", 7);
             w.addMetaU32("mistral.embedding_length", 8);
             w.addMetaU64("model.hidden_size", 99);
             w.addMetaU32("qwen2.attention.head_count", 2);
             w.addMetaU32("qwen2.attention.head_count_kv", 1);
             w.addMetaU32("mistral.feed_forward_length", 16);
             w.addMetaU32("mistral.attention.sliding_window", 3);
             w.addMetaF32("qwen2.rope.freq_base", 500000.0f);
         },
         4,
         [](const qor::LlamaConfig& c) {
             EXPECT_EQ(c.layers, 2u);
             EXPECT_EQ(c.hidden, 8u);
             EXPECT_EQ(c.kvHeads, 1u);
             EXPECT_EQ(c.slidingWindow, 3u);
             EXPECT_EQ(c.ropeTheta, 500000.0f);
         }},
        {"context 4096 falls through to the shared key; eps of 0 gives 1e-6; U64 family key "
         "ignored",
         [](qor::QEL2Writer& w) {
             w.addMetaU64("llama.block_count", 9);
             w.addMetaU64("model.num_layers", 2);
             w.addMetaU32("llama.embedding_length", 8);
             w.addMetaU32("llama.attention.head_count", 2);
             w.addMetaU32("llama.attention.head_count_kv", 1);
             w.addMetaU32("llama.feed_forward_length", 16);
             w.addMetaU32("llama.context_length", 4096);
             w.addMetaU64("model.context_length", 8192);
             w.addMetaF32("llama.attention.layer_norm_rms_epsilon", 0.0f);
             w.addMetaF32("llama.rope.freq_base", 0.0f);
         },
         4,
         [](const qor::LlamaConfig& c) {
             EXPECT_EQ(c.layers, 2u);
             EXPECT_EQ(c.ctx, 8192u);
             EXPECT_EQ(c.rmsEps, 1e-6f);
             EXPECT_EQ(c.ropeTheta, 10000.0f);
         }},
        {"vocabulary from metadata when the header has none",
         [](qor::QEL2Writer& w) {
             w.addMetaU32("llama.block_count", 2);
             w.addMetaU32("llama.embedding_length", 8);
             w.addMetaU32("llama.attention.head_count", 2);
             w.addMetaU32("llama.attention.head_count_kv", 1);
             w.addMetaU32("llama.feed_forward_length", 16);
             w.addMetaU32("llama.context_length", 2048);
             w.addMetaU64("model.context_length", 8192);
             w.addMetaU32("model.vocab_size", 4);
         },
         0,
         [](const qor::LlamaConfig& c) {
             EXPECT_EQ(c.vocab, 4u);
             EXPECT_EQ(c.ctx, 2048u);
         }},
    };
    for (const Row& r : rows) {
        Builder b;
        b.meta = r.meta;
        b.headerVocab = r.headerVocab;
        if (r.fullKv)
            b.edit = [](std::vector<Spec>& t) {
                for (Spec& s : t)
                    if (s.name.find("attn_k.") != std::string::npos ||
                        s.name.find("attn_v.") != std::string::npos)
                        s.shape = {8, 8};
            };
        qor::Status st = load(b);
        ASSERT_TRUE(st.ok()) << r.name << ": " << st.message();
        r.check(rt.config());
    }
    Builder none;
    none.meta = [](qor::QEL2Writer& w) { w.addMetaU32("llama.block_count", 2); };
    EXPECT_STREQ(load(none).message(),
                 "runtime: incomplete model config in META (need layer/hidden/head/ffn/vocab "
                 "dims)");
}

TEST_F(RuntimeTest, KvTokensAndContextOverride) {
    setenv("QOR_KV_TOKENS", "512", 1);
    ASSERT_TRUE(load(Builder()).ok());
    EXPECT_EQ(rt.config().ctx, 512u);
    for (const char* v : {"0", "-3", "abc"}) {
        setenv("QOR_KV_TOKENS", v, 1);
        ASSERT_TRUE(rt.load(loader).ok());
        EXPECT_EQ(rt.config().ctx, 4096u) << v;
    }
    unsetenv("QOR_KV_TOKENS");
    ASSERT_TRUE(rt.loadCtx(loader, 0, 100).ok());
    EXPECT_EQ(rt.config().ctx, 100u) << "a requested context length replaces the metadata's";
    ASSERT_TRUE(rt.loadCtx(loader, 64, 100).ok());
    EXPECT_EQ(rt.config().ctx, 64u);
    EXPECT_EQ(rt.describe(), "Llama 2L h8 v4 ctx64");
}

// The key/value cache must fit its budget: a context asked for fails with a message, a default
// one is lowered to what fits. The model here needs 64 bytes per token (2 layers, 1 head of 4).
TEST_F(RuntimeTest, ContextWithinTheMemoryBudget) {
    ASSERT_TRUE(load(Builder()).ok());
    EXPECT_EQ(rt.kvBytesPerToken(), 64u);
    struct Row {
        uint64_t override, bytes;
        bool shrink;
        uint64_t ctx;  // 0: the load fails
    } rows[] = {
        {0, 64 * 4096, false, 4096},   {0, 64 * 1000, true, 768}, {0, 64 * 255, true, 255},
        {0, 64 * 4095, false, 0},      {0, 63, true, 0},          {100, 64 * 100, false, 100},
        {100000, 64 * 1000, false, 0}, {0, 0, false, 4096},
    };
    for (const Row& r : rows) {
        qor::KvBudget b;
        b.bytes = r.bytes;
        b.shrink = r.shrink;
        qor::Status st = rt.loadCtx(loader, 0, r.override, &b);
        EXPECT_EQ(st.ok(), r.ctx != 0) << r.bytes << ": " << st.message();
        EXPECT_EQ(b.exceeded, r.ctx == 0) << r.bytes;
        EXPECT_EQ(rt.modelContext(), 4096u);
        if (r.ctx) {
            EXPECT_EQ(rt.config().ctx, r.ctx) << r.bytes;
        }
    }
    qor::KvBudget b;
    b.bytes = 64 * 1000;
    EXPECT_STREQ(rt.loadCtx(loader, 0, 100000, &b).message(),
                 "runtime: a context of 100000 tokens needs 6.1 MiB for its key/value cache, but "
                 "only 62.5 KiB of memory is free for it");
    // The budget applies after the caps: a capped context that fits loads.
    b.bytes = 64 * 512;
    EXPECT_TRUE(rt.loadCtx(loader, 512, 0, &b).ok());
    EXPECT_EQ(rt.config().ctx, 512u);
}

TEST_F(RuntimeTest, BindingErrors) {
    auto drop = [](const std::string& name) {
        return [name](std::vector<Spec>& t) {
            for (size_t i = 0; i < t.size(); ++i)
                if (t[i].name == name) t.erase(t.begin() + long(i));
        };
    };
    auto retype = [](const std::string& name, uint16_t dtype, std::vector<uint64_t> shape) {
        return [=](std::vector<Spec>& t) {
            for (Spec& s : t)
                if (s.name == name) s.dtype = dtype, s.shape = shape;
        };
    };
    struct Row {
        std::function<void(std::vector<Spec>&)> edit;
        const char* message;
    } rows[] = {
        {drop("token_embd.weight"), "runtime: missing token_embd/output_norm"},
        {drop("output_norm.weight"), "runtime: missing token_embd/output_norm"},
        {retype("token_embd.weight", uint16_t(qor::DType::Q4_K), {256, 4}),
         "runtime: token_embd.weight of type Q4_K has rows of 8 elements, not whole blocks of 256"},
        {drop("blk.0.attn_q.weight"), "runtime: missing blk.0.attn_q.weight"},
        {retype("blk.0.attn_q.weight", uint16_t(qor::DType::F32), {64}),
         "runtime: missing blk.0.attn_q.weight"},
        {retype("blk.0.attn_q.weight", uint16_t(qor::DType::F32), {8, 1}),
         "runtime: cannot infer head_dim"},
        {retype("blk.0.attn_q.weight", uint16_t(qor::DType::F32), {8, 9}),
         "runtime: blk.0.attn_q.weight has 9 rows, not a multiple of 2 heads"},
        {drop("blk.1.ffn_up.weight"), "runtime: missing blk.1.ffn_up.weight"},
        {retype("blk.1.attn_k.weight", uint16_t(qor::DType::Q8_0), {32, 4}),
         "runtime: blk.1.attn_k.weight of type Q8_0 has rows of 8 elements, not whole blocks of "
         "32"},
        {drop("blk.1.ffn_norm.weight"), "runtime: missing norms for layer 1"},
        {retype("blk.0.ffn_down.weight", uint16_t(qor::DType::F32), {16, 4}),
         "runtime: blk.0.ffn_down.weight is smaller than its shape in the model config"},
        {retype("output_norm.weight", uint16_t(qor::DType::F32), {4}),
         "runtime: output_norm.weight is shorter than hidden"},
    };
    for (const Row& r : rows) {
        Builder b;
        b.edit = r.edit;
        EXPECT_STREQ(load(b).message(), r.message);
    }
}

// Settings that lie about the tensors present are refused before any per-layer work: a load
// of such a model ends at once with a message, however large the stated sizes.
TEST_F(RuntimeTest, LyingSizesAreRefusedBeforeAnyLayerIsBound) {
    auto sizes = [](uint64_t layers, uint32_t hidden, uint32_t ffn) {
        return [=](qor::QEL2Writer& w) {
            w.addMetaU64("model.num_layers", layers);
            w.addMetaU32("llama.embedding_length", hidden);
            w.addMetaU32("llama.attention.head_count", 2);
            w.addMetaU32("llama.attention.head_count_kv", 1);
            w.addMetaU32("llama.feed_forward_length", ffn);
        };
    };
    const std::string noLayers = "but its tensors do not hold them (20 tensors)";
    struct Row {
        const char* name;
        std::function<void(qor::QEL2Writer&)> meta;
        uint32_t headerVocab;
        std::string message;  // a part of it
    } rows[] = {
        {"a negative count read as unsigned", sizes(uint64_t(-5), 8, 16), 4,
         "runtime: the model states 18446744073709551611 layers, " + noLayers},
        {"a count past 32 bits", sizes(4294967297ull, 8, 16), 4,
         "runtime: the model states 4294967297 layers, " + noLayers},
        {"a hundred million", sizes(100000000, 8, 16), 4,
         "runtime: the model states 100000000 layers, " + noLayers},
        {"three layers of two", sizes(3, 8, 16), 4,
         "runtime: the model states 3 layers, " + noLayers},
        {"a vocabulary the embedding lacks", sizes(2, 8, 16), 5,
         "runtime: vocabulary of 5 disagrees with token_embd.weight of 4 rows"},
        {"a feed-forward size beyond the file", sizes(2, 8, 0x40000000), 4,
         "exceed what the file holds"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Builder b;
        b.meta = r.meta;
        b.headerVocab = r.headerVocab;
        const qor::Status st = load(b);
        EXPECT_FALSE(st.ok());
        EXPECT_NE(std::string(st.message()).find(r.message), std::string::npos) << st.message();
    }
}

TEST_F(RuntimeTest, HalfNormsAndTiedOutput) {
    Builder b;
    b.edit = [](std::vector<Spec>& t) {
        for (Spec& s : t)
            if (s.name.find("norm") != std::string::npos) s.dtype = uint16_t(qor::DType::F16);
        t.push_back({"blk.0.attn_q.bias", uint16_t(qor::DType::F16), {8}});
        t.push_back({"blk.0.attn_k.bias", uint16_t(qor::DType::BF16), {4}});
        t.push_back(
            {"blk.1.attn_k.bias", uint16_t(qor::DType::F32), {4}});  // no query bias: nothing bound
    };
    ASSERT_TRUE(load(b).ok());
    const qor::LlamaWeights& w = rt.weights();
    EXPECT_EQ(w.output, nullptr) << "no output matrix: tied to the embedding";
    EXPECT_TRUE(rt.config().hasBias);
    ASSERT_NE(w.layers[0].bq, nullptr);
    EXPECT_NE(w.layers[0].bk, nullptr);
    EXPECT_EQ(w.layers[0].bv, nullptr);
    EXPECT_EQ(w.layers[1].bk, nullptr);
    // The fill pattern repeats every four bytes, so every other half-precision value is equal.
    EXPECT_EQ(w.outputNorm[0], w.outputNorm[2]);
    EXPECT_EQ(rt.config().headDim, 4u);
    ASSERT_TRUE(rt.prefill({1, 2}).ok()) << "runs on the bound views";
}

TEST(FamilyTurns, Formats) {
    using F = qor::TurnFormat;
    const std::vector<std::string> plainVocab = {"<unk>", "<s>", "</s>"};
    std::vector<std::string> chatVocab = plainVocab;
    for (const char* m :
         {"<|im_start|>", "<|im_end|>", "<|start_header_id|>", "<|end_header_id|>", "<|eot_id|>"})
        chatVocab.push_back(m);
    const std::string header =
        "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|><|start_header_id|>assistant<|"
        "end_header_id|>\n\n";
    const std::string marker = "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n";
    struct Row {
        const char* arch;  // the container's family ("" for none)
        const char* tmpl;
        bool chatMarkers;  // the vocabulary has the turn-marker and header tokens
        bool first;
        int8_t addBos;  // the model's BOS rule
        F format;
        std::string text;
        int stop;
        bool unknown = false;
    } rows[] = {
        // A template names its format; the first rule that matches wins.
        {"", "x <|user|> im_start", true, true, -1, F::UserTag, "<|user|>\nHi</s><|assistant|>\n",
         2},
        {"", "im_start [INST]", true, true, -1, F::TurnMarker, marker, 4},
        {"", "{{ bos_token }}some instruction", false, true, -1, F::Bracket, "[INST] Hi [/INST]",
         2},
        {"", "[INST]", false, true, 0, F::Bracket, "<s>[INST] Hi [/INST]", 2},
        {"", "[INST]", false, false, 0, F::Bracket, "[INST] Hi [/INST]", 2},
        {"", "<|start_header_id|>", true, false, -1, F::Header, header, 7},
        // Markers the vocabulary lacks are never used.
        {"llama", "im_start", false, true, -1, F::Plain, "User: Hi\nAssistant:", 2},
        {"", "<|start_header_id|>", false, false, -1, F::Plain, "\nUser: Hi\nAssistant:", 2},
        // A template of no known format: plain turns and a notice.
        {"qwen2", "<start_of_turn>{{ role }}", true, true, -1, F::Plain, "User: Hi\nAssistant:", 2,
         true},
        // Without a template, the family's format when the vocabulary has its markers.
        {"qwen2", "", true, true, -1, F::TurnMarker, marker, 4},
        {"llama", "", true, true, -1, F::Header, header, 7},
        {"mistral", "", false, true, 1, F::Bracket, "[INST] Hi [/INST]", 2},
        {"", "", true, true, -1, F::Header, header, 7},
        {"llama", "", false, true, -1, F::Plain, "User: Hi\nAssistant:", 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.arch) + " / " + r.tmpl);
        qor::TokenizerData d;
        d.tokens = r.chatMarkers ? chatVocab : plainVocab;
        d.bosId = 1;
        d.eosId = 2;
        d.chatTemplate = r.tmpl;
        qor::TokenizerModel m;
        m.addBos = r.addBos;
        qor::Tokenizer tok;
        ASSERT_TRUE(tok.load(d, m).ok());
        const qor::ArchRow* row = *r.arch ? qor::findArch(r.arch) : nullptr;
        bool unknown = !r.unknown;
        const qor::TurnFormat f = qor::chooseTurnFormat(row, tok, &unknown);
        EXPECT_EQ(int(f), int(r.format));
        EXPECT_EQ(unknown, r.unknown);
        std::string out;
        int stop = -9;
        qor::formatTurnText(f, tok, "Hi", r.first, out, stop);
        EXPECT_EQ(out, r.text);
        EXPECT_EQ(stop, r.stop);
    }
    qor::TokenizerData d;
    d.tokens = plainVocab;
    d.chatTemplate = "<|user|>";
    d.eosId = -1;
    qor::Tokenizer tok;
    ASSERT_TRUE(tok.load(d).ok());
    std::string out;
    int stop = 0;
    qor::LlamaRuntime rt;
    rt.formatTurn(tok, "Hi", true, out, stop);
    EXPECT_EQ(out.size(), 25u);
    EXPECT_EQ(stop, -1);
    EXPECT_EQ(rt.turnNotice(tok), "");
    d.chatTemplate = "{{ unknown }}";
    ASSERT_TRUE(tok.load(d).ok());
    EXPECT_NE(rt.turnNotice(tok).find("matches no built-in turn format"), std::string::npos);
}

// The system message opens the first turn in each format's own markers, and only the first.
TEST(FamilyTurns, SystemMessage) {
    using F = qor::TurnFormat;
    qor::TokenizerData d;
    d.tokens = {"<unk>", "<s>", "</s>"};
    d.bosId = 1;
    d.eosId = 2;
    qor::Tokenizer tok;
    ASSERT_TRUE(tok.load(d).ok());
    const struct {
        F format;
        std::string text;
    } rows[] = {
        {F::UserTag, "<|system|>\nS</s><|user|>\nHi</s><|assistant|>\n"},
        {F::TurnMarker,
         "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>"
         "assistant\n"},
        {F::Bracket, "[INST] <<SYS>>\nS\n<</SYS>>\n\nHi [/INST]"},
        {F::Header,
         "<|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|><|start_header_id|>user<|end_"
         "header_id|>\n\nHi<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n"},
        {F::Plain, "System: S\nUser: Hi\nAssistant:"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.format));
        std::string first, later, plain;
        int stop = 0;
        qor::formatTurnText(r.format, tok, "Hi", true, first, stop, "S");
        EXPECT_EQ(first, r.text);
        qor::formatTurnText(r.format, tok, "Hi", false, later, stop, "S");
        qor::formatTurnText(r.format, tok, "Hi", false, plain, stop);
        EXPECT_EQ(later, plain) << "a later turn has no system message";
    }
    qor::LlamaRuntime rt;
    rt.setSystemPrompt("S");
    std::string out;
    int stop = 0;
    ASSERT_TRUE(rt.formatTurn(tok, "Hi", true, out, stop).ok());
    EXPECT_EQ(out, "System: S\nUser: Hi\nAssistant:");
}

// A Llama-2 chat template puts the BOS token's text first; the encoded first turn still
// starts with exactly one BOS id, whatever the model's BOS rule and vocabulary.
TEST(FamilyTurns, OneBos) {
    for (bool sentencePiece : {false, true}) {
        for (int8_t addBos : {int8_t(-1), int8_t(0), int8_t(1)}) {
            SCOPED_TRACE(std::string(sentencePiece ? "sentencepiece" : "byte-level") +
                         " add_bos=" + std::to_string(addBos));
            qor::TokenizerData d = sentencePiece ? qel::fixtures::smallSentencePieceVocab()
                                                 : qel::fixtures::byteLevelVocab();
            d.chatTemplate = "{{ bos_token }}[INST] {{ message }} [/INST]";
            qor::TokenizerModel m;
            if (sentencePiece) m.kind = qor::TokenizerKind::SentencePiece;
            m.addBos = addBos;
            qor::Tokenizer tok;
            ASSERT_TRUE(tok.load(d, m).ok());
            ASSERT_GE(tok.bos(), 0);
            std::string text;
            int stop = -1;
            ASSERT_TRUE(qor::LlamaRuntime().formatTurn(tok, "Hi", true, text, stop).ok());
            std::vector<int32_t> ids;
            ASSERT_TRUE(tok.encodeInput(text, ids, true, false).ok());
            ASSERT_FALSE(ids.empty());
            EXPECT_EQ(ids[0], tok.bos());
            EXPECT_EQ(std::count(ids.begin(), ids.end(), tok.bos()), 1);
        }
    }
}

TEST(Describe, Families) {
    EXPECT_EQ(qor::LlamaRuntime().describe(), "Llama 0L h0 v0 ctx4096");
    for (int v : {6, 7, 255}) EXPECT_STREQ(qor::archName(qor::ModelArch(v)), "Unknown");
}

// Every spelling of a family finds its row; names are matched whole and case-sensitively.
TEST(ArchTable, Lookups) {
    const struct {
        const char* name;
        const char* row;  // nullptr: not in the table
        qor::ArchRuntime runtime;
        const char* prefix;
    } rows[] = {
        {"llama", "llama", qor::ArchRuntime::Llama, "llama"},
        {"LlamaForCausalLM", "llama", qor::ArchRuntime::Llama, "llama"},
        {"llama2", "llama", qor::ArchRuntime::Llama, "llama"},
        {"Qwen2ForCausalLM", "qwen2", qor::ArchRuntime::Llama, "qwen2"},
        {"MistralForCausalLM", "mistral", qor::ArchRuntime::Llama, "mistral"},
        {"qwen35", "qwen35", qor::ArchRuntime::Qwen35, "qwen35"},
        {"qwen35moe", "qwen35moe", qor::ArchRuntime::None, "qwen35moe"},
        {"Gemma4ForCausalLM", "gemma4", qor::ArchRuntime::None, "gemma4"},
        {"Llama", nullptr, qor::ArchRuntime::None, nullptr},
        {"qwen3", nullptr, qor::ArchRuntime::None, nullptr},
        {"generic", nullptr, qor::ArchRuntime::None, nullptr},
        {"", nullptr, qor::ArchRuntime::None, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const qor::ArchRow* row = qor::findArch(r.name);
        if (!r.row) {
            EXPECT_EQ(row, nullptr);
            EXPECT_EQ(qor::normalisedArchName(r.name), r.name);
            continue;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->name, r.row);
        EXPECT_EQ(row->runtime, r.runtime);
        EXPECT_STREQ(row->metaPrefix, r.prefix);
        EXPECT_EQ(qor::normalisedArchName(r.name), r.row);
    }
}

// The runtime refuses a container of a family another runtime (or none) runs.
TEST_F(RuntimeTest, RefusesOtherFamilies) {
    for (const char* arch : {"qwen35", "gemma4"}) {
        Builder b;
        b.meta = [arch](qor::QEL2Writer& w) { w.addMetaStr("general.architecture", arch); };
        EXPECT_EQ(std::string(load(b).message()),
                  "runtime: architecture '" + std::string(arch) + "' is not a Llama-family model");
    }
}

// What stops the Llama runtime is named before anything is bound.
TEST_F(RuntimeTest, ModelCheck) {
    auto setShape = [](const char* name, std::vector<uint64_t> shape) {
        return [name, shape](std::vector<Spec>& t) {
            for (Spec& s : t)
                if (s.name == name) s.shape = shape;
        };
    };
    const struct {
        const char* name;
        std::function<void(std::vector<Spec>&)> edit;
        std::function<void(qor::QEL2Writer&)> meta;
        const char* message;  // "" runnable
    } rows[] = {
        {"as built", nullptr, nullptr, ""},
        {"expert weights",
         [](std::vector<Spec>& t) {
             t.push_back({"blk.0.ffn_gate_exps.weight", uint16_t(qor::DType::F32), {8, 16, 2}});
         },
         nullptr,
         "runtime: mixture-of-experts weights (blk.0.ffn_gate_exps.weight) are not supported"},
        {"hidden size", nullptr,
         [](qor::QEL2Writer& w) {
             w.addMetaU32("llama.block_count", 2);
             w.addMetaU32("llama.embedding_length", 16);
             w.addMetaU32("llama.attention.head_count", 2);
             w.addMetaU32("llama.attention.head_count_kv", 1);
             w.addMetaU32("llama.feed_forward_length", 16);
         },
         "runtime: hidden size 16 disagrees with token_embd.weight of width 8"},
        {"key/value heads", nullptr,
         [](qor::QEL2Writer& w) {
             w.addMetaU32("llama.block_count", 2);
             w.addMetaU32("llama.embedding_length", 8);
             w.addMetaU32("llama.attention.head_count", 2);
             w.addMetaU32("llama.attention.head_count_kv", 2);
             w.addMetaU32("llama.feed_forward_length", 16);
         },
         "runtime: blk.0.attn_k.weight has shape [8, 4], expected [8, 8] from the model's "
         "key/value heads"},
        {"shortened projection", setShape("blk.1.ffn_up.weight", {8, 12}), nullptr,
         "runtime: blk.1.ffn_up.weight has shape [8, 12], expected [8, 16] from the model's "
         "feed-forward size"},
        {"missing matrix",
         [](std::vector<Spec>& t) {
             t.erase(
                 std::remove_if(t.begin(), t.end(),
                                [](const Spec& s) { return s.name == "blk.1.ffn_gate.weight"; }),
                 t.end());
         },
         nullptr, "runtime: missing blk.1.ffn_gate.weight"},
        {"another family", nullptr,
         [](qor::QEL2Writer& w) { w.addMetaStr("general.architecture", "qwen35"); },
         "runtime: architecture 'qwen35' is not a Llama-family model"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Builder b;
        if (r.edit) b.edit = r.edit;
        if (r.meta) b.meta = r.meta;
        b.write(path);
        qor::QELLoader l;
        ASSERT_TRUE(l.open(path.c_str()).ok());
        EXPECT_EQ(std::string(qor::checkLlamaModel(l).message()), r.message);
    }
}

TEST(GemmaChat, Formats) {
    using qor::ChatMessage;
    using qor::ChatRole;
    EXPECT_EQ(qor::formatGemmaChat({}, false), "");
    EXPECT_EQ(qor::formatGemmaChat({}, true), "<|turn>model\n");
    EXPECT_EQ(qor::formatGemmaChat({{ChatRole::User, "  Hi\n"}}, true),
              "<|turn>user\nHi\n<turn|>\n<|turn>model\n");
    EXPECT_EQ(qor::formatGemmaChat({{ChatRole::System, "s"}, {ChatRole::Assistant, "a"}}, false),
              "<|turn>system\ns\n<turn|>\n<|turn>model\na\n<turn|>\n");
    EXPECT_EQ(qor::formatGemmaChat({{ChatRole(7), "\t\r\n"}}, false), "<|turn>user\n\n<turn|>\n");
    EXPECT_EQ(qor::formatGemmaChat({{ChatRole::User, "\vx\f"}}, false),
              "<|turn>user\n\vx\f\n<turn|>\n");
}

}  // namespace
