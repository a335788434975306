// run, chat, bench, convert and tune through the host code, against the recording plug-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures.h"
#include "process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::ProcessResult;

// Runs the real qel executable as a child process and judges it by exit code, standard output,
// standard error and the log that the plug-ins write. SetUp builds a private plug-in directory and
// environment, qel() launches with them, and calls(), logged() and count() read the log back. A
// test steers the plug-ins by changing env, or the contents of a source file, before a launch.
// Removing the log between launches ties the lines and counts that follow to the latest launch.
class ModelCommands : public ::testing::Test {
  protected:
    // Has to stay the first member: log and model call dir.file() in their initialisers, and
    // members are initialised in declaration order.
    qel::testing::TempDir dir;
    std::string log = dir.file("calls.log");
    std::string model = dir.file("m.qel");
    // The environment handed to the child. nullopt stands for a variable that is to be unset,
    // which differs from one set to an empty string.
    std::map<std::string, std::optional<std::string>> env;

    void SetUp() override {
        fs::create_directories(dir.path() + "/plugins");
        // These two libraries are all the plug-in directory holds, so which runtime, importer or
        // trainer gets chosen does not depend on what else the build produced.
        for (const char* p : {"libqel_recorder.so", "libqel_partial.so"})
            fs::create_symlink(std::string(QEL_TEST_PLUGIN_DIR) + "/" + p,
                               dir.path() + "/plugins/" + p);
        // OMP_NUM_THREADS is cleared because a value inherited from the developer's shell would
        // change the create line: with 3 the hint would read recb;threads=3; and the tests that
        // expect plain recb would fail. HOME points into the temporary directory to keep the
        // user's own files out of the result.
        env = {{"QEL_PLUGIN_PATH", dir.path() + "/plugins"},
               {"HOME", dir.path()},
               {"QEL_REC_LOG", log},
               {"QEL_REC_MODE", std::nullopt},
               {"OMP_NUM_THREADS", std::nullopt},
               {"QEL_REC_BENCH", std::nullopt}};
    }

    // Takes args by value, so putting the executable in front changes a copy and leaves the
    // caller's table row as it was.
    ProcessResult qel(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), QEL_EXE);
        return qel::testing::runProcess(args, env, input);
    }

    // A log that does not exist reads as an empty string, which is how the tests check that no
    // plug-in was called after they removed it.
    std::string calls() {
        std::ifstream f(log);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The added newline ties the match to the end of a log line, so hint=[recb] does not match a
    // longer hint. The start is not tied: text that is the tail of a longer line matches too.
    bool logged(const std::string& line) { return calls().find(line + "\n") != std::string::npos; }
    // Counts occurrences of the text anywhere in the log, not lines or whole words. "destroy" is
    // found in "destroy sigint=default", and would be found in a logged path that contains it.
    size_t count(const std::string& word) {
        std::string c = calls();
        size_t n = 0;
        for (size_t p = c.find(word); p != std::string::npos; p = c.find(word, p + 1)) ++n;
        return n;
    }
};

