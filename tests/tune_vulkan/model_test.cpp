// Building the trainable model from a container: hyper-parameter keys, geometry, head and
// vocabulary rules, stored types and the dimension order, adapters; and the forward pass
// against the Llama-family runtime that runs the merged output.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"
#include "qor/kernels/quant/quant.h"
#include "qor/llama/llama_runtime.h"
#include "ref_llama_train.h"
#include "temp_dir.h"
#include "tune_test_util.h"

namespace {

using namespace tune_vulkan;
using tvtest::Geo;

// Each test describes a small container with a Geo, changes one property of it and looks at the
// loaded model or at the refusal.
class ModelLoad : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;

    // Writes the container and loads it; `ok` is loadModel's result.
    bool load(const Geo& g, const std::function<void(qor::QEL2Writer&)>& meta, Model& m,
              std::string* err = nullptr) {
        // One path serves all loads of a test, so each load replaces the container of the one
        // before.
        const std::string path = dir.file("m.qel");
        EXPECT_TRUE(tvtest::writeGeo(path, g, meta).ok());
        // The loader is gone when this method returns, while the tests go on reading the model, so
        // the model must own its values. The checks are EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        qor::QELLoader ld;
        EXPECT_TRUE(ld.open(path.c_str()).ok());
        // Standard error is captured only for callers that ask for it; the others let messages
        // through to the test's output.
        if (err) ::testing::internal::CaptureStderr();
        const bool ok = loadModel(ld, m);
        if (err) *err = ::testing::internal::GetCapturedStderr();
        return ok;
    }
};

// One metadata set with the values the model must end up with, whether read from a key, inferred
// or defaulted.
struct KeyCase {
    const char* name;
    std::function<void(qor::QEL2Writer&)> meta;
    uint64_t heads, kvHeads, ff;
    float rope, eps;
};

TEST_F(ModelLoad, HyperParameterKeys) {
    Geo g;  // emb 16, q 16, k 8, ff 24, one layer
    const KeyCase cases[] = {
        {"u64 model keys",
         [](qor::QEL2Writer& w) {
             // 4 heads over 16 query rows give a head width of 4, and 2 key/value heads then match
             // the 8 key rows.
             w.addMetaU64("model.num_heads", 4);
             w.addMetaU64("model.num_kv_heads", 2);
             w.addMetaU64("model.intermediate_size", 24);
             w.addMetaF32("model.rope_theta", 500.0f);
             w.addMetaF32("model.rms_norm_eps", 1e-6f);
         },
         4, 2, 24, 500.0f, 1e-6f},
        // As u32 the model keys are not found: heads are inferred (hd gcd(16, 8) = 8).
        {"u32 model keys",
         [](qor::QEL2Writer& w) {
             // With a head width of 8 the counts become 16 / 8 = 2 and 8 / 8 = 1, not the 4 and 2
             // written here. The missing rope base and epsilon take the defaults 10000 and 1e-5.
             w.addMetaU32("model.num_heads", 4);
             w.addMetaU32("model.num_kv_heads", 2);
         },
         2, 1, 24, 10000.0f, 1e-5f},
        {"qwen2 over mistral, llama over both",
         [](qor::QEL2Writer& w) {
             // The values conflict on purpose: qwen2's 4 heads must win over mistral's 2, and
             // llama's 2 key/value heads over the 4 of both others.
             w.addMetaU32("mistral.attention.head_count", 2);
             w.addMetaU32("qwen2.attention.head_count", 4);
             w.addMetaU32("mistral.attention.head_count_kv", 4);
             w.addMetaU32("qwen2.attention.head_count_kv", 4);
             w.addMetaU32("llama.attention.head_count_kv", 2);
         },
         4, 2, 24, 10000.0f, 1e-5f},
        {"zero and negative rope base, zero epsilon",
         [](qor::QEL2Writer& w) {
             w.addMetaU32("llama.attention.head_count", 4);
             w.addMetaU32("llama.attention.head_count_kv", 2);
             // A negative base and a zero epsilon count as not given, so both defaults apply.
             w.addMetaF32("llama.rope.freq_base", -1.0f);
             w.addMetaF32("llama.attention.layer_norm_rms_epsilon", 0.0f);
         },
         4, 2, 24, 10000.0f, 1e-5f},
    };
    for (const KeyCase& c : cases) {
        Model m;
        std::string err;
        ASSERT_TRUE(load(g, c.meta, m, &err)) << c.name;
        EXPECT_EQ(m.nHead, c.heads) << c.name;
        EXPECT_EQ(m.nHeadKv, c.kvHeads) << c.name;
        EXPECT_EQ(m.headDim, 16 / c.heads) << c.name;
        EXPECT_EQ(m.nFf, c.ff) << c.name;
        EXPECT_EQ(m.ropeBase, c.rope) << c.name;
        EXPECT_EQ(m.rmsEps, c.eps) << c.name;
        EXPECT_EQ(m.nLayers, 1u);
        EXPECT_EQ(m.nEmb, 16u);
        EXPECT_EQ(m.nVocab, 40u);
    }
}

