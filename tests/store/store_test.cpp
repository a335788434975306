// qel store through copies of the real programs in a scratch directory (the store is looked
// for beside the program): bytecode stores run in place, store containers unpacked and their
// application started detached, the other places a store is found, and the messages.
// The module headers come first: their opcode names (O_TRUNC) are macros in <fcntl.h>.
#include "qor/qelb/module_io.h"
#include "qor/qels/compiler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "qor/host/app_commands.h"
#include "qor/qelapp/qel_app.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;
using qel::testing::ProcessResult;

void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A module that prints `line` and exits with `code`.
std::vector<uint8_t> module(const std::string& line, int code) {
    qor::qelb::Module m;
    std::string err;
    EXPECT_TRUE(qor::qels::compile(
        "func main\n    print \"" + line + "\"\n    exit " + std::to_string(code) + "\n", m, err))
        << err;
    return qor::qelb::writeModule(m);
}

void writeModuleFile(const std::string& path, const std::string& line, int code) {
    const std::vector<uint8_t> image = module(line, code);
    writeText(path, std::string(image.begin(), image.end()));
}

void writeContainer(const std::string& path, std::vector<qor::qelapp::File> files,
                    const std::string& platform, const std::string& entry) {
    fs::create_directories(fs::path(path).parent_path());
    qor::qelapp::PackOptions opt;
    opt.platform = platform;
    opt.entry = entry;
    std::string err;
    ASSERT_TRUE(qor::qelapp::pack(path, opt, files, err)) << err;
}

// A bytecode store: an app container whose entry prints `line` and exits with 5.
void writeBytecodeStore(const std::string& path, const std::string& line) {
    writeContainer(path, {{"main.qelb", module(line, 5), 0644}}, "qelb", "main.qelb");
}

// A stand-in store application: waits (at most ten seconds) for $STORE_GO to exist, then
// records its arguments, its session and where its standard streams lead in $STORE_LOG.
const char* const kStoreApp =
    "#!/bin/sh\n"
    "fds=$(for f in 0 1 2; do printf 'fd%s=%s\\n' $f \"$(readlink /proc/$$/fd/$f)\"; done)\n"
    "i=0; while [ ! -e \"$STORE_GO\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
    "{ printf 'argv0=%s\\nargc=%s\\n%s\\n' \"$0\" \"$#\" \"$fds\"\n"
    "  printf 'sid=%s\\n' \"$(cut -d' ' -f6 /proc/$$/stat)\"\n"
    "} > \"$STORE_LOG.tmp\" && mv \"$STORE_LOG.tmp\" \"$STORE_LOG\"\n";

class StoreTest : public ::testing::Test {
  protected:
    qel::testing::TempDir tmp;
    std::string root = fs::canonical(tmp.path()).string();
    std::string bin = root + "/bin";
    std::string qel = bin + "/qel";
    std::string home = root + "/home";
    std::string storeDir = home + "/.qel/apps/qel-store";
    std::string work = root + "/work";
    std::string storeLog = root + "/store.log";
    std::string go = root + "/go";
    Env env;

    void SetUp() override {
        fs::create_directories(work);
        fs::create_directories(home);
        placePrograms(bin);
        env = {{"HOME", home},
               {"QEL_STORE_QELB", std::nullopt},
               {"QEL_STORE_APP", std::nullopt},
               {"QEL_FLUTTER", std::nullopt},
               {"DISPLAY", std::nullopt},
               {"STORE_LOG", storeLog},
               {"STORE_GO", go}};
    }

    // Copies qel and qel_flutter_pack into `dir`: the store is looked for beside the program.
    void placePrograms(const std::string& dir) {
        fs::create_directories(dir);
        fs::copy_file(QEL_EXE, dir + "/qel", fs::copy_options::overwrite_existing);
        fs::copy_file(QEL_FLUTTER_PACK_EXE, dir + "/qel_flutter_pack",
                      fs::copy_options::overwrite_existing);
    }

    ProcessResult store(const std::vector<std::string>& args, const Env& extra = {},
                        const std::string& exe = "") {
        std::vector<std::string> argv = {exe.empty() ? qel : exe, "store"};
        argv.insert(argv.end(), args.begin(), args.end());
        Env e = env;
        for (const auto& [k, v] : extra) e[k] = v;
        return qel::testing::runProcess(argv, e, "", work);
    }