TEST_F(ModelCommands, RunPassesHintAndOptions) {
    // -g takes two values, device 0 and 20 layers. They come back as gpu0=20 in the [cfg] line and
    // as g0:20 in the hint's plan, and both add the processor for the remaining layers.
    ProcessResult r = qel({"run", model,    "-p", "hi there", "-c",  "4096",    "-kv", "q8_0",
                           "-g",  "0",      "20", "--temp",   "0.5", "--top-k", "7",   "--top-p",
                           "0.9", "--seed", "9",  "-n",       "64",  "-s",      "sys"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "echo:hi there\n");
    // The system text is reported by its length, 3 for "sys", and not by its content.
    EXPECT_EQ(r.err,
              "[plugin-runtime] rec (recb)\n"
              "[cfg] ctx=4096 kv=q8_0 devices: gpu0=20 cpu0=all system=3 chars\n");
    EXPECT_TRUE(logged("create " + model + " hint=[recb;ctx=4096;kv=q8_0;plan=g0:20,c0:all;]"))
        << calls();
    // The key/value type travels twice: as the name q8_0 in the hint and as the number kv=1 in the
    // options. Without -kv the number is 0.
    EXPECT_TRUE(
        logged("generate_ex size=56 temp=0.50 topk=7 topp=0.90 seed=9 max=64 stop=-1 "
               "flags=0 ctx=4096 kv=1 system=sys"))
        << calls();
    EXPECT_TRUE(logged("prompt [hi there] cap=65536"));
    EXPECT_EQ(count("destroy"), 1u);
}

TEST_F(ModelCommands, RunDefaultsAndChatForm) {
    // An empty -p counts as a prompt that was given. Leaving out both -p and -f is an error, which
    // CommandLines covers.
    ProcessResult r = qel({"run", model, "-p", ""});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "echo:\n") << "an empty -p passes the empty prompt";
    // With no settings the hint is the bare backend name. Once there is a setting, the name and
    // each setting end in a semicolon, as in recb;ctx=64;.
    EXPECT_TRUE(logged("create " + model + " hint=[recb]"));
    EXPECT_TRUE(
        logged("generate_ex size=56 temp=0.80 topk=40 topp=0.95 seed=42 max=256 stop=-1 "
               "flags=0 ctx=0 kv=0 system=(null)"))
        << calls();

    fs::remove(log);
    // With --chat the options go through configure and the prompt through chat_turn, where the
    // plain form hands both to generate_ex. The defaults are the same on both routes; here -n 5
    // replaces 256.
    r = qel({"run", model, "-p", "q", "--chat", "-n", "5"});
    EXPECT_EQ(r.out, "reply to q\n");
    EXPECT_TRUE(
        logged("configure size=56 temp=0.80 topk=40 topp=0.95 seed=42 max=5 stop=-1 "
               "flags=0 ctx=0 kv=0 system=(null)"))
        << calls();
    EXPECT_TRUE(logged("chat_turn [q]"));

    // A runtime without a backend name still gets the separator, so the hint starts with a
    // semicolon and the settings stay behind the first field. The banner shows empty brackets.
    env["QEL_REC_MODE"] = "null-backend";
    fs::remove(log);
    r = qel({"run", model, "-p", "x", "-c", "100"});
    EXPECT_TRUE(logged("create " + model + " hint=[;ctx=100;]")) << calls();
    EXPECT_NE(r.err.find("[plugin-runtime] rec ()\n"), std::string::npos);
}

// OMP_NUM_THREADS is read by the program and handed to the runtime in the hint; without it the
// runtime chooses.
TEST_F(ModelCommands, ThreadsReachTheRuntimeInTheHint) {
    // The first number of a list is used, so "4,2" gives threads=4. Zero and text that is no
    // number give the same hint as an unset variable. ctx comes before threads in the hint,
    // whatever the source of the values.
    const struct {
        std::optional<std::string> omp;
        std::vector<std::string> extra;
        std::string hint;
    } rows[] = {
        {"3", {}, "recb;threads=3;"},
        {"4,2", {"-c", "64"}, "recb;ctx=64;threads=4;"},
        {"0", {}, "recb"},
        {"many", {}, "recb"},
        {std::nullopt, {}, "recb"},
    };
    for (const auto& row : rows) {
        // env lives as long as the test, so each row has to set the variable itself, nullopt
        // included, or it would run with the previous row's value.
        env["OMP_NUM_THREADS"] = row.omp;
        fs::remove(log);
        std::vector<std::string> args = {"run", model, "-p", "x"};
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        const ProcessResult r = qel(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(logged("create " + model + " hint=[" + row.hint + "]"))
            << (row.omp ? *row.omp : "(unset)") << "\n"
            << calls();
    }
}

TEST_F(ModelCommands, RunTakesThePromptFromAFile) {
    const std::string f = dir.file("prompt.txt"), text = "from the file\n";
    ASSERT_TRUE(qel::fixtures::writeFile(f, std::vector<uint8_t>(text.begin(), text.end())));
    // The file wins over -p: "typed" reaches neither the log line nor the output. The file's final
    // newline is dropped before the prompt is handed over.
    ProcessResult r = qel({"run", model, "-p", "typed", "-f", f});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "echo:from the file\n");
    EXPECT_TRUE(logged("prompt [from the file] cap=65536")) << calls();

    fs::remove(log);
    // The file is read before a plug-in is asked, so the log lacks even a probe line.
    r = qel({"run", model, "-f", dir.file("absent.txt")});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qel: cannot read prompt file '" + dir.file("absent.txt") +
                         "': No such file or directory\n");
    EXPECT_EQ(calls(), "") << "nothing runs without the prompt";
}

