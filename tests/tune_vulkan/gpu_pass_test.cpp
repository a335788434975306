// The GPU-assisted pass against the CPU pass, its submissions, and what a failed product does to
// a training step.
#include <gtest/gtest.h>

#include "ref_llama_train.h"
#include "tune_test_util.h"
#include "vk_gemm.h"
#include "vk_test.h"

namespace {

using namespace tune_vulkan;

// A multiplier whose n-th product (counting single products and batches, from 1) fails.
class FailingGemm : public VkGemm {
  public:
    uint64_t failAt = 0;
    uint64_t calls = 0;
    bool gemmPersistentB(const GemmSpec& s, int index) override {
        return ++calls != failAt && VkGemm::gemmPersistentB(s, index);
    }
    bool gemmBatchPersistentB(const BatchItem* items, uint64_t count) override {
        return ++calls != failAt && VkGemm::gemmBatchPersistentB(items, count);
    }
};

class GpuPass : public qel::vktest::VulkanTest {
  protected:
    FailingGemm g;
    void SetUp() override {
        VulkanTest::SetUp();
        ASSERT_TRUE(g.init(~uint64_t(0)));
    }
    void TearDown() override {
        g.destroy();
        VulkanTest::TearDown();
    }
    void useGpu(Model& m) {
        ASSERT_TRUE(uploadWeights(m, g));
        m.gemm = &g;
        m.useGpu = true;
    }
};

struct PassCase {
    const char* name;
    tvtest::Dims dims;
    size_t tokens;
};
void PrintTo(const PassCase& c, std::ostream* os) {
    *os << c.name;
}

class GpuMatchesCpu : public GpuPass, public ::testing::WithParamInterface<PassCase> {};

TEST_P(GpuMatchesCpu, LossGradientsAndActivations) {
    const PassCase& c = GetParam();
    Model m = tvtest::randomModel(c.dims, 21);
    const std::vector<int32_t> ids = tvtest::randomIds(c.tokens, c.dims.vocab, 22);
    clearGrads(m);
    const float cpuLoss = lossAndGrads(m, ids);
    const auto cpuGrads = tvtest::grads(m);
    const auto cpuK = m.kAct, cpuV = m.vAct, cpuGK = m.gradK;

    useGpu(m);
    clearGrads(m);
    const uint64_t before = g.submissions();
    float gpuLoss = -1.0f;
    ASSERT_TRUE(lossAndGradsGpu(m, ids, gpuLoss));
    // Four submissions forward and four backward per layer.
    EXPECT_EQ(g.submissions() - before, 8 * c.dims.layers);
    EXPECT_NEAR(gpuLoss, cpuLoss, 1e-4 * cpuLoss);
    const auto gpuGrads = tvtest::grads(m);
    ASSERT_EQ(gpuGrads.size(), cpuGrads.size());
    for (size_t t = 0; t < gpuGrads.size(); ++t)
        EXPECT_LE(tvtest::maxRelDiff(gpuGrads[t], cpuGrads[t]), 1e-4) << "gradient " << t;
    for (uint64_t l = 0; l < c.dims.layers; ++l) {
        EXPECT_LE(tvtest::maxRelDiff(m.kAct[l], cpuK[l]), 1e-5);
        EXPECT_LE(tvtest::maxRelDiff(m.vAct[l], cpuV[l]), 1e-5);
        EXPECT_LE(tvtest::maxRelDiff(m.gradK[l], cpuGK[l]), 1e-4);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, GpuMatchesCpu,
                         ::testing::Values(PassCase{"gqa", {2, 16, 4, 2, 24, 32}, 9},
                                           PassCase{"one_kv_head", {1, 16, 4, 1, 24, 32}, 6},
                                           PassCase{"odd_head_width", {2, 12, 4, 2, 16, 24}, 5},
                                           PassCase{"two_tokens", {2, 16, 4, 2, 24, 32}, 2}),
                         [](const ::testing::TestParamInfo<PassCase>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(GpuPass, ShortSequenceOrNoGpu) {
    Model m = tvtest::randomModel(tvtest::Dims(), 3);
    float loss = -1.0f;
    EXPECT_FALSE(lossAndGradsGpu(m, {1, 2, 3}, loss));  // no multiplier set
    useGpu(m);
    EXPECT_TRUE(lossAndGradsGpu(m, {4}, loss));
    EXPECT_EQ(loss, 0.0f);
    EXPECT_TRUE(m.kAct.empty());
    EXPECT_EQ(g.calls, 0u);
}

// A product that fails, forward (calls 1 to 8 of a two-layer model) or backward (9 to 16), never
// yields a loss of 0 or a part of a gradient: the step is the CPU step, said once.
TEST_F(GpuPass, FailedProductFallsBackToTheCpuStep) {
    Model m = tvtest::randomModel(tvtest::Dims(), 5);
    const std::vector<int32_t> ids = tvtest::randomIds(7, 32, 6);
    clearGrads(m);
    const float cpuLoss = lossAndGrads(m, ids);
    const auto cpuGrads = tvtest::grads(m);
    useGpu(m);
    bool said = false;
    for (uint64_t failAt : {1u, 5u, 9u, 16u}) {
        g.calls = 0;
        g.failAt = failAt;
        // Stale values in the gradients: the step starts from zero.
        forEachLin(m, [](Lin& lin) { std::fill(lin.gradB.begin(), lin.gradB.end(), 7.0f); });
        ::testing::internal::CaptureStderr();
        const float loss = stepLossAndGrads(m, ids, said);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(g.calls, failAt) << "the pass stops at the failed product";
        EXPECT_EQ(loss, cpuLoss) << failAt;
        EXPECT_EQ(tvtest::grads(m), cpuGrads) << failAt;
        EXPECT_TRUE(said);
        EXPECT_EQ(err, failAt == 1 ? "tune backend: a Vulkan product failed - the step runs on "
                                     "the CPU\n"
                                   : "")
            << failAt;
    }
    // A product that does not fail: the GPU step.
    g.calls = 0;
    g.failAt = 0;
    const float loss = stepLossAndGrads(m, ids, said);
    EXPECT_EQ(g.calls, 16u);
    EXPECT_NEAR(loss, cpuLoss, 1e-4 * cpuLoss);
}

}  // namespace
