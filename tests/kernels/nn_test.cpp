// The named operations: rotary positions in both pairings and on a leading part, softmax, the
// four-sum dot product, attention over a cache (grouped heads, both cache layouts, window),
// the activations and the per-head norm; the double-precision and fused-chain variants against
// the plain formulas they are defined by.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_data.h"
#include "qor/kernels/nn.h"
#include "qor/kernels/ops.h"
#include "qor/kernels/ordered_rows.h"

using namespace qor::ops;
using qel::kernels_test::randomFloats;

namespace {

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Element indices of pair i of a head.
size_t first(RopePairing p, size_t i, size_t /*nRot*/) {
    return p == RopePairing::Adjacent ? 2 * i : i;
}
size_t second(RopePairing p, size_t i, size_t nRot) {
    return p == RopePairing::Adjacent ? 2 * i + 1 : i + nRot / 2;
}

struct RopeCase {
    const char* name;
    RopePairing pairing;
    size_t heads, headDim, nRot;
    uint64_t pos;
    float theta;
};

const RopeCase kRopeCases[] = {
    {"half_full", RopePairing::RotateHalf, 3, 64, 64, 5, 10000.0f},
    {"adjacent_full", RopePairing::Adjacent, 3, 64, 64, 5, 10000.0f},
    {"half_leading_quarter", RopePairing::RotateHalf, 2, 256, 64, 7, 1e7f},
    {"adjacent_leading_part", RopePairing::Adjacent, 2, 96, 40, 3, 500000.0f},
    {"half_odd_rotated_part", RopePairing::RotateHalf, 2, 16, 7, 2, 100.0f},
    {"half_many_pairs", RopePairing::RotateHalf, 1, 320, 300, 1, 10000.0f},  // 150 pairs
    {"adjacent_many_pairs", RopePairing::Adjacent, 1, 320, 300, 1, 10000.0f},
};

// Pair i of every head turns by pos * theta^(-2i / nRot); elements outside the pairs keep
// their bits; rope equals ropeAngles followed by ropeApply.
TEST(Rope, RotatesThePairsOfTheLeadingPartOnly) {
    for (const RopeCase& c : kRopeCases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(8);
        const std::vector<float> x = randomFloats(rng, c.heads * c.headDim, -2.0f, 2.0f);
        std::vector<float> y = x;
        rope(y.data(), c.heads, c.headDim, c.nRot, c.pos, c.theta, c.pairing);

        const size_t half = c.nRot / 2;
        for (size_t h = 0; h < c.heads; ++h) {
            const float* xh = x.data() + h * c.headDim;
            const float* yh = y.data() + h * c.headDim;
            std::vector<bool> paired(c.headDim, false);
            for (size_t i = 0; i < half; ++i) {
                const size_t ia = first(c.pairing, i, c.nRot), ib = second(c.pairing, i, c.nRot);
                paired[ia] = paired[ib] = true;
                const double angle = double(c.pos) * std::pow(double(c.theta), -2.0 * i / c.nRot);
                const double co = std::cos(angle), si = std::sin(angle);
                const double a = xh[ia], b = xh[ib];
                EXPECT_NEAR(yh[ia], co * a - si * b, 2e-5) << "head " << h << " pair " << i;
                EXPECT_NEAR(yh[ib], si * a + co * b, 2e-5) << "head " << h << " pair " << i;
            }
            for (size_t d = 0; d < c.headDim; ++d) {
                if (paired[d]) continue;
                EXPECT_EQ(0, std::memcmp(&xh[d], &yh[d], 4)) << "element " << d;
            }
        }

        std::vector<float> cosv(half), sinv(half), z = x;
        ropeAngles(cosv.data(), sinv.data(), c.nRot, c.pos, c.theta);
        ropeApply(z.data(), c.heads, c.headDim, c.nRot, cosv.data(), sinv.data(), c.pairing);
        EXPECT_TRUE(sameBits(y, z));
    }
}

TEST(Rope, PositionZeroIsTheIdentity) {
    for (const RopeCase& c : kRopeCases) {
        std::mt19937 rng(9);
        const std::vector<float> x = randomFloats(rng, c.heads * c.headDim, -2.0f, 2.0f);
        std::vector<float> y = x;
        rope(y.data(), c.heads, c.headDim, c.nRot, 0, c.theta, c.pairing);
        EXPECT_TRUE(sameBits(x, y)) << c.name;
    }
}

// nRot 4 and theta 4 / pi^2: pair 0 turns by 1 radian, pair 1 by a quarter turn.
TEST(Rope, QuarterTurn) {
    const float theta = float(4.0 / (M_PI * M_PI));
    const struct {
        RopePairing pairing;
        float in[4];
        float want[4];  // pair 1 (a, b) becomes (-b, a)
    } cases[] = {
        {RopePairing::RotateHalf, {1, 3, 0, 5}, {0.5403023f, -5, 0.8414710f, 3}},
        {RopePairing::Adjacent, {1, 0, 3, 5}, {0.5403023f, 0.8414710f, -5, 3}},
    };
    for (const auto& c : cases) {
        std::vector<float> v(c.in, c.in + 4);
        rope(v.data(), 1, 4, 4, 1, theta, c.pairing);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(v[i], c.want[i], 1e-6) << int(c.pairing) << " " << i;
    }
}

// The two pairings are the same rotation on differently ordered elements: moving element 2i to
// i and 2i + 1 to i + nRot / 2 turns one into the other, bit for bit.
TEST(Rope, PairingsDifferOnlyInTheElementOrder) {
    const size_t heads = 2, dim = 24, nRot = 16, half = nRot / 2;
    std::mt19937 rng(10);
    const std::vector<float> x = randomFloats(rng, heads * dim, -1.0f, 1.0f);
    std::vector<float> permuted = x;
    for (size_t h = 0; h < heads; ++h) {
        for (size_t i = 0; i < half; ++i) {
            permuted[h * dim + i] = x[h * dim + 2 * i];
            permuted[h * dim + i + half] = x[h * dim + 2 * i + 1];
        }
    }
    std::vector<float> adjacent = x, rotateHalf = permuted;
    rope(adjacent.data(), heads, dim, nRot, 11, 10000.0f, RopePairing::Adjacent);
    rope(rotateHalf.data(), heads, dim, nRot, 11, 10000.0f, RopePairing::RotateHalf);
    std::vector<float> back = rotateHalf;
    for (size_t h = 0; h < heads; ++h) {
        for (size_t i = 0; i < half; ++i) {
            back[h * dim + 2 * i] = rotateHalf[h * dim + i];
            back[h * dim + 2 * i + 1] = rotateHalf[h * dim + i + half];
        }
    }
    EXPECT_TRUE(sameBits(adjacent, back));
    EXPECT_FALSE(sameBits(adjacent, rotateHalf));
}

TEST(Softmax, KnownCases) {
    const struct {
        const char* name;
        std::vector<float> in, want;
    } cases[] = {
        {"equal", {2, 2, 2, 2}, {0.25f, 0.25f, 0.25f, 0.25f}},
        {"equal_three", {-7, -7, -7}, {1.0f / 3, 1.0f / 3, 1.0f / 3}},
        {"one", {123.0f}, {1.0f}},
        {"large_values_do_not_overflow", {1000, 1000}, {0.5f, 0.5f}},
        {"masked_gets_zero", {-1e30f, 0.5f, -1e30f}, {0, 1, 0}},
        {"ratio_two", {0, float(M_LN2)}, {1.0f / 3, 2.0f / 3}},
    };
    for (const auto& c : cases) {
        std::vector<float> v = c.in;
        softmax(v.data(), v.size());
        for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c.want[i], 1e-7) << c.name << i;
    }
}

