// The simple trainer: the bias against the formula, the line rules of the training text, the
// copy of the model, refusals, and the route through `qel tune` and `qel trainer list`.
#include <cmath>

#include "qor/tokenizer/tokenizer.h"
#include "trainer_env.h"

namespace {

using namespace trainertest;

// Checks a trainer that leaves the model's weights alone and adds one tensor, a bias computed from
// how often each token occurs in the text. Most tests write a four-token model and a text, call
// the plugin directly, then open the result and compare the bias with the formula computed here
// and the rest with the input. The last test goes through the `qel` command and counts tokens with
// a tokenizer loaded from the same model, so the expected counts do not come from the trainer
// itself.
const QELTrainerDescriptor* simple() {
    return trainer("libqel_trainer_simple.so");
}

// Writes the string byte for byte; a missing final line feed or a carriage return reaches the
// trainer as written.
bool writeText(const std::string& path, const std::string& text) {
    return qel::fixtures::writeFile(path, Bytes(text.begin(), text.end()));
}

// Copies the raw tensor bytes into floats, four bytes each, so the length of the result is the
// number of bias values.
std::vector<float> biasOf(const qor::QELLoader& l) {
    const Bytes b = tensorData(l, "trainer.output_bias");
    std::vector<float> f(b.size() / 4);
    std::memcpy(f.data(), b.data(), b.size());
    return f;
}

// bias[i] = ln((count[i] + 1) / (N + V)) - ln(1 / V)
std::vector<double> expectedBias(const std::vector<uint64_t>& counts) {
    // Example with counts 2, 1, 0, 0: N = 3 and V = 4, so the first value is ln(3/7) - ln(1/4) =
    // 0.5390, the second ln(2/7) - ln(1/4) = 0.1335 and the unseen ones ln(1/7) - ln(1/4) =
    // -0.5596. Adding one to each count keeps the logarithm finite for tokens that never occur.
    uint64_t n = 0;
    for (uint64_t c : counts) n += c;
    // Kept as a double so that `1 / v` is not an integer division, which would give 0 for any
    // vocabulary above one.
    const double v = double(counts.size());
    std::vector<double> out;
    for (uint64_t c : counts)
        out.push_back(std::log((c + 1.0) / (double(n) + v)) - std::log(1 / v));
    return out;
}

// Four tokens; "z" is none of them and becomes the unknown id 9, outside the vocabulary. The
// last line has no line feed. Counted: a, a, b (N = 3).
TEST(SimpleTrainer, BiasIsTheSmoothedLogRatioOfTheCounts) {
    qel::testing::TempDir dir;
    SmallModel m;
    m.unkId = 9;
    writeSmallModel(dir.file("m.qel"), m);
    // Only "aab" counts: the empty line has no tokens, both ids of "zz" lie outside the vocabulary
    // and are skipped, and "dddd" has no line feed.
    ASSERT_TRUE(writeText(dir.file("d.txt"), "aab\n\nzz\ndddd"));
    const TuneCall r = tune(simple(), dir.file("m.qel"), dir.file("d.txt"), dir.file("o.qel"));
    ASSERT_EQ(r.rc, QEL_OK) << r.error;
    EXPECT_EQ(r.tensors, 4u);
    EXPECT_FALSE(fs::exists(dir.file("o.qel.tmp")));

    qor::QELLoader in, out;
    ASSERT_TRUE(in.open(dir.file("m.qel").c_str()).ok());
    ASSERT_TRUE(out.open(dir.file("o.qel").c_str()).ok());
    const std::vector<float> bias = biasOf(out);
    // Worked out apart from `expectedBias`, so a mistake shared by the trainer and that helper
    // would still show. They are rounded to four decimals, hence the wider tolerance.
    const float want[4] = {0.5390f, 0.1335f, -0.5596f, -0.5596f};
    const std::vector<double> formula = expectedBias({2, 1, 0, 0});
    ASSERT_EQ(bias.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(bias[i], want[i], 1e-4) << i;
        EXPECT_NEAR(bias[i], formula[i], 1e-6) << i;
    }
    const qor::TensorView* b = out.findTensor("trainer.output_bias");
    EXPECT_EQ(b->dtype, qor::DType::F32);
    EXPECT_EQ(b->ndim, 1);
    EXPECT_EQ(b->shape[0], 4u);

    // Everything of the input comes through unchanged, the empty array excepted.
    ASSERT_EQ(out.tensorCount(), in.tensorCount() + 1);
    for (size_t i = 0; i < in.tensorCount(); ++i) {
        const qor::TensorView& t = *in.tensorView(i);
        const qor::TensorView* o = out.findTensor(t.name);
        ASSERT_NE(o, nullptr) << t.name;
        EXPECT_EQ(o->dtype, t.dtype);
        EXPECT_EQ(o->ndim, t.ndim);
        // The whole shape array is compared, including the entries beyond `ndim`.
        EXPECT_EQ(std::memcmp(o->shape, t.shape, sizeof t.shape), 0);
        EXPECT_EQ(tensorData(out, t.name), tensorData(in, t.name)) << t.name;
    }
    std::vector<std::string> meta = metaLines(in);
    // The small model must hold this entry, since erasing at `end()` would be undefined. The count
    // added below is 3 because skipped ids are not part of N.
    meta.erase(std::find(meta.begin(), meta.end(), "empty="));
    meta.push_back("trainer=simple-v1");
    meta.push_back("trainer.token_count=3");
    EXPECT_EQ(metaLines(out), meta);
    EXPECT_EQ(out.tokenizer().tokens, in.tokenizer().tokens);
    // The unknown id is copied as it is, although it points outside the vocabulary.
    EXPECT_EQ(out.tokenizer().unkId, 9);
    EXPECT_EQ(out.chatTemplate(), "{{ messages }}");
    EXPECT_EQ(out.modelInfo().vocabSize, 4u);
}

// A model tuned again keeps one bias and one set of entries, those of the new text.
TEST(SimpleTrainer, TuningAgainReplacesItsOwnEntries) {
    qel::testing::TempDir dir;
    writeSmallModel(dir.file("m.qel"), SmallModel());
    ASSERT_TRUE(writeText(dir.file("d1.txt"), "abcd\n"));
    ASSERT_TRUE(writeText(dir.file("d2.txt"), "cc\n"));
    ASSERT_EQ(tune(simple(), dir.file("m.qel"), dir.file("d1.txt"), dir.file("o1.qel")).rc, 0);
    // The input is the first result, so it already has a bias and both metadata entries.
    const TuneCall r = tune(simple(), dir.file("o1.qel"), dir.file("d2.txt"), dir.file("o2.qel"));
    ASSERT_EQ(r.rc, 0) << r.error;
    // Still three model tensors and one bias; a bias appended without replacing the old one would
    // give five.
    EXPECT_EQ(r.tensors, 4u);
    qor::QELLoader out;
    ASSERT_TRUE(out.open(dir.file("o2.qel").c_str()).ok());
    EXPECT_EQ(out.tensorCount(), 4u);
    const std::vector<std::string> meta = metaLines(out);
    EXPECT_EQ(std::count(meta.begin(), meta.end(), "trainer=simple-v1"), 1);
    EXPECT_EQ(std::count(meta.begin(), meta.end(), "trainer.token_count=2"), 1);
    // Counts of the second text alone. Had the first text been carried over, they would be 1, 1,
    // 3, 1 and the token count 6.
    const std::vector<double> want = expectedBias({0, 0, 2, 0});
    const std::vector<float> bias = biasOf(out);
    ASSERT_EQ(bias.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(bias[i], want[i], 1e-6);
}

struct NoTokensCase {
    const char* name;
    const char* text;
};
// Found by GoogleTest through its name, so failures show the case name and not raw bytes.
void PrintTo(const NoTokensCase& c, std::ostream* os) {
    *os << c.name;
}

class SimpleNoTokens : public ::testing::TestWithParam<NoTokensCase> {};

TEST_P(SimpleNoTokens, FailAndLeaveNoFile) {
    qel::testing::TempDir dir;
    SmallModel m;
    // Makes "z" an id outside the vocabulary, which the last of the cases needs.
    m.unkId = 9;
    writeSmallModel(dir.file("m.qel"), m);
    ASSERT_TRUE(writeText(dir.file("d.txt"), GetParam().text));
    const TuneCall r = tune(simple(), dir.file("m.qel"), dir.file("d.txt"), dir.file("o.qel"));
    EXPECT_EQ(r.rc, QEL_ERROR);
    EXPECT_EQ(r.error, "simple: data.txt produced no tokens");
    // Neither the output nor its temporary file may exist, so a caller never finds a model without
    // a usable bias.
    EXPECT_FALSE(fs::exists(dir.file("o.qel")));
    EXPECT_FALSE(fs::exists(dir.file("o.qel.tmp")));
}

// Four ways to reach N = 0: text without a complete line, no text, complete lines without content,
// and complete lines whose ids are all skipped. They share one error message.
INSTANTIATE_TEST_SUITE_P(Texts, SimpleNoTokens,
                         ::testing::Values(NoTokensCase{"NoLineFeed", "abcd"},
                                           NoTokensCase{"EmptyFile", ""},
                                           NoTokensCase{"OnlyEmptyLines", "\n\n\n"},
                                           NoTokensCase{"OnlyIdsOutsideTheVocabulary", "zzz\nz\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimpleTrainer, RefusesWhatItCannotTune) {
    qel::testing::TempDir dir;
    writeSmallModel(dir.file("m.qel"), SmallModel());
    SmallModel noVocab;
    // Only the vocabulary size in the header is cleared, and the trainer already reports this
    // model as having no tokenizer.
    noVocab.headerVocab = 0;
    writeSmallModel(dir.file("novocab.qel"), noVocab);
    ASSERT_TRUE(writeText(dir.file("d.txt"), "abc\n"));
    // On Linux a directory can be opened for reading and fails only when it is read, so this
    // covers an error after a successful open.
    fs::create_directories(dir.file("dir.txt"));
    const std::string m = dir.file("m.qel"), d = dir.file("d.txt"), o = dir.file("o.qel");
    // In the first case the error buffer has 10 bytes: "simple: b" takes nine and the terminator
    // the last, so the message must be cut and still end properly. The next case has the same
    // fault with room for the full text.
    struct Case {
        std::string model, data;
        uint32_t structSize;
        uint64_t errorSize;
        std::string error;
    } cases[] = {
        {m, d, 40, 10, "simple: b"},
        {m, d, 56, 512, "simple: bad context struct"},
        {dir.file("missing.qel"), d, 64, 512,
         "simple: cannot open model " + dir.file("missing.qel") + ": QEL2: cannot open file"},
        {d, d, 64, 512, "simple: cannot open model " + d + ": QEL2: file too small"},
        {dir.file("novocab.qel"), d, 64, 512, "simple: model has no tokenizer"},
        {m, dir.file("missing.txt"), 64, 512,
         "simple: cannot open data file " + dir.file("missing.txt") +
             ": No such file or directory"},
        {m, dir.file("dir.txt"), 64, 512,
         "simple: cannot open data file " + dir.file("dir.txt") + ": Is a directory"},
    };
    for (const Case& c : cases) {
        const TuneCall r = tune(simple(), c.model, c.data, o, c.structSize, c.errorSize);
        EXPECT_EQ(r.rc, QEL_ERROR) << c.error;
        EXPECT_EQ(r.error, c.error);
        // The tensor count in the context must not be set by a failed call.
        EXPECT_EQ(r.tensors, 0u);
        EXPECT_FALSE(fs::exists(o)) << c.error;
    }
    // Without a context there is nowhere to put a message, so the return code alone reports the
    // mistake.
    EXPECT_EQ(simple()->tune(nullptr), QEL_INVALID_ARGUMENT);

    struct ProbeCase {
        std::string model;
        int confidence;
        const char* reason;
    } probes[] = {
        {m, 100, "QEL v2 with tokenizer + vocab"},
        {dir.file("novocab.qel"), 0, "no tokenizer/vocab (simple trainer needs both)"},
        {d, 0, "cannot open as QEL v2"},
    };
    for (const ProbeCase& c : probes) {
        QELTrainerProbe p;
        // A non-zero fill, so a field left unset or a string without its terminator is noticed.
        std::memset(&p, 0x5A, sizeof p);
        ASSERT_EQ(simple()->probe(c.model.c_str(), &p), QEL_OK);
        EXPECT_EQ(p.confidence, c.confidence) << c.reason;
        EXPECT_STREQ(p.kind, "simple");
        EXPECT_STREQ(p.reason, c.reason);
    }
    EXPECT_EQ(simple()->probe(nullptr, nullptr), QEL_INVALID_ARGUMENT);
}

// Through qel with the byte-level tokenizer of the tiny Llama fixture: without --trainer the
// probe picks this trainer; a carriage return before a line feed is part of its line.
TEST(SimpleTrainer, TunesThroughQelWithTheModelsTokenizer) {
    qel::testing::TempDir dir;
    QelEnv qel(dir.path());
    qel::fixtures::TinyLlamaOptions opt;
    opt.hidden = 32;
    opt.layers = 1;
    opt.heads = 2;
    opt.kvHeads = 1;
    opt.ffn = 64;
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(dir.file("m.qel"), opt).ok());
    // The second line keeps its carriage return as text, because the expected counts are taken
    // from these strings exactly as they stand here.
    const std::vector<std::string> lines = {"the cat sat on the mat", "in the end\r", "ok"};
    // The empty line and the unfinished last line are in the file but not in `lines`, so counting
    // either would change the bias.
    ASSERT_TRUE(writeText(dir.file("d.txt"),
                          lines[0] + "\n\n" + lines[1] + "\n" + lines[2] + "\nnot a line"));

    qel::testing::ProcessResult r =
        qel.run({"tune", dir.file("m.qel"), dir.file("d.txt"), dir.file("o.qel")});
    ASSERT_EQ(r.code, 0) << r.err;
    // 3 + 9 * 1 = 12 tensors from the model and one for the bias: 13.
    const size_t tensors = 3 + 9 * opt.layers + 1;
    EXPECT_EQ(r.out, "TUNED\n  trainer : simple (simple)\n  output : " + dir.file("o.qel") + " (" +
                         std::to_string(tensors) + " tensors)\n");

    qor::QELLoader in, out;
    ASSERT_TRUE(in.open(dir.file("m.qel").c_str()).ok());
    ASSERT_TRUE(out.open(dir.file("o.qel").c_str()).ok());
    qor::Tokenizer tok;
    ASSERT_TRUE(tok.load(in.tokenizer(), qor::readTokenizerModel(in)).ok());
    // Encodes line by line as the trainer does, since joining the lines could produce tokens
    // across a line end. Ids index `counts` directly, so they must lie inside the token list.
    auto countsOf = [&](const std::vector<std::string>& text) {
        std::vector<uint64_t> counts(in.tokenizer().tokens.size(), 0);
        std::vector<int32_t> ids;
        for (const std::string& l : text) {
            EXPECT_TRUE(tok.encode(l, ids, false).ok());
            for (int32_t id : ids) ++counts[size_t(id)];
        }
        return counts;
    };
    const std::vector<double> want = expectedBias(countsOf(lines));
    // Guards the test itself: if the carriage return made no difference to the counts, the
    // comparison below could not tell whether the trainer had dropped it.
    ASSERT_NE(want, expectedBias(countsOf({lines[0], "in the end", lines[2]})));
    const std::vector<float> bias = biasOf(out);
    ASSERT_EQ(bias.size(), want.size());
    // Stops at the first mismatch; a wrong total shifts every value and would otherwise print a
    // message for each token.
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(bias[i], want[i], 1e-6) << i;

    r = qel.run({"trainer", "list"});
    EXPECT_NE(r.out.find("  simple "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  pytorch "), std::string::npos) << r.out;
}

}  // namespace
