// A Llama-family model written as GGUF the way the ecosystem's converters write llama files
// (attn_q / attn_k rows in adjacent-pair rotary order), converted with `qel convert` and run
// with `qel run`: the greedy text equals that of the same weights written directly.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "fixtures.h"
#include "gguf_builder.h"
#include "process.h"
#include "qor/container/qel2_reader.h"
#include "qor/container/qel_loader.h"
#include "temp_dir.h"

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
    qel::testing::ProcessResult qel(std::vector<std::string> args) {
        args.insert(args.begin(), QEL_EXE);
        return qel::testing::runProcess(
            args, {{"QEL_PLUGIN_PATH", dir.path() + "/plugins"}, {"HOME", dir.path()}}, "");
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
    b.str("general.architecture", "llama").str("general.name", "tiny-llama-test");
    b.u32("llama.block_count", o.layers).u32("llama.embedding_length", o.hidden);
    b.u32("llama.attention.head_count", o.heads).u32("llama.attention.head_count_kv", o.kvHeads);
    b.u32("llama.feed_forward_length", o.ffn).u32("llama.context_length", o.ctx);
    b.f32("llama.rope.freq_base", o.ropeTheta);
    b.f32("llama.attention.layer_norm_rms_epsilon", o.rmsEps);
    const qor::TokenizerData& t = l.tokenizer();
    ASSERT_EQ(t.tokens.size(), 32000u);
    b.strs("tokenizer.ggml.tokens", t.tokens);
    if (!t.scores.empty()) b.f32s("tokenizer.ggml.scores", t.scores);
    if (!t.tokenTypes.empty()) b.i32s("tokenizer.ggml.token_type", t.tokenTypes);
    if (!t.merges.empty()) b.strs("tokenizer.ggml.merges", t.merges);
    if (t.bosId >= 0) b.u32("tokenizer.ggml.bos_token_id", uint32_t(t.bosId));
    if (t.eosId >= 0) b.u32("tokenizer.ggml.eos_token_id", uint32_t(t.eosId));
    if (t.unkId >= 0) b.u32("tokenizer.ggml.unknown_token_id", uint32_t(t.unkId));
    if (t.padId >= 0) b.u32("tokenizer.ggml.padding_token_id", uint32_t(t.padId));
    b.meta("tokenizer.ggml.add_bos_token", 7, Bytes().u8(t.addBos ? 1 : 0));
    bool sawF16 = false, sawQ4K = false, sawQ6K = false;
    for (size_t i = 0; i < l.tensorCount(); ++i) {
        const qor::TensorView& v = *l.tensorView(i);
        sawF16 |= v.dtype == qor::DType::F16;
        sawQ4K |= v.dtype == qor::DType::Q4_K;
        sawQ6K |= v.dtype == qor::DType::Q6_K;
        std::vector<uint64_t> dims(v.shape, v.shape + v.ndim);
        const bool q = v.name.find(".attn_q.weight") != std::string::npos;
        const bool k = v.name.find(".attn_k.weight") != std::string::npos;
        const uint8_t* p = static_cast<const uint8_t*>(v.data);
        b.tensor(v.name, ggufType(v.dtype), dims,
                 q || k ? toAdjacentPairs(v, q ? o.heads : o.kvHeads)
                        : std::vector<uint8_t>(p, p + v.size));
    }
    EXPECT_TRUE(sawF16 && sawQ4K && sawQ6K);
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

}  // namespace
