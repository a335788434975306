// The row kernels' edge cases and the CPU loss pass's gradients against central differences.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ref_llama_train.h"
#include "tune_test_util.h"

namespace {

using namespace tune_vulkan;

// `after` holds `before` plus the same increments again (summed in another order).
void expectDoubled(const std::vector<float>& after, const std::vector<float>& before) {
    // A fatal assertion in a helper leaves only the helper, which is enough here: the loop below
    // indexes both vectors by the same position.
    ASSERT_EQ(after.size(), before.size());
    // The tolerance scales with the largest magnitude in `before`: a maximum of 2.0 allows a
    // difference of 2e-5. If `before` is all zero the tolerance is zero too, and `after` must be
    // exactly zero.
    float mx = 0.0f;
    for (float v : before) mx = std::max(mx, std::fabs(v));
    for (size_t i = 0; i < after.size(); ++i)
        EXPECT_NEAR(after[i], 2.0f * before[i], 1e-5 * mx) << i;
}

TEST(RowKernels, RmsNormEdges) {
    const float w[3] = {1.0f, 2.0f, 3.0f}, dy[3] = {1.0f, -1.0f, 0.5f};
    float out[3] = {7, 7, 7}, dx[3] = {1, 2, 3};
    // With length 0 both kernels must leave their destinations alone; the starting values 7 and 1
    // serve as marks that any write would disturb.
    rmsNormInto(w, 0, w, 1e-5f, out);
    rmsBwd(w, 0, w, 1e-5f, dy, dx);
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(dx[0], 1.0f);

    // An all-zero row: out is zero and only (w * dy) * inv reaches dx, inv = 1 / sqrtf(eps).
    const float zero[3] = {0, 0, 0};
    rmsNormInto(zero, 3, w, 1e-5f, out);
    rmsBwd(zero, 3, w, 1e-5f, dy, dx);
    // With x all zero the mean square vanishes and eps alone is left under the root. The
    // derivative's other term carries a factor x and drops out as well.
    const float inv = 1.0f / std::sqrt(1e-5f);
    EXPECT_NEAR(inv, 316.2f, 0.1f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i], 0.0f);
        // dx starts at 1, 2, 3 to show that the backward adds to it. For i = 1 this is 2 + (2 *
        // -1) * 316.2, about -630.5. The comparison is exact, so the products are formed in the
        // kernel's order.
        EXPECT_EQ(dx[i], float(i + 1) + (w[i] * dy[i]) * inv);
    }
}

TEST(RowKernels, RopePairsHalfAHeadApart) {
    // headDim 4, base 10000: f = 0.01; pair 0 (elements 0, 2) turns by 1 rad at position 1.
    float p[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    // The pair (1, 0) becomes (cos 1, sin 1) in elements 0 and 2. Elements 1 and 3 form the other
    // pair and start at zero, so any value there would mean that neighbours were paired instead.
    ropeFwd(p, 4, 1, 10000.0f);
    EXPECT_FLOAT_EQ(p[0], std::cos(1.0f));
    EXPECT_FLOAT_EQ(p[2], std::sin(1.0f));
    EXPECT_EQ(p[1], 0.0f);
    EXPECT_EQ(p[3], 0.0f);

    // Position 0 is the identity both ways.
    float q[4] = {1, 2, 3, 4}, d[4] = {};
    ropeFwd(q, 4, 0, 10000.0f);
    ropeBwd(q, d, 4, 0, 10000.0f);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d[i], float(i + 1));
}

TEST(RowKernels, RopeBackwardIsTheTranspose) {
    // <R x, y> = <x, R^T y> for even and odd head widths (the odd one's last value unturned).
    for (uint64_t hd : {2u, 6u, 7u}) {
        std::mt19937 rng{uint32_t(hd)};
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        // ry starts at 99 to prove that ropeBwd overwrites its output, the unturned last value of
        // an odd width included; a leftover or added 99 would upset the second product.
        std::vector<float> x(hd), y(hd), rx, ry(hd, 99.0f);
        for (uint64_t i = 0; i < hd; ++i) x[i] = u(rng), y[i] = u(rng);
        rx = x;
        ropeFwd(rx.data(), hd, 5, 500.0f);
        ropeBwd(y.data(), ry.data(), hd, 5, 500.0f);
        double a = 0, b = 0;
        for (uint64_t i = 0; i < hd; ++i) a += double(rx[i]) * y[i], b += double(x[i]) * ry[i];
        EXPECT_NEAR(a, b, 1e-5) << "headDim " << hd;
    }
}

