// Next-token sampler.
#include "qor/kernels/sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qor {
namespace {

constexpr float kMasked = -1e30f;
constexpr size_t kCompactVocab = 65536;
constexpr float kBelowOne = 0.99999994f;  // the largest float below 1

// Orders by value, descending; NaN counts as the smallest value so that the order is strict.
inline float key(float v) {
    return std::isnan(v) ? -INFINITY : v;
}

struct Desc {
    const float* w;
    bool operator()(size_t a, size_t b) const { return key(w[a]) > key(w[b]); }
};

// exp(w - max) normalised, the sum in double; NaN values are ignored by the maximum.
void softmax(float* w, size_t n, float maxStart) {
    float maxV = maxStart;
    for (size_t i = 0; i < n; ++i) maxV = std::fmax(maxV, w[i]);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        w[i] = std::exp(w[i] - maxV);
        sum += w[i];
    }
    const float inv = sum > 0 ? float(1.0 / sum) : 0.0f;
    for (size_t i = 0; i < n; ++i) w[i] *= inv;
}

void renormalise(float* p, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    const float inv = sum > 0 ? float(1.0 / sum) : 0.0f;
    for (size_t i = 0; i < n; ++i) p[i] *= inv;
}

// Keeps the most probable entries until their float sum exceeds topP (the crossing one kept).
void topP(float* p, size_t n, float limit, std::vector<size_t>& order) {
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), Desc{p});
    float sum = 0.0f;
    for (size_t r = 0; r < n; ++r) {
        sum += p[order[r]];
        if (sum > limit) {
            for (size_t q = r + 1; q < n; ++q) p[order[q]] = 0.0f;
            break;
        }
    }
    renormalise(p, n);
}

void minP(float* p, size_t n, float limit) {
    float maxP = 0.0f;
    for (size_t i = 0; i < n; ++i) maxP = std::fmax(maxP, p[i]);
    const float cutoff = limit * maxP;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < cutoff) p[i] = 0.0f;
        sum += p[i];
    }
    if (sum > 0) {
        const float inv = float(1.0 / sum);
        for (size_t i = 0; i < n; ++i) p[i] *= inv;
    }
}

// Index at which the running float sum first exceeds r; else the most probable one.
size_t draw(const float* p, size_t n, float r) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        sum += p[i];
        if (sum > r) return i;
    }
    size_t best = 0;
    for (size_t i = 1; i < n; ++i) {
        if (p[i] > p[best]) best = i;
    }
    return best;
}

}  // namespace

int Sampler::greedy(const float* logits, size_t n) {
    if (n == 0) return 0;
    size_t best = 0;
    for (size_t i = 1; i < n; ++i) {
        if (logits[i] > logits[best]) best = i;
    }
    return int(best);
}

int Sampler::sample(const float* logits, size_t vocab, const std::vector<int>& history) const {
    // One generator output per call, whatever happens below.
    float r = float(rng_()) * 0x1p-32f;
    if (r >= 1.0f) r = kBelowOne;
    if (vocab == 0) return 0;
    auto valid = [vocab](int id) { return id >= 0 && size_t(id) < vocab; };
    std::vector<float> w(logits, logits + vocab);

    if (cfg_.repeatPenalty > 1.0f && !history.empty() && cfg_.repeatLastN > 0) {
        const size_t from =
            history.size() > cfg_.repeatLastN ? history.size() - cfg_.repeatLastN : 0;
        for (size_t h = from; h < history.size(); ++h) {
            const int id = history[h];
            if (!valid(id)) continue;
            w[id] = w[id] > 0 ? w[id] / cfg_.repeatPenalty : w[id] * cfg_.repeatPenalty;
        }
    }
    if ((cfg_.presencePenalty != 0.0f || cfg_.frequencyPenalty != 0.0f) && !history.empty()) {
        std::vector<uint32_t> counts(vocab, 0);
        for (int id : history) {
            if (valid(id)) ++counts[id];
        }
        for (size_t t = 0; t < vocab; ++t) {
            if (counts[t])
                w[t] = w[t] - (float(counts[t]) * cfg_.frequencyPenalty + cfg_.presencePenalty);
        }
    }
    if (cfg_.temperature > 0.0f && cfg_.temperature != 1.0f) {
        const float inv = 1.0f / cfg_.temperature;
        for (float& x : w) x *= inv;
    }

    std::vector<size_t> order;
    const bool topK = cfg_.topK >= 1 && size_t(cfg_.topK) < vocab;
    float threshold = 0.0f;
    if (topK) {
        const size_t k = size_t(cfg_.topK);
        order.resize(vocab);
        for (size_t i = 0; i < vocab; ++i) order[i] = i;
        std::partial_sort(order.begin(), order.begin() + k, order.end(), Desc{w.data()});
        threshold = w[order[k - 1]];
        for (size_t q = k; q < vocab; ++q) {
            if (w[order[q]] < threshold) w[order[q]] = kMasked;
        }
    }
    const bool usesTopP = cfg_.topP > 0.0f && cfg_.topP < 1.0f;
    const bool usesMinP = cfg_.minP > 0.0f && cfg_.minP < 1.0f;

    if (topK && vocab > kCompactVocab) {
        // Only the surviving tokens, in increasing id order.
        std::vector<int> ids;
        std::vector<float> p;
        for (size_t i = 0; i < vocab; ++i) {
            if (w[i] >= threshold) ids.push_back(int(i)), p.push_back(w[i]);
        }
        softmax(p.data(), p.size(), kMasked);
        if (usesTopP && p.size() > 1) topP(p.data(), p.size(), cfg_.topP, order);
        if (usesMinP) minP(p.data(), p.size(), cfg_.minP);
        return p.empty() ? 0 : ids[draw(p.data(), p.size(), r)];
    }

    softmax(w.data(), vocab, -INFINITY);
    if (usesTopP) topP(w.data(), vocab, cfg_.topP, order);
    if (usesMinP) minP(w.data(), vocab, cfg_.minP);
    return int(draw(w.data(), vocab, r));
}

}  // namespace qor