TEST_F(ModelCommands, RunOutputIsCutToTheBuffer) {
    env["QEL_REC_MODE"] = "gen-long";
    ProcessResult r = qel({"run", model, "-p", "x"});
    // The runtime is given a capacity of 65536, of which at most 65535 bytes come back as reply.
    // The extra 1 is the newline printed after it.
    EXPECT_EQ(r.out.size(), 65535u + 1u);
}

// Failures of create and generate exit with 1, while a missing runtime, a missing capability or
// refused options exit with 2. When the runtime leaves no reason, a failed create prints nothing
// after the colon and a failed generate says that no reason was given.
TEST_F(ModelCommands, RunFailures) {
    struct Row {
        std::vector<std::string> args;
        // nullptr leaves QEL_REC_MODE unset, so the plug-ins behave normally and the failure comes
        // from the path or the arguments.
        const char* mode;
        int code;
        std::string err;
    } rows[] = {
        {{"run", dir.file("x.bin"), "-p", "hi"},
         nullptr,
         2,
         "runtime unavailable for " + dir.file("x.bin") + " (no runtime plugin matched)\n"},
        {{"run", model, "-p", "hi"},
         "create-fail",
         1,
         "[plugin-runtime] rec (recb)\nqel: runtime create failed: recorder: refusing to create\n"},
        {{"run", model, "-p", "hi"},
         "create-null",
         1,
         "[plugin-runtime] rec (recb)\nqel: runtime create failed: \n"},
        {{"run", model, "-p", "hi"},
         "gen-fail",
         1,
         "[plugin-runtime] rec (recb)\nqel run: runtime 'rec' gave no answer and no reason\n"},
        {{"run", dir.file("a.nogen"), "-p", "hi"},
         nullptr,
         2,
         "runtime 'nogen' lacks the required v2 capability - legacy path is the fallback\n"},
        {{"bench", dir.file("a.nogen")}, nullptr, 2, "runtime 'nogen' lacks bench capability\n"},
        // Tables without the entry points every command needs are refused, not called.
        {{"run", dir.file("a.nocreate"), "-p", "hi"},
         nullptr,
         2,
         "runtime 'nocreate' lacks the required v2 capability - legacy path is the fallback\n"},
        {{"chat", dir.file("a.nodestroy")},
         nullptr,
         2,
         "runtime 'nodestroy' has no chat capability (ABI v2) - legacy chat is the fallback\n"},
        {{"chat", dir.file("a.noconfig")},
         nullptr,
         2,
         "runtime 'noconfig' has no chat capability (ABI v2) - legacy chat is the fallback\n"},
        {{"run", dir.file("a.noconfig"), "-p", "hi", "--chat"},
         nullptr,
         2,
         "runtime 'noconfig' lacks the required v2 capability - legacy path is the fallback\n"},
        // A runtime that refuses the options runs nothing with them.
        {{"run", model, "-p", "hi", "--chat"},
         "configure-fail",
         2,
         "[plugin-runtime] rec (recb)\nqel: runtime 'rec' refused the session options\n"},
        {{"chat", model}, "configure-fail", 2, "qel: runtime 'rec' refused the session options\n"},
        {{"run", model, "-kv", "q5"},
         nullptr,
         2,
         "qel: -kv value must be f16, q8_0 or q4_0 (got 'q5')\n"},
    };
    for (const Row& r : rows) {
        // Both branches are needed, since a mode left in env by one row would carry over into the
        // next.
        if (r.mode)
            env["QEL_REC_MODE"] = r.mode;
        else
            env["QEL_REC_MODE"] = std::nullopt;
        fs::remove(log);
        ProcessResult p = qel(r.args);
        EXPECT_EQ(p.code, r.code) << r.args[1];
        EXPECT_EQ(p.err, r.err);
        EXPECT_EQ(p.out, "");
        // Rows without a mode are left out of the count. One of them uses the path a.nodestroy,
        // and a logged probe of that path would itself contain the counted word.
        if (r.mode) {
            // Only a handle that was created is destroyed.
            const std::string m = r.mode;
            EXPECT_EQ(count("destroy"), m == "gen-fail" || m == "configure-fail" ? 1u : 0u) << m;
        }
    }
    // The no-runtime case calls nothing but probes.
    env["QEL_REC_MODE"] = std::nullopt;
    fs::remove(log);
    qel({"run", dir.file("x.bin"), "-p", "hi"});
    // The whole log is compared, so a second probe or a create would fail the test as well as a
    // wrong path.
    EXPECT_EQ(calls(), "probe " + dir.file("x.bin") + "\n");
}

