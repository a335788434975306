// The top-k/top-p draw over scaled scores.
#include "qor/session/sampling.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace qor::session {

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

}  // namespace qor::session
