// A Llama-family model written as GGUF the way the ecosystem's converters write llama files
// (attn_q / attn_k rows in adjacent-pair rotary order), converted with `qel convert` and run
// with `qel run`: the greedy text equals that of the same weights written directly, and a
// SentencePiece vocabulary encodes the prompt by its scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "fixtures.h"
#include "llama_gguf.h"
#include "process.h"
#include "qel_sandbox.h"
#include "qor/container/qel2_reader.h"
#include "qor/container/qel_loader.h"
#include "temp_dir.h"
#include "text_fixtures.h"

namespace {

using gguftest::addLlamaHeader;
using gguftest::addLlamaTensors;
using gguftest::addTokenizer;
using gguftest::Builder;

class GgufEndToEnd : public ::testing::Test, protected qel::testing::GgufSandbox {};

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
                            " tensors total)\n  runtime: llama-cpu (conf 40, arch llama)\n");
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

// What qel convert cannot make into a container qel opens is refused in one line, exit 1, and
// leaves no file: a WordPiece vocabulary, and a block tensor whose rows are not whole blocks.
TEST_F(GgufEndToEnd, ConvertRefusesWhatQelCannotOpenOrRun) {
    const struct {
        const char* name;
        std::function<void(Builder&)> add;
        const char* says;
    } rows[] = {
        {"WordPiece",
         [](Builder& b) {
             b.strs("tokenizer.ggml.tokens", {"[UNK]", "a", "##b"});
             b.str("tokenizer.ggml.model", "bert");
             b.tensor("w.weight", 0, {2}, std::vector<uint8_t>(8, 0));
         },
         "unsupported tokenizer model \"bert\""},
        {"Q2_K rows of 4000",
         [](Builder& b) { b.tensor("w.q2k", 10, {4000}, std::vector<uint8_t>(16 * 84, 0)); },
         "tensor w.q2k has rows of 4000 elements"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Builder b;
        r.add(b);
        const std::string gguf = dir.file("bad.gguf"), out = dir.file("bad.qel");
        ASSERT_TRUE(qel::fixtures::writeFile(gguf, b.build()));
        auto conv = qel({"convert", gguf, out});
        EXPECT_EQ(conv.code, 1);
        EXPECT_NE(conv.err.find(r.says), std::string::npos) << conv.err;
        EXPECT_EQ(std::count(conv.err.begin(), conv.err.end(), '\n'), 1) << conv.err;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
    }
}

}  // namespace
