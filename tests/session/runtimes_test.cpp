// Every model runtime through `qel`, on its own fixture with only its own plug-in present: the
// options mean the same in each, the same condition gives the same message, and a tuned
// container's output bias shows in what the runtime writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process.h"
#include "qor/container/qel2_writer.h"
#include "qor/container/qel_loader.h"
#include "qor/session/session.h"
#include "qor/tokenizer/tokenizer.h"
#include "qwen35_fixture.h"
#include "temp_dir.h"
#include "vulkan_child.h"

namespace {

using qel::testing::ProcessResult;

struct Runtime {
    const char* id;
    const char* plugin;
    bool qwen35;  // the Qwen3.5 fixture, else the tiny Llama one
    bool device;  // runs on the software Vulkan device
};

std::ostream& operator<<(std::ostream& os, const Runtime& r) {
    return os << r.id;
}

const Runtime kRuntimes[] = {
    {"llama-cpu", "libqel_runtime_llama_cpu.so", false, false},
    {"qwen35-cpu", "libqel_runtime_qwen35.so", true, false},
    {"qwen35-vulkan", "libqel_runtime_qwen35_vulkan.so", true, true},
};

// One fixture of each kind for the whole program.
const std::string& fixture(bool qwen35) {
    static qel::testing::TempDir dir;
    static std::map<bool, std::string> made;
    auto it = made.find(qwen35);
    if (it != made.end()) return it->second;
    const std::string path = dir.file(qwen35 ? "q35.qel" : "tiny.qel");
    const qor::Status st =
        qwen35 ? qel::fixtures::writeQwen35(path, qel::fixtures::Qwen35Options())
               : qel::fixtures::writeTinyLlama(path, qel::fixtures::TinyLlamaOptions());
    EXPECT_TRUE(st.ok()) << st.message();
    return made[qwen35] = path;
}

class Runtimes : public ::testing::TestWithParam<Runtime> {
  protected:
    qel::testing::TempDir dir;
    std::string model;
    std::map<std::string, std::optional<std::string>> env;

    void SetUp() override {
        const Runtime& r = GetParam();
        model = fixture(r.qwen35);
        std::filesystem::create_directories(dir.path() + "/plugins");
        for (const char* p : {r.plugin, "libqel_trainer_simple.so"})
            std::filesystem::create_symlink(std::string(QEL_PLUGIN_DIR) + "/" + p,
                                            dir.path() + "/plugins/" + p);
        env = {{"QEL_PLUGIN_PATH", dir.path() + "/plugins"},
               {"HOME", dir.path()},
               {"OMP_WAIT_POLICY", "passive"},
               {"OMP_NUM_THREADS", "4"},
               {"VK_ICD_FILENAMES", "/nonexistent"},
               {"QOR_PROMPT_IDS", ""}};
        if (r.device) qel::testing::useVulkanDriver(env, QEL_LVP_ICD);
    }

    // `args` with $M for the model; the runtime id stands for $R in the answers.
    ProcessResult qel(std::vector<std::string> args, const std::string& in = "") {
        for (std::string& a : args)
            if (a == "$M") a = model;
        args.insert(args.begin(), QEL_EXE);
        return qel::testing::runProcess(args, env, in);
    }