TEST(RowKernels, ProjectionEdges) {
    tvtest::Dims d;
    Model m = tvtest::randomModel(d, 1);
    // A reference into the model, so switching `lora` below acts on the same adapter whose
    // gradients are read afterwards.
    Lin& lin = m.wk[0];  // 8 x 16
    std::vector<float> x(16), y(8), base(8), dy(8), dx(16, 0.0f);
    for (size_t j = 0; j < 16; ++j) x[j] = 0.1f * float(j) - 0.7f;
    for (size_t i = 0; i < 8; ++i) dy[i] = 0.05f * float(i) - 0.2f;

    // Without the adapter: W x, and the backward touches no gradient.
    lin.lora = false;
    linFwd(lin, x.data(), base.data());
    for (size_t i = 0; i < 8; ++i) {
        float acc = 0.0f;
        // Row i of the BF16 matrix starts at i * 16. The sum runs over the columns in order
        // because the comparison is exact and another order could round differently.
        for (size_t j = 0; j < 16; ++j) acc += bf16ToF32(lin.w[i * 16 + j]) * x[j];
        EXPECT_EQ(base[i], acc);
    }
    linBwd(lin, x.data(), dy.data(), dx.data());
    loraRowBwd(lin, x.data(), dy.data(), dx.data());
    for (float g : lin.gradA) EXPECT_EQ(g, 0.0f);
    for (float g : lin.gradB) EXPECT_EQ(g, 0.0f);

    // With it: different output; twice the same call doubles every increment; dy = 0 adds none.
    lin.lora = true;
    linFwd(lin, x.data(), y.data());
    // This needs adapter matrices whose product is not zero; with either one all zero the two
    // outputs would be equal.
    EXPECT_NE(y, base);
    std::vector<float> dx1(16, 0.0f), dx2(16, 0.0f);
    linBwd(lin, x.data(), dy.data(), dx1.data());
    // Copies, since the next linBwd call adds to the same gradient buffers.
    const std::vector<float> gA = lin.gradA, gB = lin.gradB;
    // The second call starts from the first one's result, so dx must double just as the adapter
    // gradients do.
    dx2 = dx1;
    linBwd(lin, x.data(), dy.data(), dx2.data());
    expectDoubled(dx2, dx1);
    expectDoubled(lin.gradA, gA);
    expectDoubled(lin.gradB, gB);
    const std::vector<float> zero(8, 0.0f);
    std::vector<float> dx3 = dx2;
    const std::vector<float> gA2 = lin.gradA;
    linBwd(lin, x.data(), zero.data(), dx3.data());
    // Adding zero changes no value, so this is an exact comparison and not one within a tolerance.
    EXPECT_EQ(dx3, dx2);
    EXPECT_EQ(lin.gradA, gA2);
}

TEST(CpuPass, ShortSequenceChangesNothing) {
    Model m = tvtest::randomModel(tvtest::Dims(), 2);
    // Stale activations of 5.0 act as marks: a pass that went past its length check would replace
    // them.
    m.kAct.assign(2, std::vector<float>(3, 5.0f));
    for (size_t n : {0u, 1u}) {
        // Each token is scored against the one after it, so fewer than two tokens leave nothing to
        // predict and the loss is 0.
        EXPECT_EQ(lossAndGrads(m, std::vector<int32_t>(n, 3)), 0.0f);
        EXPECT_EQ(m.kAct[0], std::vector<float>(3, 5.0f));
        EXPECT_TRUE(m.gradK.empty());
        for (const auto& g : tvtest::grads(m))
            for (float v : g) EXPECT_EQ(v, 0.0f);
    }
}

