// The Qwen3.5 CPU runtime plug-in through its C tables, and end to end through qel.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "fixtures.h"
#include "process.h"
#include "qel/runtime_api_v2.h"
#include "qor/container/qel_loader.h"
#include "qor/tokenizer/tokenizer.h"
#include "qwen35_fixture.h"
#include "temp_dir.h"

namespace {

using qel::fixtures::Qwen35Options;
using qel::fixtures::Qwen35Tensor;

// Loads the plug-in library once per process, takes its descriptor tables by symbol name and calls
// the runtime through their function pointers, as a host would. The in-process tests share one
// small generated model, and each gets a fresh handle that is destroyed afterwards; handles opened
// beside it are the test's own to destroy. Since a repeated greedy or reseeded run gives the same
// text, replies are compared as strings, while the token count from the stats shows what was
// really fed to the model. A second fixture drives the qel program as a child process against a
// private plug-in directory.
struct Tables {
    void* lib = nullptr;
    const QELPluginDescriptor* plugin = nullptr;
    const QELRuntimeDescriptor* v1 = nullptr;
    const QELRuntimeDescriptorV2* v2 = nullptr;
    const QELRuntimeDescriptorV2S* v2s = nullptr;
};

// The function-local static makes the load happen on the first call and keeps one result for later
// ones. The library is never closed, so the descriptors and function pointers stay valid until the
// process ends.
const Tables& tables() {
    static const Tables t = [] {
        Tables t;
        t.lib = dlopen(QEL_PLUGIN_DIR "/libqel_runtime_qwen35.so", RTLD_NOW | RTLD_LOCAL);
        // A failed load leaves every pointer null. The fixture's SetUp asserts on lib, so the test
        // body does not run with null tables.
        if (!t.lib) return t;
        auto get = [&](const char* name) { return dlsym(t.lib, name); };
        t.plugin = reinterpret_cast<const QELPluginDescriptor* (*)(const QELHostAPI*)>(
            get("qel_plugin_init"))(nullptr);
        // The count pointer is null because the tests use just the first descriptor that each
        // table returns.
        t.v1 = reinterpret_cast<const QELRuntimeDescriptor* (*)(uint32_t*)>(
            get("qel_plugin_runtimes"))(nullptr);
        t.v2 = reinterpret_cast<const QELRuntimeDescriptorV2* (*)(uint32_t*)>(
            get("qel_plugin_runtimes_v2"))(nullptr);
        t.v2s = reinterpret_cast<const QELRuntimeDescriptorV2S* (*)(uint32_t*)>(
            get("qel_plugin_runtimes_v2s"))(nullptr);
        return t;
    }();
    return t;
}

// A shared fixture model and one handle per test.
class Qwen35Plugin : public ::testing::Test {
  protected:
    // Created in SetUpTestSuite and deleted in TearDownTestSuite, so the directory outlives the
    // handles of the single tests. Files the tests add share it, hence their distinct names.
    static qel::testing::TempDir* dir;
    static std::string model;
    const QELRuntimeDescriptorV2* v2 = tables().v2;
    QELRuntimeHandle* h = nullptr;
    // Reply buffer shared by the helpers and the test bodies. The next call overwrites it, so a
    // reply needed later has to be copied into a string first.
    std::vector<char> out = std::vector<char>(65536);

