// The qel program's entry: help, dispatch, exit codes and plug-in commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fixtures.h"
#include "help_text.h"
#include "process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::ProcessResult;
using qel::testing::runProcess;

class CliTest : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;  // plug-in directory and home
    std::string mark = dir.file("init.mark");

    void SetUp() override { fs::create_directories(dir.path() + "/plugins"); }

    void addPlugin(const std::string& file) {
        fs::create_symlink(std::string(QEL_TEST_PLUGIN_DIR) + "/" + file,
                           dir.path() + "/plugins/" + file);
    }

    ProcessResult qel(std::vector<std::string> args) {
        args.insert(args.begin(), QEL_EXE);
        return runProcess(args, {{"QEL_PLUGIN_PATH", dir.path() + "/plugins"},
                                 {"HOME", dir.path()},
                                 {"QEL_TEST_INIT_MARK", mark}});
    }
    bool pluginsLoaded() const { return fs::exists(mark); }
};

TEST_F(CliTest, HelpTexts) {
    ProcessResult none = qel({});
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.out, qel::kHelpEn);
    EXPECT_EQ(none.err, "");

    struct Row {
        std::vector<std::string> args;
        bool zh;
    } rows[] = {
        {{"help"}, false},
        {{"-help"}, false},
        {{"-h"}, false},
        {{"--help"}, false},
        {{"help", "-c"}, true},
        {{"help", "-c", "-e"}, false},
        {{"help", "-e", "--cn"}, true},
        {{"-h", "-cn"}, false},
        {{"help", "--en"}, false},
        {{"help", "x", "-c", "y"}, true},
    };
    for (const Row& r : rows) {
        ProcessResult p = qel(r.args);
        EXPECT_EQ(p.code, 0) << r.args[0];
        EXPECT_EQ(p.out, r.zh ? qel::kHelpZh : qel::kHelpEn) << r.args.back();
    }
    EXPECT_FALSE(pluginsLoaded());

    // Spot checks of the texts themselves.
    const std::string en = qel::kHelpEn, zh = qel::kHelpZh;
    EXPECT_EQ(
        en.rfind("qel - Morvane unified command line\n\nusage: qel <command> [arguments]\n", 0),
        0u);
    EXPECT_NE(en.find("\n  -c, -context, --context N  context length cap (default: the runtime's; "
                      "llama-cpu 8192)\n"),
              std::string::npos);
    EXPECT_TRUE(en.size() > 60 &&
                en.substr(en.size() - 60)
                        .find("  qel help -c                    show this help in Chinese\n") !=
                    std::string::npos);
    EXPECT_EQ(std::count(en.begin(), en.end(), '\n'), 97);
    EXPECT_EQ(std::count(zh.begin(), zh.end(), '\n'), 92);
    EXPECT_EQ(
        zh.rfind("qel - Morvane \xE7\xBB\x9F\xE4\xB8\x80\xE5\x91\xBD\xE4\xBB\xA4\xE8\xA1\x8C\n", 0),
        0u);
}

TEST_F(CliTest, UsageOfModelCommands) {
    struct Row {
        const char* cmd;
        const char* usage;
    } rows[] = {
        {"chat", "usage: qel chat <model.qel> [options]\n"},
        {"bench", "usage: qel bench <model.qel> [options]\n"},
        {"run",
         "usage: qel run <model.qel> -p PROMPT [options]\n"
         "       qel run <app.qel> [args...]   (QELB app container)\n"
         "       qel run <module.qelb> [args...]\n"},
    };
    for (const Row& r : rows) {
        ProcessResult p = qel({r.cmd});
        EXPECT_EQ(p.code, 2) << r.cmd;
        EXPECT_EQ(p.err, r.usage);
        EXPECT_EQ(p.out, "");
    }
}

// After a command, -h or --help prints that command's usage and options to standard output and
// exits 0.
TEST_F(CliTest, HelpOfACommand) {
    const std::string run =
        "usage: qel run <model.qel> -p PROMPT [options]\n"
        "       qel run <app.qel> [args...]   (QELB app container)\n"
        "       qel run <module.qelb> [args...]\n";
    struct Row {
        const char* cmd;
        std::string usage;
    } rows[] = {
        {"run", run},
        {"chat", "usage: qel chat <model.qel> [options]\n"},
        {"bench", "usage: qel bench <model.qel> [options]\n"},
        {"convert",
         "usage: qel convert <model.gguf|model.safetensors|pytorch_model.bin|model_dir> "
         "<model.qel>\n"},
        {"tune", "usage: qel tune [--trainer <id>] [-cpu] <model.qel> <data.txt> <out.qel>\n"},
        {"info", "usage: qel info <model.qel>\n"},
        {"type", "usage: qel type <file.qel>\n"},
    };
    for (const Row& r : rows) {
        for (const char* word : {"-h", "--help"}) {
            ProcessResult p = qel({r.cmd, word});
            EXPECT_EQ(p.code, 0) << r.cmd << " " << word;
            // The usage, then the command's options.
            EXPECT_EQ(p.out.substr(0, r.usage.size()), r.usage) << r.cmd << " " << word;
            EXPECT_NE(p.out.find("\noptions:\n  -h, --help "), std::string::npos) << r.cmd;
            EXPECT_EQ(p.err, "") << r.cmd << " " << word;
        }
    }
    EXPECT_FALSE(pluginsLoaded());
}

