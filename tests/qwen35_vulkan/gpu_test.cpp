// The GPU model loader and the GPU matrix-vector path on the software device, with the
// validation layer watching; and the Qwen3.5 model's products through the hooks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "qor/container/qel2_writer.h"
#include "qor/kernels/quant/quant_k.h"
#include "qor/qwen35/qwen35_model.h"
#include "qor/vulkan/gpu_model_loader.h"
#include "qor/vulkan/row_product.h"
#include "qwen35_fixture.h"
#include "qwen35_gpu_gemv.h"
#include "temp_dir.h"
#include "vk_test.h"

namespace {

using qor::DType;
using qwen35gpu::GpuGemv;

struct Matrix {
    std::string name;
    DType type;
    uint64_t cols, rows;
    std::vector<uint8_t> bytes;
};

Matrix makeMatrix(const std::string& name, DType t, uint64_t cols, uint64_t rows, uint32_t seed) {
    const std::vector<float> v = qel::vktest::randomFloats(cols * rows, seed);
    return {name, t, cols, rows, qel::fixtures::encodeAs(uint16_t(t), v.data(), rows, cols)};
}

// y = W x in double over the CPU's dequantisation.
std::vector<double> reference(const Matrix& m, const std::vector<float>& x) {
    std::vector<float> w(m.cols * m.rows);
    if (m.type == DType::Q4_K) qor::quant::dequantQ4K(m.bytes.data(), w.data(), w.size());
    if (m.type == DType::Q5_K) qor::quant::dequantQ5K(m.bytes.data(), w.data(), w.size());
    if (m.type == DType::Q6_K) qor::quant::dequantQ6K(m.bytes.data(), w.data(), w.size());
    std::vector<double> y(m.rows, 0.0);
    for (uint64_t r = 0; r < m.rows; ++r)
        for (uint64_t c = 0; c < m.cols; ++c) y[r] += double(w[r * m.cols + c]) * x[c];
    return y;
}

void expectClose(const std::vector<float>& got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double scale = 0.0;
    for (double v : want) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 1e-4 * (scale + 1.0)) << what << " row " << i;
}

class GpuPath : public qel::vktest::VulkanTest {
  protected:
    qel::testing::TempDir dir;
    qor::QELLoader qel;
    qor::GPUModelLoader gpu;

    void load(const std::vector<Matrix>& ms) {
        qor::QEL2Writer w;
        w.setModelInfo(0, 0, 0, 0);
        for (const Matrix& m : ms) {
            const uint64_t shape[4] = {m.cols, m.rows, 0, 0};
            ASSERT_TRUE(w.addTensor(m.name.c_str(), uint16_t(m.type), shape, 2, m.bytes.data(),
                                    m.bytes.size())
                            .ok());
        }
        const std::string path = dir.file("m.qel");
        ASSERT_TRUE(w.write(path.c_str()).ok());
        ASSERT_TRUE(qel.open(path.c_str()).ok());
        ASSERT_TRUE(gpu.init(qor::vulkan::VulkanContext::kAutoDevice).ok());
        const qor::Status st = gpu.loadWeightsToGPU(qel);
        ASSERT_TRUE(st.ok()) << st.message();
    }
    void TearDown() override {
        gpu.release();
        VulkanTest::TearDown();
    }
};

TEST_F(GpuPath, LoaderHoldsEveryTensorPaddedToWholeWords) {
    // 3 Q6_K blocks end mid-word: 630 bytes in a 632-byte buffer.
    load({makeMatrix("blk.0.attn_q.weight", DType::Q6_K, 768, 1, 1),
          makeMatrix("blk.0.ffn_up.weight", DType::Q4_K, 256, 3, 2),
          makeMatrix("a.first", DType::Q5_K, 256, 2, 3)});
    ASSERT_EQ(gpu.tensorCount(), 3u);
    EXPECT_EQ(gpu.tensorAt(0)->name, "a.first");  // sorted by name
    const qor::GPUTensorView* q = gpu.findTensor("blk.0.attn_q.weight");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->size, 630u);
    EXPECT_EQ(q->bufferSize, 632u);
    EXPECT_EQ(q->dtype, DType::Q6_K);
    EXPECT_EQ(q->quant.bytesPerBlock, 210u);
    EXPECT_EQ(q->shape[0], 768u);
    EXPECT_EQ(gpu.findTensor("blk.0.attn_q"), nullptr);  // exact names only
    EXPECT_EQ(gpu.findTensor("zzz"), nullptr);
    for (size_t i = 0; i < gpu.tensorCount(); ++i) {
        const qor::GPUTensorView& t = *gpu.tensorAt(i);
        std::vector<uint8_t> back(t.size);
        ASSERT_TRUE(gpu.downloadTensor(t, back.data()).ok());
        const qor::TensorView* src = qel.findTensor(t.name);
        EXPECT_EQ(std::memcmp(back.data(), src->data, t.size), 0) << t.name;
    }
    EXPECT_EQ(gpu.poolSize() % 4, 0u);
    EXPECT_GE(gpu.poolSize(), qor::GPUModelLoader::kPoolHeadroom);

    qor::GPUTensorView huge = *q;
    huge.size = 70ull << 20;
    std::vector<uint8_t> sink(4);
    EXPECT_STREQ(gpu.downloadTensor(huge, sink.data()).message(),
                 "GPUModelLoader: tensor too large to verify");
    EXPECT_STREQ(gpu.reserveLayer(qel, 0).message(), "GPUModelLoader: partial mode not enabled");

    // A filter that rejects every name: nothing resident, the pool at its headroom.
    ASSERT_TRUE(gpu.loadWeightsToGPUFiltered(qel, [](const char*) { return false; }).ok());
    EXPECT_EQ(gpu.tensorCount(), 0u);
    EXPECT_EQ(gpu.findTensor("a.first"), nullptr);
    EXPECT_EQ(gpu.poolSize(), qor::GPUModelLoader::kPoolHeadroom);
}