    static void SetUpTestSuite() {
        dir = new qel::testing::TempDir;
        model = dir->file("q.qel");
        Qwen35Options o;
        o.seed = 5;
        o.matrixType = o.embedType = uint16_t(qor::DType::Q8_0);
        ASSERT_TRUE(qel::fixtures::writeQwen35(model, o).ok());
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(tables().lib, nullptr) << dlerror();
        h = open();
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed, and h is then still null. The check also keeps v2,
        // null after a failed load, from being dereferenced.
        if (h) v2->destroy(h);
    }
    // The caller owns the returned handle. A failure is recorded with the plug-in's message but
    // does not stop the test, because an ASSERT cannot be used in a function that returns a value.
    QELRuntimeHandle* open(const std::string& path = model) {
        QELRuntimeHandle* x = nullptr;
        char err[512] = {};
        EXPECT_EQ(v2->create(path.c_str(), "cpu", &x, err, sizeof err), QEL_OK) << err;
        return x;
    }
    static QELSessionOptions opts(float temp, int topK, float topP, uint64_t seed) {
        QELSessionOptions o{};
        // Declares the full struct, so the sampling fields count. Tests lower it to 40 afterwards
        // to act as a caller with a shorter struct.
        o.struct_size = sizeof o;
        o.temperature = temp;
        o.top_k = topK;
        o.top_p = topP;
        o.seed = seed;
        return o;
    }
    uint64_t tokens(QELRuntimeHandle* x) {
        QELRuntimeStats s{};
        EXPECT_EQ(v2->stats(x, &s), QEL_OK);
        return s.tokens;
    }
    // Null options mean the handle's configured settings. The result ends at the first zero byte
    // in the buffer, even if the reply had more text after it.
    std::string generate(QELRuntimeHandle* x, const char* prompt, const QELSessionOptions* o) {
        EXPECT_EQ(v2->generate_ex(x, prompt, o, out.data(), out.size()), QEL_OK);
        return out.data();
    }
};
qel::testing::TempDir* Qwen35Plugin::dir = nullptr;
std::string Qwen35Plugin::model;

TEST_F(Qwen35Plugin, TablesAndProbe) {
    const Tables& t = tables();
    EXPECT_STREQ(t.plugin->name, "runtime-qwen35");
    EXPECT_STREQ(t.v1->id, "qwen35-cpu");
    EXPECT_STREQ(t.v1->name, "Qwen3.5 hybrid CPU runtime (real)");
    EXPECT_EQ(t.v1->capabilities, 0xE1u);
    EXPECT_EQ(t.v2->abi_version, 3u);
    EXPECT_EQ(t.v2->struct_size, 112u);
    EXPECT_EQ(t.v2->caps_v2, 0xFu | QEL_RT2_BENCH_PROMPT);
    EXPECT_STREQ(t.v2->name, "Qwen3.5 hybrid CPU runtime (real, v2 chat)");
    EXPECT_EQ(t.v2s->struct_size, 24u);
    EXPECT_STREQ(t.v2s->id, "qwen35-cpu");
    // The plug-in must not export this symbol; a lookup that finds nothing returns null.
    EXPECT_EQ(dlsym(t.lib, "qel_plugin_capabilities"), nullptr);

    const std::string moe = dir->file("moe.qel"), llama = dir->file("llama.qel");
    Qwen35Options o;
    o.architecture = "qwen35moe";
    ASSERT_TRUE(qel::fixtures::writeQwen35(moe, o).ok());
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(llama, qel::fixtures::TinyLlamaOptions()).ok());
    // A probe reports "not mine" through confidence 0 and an empty architecture, not through its
    // status: it returns QEL_OK for another architecture and for a missing file alike, and still
    // fills in the backend.
    const struct {
        std::string path;
        int confidence;
        const char* arch;
    } cases[] = {{model, 92, "qwen35"},
                 {moe, 0, ""},  // no session runs the expert variant
                 {llama, 0, ""},
                 {dir->file("absent.qel"), 0, ""},
                 {dir->file("q.QEL"), 0, ""},
                 {"x.q", 0, ""}};
    for (const auto& c : cases) {
        QELRuntimeProbe p{};
        EXPECT_EQ(t.v1->probe(c.path.c_str(), &p), QEL_OK);
        EXPECT_EQ(p.confidence, c.confidence) << c.path;
        EXPECT_STREQ(p.architecture, c.arch) << c.path;
        EXPECT_STREQ(p.backend, "cpu");
        if (c.confidence) {
            EXPECT_STREQ(p.reason, "qwen35 hybrid (GDN+attn) architecture metadata");
        }
    }
    // A null result pointer is accepted with a good path and with a null one.
    EXPECT_EQ(t.v1->probe(model.c_str(), nullptr), QEL_OK);
    EXPECT_EQ(t.v1->probe(nullptr, nullptr), QEL_OK);
}

