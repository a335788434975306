// Token draws of the sessions that are not the kernels' sampler.
#pragma once

#include <cstddef>
#include <random>

namespace qor::session {

// Temperature, top-k and top-p over `logits`, then a draw of 53 bits from two 32-bit generator
// outputs; greedy (no generator use) for temp <= 0 or topK 1.
int sampleTopKTopP(const float* logits, size_t V, float temp, int topK, float topP,
                   std::mt19937& gen);

}  // namespace qor::session
