// The inspection commands of the qel program: per-kind listings, info and probes, back-end
// devices, loaded plug-ins, ls, info through a container-format plug-in, and type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures.h"
#include "listing_commands.h"
#include "process.h"
#include "qor/container/qel2_writer.h"
#include "temp_dir.h"
#include "vulkan_child.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::ProcessResult;

// Left-aligned in a column of `w` characters.
std::string pad(const std::string& s, size_t w) {
    // A text of w characters or more comes back whole, not cut, and the same test keeps w -
    // s.size() from wrapping round. pad("kinds-rt", 20) adds 12 spaces.
    return s.size() >= w ? s : s + std::string(w - s.size(), ' ');
}

// Runs the program as a child process with a temporary directory as its home and plug-in path. A
// test on this class starts without plug-ins and links in the ones it needs.
class Inspect : public ::testing::Test {
  protected:
    // Must stay the first member: the strings below call dir.file() in their initialisers, and
    // members are initialised in the order of declaration.
    qel::testing::TempDir dir;  // plug-in directory and home
    std::string pluginDir = dir.file("plugins");
    // The plug-in's init function appends to this file, so its existence shows that a child
    // process loaded plug-ins.
    std::string mark = dir.file("init.mark");
    // Nothing creates this file. Naming it as the driver list keeps the Vulkan part of the output
    // independent of the drivers on the host.
    std::string icd = dir.file("no-such-icd.json");  // no Vulkan driver

    void SetUp() override { fs::create_directories(pluginDir); }

    void addPlugin(const std::string& file) {
        // The program finds the library under pluginDir, which is therefore the path that plugin
        // info prints. create_symlink throws if the link is already there, so a test adds each
        // file once.
        fs::create_symlink(std::string(QEL_TEST_PLUGIN_DIR) + "/" + file, pluginDir + "/" + file);
    }
    ProcessResult qel(std::vector<std::string> args) {
        // args is a copy, so putting the program in front as the first argument leaves the
        // caller's list as it was; expect() still prints that list without the program path.
        args.insert(args.begin(), QEL_EXE);
        return qel::testing::runProcess(args, {{"QEL_PLUGIN_PATH", pluginDir},
                                               {"HOME", dir.path()},
                                               {"QEL_TEST_INIT_MARK", mark},
                                               {"VK_ICD_FILENAMES", icd}});
    }
    // Whether the last commands loaded the plug-ins; clears the record.
    bool loadedSinceLastAsk() {
        // The answer covers all commands since the previous call. A test that wants to judge a
        // single command has to ask before it as well, or be sure that no earlier command left the
        // mark.
        bool loaded = fs::exists(mark);
        fs::remove(mark);
        return loaded;
    }
    void expect(const std::vector<std::string>& args, const std::string& out,
                const std::string& err, int code) {
        // The output, the error text and the exit code are compared exactly. EXPECT and not ASSERT
        // is used, so a wrong command reports all its differences and the remaining rows of a
        // table still run; cmd tells which row it was.
        ProcessResult p = qel(args);
        std::string cmd;
        for (const std::string& a : args) cmd += a + " ";
        EXPECT_EQ(p.out, out) << cmd;
        EXPECT_EQ(p.err, err) << cmd;
        EXPECT_EQ(p.code, code) << cmd;
    }
};

class WithKinds : public Inspect {
  protected:
    void SetUp() override {
        // The base goes first because it creates the directory that addPlugin links into.
        Inspect::SetUp();
        addPlugin("libqel_kinds.so");
    }
};

// ---- listings ----

const std::string kRuntimes = "RUNTIMES (2 loaded):\n  " + pad("kinds-rt", 20) + " " +
                              pad("Kinds runtime", 32) + " ABI 1 caps=0x41\n  " + pad("", 20) +
                              " " + pad("", 32) + " ABI 1 caps=0x0\n";

// The "v" belongs to the row and not to the version, so a back end with a null version is expected
// as "v?" and its caller passes "?".
std::string backendRow(const char* id, const char* name, const char* version) {
    return "  " + pad(id, 16) + " " + pad(name, 28) + " ABI 1 v" + version + "\n";
}

