// The build plug-in's descriptor and the `build` command line: usage, option errors, values
// given inline or as the next argument, and which build the dispatch picks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "build_env.h"
#include "qel/plugin_api.h"

namespace build_test {
namespace {

// The log callback has no parameter for a context, so its messages are collected in a global.
// Nothing clears it, and the test below counts on finding exactly one entry.
std::vector<std::pair<int, std::string>> gLogged;

void recordLog(int level, const char* msg) {
    gLogged.emplace_back(level, msg);
}

// Loads the plug-in directly, without the qel program, to check its entry points, its descriptor
// and how it reports an error to a host.
TEST(BuildPlugin, DescriptorAndHostLog) {
    void* lib = dlopen(QEL_PLUGIN_DIR "/libqel_build_dev.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<QELPluginInitFn>(dlsym(lib, "qel_plugin_init"));
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(dlsym(lib, "qel_plugin_capabilities"), nullptr);  // a command plug-in only
    // The descriptor must be available without a host.
    const QELPluginDescriptor* d = init(nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->abi_version, 1u);
    EXPECT_EQ(d->plugin_version, 1u);
    EXPECT_STREQ(d->name, "build-dev");
    EXPECT_STREQ(d->description, "QEL compiler: project -> .qel app container (wasm / flutter)");
    ASSERT_EQ(d->command_count, 1u);
    EXPECT_STREQ(d->commands[0].name, "build");
    EXPECT_STREQ(d->commands[0].description,
                 "compile a C/C++ (wasm32-wasi) or Flutter project into an .qel app container");

    QELHostAPI host{1, recordLog, nullptr, nullptr};
    // A second init returns the same descriptor, and this time hands over the host whose log
    // callback the command below is expected to use.
    EXPECT_EQ(init(&host), d);
    // The argument count passed below is 2, as the closing null is not counted.
    const char* argv[] = {"build", "--web", nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(d->commands[0].execute(nullptr, 2, argv), QEL_UNSUPPORTED);
    // The same message goes out twice: to standard error with the plug-in's prefix and a newline,
    // and to the host's log as bare text.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "qel-build-dev: --web was removed: QEL does not target the browser\n");
    ASSERT_EQ(gLogged.size(), 1u);
    EXPECT_EQ(gLogged[0].first, 3);
    EXPECT_EQ(gLogged[0].second, "--web was removed: QEL does not target the browser");
    // Comes last because init, d and the strings behind d belong to the library and are gone once
    // it is unloaded.
    dlclose(lib);
}

// Runs the real program and compares its whole standard error, so an additional line fails a row
// as well.
TEST_F(BuildTest, CommandLineErrorsAndUsage) {
    // Makes "app" a valid project directory, so that rows using it fail because of their options.
    fs::create_directories(root + "/app");
    struct Row {
        Args args;
        int code;         // qel's exit code
        std::string err;  // standard error, whole
        bool usage;       // the usage text on standard output
    };
    // An error shows up twice on standard error, once from the host's log and once from the
    // plug-in itself. For "m" that gives "[qel plugin] m" and then "qel-build-dev: m".
    auto logged = [](const std::string& m) {
        return "[qel plugin] " + m + "\nqel-build-dev: " + m + "\n";
    };
    // Help wins even over a directory that does not exist and exits with 0, while a call without
    // arguments prints the same usage text but fails. An unknown long option is reported without
    // its value, as in '--foo' for "--foo=bar", whereas a short one is quoted whole.
    const Row rows[] = {
        {{}, 1, kFailed, true},
        {{"-h", "app"}, 0, "", true},
        {{"nowhere", "--help"}, 0, "", true},
        {{"app", "--name"}, 1, kFailed, false},
        {{"app", "-o=x.qel"}, 1, logged("unknown option '-o=x.qel'") + kFailed, false},
        {{"app", "--foo=bar"}, 1, logged("unknown option '--foo'") + kFailed, false},
        {{"app", "-Ifoo"}, 1, logged("unknown option '-Ifoo'") + kFailed, false},
        {{"a", "b"}, 1, logged("unexpected argument 'b'") + kFailed, false},
        {{"nowhere"}, 1, logged("'nowhere' is not a directory") + kFailed, false},
        {{"app", "--portable", "--web"},
         1,
         logged("--web was removed: QEL does not target the browser") + kFailed,
         false},
    };
    for (const Row& r : rows) {
        const ProcessResult p = build(r.args);
        std::string shown;
        for (const std::string& a : r.args) shown += " [" + a + "]";
        EXPECT_EQ(p.code, r.code) << shown;
        EXPECT_EQ(p.err, r.err) << shown;
        // Tests whether the output starts with the usage line and compares that with the row, so
        // usage text where none is expected fails too.
        EXPECT_EQ(p.out.rfind("usage: qel build <projectDir> [options]\n", 0) == 0, r.usage)
            << shown << p.out;
    }
    // The log covers all rows together: none of them may have started a tool.
    EXPECT_TRUE(calls().empty());
}

// What the options make of the Flutter tool's command line and of the manifest.
TEST_F(BuildTest, OptionValuesReachTheBuild) {
    const std::string dir = project();
    env["FAKE_MAKE"] = "build/linux/x64/profile/bundle/app!\nbuild/linux/x64/debug/bundle/app!";
    struct Row {
        Args args;
        Args flutterArgs;  // after the tool's path
        std::string name;  // the manifest's name member
    };
    // Of several modes or names the last one given wins. An empty "--name=" falls back to the
    // directory's name, "proj". The value of --dart-define may itself contain '=' and is passed on
    // whole.
    const Row rows[] = {
        {{"proj", "--debug", "--mode", "profile"}, {"build", "linux", "--profile"}, "proj"},
        {{"proj", "--mode", "profile", "--debug"}, {"build", "linux", "--debug"}, "proj"},
        {{"proj", "--name=", "--mode=profile"}, {"build", "linux", "--profile"}, "proj"},
        {{"--name", "N", "proj", "--debug", "--dart-define=K=V=W", "--flutter=no"},
         {"build", "linux", "--debug", "--dart-define=K=V=W"},
         "N"},
        {{"proj", "--cpp", "--flutter", "--debug", "--name", "a", "--name", "b"},
         {"build", "linux", "--debug"},
         "b"},
    };
    for (const Row& r : rows) {
        fs::remove(log);
        const ProcessResult p = build(r.args);
        ASSERT_EQ(p.code, 0) << p.err;
        const std::vector<Call> c = calls();
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].tool, flutter);
        EXPECT_EQ(c[0].cwd, dir);
        EXPECT_EQ(c[0].args, r.flutterArgs);
        // The closing quote is part of the search, so a longer name that merely begins with the
        // expected one does not match.
        EXPECT_TRUE(readApp(root + "/proj.qel").has("\"name\":\"" + r.name + "\""));
    }
}

// A directory without pubspec.yaml goes to the C/C++ path unless --flutter is given; --portable
// does not change that.
TEST_F(BuildTest, DispatchByProjectKind) {
    writeText(root + "/plain/main.c", "int main(void) { return 0; }\n");
    const Env withClang = {{"QEL_CLANG", clang}};
    ProcessResult p = build({"plain", "--portable"}, withClang);
    EXPECT_EQ(p.code, 1);
    ASSERT_EQ(calls().size(), 2u);  // compile and link
    EXPECT_EQ(calls()[0].tool, clang);

    fs::remove(log);
    // An explicit --flutter is not quietly turned into a C/C++ build: even with a compiler
    // configured the command fails, and no tool may run.
    p = build({"plain", "--flutter"}, withClang);
    EXPECT_EQ(p.err, "[qel plugin] '" + std::string("plain") +
                         "' is not a Flutter project (no pubspec.yaml)\nqel-build-dev: 'plain' is "
                         "not a Flutter project (no pubspec.yaml)\n" +
                         kFailed);
    EXPECT_TRUE(calls().empty());
}

// The compiler: --clang, else $QEL_CLANG when not empty, else /usr/bin/clang++ when it exists.
TEST_F(BuildTest, CompilerLookup) {
    writeText(root + "/plain/main.c", "int main(void) { return 0; }\n");
    const std::string other = bin + "/other-cc";
    // The copy keeps the executable permission, and the script records the path it was started by,
    // so the log tells the two compilers apart.
    fs::copy_file(clang, other);
    struct Row {
        Args extraArgs;
        std::optional<std::string> envClang;
        std::string tool;
    };
    // The rows cover the variable alone, the option overriding the variable, and the option in its
    // inline form with the variable unset.
    const Row rows[] = {
        {{}, clang, clang},
        {{"--clang", other}, clang, other},
        {{"--clang=" + other}, std::nullopt, other},
    };
    for (const Row& r : rows) {
        fs::remove(log);
        Args args = {"plain"};
        args.insert(args.end(), r.extraArgs.begin(), r.extraArgs.end());
        // The exit code is not looked at, since only the choice of compiler is tested; the first
        // recorded call is enough for that.
        build(args, {{"QEL_CLANG", r.envClang}});
        ASSERT_FALSE(calls().empty());
        EXPECT_EQ(calls()[0].tool, r.tool);
    }
    // An empty QEL_CLANG counts as unset: Debian's compiler does the build.
    ASSERT_TRUE(fs::exists("/usr/bin/clang++"));
    fs::remove(log);
    const ProcessResult p = build({"plain"}, {{"QEL_CLANG", ""}});
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(fs::exists(root + "/plain/.qel-build/app.wasm")) << p.err;
}

}  // namespace
}  // namespace build_test
