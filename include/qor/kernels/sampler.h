// Next-token sampler: repetition, presence and frequency penalties, temperature, top-k,
// softmax, top-p, min-p and a draw from the caller's Mersenne Twister; and the top-k/top-p
// variant of the draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace qor {

struct SamplerConfig {
    float temperature = 1.0f;       // inactive when <= 0 or exactly 1
    int32_t topK = 0;               // inactive when < 1 or >= the vocabulary size
    float topP = 1.0f;              // inactive when <= 0 or >= 1
    float repeatPenalty = 1.0f;     // inactive when <= 1
    size_t repeatLastN = 64;        // recent history entries the repetition penalty looks at
    float presencePenalty = 0.0f;   // subtracted once from every token of the history
    float frequencyPenalty = 0.0f;  // subtracted once per occurrence
    float minP = 0.0f;              // inactive when <= 0 or >= 1
};

class Sampler {
  public:
    explicit Sampler(std::mt19937& rng) : rng_(rng) {}

    void setConfig(const SamplerConfig& cfg) { cfg_ = cfg; }
    const SamplerConfig& config() const { return cfg_; }

    // A token id in 0..vocab-1 (0 when vocab is 0). Reads `logits` only; history holds token ids,
    // oldest first, and ids outside 0..vocab-1 are ignored. Takes exactly one output of the
    // generator per call.
    int sample(const float* logits, size_t vocab, const std::vector<int>& history) const;

    // Index of the largest value, the first one on ties; 0 when n is 0.
    static int greedy(const float* logits, size_t n);

  private:
    std::mt19937& rng_;
    SamplerConfig cfg_;
};

// The top-k/top-p variant of the draw (the Qwen3.5 runtimes'): scores times 1 / temp, the k
// highest (all when topK < 1 or >= V) in descending order, the smallest prefix whose
// probability reaches topP (0 < topP < 1), probabilities in double; then a draw of 53 bits from
// two 32-bit generator outputs. Greedy (the first largest score, no generator use) for
// temp <= 0 or topK 1.
int sampleTopKTopP(const float* logits, size_t V, float temp, int topK, float topP,
                   std::mt19937& gen);

}  // namespace qor
