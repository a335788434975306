// Sampler: each stage on small logit vectors with a seeded generator, the draw rule, and the
// compact path for large vocabularies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "qor/kernels/sampler.h"

using namespace qor;

namespace {

// A generator that yields the given outputs: a seeded mt19937 is advanced until it produces a
// value in the wanted range, so the tests stay on the real generator type.
std::mt19937 generatorBelow(uint32_t limit) {
    for (uint32_t seed = 1;; ++seed) {
        std::mt19937 g(seed), probe(seed);
        if (probe() < limit) return g;
    }
}

std::mt19937 generatorAtLeast(uint32_t limit) {
    for (uint32_t seed = 1;; ++seed) {
        std::mt19937 g(seed), probe(seed);
        if (probe() >= limit) return g;
    }
}

// Probability of every token under `cfg`, estimated by sampling with draws spread over [0, 1).
std::vector<double> distribution(const SamplerConfig& cfg, const std::vector<float>& logits,
                                 const std::vector<int>& history, int draws = 20000) {
    std::mt19937 rng(42);
    Sampler s(rng);
    s.setConfig(cfg);
    std::vector<double> p(logits.size(), 0);
    for (int i = 0; i < draws; ++i)
        p[s.sample(logits.data(), logits.size(), history)] += 1.0 / draws;
    return p;
}

SamplerConfig plain() {
    SamplerConfig c;
    c.temperature = 1.0f, c.topK = 0, c.topP = 1.0f, c.repeatPenalty = 1.0f, c.minP = 0.0f;
    return c;
}

std::vector<double> softmax(std::vector<double> x) {
    double m = -1e300, s = 0;
    for (double v : x) m = std::fmax(m, v);
    for (double& v : x) s += (v = std::exp(v - m));
    for (double& v : x) v /= s;
    return x;
}

void expectDistribution(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(want[i], got[i], 0.015) << "token " << i;
}

TEST(Sampler, RepetitionPenalty) {
    SamplerConfig c = plain();
    c.repeatPenalty = 2.0f, c.repeatLastN = 64;
    // [8, -2] with history [0, 0, 1]: 8 / 2 / 2 = 2 and -2 * 2 = -4.
    expectDistribution(distribution(c, {8, -2}, {0, 0, 1}), softmax({2, -4}));
    c.repeatLastN = 0;  // empty window
    expectDistribution(distribution(c, {1, 0}, {0, 0, 0}), softmax({1, 0}));
    c.repeatLastN = 1;  // only the last entry
    expectDistribution(distribution(c, {1, 1}, {0, 1}), softmax({1, 0.5}));
}

TEST(Sampler, PresenceAndFrequencyPenalties) {
    SamplerConfig c = plain();
    c.frequencyPenalty = 0.5f, c.presencePenalty = 1.0f;
    // Token 3 occurs three times: 3 * 0.5 + 1 = 2.5 off; invalid ids are ignored.
    expectDistribution(distribution(c, {0, 0, 0, 2.5f}, {3, 3, 3, -1, 4, 99}),
                       softmax({0, 0, 0, 0}));
}

TEST(Sampler, Temperature) {
    SamplerConfig c = plain();
    c.temperature = 0.5f;
    expectDistribution(distribution(c, {1, 0, -1}, {}), softmax({2, 0, -2}));
    c.temperature = 0.0f;  // not greedy: the unscaled softmax
    expectDistribution(distribution(c, {1, 0, -1}, {}), softmax({1, 0, -1}));
}

TEST(Sampler, TopK) {
    SamplerConfig c = plain();
    c.topK = 2;  // threshold 3: tokens 1 and 2
    expectDistribution(distribution(c, {1, 3, 3, 2}, {}), {0, 0.5, 0.5, 0});
    c.topK = 3;
    expectDistribution(distribution(c, {1, 3, 3, 2}, {}), softmax({-1e30, 3, 3, 2}));
    for (int k : {0, 4, 10}) {  // inactive
        c.topK = k;
        expectDistribution(distribution(c, {1, 3, 3, 2}, {}), softmax({1, 3, 3, 2}));
    }
}

TEST(Sampler, TopPAndMinP) {
    const std::vector<float> logits = {std::log(0.6f), std::log(0.3f), std::log(0.1f)};
    SamplerConfig c = plain();
    c.topP = 0.5f;
    expectDistribution(distribution(c, logits, {}), {1, 0, 0});
    c.topP = 0.7f;
    expectDistribution(distribution(c, logits, {}), {2.0 / 3, 1.0 / 3, 0});
    c = plain();
    c.minP = 0.2f;  // 0.1 < 0.2 * 0.6
    expectDistribution(distribution(c, logits, {}), {2.0 / 3, 1.0 / 3, 0});
}

TEST(Sampler, DrawRule) {
    const float even[2] = {0, 0};
    // r at or above 0.5: the sum after the first token (0.5) is not above r, so the second token
    // is chosen; below 0.5 the first.
    {
        std::mt19937 g = generatorAtLeast(0x80000000u);
        Sampler s(g);
        EXPECT_EQ(1, s.sample(even, 2, {}));
    }
    {
        std::mt19937 g = generatorBelow(0x80000000u);
        Sampler s(g);
        EXPECT_EQ(0, s.sample(even, 2, {}));
    }
    // A generator output of 0xFFFFFFFF converts to 1.0, taken as the largest float below 1;
    // with a single possible token the walk still ends on it.
    const float one[3] = {-1e30f, 0.0f, -1e30f};
    std::mt19937 g(7);
    Sampler s(g);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(1, s.sample(one, 3, {}));
}

TEST(Sampler, ConsumesOneOutputPerCall) {
    std::mt19937 g(5), ref(5);
    Sampler s(g);
    const float logits[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, s.sample(logits, 0, {}));  // vocab 0
    ref();
    EXPECT_EQ(ref, g);
    SamplerConfig c = plain();
    c.topK = 2, c.topP = 0.9f, c.minP = 0.1f, c.repeatPenalty = 1.3f, c.frequencyPenalty = 0.2f;
    s.setConfig(c);
    s.sample(logits, 4, {1, 2, 2});
    ref();
    EXPECT_EQ(ref, g);
    EXPECT_EQ(2, s.config().topK);
}

TEST(Sampler, Greedy) {
    const float x[3] = {1, 5, 5};
    EXPECT_EQ(1, Sampler::greedy(x, 3));
    EXPECT_EQ(0, Sampler::greedy(x, 0));
}

// Above 65536 entries an active top-k takes the compact path; it picks the same tokens.
TEST(Sampler, LargeVocabularyTopK) {
    const size_t vocab = 70000;
    std::vector<float> logits(vocab, -5.0f);
    logits[10] = 2.0f, logits[69999] = 2.0f + std::log(3.0f), logits[500] = 1.0f;
    SamplerConfig c = plain();
    c.topK = 2;
    const std::vector<double> p = distribution(c, logits, {}, 600);
    EXPECT_NEAR(0.25, p[10], 0.07);
    EXPECT_NEAR(0.75, p[69999], 0.07);
    EXPECT_EQ(0.0, p[500]);
    c.topK = 3, c.topP = 0.5f;  // top-p keeps only the most probable of the three
    EXPECT_NEAR(1.0, distribution(c, logits, {}, 100)[69999], 1e-9);
}

TEST(Sampler, NonFiniteLogitsDoNotBreakTheOrdering) {
    std::vector<float> logits(1000, 0.0f);
    for (size_t i = 0; i < logits.size(); i += 7) logits[i] = NAN;
    logits[3] = 10.0f;
    SamplerConfig c = plain();
    c.topK = 5, c.topP = 0.9f;
    std::mt19937 g(1);
    Sampler s(g);
    s.setConfig(c);
    const int t = s.sample(logits.data(), logits.size(), {});
    EXPECT_GE(t, 0);
    EXPECT_LT(t, 1000);
}

// Top-k and top-p against sorting every value: the kept set, and so the drawn token, is the
// same for broad and sharp distributions, for many equal values (kept in index order), with NaN
// logits and with fewer finite logits than k, over a vocabulary of 32,000.
TEST(Sampler, TopKAndTopPMatchAFullSort) {
    const size_t vocab = 32000;
    // The sampler's softmax, then every probability sorted by value (ties by index).
    auto key = [](float v) { return std::isnan(v) ? -INFINITY : v; };
    auto sorted = [&](const std::vector<float>& v) {
        std::vector<size_t> order(vocab);
        for (size_t i = 0; i < vocab; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return key(v[a]) > key(v[b]) || (key(v[a]) == key(v[b]) && a < b);
        });
        return order;
    };
    auto expected = [&](const std::vector<float>& logits, int topK, float topP, float r) {
        std::vector<float> p = logits;
        if (topK > 0) {
            const float threshold = p[sorted(p)[size_t(topK) - 1]];
            for (float& v : p)
                if (v < threshold) v = -1e30f;
        }
        float m = -INFINITY;
        for (float v : p) m = v > m ? v : m;
        double sum = 0;
        for (float& v : p) sum += (v = std::exp(v - m));
        for (float& v : p) v *= float(1.0 / sum);
        const std::vector<size_t> order = sorted(p);
        float run = 0.0f;
        for (size_t k = 0; k < vocab; ++k) {
            run += p[order[k]];
            if (run > topP) {
                for (size_t q = k + 1; q < vocab; ++q) p[order[q]] = 0.0f;
                break;
            }
        }
        double total = 0;
        for (float v : p) total += v;
        for (float& v : p) v *= total > 0 ? float(1.0 / total) : 0.0f;
        float acc = 0.0f;
        for (size_t i = 0; i < vocab; ++i)
            if ((acc += p[i]) > r) return int(i);
        return int(std::max_element(p.begin(), p.end()) - p.begin());
    };
    std::mt19937 shapes(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    struct Shape {
        const char* name;
        float spread;    // standard deviation of the logits
        float rounding;  // logits rounded to multiples of this (0: not rounded), for ties
        bool nan;
        bool fewFinite;  // all but 11 logits -inf
    } cases[] = {{"broad", 4.0f, 0, false, false},   {"sharp", 25.0f, 0, false, false},
                 {"flat", 0.0f, 0, false, false},    {"ties", 2.0f, 1.0f, false, false},
                 {"with NaN", 3.0f, 0, true, false}, {"few finite", 3.0f, 0, false, true}};
    for (const Shape& sh : cases) {
        std::vector<float> logits(vocab);
        for (size_t i = 0; i < vocab; ++i) {
            float v = normal(shapes) * sh.spread;
            if (sh.rounding > 0) v = std::round(v / sh.rounding) * sh.rounding;
            logits[i] = sh.nan && i % 97 == 0 ? NAN : v;
            if (sh.fewFinite && i % 3000 != 7) logits[i] = -INFINITY;
        }
        for (int topK : {0, 40})
            for (float topP : {0.05f, 0.5f, 0.9f, 0.95f, 0.999f, 1.0f}) {
                SamplerConfig c = plain();
                c.topK = topK, c.topP = topP;
                for (uint32_t seed = 1; seed <= 3; ++seed) {
                    std::mt19937 g(seed), copy(seed);
                    Sampler s(g);
                    s.setConfig(c);
                    const float r = std::min(float(copy()) * 0x1p-32f, 0.99999994f);
                    EXPECT_EQ(s.sample(logits.data(), vocab, {}), expected(logits, topK, topP, r))
                        << sh.name << " top-k " << topK << " top-p " << topP << " seed " << seed;
                }
            }
    }
}

// The top-k/top-p draw: greedy without a generator use, otherwise two generator outputs and the
// probabilities of the kept tokens (top-k, then the smallest top-p prefix, renormalised).
TEST(SampleTopKTopP, KeepsTheTopTokensAndTheirShares) {
    const std::vector<float> logits = {1.0f, 3.0f, 2.0f, 0.0f, 3.0f - std::log(3.0f)};
    {
        std::mt19937 g(3), ref(3);
        EXPECT_EQ(1, sampleTopKTopP(logits.data(), logits.size(), 0.0f, 0, 0.5f, g));
        EXPECT_EQ(1, sampleTopKTopP(logits.data(), logits.size(), 0.7f, 1, 0.5f, g));
        EXPECT_EQ(ref, g);
        sampleTopKTopP(logits.data(), logits.size(), 0.7f, 3, 0.9f, g);
        ref(), ref();
        EXPECT_EQ(ref, g);
    }
    const double e1 = std::exp(1.0), e2 = std::exp(2.0), e3 = std::exp(3.0), ex = e3 / 3;
    const struct {
        int topK;
        float topP;
        std::vector<double> want;  // temperature 1
    } cases[] = {
        {0, 0.0f, {e1, e3, e2, 1.0, ex}},  // all, by softmax
        {2, 0.0f, {0, e3, e2, 0, 0}},      // the two highest: 1 and 2 (e^2 > e^3 / 3)
        {0, 0.5f, {0, 1, 0, 0, 0}},        // token 1 alone reaches half
        {3, 0.9f, {0, e3, e2, 0, ex}},     // the top three together stay below 0.9
    };
    for (const auto& c : cases) {
        double z = 0;
        for (double w : c.want) z += w;
        std::mt19937 g(11);
        std::vector<double> got(logits.size(), 0);
        const int draws = 20000;
        for (int i = 0; i < draws; ++i)
            got[size_t(sampleTopKTopP(logits.data(), logits.size(), 1.0f, c.topK, c.topP, g))] +=
                1.0 / draws;
        for (size_t t = 0; t < logits.size(); ++t)
            EXPECT_NEAR(got[t], c.want[t] / z, 0.015)
                << "topK " << c.topK << " topP " << c.topP << " token " << t;
    }
}

}  // namespace
