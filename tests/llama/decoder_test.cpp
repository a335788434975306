// The decoder against the independent double-precision reference, for every stored kind; its
// logits at every thread count; its checks and diagnostics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fixtures.h"
#include "qor/kernels/ops.h"
#include "qor/llama/llama_runtime.h"
#include "reference.h"
#include "temp_dir.h"

namespace {

using namespace qor::qel2;
using qel::fixtures::TinyLlamaOptions;

// Writes small generated models to a temporary directory, opens them with QELLoader and runs them
// through LlamaRuntime or a bare LlamaDecoder. One group of tests holds the logits to a
// double-precision reference within a tolerance; others demand identical bits between batched and
// single-token feeding, and between thread counts. The rest pin error messages, cache lengths,
// reset and the stderr diagnostics. The runtime supplies configuration and weights, while each
// LlamaDecoder built from them keeps its own cache, so several can be compared over one loaded
// model. Positions must be fed in order from 0, since each step builds on the cached keys and
// values.
struct KindCase {
    const char* name;
    uint16_t matrix, embed, output, norm;
    bool tied, biases;
    uint32_t window;
};

// GoogleTest finds this overload by argument lookup and uses it to show the parameter, so a
// failure names the case instead of dumping the struct's bytes.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

// A block-friendly tiny model: widths are whole 256-element super-blocks.
TinyLlamaOptions tinyFor(const KindCase& c) {
    TinyLlamaOptions o;
    o.hidden = 256;
    o.heads = 4;
    o.kvHeads = 2;
    o.ffn = 512;
    o.layers = 2;
    // The longest sequence fed to this model is 3 + kBatchTokens + 6 tokens in the batch test, so
    // kBatchTokens may be at most 55 before this has to grow.
    o.ctx = 64;
    o.matrixType = c.matrix;
    o.embedType = c.embed;
    o.outputType = c.output;
    o.normType = c.norm;
    o.tiedOutput = c.tied;
    o.biases = c.biases;
    o.slidingWindow = c.window;
    o.seed = 99;
    return o;
}

class DecoderVsReference : public ::testing::TestWithParam<KindCase> {};

TEST_P(DecoderVsReference, LogitsAtEveryPositionAndGreedyText) {
    // Declared first and so destroyed last: the runtime and the loader are gone before the
    // directory that holds their file.
    qel::testing::TempDir dir;
    const std::string path = dir.file("m.qel");
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(path, tinyFor(GetParam())).ok());
    qor::QELLoader loader;
    ASSERT_TRUE(loader.open(path.c_str()).ok());
    qor::LlamaRuntime rt;
    qor::Status st = rt.load(loader);
    ASSERT_TRUE(st.ok()) << st.message();
    qel::testing::ReferenceLlama ref;
    std::string why;
    // The reference reads the same container as the runtime, so both start from the same stored,
    // possibly quantized, weights. The error measured below is that of the arithmetic, not the
    // loss of quantization.
    ASSERT_TRUE(ref.load(loader, why)) << why;

    const int vocab = int(rt.config().vocab);
    qel::fixtures::Rng rng(3);
    std::vector<int> prompt(20);
    // The remainder is taken in 64 bits before narrowing, which keeps every token in 0 to vocab -
    // 1.
    for (int& t : prompt) t = int(rng.next() % uint64_t(vocab));
    double worst = 0;
    std::vector<double> want;
    for (size_t i = 0; i < prompt.size(); ++i) {
        // One token per call, because lastLogits only shows the latest position and each one is to
        // be compared.
        ASSERT_TRUE(rt.prefill({prompt[i]}).ok());
        want = ref.step(prompt[i]);
        const std::vector<float>& got = rt.lastLogits();
        // Errors are relative to this position's largest reference logit. With a largest logit of
        // 10, a difference of 0.001 counts as 1e-4 and passes; 0.003 counts as 3e-4 and fails.
        double scale = 0;
        for (double v : want) scale = std::max(scale, std::fabs(v));
        for (int k = 0; k < vocab; ++k) {
            // This has to come before the maximum: std::max(worst, NaN) returns worst, so a NaN
            // logit would otherwise go unnoticed.
            ASSERT_TRUE(std::isfinite(got[k]) && std::isfinite(want[k])) << "token " << k;
            worst = std::max(worst, std::fabs(got[k] - want[k]) / scale);
        }
    }
    EXPECT_LT(worst, 2e-4) << "largest logit error relative to the largest logit";