TEST_F(ModelCommands, ChatStreamsAndHandlesCommands) {
    // Seven lines go in and four become turns: hello, the empty line, " /exit" and "/EXIT".
    // Commands match exactly, so a leading space or capital letters make ordinary text of them.
    ProcessResult r = qel({"chat", model, "--seed", "3", "-n", "7"},
                          "hello\n/clear\n\n /exit\n/EXIT\n/exit\nafter\n");
    EXPECT_EQ(r.code, 0) << r.err;
    // "User: User: " marks /clear: it prints the next prompt with no Model line between. The empty
    // line that follows is sent as a turn and answered with "pieces of ".
    EXPECT_EQ(r.out,
              "Morvane chat (plugin runtime rec)\ncommands: /exit /quit, /clear\n"
              "User: \nModel: pieces of hello\n"
              "User: User: \nModel: pieces of \n"
              "User: \nModel: pieces of  /exit\n"
              "User: \nModel: pieces of /EXIT\n"
              "User: ");
    // How the answers come is said once, before the first turn.
    EXPECT_EQ(r.err, "[qel chat] streaming via rec (v2s)\n");
    EXPECT_TRUE(
        logged("configure size=56 temp=0.80 topk=40 topp=0.95 seed=3 max=7 stop=-1 "
               "flags=0 ctx=0 kv=0 system=(null)"))
        << calls();
    EXPECT_TRUE(logged("stream [hello] user_data=null"));
    // /clear resets the existing session instead of building a new one, hence one reset and still
    // one destroy.
    EXPECT_EQ(count("reset"), 1u);
    EXPECT_EQ(count("destroy"), 1u);
    EXPECT_EQ(calls().find("after"), std::string::npos) << "nothing is read after /exit";
    // The interrupt disposition is back to what it was once the answers are done.
    EXPECT_TRUE(logged("destroy sigint=default")) << calls();
}

TEST_F(ModelCommands, ChatEndOfInputAndLastLineWithoutNewline) {
    // The input ends without a newline and without /exit. "two" is still answered, and the end of
    // input closes the chat with exit code 0 and the handle destroyed.
    ProcessResult r = qel({"chat", model}, "one\ntwo");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(logged("stream [one] user_data=null"));
    EXPECT_TRUE(logged("stream [two] user_data=null"));
    EXPECT_EQ(count("destroy"), 1u);
}

TEST_F(ModelCommands, InterruptStopsOnlyTheCurrentAnswer) {
    env["QEL_REC_MODE"] = "interrupt";
    ProcessResult r = qel({"chat", model}, "first\nsecond\n");
    EXPECT_EQ(r.code, 0) << r.err;
    // Both answers stop after their first piece, "pieces ", and the chat then asks for the next
    // line. An interrupt ends neither the session nor the program, and the exit code stays 0.
    EXPECT_EQ(r.out,
              "Morvane chat (plugin runtime rec)\ncommands: /exit /quit, /clear\n"
              "User: \nModel: pieces \nUser: \nModel: pieces \nUser: \n");
    // Two stops for two answers show that the first interrupt was cleared before the second answer
    // began; a leftover one would have cut that answer before its first piece.
    EXPECT_EQ(count("stopped before piece 2"), 2u);
    EXPECT_TRUE(logged("destroy sigint=default"));
}

