// The Llama CPU runtime plug-in: through its C tables, and end to end through qel.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "../../plugins/runtime_common/entry_guard.h"
#include "fixtures.h"
#include "process.h"
#include "qel/runtime_api_v2.h"
#include "temp_dir.h"

namespace {

class LlamaPlugin : public ::testing::Test {
  protected:
    static void* lib;
    static const QELRuntimeDescriptor* v1;
    static const QELRuntimeDescriptorV2* v2;
    qel::testing::TempDir dir;
    std::string model = dir.file("tiny.qel");
    QELRuntimeHandle* h = nullptr;

    static void SetUpTestSuite() {
        lib = dlopen(QEL_PLUGIN_DIR "/libqel_runtime_llama_cpu.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        uint32_t n = 0;
        v1 = reinterpret_cast<const QELRuntimeDescriptor* (*)(uint32_t*)>(
            dlsym(lib, "qel_plugin_runtimes"))(&n);
        EXPECT_EQ(n, 1u);
        v2 = reinterpret_cast<const QELRuntimeDescriptorV2* (*)(uint32_t*)>(
            dlsym(lib, "qel_plugin_runtimes_v2"))(nullptr);
    }
    void SetUp() override {
        qel::fixtures::TinyLlamaOptions o;
        o.ctx = 4096;
        ASSERT_TRUE(qel::fixtures::writeTinyLlama(model, o).ok());
        char err[512] = {};
        ASSERT_EQ(v2->create(model.c_str(), "cpu", &h, err, sizeof err), QEL_OK) << err;
    }
    void TearDown() override {
        if (h) v2->destroy(h);
    }
    QELSessionOptions opts(float temp, int maxTokens) {
        QELSessionOptions o{};
        o.struct_size = sizeof o;
        o.temperature = temp;
        o.top_k = 40;
        o.top_p = 0.95f;
        o.max_tokens = maxTokens;
        return o;
    }
};
void* LlamaPlugin::lib = nullptr;
const QELRuntimeDescriptor* LlamaPlugin::v1 = nullptr;
const QELRuntimeDescriptorV2* LlamaPlugin::v2 = nullptr;

TEST_F(LlamaPlugin, TablesAndProbe) {
    EXPECT_STREQ(v1->id, "llama-cpu");
    EXPECT_STREQ(v1->name, "Llama family CPU runtime (real)");
    EXPECT_EQ(v1->capabilities, 0xE1u);
    EXPECT_EQ(v2->abi_version, 3u);
    EXPECT_EQ(v2->caps_v2, 0xFu | QEL_RT2_BENCH_PROMPT);
    EXPECT_STREQ(v2->name, "Llama family CPU runtime (real, v2 chat)");
    auto v2sOf = reinterpret_cast<const QELRuntimeDescriptorV2S* (*)(uint32_t*)>(
        dlsym(lib, "qel_plugin_runtimes_v2s"));
    ASSERT_NE(v2sOf, nullptr);
    uint32_t n = 0;
    const QELRuntimeDescriptorV2S* v2s = v2sOf(&n);
    EXPECT_EQ(n, 1u);
    EXPECT_STREQ(v2s->id, "llama-cpu");
    EXPECT_NE(v2s->chat_turn_stream, nullptr);
    // A container the reader refuses is taken (create then gives the reader's reason); one
    // the Llama runtime cannot run is not.
    const std::string bare = dir.file("bare.qel");
    ASSERT_TRUE(qel::fixtures::writeMinimal(bare).ok());
    const struct {
        std::string path;
        int confidence;
        const char* arch;
    } cases[] = {{model, 40, "llama"}, {"a/model.qel", 40, "any"}, {bare, 0, ""},
                 {"model.QEL", 0, ""}, {"model.bin", 0, ""},       {"qel", 0, ""}};
    QELRuntimeProbe p{};
    for (const auto& c : cases) {
        EXPECT_EQ(v1->probe(c.path.c_str(), &p), QEL_OK);
        EXPECT_EQ(p.confidence, c.confidence) << c.path;
        EXPECT_STREQ(p.architecture, c.arch) << c.path;
        EXPECT_STREQ(p.backend, "cpu");
    }
    EXPECT_EQ(v1->probe(nullptr, &p), QEL_OK);
    EXPECT_EQ(v1->probe("x.qel", nullptr), QEL_OK);
}

TEST_F(LlamaPlugin, CreateErrors) {
    QELRuntimeHandle* x = nullptr;
    char err[512] = "untouched";
    EXPECT_EQ(v2->create(model.c_str(), "cpu", nullptr, err, sizeof err), QEL_INVALID_ARGUMENT);
    EXPECT_STREQ(err, "untouched");
    const std::string junk = dir.file("junk.qel");
    qel::fixtures::writeFile(junk, {'n', 'o'});
    EXPECT_EQ(v2->create(junk.c_str(), "cpu", &x, err, sizeof err), QEL_ERROR);
    EXPECT_EQ(std::string(err), "qel open failed: " + junk + ": QEL2: file too small");
    EXPECT_EQ(x, nullptr);
    EXPECT_EQ(v2->create(junk.c_str(), "cpu", &x, nullptr, 0), QEL_ERROR);
    const std::string bare = dir.file("bare.qel");
    ASSERT_TRUE(qel::fixtures::writeMinimal(bare).ok());
    EXPECT_EQ(v2->create(bare.c_str(), "cpu", &x, err, sizeof err), QEL_ERROR);
    EXPECT_EQ(std::string(err).rfind("llama runtime load failed (not a llama-family model?)", 0),
              0u)
        << err;
}

// The model file truncated while the runtime has it mapped: the next step that reads the
// weights ends the process with one line naming the model, and exit status 1. (The death test
// runs afresh in a child, with a model of its own.)
TEST_F(LlamaPlugin, TruncatedModelEndsWithOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (truncate(model.c_str(), 4096) != 0) std::exit(2);
            std::vector<char> out(4096);
            v2->generate(h, "hello", out.data(), out.size());
            std::exit(3);
        },
        ::testing::ExitedWithCode(1), "/tiny\\.qel changed or was truncated while in use\n");
}