TEST_F(ModelLoad, InferredHeadSizes) {
    // The expected width is the greatest common divisor of q and k: 96 and 32 give 32, hence 3
    // heads and 1 key/value head.
    const struct { uint64_t q, k, hd; } cases[] = {{128, 64, 64}, {96, 32, 32}, {40, 20, 20}};
    for (const auto& c : cases) {
        Geo g;
        // The embedding width moves with the query rows because a model where they differ is
        // refused.
        g.emb = c.q;
        g.qRows = c.q;
        g.kRows = c.k;
        Model m;
        std::string err;
        // No metadata callback, so no head count is stored and the sizes must be inferred.
        ASSERT_TRUE(load(g, nullptr, m, &err)) << c.q;
        EXPECT_EQ(m.headDim, c.hd);
        EXPECT_EQ(m.nHead, c.q / c.hd);
        EXPECT_EQ(m.nHeadKv, c.k / c.hd);
        char line[80];
        // The casts are needed because %zu takes size_t and the values are uint64_t. The whole
        // line is compared, so its wording is part of the test.
        std::snprintf(line, sizeof line, "info: inferred nH=%zu nKV=%zu hd=%zu\n",
                      size_t(c.q / c.hd), size_t(c.k / c.hd), size_t(c.hd));
        EXPECT_EQ(err, line);
    }
}

TEST_F(ModelLoad, HeadAndVocabulary) {
    auto heads = [](qor::QEL2Writer& w) {
        w.addMetaU32("llama.attention.head_count", 4);
        w.addMetaU32("llama.attention.head_count_kv", 2);
    };
    Geo g;
    // A tied model has no head of its own: outW must be a flat copy of the embedding, with row r
    // starting at r * 16.
    g.tied = true;
    Model tied;
    ASSERT_TRUE(load(g, heads, tied));
    EXPECT_TRUE(tied.tiedOutput);
    ASSERT_EQ(tied.outW.size(), 40u * 16u);
    for (uint64_t r = 0; r < 40; ++r)
        EXPECT_TRUE(
            std::equal(tied.tokEmb[r].begin(), tied.tokEmb[r].end(), tied.outW.begin() + r * 16));

    // More embedding rows than the header's vocabulary: a warning, every row kept; fewer fail.
    g = Geo();
    g.embRows = 41;
    Model more;
    std::string err;
    ASSERT_TRUE(load(g, heads, more, &err));
    EXPECT_EQ(err, "warning: vocab 40 vs emb rows 41\n");
    EXPECT_EQ(more.tokEmb.size(), 41u);
    EXPECT_EQ(more.nVocab, 40u);
    g.embRows = 39;
    Model fewer;
    EXPECT_FALSE(load(g, heads, fewer));

    // The head must have exactly nVocab rows; the query projection must be emb rows.
    g = Geo();
    // 40 embedding rows over a header vocabulary of 39 would only bring the warning seen above, so
    // the refusal has to come from the head.
    g.headerVocab = 39;
    g.embRows = 40;
    Model head;
    EXPECT_FALSE(load(g, heads, head, &err));
    g = Geo();
    // 8 query rows against an embedding width of 16.
    g.qRows = 8;
    Model narrowQ;
    EXPECT_FALSE(load(g, heads, narrowQ, &err));
}

