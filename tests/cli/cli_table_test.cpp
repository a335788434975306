// Command lines as a new user types them, through the real qel and the shipped plug-ins: each
// row gives the exit code and a line that standard error must hold (or that it stays empty).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "fixtures.h"
#include "process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::ProcessResult;

class FirstUse : public ::testing::Test {
  protected:
    static qel::testing::TempDir* dir;
    static std::string D;  // the scratch directory, "$D" in the rows

    static void SetUpTestSuite() {
        dir = new qel::testing::TempDir;
        D = dir->path();
        using namespace qel::fixtures;
        TinyLlamaOptions tiny;
        tiny.seed = 7;
        ASSERT_TRUE(writeTinyLlama(D + "/tiny.qel", tiny).ok());
        // A context as current Llama models state it: far more than the cache should take.
        TinyLlamaOptions big = tiny;
        big.ctx = 131072;
        ASSERT_TRUE(writeTinyLlama(D + "/big.qel", big).ok());
        // Tokenizer records the tokenizer refuses.
        TinyLlamaOptions badTok = tiny;
        badTok.metaStrings = {{"tokenizer.pre_tokenizer", "[]"}};
        ASSERT_TRUE(writeTinyLlama(D + "/badtok.qel", badTok).ok());
        badTok.metaStrings = {{"tokenizer.pre_tokenizer",
                               R"({"type":"Split","pattern":{"Regex":"(?:a|a){0,20}b|a"},)"
                               R"("behavior":"Isolated"})"}};
        ASSERT_TRUE(writeTinyLlama(D + "/slowtok.qel", badTok).ok());
        std::vector<uint8_t> whole = readFile(D + "/tiny.qel");
        ASSERT_TRUE(writeFile(D + "/empty.qel", {}));
        ASSERT_TRUE(writeFile(D + "/cut.qel", {whole.begin(), whole.begin() + 200}));
        ASSERT_TRUE(writeFile(D + "/half.qel", {whole.begin(), whole.begin() + whole.size() / 2}));
        ASSERT_TRUE(writeDamaged("crc-mismatch", D + "/crc.qel").ok());
        const std::string prompt = "Once upon a time\n";
        ASSERT_TRUE(writeFile(D + "/prompt.txt", {prompt.begin(), prompt.end()}));
    }
    static void TearDownTestSuite() { delete dir; }

    static std::string expand(std::string s) {
        for (size_t p; (p = s.find("$D")) != std::string::npos;) s.replace(p, 2, D);
        return s;
    }
    ProcessResult qel(std::vector<std::string> args, const std::string& in = "") {
        for (std::string& a : args) a = expand(a);
        args.insert(args.begin(), QEL_EXE);
        return qel::testing::runProcess(args, {{"QEL_PLUGIN_PATH", QEL_PLUGIN_DIR}, {"HOME", D}},
                                        in);
    }
};
qel::testing::TempDir* FirstUse::dir = nullptr;
std::string FirstUse::D;

bool hasLine(const std::string& text, const std::string& line, bool prefix) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (prefix ? l.rfind(line, 0) == 0 : l == line) return true;
    return false;
}