// A kind's rows appear in the order of its descriptor array. The table then runs several spellings
// against one text: singular or plural, with or without "list", and with extra words that are
// ignored.
TEST_F(WithKinds, ListsOfEveryKind) {
    const std::string backends =
        "BACKENDS (7 loaded):\n" + backendRow("kinds-gpu", "Kinds GPU", "2.1") +
        backendRow("kinds-vk", "Pretend Vulkan", "0.1") +
        backendRow("kinds-empty", "No devices", "?") +
        backendRow("kinds-noenum", "Cannot enumerate", "1") +
        backendRow("kinds-nocount", "Count fails", "1") +
        backendRow("kinds-nofill", "Fill fails", "1") + backendRow("kinds-grow", "Grows", "1");
    const std::string execs = "EXECUTIONS (1 loaded):\n  " + pad("kinds-exec", 16) + " " +
                              pad("Kinds execution", 28) + " ABI 1 caps=0x10\n";
    // The widths are minimums and differ between kinds. "kinds-imp2" has exactly 10 characters, so
    // its column gets no padding and is followed by the single separating space.
    const std::string importers = "IMPORTERS (2 loaded):\n  " + pad("kinds-imp", 10) + " " +
                                  pad("Kinds importer", 34) + " caps=0x8 ext=kin,kdz\n  " +
                                  pad("kinds-imp2", 10) + " " + pad("Second importer", 34) +
                                  " caps=0x0 ext=\n";
    const std::string trainers = "TRAINERS (1 loaded):\n  " + pad("kinds-tr", 10) + " " +
                                 pad("Kinds trainer", 44) + " ABI 1 caps=0x20\n";
    const std::string tokenizers =
        "TOKENIZERS (2 loaded):\n  " + pad("kinds-tok", 10) + " " + pad("Kinds tokenizer", 44) +
        " ABI 1 caps=0x40 format=kinds-blob\n  " + pad("kinds-tok2", 10) + " " +
        pad("No format", 44) + " ABI 1 caps=0x0 format=\n";
    const std::string samplers = "SAMPLERS (1 loaded):\n  " + pad("kinds-smp", 10) + " " +
                                 pad("Kinds sampler", 52) + " ABI 1 caps=0x80\n";
    struct Row {
        std::vector<std::string> args;
        // Refers to the texts built above, which several rows share, so those have to be declared
        // before the table.
        const std::string& out;
    } rows[] = {
        {{"runtime"}, kRuntimes},
        {{"runtime", "list"}, kRuntimes},
        {{"runtime", "list", "more", "words"}, kRuntimes},
        {{"backend", "list"}, backends},
        {{"execution"}, execs},
        {{"executions", "list"}, execs},
        {{"importer", "list"}, importers},
        {{"importers"}, importers},
        {{"trainer", "list"}, trainers},
        {{"trainers"}, trainers},
        {{"tokenizer", "list"}, tokenizers},
        {{"tokenizers"}, tokenizers},
        {{"sampler", "list"}, samplers},
        {{"samplers"}, samplers},
    };
    for (const Row& r : rows) expect(r.args, r.out, "", 0);
    // Asked once after the loop, so it proves that at least one of the commands loaded the
    // plug-ins, not that each did.
    EXPECT_TRUE(loadedSinceLastAsk());
}

// The plug-in directory is empty here, so nothing is registered. An empty list is a success with
// "(none)", not an error.
TEST_F(Inspect, EmptyRegistries) {
    struct Row {
        const char* word;
        const char* header;
    } rows[] = {
        {"runtime", "RUNTIMES"},   {"backend", "BACKENDS"}, {"execution", "EXECUTIONS"},
        {"importer", "IMPORTERS"}, {"trainer", "TRAINERS"}, {"tokenizer", "TOKENIZERS"},
        {"sampler", "SAMPLERS"},
    };
    for (const Row& r : rows)
        expect({r.word}, std::string(r.header) + " (0 loaded):\n  (none)\n", "", 0);
}

// Null texts come out differently by field: a null version is shown as "?", while null extensions
// and a null format leave the line ending in the blank after the colon. The row with "extra" shows
// that words after the id are ignored.
TEST_F(WithKinds, InfoOfEveryKind) {
    struct Row {
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {{"runtime", "info", "kinds-rt"},
         "id: kinds-rt\nname: Kinds runtime\nabi: 1\ncapabilities: 0x41\n"},
        {{"backend", "info", "kinds-gpu"},
         "id: kinds-gpu\nname: Kinds GPU\nversion: 2.1\nabi: 1\ncapabilities: 0x6\n"},
        {{"backend", "info", "kinds-empty"},
         "id: kinds-empty\nname: No devices\nversion: ?\nabi: 1\ncapabilities: 0x4\n"},
        {{"executions", "info", "kinds-exec", "extra"},
         "id: kinds-exec\nname: Kinds execution\nabi: 1\ncapabilities: 0x10\n"},
        {{"importer", "info", "kinds-imp"},
         "id: kinds-imp\nname: Kinds importer\nabi: 1\ncapabilities: 0x8\nextensions: kin,kdz\n"},
        {{"importer", "info", "kinds-imp2"},
         "id: kinds-imp2\nname: Second importer\nabi: 1\ncapabilities: 0x0\nextensions: \n"},
        {{"trainer", "info", "kinds-tr"},
         "id: kinds-tr\nname: Kinds trainer\nabi: 1\ncapabilities: 0x20\n"},
        {{"tokenizer", "info", "kinds-tok"},
         "id: kinds-tok\nname: Kinds tokenizer\nabi: 1\ncapabilities: 0x40\nformat: kinds-blob\n"},
        {{"tokenizers", "info", "kinds-tok2"},
         "id: kinds-tok2\nname: No format\nabi: 1\ncapabilities: 0x0\nformat: \n"},
        {{"sampler", "info", "kinds-smp"},
         "id: kinds-smp\nname: Kinds sampler\nabi: 1\ncapabilities: 0x80\n"},
    };
    for (const Row& r : rows) expect(r.args, r.out, "", 0);
}

