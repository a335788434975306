// The pure parts of the Qwen3.5 Vulkan runtime: the layer plan, which resident
// tensors the products take, and the pool plan of the GPU model loader.
#include <gtest/gtest.h>

#include <string>

#include "qor/vulkan/gpu_model_loader.h"
#include "qwen35_gpu_gemv.h"

namespace {

using qwen35gpu::GpuGemv;

std::string devices(const GpuGemv& g) {
    return std::string(g.layerDevices().begin(), g.layerDevices().end());
}

struct PlanCase {
    const char* plan;
    size_t layers;
    const char* devs;  // expected per-layer letters
    const char* err;   // expected standard error
};

class LayerPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(LayerPlan, AssignsLayersAndReports) {
    const PlanCase& c = GetParam();
    GpuGemv g;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(g.setPlan(c.layers, c.plan));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(devices(g), c.devs);
}

const std::string g32(32, 'g'), c32(32, 'c');
const std::string g10c22 = std::string(10, 'g') + std::string(22, 'c');
const std::string g4c28 = std::string(4, 'g') + std::string(28, 'c');

INSTANTIATE_TEST_SUITE_P(
    Plans, LayerPlan,
    ::testing::Values(
        PlanCase{"g0:10", 32, g32.c_str(), "[qwen35-gpu] layer plan: 32 gpu / 0 cpu layers\n"},
        PlanCase{"g0:10,c0:all", 32, g10c22.c_str(),
                 "[qwen35-gpu] layer plan: 10 gpu / 22 cpu layers\n"},
        PlanCase{"c0:all", 32, c32.c_str(), "[qwen35-gpu] layer plan: 0 gpu / 32 cpu layers\n"},
        PlanCase{"g1:all", 32, g32.c_str(), "[qwen35-gpu] layer plan: 32 gpu / 0 cpu layers\n"},
        PlanCase{"gpu", 4, "gggg", "[qwen35-gpu] layer plan: 4 gpu / 0 cpu layers\n"},
        PlanCase{"g0:-3", 4, "gggg", "[qwen35-gpu] layer plan: 4 gpu / 0 cpu layers\n"},
        PlanCase{"g0:4,,c0:all", 32, g4c28.c_str(),
                 "[qwen35-gpu] bad plan token ''\n"
                 "[qwen35-gpu] layer plan: 4 gpu / 28 cpu layers\n"},
        PlanCase{"x0:5,g0,c0:2", 4, "cccc",
                 "[qwen35-gpu] bad plan token 'x0:5'\n[qwen35-gpu] bad plan token 'g0'\n"
                 "[qwen35-gpu] layer plan: 0 gpu / 4 cpu layers\n"},
        // Once every layer is assigned, later tokens are not examined, bad ones included.
        PlanCase{"c0:2,g0:all,zz,c0:1", 4, "ccgg",
                 "[qwen35-gpu] bad plan token 'zz'\n"
                 "[qwen35-gpu] layer plan: 2 gpu / 2 cpu layers\n"},
        PlanCase{"g0:4,c0:1,qq", 4, "gggg", "[qwen35-gpu] layer plan: 4 gpu / 0 cpu layers\n"}));

TEST(LayerPlanRules, NoLayersLeavesEveryTensorAllowed) {
    GpuGemv g;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(g.setPlan(0, "c0:all"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[qwen35-gpu] layer plan ignored (no layers)\n");
    EXPECT_TRUE(g.planAllows("blk.3.ffn_up.weight"));
    EXPECT_TRUE(g.planAllows("token_embd.weight"));
}

TEST(LayerPlanRules, TensorNamesFollowTheirLayer) {
    GpuGemv g;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(g.setPlan(32, "g0:10,c0:all"));
    ::testing::internal::GetCapturedStderr();
    const struct {
        const char* name;
        bool allowed;
    } cases[] = {{"blk.7.ffn_up.weight", true},
                 {"blk.10.attn_qkv.weight", false},
                 {"blk.40.x", false},
                 {"blk.x.y", true},  // no digits: layer 0
                 {"blk.", true},
                 {"blk.5", true},  // no layer: the head's rule
                 {"token_embd.weight", true}};
    for (const auto& c : cases) EXPECT_EQ(g.planAllows(c.name), c.allowed) << c.name;

    // With no GPU layer, tensors outside the layers (the output head) stay on the CPU too.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(g.setPlan(32, "c0:all"));
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(g.anyGpu());
    EXPECT_FALSE(g.planAllows("token_embd.weight"));
    EXPECT_FALSE(g.planAllows("blk.0.ffn_up.weight"));
    // An empty plan lifts every restriction.
    EXPECT_TRUE(g.setPlan(32, ""));
    EXPECT_TRUE(g.planAllows("token_embd.weight"));
    EXPECT_TRUE(g.planAllows("blk.40.x"));
}

qor::GPUTensorView view(qor::DType t, uint32_t bytesPerBlock, uint64_t cols, uint64_t rows,
                        uint64_t size) {
    qor::GPUTensorView v;
    v.dtype = t;
    v.ndim = 2;
    v.shape[0] = cols;
    v.shape[1] = rows;
    v.size = size;
    v.bufferSize = (size + 3) / 4 * 4;
    v.quant.bytesPerBlock = bytesPerBlock;
    return v;
}

TEST(RowGeometry, TakesOnlyWholeKQuantRows) {
    using qor::DType;
    const struct {
        const char* what;
        qor::GPUTensorView v;
        size_t k;
        bool ok;
        uint64_t rows, rowBytes;
    } cases[] = {
        {"q4_k", view(DType::Q4_K, 144, 512, 3, 3 * 288), 512, true, 3, 288},
        {"q5_k", view(DType::Q5_K, 176, 256, 7, 7 * 176), 256, true, 7, 176},
        {"q6_k odd blocks", view(DType::Q6_K, 210, 768, 5, 5 * 630), 768, true, 5, 630},
        // No quantisation record: the row size is unknown, never one row of the whole tensor.
        {"no record", view(DType::Q4_K, 0, 256, 4, 4 * 144), 256, false, 0, 0},
        {"record of another type", view(DType::Q6_K, 144, 256, 4, 4 * 144), 256, false, 0, 0},
        {"other row length", view(DType::Q4_K, 144, 256, 4, 4 * 144), 512, false, 0, 0},
        {"partial super-block", view(DType::Q4_K, 144, 320, 4, 4 * 144), 320, false, 0, 0},
        {"no whole rows", view(DType::Q4_K, 144, 256, 4, 4 * 144 + 10), 256, false, 0, 0},
        {"rows disagree with shape", view(DType::Q4_K, 144, 256, 5, 4 * 144), 256, false, 0, 0},
        {"dense type", view(DType::F32, 0, 256, 4, 4 * 1024), 256, false, 0, 0},
        {"q8_0", view(DType::Q8_0, 34, 256, 4, 4 * 272), 256, false, 0, 0},
    };
    for (const auto& c : cases) {
        uint64_t rows = 0, rowBytes = 0;
        EXPECT_EQ(qwen35gpu::rowGeometry(c.v, c.k, rows, rowBytes), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(rows, c.rows) << c.what;
            EXPECT_EQ(rowBytes, c.rowBytes) << c.what;
        }
    }
    qor::GPUTensorView vec = view(qor::DType::Q4_K, 144, 256, 1, 144);
    vec.ndim = 1;
    uint64_t rows = 0, rowBytes = 0;
    EXPECT_FALSE(qwen35gpu::rowGeometry(vec, 256, rows, rowBytes));
}

TEST(GpuPool, SizedToTheModelAndRefusedWhenItCannotFit) {
    constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
    uint64_t pool = 0;
    ASSERT_TRUE(qor::GPUModelLoader::planPool(3 * GiB, 8 * GiB, 0, pool).ok());
    EXPECT_EQ(pool, 3 * GiB + 64 * MiB);
    ASSERT_TRUE(qor::GPUModelLoader::planPool(0, 8 * GiB, 0, pool).ok());
    EXPECT_EQ(pool, 64 * MiB);
    // The headroom gives way before the model does.
    ASSERT_TRUE(qor::GPUModelLoader::planPool(8 * GiB - MiB, 8 * GiB, 0, pool).ok());
    EXPECT_EQ(pool, 8 * GiB);
    const qor::Status big = qor::GPUModelLoader::planPool(9 * GiB, 8 * GiB, 0, pool);
    EXPECT_EQ(big.code(), qor::StatusCode::Unsupported);
    EXPECT_STREQ(big.message(),
                 "GPUModelLoader: the model needs 9216 MiB of device memory, the device offers "
                 "8192 MiB");
    // One allocation holds the pool: its limit counts as well.
    EXPECT_FALSE(qor::GPUModelLoader::planPool(5 * GiB, 8 * GiB, 4 * GiB, pool).ok());
}

}  // namespace