TEST_F(ModelLoad, StoredTypesAndDimensionOrder) {
    auto heads = [](qor::QEL2Writer& w) {
        w.addMetaU32("llama.attention.head_count", 4);
        w.addMetaU32("llama.attention.head_count_kv", 2);
    };
    Geo g;
    Model f32, f16;
    ASSERT_TRUE(load(g, heads, f32));
    // Taking the bits as BF16 would be far off: 1.0 is 0x3C00 in half precision, and the same bits
    // read as BF16 are 0.0078125.
    g.matrixType = uint16_t(qor::DType::F16);
    g.normType = uint16_t(qor::DType::F16);
    ASSERT_TRUE(load(g, heads, f16));
    // Half-precision values are decoded, not taken as BF16 bit patterns: within the rounding of
    // the two formats of the same F32 values.
    auto close = [](const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
        for (size_t i = 0; i < a.size(); ++i) {
            const float x = bf16ToF32(a[i]), y = bf16ToF32(b[i]);
            // Neighbouring BF16 values differ by at most 1/128, about 0.8 percent, so 1 percent
            // allows one step from rounding twice. The absolute part covers values near zero.
            if (std::fabs(x - y) > 1e-2f * std::fabs(y) + 1e-4f) return false;
        }
        return a.size() == b.size();
    };
    EXPECT_TRUE(close(f16.wk[0].w, f32.wk[0].w));
    EXPECT_TRUE(close(f16.outW, f32.outW));
    EXPECT_TRUE(close(f16.tokEmb[7], f32.tokEmb[7]));
    // Norms are compared as floats, without a BF16 conversion on the test's side, so a tighter
    // absolute margin is used.
    for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(f16.attnNorm[0][i], f32.attnNorm[0][i], 1e-3f);

    // Matrices stored with the row count first are not this container's order.
    g = Geo();
    g.swapShape = true;
    Model swapped;
    EXPECT_FALSE(load(g, heads, swapped));

    // A norm shorter than the embedding width is refused, never read past.
    g = Geo();
    // 12 values where the embedding width asks for 16.
    g.normLen = 12;
    Model shortNorm;
    EXPECT_FALSE(load(g, heads, shortNorm));
}

TEST(Bf16, RoundsToNearestEven) {
    const struct {
        uint32_t f32;
        // BF16 is the upper half of the F32 bits, so a lower half of 0x8000 is a tie. 0x3F80 is
        // even and stays, 0x3F81 is odd and goes up to 0x3F82, and one bit above the tie rounds
        // up. The largest finite value carries into the exponent and becomes infinity, 0x7F80.
        uint16_t bf16;
    } cases[] = {{0x3F808000u, 0x3F80}, {0x3F818000u, 0x3F82}, {0x3F808001u, 0x3F81},
                 {0xBF808000u, 0xBF80}, {0xBF818000u, 0xBF82}, {0x3F807FFFu, 0x3F80},
                 {0x7F7FFFFFu, 0x7F80}};
    for (const auto& c : cases) {
        float f;
        // Copies the bit pattern; an assignment would convert the integer's value instead.
        std::memcpy(&f, &c.f32, 4);
        EXPECT_EQ(f32ToBf16(f), c.bf16) << std::hex << c.f32;
    }
}

