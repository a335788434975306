// The main path: a tiny Llama-family model written by the fixture builder, written again as a
// Hugging Face directory in each weight layout, converted with `qel convert DIR out.qel`, must
// generate exactly the text of the fixture's own container under `qel run --temp 0`.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "hf_dir.h"
#include "process.h"
#include "qel_sandbox.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hftest::Layout;
using qel::fixtures::TinyLlamaOptions;

struct Case {
    const char* label;
    Layout layout;
    hftest::TokenizerStyle style;
    uint16_t matrixType, embedType, normType;
    bool biases;
    uint32_t vocab;  // 0: the byte-level vocabulary's size
};

class HfEndToEnd : public ::testing::TestWithParam<Case>, protected qel::testing::HfSandbox {};

TEST_P(HfEndToEnd, ConvertedDirectoryRunsLikeTheFixture) {
    const Case& c = GetParam();
    TinyLlamaOptions o;
    o.seed = 7;
    o.matrixType = c.matrixType;
    o.embedType = c.embedType;
    o.outputType = c.matrixType;
    o.normType = c.normType;
    o.biases = c.biases;
    o.vocab = c.vocab;
    const std::string fixture = dir.file("fixture.qel"), model = dir.file("model");
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(fixture, o).ok());
    ASSERT_EQ(hftest::writeDir(fixture, o, model, c.layout, c.style), "");

    const std::string out = dir.file("converted.qel");
    qel::testing::ProcessResult r = qel({"convert", model, out});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  importer : hf (hf)\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(out + ".tmp"));

    // The same tokenizer and weights, the latter with the container's shapes.
    qor::QELLoader a, b;
    ASSERT_TRUE(a.open(fixture.c_str()).ok());
    ASSERT_TRUE(b.open(out.c_str()).ok());
    EXPECT_EQ(b.tokenizer().tokens, a.tokenizer().tokens);
    EXPECT_EQ(b.tokenizer().tokenTypes, a.tokenizer().tokenTypes);
    EXPECT_EQ(b.tokenizer().merges, a.tokenizer().merges);
    EXPECT_EQ(b.tokenizer().bosId, 0);
    EXPECT_EQ(b.tokenizer().eosId, 1);
    EXPECT_EQ(b.modelInfo().vocabSize, a.modelInfo().vocabSize);
    EXPECT_EQ(b.modelInfo().layerCount, a.modelInfo().layerCount);
    ASSERT_EQ(b.tensorCount(), a.tensorCount());
    for (size_t i = 0; i < a.tensorCount(); ++i) {
        const qor::TensorView* x = a.tensorView(i);
        const qor::TensorView* y = b.findTensor(x->name);
        ASSERT_NE(y, nullptr) << x->name;
        EXPECT_EQ(y->dtype, x->dtype) << x->name;
        EXPECT_EQ(y->ndim, x->ndim) << x->name;
        for (int d = 0; d < 4; ++d) EXPECT_EQ(y->shape[d], x->shape[d]) << x->name;
        ASSERT_EQ(y->size, x->size) << x->name;
        EXPECT_EQ(std::memcmp(y->data, x->data, x->size), 0) << x->name;
    }

    const std::vector<std::string> run = {"-p", "the cat sat", "-n", "16", "--temp", "0"};
    std::vector<std::string> args = {"run", fixture};
    args.insert(args.end(), run.begin(), run.end());
    qel::testing::ProcessResult want = qel(args);
    ASSERT_EQ(want.code, 0) << want.err;
    args[1] = out;
    qel::testing::ProcessResult got = qel(args);
    ASSERT_EQ(got.code, 0) << got.err;
    EXPECT_FALSE(want.out.empty());
    EXPECT_EQ(got.out, want.out);
}

constexpr uint16_t kF32 = uint16_t(qor::DType::F32), kF16 = uint16_t(qor::DType::F16),
                   kBF16 = uint16_t(qor::DType::BF16);