TEST_F(GpuPath, LoaderNeedsInit) {
    qor::GPUModelLoader fresh;
    const qor::Status st = fresh.loadWeightsToGPU(qel);
    EXPECT_EQ(st.code(), qor::StatusCode::InvalidFormat);
    EXPECT_STREQ(st.message(), "GPUModelLoader: not initialized");
    EXPECT_EQ(fresh.findTensor("x"), nullptr);
}

TEST_F(GpuPath, ProductsMatchTheCpuDequantisation) {
    // Odd row counts (the last workgroup has one row); Q6_K rows of 5 blocks take the extra
    // pass and 7 x 5 blocks end mid-word.
    const std::vector<Matrix> ms = {makeMatrix("q4", DType::Q4_K, 1280, 7, 11),
                                    makeMatrix("q5", DType::Q5_K, 1280, 7, 12),
                                    makeMatrix("q6", DType::Q6_K, 1280, 7, 13),
                                    makeMatrix("q6.wide", DType::Q6_K, 2048, 3, 14)};
    load(ms);
    GpuGemv g;
    ASSERT_TRUE(g.init(gpu));
    for (const Matrix& m : ms) {
        const std::vector<float> x = qel::vktest::randomFloats(m.cols, 99);
        std::vector<float> y(m.rows, -7.0f);
        ASSERT_TRUE(g.gemvByName(m.name, x.data(), m.cols, y.data())) << m.name;
        expectClose(y, reference(m, x), m.name.c_str());
    }
    // Refused: unknown name, another row length. y keeps what it held.
    std::vector<float> x(1280, 1.0f), y(7, -7.0f);
    EXPECT_FALSE(g.gemvByName("absent", x.data(), 1280, y.data()));
    EXPECT_FALSE(g.gemvByName("q4", x.data(), 1024, y.data()));
    EXPECT_EQ(y, std::vector<float>(7, -7.0f));
    // A longer input after a shorter one.
    const std::vector<float> x2 = qel::vktest::randomFloats(2048, 5);
    std::vector<float> y2(3);
    ASSERT_TRUE(g.gemvByName("q6.wide", x2.data(), 2048, y2.data()));
    expectClose(y2, reference(ms[3], x2), "after growth");
}

TEST_F(GpuPath, ProductsPastTheWorkgroupLimitAreSplit) {
    // More rows than maxComputeWorkGroupCount[0] two-row workgroups.
    qor::vulkan::VulkanDeviceInfo info;
    const uint64_t rows = uint64_t(ctx.info().maxComputeWorkGroupCount[0]) * 2 + 3;
    ASSERT_LT(rows, 1u << 20) << "device limit too large for this test";
    std::vector<qor::vulkan::RowChunk> chunks;
    ASSERT_TRUE(qor::vulkan::planRowChunks(ctx.info(), rows, 144, 2, chunks).ok());
    ASSERT_GT(chunks.size(), 1u);
    const Matrix m = makeMatrix("token_embd.weight", DType::Q4_K, 256, rows, 21);
    load({m});
    GpuGemv g;
    ASSERT_TRUE(g.init(gpu));
    const std::vector<float> x = qel::vktest::randomFloats(256, 3);
    std::vector<float> y(rows);
    ASSERT_TRUE(g.gemvByName(m.name, x.data(), 256, y.data()));
    expectClose(y, reference(m, x), "split");
    EXPECT_EQ(g.submissions(), 1u);
}

