// The Qwen3.5 model against the double-precision reference, for every weight type; thread
// independence; binding checks; state and diagnostics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fixtures.h"
#include "qor/container/qel2_writer.h"
#include "qor/kernels/quant/quant.h"
#include "qor/qwen35/qwen35_kernels.h"
#include "qor/qwen35/qwen35_model.h"
#include "qor/qwen35/qwen35_parallel.h"
#include "qor/qwen35/qwen35_rows.h"
#include "qor/qwen35/qwen35_session.h"
#include "qwen35_fixture.h"
#include "reference.h"
#include "row_data.h"
#include "temp_dir.h"

namespace {

using qel::fixtures::Qwen35Options;
using qel::fixtures::Qwen35Tensor;
using qor::DType;

// An opened fixture with its model bound as the runtime binds it.
struct Bound {
    // Declared before the model, so it is destroyed after it. A Bound keeps the opened container
    // for as long as the model bound from it.
    qor::QELLoader loader;
    qwen35::Model model;
    // Why ok is false: "open failed", or the text that the failing binding step wrote.
    std::string why;
    bool ok = false;

    explicit Bound(const std::string& path, int threads = 3) {
        if (!loader.open(path.c_str()).ok()) {
            why = "open failed";
            return;
        }
        // The dimensions come first because initLayers and bindModel work on a model that already
        // has them.
        qwen35::setModelDimensions(model);
        model.threads = threads;
        // The && stops at the first failure, so why keeps the message of the step that failed and
        // bindModel does not run on layers that were not set up.
        ok = qwen35::initLayers(loader, model, qwen35::kKvCap, &why) &&
             qwen35::bindModel(loader, model, qwen35::kKvCap, &why);
    }