// Four running sums, combined as (s0 + s1) + (s2 + s3): here the plain order would give 1.
TEST(Dot4, SummationOrder) {
    const float a[] = {1e8f, 1, -1e8f, 1, 2};
    const float ones[] = {1, 1, 1, 1, 1};
    EXPECT_EQ(0.0f, dot4(a, ones, 4));
    EXPECT_EQ(0.0f, dot4(a, ones, 5));  // the tail goes to s0, where 1e8 absorbs it
    EXPECT_EQ(0.0f, dot4(a, ones, 0));
}

// A small cache: `tokens` tokens of kvHeads heads, in the token-major layout (token, head, d)
// or the head-major one (head, token, d) with room for `capacity` tokens per head.
struct Cache {
    std::vector<float> keys, values;
    AttentionShape shape;
};

Cache makeCache(size_t heads, size_t kvHeads, size_t dim, size_t tokens, bool headMajor,
                uint32_t seed) {
    Cache c;
    const size_t capacity = tokens + 3;
    std::mt19937 rng(seed);
    c.keys = randomFloats(rng, capacity * kvHeads * dim, -1.0f, 1.0f);
    c.values = randomFloats(rng, capacity * kvHeads * dim, -1.0f, 1.0f);
    c.shape.heads = heads;
    c.shape.kvHeads = kvHeads;
    c.shape.headDim = dim;
    c.shape.tokens = tokens;
    c.shape.tokenStride = headMajor ? dim : kvHeads * dim;
    c.shape.headStride = headMajor ? capacity * dim : dim;
    c.shape.scale = 1.0f / std::sqrt(float(dim));
    return c;
}