// Exit code 1 means a well-formed command that found nothing, 2 a command line that was not
// understood. Plural command words are accepted, but the messages use the singular, hence the
// separate fields.
TEST_F(WithKinds, NotFoundAndUsages) {
    struct Kind {
        const char* word;    // command word
        const char* single;  // word in the messages
        const char* usage;
        const char* foreign;  // a sub-command of another kind
    } kinds[] = {
        {"runtime", "runtime", "usage: qel runtime list | info <id> | probe <model>\n", "devices"},
        {"backend", "backend", "usage: qel backend list | info <id> | devices <id>\n", "probe"},
        {"executions", "execution", "usage: qel execution list | info <id>\n", "probe"},
        {"importer", "importer", "usage: qel importer list | info <id> | probe <path>\n",
         "devices"},
        {"trainers", "trainer", "usage: qel trainer list | info <id> | probe <model.qel>\n",
         "devices"},
        {"tokenizer", "tokenizer", "usage: qel tokenizer list | info <id>\n", "probe"},
        {"samplers", "sampler", "usage: qel sampler list | info <id>\n", "probe"},
    };
    for (const Kind& k : kinds) {
        const std::string single = k.single;
        // "kinds" is the name of the plug-in and the beginning of the ids, but not an id itself,
        // so neither a plug-in name nor a prefix may match.
        expect({k.word, "info", "kinds"}, "", "qel: " + single + " 'kinds' not found\n", 1);
        expect({k.word, "info"}, "", "usage: qel " + single + " info <id>\n", 2);
        expect({k.word, "bogus"}, "", k.usage, 2);
        // A sub-command that another kind does have must bring the usage text even with an
        // argument. The capital letter in the next line shows that sub-commands are matched with
        // case.
        expect({k.word, k.foreign, "x"}, "", k.usage, 2);
        expect({k.word, "List"}, "", k.usage, 2);
    }
}

TEST_F(WithKinds, Probes) {
    // These are names only; no file is written, since the probes of the kinds plug-in look at the
    // ending and never open the path.
    const std::string model = dir.file("m.qel"), bare = dir.file("m.bare.qel");
    struct Row {
        std::vector<std::string> args;
        std::string out, err;
        int code;
    } rows[] = {
        {{"runtime", "probe", model},
         "runtime: kinds-rt\nconfidence: 7\narchitecture: llama\nbackend: cpu\n"
         "reason: kinds: .qel file\n",
         "",
         0},
        {{"runtime", "probe", bare},
         "runtime: kinds-rt\nconfidence: 7\narchitecture: \nbackend: \nreason: \n",
         "",
         0},
        {{"runtime", "probe", "a.txt"}, "", "runtime unavailable for a.txt\n", 1},
        {{"runtime", "probe"}, "", "usage: qel runtime probe <model.qel>\n", 2},
        {{"importer", "probe", "w.kin"},
         "importer: kinds-imp\nconfidence: 5\nformat: kin\narchitecture: toy\n"
         "reason: kinds: .kin file\n",
         "",
         0},
        {{"importers", "probe", "w.qel"}, "", "no importer for w.qel\n", 1},
        {{"importer", "probe"}, "", "usage: qel importer probe <path>\n", 2},
        {{"trainer", "probe", model},
         "trainer: kinds-tr\nconfidence: 4\nkind: lora\nreason: kinds trainer\n",
         "",
         0},
        {{"trainer", "probe", "w.kin"}, "", "no trainer for w.kin\n", 1},
        {{"trainer", "probe"}, "", "usage: qel trainer probe <model.qel>\n", 2},
    };
    for (const Row& r : rows) expect(r.args, r.out, r.err, r.code);
}

// The codes in the messages tell the failures apart: rc=0 is a count that succeeded with no
// device, rc=3 is the QEL_UNSUPPORTED of the count, and rc=6 is the QEL_IO_ERROR of the filling
// pass. A null enumerate function is caught before any call and has a message of its own.
TEST_F(WithKinds, BackendDevices) {
    struct Row {
        std::vector<std::string> args;
        std::string out, err;
        int code;
    } rows[] = {
        {{"backend", "devices", "kinds-gpu"},
         "0: id=kg0 name=Kinds Alpha api=1.3 memory=8589934592 caps=0x3\n"
         "1: id=kg1 name=Kinds Beta api=1.2 memory=1073741824 caps=0x1\n",
         "",
         0},
        // Bit 0 keeps a back end out of ls devices only.
        {{"backend", "devices", "kinds-vk"},
         "0: id=vk0 name=Pretend Vulkan api=1.0 memory=0 caps=0x0\n",
         "",
         0},
        // A back end that claims more devices than it was given room for.
        {{"backend", "devices", "kinds-grow"},
         "5: id= name=Kinds Grow api=2.0 memory=4096 caps=0x0\n",
         "",
         0},
        {{"backend", "devices", "kinds-empty"}, "", "qel: no devices (rc=0)\n", 1},
        {{"backend", "devices", "kinds-nocount"}, "", "qel: no devices (rc=3)\n", 1},
        {{"backend", "devices", "kinds-nofill"}, "", "qel: enumerate failed (rc=6)\n", 1},
        {{"backend", "devices", "kinds-noenum"},
         "",
         "qel: backend 'kinds-noenum' cannot enumerate\n",
         1},
        {{"backend", "devices", "nope"}, "", "qel: backend 'nope' not found\n", 1},
        {{"backend", "devices"}, "", "usage: qel backend devices <id>\n", 2},
    };
    for (const Row& r : rows) expect(r.args, r.out, r.err, r.code);
}

