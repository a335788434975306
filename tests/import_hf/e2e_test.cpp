// The main path: a tiny Llama-family model written by the fixture builder, written again as a
// Hugging Face directory in each weight layout, converted with `qel convert DIR out.qel`, must
// generate exactly the text of the fixture's own container under `qel run --temp 0`.
#include <gtest/gtest.h>

#include <filesystem>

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