    // A store container holding one application, qel-store (mode 0755).
    void writeStoreContainer(const std::string& path) {
        const std::string script = kStoreApp;
        writeContainer(path,
                       {{"qel-store", std::vector<uint8_t>(script.begin(), script.end()), 0755},
                        {"data/x", {'x'}, 0644}},
                       "linux", "qel-store");
    }

    // Lets the started store go on and returns its record (empty when none came in time).
    std::map<std::string, std::string> started() {
        writeText(go, "");
        for (int i = 0; i < 200 && !fs::exists(storeLog); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::map<std::string, std::string> rec;
        std::istringstream in(readText(storeLog));
        std::string line;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) rec[line.substr(0, eq)] = line.substr(eq + 1);
        }
        fs::remove(storeLog);
        fs::remove(go);
        return rec;
    }
};

const char* const kUsage =
    "usage: qel store [--qel <store.qel>]\n"
    "  launch the QEL software store (qel-store, Flutter).\n"
    "  resolution order:\n"
    "    --qelb <file>           bytecode store to run here (module or app container)\n"
    "    --qel <file>            app container (extract + run)\n"
    "    ~/.qel/apps/qel-store.qel  store compiled by qel build\n"
    "    $QEL_STORE_APP          path to the store executable\n"
    "    ~/.qel/apps/qel-store   previously extracted store\n"
    "    repo build bundle       apps/qel_store build output\n";

const char* const kNoStore =
    "qel store: no store found (no --qel container, ~/.qel/apps/qel-store.qel, $QEL_STORE_APP "
    "or ~/.qel/apps/qel-store): get a store container and run `qel store --qel STORE.qel`, or "
    "set QEL_STORE_APP to a store program\n";

TEST_F(StoreTest, OptionsAndUsage) {
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    };
    const Row rows[] = {
        {{"--help"}, 0, kUsage, ""},
        {{"--qel", "x.qel", "-h"}, 0, kUsage, ""},
        {{"--bogus"}, 2, "", "qel store: unknown option '--bogus'\n"},
        {{"--qelb"}, 2, "", "qel store: unknown option '--qelb'\n"},
        {{"x"}, 2, "", "qel store: unknown option 'x'\n"},
        {{}, 1, "", kNoStore},
    };
    for (const Row& r : rows) {
        const ProcessResult p = store(r.args);
        EXPECT_EQ(p.code, r.code) << r.err;
        EXPECT_EQ(p.out, r.out);
        EXPECT_EQ(p.err, r.err);
    }
}

// The bytecode candidates in their order; a directory is no candidate, and a --qelb value that
// does not end in .qelb is run as an app container.
TEST_F(StoreTest, BytecodeStoresInOrder) {
    const std::string apps = root + "/apps/store.qel";  // bin/../apps/store.qel
    writeModuleFile(root + "/s.qelb", "from --qelb", 5);
    writeBytecodeStore(root + "/env.qel", "from QEL_STORE_QELB");
    writeBytecodeStore(bin + "/store.qel", "beside the program");
    writeBytecodeStore(apps, "in ../apps");
    writeModuleFile(bin + "/store.qelb", "module beside the program", 5);
    writeBytecodeStore(work + "/dist/apps/store.qel", "in dist/apps");
    const Env withEnv = {{"QEL_STORE_QELB", root + "/env.qel"}};

    struct Row {
        std::vector<std::string> args;
        std::string path, line;
        std::string remove;  // taken away after the row
    };
    const Row rows[] = {
        {{"--qelb", root + "/s.qelb"}, root + "/s.qelb", "from --qelb", ""},
        {{"--qelb", root + "/env.qel"}, root + "/env.qel", "from QEL_STORE_QELB", ""},
        {{"--qelb", root + "/none.qel"},
         root + "/env.qel",
         "from QEL_STORE_QELB",
         root + "/env.qel"},
        {{}, bin + "/store.qel", "beside the program", bin + "/store.qel"},
        {{}, bin + "/../apps/store.qel", "in ../apps", apps},
        {{}, bin + "/store.qelb", "module beside the program", bin + "/store.qelb"},
        {{}, "dist/apps/store.qel", "in dist/apps", ""},
    };
    for (const Row& r : rows) {
        const ProcessResult p = store(r.args, withEnv);
        EXPECT_EQ(p.code, 5) << r.line << p.err;
        EXPECT_EQ(p.out, "qel store: running " + r.path + "\n" + r.line + "\n");
        if (!r.remove.empty()) {
            fs::remove(r.remove);
            fs::create_directories(r.remove);  // a directory is passed over
        }
    }
}