TEST_F(CliTest, PluginCommands) {
    addPlugin("qel_command.so");
    ProcessResult ok = qel({"hello"});
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(ok.out, "hello argc=1 [hello] last=null\n");
    EXPECT_TRUE(pluginsLoaded());

    ProcessResult args = qel({"hello", "0", "x y"});
    EXPECT_EQ(args.out, "hello argc=3 [hello] [0] [x y] last=null\n");
    EXPECT_EQ(args.code, 0);

    ProcessResult fail = qel({"hello", "3"});
    EXPECT_EQ(fail.code, 1);
    EXPECT_NE(fail.err.find("qel: plugin command 'hello' failed\n"), std::string::npos);

    for (const char* name : {"not-found", "build", "Hello"}) {
        ProcessResult p = qel({name});
        EXPECT_EQ(p.code, 2) << name;
        EXPECT_EQ(p.err, std::string("qel: unknown command '") + name +
                             "'\nplugin providing command '" + name + "' is not installed\n");
    }
    EXPECT_EQ(qel({"no-exec"}).code, 1);
    // A plug-in command named like a built-in one is never reached.
    ProcessResult tune = qel({"tune"});
    EXPECT_EQ(tune.out.find("hello"), std::string::npos);
}

TEST_F(CliTest, HelpAndTypeLoadNoPlugin) {
    addPlugin("qel_command.so");
    qel({"help"});
    qel({"type", dir.file("nothing.qel")});
    qel({"run", dir.file("missing.qelb")});
    EXPECT_FALSE(pluginsLoaded());
}

// A plugins folder where the user happens to stand is not a plug-in directory: loading it
// would run whatever native code a downloaded folder carries.
TEST_F(CliTest, WorkingDirectoryPluginsAreNotLoaded) {
    const std::string work = dir.path() + "/download";
    fs::create_directories(work + "/plugins");
    fs::create_symlink(std::string(QEL_TEST_PLUGIN_DIR) + "/qel_command.so",
                       work + "/plugins/qel_command.so");
    ProcessResult p = runProcess(
        {QEL_EXE, "plugins"},
        {{"QEL_PLUGIN_PATH", std::nullopt}, {"HOME", dir.path()}, {"QEL_TEST_INIT_MARK", mark}}, "",
        work);
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_FALSE(pluginsLoaded());
    EXPECT_EQ(p.out.find("commands"), std::string::npos) << p.out;
}

TEST_F(CliTest, RunRoutesModulesAndAppContainers) {
    ProcessResult mod = qel({"run", dir.file("missing.qelb"), "a"});
    EXPECT_EQ(mod.code, 1);
    EXPECT_EQ(mod.err, "qel run: cannot open " + dir.file("missing.qelb") + "\n");

    std::string app = dir.file("app.qel");
    ASSERT_TRUE(qel::fixtures::writeMinimal(app).ok());
    std::vector<uint8_t> f = qel::fixtures::readFile(app);
    f[44] = 6;  // container kind: app
    qel::fixtures::fixCrc(f);
    ASSERT_TRUE(qel::fixtures::writeFile(app, f));
    ProcessResult a = qel({"run", app});
    EXPECT_EQ(a.err.rfind("qel run: " + app + ": ", 0), 0u) << a.err;

    // Upper-case extension, a model container and a short file are not modules or apps.
    for (const std::string& name : {std::string("X.QELB"), std::string("model.qel")}) {
        std::string p = dir.file(name);
        ASSERT_TRUE(qel::fixtures::writeMinimal(p).ok());
        ProcessResult r = qel({"run", p, "-p", "hi"});
        EXPECT_EQ(r.code, 2);
        // The model path, here without any plug-in to run it.
        EXPECT_EQ(r.err.rfind("qel run: no plug-ins found (looked in ", 0), 0u) << r.err;
    }
}

}  // namespace
