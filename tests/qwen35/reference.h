// An independent forward pass of the Qwen3.5 model in double precision, for the tests: its own
// loops throughout, sharing only the container library's block decoders with the runtime.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qor/container/qel_loader.h"

namespace qel::testing {

class Qwen35Reference {
  public:
    // Decodes every weight of an opened container; false with `why` on a missing tensor.
    bool load(const qor::QELLoader& l, std::string& why);
    void reset();
    // The logits of `token` fed at the next position.
    std::vector<double> step(int token);
    size_t vocab() const { return vocab_; }

  private:
    struct Mat {
        size_t rows = 0, cols = 0;
        std::vector<double> v;  // row-major
        std::vector<double> apply(const std::vector<double>& x) const;
    };
    struct Layer {
        bool full = false;
        std::vector<double> attnNorm, postNorm;
        Mat wq, wk, wv, wo, wqkv, wgate, wbeta, walpha, wout, ffnGate, ffnUp, ffnDown;
        std::vector<double> qNorm, kNorm, qb, kb, vb, dt, ssmA, conv, ssmNorm;
        std::vector<double> kCache, vCache;  // [position][kv head][dim]
        std::vector<double> state, win;
    };

    std::vector<double> attention(Layer& g, const std::vector<double>& x);
    std::vector<double> deltaNet(Layer& g, const std::vector<double>& x);

    size_t hidden_ = 0, vocab_ = 0, pos_ = 0;
    Mat emb_;
    std::vector<double> outNorm_;
    std::vector<Layer> layers_;
};

}  // namespace qel::testing