// No exception leaves an entry point: each becomes QEL_ERROR with its reason, in the caller's
// buffer for create and on the plug-in's log line for the others.
std::string gReported;
void report(const char* why) {
    gReported = why;
}
int throwsBadAlloc(QELRuntimeHandle*, const char*, char*, size_t) {
    throw std::bad_alloc();
}
int throwsRuntimeError(const char*, const char*, QELRuntimeHandle**, char*, size_t) {
    throw std::runtime_error("vector too long");
}
void destroyThrows(QELRuntimeHandle*) {
    throw 42;
}

TEST(EntryGuard, ExceptionsBecomeStatuses) {
    char buf[64] = "untouched";
    EXPECT_EQ((qel_edge::Guarded<throwsBadAlloc, report>::call(nullptr, "p", buf, sizeof buf)),
              QEL_ERROR);
    EXPECT_EQ(gReported, "out of memory");
    EXPECT_EQ(
        (qel_edge::Guarded<throwsRuntimeError, report>::call("m", "", nullptr, buf, sizeof buf)),
        QEL_ERROR);
    EXPECT_STREQ(buf, "runtime create failed: vector too long");
    EXPECT_EQ(gReported, "vector too long");
    qel_edge::Guarded<destroyThrows, report>::call(nullptr);
    EXPECT_EQ(gReported, "unexpected internal error");
}