TEST_F(GpuPath, ABatchIsOneSubmission) {
    const std::vector<Matrix> ms = {makeMatrix("a", DType::Q4_K, 512, 9, 31),
                                    makeMatrix("b", DType::Q6_K, 512, 4, 32),
                                    makeMatrix("c", DType::Q5_K, 256, 5, 33)};
    load(ms);
    GpuGemv g;
    ASSERT_TRUE(g.init(gpu));
    const std::vector<float> x = qel::vktest::randomFloats(512, 1),
                             x3 = qel::vktest::randomFloats(256, 2);
    std::vector<float> ya(9), yb(4), yc(5);
    const std::string names[4] = {"a", "b", "absent", "c"};
    const std::string* np[4] = {&names[0], &names[1], &names[2], &names[3]};
    const float* xs[4] = {x.data(), x.data(), x.data(), x3.data()};
    const size_t ks[4] = {512, 512, 512, 256};
    std::vector<float> unused(9, -1.0f);
    float* ys[4] = {ya.data(), yb.data(), unused.data(), yc.data()};
    bool done[4];
    EXPECT_EQ(g.gemvMany(4, np, xs, ks, ys, done), 3u);
    EXPECT_TRUE(done[0] && done[1] && !done[2] && done[3]);
    EXPECT_EQ(g.submissions(), 1u);
    EXPECT_EQ(g.products(), 3u);
    expectClose(ya, reference(ms[0], x), "a");
    expectClose(yb, reference(ms[1], x), "b");
    expectClose(yc, reference(ms[2], x3), "c");
    EXPECT_EQ(unused, std::vector<float>(9, -1.0f));
}

// The Qwen3.5 fixture model with its products on the GPU.
class GpuModel : public GpuPath {
  protected:
    qwen35::Model model;
    GpuGemv gv;

    void SetUp() override {
        GpuPath::SetUp();
        qel::fixtures::Qwen35Options o;
        o.hidden = 256;
        o.ffn = 256;
        o.seed = 3;
        o.matrixType = o.embedType = uint16_t(DType::Q4_K);
        const std::string path = dir.file("q.qel");
        ASSERT_TRUE(qel::fixtures::writeQwen35(path, o).ok());
        ASSERT_TRUE(qel.open(path.c_str()).ok());
        qwen35::setModelDimensions(model);
        ASSERT_TRUE(qwen35::initLayers(qel, model, 64));
        ASSERT_TRUE(qwen35::bindModel(qel, model, 64));
        ASSERT_TRUE(gpu.init(qor::vulkan::VulkanContext::kAutoDevice).ok());
        ASSERT_TRUE(gpu.loadWeightsToGPU(qel).ok());
        ASSERT_TRUE(gv.init(gpu));
    }
    void TearDown() override {
        gv.destroy();
        GpuPath::TearDown();
    }
    std::vector<float> logits(int token) {
        std::vector<float> x(model.nEmb), out(model.nVocab);
        EXPECT_TRUE(qwen35::embedRow(model, size_t(token), x.data()));
        qwen35::resetModel(model);
        qwen35::forwardToken(model, x.data(), 0, out.data());
        return out;
    }
};

double relError(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0.0, n = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        d += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        n += double(b[i]) * b[i];
    }
    return std::sqrt(d / n);
}

TEST_F(GpuModel, BatchedStepMatchesTheCpu) {
    const std::vector<float> cpu = logits(65);
    model.gpuCtx = &gv;
    model.gpuGemvRow = qwen35gpu::gemvAdapter;
    model.gpuGemvMany = qwen35gpu::gemvManyAdapter;
    const std::vector<float> got = logits(65);
    EXPECT_LT(relError(got, cpu), 1e-4);
    // Four submissions per layer (mixer inputs, mixer output, gate and up, down) and the head.
    EXPECT_EQ(gv.submissions(), 4u * 32 + 1);
}

// Records which tensors the hooks were offered and which they took.
struct Seen {
    std::vector<std::string> taken, declined;
};
Seen gSeen;

bool recordingHook(void* ctx, const qor::TensorView* w, const float* x, float* acc) {
    const bool took = qwen35gpu::gemvAdapter(ctx, w, x, acc);
    (took ? gSeen.taken : gSeen.declined).push_back(w->name);
    return took;
}

size_t recordingMany(void* ctx, size_t n, const qor::TensorView* const* w, const float* const* x,
                     float* const* acc, bool* done) {
    const size_t got = qwen35gpu::gemvManyAdapter(ctx, n, w, x, acc, done);
    for (size_t i = 0; i < n; ++i) (done[i] ? gSeen.taken : gSeen.declined).push_back(w[i]->name);
    return got;
}

TEST_F(GpuModel, PlanKeepsLayersOnTheirDevice) {
    const std::vector<float> cpu = logits(70);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(gv.setPlan(model.nLayers, "g0:2,c0:all"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[qwen35-gpu] layer plan: 2 gpu / 30 cpu layers\n");
    model.gpuCtx = &gv;
    model.gpuGemvRow = recordingHook;
    model.gpuGemvMany = recordingMany;
    gSeen = Seen();
    const std::vector<float> got = logits(70);
    EXPECT_LT(relError(got, cpu), 1e-4);
    // Layers 0 and 1 (both recurrent: 8 K-quant products each) and the head.
    ASSERT_EQ(gSeen.taken.size(), 2u * 8 + 1);
    for (const std::string& n : gSeen.taken)
        EXPECT_TRUE(n.rfind("blk.0.", 0) == 0 || n.rfind("blk.1.", 0) == 0 ||
                    n == "token_embd.weight")
            << n;
    for (const std::string& n : gSeen.declined)
        EXPECT_FALSE(n.rfind("blk.0.", 0) == 0 || n.rfind("blk.1.", 0) == 0) << n;
    EXPECT_FALSE(gSeen.declined.empty());
}

}  // namespace
