// A Llama-family model written as GGUF the way the ecosystem's converters write llama files
// (attn_q / attn_k rows in adjacent-pair rotary order), converted with `qel convert` and run
// with `qel run`: the greedy text equals that of the same weights written directly, and a
// SentencePiece vocabulary encodes the prompt by its scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "fixtures.h"
#include "gguf_builder.h"
#include "process.h"
#include "qor/container/qel2_reader.h"
#include "qor/container/qel_loader.h"
#include "temp_dir.h"
#include "text_fixtures.h"

namespace {

using gguftest::Builder;
using gguftest::Bytes;

uint32_t ggufType(qor::DType t) {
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
std::vector<uint8_t> toAdjacentPairs(const qor::TensorView& v, uint64_t heads) {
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
void addLlamaHeader(Builder& b, const qel::fixtures::TinyLlamaOptions& o) {
    b.str("general.architecture", "llama").str("general.name", "tiny-llama-test");
    b.u32("llama.block_count", o.layers).u32("llama.embedding_length", o.hidden);
    b.u32("llama.attention.head_count", o.heads).u32("llama.attention.head_count_kv", o.kvHeads);
    b.u32("llama.feed_forward_length", o.ffn).u32("llama.context_length", o.ctx);
    b.f32("llama.rope.freq_base", o.ropeTheta);
    b.f32("llama.attention.layer_norm_rms_epsilon", o.rmsEps);
}

// The tokenizer items of a GGUF.
void addTokenizer(Builder& b, const qor::TokenizerData& t) {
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
std::set<qor::DType> addLlamaTensors(Builder& b, const qor::QELLoader& l,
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

class GgufEndToEnd : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    void SetUp() override {
        std::filesystem::create_directories(dir.path() + "/plugins");
        for (const char* p :
             {"libqel_runtime_llama_cpu.so", "libqel_importer_gguf.so", "libqel_format_qel2.so"})
            std::filesystem::create_symlink(std::string(QEL_PLUGIN_DIR) + "/" + p,
                                            dir.path() + "/plugins/" + p);
    }
    qel::testing::ProcessResult qel(std::vector<std::string> args,
                                    std::map<std::string, std::optional<std::string>> env = {}) {
        args.insert(args.begin(), QEL_EXE);
        env["QEL_PLUGIN_PATH"] = dir.path() + "/plugins";
        env["HOME"] = dir.path();
        return qel::testing::runProcess(args, env, "");
    }
};

TEST_F(GgufEndToEnd, ConvertedLlamaGeneratesTheSameText) {
    qel::fixtures::TinyLlamaOptions o;
    o.hidden = 256;
    o.layers = 1;
    o.heads = 4;
    o.kvHeads = 2;
    o.ffn = 256;
    o.syntheticVocab = 32000;
    o.matrixType = uint16_t(qor::DType::Q4_K);
    o.embedType = uint16_t(qor::DType::F16);
    o.outputType = uint16_t(qor::DType::Q6_K);
    const std::string ref = dir.file("ref.qel"), gguf = dir.file("tiny.gguf"),
                      out = dir.file("out.qel");
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(ref, o).ok());

    qor::QELLoader l;
    ASSERT_TRUE(l.open(ref.c_str()).ok());
    Builder b;
    addLlamaHeader(b, o);
    ASSERT_EQ(l.tokenizer().tokens.size(), 32000u);
    addTokenizer(b, l.tokenizer());
    const std::set<qor::DType> types = addLlamaTensors(b, l, o);
    EXPECT_TRUE(types.count(qor::DType::F16) && types.count(qor::DType::Q4_K) &&
                types.count(qor::DType::Q6_K));
    ASSERT_TRUE(qel::fixtures::writeFile(gguf, b.build()));
    l.close();

    auto conv = qel({"convert", gguf, out});
    ASSERT_EQ(conv.code, 0) << conv.err;
    EXPECT_NE(conv.out.find("importer : gguf (gguf)"), std::string::npos) << conv.out;
    EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(out + ".deq"));

    // qel info describes the converted container as written: its tensor index, in order.
    auto info = qel({"info", out});
    ASSERT_EQ(info.code, 0) << info.err;
    qor::QEL2Reader r;
    ASSERT_TRUE(r.open(out.c_str()).ok());
    EXPECT_EQ(r.tensorCount(), 2u + 9u * o.layers + 1u);
    std::string table;
    for (uint32_t i = 0; i < 8; ++i) {
        const qor::qel2::TensorEntry& e = r.tensors()[i];
        table += "  tensor[" + std::to_string(i) + "] " + e.name +
                 " dtype=" + std::to_string(e.dtype) + " ndim=" + std::to_string(e.ndim) +
                 " size=" + std::to_string(e.size) + "\n";
    }
    EXPECT_EQ(info.out, "QEL model: " + out + "\n  version 2 | sections " +
                            std::to_string(r.sectionCount()) + " | tensors " +
                            std::to_string(r.tensorCount()) + " | size " +
                            std::to_string(std::filesystem::file_size(out)) + " bytes\n" + table +
                            "  ... (" + std::to_string(r.tensorCount()) +
                            " tensors total)\n  runtime: llama-cpu (conf 40, arch any)\n");
    EXPECT_NE(table.find(" dtype=5 "), std::string::npos) << "Q4_K matrices: " << table;

    auto want = qel({"run", ref, "-p", "the cat", "-n", "12", "--temp", "0"});
    auto got = qel({"run", out, "-p", "the cat", "-n", "12", "--temp", "0"});
    ASSERT_EQ(want.code, 0) << want.err;
    ASSERT_EQ(got.code, 0) << got.err;
    EXPECT_GT(want.out.size(), 1u);
    EXPECT_EQ(got.out, want.out);
}

TEST_F(GgufEndToEnd, SentencePieceVocabularyEncodesThePromptByScore) {
    // A llama tokenizer with scores and no merges; the file leaves the space prefix at its
    // default (on).
    const qor::TokenizerData sp = qel::fixtures::smallSentencePieceVocab();
    qel::fixtures::TinyLlamaOptions o;
    o.vocab = uint32_t(sp.tokens.size());
    const std::string ref = dir.file("ref.qel"), gguf = dir.file("sp.gguf"),
                      out = dir.file("sp.qel");
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(ref, o).ok());
    qor::QELLoader l;
    ASSERT_TRUE(l.open(ref.c_str()).ok());
    Builder b;
    addLlamaHeader(b, o);
    b.str("tokenizer.ggml.model", "llama");
    addTokenizer(b, sp);
    addLlamaTensors(b, l, o);
    ASSERT_TRUE(qel::fixtures::writeFile(gguf, b.build()));
    l.close();
    auto conv = qel({"convert", gguf, out});
    ASSERT_EQ(conv.code, 0) << conv.err;

    // BOS, the prefix marker joined into the first word, two line feeds joined (the leftmost
    // pair of three), the third as its byte piece, and a character that is no piece as one byte
    // piece per UTF-8 byte (<0xHH> is id 3 + HH).
    auto id = [&](const std::string& text) {
        return std::to_string(std::find(sp.tokens.begin(), sp.tokens.end(), text) -
                              sp.tokens.begin());
    };
    const std::string m = "\xE2\x96\x81";
    const std::string want = "  [prompt] ids=1 " + id(m + "Hello") + " " + id(m + "world") + " " +
                             id("\n\n") + " " + std::to_string(3 + 0x0A) + " " +
                             std::to_string(3 + 0xC3) + " " + std::to_string(3 + 0xA9) + "\n";
    auto run = qel({"run", out, "-p", "Hello world\n\n\n\xC3\xA9", "-n", "2", "--temp", "0"},
                   {{"QOR_PROMPT_IDS", ""}});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find(want), std::string::npos) << run.err;
}

}  // namespace