// A store container is unpacked into ~/.qel/apps/qel-store and its application started
// detached: its own session, /dev/null for its streams, and qel returns before it ends.
TEST_F(StoreTest, ContainerIsUnpackedAndStartedDetached) {
    const std::string container = root + "/store.qel";
    writeStoreContainer(container);
    // A store application given by the environment is not consulted when a container is.
    const Env extra = {{"QEL_STORE_APP", root + "/other"}};
    ProcessResult p = store({"--qel", container}, extra);
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.out, "extracted 2 files -> " + storeDir + "\n");
    EXPECT_EQ(p.err, "");
    EXPECT_FALSE(fs::exists(storeLog));  // still waiting for us
    std::map<std::string, std::string> rec = started();
    EXPECT_EQ(rec["argv0"], storeDir + "/qel-store");
    EXPECT_EQ(rec["argc"], "0");
    for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(rec[fd], "/dev/null") << fd;
    EXPECT_NE(rec["sid"], std::to_string(getsid(0)));

    // Unpacked again only once the container is newer than the application.
    p = store({"--qel", container});
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(started()["argv0"], storeDir + "/qel-store");
    fs::last_write_time(container,
                        fs::last_write_time(storeDir + "/qel-store") + std::chrono::seconds(10));
    p = store({"--qel", container});
    EXPECT_EQ(p.out, "extracted 2 files -> " + storeDir + "\n");
    EXPECT_EQ(started()["argv0"], storeDir + "/qel-store");

    // The default container, ~/.qel/apps/qel-store.qel, without --qel.
    fs::remove_all(storeDir);
    fs::copy_file(container, storeDir + ".qel");
    p = store({});
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.out, "extracted 2 files -> " + storeDir + "\n");
    EXPECT_EQ(started()["argv0"], storeDir + "/qel-store");
}

TEST_F(StoreTest, ContainerFailures) {
    // Not a container: said before anything is unpacked, and no guess about the tool follows.
    writeText(root + "/bad.qel", "not a container");
    ProcessResult p = store({"--qel", root + "/bad.qel"});
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.err.rfind("qel store: cannot use " + root + "/bad.qel as a store container: ", 0),
              0u)
        << p.err;
    EXPECT_EQ(p.err.find("not usable"), std::string::npos) << p.err;
    EXPECT_FALSE(fs::exists(storeDir));

    // No container at the path given: nothing runs.
    p = store({"--qel", root + "/nonexistent.qel"});
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.err, "qel store: " + root + "/nonexistent.qel: no such file (give a store " +
                         "container)\n");

    // A container without an application.
    writeContainer(root + "/data.qel", {{"readme.txt", {'x'}, 0644}, {"lib.so", {'y'}, 0755}},
                   "linux", "readme.txt");
    p = store({"--qel", root + "/data.qel"});
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.err, "qel store: " + root +
                         "/data.qel holds no store program (no executable file " +
                         "at its top); nothing was unpacked (a bytecode app runs with qel run " +
                         root + "/data.qel)\n");
    EXPECT_FALSE(fs::exists(storeDir));

    // The tool missing beside the program.
    fs::remove(bin + "/qel_flutter_pack");
    fs::remove_all(storeDir);
    writeStoreContainer(root + "/store.qel");
    p = store({"--qel", root + "/store.qel"});
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.err, "qel store: cannot run " + bin +
                         "/qel_flutter_pack: No such file or directory (install qel_flutter_pack "
                         "next to qel)\n");
}

// The application's path reaches it as one argument, whatever it holds; nothing else runs.
TEST_F(StoreTest, StoreAppPathIsOneArgument) {
    for (const char* name :
         {"$(touch MARK)", "`touch MARK`", "a;touch MARK", "q'u\"o te", "back\\", "-n"}) {
        const std::string app = root + "/apps dir/" + std::string(name);
        writeText(app, kStoreApp, 0755);
        const ProcessResult p = store({}, {{"QEL_STORE_APP", app}});
        ASSERT_EQ(p.code, 0) << name << p.err;
        EXPECT_EQ(started()["argv0"], app) << name;
        EXPECT_FALSE(fs::exists(work + "/MARK")) << name;
        EXPECT_FALSE(fs::exists(root + "/apps dir/MARK")) << name;
    }
    const ProcessResult p = store({}, {{"QEL_STORE_APP", root + "/missing"}});
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.err, "qel store: cannot start " + root + "/missing: No such file or directory\n");
}