    std::string expand(std::string s) const {
        for (size_t at; (at = s.find("$R")) != std::string::npos;) s.replace(at, 2, GetParam().id);
        return s;
    }
};

// The ids of the "[prompt] ids=" line on standard error.
std::vector<int> promptIds(const std::string& err) {
    std::vector<int> ids;
    const size_t at = err.find("[prompt] ids=");
    if (at == std::string::npos) return ids;
    std::istringstream line(err.substr(at + 13, err.find('\n', at) - at - 13));
    for (int id; line >> id;) ids.push_back(id);
    return ids;
}

// The answer in what qel wrote: a chat's first reply, or run's text without its line feed.
std::string answerOf(const std::string& out) {
    const size_t at = out.find("\nModel: ");
    if (at == std::string::npos) return out.empty() ? out : out.substr(0, out.size() - 1);
    const size_t from = at + 8, end = out.find("\nUser: ", from);
    return out.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// What a row expects beside its exit code and its line on standard error.
enum class Effect {
    None,
    SameText,       // the same text as row `other`
    ShorterPrefix,  // a strict beginning of the text of row `other`
    LongerPrompt,   // more prompt ids than row `other`, its user turn among them
    OneBos,         // the prompt holds the BOS id once, at its start
};

struct Row {
    std::vector<std::string> args;
    int code;
    std::string line;  // a line of standard error holds this ($R: the runtime's id), or empty
    Effect effect;
    int other;  // the row compared with
    std::string in;
};

Row row(std::vector<std::string> args, int code, std::string line = "",
        Effect effect = Effect::None, int other = -1, std::string in = "") {
    return {std::move(args), code, std::move(line), effect, other, std::move(in)};
}

TEST_P(Runtimes, OptionsMeanTheSameEverywhere) {
    const std::string longPrompt(200, 'a');
    const std::vector<Row> rows = {
        // 0-2: temperature 0 is the most likely token whatever the seed, as top-k 1 is.
        row({"run", "$M", "-p", "Once upon", "-n", "6", "--temp", "0", "--seed", "1"}, 0),
        row({"run", "$M", "-p", "Once upon", "-n", "6", "--temp", "0", "--seed", "2"}, 0, "",
            Effect::SameText, 0),
        row({"run", "$M", "-p", "Once upon", "-n", "6", "--top-k", "1", "--seed", "3"}, 0, "",
            Effect::SameText, 0),
        // 3-5: -n is the token limit of a completion and of a chat turn.
        row({"run", "$M", "-p", "Once upon", "-n", "2", "--temp", "0"}, 0, "",
            Effect::ShorterPrefix, 0),
        row({"run", "$M", "--chat", "-p", "hi", "-n", "6", "--temp", "0"}, 0),
        row({"run", "$M", "--chat", "-p", "hi", "-n", "2", "--temp", "0"}, 0, "",
            Effect::ShorterPrefix, 4),
        // 6-7: -s opens the conversation; a plain completion refuses it.
        row({"run", "$M", "--chat", "-p", "hi", "-n", "2", "--temp", "0", "-s", "Be brief."}, 0, "",
            Effect::LongerPrompt, 5),
        row({"run", "$M", "-p", "Once upon", "-s", "Be brief."}, 1,
            "$R: -s (system prompt) applies to chat turns (qel chat, qel run --chat), not to a "
            "plain completion"),
        // 8-9: -c: a prompt longer than the context is refused; a full context ends the answer.
        row({"run", "$M", "-p", longPrompt, "-c", "16"}, 1,
            " tokens of input do not fit in the context (0 of 16 in use)"),
        row({"run", "$M", "-p", "Once", "-n", "200", "-c", "24", "--temp", "0"}, 0,
            "$R: the context of 24 tokens is full; the answer ends here"),
        // 10-11: one BOS id, at the start of a prompt and of a conversation.
        row({"run", "$M", "-p", "Once upon", "-n", "1"}, 0, "", Effect::OneBos),
        row({"run", "$M", "--chat", "-p", "hi", "-n", "1"}, 0, "", Effect::OneBos),
        // 12-13: chat turns stream, each up to -n tokens.
        row({"chat", "$M", "--temp", "0", "-n", "6"}, 0, "[qel chat] streaming via $R (v2s)",
            Effect::None, -1, "hello\n"),
        row({"chat", "$M", "--temp", "0", "-n", "2"}, 0, "", Effect::ShorterPrefix, 12, "hello\n"),
        // 14-15: a cache type the runtime lacks is named in one line, by run and by bench.
        row({"run", "$M", "-p", "Once", "-n", "2", "-kv", "q8_0"}, 0,
            "$R: -kv q8_0 is not supported; the key/value cache stays f32"),
        row({"bench", "$M", "--runs", "1", "--tokens", "2", "--warmup", "1", "-kv", "q4_0"}, 0,
            "$R: -kv q4_0 is not supported; the key/value cache stays f32"),
    };
    qor::QELLoader loader;
    ASSERT_TRUE(loader.open(model.c_str()).ok());
    qor::Tokenizer tok;
    ASSERT_TRUE(tok.load(loader.tokenizer(), qor::readTokenizerModel(loader)).ok());
    std::vector<ProcessResult> got;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        got.push_back(qel(r.args, r.in));
        const ProcessResult& p = got.back();
        const std::string what = "row " + std::to_string(i) + "\n" + p.err;
        EXPECT_EQ(p.code, r.code) << what;
        if (!r.line.empty()) {
            EXPECT_NE(p.err.find(expand(r.line)), std::string::npos) << what;
        }
        const std::string* other = r.other >= 0 ? &got[size_t(r.other)].out : nullptr;
        switch (r.effect) {
            case Effect::None:
                break;
            case Effect::SameText:
                EXPECT_EQ(p.out, *other) << what;
                break;
            case Effect::ShorterPrefix: {
                const std::string text = answerOf(p.out), longer = answerOf(*other);
                ASSERT_FALSE(text.empty()) << what;
                EXPECT_LT(text.size(), longer.size()) << what;
                EXPECT_EQ(longer.compare(0, text.size(), text), 0) << what;
                break;
            }
            case Effect::LongerPrompt: {
                const std::vector<int> ids = promptIds(p.err),
                                       plain = promptIds(got[size_t(r.other)].err);
                EXPECT_GT(ids.size(), plain.size()) << what;
                std::vector<int32_t> system;
                ASSERT_TRUE(tok.encode("Be brief.", system, false).ok());
                EXPECT_NE(std::search(ids.begin(), ids.end(), system.begin(), system.end()),
                          ids.end())
                    << what;
                break;
            }
            case Effect::OneBos: {
                const std::vector<int> ids = promptIds(p.err);
                ASSERT_FALSE(ids.empty()) << what;
                EXPECT_EQ(std::count(ids.begin(), ids.end(), tok.bos()), 1) << what;
                EXPECT_EQ(ids.front(), tok.bos()) << what;
                break;
            }
        }
    }
}

// `qel tune --trainer simple` on a text of one letter: the bias it stores wins greedy decoding.
TEST_P(Runtimes, OutputBiasOfATunedContainer) {
    const std::string text = dir.file("z.txt"), tuned = dir.file("tuned.qel");
    std::ofstream(text) << std::string(400000, 'z') << "\n";
    const ProcessResult t = qel({"tune", "$M", text, tuned, "--trainer", "simple"});
    ASSERT_EQ(t.code, 0) << t.err;
    const ProcessResult before = qel({"run", "$M", "-p", "Once upon", "-n", "8", "--temp", "0"});
    const ProcessResult after = qel({"run", tuned, "-p", "Once upon", "-n", "8", "--temp", "0"});
    ASSERT_EQ(after.code, 0) << after.err;
    EXPECT_NE(before.out, after.out);
    ASSERT_GT(after.out.size(), 1u);
    EXPECT_EQ(after.out, std::string(after.out.size() - 1, 'z') + "\n");
}

// The bias is one F32 value per token, at most one per score; anything else is refused with a
// line naming it, and a container without one has none.
TEST(OutputBias, ReadOrRefused) {
    struct Case {
        const char* name;
        bool present;
        uint16_t dtype;
        std::vector<uint64_t> shape;
        size_t vocab;
        std::string error;
    };
    const uint16_t f32 = uint16_t(qor::DType::F32), f16 = uint16_t(qor::DType::F16);
    const std::vector<Case> cases = {
        {"absent", false, f32, {4}, 8, ""},
        {"one per token", true, f32, {4}, 4, ""},
        {"fewer than the scores", true, f32, {4}, 8, ""},
        {"more than the scores",
         true,
         f32,
         {4},
         3,
         "trainer.output_bias: 4 values for a vocabulary of 3"},
        {"not F32", true, f16, {4}, 4, "trainer.output_bias: not one F32 value per token"},
        {"a matrix", true, f32, {2, 2}, 4, "trainer.output_bias: not one F32 value per token"},
    };
    qel::testing::TempDir dir;
    const float values[4] = {0.5f, -1.0f, 2.0f, 0.25f};
    for (const Case& c : cases) {
        const std::string path = dir.file("bias.qel");
        qor::QEL2Writer w;
        const float other[1] = {1.0f};
        const uint64_t one[1] = {1};
        ASSERT_TRUE(w.addTensor("weight", f32, one, 1, other, sizeof other).ok());
        if (c.present) {
            ASSERT_TRUE(w.addTensor("trainer.output_bias", c.dtype, c.shape.data(),
                                    uint16_t(c.shape.size()), values,
                                    c.dtype == f32 ? sizeof values : sizeof values / 2)
                            .ok())
                << c.name;
        }
        ASSERT_TRUE(w.write(path.c_str()).ok()) << c.name;
        qor::QELLoader l;
        ASSERT_TRUE(l.open(path.c_str()).ok()) << c.name;
        std::vector<float> bias = {9.0f};
        const qor::Status st = qor::session::readOutputBias(l, c.vocab, bias);
        if (!c.error.empty()) {
            EXPECT_FALSE(st.ok()) << c.name;
            EXPECT_EQ(std::string(st.message()), c.error) << c.name;
            continue;
        }
        EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
        EXPECT_EQ(bias, c.present ? std::vector<float>(values, values + 4) : std::vector<float>())
            << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Each, Runtimes, ::testing::ValuesIn(kRuntimes),
                         [](const ::testing::TestParamInfo<Runtime>& i) {
                             std::string n = i.param.id;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

}  // namespace
