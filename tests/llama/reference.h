// An independent forward pass of the Llama-family model in double precision, written from the
// model's formulas for the tests: it shares no code with the decoder. The rotary scaling of a
// container's record (linear, llama3, yarn, per-pair factors) is computed here from the
// published definitions of those kinds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qor/container/qel_loader.h"

namespace qel::testing {

class ReferenceLlama {
  public:
    // Reads the configuration, the rotary scaling record and every weight of an opened
    // container as doubles; false for a scaling kind it does not know.
    bool load(const qor::QELLoader& loader, std::string& why);
    // Logits of the next token after `token` at position `pos` (positions in order from 0).
    std::vector<double> step(int token);
    void reset() { keys_.assign(layers_, {}), values_.assign(layers_, {}), pos_ = 0; }

  private:
    using Mat = std::vector<double>;  // rows x cols, row-major
    Mat matrix(const qor::QELLoader& l, const std::string& name, size_t rows, size_t cols,
               bool& ok);
    std::vector<double> vec(const qor::QELLoader& l, const std::string& name, size_t n, bool& ok);
    static std::vector<double> matvec(const Mat& m, const std::vector<double>& x, size_t rows);
    std::vector<double> norm(const std::vector<double>& x, const std::vector<double>& w) const;
    bool loadRopeScaling(const qor::QELLoader& l, std::string& why);

    size_t layers_ = 0, hidden_ = 0, heads_ = 0, kvHeads_ = 0, headDim_ = 0, ffn_ = 0, vocab_ = 0;
    size_t window_ = 0;
    double theta_ = 10000, eps_ = 1e-5;
    // Radians per position of each rotated pair, and the factor on their cosine and sine.
    std::vector<double> pairFreq_;
    double ropeGain_ = 1;
    Mat embed_, output_;
    std::vector<double> outNorm_;
    struct Layer {
        Mat wq, wk, wv, wo, gate, up, down;
        std::vector<double> attnNorm, ffnNorm, bq, bk, bv, bo;
    };
    std::vector<Layer> L_;
    std::vector<std::vector<std::vector<double>>> keys_, values_;  // [layer][token][kvDim]
    size_t pos_ = 0;
};

}  // namespace qel::testing