TEST_F(Qwen35Plugin, CreateRefusesWithAMessage) {
    const std::string junk = dir->file("junk.qel");
    qel::fixtures::writeFile(junk, {'n', 'o'});
    const std::string llama = dir->file("l.qel"), moe = dir->file("m.qel");
    const std::string shortEmb = dir->file("short.qel");
    const std::string noNorm = dir->file("nonorm.qel");
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(llama, qel::fixtures::TinyLlamaOptions()).ok());
    Qwen35Options o;
    o.architecture = "qwen35moe";
    ASSERT_TRUE(qel::fixtures::writeQwen35(moe, o).ok());
    // Starting again from default options keeps the previous case's change out of this file, so
    // each model has one defect and can produce just one of the messages below.
    o = Qwen35Options();
    o.vocab = 200;  // fewer rows than the 275 tokens
    ASSERT_TRUE(qel::fixtures::writeQwen35(shortEmb, o).ok());
    o = Qwen35Options();
    // The hook is applied per tensor and marks the one with this name to be left out. The expected
    // message must name that tensor.
    o.tweak = [](Qwen35Tensor& t) { t.skip = t.name == "blk.9.ssm_norm.weight"; };
    ASSERT_TRUE(qel::fixtures::writeQwen35(noNorm, o).ok());
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {junk, "qel open failed"},
        {llama, "not a qwen35-architecture model"},
        {moe, "qwen35moe not supported yet"},
        {shortEmb,
         "qwen35 model bind failed: the tokenizer has 275 tokens but token_embd.weight has 200 "
         "rows"},
        {noNorm, "qwen35 layer bind failed: blk.9.ssm_norm.weight missing"},
    };
    for (const auto& c : cases) {
        // A non-null start value makes the null check below meaningful: create has to clear the
        // handle itself when it fails.
        QELRuntimeHandle* x = reinterpret_cast<QELRuntimeHandle*>(1);
        char err[512] = {};
        EXPECT_EQ(v2->create(c.path.c_str(), "cpu", &x, err, sizeof err), QEL_ERROR);
        EXPECT_STREQ(err, c.message);
        EXPECT_EQ(x, nullptr);
    }
    QELRuntimeHandle* x = nullptr;
    // A missing output pointer is a caller error, reported by its own status, and the message
    // buffer must stay untouched. The preset text would show a write.
    char err[8] = "keep";
    EXPECT_EQ(v2->create(model.c_str(), "cpu", nullptr, err, sizeof err), QEL_INVALID_ARGUMENT);
    EXPECT_STREQ(err, "keep");
    // The stated size is 5, so the message is cut to four characters and a terminator: "not a
    // qwen35..." becomes "not ".
    EXPECT_EQ(v2->create(llama.c_str(), "cpu", &x, err, 5), QEL_ERROR);
    EXPECT_STREQ(err, "not ");
    // Without a message buffer the failure is still reported by the status.
    EXPECT_EQ(v2->create(llama.c_str(), "cpu", &x, nullptr, 0), QEL_ERROR);
    v2->destroy(nullptr);
}

// Any hint is taken, and an embedding padded past the tokenizer is fine.
TEST_F(Qwen35Plugin, AnyHintAndAPaddedEmbedding) {
    const std::string padded = dir->file("padded.qel");
    Qwen35Options o;
    // The tokenizer has 275 tokens, so 25 rows have no token. Extra rows are accepted, whereas too
    // few make create fail.
    o.vocab = 300;
    o.matrixType = uint16_t(qor::DType::Q8_0);
    ASSERT_TRUE(qel::fixtures::writeQwen35(padded, o).ok());
    // The cast is needed because a braced list must deduce a single element type, and a bare
    // nullptr would not match the strings.
    for (const char* hint : {(const char*)nullptr, "vulkan", "cpu;ctx=16;kv=q8_0;"}) {
        QELRuntimeHandle* x = nullptr;
        char err[512] = {};
        ASSERT_EQ(v2->create(padded.c_str(), hint, &x, err, sizeof err), QEL_OK) << err;
        EXPECT_EQ(v2->generate(x, "hi", out.data(), out.size()), QEL_OK);
        v2->destroy(x);
    }
}