TEST_F(LlamaPlugin, GenerationLimitsAndDeterminism) {
    std::vector<char> out(65536);
    QELSessionOptions o = opts(0.7f, 16);
    ASSERT_EQ(v2->generate_ex(h, "hello", &o, out.data(), out.size()), QEL_OK);
    const std::string first = out.data();
    QELRuntimeStats st{};
    ASSERT_EQ(v2->stats(h, &st), QEL_OK);
    EXPECT_EQ(st.struct_size, 32u);
    EXPECT_LE(st.tokens, 8u + 16u) << "the prompt and at most 16 generated tokens";
    // The options' seed restarts the draws: 42, the generator's own start, says what the first
    // handle said without a seed; another seed says something else, and says it again.
    QELRuntimeHandle* h2 = nullptr;
    char err[512];
    ASSERT_EQ(v2->create(model.c_str(), "cpu;ctx=1024;", &h2, err, sizeof err), QEL_OK);
    o.seed = 42;
    ASSERT_EQ(v2->generate_ex(h2, "hello", &o, out.data(), out.size()), QEL_OK);
    EXPECT_EQ(std::string(out.data()), first);
    o.seed = 12345;
    ASSERT_EQ(v2->reset(h2), QEL_OK);
    ASSERT_EQ(v2->generate_ex(h2, "hello", &o, out.data(), out.size()), QEL_OK);
    const std::string other = out.data();
    EXPECT_NE(other, first);
    ASSERT_EQ(v2->reset(h2), QEL_OK);
    ASSERT_EQ(v2->generate_ex(h2, "hello", &o, out.data(), out.size()), QEL_OK);
    EXPECT_EQ(std::string(out.data()), other);
    // A small buffer: generation stops once fewer than 64 bytes are left.
    std::vector<char> small(100);
    o = opts(0.9f, 500);
    ASSERT_EQ(v2->generate_ex(h2, "x", &o, small.data(), small.size()), QEL_OK);
    EXPECT_LT(std::strlen(small.data()), 100u);
    v2->destroy(h2);
    EXPECT_EQ(v2->generate_ex(nullptr, "x", &o, out.data(), out.size()), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(v2->generate_ex(h, "x", &o, out.data(), 0), QEL_INVALID_ARGUMENT);
    QELSessionOptions shortOpts = o;
    shortOpts.struct_size = 40;
    EXPECT_EQ(v2->generate_ex(h, "x", &shortOpts, out.data(), out.size()), QEL_OK);
}

TEST_F(LlamaPlugin, ConfigureChatResetBenchStats) {
    QELSessionOptions o = opts(-1.0f, 0);
    o.top_k = 0;
    o.top_p = 0;
    EXPECT_EQ(v2->configure(h, &o), QEL_OK);
    o.struct_size = 48;
    EXPECT_EQ(v2->configure(h, &o), QEL_INVALID_ARGUMENT);
    std::vector<char> out(65536);
    ASSERT_EQ(v2->chat_turn(h, "hi", out.data(), out.size()), QEL_OK);
    QELRuntimeStats s1{}, s2{};
    v2->stats(h, &s1);
    ASSERT_EQ(v2->chat_turn(h, "again", out.data(), out.size()), QEL_OK);
    v2->stats(h, &s2);
    EXPECT_GT(s2.tokens, s1.tokens) << "turns continue one conversation";
    EXPECT_EQ(v2->reset(h), QEL_OK);
    v2->stats(h, &s1);
    EXPECT_EQ(s1.tokens, 0u);
    QELBenchResult r{};
    ASSERT_EQ(v2->bench(h, nullptr, &r), QEL_OK);
    EXPECT_GT(r.ms_per_token, 0.0);
    EXPECT_GT(r.tokens_per_sec, 0.0);
    EXPECT_GE(r.tokens, 1u);
    EXPECT_LE(r.tokens, 100u);
    v2->stats(h, &s1);
    EXPECT_EQ(s1.tokens, 0u) << "bench resets the conversation";
    QELBenchParams p{20, 5, 2, 0, 0, 0};
    r = QELBenchResult{};
    ASSERT_EQ(v2->bench(h, &p, &r), QEL_OK);
    EXPECT_LE(r.tokens, 5u);
    EXPECT_EQ(r.struct_size, QEL_BENCH_RESULT_V1_SIZE) << "a first-revision host's result is short";
    // The second revision's prompt is fed first, timed and reported.
    const QELBenchParams deep{sizeof(QELBenchParams), 3, 1, 0, 0, 24};
    QELBenchResult rd{};
    ASSERT_EQ(v2->bench(h, &deep, &rd), QEL_OK);
    EXPECT_EQ(rd.struct_size, sizeof(QELBenchResult));
    EXPECT_EQ(rd.prompt_tokens, 24u);
    EXPECT_GT(rd.prompt_ms_per_token, 0.0);
    EXPECT_GE(rd.tokens, 1u);
    EXPECT_EQ(v2->bench(h, &p, nullptr), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(v2->stats(h, nullptr), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(v2->reset(nullptr), QEL_INVALID_ARGUMENT);
}

// A full context ends the answer with what it has; input that no longer fits is refused whole.
TEST_F(LlamaPlugin, FullContext) {
    QELRuntimeHandle* s = nullptr;
    char err[512];
    ASSERT_EQ(v2->create(model.c_str(), "cpu;ctx=32;", &s, err, sizeof err), QEL_OK) << err;
    std::vector<char> out(65536);
    // More tokens than the context holds; the greedy answer of the fixture runs past it.
    QELSessionOptions o = opts(0.0f, 200);
    ASSERT_EQ(v2->configure(s, &o), QEL_OK);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(v2->chat_turn(s, "hello", out.data(), out.size()), QEL_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "llama-cpu: the context of 32 tokens is full; the answer ends here\n");
    EXPECT_GT(std::strlen(out.data()), 0u) << "the text so far is kept";
    QELRuntimeStats st{};
    v2->stats(s, &st);
    EXPECT_EQ(st.tokens, 32u);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(v2->chat_turn(s, "more", out.data(), out.size()), QEL_ERROR);
    const std::string refused = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(refused.find(" tokens of input do not fit in the context (32 of 32 in use)\n"),
              std::string::npos)
        << refused;
    EXPECT_STREQ(out.data(), "");
    v2->stats(s, &st);
    EXPECT_EQ(st.tokens, 32u) << "nothing of the refused turn was fed";

    ASSERT_EQ(v2->reset(s), QEL_OK);
    o.max_tokens = 4;
    EXPECT_EQ(v2->generate_ex(s, "hello", &o, out.data(), out.size()), QEL_OK);
    v2->destroy(s);
}

// The whole path: qel run, chat and bench on a container written by the fixture builder.
class LlamaEndToEnd : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    std::string model = dir.file("tiny.qel");
    void SetUp() override {
        ASSERT_TRUE(qel::fixtures::writeTinyLlama(model, qel::fixtures::TinyLlamaOptions()).ok());
        std::filesystem::create_directories(dir.path() + "/plugins");
        std::filesystem::create_symlink(QEL_PLUGIN_DIR "/libqel_runtime_llama_cpu.so",
                                        dir.path() + "/plugins/libqel_runtime_llama_cpu.so");
    }
    qel::testing::ProcessResult qel(std::vector<std::string> args, const std::string& in = "") {
        args.insert(args.begin(), QEL_EXE);
        return qel::testing::runProcess(
            args, {{"QEL_PLUGIN_PATH", dir.path() + "/plugins"}, {"HOME", dir.path()}}, in);
    }
};

// A chat template of no known format is said once, and the chat goes on in plain turns.
TEST_F(LlamaEndToEnd, UnknownTemplateIsSaidOnce) {
    qel::fixtures::TinyLlamaOptions o;
    o.chatTemplate = "{% for m in messages %}<<{{ m.content }}>>{% endfor %}";
    const std::string odd = dir.file("odd.qel");
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(odd, o).ok());
    auto chat = qel({"chat", odd, "-n", "3"}, "hello\nagain\n");
    EXPECT_EQ(chat.code, 0) << chat.err;
    const std::string line = "matches no built-in turn format";
    const size_t at = chat.err.find(line);
    EXPECT_NE(at, std::string::npos) << chat.err;
    EXPECT_EQ(chat.err.find(line, at + 1), std::string::npos) << chat.err;
    auto plain = qel({"chat", model, "-n", "3"}, "hello\n");
    EXPECT_EQ(plain.err.find(line), std::string::npos) << plain.err;
}

// A completion continues its prompt: the first generated piece keeps the space its marker
// stands for. Only a text of its own (a completion of nothing, a chat reply) drops it.
TEST_F(LlamaEndToEnd, FirstGeneratedPieceKeepsItsSpace) {
    const std::string marker = "\xE2\x96\x81";  // U+2581
    qel::fixtures::TinyLlamaOptions o;
    qor::TokenizerData& t = o.tokenizer;
    for (const char* special : {"<unk>", "<s>", "</s>"}) {
        t.tokens.push_back(special);
        t.tokenTypes.push_back(3);
    }
    // Every ordinary piece is a word with its space: whatever is generated first carries one.
    for (char c = 'a'; c <= 'z'; ++c) {
        t.tokens.push_back(marker + c);
        t.tokenTypes.push_back(1);
    }
    t.scores.assign(t.tokens.size(), -1.0f);
    t.unkId = 0;
    t.bosId = 1;
    t.eosId = 2;
    o.metaStrings = {{"tokenizer.kind", "sentencepiece"}};
    const std::string spm = dir.file("spm.qel");
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(spm, o).ok());
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool space;  // the printed answer opens with the space
    } rows[] = {
        {"completion", {"run", spm, "-p", "a b", "-n", "3", "--temp", "0"}, true},
        {"completion of nothing", {"run", spm, "-p", "", "-n", "3", "--temp", "0"}, false},
        {"chat reply", {"run", spm, "--chat", "-p", "a b", "-n", "3", "--temp", "0"}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto run = qel(r.args);
        ASSERT_EQ(run.code, 0) << run.err;
        // A letter after the space, if any, and the line feed.
        const size_t letter = r.space ? 1 : 0;
        ASSERT_GE(run.out.size(), letter + 2) << run.out;
        EXPECT_EQ(run.out[0] == ' ', r.space) << run.out;
        EXPECT_TRUE(run.out[letter] >= 'a' && run.out[letter] <= 'z') << run.out;
    }
}

