// The matrix-vector programs of the GPU path (Q4_K and Q6_K, and the Q4_K subgroup variant)
// against the CPU decoders, at awkward row counts and block counts, including a product that
// one dispatch cannot hold.
#include "qor/vulkan/row_product.h"

#include <cmath>
#include <vector>

#include "qor/kernels/quant/quant_k.h"
#include "qor/vulkan/vulkan_kernel.h"
#include "qor/vulkan/vulkan_shaders.h"
#include "vk_test.h"

namespace qel::vktest {
namespace {

using namespace qor::vulkan;

struct Matrix {
    std::vector<uint8_t> bytes;  // padded to whole words
    std::vector<float> values;
    size_t rowBytes;
};

Matrix makeMatrix(bool q6, size_t rows, size_t k, uint32_t seed) {
    Matrix m;
    m.rowBytes = (q6 ? 210 : 144) * (k / 256);
    m.bytes.resize((rows * m.rowBytes + 3) / 4 * 4);
    m.values.resize(rows * k);
    const std::vector<float> src = randomFloats(rows * k, seed);
    if (q6) {
        qor::quant::quantQ6K(src.data(), m.bytes.data(), rows * k);
        qor::quant::dequantQ6K(m.bytes.data(), m.values.data(), rows * k);
    } else {
        qor::quant::quantQ4K(src.data(), m.bytes.data(), rows * k);
        qor::quant::dequantQ4K(m.bytes.data(), m.values.data(), rows * k);
    }
    return m;
}

class RowProductTest : public VulkanTest {
  protected:
    // y = W x on the device; false with `why` set when the product was refused.
    qor::Status product(ShaderId id, const Matrix& m, size_t rows, size_t k,
                        const std::vector<float>& x, std::vector<float>& y) {
        VulkanKernel kern;
        const EmbeddedShader& s = embeddedShader(id);
        qor::Status st = kern.create(ctx, s.code, s.wordCount, 3, 16);
        if (!st.ok()) return st;
        VulkanBuffer bx, bw, by;
        makeBuffer(ctx, bx, x);
        makeBuffer(ctx, bw, m.bytes);
        makeBuffer(ctx, by, std::vector<float>(rows, -7.0f));
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        st = ctx.beginCommand(&cmd);
        if (st.ok()) st = recordRowProduct(ctx, cmd, kern, bx, bw, by, rows, k, m.rowBytes);
        qor::Status sub = ctx.submitAndWait(cmd);
        if (st.ok()) st = sub;
        kern.resetSets();
        if (st.ok()) y = readFloats(by, rows);
        return st;
    }

    void check(ShaderId id, bool q6, size_t rows, size_t k) {
        const Matrix m = makeMatrix(q6, rows, k, uint32_t(rows + k));
        const std::vector<float> x = randomFloats(k, 3);
        std::vector<float> y;
        qor::Status st = product(id, m, rows, k, x, y);
        ASSERT_TRUE(st.ok()) << st.message();
        for (size_t r = 0; r < rows; ++r) {
            double want = 0, mag = 0;
            for (size_t c = 0; c < k; ++c) {
                want += double(m.values[r * k + c]) * x[c];
                mag += std::fabs(double(m.values[r * k + c]) * x[c]);
            }
            ASSERT_NEAR(y[r], want, 1e-5 * mag + 1e-6)
                << shaderInterface(id).name << " rows " << rows << " k " << k << " row " << r;
        }
    }
};

TEST_F(RowProductTest, MatchesTheCpuDecoders) {
    const ShaderId q4[] = {ShaderId::Q4KGemvLlama, ShaderId::Q4KGemvLlamaSg};
    const size_t rowCounts[] = {1, 255, 256, 257};
    // 1280 = five blocks: not a multiple of four, so the Q6_K program's last pass is partial.
    const size_t ks[] = {256, 1280};
    for (size_t rows : rowCounts)
        for (size_t k : ks) {
            for (ShaderId id : q4) check(id, false, rows, k);
            check(ShaderId::Q6KGemvLlama, true, rows, k);
        }
    check(ShaderId::Q4KGemvLlama, false, 10000, 256);
    check(ShaderId::Q6KGemvLlama, true, 10000, 256);
}

TEST_F(RowProductTest, MoreRowsThanOneDispatchHolds) {
    // 140000 rows need 70000 workgroups of two rows: two dispatches on this device.
    std::vector<RowChunk> chunks;
    ASSERT_TRUE(planRowChunks(ctx.info(), 140000, 144, 2, chunks).ok());
    ASSERT_EQ(chunks.size(), 2u);
    check(ShaderId::Q4KGemvLlama, false, 140000, 256);
}

TEST_F(RowProductTest, RefusesWhatTheProgramsCannotCompute) {
    const Matrix m = makeMatrix(true, 3, 256, 1);
    std::vector<float> y;
    // k not a whole number of super-blocks.
    qor::Status st = product(ShaderId::Q6KGemvLlama, m, 3, 300, randomFloats(300, 1), y);
    EXPECT_EQ(st.code(), qor::StatusCode::InvalidFormat);
    // A weight buffer smaller than the product.
    st = product(ShaderId::Q6KGemvLlama, m, 4, 256, randomFloats(256, 1), y);
    EXPECT_EQ(st.code(), qor::StatusCode::InvalidFormat);
    // Three 210-byte rows end inside a word: the buffer must hold that word whole.
    Matrix unpadded = m;
    unpadded.bytes.resize(3 * 210);
    st = product(ShaderId::Q6KGemvLlama, unpadded, 3, 256, randomFloats(256, 1), y);
    EXPECT_NE(std::string(st.message()).find("padded"), std::string::npos) << st.message();
}

}  // namespace
}  // namespace qel::vktest