TEST_F(FirstUse, CommandLines) {
    const std::string open = "qel: runtime create failed: qel open failed: ";
    const std::string count = " needs a whole number from ";
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string line;  // "": standard error stays empty; a trailing "*": a line's beginning
        std::string in = "";
    } rows[] = {
        // Containers that are missing, empty, cut short or damaged name the file and the fault.
        {{"run", "$D/missing.qel", "-p", "hi"},
         1,
         open + "$D/missing.qel: QEL2: cannot open file (No such file or directory)"},
        {{"run", "$D/empty.qel", "-p", "hi"},
         1,
         open + "$D/empty.qel: QEL2: cannot stat file (the file is empty)"},
        {{"run", "$D/cut.qel", "-p", "hi"}, 1, open + "$D/cut.qel: QEL2: truncated section table"},
        {{"run", "$D/half.qel", "-p", "hi"}, 1, open + "$D/half.qel: QEL2: bad section bounds"},
        {{"chat", "$D/crc.qel"}, 1, open + "$D/crc.qel: QEL2: CRC mismatch"},
        {{"bench", "$D/missing.qel"}, 1, open + "$D/missing.qel*"},
        // Numbers that do not parse or are out of range are refused, naming what is accepted.
        {{"run", "$D/tiny.qel", "-n", "abc"}, 2, "qel: -n" + count + "1 to 2147483647 (got 'abc')"},
        {{"run", "$D/tiny.qel", "-n", "-5"}, 2, "qel: -n" + count + "1 to 2147483647 (got '-5')"},
        {{"run", "$D/tiny.qel", "--temp", "abc"},
         2,
         "qel: --temp needs a number of at least 0, such as 0.7 (got 'abc')"},
        {{"chat", "$D/tiny.qel", "--temp", "nan"},
         2,
         "qel: --temp needs a number of at least 0, such as 0.7 (got 'nan')"},
        {{"run", "$D/tiny.qel", "--top-p", "2"},
         2,
         "qel: --top-p needs a number above 0 and at most 1, such as 0.9 (got '2')"},
        {{"run", "$D/tiny.qel", "--top-k", "-1"},
         2,
         "qel: --top-k" + count + "1 to 2147483647 (got '-1')"},
        {{"bench", "$D/tiny.qel", "--runs", "-1"},
         2,
         "qel: --runs" + count + "0 to 2147483647 (got '-1')"},
        {{"bench", "$D/tiny.qel", "--tokens", "abc"},
         2,
         "qel: --tokens" + count + "1 to 2147483647 (got 'abc')"},
        {{"bench", "$D/tiny.qel", "--tokens", "1x"},
         2,
         "qel: --tokens" + count + "1 to 2147483647 (got '1x')"},
        {{"run", "$D/tiny.qel", "-c", "1x"}, 2, "qel: -context needs a positive token count"},
        {{"run", "$D/tiny.qel", "-p", "hi", "-n", "2", "--bogus"},
         2,
         "qel: unknown option '--bogus'"},
        // "--name=value" is "--name value"; a run needs a prompt.
        {{"run", "$D/tiny.qel", "--prompt=Once upon a time", "-n=2"},
         0,
         "[plugin-runtime] llama-cpu (cpu)"},
        {{"run", "$D/tiny.qel"}, 2, "qel: run needs a prompt: -p TEXT or -f FILE"},
        // What the Llama runtime cannot do is refused, naming the option and the runtime.
        {{"run", "$D/tiny.qel", "-p", "hi", "--gpu"},
         2,
         "qel: runtime 'llama-cpu' does not take --gpu (no runtime runs $D/tiny.qel on a GPU)"},
        {{"chat", "$D/tiny.qel", "-g", "0", "4"},
         2,
         "qel: runtime 'llama-cpu' does not take -g (it places no layers on a GPU)"},
        // The benchmark decodes after a prompt of that many tokens.
        {{"bench", "$D/tiny.qel", "--prefill=16", "--runs", "1", "--tokens", "2"},
         0,
         "[plugin-runtime] llama-cpu (cpu)"},
        // A tokenizer record that is refused says why.
        {{"run", "$D/badtok.qel", "-p", "hi"},
         1,
         "qel: runtime create failed: tokenizer load failed: tokenizer: the pre-tokenizer record "
         "is no object"},
        {{"run", "$D/slowtok.qel", "-p", "hi"},
         1,
         "qel: runtime create failed: tokenizer load failed: tokenizer: pattern "
         "\"(?:a|a){0,20}b|a\" exceeds its matching budget"},
        // The prompt file.
        {{"run", "$D/tiny.qel", "-f", "$D/none.txt"},
         2,
         "qel: cannot read prompt file '$D/none.txt': No such file or directory"},
        {{"run", "$D/tiny.qel", "-f", "$D/prompt.txt", "-n", "2"},
         0,
         "[plugin-runtime] llama-cpu (cpu)"},
        // Help after a command.
        {{"run", "--help"}, 0, ""},
        {{"chat", "-h"}, 0, ""},
        {{"bench", "--help"}, 0, ""},
        {{"convert", "--help"}, 0, ""},
        {{"tune", "--help"}, 0, ""},
        // Conversion of a source that is not there.
        {{"convert", "$D/none.gguf", "$D/out.qel"},
         1,
         "qel convert: cannot read '$D/none.gguf': No such file or directory"},
        // info through the shipped format plug-in.
        {{"info", "$D/tiny.qel"}, 0, ""},
        {{"info", "$D/crc.qel"}, 1, "qel info: cannot open $D/crc.qel (1): QEL2: CRC mismatch"},
        // Context: a model's long one is capped, one that cannot be allocated is refused, and a
        // full one ends the answer; in chat the next turn fails and chat ends with 1.
        {{"run", "$D/big.qel", "-p", "hi", "-n", "2"},
         0,
         "[qel plugin] llama-cpu: context limited to 8192 tokens (the model allows 131072); -c N "
         "chooses another length"},
        {{"run", "$D/big.qel", "-p", "hi", "-c", "2000000000"},
         1,
         "qel: runtime create failed: llama runtime load failed: runtime: a context of "
         "2000000000 tokens needs 953.7 GiB for its key/value cache, but only *"},
        {{"run", "$D/tiny.qel", "-p", "Once upon a time", "-n", "300", "-c", "40"},
         0,
         "[qel plugin] llama-cpu: the context of 40 tokens is full; the answer ends here"},
        {{"chat", "$D/tiny.qel", "-c", "160"}, 1, "qel: chat stream failed (1)", "hello\nagain\n"},
    };
    for (const Row& r : rows) {
        ProcessResult p = qel(r.args, r.in);
        std::string cmd;
        for (const std::string& a : r.args) cmd += expand(a) + " ";
        EXPECT_EQ(p.code, r.code) << cmd << "\n" << p.err;
        // Whatever succeeds shows something: help, a summary, or the text generated so far.
        if (r.code == 0) {
            EXPECT_NE(p.out, "") << cmd;
        }
        if (r.line.empty()) {
            EXPECT_EQ(p.err, "") << cmd;
            continue;
        }
        const bool prefix = r.line.back() == '*';
        const std::string want = expand(prefix ? r.line.substr(0, r.line.size() - 1) : r.line);
        EXPECT_TRUE(hasLine(p.err, want, prefix)) << cmd << "\nwant: " << want << "\ngot:\n"
                                                  << p.err;
    }
}