// Without a container or QEL_STORE_APP: the unpacked store, then the repository's bundle (the
// repository is the program directory cut before its first "/build"), then a Flutter build.
TEST_F(StoreTest, UnpackedRepositoryAndFlutterBuild) {
    writeText(storeDir + "/qel-store", kStoreApp, 0755);
    ProcessResult p = store({});
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(started()["argv0"], storeDir + "/qel-store");
    fs::remove_all(storeDir);

    const std::string repo = root + "/r";
    const std::string exe = repo + "/build/x/build/bin/qel";
    placePrograms(repo + "/build/x/build/bin");
    const std::string bundle = repo + "/apps/qel_store/build/linux/x64/release/bundle";
    writeText(bundle + "/qel_store", kStoreApp, 0755);
    p = store({}, {}, exe);
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(started()["argv0"], bundle + "/qel_store");
    fs::remove_all(repo + "/apps/qel_store/build");

    // The Flutter tool builds the store in its project; its errors join its output.
    const std::string flutter = root + "/sdk/flutter";
    writeText(flutter,
              "#!/bin/sh\n"
              "echo \"flutter in $(pwd -P): $*\"\n"
              "echo 'to stderr' >&2\n"
              "b=build/linux/x64/release/bundle; mkdir -p $b\n"
              "cp \"$STORE_APP_SRC\" $b/qel_store && chmod 755 $b/qel_store\n",
              0755);
    writeText(root + "/app.sh", kStoreApp, 0755);
    const Env withFlutter = {{"QEL_FLUTTER", flutter}, {"STORE_APP_SRC", root + "/app.sh"}};
    p = store({}, withFlutter, exe);
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.err, "qel store: building store (flutter build linux --release)...\n");
    EXPECT_EQ(p.out, "flutter in " + repo + "/apps/qel_store: build linux --release\nto stderr\n");
    EXPECT_EQ(started()["argv0"], bundle + "/qel_store");

    // A tool that fails, or leaves no application, finds no store.
    fs::remove_all(repo + "/apps/qel_store/build");
    writeText(flutter, "#!/bin/sh\nexit 1\n", 0755);
    p = store({}, withFlutter, exe);
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.err, std::string("qel store: building store (flutter build linux --release)...\n") +
                         kNoStore);
    // A tool that may not be executed is not run.
    chmod(flutter.c_str(), 0644);
    p = store({}, withFlutter, exe);
    EXPECT_EQ(p.err, kNoStore);
}

TEST(FindExecutableIn, WhatQualifies) {
    qel::testing::TempDir tmp;
    struct Row {
        const char* name;
        mode_t mode;
        bool qualifies;
    };
    const Row rows[] = {
        {"qel-store", 0755, true}, {"run.sh", 0700, true},    {"a.sh", 0001, true},
        {".sh", 0755, false},      {"lib.so", 0755, false},   {"app.bin", 0755, false},
        {"plain", 0644, false},    {"x.sh.txt", 0755, false},
    };
    for (const Row& r : rows) {
        const std::string dir = tmp.file(std::string("d-") + r.name);
        writeText(dir + "/" + r.name, "#!/bin/sh\n", r.mode);
        EXPECT_EQ(qor::findExecutableIn(dir), r.qualifies ? dir + "/" + r.name : "") << r.name;
    }
    // A directory is passed over, a link to an executable file counts.
    const std::string dir = tmp.file("links");
    fs::create_directories(dir + "/sub");
    chmod((dir + "/sub").c_str(), 0755);
    EXPECT_EQ(qor::findExecutableIn(dir), "");
    writeText(tmp.file("target.bin"), "#!/bin/sh\n", 0755);
    fs::create_symlink(tmp.file("target.bin"), dir + "/link");
    EXPECT_EQ(qor::findExecutableIn(dir), dir + "/link");
    EXPECT_EQ(qor::findExecutableIn(tmp.file("missing")), "");
}

}  // namespace