// ---- loaded plug-ins ----

TEST_F(WithKinds, Plugins) {
    // With the second plug-in the list has two blocks, each followed by its commands. The command
    // with null name and help still gets a line, with nothing on either side of the dash.
    addPlugin("qel_command.so");
    const std::string list = "QEL plugins (2 loaded):\n  " + pad("kinds", 16) +
                             " v7  ABI 1  caps=0x2a  one descriptor of every kind\n"
                             "      command: kinds-hello - says hello\n"
                             "      command:  - \n  " +
                             pad("commands", 16) +
                             " v1  ABI 1  caps=0x0  test commands\n"
                             "      command: hello - prints its arguments\n"
                             "      command: no-exec - has no execute function\n"
                             "      command: not-found - answers not found\n"
                             "      command: tune - shadowed by the built-in command\n";
    // The usage text offers -a after "ls" only, so "plugins -a" is refused with it just like an
    // unknown word.
    const char* usage =
        "usage: qel plugins | qel plugin list | qel plugin ls [-a] | qel plugin info <name>\n";
    struct Row {
        std::vector<std::string> args;
        std::string out, err;
        int code;
    } rows[] = {
        {{"plugins"}, list, "", 0},
        {{"plugin"}, list, "", 0},
        {{"plugin", "list", "x"}, list, "", 0},
        {{"plugins", "list"}, list, "", 0},
        {{"plugin", "info", "kinds"},
         "name: kinds\nversion: 7\nabi: 1\ndescription: one descriptor of every kind\npath: " +
             pluginDir + "/libqel_kinds.so\n",
         "",
         0},
        {{"plugins", "info", "commands"},
         "name: commands\nversion: 1\nabi: 1\ndescription: test commands\npath: " + pluginDir +
             "/qel_command.so\n",
         "",
         0},
        {{"plugin", "info", "Kinds"}, "", "qel: plugin 'Kinds' not loaded\n", 1},
        {{"plugin", "info"}, "", "usage: qel plugin info <name>\n", 2},
        {{"plugin", "bogus"}, "", usage, 2},
        {{"plugins", "-a"}, "", usage, 2},
    };
    for (const Row& r : rows) expect(r.args, r.out, r.err, r.code);
}

TEST_F(Inspect, NoPluginLoaded) {
    expect({"plugins"}, "QEL plugins (0 loaded):\n  (none)\n", "", 0);
}

TEST_F(WithKinds, InstalledListingHandOver) {
    // All three forms hand the same argument vector positions to the installed-package
    // listing; only the plugins/plugin forms load the plug-ins first.
    struct Row {
        std::vector<std::string> args;
        // Whether this form initialises the plug-ins before it prints.
        bool loads;
        // Whether -a is given; also used as the index into listing, 0 without and 1 with.
        bool all;
    } rows[] = {
        {{"ls", "plugins"}, false, false},     {{"plugins", "ls"}, true, false},
        {{"plugin", "ls"}, true, false},       {{"ls", "plugins", "-a"}, false, true},
        {{"plugins", "ls", "-a"}, true, true}, {{"plugin", "ls", "-a"}, true, true},
    };
    // The first output of each variant becomes the reference for the later ones. The test thus
    // needs no knowledge of what is installed on the host, only that the spellings agree.
    std::string listing[2];
    for (const Row& r : rows) {
        ProcessResult p = qel(r.args);
        const std::string cmd = r.args[0] + " " + r.args[1] + (r.all ? " -a" : "");
        EXPECT_EQ(p.code, 0) << cmd;
        // Asking also removes the mark, so each row starts clean and answers for its own command
        // alone.
        EXPECT_EQ(loadedSinceLastAsk(), r.loads) << cmd;
        EXPECT_FALSE(p.out.empty()) << cmd;
        if (listing[r.all].empty()) listing[r.all] = p.out;
        EXPECT_EQ(p.out, listing[r.all]) << cmd;
    }
    // Without this check the test would also pass if -a were ignored everywhere.
    EXPECT_NE(listing[0], listing[1]);
}

// ---- ls ----

TEST_F(WithKinds, LsUsage) {
    const char* text =
        "usage: qel ls <topic>\n"
        "  plugins [-a]     installed packages (alias: qel plugin ls)\n"
        "  devices          cpu/gpu devices with indices (for -g / -cpu)\n"
        "  (loaded plugins: `qel plugins`)\n";
    // The empty topic stands for a bare "ls". It must not be passed on, because an empty argument
    // is not the same as none.
    for (const char* topic : {"", "help", "--help", "-h"}) {
        std::vector<std::string> args = {"ls"};
        if (*topic) args.push_back(topic);
        expect(args, text, "", 0);
    }
    // Placed before the wrong topics, so it speaks for the help forms only: they are answered
    // without loading a plug-in.
    EXPECT_FALSE(loadedSinceLastAsk());
    expect({"ls", "device"}, "", "usage: qel ls plugins | qel ls devices\n", 2);
    expect({"ls", "-a"}, "", "usage: qel ls plugins | qel ls devices\n", 2);
}