TEST_F(LlamaEndToEnd, RunChatBench) {
    auto run = qel({"run", model, "-p", "the cat", "-n", "8", "--temp", "0"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "[plugin-runtime] llama-cpu (cpu)\n");
    EXPECT_EQ(run.out.back(), '\n');
    auto again = qel({"run", model, "-p", "the cat", "-n", "8", "--temp", "0"});
    EXPECT_EQ(again.out, run.out) << "greedy generation is reproducible";

    auto chat = qel({"chat", model}, "hello\n/clear\nbye\n");
    EXPECT_EQ(chat.code, 0) << chat.err;
    EXPECT_EQ(chat.out.rfind("Morvane chat (plugin runtime llama-cpu)\n", 0), 0u);
    EXPECT_EQ(chat.err.find("fallback"), std::string::npos) << chat.err;
    EXPECT_NE(chat.err.find("[qel chat] streaming via llama-cpu (v2s)"), std::string::npos);
    EXPECT_EQ(chat.err.find("blocking"), std::string::npos);

    auto bench = qel({"bench", model, "--runs", "2", "--tokens", "4", "--warmup", "1"});
    EXPECT_EQ(bench.code, 0) << bench.err;
    EXPECT_EQ(bench.out.rfind("run 1: ", 0), 0u) << bench.out;
    EXPECT_NE(bench.out.find("\nrun 2: "), std::string::npos);
    EXPECT_NE(bench.out.find("\nmean "), std::string::npos);

    // Not a Llama-family container: no runtime takes it.
    const std::string bare = dir.file("bare.qel");
    ASSERT_TRUE(qel::fixtures::writeMinimal(bare).ok());
    auto bad = qel({"run", bare, "-p", "x"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.err, "runtime unavailable for " + bare +
                           " (llama-cpu: runtime: incomplete model config in META (need "
                           "layer/hidden/head/ffn/vocab dims))\n");
}

}  // namespace