const float* keyOf(const Cache& c, size_t t, size_t g) {
    return c.keys.data() + t * c.shape.tokenStride + g * c.shape.headStride;
}
const float* valueOf(const Cache& c, size_t t, size_t g) {
    return c.values.data() + t * c.shape.tokenStride + g * c.shape.headStride;
}

TEST(Attention, MatchesTheDoubleReference) {
    const struct {
        const char* name;
        size_t heads, kvHeads, dim, tokens, window;
        bool headMajor;
    } cases[] = {
        {"grouped_token_major", 8, 2, 16, 9, 0, false},
        {"grouped_head_major", 8, 2, 16, 9, 0, true},
        {"one_to_one", 3, 3, 5, 4, 0, false},
        {"window", 4, 1, 8, 10, 3, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Cache c = makeCache(k.heads, k.kvHeads, k.dim, k.tokens, k.headMajor, 21);
        c.shape.window = k.window;
        std::mt19937 rng(22);
        const std::vector<float> q = randomFloats(rng, k.heads * k.dim, -2.0f, 2.0f);
        std::vector<float> out(k.heads * k.dim, -9.0f), scores(k.tokens);
        attention(q.data(), c.keys.data(), c.values.data(), out.data(), scores.data(), c.shape);
        const size_t from = k.window ? k.tokens - k.window : 0;
        for (size_t h = 0; h < k.heads; ++h) {
            const size_t g = h * k.kvHeads / k.heads;
            std::vector<double> w(k.tokens, 0.0);
            double m = -1e300, sum = 0;
            for (size_t t = from; t < k.tokens; ++t) {
                double s = 0;
                for (size_t d = 0; d < k.dim; ++d)
                    s += double(q[h * k.dim + d]) * keyOf(c, t, g)[d];
                w[t] = s / std::sqrt(double(k.dim));
                m = std::max(m, w[t]);
            }
            for (size_t t = from; t < k.tokens; ++t) sum += w[t] = std::exp(w[t] - m);
            for (size_t d = 0; d < k.dim; ++d) {
                double want = 0;
                for (size_t t = from; t < k.tokens; ++t) want += w[t] / sum * valueOf(c, t, g)[d];
                EXPECT_NEAR(out[h * k.dim + d], want, 1e-5) << "head " << h << " d " << d;
            }
        }
    }
}

// Groups of heads computed apart, in any order, give the bits of all heads at once.
TEST(Attention, HeadGroupsGiveTheSameBits) {
    Cache c = makeCache(8, 2, 16, 12, true, 50);
    c.shape.window = 7;
    std::mt19937 rng(51);
    const std::vector<float> q = randomFloats(rng, 8 * 16, -2.0f, 2.0f);
    std::vector<float> all(8 * 16), groups(8 * 16, -9.0f), scores(12);
    attention(q.data(), c.keys.data(), c.values.data(), all.data(), scores.data(), c.shape);
    const size_t ranges[][2] = {{5, 3}, {0, 1}, {1, 4}};  // first head, count
    for (const auto& r : ranges) {
        attentionHeads(q.data(), c.keys.data(), c.values.data(), groups.data(), scores.data(),
                       c.shape, r[0], r[1]);
    }
    EXPECT_TRUE(sameBits(all, groups));
}

// Every instruction-set level gives the bits of the portable code: head sizes that are and are
// not whole registers (and have a tail past the four sums), token counts past and short of the
// keys side by side, a window, grouped heads, both cache layouts, weights that vanish.
TEST(Attention, EveryLevelGivesThePortableBits) {
    const struct {
        size_t heads, kvHeads, dim, tokens, window;
        bool headMajor;
    } cases[] = {{4, 2, 64, 37, 0, true},  {8, 2, 128, 9, 0, false}, {2, 1, 80, 5, 3, true},
                 {3, 3, 3, 7, 0, false},   {2, 2, 19, 130, 0, true}, {1, 1, 16, 1, 0, false},
                 {6, 2, 96, 301, 40, true}};
    uint32_t seed = 70;
    for (const auto& k : cases) {
        Cache c = makeCache(k.heads, k.kvHeads, k.dim, k.tokens, k.headMajor, ++seed);
        c.shape.window = k.window;
        std::mt19937 rng(seed);
        // Large scores make far-away weights vanish to zero, so their tokens are skipped.
        std::vector<float> q = randomFloats(rng, k.heads * k.dim, -8.0f, 8.0f);
        std::vector<float> want(k.heads * k.dim), scores(k.tokens);
        ASSERT_TRUE(attentionHeadsWith(KernelIsa::Scalar, q.data(), c.keys.data(), c.values.data(),
                                       want.data(), scores.data(), c.shape, 0, k.heads));
        for (KernelIsa isa : {KernelIsa::Avx2, KernelIsa::Avx512}) {
            std::vector<float> got(k.heads * k.dim, -7.0f);
            if (!attentionHeadsWith(isa, q.data(), c.keys.data(), c.values.data(), got.data(),
                                    scores.data(), c.shape, 0, k.heads))
                continue;  // the processor lacks the level
            EXPECT_TRUE(sameBits(want, got))
                << kernelIsaName(isa) << " dim " << k.dim << " tokens " << k.tokens;
        }
    }
}

// With one cached token every head returns the value of its key/value head.
TEST(Attention, OneCachedTokenReturnsItsValue) {
    const Cache c = makeCache(6, 3, 8, 1, false, 30);
    std::mt19937 rng(31);
    const std::vector<float> q = randomFloats(rng, 6 * 8, -3.0f, 3.0f);
    std::vector<float> out(6 * 8), scores(1);
    attention(q.data(), c.keys.data(), c.values.data(), out.data(), scores.data(), c.shape);
    for (size_t h = 0; h < 6; ++h) {
        const float* v = valueOf(c, 0, h / 2);
        EXPECT_EQ(0, std::memcmp(out.data() + h * 8, v, 8 * sizeof(float))) << "head " << h;
    }
}

// A window of w over T tokens gives the bits of attention over the last w tokens alone; a
// window of T or more, or 0, takes every token.
TEST(Attention, WindowTakesTheLastTokensOnly) {
    const size_t T = 10;
    const Cache c = makeCache(4, 2, 8, T, false, 40);
    std::mt19937 rng(41);
    const std::vector<float> q = randomFloats(rng, 4 * 8, -3.0f, 3.0f);
    auto run = [&](size_t window, size_t skip) {
        AttentionShape s = c.shape;
        s.window = window;
        s.tokens = T - skip;
        std::vector<float> out(4 * 8), scores(T);
        const size_t at = skip * s.tokenStride;
        attention(q.data(), c.keys.data() + at, c.values.data() + at, out.data(), scores.data(), s);
        return out;
    };
    EXPECT_TRUE(sameBits(run(4, 0), run(0, 6)));
    EXPECT_TRUE(sameBits(run(1, 0), run(0, 9)));
    EXPECT_TRUE(sameBits(run(T, 0), run(0, 0)));
    EXPECT_TRUE(sameBits(run(T + 5, 0), run(0, 0)));
    EXPECT_FALSE(sameBits(run(4, 0), run(0, 0)));
}

TEST(Activations, SiluAndSwiglu) {
    const struct {
        float x, silu;
    } cases[] = {{0, 0}, {1, 0.7310586f}, {-1, -0.2689414f}, {20, 20}, {-30, -2.8e-12f}};
    for (const auto& c : cases) {
        float y = -5;
        silu(&c.x, &y, 1);
        EXPECT_NEAR(y, c.silu, 1e-6 * std::fabs(c.silu) + 1e-12) << c.x;
        const float up = 3, g = c.x;
        float z = -5;
        swiglu(&g, &up, &z, 1);
        EXPECT_EQ(y * up, z) << c.x;
    }
    std::vector<float> v = {-2, -0.5f, 0.5f, 2}, up = {1, 2, 3, 4}, sep(4);
    swiglu(v.data(), up.data(), sep.data(), 4);
    swiglu(v.data(), up.data(), v.data(), 4);  // in place
    EXPECT_TRUE(sameBits(sep, v));
}

// Each head is normalised on its own with the shared weight.
TEST(RmsNormHeads, NormalisesEachHead) {
    const std::vector<float> x = {3, 4, 0.03f, 0.04f, -6, 8};
    const std::vector<float> w = {1, 2};
    std::vector<float> out(6), unit(6);
    rmsNormHeads(x.data(), w.data(), out.data(), 3, 2, 0.0f);
    rmsNormHeads(x.data(), nullptr, unit.data(), 3, 2, 0.0f);
    const float r = 1.0f / std::sqrt(12.5f);  // every head is a multiple of (3, 4) up to sign
    const float want[] = {3 * r, 8 * r, 3 * r, 8 * r, -6 * r / 2, 16 * r / 2};
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(out[i], want[i], 1e-6) << i;
        EXPECT_NEAR(unit[i], want[i] / w[i % 2], 1e-6) << i;
    }
}

