// The Vulkan matrix multiplier against a host reference over a table of shapes, its persistent
// operands, batches and refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "vk_gemm.h"
#include "vk_test.h"

namespace {

using tune_vulkan::GemmSpec;
using tune_vulkan::VkGemm;

// C = op(A) op(B) summed in k order, as the kernel sums.
std::vector<float> reference(const GemmSpec& s) {
    // Zero-filled, and acc starts at zero, so K = 0 yields M x N zeros and not an empty matrix.
    std::vector<float> c(s.M * s.N);
    for (uint64_t m = 0; m < s.M; ++m)
        for (uint64_t n = 0; n < s.N; ++n) {
            float acc = 0.0f;
            for (uint64_t k = 0; k < s.K; ++k) {
                // op(A) is M x K, so a transposed A is stored as K rows of M and its index swaps:
                // in the 9x17x5 case with transA, aCols is 9 and m = 2, k = 3 reads A[3 * 9 + 2] =
                // A[29].
                const float a = s.transA ? s.A[k * s.aCols + m] : s.A[m * s.aCols + k];
                const float b = s.transB ? s.B[n * s.bCols + k] : s.B[k * s.bCols + n];
                acc += a * b;
            }
            c[m * s.N + n] = acc;
        }
    return c;
}

// An ASSERT here leaves only this helper, so the calling test goes on after a mismatch. The size
// check comes first because the loop indexes want by the length of got.
void expectClose(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    // The tolerance is absolute near zero and relative for large values: want = 0 allows 1e-5,
    // want = 99 allows 1e-3.
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 1e-5f * (1.0f + std::fabs(want[i]))) << what << " at " << i;
}

struct Shape {
    uint64_t M, N, K;
    bool transA, transB;
};

// Gives each test its own initialised multiplier, so handles and the submission counter are not
// shared between tests.
class Gemm : public qel::vktest::VulkanTest {
  protected:
    VkGemm g;
    void SetUp() override {
        VulkanTest::SetUp();
        ASSERT_TRUE(g.init(~uint64_t(0)));
        ASSERT_TRUE(g.ready());
        EXPECT_STRNE(g.deviceName(), "");
    }
    void TearDown() override {
        // Released before the base fixture is torn down, the reverse of the order in SetUp.
        g.destroy();
        VulkanTest::TearDown();
    }
};

TEST_F(Gemm, ShapesAgainstTheHost) {
    const Shape shapes[] = {
        {1, 1, 1, false, false},   {9, 17, 5, false, false}, {9, 17, 5, true, false},
        {9, 17, 5, false, true},   {9, 17, 5, true, true},   {16, 8, 33, false, false},
        {7, 70, 130, false, true}, {64, 3, 1, true, false},  {4, 5, 0, false, true},
        {9, 17, 0, true, false},
    };
    uint32_t seed = 1;
    for (const Shape& sh : shapes) {
        GemmSpec s;
        s.M = sh.M;
        s.N = sh.N;
        s.K = sh.K;
        s.transA = sh.transA;
        s.transB = sh.transB;
        // These are the stored dimensions, before op(): a transposed operand swaps them so that
        // op(A) stays M x K and op(B) stays K x N.
        s.aRows = sh.transA ? sh.K : sh.M;
        s.aCols = sh.transA ? sh.M : sh.K;
        s.bRows = sh.transB ? sh.N : sh.K;
        s.bCols = sh.transB ? sh.K : sh.N;
        const std::vector<float> a = qel::vktest::randomFloats(s.aRows * s.aCols, seed++);
        const std::vector<float> b = qel::vktest::randomFloats(s.bRows * s.bCols, seed++);
        s.A = a.data();
        s.B = b.data();
        // 99 marks elements that were not written. For K = 0 the expected zeros must really be
        // stored, so leaving C alone would fail.
        std::vector<float> c(s.M * s.N, 99.0f);
        s.C = c.data();
        const std::vector<float> want = reference(s);
        const std::string name = std::to_string(sh.M) + "x" + std::to_string(sh.N) + "x" +
                                 std::to_string(sh.K) + (sh.transA ? " tA" : "") +
                                 (sh.transB ? " tB" : "");
        ASSERT_TRUE(g.gemm(s)) << name;
        expectClose(c, want, name.c_str());

        // The same product against a persistent right operand (K = 0: any non-empty operand).
        const float one = 1.0f;
        // Sizes are in bytes, 4 per float. With K = 0, b is empty and a zero-byte operand is
        // refused, so one float takes its place; it cannot change the result because the sum has
        // no terms.
        const int slot =
            b.empty() ? g.addPersistent(&one, 4) : g.addPersistent(b.data(), 4 * b.size());
        ASSERT_GE(slot, 0);
        std::fill(c.begin(), c.end(), 99.0f);
        // With B null the values can only come from the slot, while bRows, bCols and transB still
        // describe their layout.
        s.B = nullptr;
        ASSERT_TRUE(g.gemmPersistentB(s, slot)) << name;
        expectClose(c, want, name.c_str());
    }
}