TEST(CpuPass, GradientsAccumulate) {
    Model m = tvtest::randomModel(tvtest::Dims(), 4);
    const std::vector<int32_t> ids = tvtest::randomIds(6, 32, 4);
    const float l1 = lossAndGrads(m, ids);
    const auto g1 = tvtest::grads(m);
    // No clearGrads between the passes. The loss must still repeat exactly, because it depends on
    // the weights and not on gradients already gathered.
    const float l2 = lossAndGrads(m, ids);
    EXPECT_EQ(l1, l2);
    const auto g2 = tvtest::grads(m);
    for (size_t t = 0; t < g1.size(); ++t) expectDoubled(g2[t], g1[t]);
}

struct GradCase {
    const char* name;
    tvtest::Dims dims;
    size_t tokens;
};
// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failure messages instead of the raw bytes.
void PrintTo(const GradCase& c, std::ostream* os) {
    *os << c.name;
}

class CentralDifferences : public ::testing::TestWithParam<GradCase> {};

// Entries drawn at random over every adapter tensor: the pass's gradient against
// (L(p + h) - L(p - h)) / 2h.
TEST_P(CentralDifferences, AgreeWithThePass) {
    const GradCase& c = GetParam();
    Model m = tvtest::randomModel(c.dims, 11);
    const std::vector<int32_t> ids = tvtest::randomIds(c.tokens, c.dims.vocab, 12);
    clearGrads(m);
    lossAndGrads(m, ids);

    // The passes below add into gradA/gradB again: the pass's gradient is kept aside first.
    const std::vector<std::vector<float>> g0 = tvtest::grads(m);
    std::vector<std::vector<float>*> params;
    forEachLin(m, [&](Lin& lin) {
        // B before A, matching the order of tvtest::grads: params[t] and g0[t] are used with one
        // index and must mean the same tensor.
        params.push_back(&lin.loraB);
        params.push_back(&lin.loraA);
    });
    double gmax = 0.0;
    for (const auto& g : g0)
        for (float v : g) gmax = std::max(gmax, std::fabs(double(v)));
    // Guards the check itself: with gradients near zero the comparison would show nothing, and the
    // tolerance below is scaled by gmax.
    ASSERT_GT(gmax, 1e-3);

    std::mt19937 rng(99);
    const float h = 1e-2f;
    int checked = 0;
    for (int n = 0; n < 24; ++n) {
        // The tensor is drawn first and the entry second, so small tensors are tried as often as
        // large ones.
        const size_t t = rng() % params.size();
        std::vector<float>& p = *params[t];
        const size_t i = rng() % p.size();
        const double g = g0[t][i];
        const float keep = p[i];
        auto lossAt = [&](float v) {
            p[i] = v;
            return double(lossAndGrads(m, ids));
        };
        // The two calls may run in either order, since each sets the entry to a full value and not
        // by a step. Both leave it changed, so it is put back right after.
        const double fd = (lossAt(keep + h) - lossAt(keep - h)) / (2.0 * double(h));
        p[i] = keep;
        // The relative part covers large entries, the gmax part those lost in float rounding: with
        // g = 0.01 and gmax = 0.1 the limit is 5e-5 + 3e-5 = 8e-5.
        EXPECT_NEAR(fd, g, 5e-3 * std::fabs(g) + 3e-4 * gmax) << "entry " << n;
        ++checked;
    }
    EXPECT_EQ(checked, 24);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CentralDifferences,
                         ::testing::Values(GradCase{"gqa", {2, 16, 4, 2, 24, 32}, 7},
                                           GradCase{"one_kv_head", {2, 16, 4, 1, 24, 32}, 6},
                                           GradCase{"kv_equals_heads", {1, 16, 4, 4, 20, 32}, 6},
                                           GradCase{"odd_head_width", {2, 12, 4, 2, 16, 24}, 6},
                                           GradCase{"two_tokens", {2, 16, 4, 2, 24, 32}, 2}),
                         [](const ::testing::TestParamInfo<GradCase>& i) {
                             // The name becomes part of the test's name, so it must be unique and
                             // hold only letters, digits and underscores.
                             return std::string(i.param.name);
                         });

}  // namespace
