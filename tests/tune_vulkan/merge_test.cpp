// The merged output: W + B A in BF16 for the seven projections of every layer, everything else
// carried over, the trainer's metadata, and the side files on success and on failure.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "fixtures.h"
#include "ref_llama_train.h"
#include "temp_dir.h"
#include "tune_test_util.h"

namespace {

using namespace tune_vulkan;
namespace fs = std::filesystem;

class Merge : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    qor::QELLoader ld;
    Model m;
    std::string in, out;

    void SetUp() override {
        in = dir.file("in.qel");
        out = dir.file("out.qel");
        qel::fixtures::TinyLlamaOptions o;
        o.hidden = 16;
        o.layers = 2;
        o.heads = 2;
        o.kvHeads = 1;
        o.ffn = 24;
        o.vocab = 40;
        o.matrixType = uint16_t(qor::DType::F32);
        ASSERT_TRUE(qel::fixtures::writeTinyLlama(in, o).ok());
        ASSERT_TRUE(ld.open(in.c_str()).ok());
        ASSERT_TRUE(loadModel(ld, m));
    }

    std::vector<std::string> sideFiles() const {
        std::vector<std::string> v;
        for (const char* s : {".tmp", ".spill"})
            if (fs::exists(out + s)) v.push_back(out + s);
        return v;
    }
};

TEST_F(Merge, FoldsTheAdaptersAndCarriesTheRest) {
    std::string err;
    uint64_t count = 0;
    ASSERT_TRUE(writeMerged(ld, m, out.c_str(), 5, err, count)) << err;
    EXPECT_EQ(count, 14u);
    EXPECT_TRUE(sideFiles().empty());

    qor::QELLoader res;
    ASSERT_TRUE(res.open(out.c_str()).ok());
    ASSERT_EQ(res.tensorCount(), ld.tensorCount());
    for (size_t i = 0; i < ld.tensorCount(); ++i) {
        const qor::TensorView* a = ld.tensorView(i);
        const qor::TensorView* b = res.findTensor(a->name);
        ASSERT_NE(b, nullptr) << a->name;
        EXPECT_EQ(b->ndim, a->ndim);
        EXPECT_TRUE(std::equal(a->shape, a->shape + 4, b->shape)) << a->name;
        const bool projection = a->name.rfind("blk.", 0) == 0 && a->ndim == 2;
        if (projection) {
            EXPECT_EQ(b->dtype, qor::DType::BF16) << a->name;  // F32 in, BF16 out
        } else {
            EXPECT_EQ(b->dtype, a->dtype);
            ASSERT_EQ(b->size, a->size);
            EXPECT_EQ(std::memcmp(a->data, b->data, a->size), 0) << a->name;
        }
    }
    // One merged weight against W + B A summed in double.
    const Lin& wk = m.wk[1];
    const qor::TensorView* v = res.findTensor("blk.1.attn_k.weight");
    ASSERT_EQ(v->size, wk.nOut * wk.nIn * 2);
    const uint16_t* got = static_cast<const uint16_t*>(v->data);
    for (uint64_t i = 0; i < wk.nOut; ++i)
        for (uint64_t j = 0; j < wk.nIn; ++j) {
            double acc = bf16ToF32(wk.w[i * wk.nIn + j]);
            for (uint64_t k = 0; k < 8; ++k)
                acc += double(wk.loraB[i * 8 + k]) * wk.loraA[k * wk.nIn + j];
            ASSERT_EQ(got[i * wk.nIn + j], f32ToBf16(float(acc))) << i << "," << j;
        }

    // Metadata: the input's entries in order, then the trainer's three with the epochs run.
    ASSERT_EQ(res.metaCount(), ld.metaCount() + 3);
    for (size_t i = 0; i < ld.metaCount(); ++i) {
        qor::QEL2Reader::MetaEntryView x, y;
        ASSERT_TRUE(ld.metaAt(i, x));
        ASSERT_TRUE(res.metaAt(i, y));
        EXPECT_EQ(x.key, y.key);
        EXPECT_EQ(x.type, y.type);
        EXPECT_EQ(x.u32, y.u32);
        EXPECT_EQ(x.f32, y.f32);
        EXPECT_EQ(x.str, y.str);
    }
    std::string trainer;
    uint32_t epochs = 0, rank = 0;
    EXPECT_TRUE(res.getMetaStr("trainer", trainer));
    EXPECT_EQ(trainer, "tune_vulkan");
    EXPECT_TRUE(res.getMetaU32("trainer.epochs", epochs));
    EXPECT_EQ(epochs, 5u);
    EXPECT_TRUE(res.getMetaU32("trainer.rank", rank));
    EXPECT_EQ(rank, 8u);
    EXPECT_EQ(res.tokenizer().tokens, ld.tokenizer().tokens);
    EXPECT_EQ(res.modelInfo().hiddenSize, 16u);

    // Tuned again: the old trainer entries stay and the new ones follow them.
    Model again;
    ASSERT_TRUE(loadModel(res, again));
    const std::string out2 = dir.file("out2.qel");
    ASSERT_TRUE(writeMerged(res, again, out2.c_str(), 1, err, count)) << err;
    qor::QELLoader twice;
    ASSERT_TRUE(twice.open(out2.c_str()).ok());
    ASSERT_EQ(twice.metaCount(), res.metaCount() + 3);
    qor::QEL2Reader::MetaEntryView last;
    ASSERT_TRUE(twice.metaAt(twice.metaCount() - 2, last));
    EXPECT_EQ(last.key, "trainer.epochs");
    EXPECT_EQ(last.u32, 1u);
    EXPECT_TRUE(twice.getMetaU32("trainer.epochs", epochs));
    EXPECT_EQ(epochs, 5u);  // the first entry of a key is the one found
}