// The double-precision rotary variant against its defining loops: angles grown by repeated
// multiplication in double, cos and sin rounded to float, the pair (v[i], v[i + half]) turned
// with rounded products. Elements past nRot keep their bits.
TEST(RopeWide, MatchesTheDoubleAngleFormula) {
    const struct {
        size_t heads, headDim, nRot;
        uint64_t pos;
        double theta;
    } cases[] = {{1, 256, 64, 0, 1e7}, {1, 256, 64, 1, 1e7},     {2, 256, 64, 4095, 1e7},
                 {3, 64, 64, 17, 1e4}, {2, 96, 40, 100000, 5e5}, {1, 16, 7, 9, 100.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "nRot " << c.nRot << " pos " << c.pos);
        const size_t half = c.nRot / 2;
        std::vector<float> cosv(half, -9.0f), sinv(half, -9.0f), wantCos(half), wantSin(half);
        ropeAnglesWide(cosv.data(), sinv.data(), c.nRot, c.pos, c.theta);
        const double r = std::pow(c.theta, -2.0 / double(c.nRot));
        double a = double(c.pos);
        for (size_t i = 0; i < half; ++i, a = a * r) {
            wantCos[i] = float(std::cos(a));
            wantSin[i] = float(std::sin(a));
        }
        EXPECT_TRUE(sameBits(cosv, wantCos));
        EXPECT_TRUE(sameBits(sinv, wantSin));

        std::mt19937 rng(uint32_t(c.nRot + c.pos));
        const std::vector<float> x = randomFloats(rng, c.heads * c.headDim, -3.0f, 3.0f);
        std::vector<float> got = x, want = x;
        ropeApplyRounded(got.data(), c.heads, c.headDim, c.nRot, cosv.data(), sinv.data(),
                         RopePairing::RotateHalf);
        for (size_t h = 0; h < c.heads; ++h) {
            float* v = want.data() + h * c.headDim;
            for (size_t i = 0; i < half; ++i) {
                const float x0 = v[i], x1 = v[i + half];
                const float p0 = x0 * wantCos[i], p1 = x1 * wantSin[i];
                const float p2 = x0 * wantSin[i], p3 = x1 * wantCos[i];
                v[i] = p0 - p1;
                v[i + half] = p2 + p3;
            }
        }
        EXPECT_TRUE(sameBits(got, want));
        // The fused form of ropeApply rounds differently somewhere in these rows.
        std::vector<float> fused = x;
        ropeApply(fused.data(), c.heads, c.headDim, c.nRot, cosv.data(), sinv.data(),
                  RopePairing::RotateHalf);
        if (c.pos > 0 && c.nRot >= 64) {
            EXPECT_FALSE(sameBits(fused, want));
        }
    }
}