    // Greedy continuation: the same tokens as the reference's arg-max.
    qor::SamplerConfig greedy;
    greedy.temperature = 0;
    greedy.topK = 1;
    for (int i = 0; i < 8; ++i) {
        // Starting at 0 with a strict comparison picks the lowest token among equal logits.
        int best = 0;
        for (int k = 1; k < vocab; ++k)
            if (want[k] > want[best]) best = k;
        // No valid token is negative, so a decode that reports success without setting tok fails
        // the comparison.
        int tok = -1;
        ASSERT_TRUE(rt.decode(greedy, tok).ok());
        ASSERT_EQ(tok, best) << "step " << i;
        // On the first round want still holds the logits after the last prompt token. Feeding the
        // chosen token to the reference keeps both sides on the same text for the next round.
        want = ref.step(tok);
    }
}

// Shared by the reference test and the batch test. The names become test names, so they must be
// unique and use only letters, digits and underscores. The last case has a window of 4, far
// shorter than the 20-token prompt, so early tokens drop out of attention.
const KindCase kKindCases[] = {
    KindCase{"f32", uint16_t(qor::DType::F32), uint16_t(qor::DType::F32), uint16_t(qor::DType::F32),
             uint16_t(qor::DType::F32), false, false, 0},
    KindCase{"f16", uint16_t(qor::DType::F16), uint16_t(qor::DType::F16), uint16_t(qor::DType::F16),
             uint16_t(qor::DType::F16), false, false, 0},
    KindCase{"bf16", uint16_t(qor::DType::BF16), uint16_t(qor::DType::BF16),
             uint16_t(qor::DType::BF16), uint16_t(qor::DType::BF16), false, false, 0},
    KindCase{"q4_k", uint16_t(qor::DType::Q4_K), uint16_t(qor::DType::Q4_K),
             uint16_t(qor::DType::Q6_K), uint16_t(qor::DType::F32), false, false, 0},
    KindCase{"q5_k", uint16_t(qor::DType::Q5_K), uint16_t(qor::DType::Q6_K),
             uint16_t(qor::DType::Q5_K), uint16_t(qor::DType::F32), false, false, 0},
    KindCase{"q6_k", uint16_t(qor::DType::Q6_K), uint16_t(qor::DType::Q6_K),
             uint16_t(qor::DType::Q6_K), uint16_t(qor::DType::F16), false, false, 0},
    KindCase{"q8_k", uint16_t(qor::DType::Q8_K), uint16_t(qor::DType::F32),
             uint16_t(qor::DType::Q8_K), uint16_t(qor::DType::F32), false, false, 0},
    KindCase{"tied_biases_window", uint16_t(qor::DType::F32), uint16_t(qor::DType::F32),
             uint16_t(qor::DType::F32), uint16_t(qor::DType::F32), true, true, 4}};