TEST_F(Merge, ZeroAdaptersKeepTheWeights) {
    forEachLin(m, [](Lin& lin) { std::fill(lin.loraB.begin(), lin.loraB.end(), 0.0f); });
    std::string err;
    uint64_t count = 0;
    ASSERT_TRUE(writeMerged(ld, m, out.c_str(), 0, err, count)) << err;
    qor::QELLoader res;
    ASSERT_TRUE(res.open(out.c_str()).ok());
    const qor::TensorView* v = res.findTensor("blk.0.ffn_down.weight");
    ASSERT_NE(v, nullptr);
    const uint16_t* got = static_cast<const uint16_t*>(v->data);
    EXPECT_TRUE(std::equal(m.ffnDown[0].w.begin(), m.ffnDown[0].w.end(), got));
}

// Every failure leaves an existing output as it was and no side file of the writer.
TEST_F(Merge, FailuresLeaveTheDestination) {
    tvtest::spit(out, "previous");
    std::string err;
    uint64_t count = 0;

    fs::create_directory(out + ".spill");  // the spill file cannot be created
    EXPECT_FALSE(writeMerged(ld, m, out.c_str(), 1, err, count));
    EXPECT_EQ(err, "cannot create spill file");
    fs::remove(out + ".spill");
    EXPECT_EQ(tvtest::slurp(out), "previous");
    EXPECT_TRUE(sideFiles().empty());

    fs::create_directories(out + ".tmp/x");  // the container cannot be written
    EXPECT_FALSE(writeMerged(ld, m, out.c_str(), 1, err, count));
    EXPECT_EQ(err.rfind("write failed", 0), 0u) << err;
    EXPECT_FALSE(fs::exists(out + ".spill"));
    fs::remove_all(out + ".tmp");
    EXPECT_EQ(tvtest::slurp(out), "previous");

    const std::string outDir = dir.file("d.qel");  // the rename cannot replace a directory
    fs::create_directories(outDir + "/x");
    EXPECT_FALSE(writeMerged(ld, m, outDir.c_str(), 1, err, count));
    EXPECT_EQ(err, "atomic rename failed");
    EXPECT_FALSE(fs::exists(outDir + ".tmp"));
    EXPECT_FALSE(fs::exists(outDir + ".spill"));
    EXPECT_TRUE(fs::exists(outDir + "/x"));
}

}  // namespace