// This machine's processor, read here independently of the program.
std::string cpuLine() {
    // If the file cannot be opened the loop does not run, and the two fallbacks below supply the
    // core count and the name "host".
    std::ifstream in("/proc/cpuinfo");
    std::string line, name;
    unsigned count = 0;
    while (std::getline(in, line)) {
        // rfind with position 0 matches at the start of the line only, so it is a prefix test.
        // Each "processor" line stands for one logical processor.
        if (line.rfind("processor", 0) == 0) ++count;
        // The first usable model name wins. A line without a colon or with nothing behind it
        // leaves the name empty, so a later processor can still supply it.
        if (name.empty() && line.rfind("model name", 0) == 0) {
            size_t c = line.find(':');
            if (c == std::string::npos) continue;
            // Skips the blanks behind the colon: "model name\t: X 1" gives "X 1".
            size_t start = line.find_first_not_of(" \t", c + 1);
            if (start != std::string::npos) name = line.substr(start);
            while (!name.empty() && name.back() == '\r') name.pop_back();
        }
    }
    if (count == 0) count = std::thread::hardware_concurrency();
    return "  cpu 0: " + std::to_string(count) + " logical cores - " +
           (name.empty() ? "host" : name) + "\n";
}

// Two numbers run side by side: "gpu" counts over the whole list, while "idx" is the index the
// back end gave its device. For kinds-grow they are 2 and 5, and of the three devices it claims
// only the one that was filled appears.
TEST_F(WithKinds, LsDevicesFromBackends) {
    // kinds-vk has bit 0 set; the empty, failing and non-enumerating back ends add nothing;
    // the running index goes on across back ends.
    expect({"ls", "devices"},
           "CPUs:\n" + cpuLine() +
               "GPUs:\n"
               "  gpu 0: backend=kinds-gpu idx=0 name=Kinds Alpha mem=8589934592 api=1.3\n"
               "  gpu 1: backend=kinds-gpu idx=1 name=Kinds Beta mem=1073741824 api=1.2\n"
               "  gpu 2: backend=kinds-grow idx=5 name=Kinds Grow mem=4096 api=2.0\n"
               "Vulkan devices:\n  (none)\n"
               "(indices above match -g <gpu index> and -cpu <cpu index>)\n",
           "", 0);
    EXPECT_TRUE(loadedSinceLastAsk());
}

TEST_F(Inspect, LsDevicesFallsBackToTheKernelTree) {
    char* buf = nullptr;
    size_t len = 0;
    // The stream grows buf by itself and the memory belongs to the caller, hence the free() below.
    FILE* f = open_memstream(&buf, &len);
    // The expected rows come from the program's own printing function, since the cards depend on
    // the host. The test therefore checks that ls devices takes this path and where it puts the
    // rows, not how a card is described.
    qel::printKernelGpus(f, qel::scanDrm("/sys/class/drm"));
    // buf and len are only valid once the stream is flushed or closed, so this has to come before
    // the string is built.
    std::fclose(f);
    std::string cards(buf, len);
    std::free(buf);
    expect({"ls", "devices"},
           "CPUs:\n" + cpuLine() + "GPUs:\nGPUs (kernel /sys/class/drm):\n" + cards +
               "Vulkan devices:\n  (none)\n" +
               "(indices above match -g <gpu index> and -cpu <cpu index>)\n",
           "", 0);
    // Without the kernel tree the text is known in advance, so there the function's own output can
    // be checked too.
    if (!fs::exists("/sys/class/drm")) {
        EXPECT_EQ(cards, "  (no GPU found)\n");
    }
}

// The software device is listed with its type, also when the kernel tree has no card.
TEST_F(Inspect, LsDevicesListsTheVulkanDevicesWithTheirType) {
    // The environment is built here and not by qel(), which would name the driver file that does
    // not exist.
    std::map<std::string, std::optional<std::string>> env = {{"QEL_PLUGIN_PATH", pluginDir},
                                                             {"HOME", dir.path()}};
    qel::testing::useVulkanDriver(env, QEL_LVP_ICD);
    ProcessResult p = qel::testing::runProcess({QEL_EXE, "ls", "devices"}, env);
    EXPECT_EQ(p.code, 0) << p.err;
    // The driver's version follows the name and varies, so only the beginning of the line is fixed
    // in the search.
    const size_t at = p.out.find("Vulkan devices:\n  vulkan 0: llvmpipe");
    ASSERT_NE(at, std::string::npos) << p.out;
    // The heading with its line break is 16 characters long, so at + 16 is the start of the device
    // line; the length then reaches up to, but not including, the next line break.
    const std::string line = p.out.substr(at + 16, p.out.find('\n', at + 16) - at - 16);
    EXPECT_NE(line.find(" - software (CPU) api=1."), std::string::npos) << line;
    EXPECT_EQ(p.out.find("vulkan 1:"), std::string::npos) << "one driver, one device";
}