TEST_F(Qwen35Plugin, ConfigureResetStats) {
    QELRuntimeStats s{};
    ASSERT_EQ(v2->stats(h, &s), QEL_OK);
    EXPECT_EQ(s.struct_size, 32u);
    EXPECT_EQ(s.tokens, 0u);
    EXPECT_EQ(s.generation_ms, 0.0);
    EXPECT_EQ(s.last_step_ms, 0.0);
    QELSessionOptions o = opts(0.9f, 5, 0.5f, 0);
    // configure rejects a struct too short to hold the sampling fields. generate_ex treats the
    // same size differently: it ignores the options and carries on.
    o.struct_size = 40;
    EXPECT_EQ(v2->configure(h, &o), QEL_INVALID_ARGUMENT);
    // A negative temperature with zero top-k and top-p is valid and decodes greedily, as the top-k
    // 1 comparison below confirms.
    o = opts(-1.0f, 0, 0.0f, 0);
    EXPECT_EQ(v2->configure(h, &o), QEL_OK);
    const std::string greedy = generate(h, "the cat", nullptr);
    EXPECT_EQ(generate(h, "the cat", nullptr), greedy) << "defaults decode greedily";
    // With one candidate left per step, neither the temperature nor the seed can change the
    // choice, so the text must equal the greedy one.
    o = opts(1.0f, 1, 0.0f, 77);
    EXPECT_EQ(v2->configure(h, &o), QEL_OK);
    EXPECT_EQ(generate(h, "the cat", nullptr), greedy) << "top-k 1 is greedy";
    EXPECT_GT(tokens(h), 0u);
    EXPECT_EQ(v2->reset(h), QEL_OK);
    EXPECT_EQ(tokens(h), 0u);
    // Resetting a handle that is already clear succeeds too.
    EXPECT_EQ(v2->reset(h), QEL_OK);
    EXPECT_EQ(v2->configure(nullptr, &o), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(v2->configure(h, nullptr), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(v2->reset(nullptr), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(v2->stats(nullptr, &s), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(v2->stats(h, nullptr), QEL_INVALID_ARGUMENT);
}

TEST_F(Qwen35Plugin, SampledGenerationRepeatsWithItsSeed) {
    // The second seed has high half 1 and low half 4, which combine to 5, the first seed. Both
    // must therefore give the same text, which would not be expected if the high half were dropped
    // and 4 used.
    const QELSessionOptions hot = opts(1.5f, 0, 0.0f, 5),
                            hotHigh = opts(1.5f, 0, 0.0f, 0x100000004ull);
    const std::string a = generate(h, "Once", &hot);
    // At most 96 pieces, of which the last is not fed.
    qor::QELLoader l;
    // Loads the tokenizer from the same model file, so that the prompt length computed here
    // matches what the runtime feeds.
    ASSERT_TRUE(l.open(model.c_str()).ok());
    qor::Tokenizer tok;
    ASSERT_TRUE(tok.load(l.tokenizer()).ok());
    std::vector<int32_t> ids;
    tok.encode("Once", ids, true);
    // An upper bound, since generation may end early: the prompt's tokens plus at most 95 fed
    // pieces.
    EXPECT_LE(tokens(h), ids.size() + 95);
    QELRuntimeHandle* other = open();
    EXPECT_EQ(generate(other, "Once", &hotHigh), a) << "the high half of a seed folds in";
    v2->destroy(other);
    EXPECT_EQ(generate(h, "Once", &hot), a) << "reseeding repeats the draws";
    // The options' settings hold for one call; options too short for them are ignored.
    const std::string greedy = generate(h, "Once", nullptr);
    // Besides showing that sampling took effect, this makes the next comparison useful: text equal
    // to the greedy one cannot have come from the hot options.
    EXPECT_NE(greedy, a);
    QELSessionOptions small = hot;
    small.struct_size = 40;
    EXPECT_EQ(generate(h, "Once", &small), greedy);
    // One byte has room for the terminator alone, so the call succeeds with an empty string. The
    // preset letter proves that the zero was written. A size of 0 is refused instead.
    char one[1] = {'x'};
    EXPECT_EQ(v2->generate_ex(h, "Once", &hot, one, 1), QEL_OK);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(v2->generate_ex(h, "Once", &hot, one, 0), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(v2->generate_ex(nullptr, "Once", &hot, out.data(), out.size()), QEL_INVALID_ARGUMENT);
}

// Streams a turn, counting pieces; stops after `stopAfter` pieces when it is not 0.
struct Stream {
    std::string text;
    int pieces = 0;
    int stopAfter = 0;
    // Its address is passed to the turn as the stop flag, and the callback sets it while that call
    // is still running; volatile keeps the accesses from being optimized away.
    volatile int stop = 0;
    // Static, so that it can be passed as a plain C function pointer; the Stream arrives through
    // the user data.
    static void onPiece(const char* p, uint32_t n, void* ud) {
        Stream& s = *static_cast<Stream*>(ud);
        // Appends by length, so zero bytes inside a piece are kept. That is why the comparison
        // with the blocking turn goes through c_str().
        s.text.append(p, n);
        // The count is at least 1 when compared, so a stopAfter of 0 never matches and the stream
        // runs to its own end.
        if (++s.pieces == s.stopAfter) s.stop = 1;
    }
};

TEST_F(Qwen35Plugin, ChatTurnsContinueOneConversation) {
    const QELRuntimeDescriptorV2S* v2s = tables().v2s;
    qor::QELLoader l;
    ASSERT_TRUE(l.open(model.c_str()).ok());
    qor::Tokenizer tok;
    ASSERT_TRUE(tok.load(l.tokenizer()).ok());
    // Counts tokens as the runtime should. The flag is true for the first turn alone, because
    // later turns continue a sequence that already has its start token.
    auto count = [&](const std::string& text, bool bos) {
        std::vector<int32_t> ids;
        tok.encode(text, ids, bos);
        return uint64_t(ids.size());
    };
    auto frame = [](const std::string& u) {
        return "<|im_start|>user\n" + u + "<|im_end|>\n<|im_start|>assistant\n";
    };
    // A check in bytes, not tokens: 17 for the user header with its newline, 5 for the word, 11
    // for the end marker with its newline, 22 for the assistant header.
    EXPECT_EQ(frame("hello").size(), 55u);

    // Every reply piece but a last one cut off by the limit is fed; the next turn first closes
    // the reply as the turn format shows it.
    Stream s1;
    ASSERT_EQ(v2s->chat_turn_stream(h, "hello", Stream::onPiece, &s1, &s1.stop), QEL_OK);
    // 96 pieces means the limit ended the reply and its last piece was not fed. With a prompt of P
    // tokens, 96 pieces give P + 95, while 10 pieces give P + 10.
    const uint64_t cut1 = s1.pieces == 96 ? 1 : 0;
    const uint64_t t1 = tokens(h);
    EXPECT_EQ(t1, count(frame("hello"), true) + uint64_t(s1.pieces) - cut1);
    Stream s2;
    ASSERT_EQ(v2s->chat_turn_stream(h, "again", Stream::onPiece, &s2, &s2.stop), QEL_OK);
    const uint64_t cut2 = s2.pieces == 96 ? 1 : 0;
    // The second turn first pays the piece still owed, then closes the reply, then feeds its own
    // frame. The two texts are counted separately because joined text might split into different
    // tokens.
    EXPECT_EQ(tokens(h), t1 + cut1 + count("<|im_end|>\n", false) + count(frame("again"), false) +
                             uint64_t(s2.pieces) - cut2);

    // The blocking turn gives the same reply from the same state (up to a first zero byte,
    // where the text of a buffer ends).
    QELRuntimeHandle* b = open();
    ASSERT_EQ(v2->chat_turn(b, "hello", out.data(), out.size()), QEL_OK);
    EXPECT_EQ(std::string(out.data()), s1.text.c_str());
    ASSERT_EQ(v2->chat_turn(b, "again", out.data(), out.size()), QEL_OK);
    EXPECT_EQ(std::string(out.data()), s2.text.c_str());
    // Equal counts show that both entry points fed the same amount, even where a zero byte hides
    // part of the text.
    EXPECT_EQ(tokens(b), tokens(h));
    v2->destroy(b);
}

TEST_F(Qwen35Plugin, RawCompletionEndsTheConversation) {
    ASSERT_EQ(v2->chat_turn(h, "hello", out.data(), out.size()), QEL_OK);
    const std::string first = out.data();
    const uint64_t t1 = tokens(h);
    // A raw completion between two identical turns. If the conversation had survived it, the
    // second turn would also feed the closing text, and its token count would differ from the
    // first.
    generate(h, "x", nullptr);
    ASSERT_EQ(v2->chat_turn(h, "hello", out.data(), out.size()), QEL_OK);
    EXPECT_EQ(std::string(out.data()), first) << "the turn started from a clear state";
    EXPECT_EQ(tokens(h), t1);
    // A one-byte buffer: the answer stops at its first piece, nothing is written.
    ASSERT_EQ(v2->reset(h), QEL_OK);
    ASSERT_EQ(v2->chat_turn(h, "hello", out.data(), 1), QEL_OK);
    EXPECT_EQ(out[0], 0);
    // The earlier turn fed more of its reply, so stopping at the first piece must leave a smaller
    // count.
    EXPECT_LT(tokens(h), t1);
    EXPECT_EQ(v2->chat_turn(h, "x", out.data(), 0), QEL_INVALID_ARGUMENT);
}

// A model file truncated while the runtime has it mapped ends the process with one line naming
// it, and exit status 1. (The death test runs afresh in a child, on a copy of its own.)
TEST_F(Qwen35Plugin, TruncatedModelEndsWithOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit codes tell the outcomes apart: 2 means the setup failed, 3 means the turn returned
    // normally, and only 1 passes. The model is opened before the cut, so the mapping still covers
    // the old length and reading it runs past the new end of the file.
    EXPECT_EXIT(
        {
            const std::string copy = dir->file("cut.qel");
            std::filesystem::copy_file(model, copy);
            QELRuntimeHandle* x = open(copy);
            if (!x || truncate(copy.c_str(), 4096) != 0) std::exit(2);
            v2->chat_turn(x, "hello", out.data(), out.size());
            std::exit(3);
        },
        ::testing::ExitedWithCode(1), "/cut\\.qel changed or was truncated while in use\n");
}

TEST_F(Qwen35Plugin, StreamStopFlag) {
    const QELRuntimeDescriptorV2S* v2s = tables().v2s;
    // Already set: the prompt is fed, no piece is sampled, the conversation has started.
    Stream pre;
    pre.stop = 1;
    ASSERT_EQ(v2s->chat_turn_stream(h, "hello", Stream::onPiece, &pre, &pre.stop), QEL_OK);
    EXPECT_EQ(pre.pieces, 0);
    // Taken before the next turn as its baseline. A turn starting from a clear state would be
    // expected to feed about as much, not to add to this count.
    const uint64_t fed = tokens(h);
    EXPECT_GT(fed, 0u);
    Stream next;
    next.stopAfter = 1;  // set from within the callback: nothing follows that piece
    ASSERT_EQ(v2s->chat_turn_stream(h, "more", Stream::onPiece, &next, &next.stop), QEL_OK);
    EXPECT_GT(tokens(h), fed) << "the turn continued the conversation";
    // Not an exact 1, because a reply may end before its first piece.
    EXPECT_LE(next.pieces, 1);
    // A null callback advances the conversation as the blocking turn does.
    QELRuntimeHandle* a = open();
    QELRuntimeHandle* b = open();
    ASSERT_EQ(v2s->chat_turn_stream(a, "hello", nullptr, nullptr, nullptr), QEL_OK);
    ASSERT_EQ(v2->chat_turn(b, "hello", out.data(), out.size()), QEL_OK);
    EXPECT_EQ(tokens(a), tokens(b));
    EXPECT_EQ(v2s->chat_turn_stream(nullptr, "x", nullptr, nullptr, nullptr), QEL_INVALID_ARGUMENT);
    v2->destroy(a);
    v2->destroy(b);
}

TEST_F(Qwen35Plugin, BenchCountsOnlyTimedStepsAndClearsTheState) {
    QELSessionOptions hot = opts(1.2f, 0, 0.0f, 9);
    ASSERT_EQ(v2->configure(h, &hot), QEL_OK);
    ASSERT_EQ(v2->chat_turn(h, "hello", out.data(), out.size()), QEL_OK);
    const std::string reply = out.data();
    // Null parameters select the defaults, and the result must then stay within 1 to 64 timed
    // tokens.
    for (const QELBenchParams* p : {(const QELBenchParams*)nullptr}) {
        QELBenchResult r{};
        ASSERT_EQ(v2->bench(h, p, &r), QEL_OK);
        EXPECT_EQ(r.struct_size, 32u);
        EXPECT_GE(r.tokens, 1u);
        EXPECT_LE(r.tokens, 64u);
        EXPECT_GT(r.ms_per_token, 0.0);
        // The two rates must agree: 5 ms per token means 200 tokens per second. The tolerance is
        // relative, because absolute speeds vary by machine.
        EXPECT_NEAR(r.tokens_per_sec, 1000.0 / r.ms_per_token, 1e-6 * r.tokens_per_sec);
    }
    // The 4 is the token limit checked below; fewer are allowed.
    QELBenchParams four{sizeof(QELBenchParams), 4, 1, 0, 0, 0};
    QELBenchResult r{};
    ASSERT_EQ(v2->bench(h, &four, &r), QEL_OK);
    EXPECT_GE(r.tokens, 1u);
    EXPECT_LE(r.tokens, 4u);
    QELRuntimeStats s{};
    v2->stats(h, &s);
    // The benchmark leaves the conversation counters at zero, but the time of its last step
    // remains readable.
    EXPECT_EQ(s.tokens, 0u);
    EXPECT_EQ(s.generation_ms, 0.0);
    EXPECT_GT(s.last_step_ms, 0.0);
    EXPECT_EQ(v2->bench(h, &four, nullptr), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(v2->bench(nullptr, &four, &r), QEL_INVALID_ARGUMENT);

    // The benchmark leaves sampling settings and the generator alone, and ends the
    // conversation: the same settings and seed on a fresh handle give the same next turn.
    ASSERT_EQ(v2->chat_turn(h, "hello", out.data(), out.size()), QEL_OK);
    const std::string after = out.data();
    QELRuntimeHandle* x = open();
    ASSERT_EQ(v2->configure(x, &hot), QEL_OK);
    ASSERT_EQ(v2->chat_turn(x, "hello", out.data(), out.size()), QEL_OK);
    EXPECT_EQ(std::string(out.data()), reply);
    // The reset takes the benchmark's place in the sequence on h. It clears the conversation but
    // not the generator's position, so this second turn continues the same draws and must match
    // the turn that followed the benchmark.
    ASSERT_EQ(v2->reset(x), QEL_OK);
    ASSERT_EQ(v2->chat_turn(x, "hello", out.data(), out.size()), QEL_OK);
    EXPECT_EQ(std::string(out.data()), after);
    v2->destroy(x);
}

TEST_F(Qwen35Plugin, NonFiniteScoresAreFailures) {
    const std::string poisoned = dir->file("inf.qel");
    Qwen35Options o;
    o.tweak = [](Qwen35Tensor& t) {
        // An offset this close to the largest float, about 3.4e38, pushes later arithmetic out of
        // range. The file is still well formed, so create succeeds and the failure appears when
        // scores are computed.
        if (t.name == "output_norm.weight") t.offset = 1e38f;
    };
    ASSERT_TRUE(qel::fixtures::writeQwen35(poisoned, o).ok());
    QELRuntimeHandle* x = open(poisoned);
    QELBenchResult r{};
    EXPECT_EQ(v2->generate(x, "hi", out.data(), out.size()), QEL_ERROR);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(v2->chat_turn(x, "hi", out.data(), out.size()), QEL_ERROR);
    EXPECT_EQ(v2->bench(x, nullptr, &r), QEL_ERROR);
    EXPECT_EQ(r.tokens, 0u) << "the result is left alone";
    v2->destroy(x);
}

// The whole path: qel runtime probe, run, chat and bench through the installed plug-in.
class Qwen35EndToEnd : public ::testing::Test {
  protected:
    // Must be declared before model, whose initializer uses it. Each test here has its own
    // directory and model.
    qel::testing::TempDir dir;
    std::string model = dir.file("q35.qel");
    void SetUp() override {
        const auto fx = qel::testing::runProcess(
            {QEL_TEST_BIN "/qel_fixture", "qwen35", model, "--seed", "7", "--dtype", "q8_0"});
        ASSERT_EQ(fx.code, 0) << fx.err;
        std::filesystem::create_directories(dir.path() + "/plugins");
        // Both runtimes are made available, so the program has to choose between them by probing
        // instead of taking the only one.
        for (const char* p : {"libqel_runtime_qwen35.so", "libqel_runtime_llama_cpu.so"})
            std::filesystem::create_symlink(std::string(QEL_PLUGIN_DIR "/") + p,
                                            dir.path() + "/plugins/" + p);
    }
    // Takes the arguments by value, so putting the program path in front does not touch the
    // caller's list. The environment directs plug-in lookup and the home directory into the
    // temporary directory and sets the OpenMP thread count.
    qel::testing::ProcessResult qel(std::vector<std::string> args, const std::string& in = "") {
        args.insert(args.begin(), QEL_EXE);
        return qel::testing::runProcess(args,
                                        {{"QEL_PLUGIN_PATH", dir.path() + "/plugins"},
                                         {"HOME", dir.path()},
                                         {"OMP_NUM_THREADS", "3"}},
                                        in);
    }
};

TEST_F(Qwen35EndToEnd, ProbeRunChatBench) {
    auto probe = qel({"runtime", "probe", model});
    EXPECT_EQ(probe.code, 0) << probe.err;
    EXPECT_EQ(probe.out,
              "runtime: qwen35-cpu\nconfidence: 92\narchitecture: qwen35\nbackend: cpu\n"
              "reason: qwen35 hybrid (GDN+attn) architecture metadata\n");

    auto run = qel({"run", model, "-p", "the cat", "--temp", "0"});
    EXPECT_EQ(run.code, 0) << run.err;
    // A search that may match only at position 0 is a prefix test, so the runtime line must come
    // first in the error output.
    EXPECT_EQ(run.err.rfind("[plugin-runtime] qwen35-cpu (cpu)\n", 0), 0u) << run.err;
    auto sampled = qel({"run", model, "-p", "the cat", "--temp", "1.3", "--seed", "3"});
    EXPECT_EQ(sampled.code, 0) << sampled.err;
    // Two separate processes with the same seed must print the same text, so sampling cannot
    // depend on state left from an earlier run.
    EXPECT_EQ(qel({"run", model, "-p", "the cat", "--temp", "1.3", "--seed", "3"}).out,
              sampled.out);

    // The piped input is a turn, a clear command and another turn; the end of input then finishes
    // the session, which must exit with 0.
    auto chat = qel({"chat", model}, "hello\n/clear\nbye\n");
    EXPECT_EQ(chat.code, 0) << chat.err;
    EXPECT_EQ(chat.out.rfind("Morvane chat (plugin runtime qwen35-cpu)\n", 0), 0u) << chat.out;
    EXPECT_NE(chat.err.find("[qel chat] streaming via qwen35-cpu (v2s)"), std::string::npos);
    EXPECT_EQ(chat.err.find("failed"), std::string::npos) << chat.err;

    auto bench = qel({"bench", model, "--runs", "2", "--tokens", "3", "--warmup", "1"});
    EXPECT_EQ(bench.code, 0) << bench.err;
    // The output must open with the first measured run, so nothing about the warm-up may be
    // printed ahead of it.
    EXPECT_EQ(bench.out.rfind("run 1: ", 0), 0u) << bench.out;
    EXPECT_NE(bench.out.find("\nrun 2: "), std::string::npos);
    EXPECT_NE(bench.out.find("\nmean "), std::string::npos);
}

}  // namespace
