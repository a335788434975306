// Next-token sampler.
#include "qor/kernels/sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace qor {
namespace {

constexpr float kMasked = -1e30f;
constexpr size_t kCompactVocab = 65536;
constexpr float kBelowOne = 0.99999994f;  // the largest float below 1

// Orders by value, descending, equal values by index; NaN counts as the smallest value. The
// order is total, so any subset sorts into the order it has within the whole.
inline float key(float v) {
    return std::isnan(v) ? -INFINITY : v;
}

struct Desc {
    const float* w;
    bool operator()(size_t a, size_t b) const {
        const float ka = key(w[a]), kb = key(w[b]);
        return ka > kb || (ka == kb && a < b);
    }
};

// The largest value from `start` on; NaN values are passed over.
inline float maxOf(const float* w, size_t n, float start) {
    float m = start;
    for (size_t i = 0; i < n; ++i) m = w[i] > m ? w[i] : m;
    return m;
}

// exp(w - max) normalised, the sum in double; NaN values are ignored by the maximum. Below -110
// the exponential is exactly zero in single precision, so masked entries skip the call (and
// the slow path of an underflowing one).
void softmax(float* w, size_t n, float maxStart) {
    const float maxV = maxOf(w, n, maxStart);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const float x = w[i] - maxV;
        w[i] = x < -110.0f ? 0.0f : std::exp(x);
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

// Zeroes every entry but the first `last` + 1 of `order` (sorted by Desc) in the total order.
void keepFirst(float* p, size_t n, const std::vector<size_t>& order, size_t last) {
    const float v = p[order[last]];
    const size_t at = order[last];
    for (size_t i = 0; i < n; ++i) {
        if (!(p[i] > v) && !(p[i] == v && i <= at)) p[i] = 0.0f;
    }
}

// Sorts the entries of `order` and finds where their float sum, in that order, first exceeds
// `limit`; order.size() when it never does.
size_t crossing(const float* p, std::vector<size_t>& order, float limit) {
    std::sort(order.begin(), order.end(), Desc{p});
    float sum = 0.0f;
    for (size_t r = 0; r < order.size(); ++r) {
        sum += p[order[r]];
        if (sum > limit) return r;
    }
    return order.size();
}

// Keeps the most probable entries until their float sum exceeds topP (the crossing one kept).
// Entries below a cut-off come after every entry at or above it in the descending order, so
// when the sum crosses the limit among those, sorting them alone gives the same kept set and
// the same sums as sorting everything: the cut-off is lowered until the entries above it hold
// more than the limit, and only when the crossing is not among them are all positive entries
// sorted. Zero (and NaN) entries add nothing before the crossing and are never kept past it.
void topP(float* p, size_t n, float limit, std::vector<size_t>& order) {
    const float maxP = maxOf(p, n, 0.0f);
    float cut = maxP * 0x1p-8f;
    for (; cut > maxP * 0x1p-40f; cut *= 0x1p-8f) {
        double above = 0;
        for (size_t i = 0; i < n; ++i) above += p[i] >= cut ? p[i] : 0.0f;
        if (above > double(limit) + 1e-4) break;
    }
    order.clear();
    for (size_t i = 0; i < n; ++i) {
        if (p[i] >= cut && p[i] > 0.0f) order.push_back(i);
    }
    size_t last = crossing(p, order, limit);
    if (last == order.size()) {
        order.clear();
        for (size_t i = 0; i < n; ++i) {
            if (p[i] > 0.0f) order.push_back(i);
        }
        last = crossing(p, order, limit);
    }
    if (last < order.size()) keepFirst(p, n, order, last);
    renormalise(p, n);
}

void minP(float* p, size_t n, float limit) {
    const float cutoff = limit * maxOf(p, n, 0.0f);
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
        // The k-th largest value is the threshold: every entry below it is masked (the k largest
        // are at or above it, and NaN compares below nothing). Selected among plain values;
        // when it is no number (NaN or -inf among the k largest), by index order.
        const size_t k = size_t(cfg_.topK);
        std::vector<float> heap(k);  // the k largest so far, smallest on top
        for (size_t i = 0; i < k; ++i) heap[i] = key(w[i]);
        std::make_heap(heap.begin(), heap.end(), std::greater<float>());
        for (size_t i = k; i < vocab; ++i) {
            const float v = key(w[i]);
            if (v > heap.front()) {
                std::pop_heap(heap.begin(), heap.end(), std::greater<float>());
                heap.back() = v;
                std::push_heap(heap.begin(), heap.end(), std::greater<float>());
            }
        }
        threshold = heap.front();
        if (!(threshold > -INFINITY)) {
            order.resize(vocab);
            for (size_t i = 0; i < vocab; ++i) order[i] = i;
            std::partial_sort(order.begin(), order.begin() + k, order.end(), Desc{w.data()});
            threshold = w[order[k - 1]];
        }
        for (size_t i = 0; i < vocab; ++i) {
            if (w[i] < threshold) w[i] = kMasked;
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

int sampleTopKTopP(const float* logits, size_t V, float temp, int topK, float topP,
                   std::mt19937& gen) {
    if (temp <= 0.0f || topK == 1) {
        size_t best = 0;
        for (size_t i = 1; i < V; ++i)
            if (logits[i] > logits[best]) best = i;
        return int(best);
    }
    const float r = 1.0f / temp;
    std::vector<std::pair<float, int>> c(V);
    for (size_t j = 0; j < V; ++j) c[j] = {logits[j] * r, int(j)};
    const size_t k = topK > 0 && size_t(topK) <= V ? size_t(topK) : V;
    auto higher = [](const std::pair<float, int>& a, const std::pair<float, int>& b) {
        return a.first > b.first;
    };
    if (k < V)
        std::partial_sort(c.begin(), c.begin() + std::ptrdiff_t(k), c.end(), higher);
    else
        std::sort(c.begin(), c.end(), higher);
    size_t kept = k;
    const double m = c[0].first;
    if (topP > 0.0f && topP < 1.0f) {
        double sum = 0.0;
        for (size_t i = 0; i < k; ++i) sum += std::exp(double(c[i].first) - m);
        double run = 0.0;
        for (size_t i = 0; i < k; ++i) {
            run += std::exp(double(c[i].first) - m) / sum;
            if (run >= double(topP)) {
                kept = i + 1;
                break;
            }
        }
    }
    double z = 0.0;
    for (size_t i = 0; i < kept; ++i) z += std::exp(double(c[i].first) - m);
    // 53 random bits from two 32-bit outputs, the standard canonical real in [0, 1).
    const double a = double(gen()), b = double(gen());
    double u = (a + b * 4294967296.0) / 18446744073709551616.0;
    if (u >= 1.0) u = std::nextafter(1.0, 0.0);
    double left = u * z;
    for (size_t i = 0; i < kept; ++i) {
        left -= std::exp(double(c[i].first) - m);
        if (left <= 0.0) return c[i].second;
    }
    return c[kept - 1].second;
}

}  // namespace qor