// ---- info ----

void writeTensors(const std::string& path, int n) {
    qor::QEL2Writer w;
    // One buffer serves all tensors. The largest is 4 by 2, which is 8 floats, so 16 are enough.
    std::vector<float> data(16, 1.0f);
    for (int i = 0; i < n; ++i) {
        // The first dimension goes round from 1 to 4. The second counts only for odd i, where the
        // tensor has two dimensions; for even i it is ignored.
        const uint64_t shape[2] = {uint64_t(i % 4 + 1), 2};
        std::string name = "blk." + std::to_string(i) + ".weight";
        // The last argument is the size in bytes: i = 2 has one dimension of 3 and takes 12, i = 3
        // is 4 by 2 and takes 32. ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(w.addTensor(name.c_str(), uint16_t(qor::DType::F32), shape, i % 2 ? 2 : 1,
                                data.data(), 4 * shape[0] * (i % 2 ? 2 : 1))
                        .ok());
    }
    ASSERT_TRUE(w.write(path.c_str()).ok());
}

// The summary line from the file itself.
std::string summaryLine(const std::string& path, unsigned tensors) {
    // The section count is the writer's choice, so it is read from the raw header instead of being
    // fixed in the test. The file must hold at least a whole header, as the copy does not check
    // its length.
    std::vector<uint8_t> f = qel::fixtures::readFile(path);
    qor::qel2::Header h;
    std::memcpy(&h, f.data(), sizeof h);
    return "  version 2 | sections " + std::to_string(h.sectionCount) + " | tensors " +
           std::to_string(tensors) + " | size " + std::to_string(f.size()) + " bytes\n";
}

TEST_F(Inspect, InfoWithoutFormatPlugin) {
    addPlugin("qel_command.so");
    // The lack of a path is noticed before any plug-in is loaded, which the next line confirms.
    expect({"info"}, "", "usage: qel info <model.qel>\n", 2);
    EXPECT_FALSE(loadedSinceLastAsk());
    std::string model = dir.file("one.qel");
    ASSERT_TRUE(qel::fixtures::writeMinimal(model).ok());
    expect({"info", model}, "", "qel info: qel2 format plugin not available (qel plugins)\n", 1);
    // The plug-ins were loaded and searched, but none of them offered the format, so the message
    // is about the format and not about the model.
    EXPECT_TRUE(loadedSinceLastAsk());
}

TEST_F(WithKinds, InfoThroughTheFormatPlugin) {
    const std::string one = dir.file("one.qel"), bare = dir.file("one.bare.qel");
    ASSERT_TRUE(qel::fixtures::writeMinimal(one).ok());
    // The same bytes under another name: the body stays equal, and a difference in the last line
    // can only come from the runtime's answer to the ending.
    fs::copy_file(one, bare);
    const std::string oneBody = summaryLine(one, 1) + "  tensor[0] weight dtype=0 ndim=1 size=16\n";
    expect({"info", one},
           "QEL model: " + one + "\n" + oneBody + "  runtime: kinds-rt (conf 7, arch llama)\n", "",
           0);
    expect({"info", bare},
           "QEL model: " + bare + "\n" + oneBody + "  runtime: kinds-rt (conf 7, arch )\n", "", 0);

    // Nine tensors: eight are shown; no runtime takes a .bin file.
    const std::string nine = dir.file("nine.bin");
    // Nine is one more than the listing shows, the smallest number that brings the closing "..."
    // line.
    writeTensors(nine, 9);
    std::string out = "QEL model: " + nine + "\n" + summaryLine(nine, 9);
    for (int i = 0; i < 8; ++i) {
        int ndim = i % 2 ? 2 : 1;
        // ndim can stand in for the second dimension because that is 2 exactly when there are two
        // of them. For i = 3 this gives 4 * 4 * 2 = 32, for i = 6 it gives 4 * 3 * 1 = 12, the
        // same sizes as in writeTensors.
        out += "  tensor[" + std::to_string(i) + "] blk." + std::to_string(i) +
               ".weight dtype=0 ndim=" + std::to_string(ndim) +
               " size=" + std::to_string(4 * (i % 4 + 1) * ndim) + "\n";
    }
    out += "  ... (9 tensors total)\n";
    expect({"info", nine}, out, "", 0);

    // The file exists, so the reader is what refuses it, while the path below already fails in
    // stat. Both end in one message.
    const std::string junk = dir.file("junk.qel");
    ASSERT_TRUE(qel::fixtures::writeFile(junk, {'n', 'o', 't'}));
    expect({"info", junk}, "", "qel info: cannot open " + junk + "\n", 1);
    expect({"info", dir.file("missing.qel")}, "",
           "qel info: cannot open " + dir.file("missing.qel") + "\n", 1);
}