// The app side's messages name the real cause and the fix. Runs in the scratch directory.
TEST_F(FirstUse, AppCommandLines) {
    fs::create_directories(D + "/flutterproj");
    std::ofstream(D + "/flutterproj/pubspec.yaml") << "name: demo\n";
    fs::create_directories(D + "/cproj");
    std::ofstream(D + "/cproj/a.cpp") << "int main() { return 0; }\n";
    fs::create_directories(D + "/appdir");
    std::ofstream(D + "/appdir/run.sh") << "#!/bin/sh\n";
    std::ofstream(D + "/notqel.qel") << std::string(100, 'x');
    using Env = std::map<std::string, std::optional<std::string>>;
    struct Row {
        std::vector<std::string> args;
        Env env;
        int code;
        std::string line;  // a line standard error must hold; "": it stays empty
    } rows[] = {
        // No Flutter tool anywhere (none on PATH, none under HOME).
        {{"build", "$D/flutterproj"},
         {{"PATH", "/usr/bin:/bin"}},
         1,
         "qel-build-dev: cannot run 'flutter': No such file or directory; install it or set "
         "QEL_FLUTTER to its path"},
        {{"build", "$D/cproj"},
         {{"QEL_CLANG", "$D/no/clang++"}},
         1,
         "qel-build-dev: cannot run '$D/no/clang++': No such file or directory; install it or set "
         "QEL_CLANG to its path"},
        {{"store"},
         {},
         1,
         "qel store: no store found (no --qel container, ~/.qel/apps/qel-store.qel, "
         "$QEL_STORE_APP or ~/.qel/apps/qel-store): get a store container and run `qel store "
         "--qel STORE.qel`, or set QEL_STORE_APP to a store program"},
        {{"store", "--qel", "/nonexistent.qel"},
         {},
         1,
         "qel store: /nonexistent.qel: no such file (give a store container)"},
        {{"pack-apk", "$D/x.qel"},
         {{"QEL_APK_SCRIPT", "/nonexistent.sh"}},
         1,
         "qel pack-apk: QEL_APK_SCRIPT is set to /nonexistent.sh, which is not an executable file "
         "(No such file or directory)"},
        {{"run", "$D/app.qels"},
         {},
         2,
         "qel run: $D/app.qels is app source, which runs once compiled: qel_qelc $D/app.qels -o "
         "$D/app.qelb, then qel run $D/app.qelb"},
        {{"pack", "$D/appdir/"}, {}, 0, ""},
        {{"appinfo", "$D/notqel.qel"}, {}, 1, "qel appinfo: not a QEL container"},
    };
    for (const Row& r : rows) {
        std::vector<std::string> args = {QEL_EXE};
        for (const std::string& a : r.args) args.push_back(expand(a));
        Env env = {{"QEL_PLUGIN_PATH", QEL_PLUGIN_DIR}, {"HOME", D},
                   {"QEL_FLUTTER", std::nullopt},       {"QEL_CLANG", std::nullopt},
                   {"QEL_STORE_APP", std::nullopt},     {"QEL_STORE_QELB", std::nullopt},
                   {"QEL_APK_SCRIPT", std::nullopt}};
        for (const auto& [k, v] : r.env) env[k] = v ? std::optional(expand(*v)) : v;
        const ProcessResult p = qel::testing::runProcess(args, env, "", D);
        std::string cmd;
        for (const std::string& a : args) cmd += a + " ";
        EXPECT_EQ(p.code, r.code) << cmd << "\n" << p.err;
        if (r.line.empty())
            EXPECT_EQ(p.err, "") << cmd;
        else
            EXPECT_TRUE(hasLine(p.err, expand(r.line), false))
                << cmd << "\nwant: " << expand(r.line) << "\ngot:\n"
                << p.err;
    }
    // The container of a directory given with a trailing '/' is named after the directory.
    EXPECT_TRUE(fs::exists(D + "/appdir.qel"));
    EXPECT_FALSE(fs::exists(D + "/.qel"));
}

// A seed repeats a sampled answer, another seed changes it.
TEST_F(FirstUse, SeedDecidesTheSampledText) {
    auto run = [&](const char* seed) {
        ProcessResult p =
            qel({"run", "$D/tiny.qel", "-p", "the cat", "-n", "16", "--temp", "1", "--seed", seed});
        EXPECT_EQ(p.code, 0) << p.err;
        return p.out;
    };
    const std::string a = run("7");
    EXPECT_EQ(run("7"), a);
    EXPECT_NE(run("8"), a);
}

}  // namespace