TEST_F(ModelCommands, ChatWithoutStreamingTable) {
    // Modes can be combined with commas. Here the streaming table is missing, which forces
    // chat_turn, and a turn fails as well.
    env["QEL_REC_MODE"] = "no-stream,turn-fail";
    ProcessResult r = qel({"chat", model}, "a\nb\nc\n");
    EXPECT_EQ(r.code, 1) << "a failed turn ends the chat, and the exit code says so";
    // The turn for "a" succeeds and the turn for "b" fails. No further "User: " follows, so "c" is
    // not taken up.
    EXPECT_EQ(r.out,
              "Morvane chat (plugin runtime rec)\ncommands: /exit /quit, /clear\n"
              "User: \nModel: reply to a\nUser: \nModel: \n");
    EXPECT_EQ(r.err,
              "[qel chat] runtime rec has no v2s - blocking chat_turn fallback\n"
              "qel chat: runtime 'rec' gave no answer and no reason\n");
    EXPECT_EQ(count("destroy"), 1u);

    // This replaces the earlier mode altogether, so the streaming table is back and the failure
    // now comes from the streaming call. The message is the same as on the blocking path.
    env["QEL_REC_MODE"] = "stream-fail";
    r = qel({"chat", model}, "a\nb\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("qel chat: runtime 'rec' gave no answer and no reason\n"),
              std::string::npos)
        << r.err;
}

