// Command lines as a new user types them, through the real qel and the shipped plug-ins: each
// row gives the exit code and a line that standard error must hold (or that it stays empty).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
        // Models in the formats qel converts, as far as their first bytes go.
        ASSERT_TRUE(
            writeText(D + "/m.gguf", std::string("GGUF\3\0\0\0", 8) + std::string(24, '\0')));
        const std::string header = R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
        std::string st(8, '\0');
        st[0] = char(header.size());
        ASSERT_TRUE(writeText(D + "/w.safetensors", st + header + std::string(4, '\0')));
        std::string zip = std::string("PK\3\4", 4) + std::string(26, '\0');
        zip[26] = 11;  // the first entry's name length
        ASSERT_TRUE(
            writeText(D + "/pytorch_model.bin", zip + "ck/data.pkl" + std::string(16, 'x')));
        fs::create_directories(D + "/hf");
        ASSERT_TRUE(writeText(D + "/hf/config.json", "{}"));
    }
    static bool writeText(const std::string& path, const std::string& text) {
        return qel::fixtures::writeFile(path, {text.begin(), text.end()});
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

// Runs `argv` with `env` set and a terminal (without echo) as its standard input and output,
// standard error dropped; `input` is typed, then end of input. Returns what the terminal showed.
std::string onTerminal(const std::vector<std::string>& argv, const std::string& input,
                       const std::map<std::string, std::string>& env) {
    termios tio;
    std::memset(&tio, 0, sizeof tio);
    cfmakeraw(&tio);
    tio.c_lflag = ICANON;  // lines and end of input as typed, no echo
    tio.c_oflag = OPOST | ONLCR;
    tio.c_cc[VEOF] = 4;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, &tio, nullptr);
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    if (pid < 0) return "forkpty failed";
    const std::string typed = input + "\x04";
    if (write(master, typed.data(), typed.size()) != ssize_t(typed.size())) return "write failed";
    std::string shown;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) shown.append(buf, size_t(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return shown;
}

// Terminal text back to the bytes: CR LF (the terminal's line end) to LF, \xNN to its byte.
std::string unescaped(const std::string& shown) {
    std::string out;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown.compare(i, 2, "\r\n") == 0) {
            out += '\n';
            ++i;
        } else if (shown.compare(i, 2, "\\x") == 0 && i + 3 < shown.size()) {
            out += char(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += shown[i];
        }
    }
    return out;
}

// Bytes that would drive a terminal: C0 controls but TAB and LF, and DEL.
bool drivesTerminal(const std::string& s, bool crAllowed) {
    for (const unsigned char c : s)
        if ((c < 0x20 && c != '\t' && c != '\n' && !(crAllowed && c == '\r')) || c == 0x7f)
            return true;
    return false;
}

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
        {{"info", "$D/crc.qel"}, 1, "qel info: cannot open $D/crc.qel: QEL2: CRC mismatch"},
        // Models to convert first, and where a conversion or tuning cannot go on: each names the
        // file, what it is or why it fails, and what to do.
        {{"run", "$D/m.gguf", "-p", "hi"},
         2,
         "qel run: $D/m.gguf is a GGUF file, not a qel model: convert it first with qel convert "
         "$D/m.gguf OUT.qel"},
        {{"chat", "$D/w.safetensors"},
         2,
         "qel chat: $D/w.safetensors is a safetensors file, not a qel model: convert it first with "
         "qel convert $D/w.safetensors OUT.qel"},
        {{"bench", "$D/pytorch_model.bin"},
         2,
         "qel bench: $D/pytorch_model.bin is a PyTorch checkpoint, not a qel model: convert it "
         "first with qel convert $D/pytorch_model.bin OUT.qel"},
        {{"run", "$D/hf", "-p", "hi"},
         2,
         "qel run: $D/hf is a Hugging Face model directory, not a qel model: convert it first with "
         "qel convert $D/hf OUT.qel"},
        {{"info", "$D/m.gguf"},
         1,
         "qel info: $D/m.gguf is a GGUF file, not a qel model: convert it first with qel convert "
         "$D/m.gguf OUT.qel"},
        {{"convert", "$D/w.safetensors", "$D/no/dir/x.qel"},
         1,
         "qel convert: importer 'safetensors' failed: QEL2: cannot open output file "
         "$D/no/dir/x.qel.tmp: No such file or directory"},
        {{"tune", "$D/tiny.qel", "$D/nodata.txt", "$D/t.qel"},
         1,
         "qel tune: trainer 'simple' failed: simple: cannot open data file $D/nodata.txt: No such "
         "file or directory"},
        {{"tune", "$D/tiny.qel", "$D/prompt.txt", "$D/t.qel", "--trainer", "nosuch"},
         1,
         "qel tune: no trainer 'nosuch' (qel trainer list)"},
        {{"tune", "$D/nomodel.qel", "$D/prompt.txt", "$D/t.qel"},
         1,
         "qel tune: cannot read '$D/nomodel.qel': No such file or directory"},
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
        {{"chat", "$D/tiny.qel", "-c", "160"},
         1,
         "[qel plugin] llama-cpu: 20 tokens of input do not fit in the context (160 of 160 in use)",
         "hello\nagain\n"},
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