TEST_F(Gemm, BatchIsOneSubmission) {
    // Three products of a layer's forward: x W^T for weights of 16, 8 and 8 rows.
    const uint64_t T = 5, E = 16;
    const std::vector<float> x = qel::vktest::randomFloats(T * E, 3);
    const uint64_t rows[3] = {16, 8, 8};
    std::vector<std::vector<float>> w(3), c(3), want(3);
    VkGemm::BatchItem items[3];
    for (int i = 0; i < 3; ++i) {
        w[i] = qel::vktest::randomFloats(rows[i] * E, 10 + i);
        c[i].assign(T * rows[i], 99.0f);
        items[i].A = x.data();
        items[i].aRows = T;
        items[i].aCols = E;
        items[i].transB = true;
        items[i].bRows = rows[i];
        items[i].bCols = E;
        // The stored operand is W itself, rows[i] x 16; transB makes each product (5 x 16)(16 x
        // rows[i]) = 5 x rows[i].
        items[i].bIndex = g.addPersistent(w[i].data(), 4 * w[i].size());
        items[i].M = T;
        items[i].N = rows[i];
        items[i].K = E;
        items[i].C = c[i].data();
        GemmSpec s;
        s.A = x.data();
        s.aRows = T;
        s.aCols = E;
        s.B = w[i].data();
        s.bRows = rows[i];
        s.bCols = E;
        s.transB = true;
        s.M = T;
        s.N = rows[i];
        s.K = E;
        want[i] = reference(s);
    }
    EXPECT_EQ(g.persistentCount(), 3u);
    // Only the difference is compared, so whatever the uploads above submitted does not count.
    const uint64_t before = g.submissions();
    ASSERT_TRUE(g.gemmBatchPersistentB(items, 3));
    EXPECT_EQ(g.submissions(), before + 1);
    for (int i = 0; i < 3; ++i) expectClose(c[i], want[i], "batch");

    // One bad handle: the batch fails and no item's result is written.
    for (auto& v : c) std::fill(v.begin(), v.end(), 99.0f);
    // Three operands are stored, so 3 is one past the last handle. It sits in the last item: the
    // two valid items before it show that the whole batch is checked before a result is written.
    items[2].bIndex = 3;
    EXPECT_FALSE(g.gemmBatchPersistentB(items, 3));
    for (auto& v : c)
        for (float f : v) EXPECT_EQ(f, 99.0f);
    EXPECT_FALSE(g.gemmBatchPersistentB(items, 0));
    EXPECT_FALSE(g.gemmBatchPersistentB(nullptr, 1));
}

TEST_F(Gemm, Refusals) {
    const std::vector<float> a(16, 1.0f), b(16, 1.0f);
    std::vector<float> c(16, 99.0f);
    GemmSpec s;
    s.A = a.data();
    s.B = b.data();
    s.C = c.data();
    // All matrices are 4x4 and the operands are ones, so an element of the valid product is 1 * 1
    // summed four times = 4, the value checked in c[0] at the end.
    s.aRows = s.aCols = s.bRows = s.bCols = 4;
    s.M = s.N = s.K = 4;
    const int slot = g.addPersistent(b.data(), 64);
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(g.addPersistent(b.data(), 0), -1);
    EXPECT_EQ(g.addPersistent(nullptr, 64), -1);
    EXPECT_EQ(g.persistentCount(), 1u);

    // Each edit breaks the valid 4x4x4 spec in one field: K = 5 exceeds the 4 columns of A, N = 5
    // the 4 columns of B.
    const struct {
        const char* name;
        std::function<void(GemmSpec&)> edit;
    } cases[] = {
        {"M = 0", [](GemmSpec& x) { x.M = 0; }},
        {"N = 0", [](GemmSpec& x) { x.N = 0; }},
        {"A narrower than K", [](GemmSpec& x) { x.K = 5; }},
        {"B too short for N", [](GemmSpec& x) { x.N = 5; }},
    };
    for (const auto& cs : cases) {
        // A fresh copy for each case keeps one edit from hiding behind the one before.
        GemmSpec t = s;
        cs.edit(t);
        EXPECT_FALSE(g.gemm(t)) << cs.name;
        EXPECT_FALSE(g.gemmPersistentB(t, slot)) << cs.name;
        for (float f : c) EXPECT_EQ(f, 99.0f) << cs.name;
    }
    EXPECT_FALSE(g.gemmPersistentB(s, -1));
    EXPECT_FALSE(g.gemmPersistentB(s, 1));
    EXPECT_TRUE(g.gemmPersistentB(s, 0));
    EXPECT_EQ(c[0], 4.0f);

    // After destroy nothing is accepted, and init starts over.
    g.destroy();
    EXPECT_FALSE(g.ready());
    EXPECT_EQ(g.addPersistent(b.data(), 64), -1);
    EXPECT_FALSE(g.gemmPersistentB(s, 0));
    EXPECT_FALSE(g.gemm(s));
    // A new init starts with no operands and numbers them from 0 again, so a handle must not be
    // kept across destroy.
    ASSERT_TRUE(g.init(~uint64_t(0)));
    EXPECT_EQ(g.persistentCount(), 0u);
    EXPECT_EQ(g.addPersistent(b.data(), 64), 0);
}

// No fixture and no init: calls on such an object must return their failure values, and destroy
// must accept it too.
TEST(GemmUnready, RefusesEverything) {
    VkGemm g;
    const float x[4] = {1, 2, 3, 4};
    EXPECT_FALSE(g.ready());
    EXPECT_EQ(g.addPersistent(x, 16), -1);
    GemmSpec s;
    EXPECT_FALSE(g.gemm(s));
    EXPECT_FALSE(g.gemmPersistentB(s, 0));
    g.destroy();
}

}  // namespace