// The summary and tensor_info entries are optional: without them the records stay zeroed.
TEST_F(Inspect, InfoWithoutOptionalFormatEntries) {
    // x.bin is not created; this format plug-in opens it all the same.
    addPlugin("libqel_bare_format.so");
    expect({"info", "x.bin"},
           "QEL model: x.bin\n  version 0 | sections 0 | tensors 0 | size 0 bytes\n", "", 0);
    // Runs the process directly because qel() has a fixed environment and this run needs one more
    // variable. It switches on a summary with two tensors, whose details then come from zeroed
    // records, and the null name is printed as "?".
    ProcessResult p = qel::testing::runProcess(
        {QEL_EXE, "info", "x.bin"},
        {{"QEL_PLUGIN_PATH", pluginDir}, {"HOME", dir.path()}, {"QEL_TEST_BARE_SUMMARY", "1"}});
    EXPECT_EQ(p.out,
              "QEL model: x.bin\n  version 2 | sections 3 | tensors 2 | size 4096 bytes\n"
              "  tensor[0] ? dtype=0 ndim=0 size=0\n  tensor[1] ? dtype=0 ndim=0 size=0\n");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.code, 0);
}

// ---- type ----

struct HeaderSpec {
    // The test rows fill these fields by position, so a new field belongs at the end: {3, 0, 0}
    // sets the kind word and the two section numbers and leaves the rest at the defaults.
    uint32_t kindWord = 1;
    // The number the header announces. It is independent of tableEntries, so a table can be
    // shorter than promised.
    uint32_t sections = 0;
    uint32_t tableEntries = 0;  // entries actually written after the header
    uint32_t endian = qor::qel2::kEndianLE;
    uint32_t modelType = 0;
    uint64_t hidden = 0;
    uint32_t layers = 0;
    uint32_t vocab = 0;
    uint32_t tensors = 0;
};

// Computes a row from its number alone, so container() and tableText() agree without sharing data.
// Entry 2 is type 3, flags 2, offset 64 * 102 = 6528 and size 21. The casts make the products 64
// bits wide.
qor::qel2::SectionEntry entry(uint32_t i) {
    return {i % 15 + 1, i % 3, 64 * (uint64_t(i) + 100), 10 * uint64_t(i) + 1};
}

std::vector<uint8_t> container(const HeaderSpec& s) {
    qor::qel2::Header h;
    // Clears the whole header, so the fields and reserved words that are not set below are zero in
    // the file.
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, "QEL2", 4);
    h.version = 2;
    h.endian = s.endian;
    h.sectionCount = s.sections;
    h.modelType = s.modelType;
    h.hiddenSize = s.hidden;
    h.layerCount = s.layers;
    h.vocabSize = s.vocab;
    h.tensorCount = s.tensors;
    // The kind of the container lives in the first reserved word; zero is what the program reports
    // as legacy or unmarked.
    h.reserved[0] = s.kindWord;
    std::vector<uint8_t> f(sizeof h);
    std::memcpy(f.data(), &h, sizeof h);
    // The entries follow the header directly, without padding, and exactly tableEntries of them
    // are written, whatever sectionCount says.
    for (uint32_t i = 0; i < s.tableEntries; ++i) {
        qor::qel2::SectionEntry e = entry(i);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&e);
        f.insert(f.end(), p, p + sizeof e);
    }
    return f;
}

std::string tableText(uint32_t n) {
    std::string t = "  sections table:\n";
    // The dump shows at most 64 rows. For n = 70 the loop ends at row 63 and the line below
    // reports the other 6.
    for (uint32_t i = 0; i < n && i < 64; ++i) {
        qor::qel2::SectionEntry e = entry(i);
        t += "    [" + std::to_string(i) + "] type=" + std::to_string(e.type) +
             " flags=" + std::to_string(e.flags) + " off=" + std::to_string(e.offset) +
             " size=" + std::to_string(e.size) + "\n";
    }
    if (n > 64) t += "    ... (" + std::to_string(n - 64) + " more)\n";
    return t;
}

const char* kTypeTail =
    "  (authoritative type copy lives in META: container.kind / container.version)\n";

