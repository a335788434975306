// The Llama runtime of a container against the double-precision reference of the same
// container: the logits after every token of a seeded prompt, and the greedy continuation.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "qor/container/qel_loader.h"
#include "qor/llama/llama_runtime.h"
#include "reference.h"

namespace qel::testing {

// The largest logit error relative to the largest reference logit that counts as agreement.
constexpr double kReferenceBound = 2e-4;

// The worst relative error of `got` against `want`, over positions and logits.
inline double worstError(const std::vector<std::vector<float>>& got,
                         const std::vector<std::vector<double>>& want) {
    double worst = 0;
    for (size_t p = 0; p < want.size() && p < got.size(); ++p) {
        double scale = 0;
        for (double v : want[p]) scale = std::max(scale, std::fabs(v));
        for (size_t k = 0; k < want[p].size(); ++k)
            worst = std::max(worst, std::fabs(double(got[p][k]) - want[p][k]) / scale);
    }
    return worst;
}

// The runtime's logits after each token of `prompt`, fed one at a time.
inline std::vector<std::vector<float>> promptLogits(const std::string& path,
                                                    const std::vector<int>& prompt) {
    qor::QELLoader loader;
    qor::LlamaRuntime rt;
    std::vector<std::vector<float>> out;
    if (!loader.open(path.c_str()).ok() || !rt.load(loader).ok()) {
        ADD_FAILURE() << "cannot run " << path;
        return out;
    }
    for (int t : prompt) {
        EXPECT_TRUE(rt.prefill({t}).ok());
        out.push_back(rt.lastLogits());
    }
    return out;
}

// The rotary scaling record of the container at `path`: its kind, and the numbers (F32 or U32
// entries) a converter must have carried over from the model's files. The reference reads the
// record too, so a number changed on the way would go unnoticed by the comparison alone.
inline void expectRopeRecord(const std::string& path, const std::string& kind,
                             const std::vector<std::pair<std::string, double>>& numbers) {
    qor::QELLoader l;
    ASSERT_TRUE(l.open(path.c_str()).ok());
    std::string got;
    EXPECT_TRUE(l.getMetaStr("rope.scaling.type", got));
    EXPECT_EQ(got, kind);
    for (const auto& [key, want] : numbers) {
        float f = 0;
        uint32_t u = 0;
        if (l.getMetaF32(key.c_str(), f))
            EXPECT_NEAR(f, want, 1e-6 * want) << key;
        else if (l.getMetaU32(key.c_str(), u))
            EXPECT_EQ(double(u), want) << key;
        else
            ADD_FAILURE() << "no " << key;
    }
}

// The runtime on the container at `path` gives the reference's logits at each of `positions`
// prompt positions and its arg-max tokens for `greedy` more; if `plain` names a container of
// the same weights without the scaling, the runtime's logits on it must miss the reference by
// far more than the bound, or the comparison could not tell the scaling from its absence.
inline void expectRuntimeMatchesReference(const std::string& path, size_t positions, int greedy = 8,
                                          const std::string& plain = "") {
    qor::QELLoader loader;
    ASSERT_TRUE(loader.open(path.c_str()).ok());
    qor::LlamaRuntime rt;
    qor::Status st = rt.load(loader);
    ASSERT_TRUE(st.ok()) << st.message();
    ReferenceLlama ref;
    std::string why;
    ASSERT_TRUE(ref.load(loader, why)) << why;

    const int vocab = int(rt.config().vocab);
    qel::fixtures::Rng rng(3);
    std::vector<int> prompt(positions);
    for (int& t : prompt) t = int(rng.next() % uint64_t(vocab));
    std::vector<std::vector<float>> got;
    std::vector<std::vector<double>> want;
    for (int t : prompt) {
        ASSERT_TRUE(rt.prefill({t}).ok());
        got.push_back(rt.lastLogits());
        want.push_back(ref.step(t));
        for (int k = 0; k < vocab; ++k)
            ASSERT_TRUE(std::isfinite(got.back()[k]) && std::isfinite(want.back()[k]))
                << "position " << want.size() - 1 << ", token " << k;
    }
    EXPECT_LT(worstError(got, want), kReferenceBound)
        << "largest logit error relative to the largest logit";

    qor::SamplerConfig argmax;
    argmax.temperature = 0;
    argmax.topK = 1;
    std::vector<double> next = want.back();
    for (int i = 0; i < greedy; ++i) {
        const int best = int(std::max_element(next.begin(), next.end()) - next.begin());
        int tok = -1;
        ASSERT_TRUE(rt.decode(argmax, tok).ok());
        ASSERT_EQ(tok, best) << "greedy step " << i;
        next = ref.step(tok);
    }

    if (!plain.empty()) {
        const double off = worstError(promptLogits(plain, prompt), want);
        EXPECT_GT(off, 50 * kReferenceBound)
            << "the plain embedding of the same weights is as close to the reference";
    }
}

}  // namespace qel::testing