INSTANTIATE_TEST_SUITE_P(
    Layouts, HfEndToEnd,
    ::testing::Values(
        Case{"one_safetensors_file", Layout::Safetensors, {true, 0}, kF16, kBF16, kF32, false, 0},
        // Ids past the model vocabulary listed only as added tokens, and attention biases.
        Case{"safetensors_shard_set",
             Layout::SafetensorsShards,
             {false, 273},
             kF32,
             kF32,
             kF32,
             true,
             300},
        Case{"pytorch_model_bin", Layout::PytorchBin, {false, 0}, kF16, kF16, kF16, false, 0},
        Case{"pytorch_checkpoint_shards",
             Layout::PytorchShards,
             {true, 0},
             kBF16,
             kF32,
             kF32,
             true,
             0}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace {

TEST(ImporterList, NamesBothImporters) {
    qel::testing::TempDir dir;
    fs::create_directories(dir.path() + "/plugins");
    for (const char* p : {"libqel_importer_hf.so", "libqel_importer_pytorch.so"})
        fs::create_symlink(std::string(QEL_PLUGIN_DIR) + "/" + p, dir.path() + "/plugins/" + p);
    qel::testing::ProcessResult r = qel::testing::runProcess(
        {QEL_EXE, "importer", "list"},
        {{"QEL_PLUGIN_PATH", dir.path() + "/plugins"}, {"HOME", dir.path()}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "IMPORTERS (2 loaded):\n"
              "  hf         HuggingFace directory importer (config + tokenizer + shards) caps=0x3 "
              "ext=hf\n"
              "  pytorch    PyTorch checkpoint importer (zip + pickle subset) caps=0x5 "
              "ext=bin,pt,pth\n");
}

}  // namespace

namespace {

// A converted directory must be one a runtime present runs: what stops it is named, the exit
// code is 1 and nothing is left at the destination.
class ConvertCheck : public ::testing::Test, protected qel::testing::HfSandbox {};

TEST_F(ConvertCheck, RefusesWhatNoRuntimeRuns) {
    TinyLlamaOptions o;  // hidden 64, 4 heads, 2 key/value heads, feed-forward 128
    const std::string fixture = dir.file("fixture.qel");
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(fixture, o).ok());
    qor::QELLoader l;
    ASSERT_TRUE(l.open(fixture.c_str()).ok());
    const uint32_t vocab = l.modelInfo().vocabSize;
    using Tensors = std::vector<sttest::Tensor>;
    auto withConfig = [&](std::function<void(TinyLlamaOptions&)> edit) {
        return [&, edit](const std::string& d, Tensors&) {
            TinyLlamaOptions c = o;
            edit(c);
            ASSERT_TRUE(hftest::writeText(d + "/config.json", hftest::configJson(c, vocab)));
        };
    };
    const struct {
        const char* label;
        std::function<void(const std::string& dir, Tensors&)> edit;
        std::string error;  // "" converts
    } cases[] = {
        {"as written", nullptr, ""},
        {"mixture of experts",
         [](const std::string&, Tensors& t) {
             t.push_back({"model.layers.0.block_sparse_moe.experts.0.w1.weight",
                          "F32",
                          {128, 64},
                          hftest::Bytes(128 * 64 * 4, 0)});
         },
         "llama-cpu cannot run it: runtime: mixture-of-experts weights "
         "(blk.0.block_sparse_moe.experts.0.w1.weight) are not supported"},
        {"hidden_size", withConfig([](TinyLlamaOptions& c) { c.hidden = 128; }),
         "llama-cpu cannot run it: runtime: hidden size 128 disagrees with token_embd.weight of "
         "width 64"},
        {"num_key_value_heads", withConfig([](TinyLlamaOptions& c) { c.kvHeads = 4; }),
         "llama-cpu cannot run it: runtime: blk.0.attn_k.weight has shape [64, 32], expected [64, "
         "64] from the model's key/value heads"},
        {"shortened projection",
         [](const std::string&, Tensors& t) {
             for (sttest::Tensor& x : t)
                 if (x.name == "model.layers.1.mlp.up_proj.weight") {
                     x.shape[0] = 96;
                     x.bytes.resize(96 * 64 * 4);
                 }
         },
         "llama-cpu cannot run it: runtime: blk.1.ffn_up.weight has shape [64, 96], expected [64, "
         "128] from the model's feed-forward size"},
        {"unknown architecture",
         [&](const std::string& d, Tensors&) {
             std::string cfg = hftest::configJson(o, vocab);
             cfg.replace(cfg.find("\"llama\""), 7, "\"gpt2\"");
             cfg.replace(cfg.find("LlamaForCausalLM"), 16, "GPT2LMHeadModel");
             ASSERT_TRUE(hftest::writeText(d + "/config.json", cfg));
         },
         "no runtime runs architecture 'gpt2' (qel runtime list)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string model = dir.file("m" + std::to_string(n)),
                          out = dir.file("out" + std::to_string(n++) + ".qel");
        ASSERT_EQ(hftest::writeDir(fixture, o, model, Layout::Safetensors, {}), "");
        if (c.edit) {
            Tensors t = hftest::hfTensors(l);
            c.edit(model, t);
            ASSERT_TRUE(sttest::write(model + "/model.safetensors", t));
        }
        qel::testing::ProcessResult r = qel({"convert", model, out});
        if (c.error.empty()) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_NE(r.out.find("  arch   : llama\n"), std::string::npos) << r.out;
            EXPECT_TRUE(fs::exists(out));
            continue;
        }
        EXPECT_EQ(r.code, 1);
        const std::string arch = std::string(c.label) == "unknown architecture" ? "gpt2" : "llama";
        EXPECT_EQ(r.err, "qel convert: " + out + " (" + arch + "): " + c.error + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