// A reply is written whole, NUL bytes included, in run, run --chat and a blocking chat turn.
TEST_F(ModelCommands, RepliesAreWrittenWhole) {
    env["QEL_REC_MODE"] = "nul-reply";
    ProcessResult r = qel({"run", model, "-p", "hi"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The length has to be given, because a string built from the literal alone would end at the
    // NUL, after "echo:". It counts 5 characters, the NUL, "hi" and the newline: 9.
    EXPECT_EQ(r.out, std::string("echo:\0hi\n", 9));
    r = qel({"run", model, "-p", "hi", "--chat"});
    EXPECT_EQ(r.out, std::string("reply\0to hi\n", 12));
    env["QEL_REC_MODE"] = "nul-reply,no-stream";
    r = qel({"chat", model}, "a\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("Model: reply\0to a\nUser: ", 24)), std::string::npos);
}

// Command lines as typed: the "=value" forms, a missing prompt, words that are no option and
// options of another command. Whatever is refused runs nothing.
TEST_F(ModelCommands, CommandLines) {
    // Long and short spellings lead to the same settings: --context=64 gives the ctx=64 that -c
    // gives. The first row prints no [cfg] line because answer length and temperature are not
    // reported there, while context and system text are.
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string err;     // the whole of standard error
        std::string called;  // a line the runtime logged, for what runs
    } rows[] = {
        {{"run", model, "--prompt=hi", "-n=5", "--temp=0.5"},
         0,
         "[plugin-runtime] rec (recb)\n",
         "generate_ex size=56 temp=0.50 topk=40 topp=0.95 seed=42 max=5 stop=-1 flags=0 ctx=0 "
         "kv=0 system=(null)"},
        {{"run", model, "-p=hi", "--context=64", "--system=be brief"},
         0,
         "[plugin-runtime] rec (recb)\n[cfg] ctx=64 system=8 chars\n",
         "create " + model + " hint=[recb;ctx=64;]"},
        {{"run", model}, 2, "qel: run needs a prompt: -p TEXT or -f FILE\n", ""},
        {{"run", model, "-n", "5"}, 2, "qel: run needs a prompt: -p TEXT or -f FILE\n", ""},
        {{"run", model, "--prompt", "hi", "--bogus"}, 2, "qel: unknown option '--bogus'\n", ""},
        {{"run", model, "-p", "hi", "stray"}, 2, "qel: unknown option 'stray'\n", ""},
        {{"run", model, "-p", "hi", "--chat=1"},
         2,
         "qel: --chat takes no value (got '--chat=1')\n",
         ""},
        {{"run", model, "-p", "hi", "--tokens", "5"}, 2, "qel: run does not take --tokens\n", ""},
        {{"chat", model, "-p", "hi"}, 2, "qel: chat does not take -p\n", ""},
        {{"chat", model, "--runs=2"}, 2, "qel: chat does not take --runs\n", ""},
        {{"bench", model, "--chat"}, 2, "qel: bench does not take --chat\n", ""},
        {{"bench", model, "--temp=0"}, 2, "qel: bench does not take --temp\n", ""},
        // -n sets a chat's answer length too (512 tokens without it).
        {{"chat", model, "-n", "7"},
         0,
         "[qel chat] streaming via rec (v2s)\n",
         "configure size=56 temp=0.80 topk=40 topp=0.95 seed=42 max=7 stop=-1 flags=0 ctx=0 kv=0 "
         "system=(null)"},
    };
    for (const Row& r : rows) {
        fs::remove(log);
        // The input serves the chat row: its session is configured before the first line is read,
        // and /exit then ends it without a turn.
        ProcessResult p = qel(r.args, "/exit\n");
        std::string cmd;
        for (const std::string& a : r.args) cmd += a + " ";
        EXPECT_EQ(p.code, r.code) << cmd << "\n" << p.err;
        EXPECT_EQ(p.err, r.err) << cmd;
        // An empty log means that the refusal came before any probe, so a mistyped line fails
        // without a plug-in being asked about the model.
        if (r.called.empty())
            EXPECT_EQ(calls(), "") << cmd;
        else
            EXPECT_TRUE(logged(r.called)) << cmd << "\n" << calls();
    }
}

// What the chosen runtime's tables say it cannot do is refused before it is created, in one
// line naming the option and the runtime. The partial runtimes sample nothing and have no GPU.
TEST_F(ModelCommands, OptionsTheRuntimeCannotHonour) {
    // The file extension picks the runtime with the missing table entry. The file itself is not
    // created.
    const std::string part = dir.file("a.noconfig");
    // The same option can be refused or accepted by its value: "-cpu 0 2" asks for a split this
    // runtime cannot make, while "-cpu 0 all" asks for what it does anyway.
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string err;
    } rows[] = {
        {{"run", part, "-p", "hi", "--temp", "0"},
         2,
         "qel: runtime 'noconfig' does not take --temp (it has no sampling settings)\n"},
        {{"run", part, "-p", "hi", "--seed=3"},
         2,
         "qel: runtime 'noconfig' does not take --seed (it has no sampling settings)\n"},
        {{"run", part, "-p", "hi", "-g", "0", "2"},
         2,
         "qel: runtime 'noconfig' does not take -g (it places no layers on a GPU)\n"},
        {{"run", part, "-p", "hi", "-cpu", "0", "2"},
         2,
         "qel: runtime 'noconfig' does not take -cpu (it places no layers on a GPU)\n"},
        {{"run", part, "-p", "hi", "-cpu", "0", "all"},
         0,
         "[plugin-runtime] noconfig (cpu)\n[cfg] devices: cpu0=all\n"},
        {{"run", part, "-p", "hi", "--gpu"},
         2,
         "qel: runtime 'noconfig' does not take --gpu (no runtime runs " + part + " on a GPU)\n"},
        {{"run", part, "-p", "hi", "--cpu"},
         2,
         "qel: runtime 'noconfig' does not take --cpu (no runtime runs " + part +
             " on the processor)\n"},
        {{"bench", model, "--prefill", "8"},
         2,
         "qel: runtime 'rec' does not take --prefill (its benchmark has no such setting)\n"},
        {{"bench", model, "--perf"},
         2,
         "qel: runtime 'rec' does not take --perf (its benchmark has no such setting)\n"},
        {{"run", model, "-p", "hi", "--gpu", "--temp", "0", "-g", "0", "all"},
         0,
         "[plugin-runtime] rec (recb)\n[cfg] devices: gpu0=all\n"},
    };
    for (const Row& r : rows) {
        fs::remove(log);
        ProcessResult p = qel(r.args);
        std::string cmd;
        for (const std::string& a : r.args) cmd += a + " ";
        EXPECT_EQ(p.code, r.code) << cmd << "\n" << p.err;
        EXPECT_EQ(p.err, r.err) << cmd;
        // The log is not expected to be empty here, unlike in CommandLines: the refusal depends on
        // the chosen runtime's tables, and choosing one takes probes. What must be absent is a
        // create.
        if (r.code != 0) {
            EXPECT_EQ(calls().find("create"), std::string::npos) << cmd;
        }
    }
}

TEST_F(ModelCommands, Bench) {
    // The list gives the recorder's milliseconds per token, one value for each run. Tokens per
    // second are 1000 divided by it, so 30 gives 33.33. The mean is 60 / 3 = 20, and the middle of
    // the sorted 10, 20, 30 is 20 too.
    env["QEL_REC_BENCH"] = "30,10,20";
    ProcessResult r = qel({"bench", model, "--runs", "3", "--tokens", "50", "--warmup", "4"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "run 1: 30.00 ms/token (33.33 tok/s)\n"
              "run 2: 10.00 ms/token (100.00 tok/s)\n"
              "run 3: 20.00 ms/token (50.00 tok/s)\n"
              "mean 20.00 ms | p50 20.00 | min 10.00 | max 30.00 | 50.00 tok/s\n");
    EXPECT_TRUE(logged("bench size=20 tokens=50 warmup=4 max_new=256 flags=0 result_size=0"));
    EXPECT_EQ(count("destroy"), 1u);

    // With an even number of runs p50 is the upper of the two middle values, at index 4 / 2 = 2 of
    // the sorted list: 30 and not 25. The final rate comes from the mean, 1000 / 25 = 40.
    env["QEL_REC_BENCH"] = "10,20,30,40";
    r = qel({"bench", model, "--runs", "4"});
    EXPECT_NE(r.out.find("mean 25.00 ms | p50 30.00 | min 10.00 | max 40.00 | 40.00 tok/s\n"),
              std::string::npos)
        << r.out;

    // The "x" makes the second run fail. The third is not tried, the summary covers the one
    // finished run, and the exit code is still 0.
    env["QEL_REC_BENCH"] = "10,x,30";
    r = qel({"bench", model, "--runs", "3"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "run 1: 10.00 ms/token (100.00 tok/s)\n"
              "mean 10.00 ms | p50 10.00 | min 10.00 | max 10.00 | 100.00 tok/s\n");
    EXPECT_NE(r.err.find("qel bench: runtime 'rec' stopped the run and gave no reason\n"),
              std::string::npos)
        << r.err;

    fs::remove(log);
    // Zero runs is a valid request: the runtime is created and destroyed once, but no summary is
    // printed, as there are no values to average.
    r = qel({"bench", model, "--runs", "0"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count("bench size"), 0u);
    EXPECT_EQ(count("destroy"), 1u);
    // A negative count is refused before any plug-in is asked.
    fs::remove(log);
    r = qel({"bench", model, "--runs", "-1"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qel: --runs needs a whole number from 0 to 2147483647 (got '-1')\n");
    EXPECT_EQ(calls(), "");
}

TEST_F(ModelCommands, Convert) {
    std::string src = dir.file("model.recsrc"), dst = dir.file("out.qel");
    const std::string written = dir.file("written.qel");
    ASSERT_TRUE(qel::fixtures::writeMinimal(written).ok());
    // The recording importer takes its orders from the contents of the source file. This one tells
    // it to copy a valid container to the destination; later cases rewrite the same file with
    // other words.
    const std::string copy = "copy " + written;
    qel::fixtures::writeFile(src, std::vector<uint8_t>(copy.begin(), copy.end()));
    ProcessResult r = qel({"convert", src, dst, "ignored"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string want =
        "QEL2\n  importer : rec-imp (recfmt)\n  arch   : generic\n  output : " + dst +
        " (3.00 MB, 7 tensors) in ";
    // The line ends in the elapsed time, which differs from run to run, so the fixed beginning and
    // the final unit are checked apart. rfind with position 0 matches at the very start or not at
    // all.
    EXPECT_EQ(r.out.rfind(want, 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 3), " s\n");
    EXPECT_TRUE(logged("import " + src + " dst=" + dst + " size=56 err_size=512"));

    // An importer that reports success for a file the reader cannot open has failed.
    qel::fixtures::writeFile(src, {'o', 'k'});
    r = qel({"convert", src, dst});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel convert: " + dst + " does not open: QEL2: bad magic\n");
    EXPECT_EQ(r.out, "");
    // The first conversion left a valid container at this path, so its absence shows that a failed
    // conversion removes its output, even where a file stood before.
    EXPECT_FALSE(fs::exists(dst));

    qel::fixtures::writeFile(src, {'f', 'a', 'i', 'l'});
    r = qel({"convert", src, dst});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel convert: importer 'rec-imp' failed: recorder: bad source\n");
    const std::string silent = "fail-silent";
    // Failing without a message gives "(no detail)", so the line does not end in a bare colon.
    qel::fixtures::writeFile(src, std::vector<uint8_t>(silent.begin(), silent.end()));
    r = qel({"convert", src, dst});
    EXPECT_EQ(r.err, "qel convert: importer 'rec-imp' failed: (no detail)\n");
    // An importer that leaves its counters alone (here over a container already in place).
    fs::copy_file(written, dst, fs::copy_options::overwrite_existing);
    qel::fixtures::writeFile(src, {'q', 'u', 'i', 'e', 't'});
    r = qel({"convert", src, dst});
    // The size and tensor count come from the importer's counters and not from the output: a real
    // container lies at the destination, yet both print as zero.
    EXPECT_NE(r.out.find("(0.00 MB, 0 tensors)"), std::string::npos) << r.out;

    const std::string gguf = dir.file("model.gguf");
    // The source does not exist yet, and this is reported before the search for an importer. Once
    // the file is written below, the same command gets as far as finding that no importer takes
    // it.
    r = qel({"convert", gguf, dst});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel convert: cannot read '" + gguf + "': No such file or directory\n");
    qel::fixtures::writeFile(gguf, {'G', 'G', 'U', 'F'});
    r = qel({"convert", gguf, dst});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel convert: no importer plugin for '" + gguf + "' (qel importer list)\n");
    r = qel({"convert", src});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "usage: qel convert <model.gguf|model.safetensors|pytorch_model.bin|model_dir> "
              "<model.qel>\n");
}

TEST_F(ModelCommands, Tune) {
    // An empty out or logLine means that this part is not checked, not that it has to be empty.
    // The order of -cpu and --gpu matters: the later one decides force_cpu. A final --trainer with
    // no value is ignored and the default trainer runs.
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string out, logLine;
    } rows[] = {
        {{"m.qel", "d.txt", "o.qel"},
         0,
         "TUNED\n  trainer : rec-trn (lora)\n  output : o.qel (3 tensors)\n",
         "tune m.qel d.txt o.qel size=64 force_cpu=0"},
        {{"-cpu", "--gpu", "m.qel", "d", "o"}, 0, "", "tune m.qel d o size=64 force_cpu=0"},
        {{"--gpu", "-cpu", "m.qel", "d", "o"}, 0, "", "tune m.qel d o size=64 force_cpu=1"},
        {{"--trainer", "id-only", "m.qel", "d", "o"},
         0,
         "TUNED\n  trainer : id-only (?)\n  output : o (3 tensors)\n",
         "tune m.qel d o size=64 force_cpu=0"},
        {{"m.qel", "d", "o", "--trainer"}, 0, "", "tune m.qel d o size=64 force_cpu=0"},
        {{"--fast", "m.qel", "d", "o"}, 1, "", ""},  // the paths shift: --fast is the model
    };
    for (const Row& r : rows) {
        fs::remove(log);
        std::vector<std::string> a = {"tune"};
        a.insert(a.end(), r.args.begin(), r.args.end());
        ProcessResult p = qel(a);
        EXPECT_EQ(p.code, r.code) << a[1] << " " << p.err;
        if (!r.out.empty()) {
            EXPECT_EQ(p.out, r.out);
        }
        if (!r.logLine.empty()) {
            EXPECT_TRUE(logged(r.logLine)) << calls();
        }
    }
    // Runs the shifted row again for its message: "--fast" is taken as the model, so it is the
    // path that is reported as unreadable.
    ProcessResult p = qel({"tune", "--fast", "m.qel", "d", "o"});
    EXPECT_EQ(p.err, "qel tune: cannot read '--fast': No such file or directory\n");
    p = qel({"tune", "--trainer", "nope", "m.qel", "d", "o"});
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.err, "qel tune: no trainer 'nope' (qel trainer list)\n");
    // Two paths are one too few. Wrong usage exits with 2, while an unknown trainer, an unreadable
    // model and a failed run exit with 1.
    p = qel({"tune", "a", "b"});
    EXPECT_EQ(p.code, 2);
    EXPECT_EQ(p.err,
              "usage: qel tune [--trainer <id>] [-cpu] <model.qel> <data.txt> <out.qel>\n"
              "  -cpu  force CPU tuning (default: discrete GPU)\n");
    // With -cpu already given, the usage leaves out the line that explains it.
    p = qel({"tune", "-cpu", "a", "b"});
    EXPECT_EQ(p.code, 2);
    EXPECT_EQ(p.err, "usage: qel tune [--trainer <id>] [-cpu] <model.qel> <data.txt> <out.qel>\n");
    env["QEL_REC_MODE"] = "tune-fail";
    p = qel({"tune", "m.qel", "d", "o"});
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.err, "qel tune: trainer 'rec-trn' failed: recorder: cannot tune\n");
}

}  // namespace