INSTANTIATE_TEST_SUITE_P(Kinds, DecoderVsReference, ::testing::ValuesIn(kKindCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The cache of a decoder: every layer's keys and values of the cached tokens.
std::vector<float> cacheContents(const qor::LlamaDecoder& d, const qor::LlamaConfig& c,
                                 qor::KVCacheMode mode) {
    // n is the number of floats in one layer's keys, and equally in its values. With 2 key/value
    // heads of 64 and 9 cached tokens, dim is 128 and n is 1152.
    const size_t layers = c.layers, dim = c.kvHeads * c.headDim, n = d.kv().length() * dim;
    // k and v have room for the whole context, but only their first n floats are copied out, so
    // unused positions never enter a comparison.
    std::vector<float> out(2 * layers * n), k(c.ctx * dim), v(c.ctx * dim);
    for (size_t l = 0; l < layers; ++l) {
        // Only the F32 cache is read directly through its pointers; other modes are expanded to
        // floats first, so the caller compares one format.
        if (mode == qor::KVCacheMode::F32) {
            std::copy(d.kv().keyPtr(l), d.kv().keyPtr(l) + n, k.begin());
            std::copy(d.kv().valuePtr(l), d.kv().valuePtr(l) + n, v.begin());
        } else {
            EXPECT_TRUE(d.kv().dequantLayer(l, k.data(), v.data()).ok());
        }
        // Keys and values alternate by layer: layer 0 fills blocks 0 and 1 of n floats, layer 1
        // fills blocks 2 and 3.
        std::copy(k.begin(), k.begin() + std::ptrdiff_t(n),
                  out.begin() + std::ptrdiff_t(2 * l * n));
        std::copy(v.begin(), v.begin() + std::ptrdiff_t(n),
                  out.begin() + std::ptrdiff_t((2 * l + 1) * n));
    }
    return out;
}

// A prompt through prefill, in batches (one full batch and a part of one, after three tokens
// of one-token steps), gives the logits and the cache of one-token steps bit for bit: every
// stored kind, biases with a window, a 16-bit cache, several thread counts.
TEST(DecoderPrefill, BatchesGiveTheBitsOfOneTokenSteps) {
    // The three leading tokens make the batches start at position 3, so a batch that assumed it
    // began at position 0 would be caught.
    const size_t before = 3, prompt = qor::LlamaDecoder::kBatchTokens + 6;
    for (const KindCase& c : kKindCases) {
        SCOPED_TRACE(c.name);
        qel::testing::TempDir dir;
        const std::string path = dir.file("m.qel");
        ASSERT_TRUE(qel::fixtures::writeTinyLlama(path, tinyFor(c)).ok());
        qor::QELLoader loader;
        ASSERT_TRUE(loader.open(path.c_str()).ok());
        qor::LlamaRuntime rt;
        ASSERT_TRUE(rt.load(loader).ok());
        const qor::LlamaConfig& cfg = rt.config();
        std::vector<int> tokens(before + prompt);
        for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = int(i * 37 % cfg.vocab);
        // The case is picked by its name: renaming q6_k in the table would silently drop the
        // 16-bit cache from this test.
        const bool f32 = std::string(c.name) != "q6_k";
        const qor::KVCacheMode mode = f32 ? qor::KVCacheMode::F32 : qor::KVCacheMode::F16;
        std::vector<float> want(cfg.vocab), got(cfg.vocab);
        qor::LlamaDecoder one;
        ASSERT_TRUE(one.init(cfg, rt.weights(), mode).ok());
        // Each step overwrites want, which leaves the logits of the last token, the ones prefill
        // is compared on.
        for (size_t i = 0; i < tokens.size(); ++i)
            ASSERT_TRUE(one.decodeStep(tokens[i], i, want.data()).ok());
        // The logits show only the last position; the cache also exposes a difference at any
        // earlier one.
        const std::vector<float> wantCache = cacheContents(one, cfg, mode);
        for (int threads : {1, 3, 8}) {
            qor::LlamaDecoder d;
            ASSERT_TRUE(d.init(cfg, rt.weights(), mode).ok());
            d.setThreads(threads);
            for (size_t i = 0; i < before; ++i)
                ASSERT_TRUE(d.decodeStep(tokens[i], i, got.data()).ok());
            ASSERT_TRUE(d.prefill(tokens.data() + before, prompt, before, got.data()).ok());
            // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 would count as
            // different.
            EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float)))
                << threads << " threads";
            EXPECT_EQ(wantCache, cacheContents(d, cfg, mode)) << threads << " threads";
        }
    }
}

