/*
 * Checks how the options of "qel run" are parsed and what is built from them. parse() puts three
 * fixed words before a test's arguments, runs parseFlags from index 3 and returns the success
 * flag, the options and the captured stderr. Table tests compare error messages whole, so
 * rewording one means changing it here as well. Other tests pass the parsed options on to
 * makeCreateHint and printRunCfg, or check system and prompt text read from files.
 */
#include "run_opts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "temp_dir.h"

namespace {

using qel::RunOpts;

struct Parsed {
    bool ok;
    RunOpts opts;
    std::string err;
};

// Takes the arguments by value because parseFlags wants writable char pointers, and these point
// into the local strings.
Parsed parse(std::vector<std::string> args) {
    // Has to come before the pointers are collected: inserting can move the strings and would
    // leave the pointers dangling.
    args.insert(args.begin(), {"qel", "run", "model.qel"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    Parsed p;
    ::testing::internal::CaptureStderr();
    // Index 3 is the first word after "qel run model.qel". Unlike the argv of main, this array has
    // no closing null, so argc alone marks its end.
    p.ok = qel::parseFlags(int(argv.size()), argv.data(), 3, p.opts);
    p.err = ::testing::internal::GetCapturedStderr();
    return p;
}

TEST(RunOpts, Defaults) {
    RunOpts o;
    EXPECT_FLOAT_EQ(o.temp, 0.8f);
    EXPECT_EQ(o.topK, 40);
    EXPECT_FLOAT_EQ(o.topP, 0.95f);
    EXPECT_EQ(o.seed, 42u);
    EXPECT_EQ(o.maxNew, 256);
    EXPECT_EQ(o.warmup, 10);
    EXPECT_EQ(o.tokens, 100);
    EXPECT_EQ(o.runs, 1);
    EXPECT_EQ(o.ctx, 8192u);
    EXPECT_EQ(o.kv, "f16");
    // Defaults are not written out: with nothing set explicitly the hint is the bare backend name,
    // without a semicolon.
    EXPECT_EQ(qel::makeCreateHint("cpu", o), "cpu");
    EXPECT_EQ(qel::makeCreateHint(nullptr, o), "");
    // A thread count the program hands on is the last item.
    EXPECT_EQ(qel::makeCreateHint("cpu", o, 4), "cpu;threads=4;");
    // The flag decides whether ctx appears, not the value; the default of 8192 stayed out of the
    // hints above.
    o.ctxSet = true;
    o.ctx = 64;
    EXPECT_EQ(qel::makeCreateHint("cpu", o, 3), "cpu;ctx=64;threads=3;");
    // A thread count of 0 is left out, the same as passing none.
    EXPECT_EQ(qel::makeCreateHint("cpu", o, 0), "cpu;ctx=64;");
}

// Each row must be refused with exactly this text. "-g 0" lacks its second value, so it counts as
// missing. The context option is reported as -context even when typed as -c. 3000000000 is above
// the int limit of 2147483647 and must be refused, not wrapped. Two plain counts for cpu and gpu
// are refused because one side has to take 'all', and 'all' has to come last.
TEST(RunOpts, OptionErrors) {
    struct Row {
        std::vector<std::string> args;
        const char* err;
    } rows[] = {
        {{"--temp"}, "qel: missing value for --temp\n"},
        {{"-g", "0"}, "qel: missing value for -g\n"},
        {{"-cpu"}, "qel: missing value for -cpu\n"},
        {{"-c", "0"}, "qel: -context needs a positive token count\n"},
        {{"-context", "-5"}, "qel: -context needs a positive token count\n"},
        {{"-kv", "F16"}, "qel: -kv value must be f16, q8_0 or q4_0 (got 'F16')\n"},
        {{"-g", "-1", "4"}, "qel: -g needs a non-negative device index\n"},
        {{"-gpu", "0", "0"}, "qel: -gpu layer count must be a positive number or 'all'\n"},
        {{"-gpu", "0", "4x"}, "qel: -gpu layer count must be a positive number or 'all'\n"},
        {{"-cpu", "-2", "4"}, "qel: -cpu needs a non-negative device index\n"},
        {{"-cpu", "0", ""}, "qel: -cpu layer count must be a positive number or 'all'\n"},
        {{"-g", "0", "20", "-cpu", "0", "10"},
         "qel: give one side 'all' when assigning both cpu and gpu layers (e.g. -g 0 20 -cpu 0 "
         "all)\n"},
        {{"-cpu", "0", "all", "-g", "0", "20"},
         "qel: 'all' may appear only once and must be the last device spec\n"},
        {{"-g", "0", "10", "-g", "1", "10"},
         "qel: multiple specs for the same device kind - combine them or use 'all' once\n"},
        // Numbers are read whole and checked against what the option accepts.
        {{"-n", "abc"}, "qel: -n needs a whole number from 1 to 2147483647 (got 'abc')\n"},
        {{"-n", "-5"}, "qel: -n needs a whole number from 1 to 2147483647 (got '-5')\n"},
        {{"-n", "0"}, "qel: -n needs a whole number from 1 to 2147483647 (got '0')\n"},
        {{"--max-new", "12abc"},
         "qel: --max-new needs a whole number from 1 to 2147483647 (got '12abc')\n"},
        {{"-n", "3000000000"},
         "qel: -n needs a whole number from 1 to 2147483647 (got '3000000000')\n"},
        {{"-n", " 5"}, "qel: -n needs a whole number from 1 to 2147483647 (got ' 5')\n"},
        {{"--tokens", "abc"},
         "qel: --tokens needs a whole number from 1 to 2147483647 (got 'abc')\n"},
        {{"--tokens", "1x"},
         "qel: --tokens needs a whole number from 1 to 2147483647 (got '1x')\n"},
        {{"--runs", "-1"}, "qel: --runs needs a whole number from 0 to 2147483647 (got '-1')\n"},
        {{"--warmup", ""}, "qel: --warmup needs a whole number from 0 to 2147483647 (got '')\n"},
        {{"--prefill", "1.5"},
         "qel: --prefill needs a whole number from 0 to 2147483647 (got '1.5')\n"},
        {{"--top-k", "-1"}, "qel: --top-k needs a whole number from 1 to 2147483647 (got '-1')\n"},
        {{"--temp", "abc"}, "qel: --temp needs a number of at least 0, such as 0.7 (got 'abc')\n"},
        {{"--temp", "nan"}, "qel: --temp needs a number of at least 0, such as 0.7 (got 'nan')\n"},
        {{"--temp", "inf"}, "qel: --temp needs a number of at least 0, such as 0.7 (got 'inf')\n"},
        {{"--temp", "-0.5"},
         "qel: --temp needs a number of at least 0, such as 0.7 (got '-0.5')\n"},
        {{"--temp", "0.7x"},
         "qel: --temp needs a number of at least 0, such as 0.7 (got '0.7x')\n"},
        {{"--top-p", "2"},
         "qel: --top-p needs a number above 0 and at most 1, such as 0.9 (got '2')\n"},
        {{"--top-p", "0"},
         "qel: --top-p needs a number above 0 and at most 1, such as 0.9 (got '0')\n"},
        {{"--seed", "abc"},
         "qel: --seed needs a whole number from 0 to 18446744073709551615 (got 'abc')\n"},
        {{"--seed", "18446744073709551616"},
         "qel: --seed needs a whole number from 0 to 18446744073709551615 (got "
         "'18446744073709551616')\n"},
        {{"-c", "abc"}, "qel: -context needs a positive token count\n"},
        {{"-c", "4096x"}, "qel: -context needs a positive token count\n"},
        {{"-g", "x", "4"}, "qel: -g needs a non-negative device index\n"},
        {{"-f", "/no/such/prompt.txt"},
         "qel: cannot read prompt file '/no/such/prompt.txt': No such file or directory\n"},
        // Unknown words are refused, and "=value" only where one value is taken.
        {{"hello"}, "qel: unknown option 'hello'\n"},
        {{"--prompts=x"}, "qel: unknown option '--prompts=x'\n"},
        {{"--chat=yes"}, "qel: --chat takes no value (got '--chat=yes')\n"},
        {{"-g=0", "4"}, "qel: -g takes two values: -g ID LAYERS (got '-g=0')\n"},
        {{"--temp=abc"}, "qel: --temp needs a number of at least 0, such as 0.7 (got 'abc')\n"},
        {{"-n="}, "qel: -n needs a whole number from 1 to 2147483647 (got '')\n"},
    };
    for (const Row& r : rows) {
        Parsed p = parse(r.args);
        // The expected message is printed on failure, as it is what identifies the row.
        EXPECT_FALSE(p.ok) << r.err;
        EXPECT_EQ(p.err, r.err);
    }
}

// Hint items come in a fixed order: backend, ctx, kv, plan. When no 'all' is given, the plan is
// completed with the other kind of device under the same index: "-g 0 20" becomes g0:20,c0:all and
// "-cpu 2 8" becomes c2:8,g2:all. Sampling options and the system prompt do not enter the hint.
// 'ALL' is accepted in any case, although the kv type 'F16' is refused.
TEST(RunOpts, ValuesAndHints) {
    struct Row {
        std::vector<std::string> args;
        // May be null, in which case the hint starts with the semicolon before its first item.
        const char* backend;
        std::string hint;
    } rows[] = {
        {{}, "cpu", "cpu"},
        {{"-c", "4096"}, "cpu", "cpu;ctx=4096;"},
        {{"-c", "4096", "-kv", "q8_0", "-g", "0", "20"},
         "vulkan",
         "vulkan;ctx=4096;kv=q8_0;plan=g0:20,c0:all;"},
        {{"-g", "0", "all"}, nullptr, ";plan=g0:all;"},
        {{"-v", "q4_0"}, "cpu", "cpu;kv=q4_0;"},
        {{"-cpu", "2", "8"}, "x", "x;plan=c2:8,g2:all;"},
        {{"-g", "0", "20", "-cpu", "0", "all"}, "x", "x;plan=g0:20,c0:all;"},
        {{"-g", "1", "ALL"}, "x", "x;plan=g1:all;"},
        {{"-s", "be brief", "--temp", "0.5", "--seed", "7", "--top-k", "5"}, "cpu", "cpu"},
        {{"-c=4096", "--kv=q8_0"}, "cpu", "cpu;ctx=4096;kv=q8_0;"},
    };
    for (const Row& r : rows) {
        Parsed p = parse(r.args);
        ASSERT_TRUE(p.ok) << p.err;
        EXPECT_EQ(qel::makeCreateHint(r.backend, p.opts), r.hint);
    }

    // --cpu is a plain switch that sets useCpu, separate from -cpu, which takes a device index and
    // a layer count.
    Parsed p = parse({"-n", "64", "--top-p", "0.5", "--seed", "-1", "--runs", "3", "--warmup", "2",
                      "--tokens", "9", "--chat", "-p", "-x", "--cpu"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.opts.maxNew, 64);
    EXPECT_FLOAT_EQ(p.opts.topP, 0.5f);
    EXPECT_EQ(p.opts.seed, ~0ull) << "a leading minus wraps";
    EXPECT_EQ(p.opts.runs, 3);
    EXPECT_EQ(p.opts.warmup, 2);
    EXPECT_EQ(p.opts.tokens, 9);
    EXPECT_TRUE(p.opts.chat);
    EXPECT_TRUE(p.opts.useCpu);
    EXPECT_EQ(p.opts.prompt, "-x") << "a value may begin with a dash";

    EXPECT_EQ(parse({"-n", "5", "-n", "6"}).opts.maxNew, 6) << "the later occurrence wins";
    // "--name=value" is "--name value": the value is what follows the first '='.
    Parsed eq = parse({"--prompt=a=b", "-n=7", "--seed=-1", "-s=", "--gpu"});
    ASSERT_TRUE(eq.ok) << eq.err;
    EXPECT_EQ(eq.opts.prompt, "a=b");
    EXPECT_EQ(eq.opts.maxNew, 7);
    EXPECT_EQ(eq.opts.seed, ~0ull);
    // An empty value still counts as given, so the flag is needed to tell an empty system prompt
    // from none.
    EXPECT_TRUE(eq.opts.systemSet);
    EXPECT_EQ(eq.opts.system, "");
    EXPECT_TRUE(eq.opts.useGpu);
    // Names are recorded as typed and in order, without their values; "-s" is not turned into a
    // longer spelling.
    EXPECT_EQ(eq.opts.given, (std::vector<std::string>{"--prompt", "-n", "--seed", "-s", "--gpu"}));
    // The edges of what each option accepts.
    Parsed edges = parse({"--temp", "0", "--top-p", "1", "--top-k", "2147483647", "--runs", "0",
                          "--warmup", "0", "--seed", "18446744073709551615", "-n", "+3"});
    ASSERT_TRUE(edges.ok) << edges.err;
    // Zero is within range for --temp, while --top-p must be above 0 and takes 1 as its upper end.
    EXPECT_FLOAT_EQ(edges.opts.temp, 0.0f);
    EXPECT_FLOAT_EQ(edges.opts.topP, 1.0f);
    EXPECT_EQ(edges.opts.topK, 2147483647);
    EXPECT_EQ(edges.opts.runs, 0);
    EXPECT_EQ(edges.opts.warmup, 0);
    EXPECT_EQ(edges.opts.seed, ~0ull);
    // A leading plus is accepted, unlike the leading space in " 5", which OptionErrors expects to
    // be refused.
    EXPECT_EQ(edges.opts.maxNew, 3);
}

TEST(RunOpts, DiagnosticLine) {
    Parsed none = parse({});
    ::testing::internal::CaptureStderr();
    // With no option given the line is left out entirely, not printed with defaults.
    qel::printRunCfg(none.opts);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // The system prompt is reported by length, 16 characters here, and not by its text. "cpu0=all"
    // was not typed; it is the completion that the device plan gets.
    Parsed p = parse({"-c", "4096", "-kv", "q8_0", "-g", "0", "20", "-s", "sixteen chars!!!"});
    ASSERT_TRUE(p.ok);
    ::testing::internal::CaptureStderr();
    qel::printRunCfg(p.opts);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[cfg] ctx=4096 kv=q8_0 devices: gpu0=20 cpu0=all system=16 chars\n");
}

// systemFromArg takes its argument as a path if that can be read, and otherwise as the prompt text
// itself.
TEST(RunOpts, SystemPromptFromFile) {
    qel::testing::TempDir dir;
    std::string f = dir.file("sys.txt");
    // writeFile wants bytes, so the text is copied into a byte vector.
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    ASSERT_TRUE(qel::fixtures::writeFile(f, bytes("be kind\r\n\r\n")));
    EXPECT_EQ(qel::systemFromArg(f.c_str()), "be kind");
    // All trailing line ends go, here "\n\r\n", but the space before them, the leading space and
    // the inner newline stay.
    ASSERT_TRUE(qel::fixtures::writeFile(f, bytes(" a\nb \n\r\n")));
    EXPECT_EQ(qel::systemFromArg(f.c_str()), " a\nb ");
    ASSERT_TRUE(qel::fixtures::writeFile(f, {}));
    EXPECT_EQ(qel::systemFromArg(f.c_str()), "");
    // 2 MiB is cut to the first 1 MiB (1048576 bytes) without an error, whereas -f refuses a file
    // that is too large.
    std::vector<uint8_t> big(2 << 20, 'z');
    ASSERT_TRUE(qel::fixtures::writeFile(f, big));
    EXPECT_EQ(qel::systemFromArg(f.c_str()).size(), 1u << 20);
    // A path that does not exist comes back unchanged, as prompt text.
    EXPECT_EQ(qel::systemFromArg(dir.file("absent").c_str()), dir.file("absent"));

    // An empty file still counts as a given system prompt.
    ASSERT_TRUE(qel::fixtures::writeFile(f, {}));
    Parsed p = parse({"-system", f});
    ::testing::internal::CaptureStderr();
    qel::printRunCfg(p.opts);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[cfg] system=0 chars\n");
}

// -f reads the prompt from a file; between -p and -f the later one wins.
TEST(RunOpts, PromptFromFile) {
    qel::testing::TempDir dir;
    const std::string f = dir.file("prompt.txt");
    // The two newlines at the end are dropped on reading, the one in the middle is kept.
    const std::string text = "Once upon a time,\nthere was\n\n";
    ASSERT_TRUE(qel::fixtures::writeFile(f, std::vector<uint8_t>(text.begin(), text.end())));
    struct Row {
        std::vector<std::string> args;
        std::string prompt;
    } rows[] = {
        {{"-f", f}, "Once upon a time,\nthere was"},
        {{"-p", "typed", "-f", f}, "Once upon a time,\nthere was"},
        {{"-f", f, "-p", "typed"}, "typed"},
    };
    for (const Row& r : rows) {
        Parsed p = parse(r.args);
        ASSERT_TRUE(p.ok) << p.err;
        EXPECT_EQ(p.opts.prompt, r.prompt) << r.args[0];
        // promptFile keeps the path even when a later -p supplies the text, so it does not tell
        // where the prompt came from.
        EXPECT_EQ(p.opts.promptFile, f);
    }
    // One byte above the limit, 1048577 in all, which is enough to be refused.
    ASSERT_TRUE(qel::fixtures::writeFile(f, std::vector<uint8_t>((1 << 20) + 1, 'a')));
    Parsed big = parse({"-f", f});
    EXPECT_FALSE(big.ok);
    EXPECT_EQ(big.err, "qel: cannot read prompt file '" + f + "': larger than 1 MiB\n");
    // A folder must be reported with the system's own error text, not read as an empty prompt.
    Parsed folder = parse({"-f", dir.path()});
    EXPECT_FALSE(folder.ok);
    EXPECT_EQ(folder.err, "qel: cannot read prompt file '" + dir.path() + "': Is a directory\n");
}

}  // namespace