// The per-head norm with the double statistic: each head's squares added in double in index
// order, the mean rounded to float, s = 1 / sqrtf(mean + eps), out = (x * s) * w.
TEST(RmsNormHeadsWide, EachHeadByTheDoubleStatistic) {
    const struct { size_t heads, dim; } cases[] = {{4, 256}, {1, 2048}, {3, 7}, {2, 1}};
    for (const auto& c : cases) {
        std::mt19937 rng(uint32_t(c.heads * 1000 + c.dim));
        const std::vector<float> x = randomFloats(rng, c.heads * c.dim, -40.0f, 40.0f);
        const std::vector<float> w = randomFloats(rng, c.dim, 0.5f, 1.5f);
        std::vector<float> got(x.size()), inPlace = x, want(x.size());
        rmsNormHeadsWide(x.data(), w.data(), got.data(), c.heads, c.dim, 1e-6f);
        rmsNormHeadsWide(inPlace.data(), w.data(), inPlace.data(), c.heads, c.dim, 1e-6f);
        for (size_t h = 0; h < c.heads; ++h) {
            const float* xh = x.data() + h * c.dim;
            double ss = 0.0;
            for (size_t i = 0; i < c.dim; ++i) ss += double(xh[i]) * double(xh[i]);
            const float mean = float(ss / double(c.dim));
            const float sc = 1.0f / std::sqrt(mean + 1e-6f);
            for (size_t i = 0; i < c.dim; ++i) {
                const float xs = xh[i] * sc;
                want[h * c.dim + i] = xs * w[i];
            }
        }
        EXPECT_TRUE(sameBits(got, want)) << c.heads << " x " << c.dim;
        EXPECT_TRUE(sameBits(inPlace, want)) << c.heads << " x " << c.dim;
    }
}