// prefill refuses a token out of range or positions past the context before anything changes;
// the runtime feeds the tokens before a refused one and then fails as one-token steps would.
TEST(DecoderPrefill, Checks) {
    qel::testing::TempDir dir;
    const std::string path = dir.file("m.qel");
    TinyLlamaOptions o;
    o.ctx = 40;
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(path, o).ok());
    qor::QELLoader loader;
    ASSERT_TRUE(loader.open(path.c_str()).ok());
    qor::LlamaRuntime rt;
    ASSERT_TRUE(rt.load(loader).ok());
    const int vocab = int(rt.config().vocab);
    qor::LlamaDecoder d;
    // The -7 marks the buffer, so a refused call that wrote to its first element would show.
    std::vector<float> logits(size_t(vocab), -7.0f);
    // vocab is the first id out of range. It stands third, so two good tokens precede it and one
    // follows.
    const std::vector<int> bad = {1, 2, vocab, 3};
    EXPECT_STREQ(d.prefill(bad.data(), 2, 0, logits.data()).message(), "Llama: not initialized");
    ASSERT_TRUE(d.init(rt.config(), rt.weights(), qor::KVCacheMode::F32).ok());
    EXPECT_STREQ(d.prefill(bad.data(), 4, 0, logits.data()).message(), "Llama: token out of range");
    const std::vector<int> many(41, 5);
    EXPECT_STREQ(d.prefill(many.data(), 41, 0, logits.data()).message(),
                 "Llama: context exhausted");
    // Position 39 is the last of 40, so the first token would fit and the second would not; the
    // call must refuse both.
    EXPECT_STREQ(d.prefill(many.data(), 2, 39, logits.data()).message(),
                 "Llama: context exhausted");
    EXPECT_EQ(d.kv().length(), 0u);
    EXPECT_EQ(logits[0], -7.0f);
    // Exactly filling the context is allowed, and the refused calls before it have left the
    // decoder usable.
    ASSERT_TRUE(d.prefill(many.data(), 40, 0, logits.data()).ok());
    EXPECT_EQ(d.kv().length(), 40u);

    // Unlike the decoder's prefill above, this one keeps tokens 1 and 2, so the length is 2; the 3
    // after the bad token is not fed.
    EXPECT_STREQ(rt.prefill(bad).message(), "Llama: token out of range");
    EXPECT_EQ(rt.length(), 2u);
    // Without the reset the two tokens already held would leave room for only 38 of the 41.
    rt.reset();
    EXPECT_STREQ(rt.prefill(many).message(), "Llama: context exhausted");
    EXPECT_EQ(rt.length(), 40u);
}