// A refusal is one line, a chat says once how its answers come and ends on a line of its own,
// and a qel without plug-ins says where it looked.
TEST_F(FirstUse, RefusalsAndChatLines) {
    ProcessResult p = qel({"run", "$D/tiny.qel", "-p", "hi", "-s", "You are nice"});
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.err,
              "[plugin-runtime] llama-cpu (cpu)\n"
              "[qel plugin] llama-cpu: -s (system prompt) applies to chat turns (qel chat, qel run "
              "--chat), not to a plain completion\n");
    EXPECT_EQ(p.out, "");

    p = qel({"chat", "$D/tiny.qel", "-n", "2"}, "hello\nagain\n");
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.err, "[qel chat] streaming via llama-cpu (v2s)\n");
    EXPECT_EQ(p.out.rfind("Morvane chat (plugin runtime llama-cpu)\n", 0), 0u) << p.out;
    const std::string end = "\nUser: \n";  // end of input: the shell's prompt on its own line
    EXPECT_EQ(p.out.substr(p.out.size() - end.size()), end) << p.out;

    fs::create_directories(D + "/noplugins");
    p = qel::testing::runProcess({QEL_EXE, "run", D + "/tiny.qel", "-p", "hi"},
                                 {{"QEL_PLUGIN_PATH", D + "/noplugins"}, {"HOME", D}});
    EXPECT_EQ(p.code, 2);
    EXPECT_EQ(p.err, "qel run: no plug-ins found (looked in " + D + "/noplugins, " + D +
                         "/.local/lib/qel/plugins, " + D +
                         "/.qel/plugin): keep the plugins directory beside qel, or name it in "
                         "QEL_PLUGIN_PATH\n");
}

// The seeded model's greedy text holds control bytes: a terminal shows them escaped (run's
// answer and chat's streamed turn), a pipe gets the bytes as they are.
TEST_F(FirstUse, RepliesAreEscapedOnATerminalOnly) {
    const std::vector<std::string> run = {"run",    "$D/tiny.qel", "-p", "Once upon a time",
                                          "--temp", "0",           "-n", "32"};
    const std::vector<std::string> chat = {"chat", "$D/tiny.qel", "--temp", "0", "-n", "24"};
    for (const auto& args : {run, chat}) {
        const std::string in = args == chat ? "Once upon a time\n" : "";
        const ProcessResult piped = qel(args, in);
        ASSERT_EQ(piped.code, 0) << piped.err;
        ASSERT_TRUE(drivesTerminal(piped.out, false)) << args[0] << ": nothing to escape";
        std::vector<std::string> argv = {QEL_EXE};
        for (const std::string& a : args) argv.push_back(expand(a));
        const std::string shown =
            onTerminal(argv, in, {{"QEL_PLUGIN_PATH", QEL_PLUGIN_DIR}, {"HOME", D}});
        EXPECT_FALSE(drivesTerminal(shown, true)) << args[0] << ": " << shown;
        EXPECT_EQ(unescaped(shown), piped.out) << args[0];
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
    std::ofstream(D + "/appdir/main.qelb") << "QELB";
    fs::create_directories(D + "/nomodule/sub");
    std::ofstream(D + "/nomodule/key.txt") << "k\n";
    std::ofstream(D + "/nomodule/sub/x.qelb") << "QELB";
    fs::create_directories(D + "/source");
    std::ofstream(D + "/source/app.qels") << "func main\n";
    fs::create_directories(D + "/twomods");
    std::ofstream(D + "/twomods/b.qelb") << "QELB";
    std::ofstream(D + "/twomods/a.qelb") << "QELB";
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
        // What would not run is not packed; of two modules, the one taken is named.
        {{"pack", "$D/nomodule"},
         {},
         1,
         "qel pack: $D/nomodule holds no bytecode module (.qelb or .qela) at its top, so the app "
         "would have nothing to run: add the module, or pack it with qel pack MODULE.qelb "
         "--assets $D/nomodule"},
        {{"pack", "$D/source"},
         {},
         1,
         "qel pack: $D/source holds app source (app.qels) but no bytecode module: compile it "
         "first (qel_qelc $D/source/app.qels -o $D/source/app.qelb), then pack the directory"},
        {{"pack", "$D/app.qels"},
         {},
         2,
         "qel pack: $D/app.qels is app source, which packs once compiled: qel_qelc $D/app.qels -o "
         "$D/app.qelb, then qel pack $D/app.qelb"},
        {{"pack", "$D/twomods", "-o", "$D/two.qel"},
         {},
         0,
         "qel pack: $D/twomods holds 2 bytecode modules: the entry is a.qelb, the first by name "
         "(also packed: b.qelb)"},
        // A store container must hold the program: nothing is unpacked from one that does not,
        // and a store directory without a program is named as such.
        {{"store", "--qel", "$D/two.qel"},
         {},
         1,
         "qel store: $D/two.qel holds no store program (no executable file at its top); nothing "
         "was unpacked (a bytecode app runs with qel run $D/two.qel)"},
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
    EXPECT_FALSE(fs::exists(D + "/nomodule.qel"));
    EXPECT_FALSE(fs::exists(D + "/source.qel"));

    fs::create_directories(D + "/.qel/apps/qel-store");
    const ProcessResult p = qel({"store"});
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.err, "qel store: " + D +
                         "/.qel/apps/qel-store holds no store program (an executable file at its "
                         "top): run qel store --qel STORE.qel with a store container, or remove "
                         "that directory\n");
    fs::remove_all(D + "/.qel");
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