TEST(Activations, Sigmoid) {
    const struct {
        float x, want;
    } cases[] = {{0, 0.5f}, {2, 0.8807971f}, {-2, 0.1192029f}, {100, 1}, {-100, 0}};
    for (const auto& c : cases) {
        float y = -5;
        sigmoid(&c.x, &y, 1);
        EXPECT_NEAR(y, c.want, 1e-7) << c.x;
        EXPECT_FALSE(std::isnan(y)) << c.x;
    }
}

// The fused-chain attention at every level against its defining loops: each score one fused
// multiply-add chain over the head's dimensions, then scaled; softmax; each output element one
// chain over the tokens from 0, no token skipped. Head sizes of whole registers and with tails,
// grouped heads, both cache layouts, a window, one token and a long cache.
TEST(AttentionChained, EveryLevelMatchesTheChainFormula) {
    const struct {
        size_t heads, kvHeads, dim, tokens, window;
        bool headMajor;
    } cases[] = {{16, 4, 256, 37, 0, true}, {8, 2, 128, 9, 0, false},  {2, 1, 40, 5, 3, true},
                 {3, 3, 19, 7, 0, false},   {2, 2, 256, 300, 0, true}, {4, 4, 8, 1, 0, true},
                 {6, 2, 96, 130, 40, false}};
    uint32_t seed = 90;
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "dim " << k.dim << " tokens " << k.tokens);
        Cache c = makeCache(k.heads, k.kvHeads, k.dim, k.tokens, k.headMajor, ++seed);
        c.shape.window = k.window;
        std::mt19937 rng(seed);
        const std::vector<float> q = randomFloats(rng, k.heads * k.dim, -8.0f, 8.0f);
        std::vector<float> want(k.heads * k.dim), s(k.tokens);
        const size_t from = k.window > 0 && k.window < k.tokens ? k.tokens - k.window : 0;
        for (size_t h = 0; h < k.heads; ++h) {
            const size_t g = h * k.kvHeads / k.heads;
            for (size_t t = 0; t < k.tokens; ++t) {
                float acc = 0.0f;
                for (size_t d = 0; d < k.dim; ++d)
                    acc = std::fma(q[h * k.dim + d], keyOf(c, t, g)[d], acc);
                s[t] = t < from ? -1e30f : acc * c.shape.scale;
            }
            softmax(s.data(), k.tokens);
            for (size_t d = 0; d < k.dim; ++d) {
                float o = 0.0f;
                for (size_t t = 0; t < k.tokens; ++t) o = std::fma(s[t], valueOf(c, t, g)[d], o);
                want[h * k.dim + d] = o;
            }
        }
        std::vector<float> scores(k.tokens);
        for (KernelIsa isa : {KernelIsa::Scalar, KernelIsa::Avx2, KernelIsa::Avx512}) {
            std::vector<float> got(k.heads * k.dim, -7.0f);
            if (!attentionHeadsChainedWith(isa, q.data(), c.keys.data(), c.values.data(),
                                           got.data(), scores.data(), c.shape, 0, k.heads))
                continue;  // the processor lacks the level
            EXPECT_TRUE(sameBits(want, got)) << kernelIsaName(isa);
        }
        // The active level, head by head, as the model's threads call it.
        std::vector<float> heads(k.heads * k.dim, -7.0f);
        for (size_t h = k.heads; h-- > 0;)
            attentionHeadsChained(q.data(), c.keys.data(), c.values.data(), heads.data(),
                                  scores.data(), c.shape, h, 1);
        EXPECT_TRUE(sameBits(want, heads));
    }
}