// Products split over the worker pool give the logits of one thread, bit for bit.
TEST(DecoderThreads, LogitsAreTheSameForEveryThreadCount) {
    // Widths of the quantized case are whole super-blocks of 256: 1024 is 4 of them and 2816 is
    // 11.
    const struct {
        const char* name;
        uint16_t matrix, embed, output;
        uint32_t hidden, heads, kvHeads, ffn;
        bool biases;
        uint32_t window;
    } cases[] = {
        {"f32", uint16_t(qor::DType::F32), uint16_t(qor::DType::F32), uint16_t(qor::DType::F32),
         256, 4, 2, 512, true, 3},
        {"q4_k", uint16_t(qor::DType::Q4_K), uint16_t(qor::DType::Q4_K), uint16_t(qor::DType::Q6_K),
         1024, 16, 4, 2816, false, 0},
        {"f16", uint16_t(qor::DType::F16), uint16_t(qor::DType::F16), uint16_t(qor::DType::F16),
         512, 8, 2, 1024, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qel::testing::TempDir dir;
        const std::string path = dir.file("m.qel");
        TinyLlamaOptions o;
        o.hidden = c.hidden;
        o.heads = c.heads;
        o.kvHeads = c.kvHeads;
        o.ffn = c.ffn;
        o.ctx = 16;
        o.matrixType = c.matrix;
        o.embedType = c.embed;
        o.outputType = c.output;
        o.biases = c.biases;
        o.slidingWindow = c.window;
        ASSERT_TRUE(qel::fixtures::writeTinyLlama(path, o).ok());
        qor::QELLoader loader;
        ASSERT_TRUE(loader.open(path.c_str()).ok());
        qor::LlamaRuntime rt;
        ASSERT_TRUE(rt.load(loader).ok());
        const qor::LlamaLayerWeights& L = rt.weights().layers[0];
        // If the product stayed in one piece, every thread count would run the same way and the
        // comparison below would prove nothing.
        ASSERT_GT(qor::ops::gemmKParSplit(c.ffn, L.rowBytesGate, 8, 0).pieces, 1)
            << "the products must be large enough to be split";

        std::vector<std::vector<float>> one;
        // 1 must stay first: that round fills one, which the later rounds index by position.
        for (int threads : {1, 2, 3, 5, 8, 15, 16}) {
            qor::LlamaDecoder d;
            ASSERT_TRUE(d.init(rt.config(), rt.weights(), qor::KVCacheMode::F32).ok());
            d.setThreads(threads);
            std::vector<float> logits(rt.config().vocab);
            for (int pos = 0; pos < 6; ++pos) {
                ASSERT_TRUE(
                    d.decodeStep(pos * 41 % int(rt.config().vocab), pos, logits.data()).ok());
                if (threads == 1) {
                    one.push_back(logits);
                } else {
                    EXPECT_EQ(0, std::memcmp(one[pos].data(), logits.data(),
                                             logits.size() * sizeof(float)))
                        << threads << " threads, position " << pos;
                }
            }
        }
    }
}

class DecoderTest : public ::testing::Test {
  protected:
    // The order of these members matters: path is initialized from dir, and the loader and runtime
    // are destroyed before the directory.
    qel::testing::TempDir dir;
    std::string path = dir.file("m.qel");
    qor::QELLoader loader;
    qor::LlamaRuntime rt;
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can rely on a loaded
    // runtime with a context of 8.
    void SetUp() override {
        TinyLlamaOptions o;
        o.ctx = 8;
        ASSERT_TRUE(qel::fixtures::writeTinyLlama(path, o).ok());
        ASSERT_TRUE(loader.open(path.c_str()).ok());
        ASSERT_TRUE(rt.load(loader).ok());
    }
};

TEST_F(DecoderTest, StepChecks) {
    qor::LlamaDecoder d;
    std::vector<float> logits(rt.config().vocab);
    EXPECT_STREQ(d.decodeStep(0, 0, logits.data()).message(), "Llama: not initialized");
    // -1 and vocab are the nearest ids on either side of the valid range; neither may enter the
    // cache.
    EXPECT_STREQ(rt.prefill({-1}).message(), "Llama: token out of range");
    EXPECT_STREQ(rt.prefill({int(rt.config().vocab)}).message(), "Llama: token out of range");
    EXPECT_EQ(rt.length(), 0u);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(rt.prefill({1}).ok());
    EXPECT_STREQ(rt.prefill({1}).message(), "Llama: context exhausted");
    int tok = 7;
    // The message starts with "runtime:", not "Llama:" as for prefill, so callers can tell the two
    // refusals apart. tok must keep its 7.
    EXPECT_STREQ(rt.decode(qor::SamplerConfig(), tok).message(), "runtime: context exhausted");
    EXPECT_EQ(tok, 7);
    EXPECT_EQ(rt.length(), 8u);
}

TEST_F(DecoderTest, ResetGivesTheSameLogits) {
    ASSERT_TRUE(rt.prefill({5}).ok());
    const std::vector<float> first = rt.lastLogits();
    ASSERT_TRUE(rt.prefill({6, 7}).ok());
    rt.reset();
    EXPECT_EQ(rt.length(), 0u);
    // Tokens 6 and 7 were cached before the reset; exact equality shows that nothing of them
    // reaches a new conversation.
    ASSERT_TRUE(rt.prefill({5}).ok());
    EXPECT_EQ(rt.lastLogits(), first);
}

TEST_F(DecoderTest, InitChecks) {
    qor::LlamaDecoder d;
    qor::LlamaConfig c = rt.config();
    qor::LlamaWeights w = rt.weights();
    c.heads = 0;
    EXPECT_STREQ(d.init(c, w, qor::KVCacheMode::F32).message(), "Llama: empty config");
    // Each case starts from a fresh copy with one thing broken, so the expected message can have
    // only one cause.
    c = rt.config();
    w.layers.pop_back();
    EXPECT_STREQ(d.init(c, w, qor::KVCacheMode::F32).message(), "Llama: layer count mismatch");
    w = rt.weights();
    w.outputNorm = nullptr;
    EXPECT_STREQ(d.init(c, w, qor::KVCacheMode::F32).message(), "Llama: missing global weights");
    w = rt.weights();
    w.tokEmbdKind = qor::DType(99);  // no type, so no row decoder
    // init accepts the unknown kind; the error appears at the first step, when the embedding row
    // is needed.
    ASSERT_TRUE(d.init(c, w, qor::KVCacheMode::F32).ok());
    std::vector<float> logits(c.vocab);
    qor::Status st = d.decodeStep(0, 0, logits.data());
    EXPECT_EQ(st.code(), qor::StatusCode::Unsupported);
    EXPECT_STREQ(st.message(), "Llama: unsupported embedding dtype");
    // The half-precision and 8-bit caches give logits close to the 32-bit one.
    for (auto mode : {qor::KVCacheMode::F16, qor::KVCacheMode::Int8}) {
        qor::LlamaDecoder e;
        ASSERT_TRUE(e.init(c, rt.weights(), mode).ok());
        // rt is shared by both modes, so without this the second one would start at position 3
        // with a foreign history.
        rt.reset();
        for (int t : {3, 9, 4}) {
            // The length is read before rt takes the token, so both sides use positions 0, 1 and
            // 2. Swapping these two lines would put e one position ahead.
            ASSERT_TRUE(e.decodeStep(t, rt.length(), logits.data()).ok());
            ASSERT_TRUE(rt.prefill({t}).ok());
        }
        double worst = 0, scale = 0;
        for (size_t i = 0; i < logits.size(); ++i) {
            worst = std::max(worst, double(std::fabs(logits[i] - rt.lastLogits()[i])));
            scale = std::max(scale, double(std::fabs(rt.lastLogits()[i])));
        }
        EXPECT_LT(worst / scale, 0.05);
    }
}

TEST_F(DecoderTest, Diagnostics) {
    struct Env {
        const char* name;
        // The variable is set for the life of the object, and the destructor clears it even when a
        // failed ASSERT returns early, so later tests do not inherit it.
        Env(const char* n) : name(n) { setenv(n, "", 1); }
        ~Env() { unsetenv(name); }
    };
    std::string out;
    {
        // The runtime was loaded in SetUp, so the switch has to take effect at the prefill itself.
        Env e("QOR_PROF");
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(rt.prefill({1, 2}).ok());
        out = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_NE(out.find("[prof] total "), std::string::npos);
    EXPECT_NE(out.find("| T=2\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
    {
        Env e("QOR_PROF_LAYER");
        Env d("QOR_DUMP_XN");
        ::testing::internal::CaptureStderr();
        // Two tokens are already cached, so this one sits at position 2, the pos=2 looked for
        // below.
        ASSERT_TRUE(rt.prefill({3}).ok());
        out = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(out.find("  [xn0] pos=2 "), 0u) << out;
    EXPECT_NE(out.find("\n  [qkv0] pos=2 q="), std::string::npos);
    EXPECT_NE(out.find("    [rope+append+dequant] "), std::string::npos);
    // The breakdown must come before its layer's summary line. A missing breakdown fails as well,
    // since npos is larger than any offset.
    EXPECT_LT(out.find("    [scores+softmax+weighted] "), out.find("  layer 0: "));
    EXPECT_NE(out.find("  layer 1: "), std::string::npos);
    {
        Env e("QOR_SKIP_ATTN");
        const size_t before = rt.length();
        ASSERT_TRUE(rt.prefill({4}).ok());
        EXPECT_EQ(rt.length(), before) << "the skip path does not grow the cache";
    }
    rt.reset();
    ASSERT_TRUE(rt.prefill({5}).ok());
    const std::vector<float> plain = rt.lastLogits();
    // Both runs must start from an empty cache, or the exact comparison at the end would be
    // between different positions.
    rt.reset();
    {
        Env e("QOR_PREFAULT");
        ASSERT_TRUE(rt.prefill({5}).ok());
    }
    EXPECT_EQ(rt.lastLogits(), plain);
}

}  // namespace