TEST_F(ModelLoad, AdaptersRestartPerProjectionAndDifferPerLayer) {
    Geo g;
    g.layers = 2;
    // 16 key rows give the query and key projections the same 16x16 shape, so their adapters can
    // be compared value by value.
    g.kRows = 16;
    Model m;
    ASSERT_TRUE(load(
        g,
        [](qor::QEL2Writer& w) {
            w.addMetaU32("llama.attention.head_count", 4);
            w.addMetaU32("llama.attention.head_count_kv", 4);
        },
        m));
    // Equal adapters in different projections of one layer show that the random sequence starts
    // over for each of those compared; the inequality below shows that the layer changes it.
    EXPECT_EQ(m.wq[0].loraB, m.wo[0].loraB);
    EXPECT_EQ(m.wq[0].loraA, m.wk[0].loraA);
    EXPECT_NE(m.wq[0].loraB, m.wq[1].loraB);
    float bmax = 0.0f;
    for (float b : m.wq[0].loraB) bmax = std::max(bmax, std::fabs(b));
    EXPECT_GT(bmax, 0.0f);  // B starts non-zero
    // The bound is half of 0.02 / sqrt(8), about 0.0035, where 8 is the adapter rank.
    EXPECT_LE(bmax, 0.5f * 0.02f / std::sqrt(8.0f));
    for (float v : m.ffnDown[1].gradA) EXPECT_EQ(v, 0.0f);
    // This projection maps 24 inputs to 16 outputs through rank 8, so A is 8 x 24 and B is 16 x 8.
    EXPECT_EQ(m.ffnDown[1].loraA.size(), 8u * 24u);
    EXPECT_EQ(m.ffnDown[1].loraB.size(), 16u * 8u);
}

// With the adapters' B at zero the trainer's model is the container's model: its loss over a
// sequence equals the one from the runtime's logits.
TEST(ForwardPass, MatchesTheRuntime) {
    qel::testing::TempDir dir;
    qel::fixtures::TinyLlamaOptions o;
    o.hidden = 32;
    o.layers = 2;
    o.heads = 4;
    o.kvHeads = 2;
    o.ffn = 48;
    o.vocab = 64;
    o.seed = 5;
    // The trainer keeps weights as BF16, so storing them that way leaves no rounding between the
    // trainer's weights and the container's.
    o.matrixType = o.embedType = o.outputType = uint16_t(qor::DType::BF16);
    const std::string path = dir.file("m.qel");
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(path, o).ok());
    qor::QELLoader ld;
    ASSERT_TRUE(ld.open(path.c_str()).ok());
    Model m;
    ASSERT_TRUE(loadModel(ld, m));
    // B = 0 makes the product B A zero whatever A holds, so only the stored weights act.
    forEachLin(m, [](Lin& lin) { std::fill(lin.loraB.begin(), lin.loraB.end(), 0.0f); });
    const std::vector<int32_t> ids = tvtest::randomIds(9, 64, 8);
    const float loss = lossAndGrads(m, ids);

    qor::LlamaRuntime rt;
    ASSERT_TRUE(rt.load(ld).ok());
    double ref = 0.0;
    // The last id has no successor to predict, so 9 ids give 8 terms.
    for (size_t t = 0; t + 1 < ids.size(); ++t) {
        // Each prefix starts from a cleared runtime; otherwise the tokens of the previous prefix
        // would still be in its state. The logits after ids 0 to t are scored against id t + 1.
        rt.reset();
        ASSERT_TRUE(rt.prefill(std::vector<int>(ids.begin(), ids.begin() + t + 1)).ok());
        const std::vector<float>& lg = rt.lastLogits();
        // Subtracting the largest logit keeps every exponential at or below 1, so none overflows.
        // The shift cancels out, and lg - mx - log(z) is the log-probability of the target.
        double mx = lg[0], z = 0.0;
        for (float v : lg) mx = std::max(mx, double(v));
        for (float v : lg) z += std::exp(double(v) - mx);
        ref -= double(lg[size_t(ids[t + 1])]) - mx - std::log(z);
    }
    // The mean over the 8 predictions, to match the scale of the trainer's loss.
    ref /= double(ids.size() - 1);
    EXPECT_NEAR(loss, ref, 1e-4 * ref);
}

}  // namespace