// Queries that share a key/value head, read block by block for all of them, give each query
// the bits of attentionHeads (or its chained variant) over the tokens that query sees: several
// query tokens that each see one more cached token, caches shorter and longer than a block, a
// window, head sizes with tails, both layouts, every level.
TEST(Attention, SharedQueriesGiveEachQueryItsOwnBits) {
    const struct {
        size_t heads, kvHeads, dim, seen, tokens, window;
        bool headMajor;
    } cases[] = {{8, 2, 64, 1, 5, 0, false},    {4, 1, 64, 300, 3, 0, true},
                 {6, 2, 19, 70, 4, 0, false},   {2, 2, 128, 40, 1, 0, true},
                 {4, 2, 96, 130, 7, 50, false}, {3, 1, 256, 17, 2, 9, true}};
    uint32_t seed = 90;
    for (const auto& k : cases) {
        const size_t total = k.seen + k.tokens - 1, group = k.heads / k.kvHeads;
        Cache c = makeCache(k.heads, k.kvHeads, k.dim, total, k.headMajor, ++seed);
        c.shape.window = k.window;
        std::mt19937 rng(seed);
        const size_t qDim = k.heads * k.dim;
        const std::vector<float> q = randomFloats(rng, k.tokens * qDim, -8.0f, 8.0f);
        for (bool chained : {false, true}) {
            // Each query token alone over the tokens it sees, all heads at once.
            std::vector<float> want(k.tokens * qDim), scores(total);
            for (size_t j = 0; j < k.tokens; ++j) {
                AttentionShape one = c.shape;
                one.tokens = k.seen + j;
                ASSERT_TRUE(chained ? attentionHeadsChainedWith(
                                          KernelIsa::Scalar, q.data() + j * qDim, c.keys.data(),
                                          c.values.data(), want.data() + j * qDim, scores.data(),
                                          one, 0, k.heads)
                                    : attentionHeadsWith(KernelIsa::Scalar, q.data() + j * qDim,
                                                         c.keys.data(), c.values.data(),
                                                         want.data() + j * qDim, scores.data(), one,
                                                         0, k.heads));
            }
            for (KernelIsa isa : {KernelIsa::Scalar, KernelIsa::Avx2, KernelIsa::Avx512}) {
                std::vector<float> got(k.tokens * qDim, -7.0f);
                std::vector<float> rows(group * k.tokens * (total + 2));
                bool ran = true;
                for (size_t g = 0; g < k.kvHeads && ran; ++g) {
                    AttentionQueries qs;
                    qs.q = q.data() + g * group * k.dim;
                    qs.out = got.data() + g * group * k.dim;
                    qs.qTokenStride = qs.outTokenStride = qDim;
                    qs.heads = group;
                    qs.tokens = k.tokens;
                    qs.seen = k.seen;
                    ran = attentionSharedWith(isa, keyOf(c, 0, g), valueOf(c, 0, g), c.shape, qs,
                                              rows.data(), total + 2, chained);
                }
                if (!ran) continue;  // the processor lacks the level
                EXPECT_TRUE(sameBits(want, got))
                    << kernelIsaName(isa) << (chained ? " chained" : "") << " dim " << k.dim
                    << " seen " << k.seen << " tokens " << k.tokens;
            }
        }
    }
}

}  // namespace