    // Feeds one token and returns its scores. The pass also advances the recurrent states and the
    // key/value cache, so callers go through the positions in order from 0 and start a new run
    // with a new Bound or resetModel.
    std::vector<float> step(int token, size_t pos) {
        std::vector<float> x(model.nEmb), logits(model.nVocab);
        EXPECT_TRUE(qwen35::embedRow(model, size_t(token), x.data()));
        qwen35::forwardToken(model, x.data(), pos, logits.data());
        return logits;
    }
};

// Writes a fixture into the caller's temporary directory, which must outlive the use of the path.
// A second fixture in the same directory needs another name, or it replaces the first.
std::string write(qel::testing::TempDir& dir, const Qwen35Options& o, const char* name = "m.qel") {
    const std::string path = dir.file(name);
    EXPECT_TRUE(qel::fixtures::writeQwen35(path, o).ok());
    return path;
}

// The fixture options hold raw type codes, not the enum.
uint16_t code(DType t) {
    return uint16_t(t);
}

// One combination of weight types and sizes, used by both the reference test and the batch test.
struct TypeCase {
    const char* name;
    // Types of the weight matrices, of the embedding table and of the one-dimensional tensors, set
    // separately because a file may mix them.
    uint16_t matrix, embed, vectors;
    // The K-quant cases give ffn a multiple of 256, the number of values in one of their blocks.
    uint32_t hidden, ffn;
    bool biases;
    bool queryBiasOnly = false;  // attn_q.bias without attn_k.bias and attn_v.bias
};

// gtest finds this by its argument type and prints the case's name in failures in place of the raw
// bytes of the struct.
void PrintTo(const TypeCase& c, std::ostream* os) {
    *os << c.name;
}

class Qwen35AgainstReference : public ::testing::TestWithParam<TypeCase> {};

// The prompt's logits at every position agree with the reference, and greedy continuations are
// the same tokens.
TEST_P(Qwen35AgainstReference, LogitsAndGreedyTokens) {
    const TypeCase& c = GetParam();
    qel::testing::TempDir dir;
    Qwen35Options o;
    o.matrixType = c.matrix;
    o.embedType = c.embed;
    o.vectorType = c.vectors;
    o.hidden = c.hidden;
    o.ffn = c.ffn;
    o.biases = c.biases;
    o.seed = 17;
    // With biases switched on, this leaves out two of the three, so a layer must cope with a query
    // bias that has no companions.
    if (c.queryBiasOnly)
        o.tweak = [](Qwen35Tensor& t) {
            t.skip = t.name.find("attn_k.bias") != std::string::npos ||
                     t.name.find("attn_v.bias") != std::string::npos;
        };
    const std::string path = write(dir, o);
    Bound b(path);
    ASSERT_TRUE(b.ok) << b.why;
    qel::testing::Qwen35Reference ref;
    std::string why;
    // The reference reads its weights through the loader that the model was bound from, so both
    // work from the same stored values.
    ASSERT_TRUE(ref.load(b.loader, why)) << why;

    // The thread count is a plain field and may change after binding; here it goes from the 3 of
    // Bound to 4.
    b.model.threads = 4;
    const std::vector<int> prompt = {0, 72, 101, 108, 108, 111};
    std::vector<int> tokens = prompt;
    double worst = 0;
    // Positions 0 to 4 have their next token in the prompt. Positions 5 to 9 choose one, which
    // makes five greedy tokens, the last of which is not fed.
    for (size_t pos = 0; pos < 10; ++pos) {
        const std::vector<float> got = b.step(tokens[pos], pos);
        const std::vector<double> want = ref.step(tokens[pos]);
        // Starting at 1 makes the bound relative for large scores and absolute for small ones, so
        // scores near zero do not ask for impossible precision.
        double scale = 1.0, err = 0.0;
        for (double v : want) scale = std::max(scale, std::fabs(v));
        for (size_t i = 0; i < want.size(); ++i) err = std::max(err, std::fabs(got[i] - want[i]));
        worst = std::max(worst, err / scale);
        ASSERT_LT(err, 5e-5 * scale) << "position " << pos;
        // True while the next token is known. At position 5 the six prompt tokens are used up, and
        // from then on a pass appends the token that the next one feeds.
        if (pos + 1 < tokens.size()) continue;
        // Past the prompt: the greedy choices agree, and the reference's margin shows that they
        // were not a near tie.
        const size_t g = size_t(std::max_element(got.begin(), got.end()) - got.begin());
        const size_t r = size_t(std::max_element(want.begin(), want.end()) - want.begin());
        double second = -1e300;
        for (size_t i = 0; i < want.size(); ++i)
            if (i != r) second = std::max(second, want[i]);
        ASSERT_EQ(g, r) << "position " << pos;
        // Two scores that each move by err can close a gap of 2 * err. Asking for more than 4 *
        // err leaves a factor of two before the order could change.
        EXPECT_GT(want[r] - second, 4 * err) << "position " << pos;
        tokens.push_back(int(g));
    }
    std::printf("worst relative error %.3g\n", worst);
}

// The columns are name, matrix type, embedding type, vector type, hidden size, ffn size and
// biases. In query_bias_only the hidden size of 40 is a multiple of eight but not of sixteen, so
// rows of that width end in a group of eight.
const TypeCase kTypeCases[] = {
    TypeCase{"F32", code(DType::F32), code(DType::F32), code(DType::F32), 32, 64, false},
    TypeCase{"F16", code(DType::F16), code(DType::F16), code(DType::F32), 32, 64, false},
    TypeCase{"BF16_vectors_and_biases", code(DType::BF16), code(DType::BF16), code(DType::BF16), 32,
             64, true},
    TypeCase{"Q8_0", code(DType::Q8_0), code(DType::Q8_0), code(DType::F16), 32, 96, true},
    TypeCase{"query_bias_only", code(DType::F16), code(DType::F32), code(DType::F32), 40, 48, true,
             true},
    TypeCase{"Q4_K", code(DType::Q4_K), code(DType::Q8_0), code(DType::F32), 32, 256, false},
    TypeCase{"Q5_K", code(DType::Q5_K), code(DType::F32), code(DType::F32), 32, 256, false},
    TypeCase{"Q6_K", code(DType::Q6_K), code(DType::BF16), code(DType::F32), 32, 512, false},
    TypeCase{"Q4_0", code(DType::Q4_0), code(DType::Q4_0), code(DType::F32), 32, 64, false}};

std::string typeCaseName(const ::testing::TestParamInfo<TypeCase>& i) {
    return i.param.name;
}

INSTANTIATE_TEST_SUITE_P(WeightTypes, Qwen35AgainstReference, ::testing::ValuesIn(kTypeCases),
                         typeCaseName);

// Stricter than comparing the vectors with ==: zeros of different sign do not match, and NaNs with
// the same bits do.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

// What later tokens read of the model: recurrent states and windows, cached keys and values.
std::vector<float> stateOf(const qwen35::Model& m) {
    std::vector<float> s;
    for (const qwen35::Layer& g : m.L) {
        s.insert(s.end(), g.state.begin(), g.state.end());
        s.insert(s.end(), g.convWin.begin(), g.convWin.end());
        // Stored as a float to fit the vector; lengths this small are represented exactly.
        s.push_back(float(g.kvLen));
        if (!g.recr) {
            // Just the filled part of the cache is taken: kvLen positions of nHeadKv heads with
            // headDim values each. What lies beyond it is not part of the state.
            const size_t n = g.kvLen * m.nHeadKv * m.headDim;
            // The cache has layers for full attention alone, so it is indexed by kvLayer and not
            // by the layer's place in the model.
            const float* k = m.kv.keyPtr(g.kvLayer);
            const float* v = m.kv.valuePtr(g.kvLayer);
            s.insert(s.end(), k, k + n);
            s.insert(s.end(), v, v + n);
        }
    }
    return s;
}

class Qwen35Batches : public ::testing::TestWithParam<TypeCase> {};

// Prompt tokens in batches (after two one-token passes: a batch of four, then one of five with
// the scores) give each token's final state, the last one's scores and the model state of
// one-token passes bit for bit, on one thread and on three.
TEST_P(Qwen35Batches, GiveTheBitsOfOneTokenPasses) {
    const TypeCase& c = GetParam();
    qel::testing::TempDir dir;
    Qwen35Options o;
    o.matrixType = c.matrix;
    o.embedType = c.embed;
    o.vectorType = c.vectors;
    o.hidden = c.hidden;
    o.ffn = c.ffn;
    // queryBiasOnly is not read in this test, so the query_bias_only case runs with its biases
    // complete.
    o.biases = c.biases;
    o.seed = 23;
    const std::string path = write(dir, o);
    // Eleven tokens: positions 0 and 1 alone, 2 to 5 as the batch of four, and 6 to 10 as the
    // batch of five.
    const std::vector<int> prompt = {0, 72, 101, 108, 108, 111, 32, 119, 111, 114, 108};
    const size_t n = prompt.size();
    Bound one(path, 3);
    ASSERT_TRUE(one.ok) << one.why;
    const size_t e = one.model.nEmb;
    std::vector<float> emb(n * e), hidden(n * e), logits(one.model.nVocab);
    // The embeddings are computed once and fed to both ways of running, so a difference can come
    // from the passes alone.
    for (size_t p = 0; p < n; ++p)
        ASSERT_TRUE(qwen35::embedRow(one.model, size_t(prompt[p]), emb.data() + p * e));
    for (size_t p = 0; p + 1 < n; ++p)
        qwen35::forwardTokenHidden(one.model, emb.data() + p * e, p, hidden.data() + p * e);
    // The last token takes the pass with scores, which does not return its hidden state. The last
    // row of hidden therefore stays unfilled.
    qwen35::forwardToken(one.model, emb.data() + (n - 1) * e, n - 1, logits.data());
    const std::vector<float> state = stateOf(one.model);
    for (int threads : {1, 3}) {
        Bound b(path, threads);
        // The -7 marks values that were not written, so a skipped row cannot pass as a result.
        std::vector<float> hid(n * e, -7.0f), scores(b.model.nVocab, -7.0f);
        for (size_t p = 0; p < 2; ++p)
            qwen35::forwardTokenHidden(b.model, emb.data() + p * e, p, hid.data() + p * e);
        // The arguments after the embeddings are the number of tokens, the position of the first,
        // the output for hidden states and the output for scores. With null for the scores, this
        // batch produces none.
        ASSERT_TRUE(
            qwen35::forwardTokens(b.model, emb.data() + 2 * e, 4, 2, hid.data() + 2 * e, nullptr));
        ASSERT_TRUE(qwen35::forwardTokens(b.model, emb.data() + 6 * e, 5, 6, hid.data() + 6 * e,
                                          scores.data()));
        // Compares n - 1 rows, because the one-token run has no hidden state for the last token;
        // that token is checked by its scores and by the state.
        EXPECT_EQ(0, std::memcmp(hidden.data(), hid.data(), (n - 1) * e * 4)) << threads;
        EXPECT_TRUE(sameBits(logits, scores)) << threads << " threads";
        // Equal scores could hide a state that went wrong at the end, which would show just in
        // later tokens, so the state is compared as well.
        EXPECT_TRUE(sameBits(state, stateOf(b.model))) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(WeightTypes, Qwen35Batches, ::testing::ValuesIn(kTypeCases), typeCaseName);

}  // namespace

namespace {

// One small F32 model shared by the tests below.
class Qwen35Model : public ::testing::Test {
  protected:
    // Static, so that the file is written once for the suite. The tests share the path alone; each
    // binds a model of its own and cannot disturb another's state.
    static qel::testing::TempDir* dir;
    static std::string path;
    // gtest calls this once before the first test of a suite. The diagnostics suite below derives
    // from this class and so gets its own call, with a new directory and file.
    static void SetUpTestSuite() {
        dir = new qel::testing::TempDir;
        Qwen35Options o;
        o.seed = 3;
        path = write(*dir, o, "shared.qel");
    }
    static void TearDownTestSuite() {
        delete dir;
        // Cleared so that no dangling pointer remains between one suite and the next that uses
        // these members.
        dir = nullptr;
    }
};
qel::testing::TempDir* Qwen35Model::dir = nullptr;
std::string Qwen35Model::path;

const std::vector<int> kPrompt = {0, 84, 104, 101, 32, 99, 97, 116, 32, 115, 97, 116};

uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// The one-thread run with scores at every position is the standard. The other thread counts must
// match it at each position, and the hidden-only form at the last.
TEST_F(Qwen35Model, ResultsDoNotDependOnThreadsOrOnTheHiddenOnlyPass) {
    std::vector<std::vector<float>> ref;
    {
        Bound b(path, 1);
        ASSERT_TRUE(b.ok) << b.why;
        for (size_t p = 0; p < kPrompt.size(); ++p) ref.push_back(b.step(kPrompt[p], p));
    }
    // Among the counts is 7, an odd number that splits the work unevenly.
    for (int threads : {2, 7, 8}) {
        Bound b(path, threads);
        for (size_t p = 0; p < kPrompt.size(); ++p)
            ASSERT_TRUE(sameBits(b.step(kPrompt[p], p), ref[p]))
                << threads << " threads, position " << p;
    }
    // Prefill's form: every token but the last through the hidden-only pass.
    Bound b(path);
    std::vector<float> x(b.model.nEmb), hid(b.model.nEmb);
    // The hidden-only passes must still advance the caches and recurrent states, or the scores of
    // the last token below would differ.
    for (size_t p = 0; p + 1 < kPrompt.size(); ++p) {
        ASSERT_TRUE(qwen35::embedRow(b.model, size_t(kPrompt[p]), x.data()));
        qwen35::forwardTokenHidden(b.model, x.data(), p, hid.data());
    }
    EXPECT_TRUE(sameBits(b.step(kPrompt.back(), kPrompt.size() - 1), ref.back()));
}

// A session's prefill feeds a prompt longer than a batch in batches, with the scores of
// one-token passes; before a token it cannot feed it stops where one-token passes stop.
TEST_F(Qwen35Model, PrefillFeedsLongPromptsInBatches) {
    qwen35::Qwen35Session s;
    std::string why;
    // openSession expects the dimensions to be set already, as binding does in Bound.
    qwen35::setModelDimensions(s.model);
    ASSERT_TRUE(qwen35::openSession(s, path.c_str(), why)) << why;
    // Five more than one batch, so the prompt needs a full batch and a shorter rest.
    std::vector<int> ids(qwen35::kPrefillBatch + 5);
    // The product is reduced modulo 90 before 32 is added, so the ids lie between 32 and 121. For
    // i = 13, 91 % 90 = 1 gives 33.
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = int(32 + i * 7 % 90);
    Bound b(path);
    std::vector<float> want;
    // want is overwritten at each position and ends with the scores of the last token, the ones
    // prefill leaves in the session.
    for (size_t p = 0; p < ids.size(); ++p) want = b.step(ids[p], p);
    ASSERT_TRUE(qwen35::prefill(s, ids));
    EXPECT_EQ(s.pos, ids.size());
    EXPECT_TRUE(sameBits(s.logits, want));
    // Puts the session back to its start, so that the second prefill counts positions from 0.
    qwen35::clearState(s);
    // nVocab is the first id outside the vocabulary. It sits in the second batch, with two valid
    // tokens before it there.
    ids[qwen35::kPrefillBatch + 2] = int(s.model.nVocab);
    EXPECT_FALSE(qwen35::prefill(s, ids));
    // The position counts the tokens fed before the bad one: the full first batch and two of the
    // second.
    EXPECT_EQ(s.pos, qwen35::kPrefillBatch + 2);
}

// After three tokens and a reset, the first token must give its original bits again; a leftover in
// any state would change them.
TEST_F(Qwen35Model, ResetClearsEveryStateAndReplays) {
    Bound b(path);
    ASSERT_TRUE(b.ok) << b.why;
    const std::vector<float> first = b.step(5, 0);
    b.step(6, 1);
    b.step(7, 2);
    size_t recurrent = 0, full = 0;
    for (const qwen35::Layer& g : b.model.L) {
        (g.recr ? recurrent : full) += 1;
        if (!g.recr) {
            // One cache entry for each of the three tokens fed.
            EXPECT_EQ(g.kvLen, 3u);
        }
    }
    EXPECT_EQ(recurrent, 24u);
    EXPECT_EQ(full, 8u);
    qwen35::resetModel(b.model);
    for (const qwen35::Layer& g : b.model.L) {
        EXPECT_EQ(g.kvLen, 0u);
        // A recurrent layer holds 32 matrices of 128 by 128, 524288 floats. The reset zeroes them
        // and keeps the size; a full-attention layer has no such state.
        EXPECT_EQ(g.state.size(), g.recr ? 32u * 128 * 128 : 0u);
        for (float v : g.state) ASSERT_EQ(v, 0.0f);
        for (float v : g.convWin) ASSERT_EQ(v, 0.0f);
    }
    // One cache layer per full-attention layer, of the whole context, empty again.
    EXPECT_EQ(b.model.kv.length(), 0u);
    EXPECT_EQ(b.model.kv.config().layers, full);
    // Layers, keys and values, heads, values per head and bytes per float: 8 * 2 * 4 * 256 * 4 =
    // 65536 bytes for each position of the context.
    EXPECT_EQ(b.model.kv.memoryBytes(), 8u * 2 * 4 * 256 * 4 * qwen35::kKvCap);
    EXPECT_TRUE(sameBits(b.step(5, 0), first));
}

TEST_F(Qwen35Model, EmbeddingRowsAreCheckedAgainstTheVocabulary) {
    Bound b(path);
    std::vector<float> x(b.model.nEmb, 7.0f);
    EXPECT_TRUE(qwen35::embedRow(b.model, b.model.nVocab - 1, x.data()));
    // Filled again, because the successful call above overwrote it and the refused one must leave
    // it untouched.
    x.assign(b.model.nEmb, 7.0f);
    EXPECT_FALSE(qwen35::embedRow(b.model, b.model.nVocab, x.data()));
    EXPECT_EQ(x[0], 7.0f);
}

// Binding refuses a tensor that does not have the form the runtime fixes, naming it.
struct BindCase {
    const char* name;
    // Called with the fixture's tensors before they are written; it may change the type or shape,
    // or leave the tensor out.
    std::function<void(Qwen35Tensor&)> tweak;
    const char* message;  // expected prefix of the error
};

void PrintTo(const BindCase& c, std::ostream* os) {
    *os << c.name;
}

class Qwen35Binding : public ::testing::TestWithParam<BindCase> {};

TEST_P(Qwen35Binding, RefusesWithAMessage) {
    qel::testing::TempDir dir;
    Qwen35Options o;
    // Biases are switched on so that the case with a wrong key bias has a tensor to change.
    o.biases = true;
    o.tweak = GetParam().tweak;
    Bound b(write(dir, o));
    EXPECT_FALSE(b.ok);
    // The text is compared in full, so rewording a message or changing how shapes are printed
    // means changing the table below.
    EXPECT_EQ(b.why, GetParam().message);
}

// Limits a change to the tensor with exactly this name. The name is kept as a pointer, so it must
// outlive the returned function; the callers pass literals.
auto named(const char* name, std::function<void(Qwen35Tensor&)> f) {
    return [name, f](Qwen35Tensor& t) {
        if (t.name == name) f(t);
    };
}

// A skipped tensor is not written to the file, which binding reports as missing.
auto drop(const char* name) {
    return named(name, [](Qwen35Tensor& t) { t.skip = true; });
}

// Shapes are given as row length, then number of rows, so shape[1] = 16 cuts rows from
// blk.0.ssm_out.weight while shape[0] = 3 shortens the rows of blk.4.ssm_conv1d.weight. The
// messages begin with the step that failed: blk tensors fail in the layer bind, output_norm in the
// model bind.
INSTANTIATE_TEST_SUITE_P(
    Faults, Qwen35Binding,
    ::testing::Values(
        BindCase{"missing_post_norm", drop("blk.5.post_attention_norm.weight"),
                 "qwen35 layer bind failed: blk.5.post_attention_norm.weight missing"},
        BindCase{"recurrent_without_dt", drop("blk.0.ssm_dt.bias"),
                 "qwen35 layer bind failed: blk.0.ssm_dt.bias missing"},
        BindCase{"no_output_norm", drop("output_norm.weight"),
                 "qwen35 model bind failed: output_norm.weight missing"},
        BindCase{"oversized_query_projection",
                 named("blk.3.attn_q.weight", [](Qwen35Tensor& t) { t.shape[1] = 9000; }),
                 "qwen35 layer bind failed: blk.3.attn_q.weight: shape [32, 9000], expected "
                 "[32, 8192]"},
        BindCase{"short_output_projection",
                 named("blk.0.ssm_out.weight", [](Qwen35Tensor& t) { t.shape[1] = 16; }),
                 "qwen35 layer bind failed: blk.0.ssm_out.weight: shape [4096, 16], expected "
                 "[4096, 32]"},
        BindCase{"quantised_norm",
                 named("blk.1.attn_norm.weight", [](Qwen35Tensor& t) { t.dtype = 4; }),
                 "qwen35 layer bind failed: blk.1.attn_norm.weight: type Q8_0, expected F32, "
                 "F16 or BF16"},
        BindCase{"three_dimensional_matrix",
                 named("blk.2.ffn_up.weight",
                       [](Qwen35Tensor& t) {
                           t.ndim = 3;
                           // A third dimension of 1 leaves the number of values unchanged, so the
                           // refusal must come from the dimension count and not from the size.
                           t.shape[2] = 1;
                       }),
                 "qwen35 layer bind failed: blk.2.ffn_up.weight: 3 dimensions, expected 2"},
        BindCase{"three_convolution_taps",
                 named("blk.4.ssm_conv1d.weight", [](Qwen35Tensor& t) { t.shape[0] = 3; }),
                 "qwen35 layer bind failed: blk.4.ssm_conv1d.weight: shape [3, 8192], expected "
                 "[4, 8192]"},
        BindCase{"long_key_bias",
                 named("blk.7.attn_k.bias", [](Qwen35Tensor& t) { t.shape[0] = 2048; }),
                 "qwen35 layer bind failed: blk.7.attn_k.bias: shape [2048], expected [1024]"}),
    [](const ::testing::TestParamInfo<BindCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Switches of the diagnostics: which lines appear at which positions.
struct DiagCase {
    const char* name;
    const char* var;
    bool hiddenPass;   // positions go through forwardTokenHidden instead of forwardToken
    const char* line;  // prefix of the lines counted
    size_t positions;  // positions fed, from 0
    size_t lines;      // lines expected
};

void PrintTo(const DiagCase& c, std::ostream* os) {
    *os << c.name;
}

// Takes the shared file from Qwen35Model and the parameter from gtest's interface class.
// TestWithParam would bring in a second ::testing::Test base.
class Qwen35Diagnostics : public Qwen35Model, public ::testing::WithParamInterface<DiagCase> {};

TEST_P(Qwen35Diagnostics, LinesAtTheirPositions) {
    const DiagCase& c = GetParam();
    Bound b(path);
    ASSERT_TRUE(b.ok) << b.why;
    // Set after binding, so the switch must be noticed by the passes themselves.
    setenv(c.var, "1", 1);
    ::testing::internal::CaptureStderr();
    // out serves both passes: the scores need nVocab values and the hidden state nEmb, so the
    // vocabulary must be at least as large as the embedding.
    std::vector<float> x(b.model.nEmb), out(b.model.nVocab);
    for (size_t p = 0; p < c.positions; ++p) {
        qwen35::embedRow(b.model, 65, x.data());
        if (c.hiddenPass)
            qwen35::forwardTokenHidden(b.model, x.data(), p, out.data());
        else
            qwen35::forwardToken(b.model, x.data(), p, out.data());
    }
    // Also ends the capture and gives stderr back, so it comes before the checks that may print.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The environment belongs to the process, so a variable left set would switch on output in the
    // tests that follow.
    unsetenv(c.var);
    size_t n = 0;
    // Counts occurrences anywhere in the output; at moves one past each hit so that the next
    // search does not find the same one again.
    for (size_t at = 0; (at = err.find(c.line, at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(n, c.lines) << err.substr(0, 400);
}

// The counts depend on the positions fed. The layer norms give 32 lines for two positions because
// position 0 alone prints them, while "lin: |qkv|=" gives one line for each of its three
// positions. The hidden-pass case looks for a bare bar, which would catch a norm line of any kind.
INSTANTIATE_TEST_SUITE_P(
    Switches, Qwen35Diagnostics,
    ::testing::Values(
        // Position 0 only: a line per layer and per feed-forward block, then the final one.
        DiagCase{"layer_norms", "QWEN35_DBG", false, "  L", 2, 32},
        DiagCase{"ffn_norms", "QWEN35_DBG", false, "        |ffn|=", 2, 32},
        DiagCase{"final_norms", "QWEN35_DBG", false, "  final |orig|=", 2, 1},
        DiagCase{"no_norms_in_hidden_pass", "QWEN35_DBG", true, "|", 2, 0},
        DiagCase{"recurrent_layer0", "QWEN35_DBG2", false, "    lin: |qkv|=", 3, 3},
        DiagCase{"recurrent_taps", "QWEN35_DBG2", false, "      wr[", 1, 4},
        DiagCase{"attention_layer3", "QWEN35_DBG3", false, "FULL kvLen=", 10, 2},
        DiagCase{"state_layer0", "QWEN35_DBG4", true, "LIN S-pos=", 17, 3},
        DiagCase{"timing", "QWEN35_TIMING", true, "[timing] hidden fwd pos=", 3, 3},
        DiagCase{"no_timing_with_head", "QWEN35_TIMING", false, "[timing]", 3, 0}),
    [](const ::testing::TestParamInfo<DiagCase>& i) { return std::string(i.param.name); });

TEST_F(Qwen35Model, AblationSilencesOneLayerKind) {
    std::vector<float> plain;
    {
        // The plain run comes first, before the variable is set, and serves as the standard for
        // the three cases.
        Bound b(path);
        plain = b.step(9, 0);
    }
    // The value names the kind of layer that is silenced or kept: "lin" leaves the recurrent
    // layers running and "full" the others. The match is case-sensitive, so "LIN" changes nothing.
    const struct {
        const char* value;
        bool fullRuns, recurrentRuns;
    } cases[] = {{"lin", false, true}, {"full", true, false}, {"LIN", true, true}};
    for (const auto& c : cases) {
        setenv("QWEN35_ABLATE", c.value, 1);
        Bound b(path);
        const std::vector<float> got = b.step(9, 0);
        // A second token, so that a running full-attention layer reaches a cache length of 2 while
        // a silenced one stays at 0.
        b.step(10, 1);
        unsetenv("QWEN35_ABLATE");
        bool stateMoved = false;
        for (const qwen35::Layer& g : b.model.L) {
            if (!g.recr) {
                EXPECT_EQ(g.kvLen, c.fullRuns ? 2u : 0u) << c.value;
            }
            // Full-attention layers have an empty state, so this loop looks at the recurrent ones
            // alone.
            for (float v : g.state) stateMoved = stateMoved || v != 0.0f;
        }
        EXPECT_EQ(stateMoved, c.recurrentRuns) << c.value;
        // The scores equal the plain ones just when both kinds ran. This also shows that silencing
        // a kind does change the result.
        EXPECT_EQ(sameBits(got, plain), c.fullRuns && c.recurrentRuns) << c.value;
    }
}

TEST_F(Qwen35Model, HiddenStateDump) {
    Bound b(path);
    const std::string dump = dir->file("hid.bin");
    setenv("QWEN35_HID_DUMP", dump.c_str(), 1);
    for (size_t p = 0; p < 3; ++p) b.step(int(40 + p), p);
    // Unset before the file is read, so nothing after the three steps is added to it.
    unsetenv("QWEN35_HID_DUMP");
    const std::vector<uint8_t> f = qel::fixtures::readFile(dump);
    // A record is the position (4 bytes), the length of the name (4), the name, the number of
    // values (8) and the values as floats. Nothing is padded, so the fields are copied out with
    // memcpy and not read through cast pointers.
    struct Rec {
        int32_t pos;
        std::string name;
        std::vector<float> v;
    };
    std::vector<Rec> recs;
    // 16 is the fixed part of a record, 4 + 4 + 8 bytes. The loop ends when not even that much is
    // left.
    for (size_t at = 0; at + 16 <= f.size();) {
        Rec r;
        int32_t len;
        int64_t n;
        std::memcpy(&r.pos, &f[at], 4);
        std::memcpy(&len, &f[at + 4], 4);
        r.name.assign(reinterpret_cast<const char*>(&f[at + 8]), size_t(len));
        std::memcpy(&n, &f[at + 8 + size_t(len)], 8);
        // Checked before the vector is sized, so a misread count stops the test and does not lead
        // to a huge allocation.
        ASSERT_EQ(n, int64_t(b.model.nEmb));
        r.v.resize(size_t(n));
        std::memcpy(r.v.data(), &f[at + 16 + size_t(len)], size_t(n) * 4);
        at += 16 + size_t(len) + size_t(n) * 4;
        recs.push_back(std::move(r));
    }
    // 32 layers with five records each and one final record make 161 for a position.
    ASSERT_EQ(recs.size(), 3u * 161);
    // Index 161 is the first record of the second position, which shows that the records of a
    // position are written together and in order.
    EXPECT_EQ(recs[161].name, "S0.attn_mm");
    EXPECT_EQ(recs[161].pos, 1);
    // Layer 7 starts at record 35, and offset 3 is the fourth of its five.
    EXPECT_EQ(recs[7 * 5 + 3].name, "S7.ffn_mm");
    EXPECT_EQ(recs[160].name, "result_norm");
    EXPECT_EQ(recs[159].name, "S31.layer_out");
    // The record named result_norm holds the same bits as the output of the last layer.
    EXPECT_TRUE(sameBits(recs[160].v, recs[159].v));
}

// A hook that takes Q6_K products (writing 42) and declines Q4_K ones.
struct HookLog {
    int calls = 0;
};

bool testHook(void* ctx, const qor::TensorView* w, const float*, float* acc) {
    // Counted before the type is looked at, so calls that the hook declines are included.
    static_cast<HookLog*>(ctx)->calls += 1;
    // Returning false leaves acc untouched and hands the product back to the CPU path.
    if (w->dtype != DType::Q6_K) return false;
    // One value for each row, written over what acc held and not added to it, so a result from the
    // hook is easy to tell from a CPU product.
    for (size_t j = 0; j < qwen35::rowsV(w); ++j) acc[j] = 42.0f;
    return true;
}

// The view points into the bytes of d and copies nothing, so d must outlive it. shape[0] is the
// length of a row and shape[1] the number of rows.
qor::TensorView viewOf(const RowData& d, DType t, uint64_t cols, uint64_t rows) {
    qor::TensorView v;
    v.data = d.bytes.data();
    v.size = d.bytes.size();
    v.dtype = t;
    v.shape[0] = cols;
    v.shape[1] = rows;
    v.ndim = 2;
    return v;
}

// The dimensions a container states must be those of the model: one of another shape is
// refused by the key that differs; the same values, or none, bind.
TEST(Qwen35Bind, StatedDimensionsMustBeTheModels) {
    qel::testing::TempDir dir;
    // The tensors are the same good ones in each case; one stated number differs. A case that is
    // refused therefore fails by its key and not by a shape.
    const struct {
        const char* key;
        uint32_t value;
        bool binds;
    } cases[] = {
        {"qwen35.attention.head_count", 16, true},    {"qwen35.attention.head_count", 32, false},
        {"qwen35.attention.head_count_kv", 8, false}, {"qwen35.attention.key_length", 128, false},
        {"qwen35.rope.dimension_count", 64, true},    {"qwen35.rope.dimension_count", 128, false},
        {"qwen35.ssm.state_size", 64, false},         {"qwen35.ssm.inner_size", 4096, true},
        {"qwen35.ssm.conv_kernel", 3, false}};
    int n = 0;
    for (const auto& c : cases) {
        Qwen35Options o;
        o.metaU32 = {{c.key, c.value}};
        // A file of its own for each case, since they share one directory.
        Bound b(write(dir, o, ("m" + std::to_string(n++) + ".qel").c_str()));
        EXPECT_EQ(b.ok, c.binds) << c.key << "=" << c.value << ": " << b.why;
        if (!c.binds) {
            // The message must name the offending key, so that a user can tell which number does
            // not fit.
            EXPECT_NE(b.why.find(c.key), std::string::npos) << b.why;
        }
    }
}

TEST(Qwen35Products, GpuHookTakesOnlyKQuantWeights) {
    qel::fixtures::Rng rng(21);
    std::vector<float> x(256);
    for (float& v : x) v = rng.uniform();
    // hookCalled tells whether the product is offered to the hook, hookResult whether the hook
    // takes it. Q4_K is offered and declined, which must lead to the CPU result.
    const struct {
        DType type;
        bool hookCalled, hookResult;
    } cases[] = {{DType::Q6_K, true, true},
                 {DType::Q4_K, true, false},
                 {DType::BF16, false, false},
                 {DType::F32, false, false},
                 {DType::Q8_0, false, false}};
    for (const auto& c : cases) {
        const RowData d = randomRows(c.type, 3, 256, rng);
        const qor::TensorView v = viewOf(d, c.type, 256, 3);
        // Both outputs start at 1, so that adding to the output can be told from replacing it.
        std::vector<float> cpu(3, 1.0f), got(3, 1.0f);
        // A model with no hook set gives the CPU result to compare with.
        qwen35::Model plain;
        qwen35::gemvRow(plain, &v, x.data(), cpu.data());
        HookLog log;
        qwen35::Model m;
        m.gpuCtx = &log;
        m.gpuGemvRow = testHook;
        qwen35::gemvRow(m, &v, x.data(), got.data());
        EXPECT_EQ(log.calls, c.hookCalled ? 1 : 0) << qor::dtypeName(uint32_t(c.type));
        for (size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(bitsOf(got[j]), bitsOf(c.hookResult ? 42.0f : cpu[j]));
            // The CPU path adds to what acc held.
            float zero = 0.0f;
            qwen35::rowsDotAdd(c.type, d.row(j), d.rowBytes, 256, x.data(), &zero, 1);
            // The product is summed from zero and the old value of acc is added once at the end,
            // which this comparison repeats in the same order.
            EXPECT_EQ(bitsOf(cpu[j]), bitsOf(zero + 1.0f));
        }
    }
}

TEST(Qwen35Products, RowGeometryAndConversion) {
    qor::TensorView v;
    v.ndim = 1;
    v.shape[0] = 7;
    // With one dimension the tensor is a single row, here of 7 columns.
    EXPECT_EQ(qwen35::colsV(&v), 7u);
    EXPECT_EQ(qwen35::rowsV(&v), 1u);
    v.ndim = 3;
    v.shape[1] = 2;
    v.shape[2] = 5;
    // The dimensions after the first are multiplied: 2 * 5 rows.
    EXPECT_EQ(qwen35::rowsV(&v), 10u);

    qel::fixtures::Rng rng(2);
    const RowData q8 = randomRows(DType::Q8_0, 3, 64, rng);
    const qor::TensorView vq8 = viewOf(q8, DType::Q8_0, 64, 3);
    // A Q8_0 block stores 32 values in 34 bytes, so 64 values take two blocks, 68 bytes.
    EXPECT_EQ(qwen35::rowBytes(&vq8, 64), 68u);
    std::vector<float> got(64), want(64);
    ASSERT_TRUE(qwen35::rowToF32(&vq8, 2, 64, got.data()));
    // Row 2 starts 2 * 68 = 136 bytes into the data; decoding from there by hand checks the row
    // offset as well as the values.
    qor::quant::dequantQ80(q8.bytes.data() + 2 * 68, want.data(), 64);
    EXPECT_EQ(got, want);

    const RowData f32 = randomRows(DType::F32, 2, 5, rng);
    const qor::TensorView vf = viewOf(f32, DType::F32, 5, 2);
    ASSERT_TRUE(qwen35::rowToF32(&vf, 1, 5, got.data()));
    // Five floats are 20 bytes. The rest of got still holds values from the Q8_0 row and is not
    // compared.
    EXPECT_EQ(0, std::memcmp(got.data(), f32.row(1), 20));

    const RowData q4k = randomRows(DType::Q4_K, 1, 256, rng);
    // 128 is half a Q4_K block, 48 is one and a half Q8_0 blocks, and 99 is not a type code. The
    // views reuse the same bytes under other labels.
    for (const auto& [type, cols] :
         {std::pair{DType::Q4_K, size_t(128)}, std::pair{DType::Q8_0, size_t(48)},
          std::pair{DType(99), size_t(256)}}) {
        const qor::TensorView bad = viewOf(q4k, type, cols, 1);
        // got has room for 64 floats, fewer than the 128 and 256 columns asked for in two cases,
        // so a refusal must come before anything is written.
        got.assign(64, 3.0f);
        EXPECT_FALSE(qwen35::rowToF32(&bad, 0, cols, got.data())) << qor::dtypeName(uint32_t(type));
        EXPECT_EQ(got[0], 3.0f);
    }
}

// A model of no layers: the head over the normalised embedding, or the hook's result.
TEST(Qwen35Products, OutputHeadWithoutLayers) {
    qel::testing::TempDir dir;
    qel::fixtures::Rng rng(8);
    const RowData emb = randomRows(DType::Q6_K, 5, 256, rng);
    std::vector<float> norm(256);
    for (float& v : norm) v = 1.0f + 0.1f * rng.uniform();
    // The file holds the embedding and the final norm and no blk tensors, which is why the model
    // below has no layers.
    qor::QEL2Writer w;
    const uint64_t es[2] = {256, 5}, ns[1] = {256};
    ASSERT_TRUE(w.addTensor("token_embd.weight", uint16_t(DType::Q6_K), es, 2, emb.bytes.data(),
                            emb.bytes.size())
                    .ok());
    // Type code 0 with 1024 bytes: 256 floats of 4 bytes each.
    ASSERT_TRUE(w.addTensor("output_norm.weight", 0, ns, 1, norm.data(), 1024).ok());
    w.setTokenizer(qel::fixtures::byteLevelVocab());
    const std::string path = dir.file("head.qel");
    ASSERT_TRUE(w.write(path.c_str()).ok());
    qor::QELLoader l;
    ASSERT_TRUE(l.open(path.c_str()).ok());
    qwen35::Model m;
    qwen35::setModelDimensions(m);
    std::string why;
    // initLayers is not called here: with no layers there is nothing for it to set up. The context
    // is 16 positions.
    ASSERT_TRUE(qwen35::bindModel(l, m, 16, &why)) << why;
    EXPECT_EQ(m.nLayers, 0u);
    std::vector<float> x(256), logits(5), h(256), dec(256);
    // Row 4 is the last of the five tokens.
    ASSERT_TRUE(qwen35::embedRow(m, 4, x.data()));
    qwen35::forwardToken(m, x.data(), 0, logits.data());
    // Repeats what forwardToken does with no layers in between: normalise the embedding with
    // output_norm, then take its product with the rows of the head.
    qwen35::rmsNorm(x.data(), norm.data(), h.data(), 256, qwen35::kEps);
    for (size_t j = 0; j < 5; ++j) {
        // The file has no separate output matrix, so the scores come from the rows of the
        // embedding table.
        qwen35::rowToF32(m.emb, j, 256, dec.data());
        float acc = 0.0f;
        // The head sums in column order in one chain. With 256 columns the two-accumulator order
        // would be possible too and could give other bits.
        for (size_t i = 0; i < 256; ++i) acc = std::fma(dec[i], h[i], acc);
        EXPECT_EQ(bitsOf(logits[j]), bitsOf(acc)) << j;
    }
    HookLog log;
    m.gpuCtx = &log;
    m.gpuGemvRow = testHook;
    qwen35::forwardToken(m, x.data(), 0, logits.data());
    // The head is offered to the hook once as a whole, not row by row.
    EXPECT_EQ(log.calls, 1);
    // The hook takes Q6_K, so its 42 must reach the scores unchanged for the five tokens.
    EXPECT_EQ(logits, std::vector<float>(5, 42.0f));
}

}  // namespace