TEST_F(WithKinds, TypeDumpsTheHeader) {
    const std::string le = "  format: QEL2 v2 endian=le\n";
    // The pair "legacy" and "layers-only" pins down when the hidden line appears: a vocab of 5
    // alone does not bring it, a layer count of 3 does. Kinds other than model and app share the
    // "may differ" line, and a model's fields such as the 7 in "plugin" are not shown for them.
    struct Row {
        const char* name;
        HeaderSpec spec;
        std::string body;  // between the file line and the tail
    } rows[] = {
        {"model",
         {1, 2, 2, qor::qel2::kEndianLE, 1, 4096, 32, 32000, 291},
         "  kind: model (code 1)\n" + le +
             "  modelType: 1 | sections 2 | tensors 291\n"
             "  hidden 4096 | layers 32 | vocab 32000\n" +
             tableText(2)},
        {"legacy",
         {0, 0, 0, qor::qel2::kEndianLE, 3, 0, 0, 5, 4},
         "  kind: model (legacy/unmarked) (code 0)\n" + le +
             "  modelType: 3 | sections 0 | tensors 4\n"},
        {"layers-only",
         {0, 0, 0, qor::qel2::kEndianLE, 0, 0, 3, 0, 0},
         "  kind: model (legacy/unmarked) (code 0)\n" + le +
             "  modelType: 0 | sections 0 | tensors 0\n  hidden 0 | layers 3 | vocab 0\n"},
        {"plugin",
         {2, 1, 1, qor::qel2::kEndianLE, 0, 7, 0, 0, 9},
         "  kind: plugin (code 2)\n" + le +
             "  sections 1 | tensors 9 (non-model payloads may differ)\n" + tableText(1)},
        {"dataset",
         {3, 0, 0},
         "  kind: dataset (code 3)\n" + le +
             "  sections 0 | tensors 0 (non-model payloads may differ)\n"},
        {"bundle",
         {4, 0, 0},
         "  kind: bundle (code 4)\n" + le +
             "  sections 0 | tensors 0 (non-model payloads may differ)\n"},
        {"repo",
         {5, 0, 0},
         "  kind: repo (code 5)\n" + le +
             "  sections 0 | tensors 0 (non-model payloads may differ)\n"},
        // Only the low 16 bits of the kind word count.
        {"app",
         {0x00030006, 3, 3},
         "  kind: app (code 6)\n" + le + "  app sections 3 (AppManifest/AppPayload/AppIndex)\n" +
             tableText(3)},
        {"unknown",
         {7, 0, 0, 0x04030201, 0, 0, 0, 0, 2},
         "  kind: unknown-kind (code 7)\n  format: QEL2 v2 endian=be?\n"
         "  sections 0 | tensors 2 (non-model payloads may differ)\n"},
        {"unknown-high",
         {0xffff, 0, 0},
         "  kind: unknown-kind (code 65535)\n" + le +
             "  sections 0 | tensors 0 (non-model payloads may "
             "differ)\n"},
        // A table that is not all there is left out without a message.
        {"short-table",
         {1, 3, 2},
         "  kind: model (code 1)\n" + le + "  modelType: 0 | sections 3 | tensors 0\n"},
        {"seventy",
         {4, 70, 70},
         "  kind: bundle (code 4)\n" + le +
             "  sections 70 | tensors 0 (non-model payloads may differ)\n" + tableText(70)},
        {"too-many",
         {4, 65537, 0},
         "  kind: bundle (code 4)\n" + le +
             "  sections 65537 | tensors 0 (non-model payloads may differ)\n"},
    };
    for (const Row& r : rows) {
        std::string path = dir.file(std::string(r.name) + ".qel");
        ASSERT_TRUE(qel::fixtures::writeFile(path, container(r.spec)));
        // Each dump ends with the same tail and exit code 0, also for an unknown kind, the other
        // byte order or a table that could not be read.
        expect({"type", path}, "file: " + path + "\n" + r.body + kTypeTail, "", 0);
    }
    const std::string seventy = tableText(70);  // heading, 64 rows and the more-line
    EXPECT_EQ(std::count(seventy.begin(), seventy.end(), '\n'), 66);
    // The header is read straight from the file: none of the dumps above loaded a plug-in,
    // although one was installed.
    EXPECT_FALSE(loadedSinceLastAsk());
}

TEST_F(WithKinds, TypeOfWrittenContainerAndErrors) {
    std::string model = dir.file("model.qel");
    ASSERT_TRUE(qel::fixtures::writeMinimal(model).ok());
    // The writer decides how many sections the file has, so only the text up to that number is
    // compared; rfind at position 0 makes it a test of the beginning. The table's first row is
    // then looked up separately.
    ProcessResult p = qel({"type", model});
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.out.rfind("file: " + model +
                              "\n  kind: model (code 1)\n"
                              "  format: QEL2 v2 endian=le\n  modelType: 0 | sections ",
                          0),
              0u)
        << p.out;
    EXPECT_NE(p.out.find("  sections table:\n    [0] type="), std::string::npos);

    std::vector<uint8_t> full = container({1, 0, 0});
    std::string shortFile = dir.file("short.qel"), badMagic = dir.file("magic.qel");
    // Cuts a file that is nothing but a header after 63 bytes. The magic is still intact, so it is
    // the length that gets refused.
    ASSERT_TRUE(qel::fixtures::writeFile(shortFile, {full.begin(), full.begin() + 63}));
    // Turns the magic into "QEL3" and keeps the full length, so this file passes the length check
    // and fails on the magic alone.
    full[3] = '3';
    ASSERT_TRUE(qel::fixtures::writeFile(badMagic, full));
    expect({"type", shortFile}, "", "qel type: " + shortFile + " is not a complete QEL2 header\n",
           1);
    expect({"type", badMagic}, "", "qel type: " + badMagic + " is not a QEL file (bad magic)\n", 1);
    expect({"type", dir.file("none.qel")}, "",
           "qel type: cannot open " + dir.file("none.qel") + "\n", 1);
    // As with the other commands, a call without its argument gives exit code 2, while the
    // unreadable files above give 1.
    expect({"type"}, "", "usage: qel type <file.qel>\n", 2);
    EXPECT_FALSE(loadedSinceLastAsk());
}

}  // namespace
