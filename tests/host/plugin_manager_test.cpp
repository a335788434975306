/*
 * Exercises discovery, loading, lookup, probing and command dispatch of PluginManager with real
 * shared libraries from the test plug-in directory. The tests symlink chosen libraries into a
 * temporary directory, scan it, then compare the registries and the text written to stderr.
 * Environment variables that steer the search are swapped by scoped objects, so the process
 * environment is put back when a test ends. Expected ids, counts and confidences are properties of
 * the fixture libraries, so a change to one of those has to be matched here.
 */
#include "qor/host/plugin_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "fixtures.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qor::PluginManager;

const std::string kPlugins = QEL_TEST_PLUGIN_DIR;

// Sets an environment variable for the life of the object and restores it after.
class ScopedEnv {
  public:
    // A null value unsets the variable for the scope, which is a different case from setting it to
    // empty text.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old text is copied before setenv runs, because a later change to the environment may
        // invalidate the pointer from getenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        // An empty optional means the variable did not exist before, so it is removed again
        // instead of being left behind as empty text.
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Puts a built plug-in into dir, under another file name if one is given, so that one library can
// stand for many names. The target is not checked: a misspelt plug-in leaves a dangling link,
// while a link name already in use throws.
void link(const std::string& plugin, const std::string& dir, const std::string& as = "") {
    fs::create_symlink(kPlugins + "/" + plugin, dir + "/" + (as.empty() ? plugin : as));
}

// Directories from QEL_PLUGIN_PATH replace the one beside the executable, and the home directories
// follow in either case. Splitting drops empty pieces but keeps duplicates: "a:b;;a" gives a, b,
// a.
TEST(PluginDirs, SearchOrder) {
    qel::testing::TempDir home, exe, a, b;
    fs::create_directories(home.path() + "/.local/lib/qel/plugins");
    fs::create_directories(home.path() + "/.qel/plugin");
    fs::create_directories(exe.path() + "/plugins");
    const std::string exeDir = exe.path() + "/";
    const std::string h1 = home.path() + "/.local/lib/qel/plugins",
                      h2 = home.path() + "/.qel/plugin";
    ScopedEnv homeEnv("HOME", home.path().c_str());
    ScopedEnv profile("USERPROFILE", nullptr);
    struct Row {
        const char* name;
        std::optional<std::string> pluginPath;
        std::vector<std::string> want;
    } rows[] = {
        {"unset", std::nullopt, {exeDir + "plugins", h1, h2}},
        {"empty", "", {exeDir + "plugins", h1, h2}},
        {"separators only", ":;:", {exeDir + "plugins", h1, h2}},
        {"one directory", a.path(), {a.path(), h1, h2}},
        {"two with both separators, twice",
         a.path() + ":" + b.path() + ";;" + a.path(),
         {a.path(), b.path(), a.path(), h1, h2}},
        {"missing directory kept as written", "/no/such/dir", {"/no/such/dir", h1, h2}},
    };
    for (const Row& r : rows) {
        // Lives for one round, so the variable is restored before the next row. A row without a
        // value passes null and unsets it, while "" sets it to empty text; both must give the
        // default list.
        ScopedEnv env("QEL_PLUGIN_PATH", r.pluginPath ? r.pluginPath->c_str() : nullptr);
        EXPECT_EQ(PluginManager::pluginDirs(exeDir), r.want) << r.name;
    }
    // Without a plugins directory beside the executable only the home directories remain.
    ScopedEnv env("QEL_PLUGIN_PATH", nullptr);
    EXPECT_EQ(PluginManager::pluginDirs(a.path() + "/"), (std::vector<std::string>{h1, h2}));
    // An empty executable directory must add no entry, not a "plugins" path relative to the
    // working directory.
    EXPECT_EQ(PluginManager::pluginDirs(""), (std::vector<std::string>{h1, h2}));
}

TEST(PluginDirs, HomeFallsBackToUserProfile) {
    qel::testing::TempDir home;
    // The other home directory, .local/lib/qel/plugins, is not created and so must be absent from
    // the result. "/x" comes from the variable and is listed without such a check.
    fs::create_directories(home.path() + "/.qel/plugin");
    ScopedEnv env("QEL_PLUGIN_PATH", "/x");
    {
        ScopedEnv h("HOME", nullptr);
        ScopedEnv p("USERPROFILE", home.path().c_str());
        EXPECT_EQ(PluginManager::pluginDirs(""),
                  (std::vector<std::string>{"/x", home.path() + "/.qel/plugin"}));
    }
    {
        ScopedEnv h("HOME", nullptr);
        ScopedEnv p("USERPROFILE", nullptr);
        EXPECT_EQ(PluginManager::pluginDirs(""), (std::vector<std::string>{"/x"}));
    }
}

// The trailing separator matters because "plugins" is appended directly to this path. The last
// check ties the test to a binary named host_test, so renaming that target breaks it.
TEST(PluginDirs, ExecutableDirectoryEndsWithSeparator) {
    std::string d = PluginManager::executableDir();
    // Must stop the test here, since back() on an empty string is undefined.
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back(), '/');
    EXPECT_TRUE(fs::exists(d + "host_test"));
}

// Gives each test a fresh directory and manager. Members are destroyed in reverse order, so pm
// goes before the directory it loaded from.
class ManagerTest : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    PluginManager pm;

    // Returns everything written to stderr during the scan, including output of the plug-ins
    // themselves. GoogleTest allows one stderr capture at a time, so this must not be called while
    // a test has its own open.
    std::string scan() {
        ::testing::internal::CaptureStderr();
        pm.scanDir(dir.path());
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(ManagerTest, BrokenLibrariesAreSkippedWithTheirMessages) {
    for (const char* p : {"libqel_bad_noinit.so", "libqel_bad_nullinit.so", "libqel_bad_abi.so"})
        link(p, dir.path());
    // The name fits the plug-in pattern but the content is no library, so the load itself has to
    // fail.
    qel::fixtures::writeFile(dir.file("libqel_zz_garbage.so"), {'n', 'o', 't', ' ', 'E', 'L', 'F'});
    std::string err = scan();
    const std::string d = dir.path();
    EXPECT_NE(err.find("[qel plugin] " + d +
                       "/libqel_bad_abi.so: ABI mismatch (want 1, got 2) - "
                       "skipped\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[qel plugin] " + d + "/libqel_bad_noinit.so: no qel_plugin_init symbol\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[qel plugin] " + d +
                       "/libqel_bad_nullinit.so: ABI mismatch (want 1, got 0) - skipped\n"),
              std::string::npos)
        << err;
    // Matched up to the colon, which leaves the reason after it unpinned.
    EXPECT_NE(err.find("[qel plugin] load failed: " + d + "/libqel_zz_garbage.so: "),
              std::string::npos)
        << err;
    // The ABI check has to come before any getter is called; a getter run too early would show up
    // in the captured text.
    EXPECT_EQ(err.find("getter of a refused plug-in called"), std::string::npos) << err;
    // Load order is byte order of the names.
    EXPECT_LT(err.find("bad_abi"), err.find("bad_noinit"));
    EXPECT_LT(err.find("bad_noinit"), err.find("bad_nullinit"));
    EXPECT_TRUE(pm.plugins().empty());
    EXPECT_TRUE(pm.capabilities().empty());
    EXPECT_TRUE(pm.runtimes().empty());
}

// A bad descriptor costs just itself: the library stays loaded and its good descriptors are
// registered.
TEST_F(ManagerTest, BadDescriptorsNextToGoodOnes) {
    link("libqel_mixed.so", dir.path());
    std::string err = scan();
    const std::string p = dir.path() + "/libqel_mixed.so";
    // Compared whole, so the order in which the registries are filled is pinned too. Numbers are
    // zero-based positions in the library's own list: runtime #4 is the fifth, and the other four
    // are kept.
    EXPECT_EQ(err, "[qel runtime-v2] " + p + ": bad descriptor #0 - skipped\n" +
                       "[qel runtime-v2] " + p + ": bad descriptor #1 - skipped\n" +
                       "[qel trainer] " + p + ": bad descriptor #0 - skipped\n" + "[qel runtime] " +
                       p + ": bad descriptor #4 - skipped\n" + "[qel importer] " + p +
                       ": bad descriptor #0 - skipped\n");
    ASSERT_EQ(pm.plugins().size(), 1u);
    EXPECT_EQ(pm.plugins()[0].path, p);
    EXPECT_STREQ(pm.plugins()[0].desc->name, "mixed");
    EXPECT_EQ(pm.capabilities(), std::vector<uint64_t>{0x55});
    ASSERT_EQ(pm.runtimesV2().size(), 1u);
    EXPECT_STREQ(pm.runtimesV2()[0]->name, "good");
    EXPECT_EQ(pm.runtimes().size(), 4u);
    ASSERT_EQ(pm.importers().size(), 1u);
    EXPECT_STREQ(pm.importers()[0]->id, "listed");
    EXPECT_TRUE(pm.trainers().empty());

    EXPECT_STREQ(pm.findRuntimeV2("tie-a")->name, "good");
    EXPECT_STREQ(pm.findRuntime("tie-b")->name, "second of a tie");
    EXPECT_EQ(pm.findRuntime("no-create"), nullptr);
    EXPECT_EQ(pm.findRuntime(nullptr), nullptr);
    EXPECT_STREQ(pm.findRuntimeByCapability(QEL_RT_QUANT)->id, "tie-a");
    // Asking for no capability bits still finds a runtime, whereas the importer lookup below finds
    // nothing for 0.
    EXPECT_STREQ(pm.findRuntimeByCapability(0)->id, "err");
    EXPECT_EQ(pm.findRuntimeByCapability(QEL_RT_CUDA), nullptr);
    EXPECT_EQ(pm.findImporterByCapability(0), nullptr) << "capability word 0 never matches";
}

TEST_F(ManagerTest, ProbeTakesTheHighestConfidenceFirstLoadedOnATie) {
    link("libqel_mixed.so", dir.path());
    scan();
    QELRuntimeProbe out{};
    const QELRuntimeDescriptor* r = pm.probeModel("model.qel", &out);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->id, "tie-a");
    EXPECT_EQ(out.confidence, 3);
    EXPECT_STREQ(out.backend, "cpu");

    // Nobody accepts: the answer is left as the caller put it.
    QELProbeResult pr{};
    // An arbitrary marker that would be overwritten if a failed probe touched the result.
    pr.confidence = 77;
    EXPECT_EQ(pm.probePath("x", &pr), nullptr);
    EXPECT_EQ(pr.confidence, 77);
    EXPECT_EQ(pm.probeTrainer("x", nullptr), nullptr);
}

// There is no check for paths already loaded: a second scan appends again, and lookup by id
// returns the first entry.
TEST_F(ManagerTest, SameDirectoryTwiceLoadsEverythingTwice) {
    link("libqel_mixed.so", dir.path());
    scan();
    scan();
    EXPECT_EQ(pm.plugins().size(), 2u);
    EXPECT_EQ(pm.runtimesV2().size(), 2u);
    EXPECT_EQ(pm.findRuntimeV2("tie-a"), pm.runtimesV2()[0]);
}

// These names fail on letter case, the underscore, the extension or the prefix. They all point to
// a loadable library, so silence and an empty list show that the name alone kept them out.
TEST_F(ManagerTest, FileNamesThatAreNotPlugins) {
    for (const char* name : {"LIBQEL_x.so", "libqelx.so", "libqel_x.SO", "libqel_x.so.1", "qelx.so",
                             "libqel_x.dll", "other.so"})
        link("qel_command.so", dir.path(), name);
    EXPECT_EQ(scan(), "");
    EXPECT_TRUE(pm.plugins().empty());
    // Nothing is needed between the underscore and ".so".
    link("qel_command.so", dir.path(), "qel_.so");
    link("libqel_mixed.so", dir.path(), "libqel_.so");
    scan();
    ASSERT_EQ(pm.plugins().size(), 2u);
    EXPECT_EQ(pm.plugins()[0].path, dir.path() + "/libqel_.so") << "libqel_ sorts before qel_";
    EXPECT_EQ(pm.plugins()[1].path, dir.path() + "/qel_.so");
    pm.scanDir(dir.file("libqel_.so"));  // not a directory
    pm.scanDir(dir.file("missing"));
    // Scanning a file or a missing path neither throws nor adds anything.
    EXPECT_EQ(pm.plugins().size(), 2u);
}

TEST_F(ManagerTest, Commands) {
    link("qel_command.so", dir.path());
    scan();
    // The closing null is not counted in argc; the command prints "last=null" from it.
    const char* argv[] = {"hello", "3", nullptr};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(pm.runCommand("hello", 2, argv), 3);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "hello argc=2 [hello] [3] last=null\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[qel plugin] hello ran\n");
    // A known command that cannot be run gives QEL_ERROR, distinct from QEL_NOT_FOUND. Names must
    // match whole, so "hell" does not find "hello".
    EXPECT_EQ(pm.runCommand("no-exec", 1, argv), QEL_ERROR);
    EXPECT_EQ(pm.runCommand("not-found", 1, argv), QEL_NOT_FOUND);
    EXPECT_EQ(pm.runCommand("hell", 1, argv), QEL_NOT_FOUND);
    EXPECT_EQ(pm.runCommand("", 1, argv), QEL_NOT_FOUND);
}

TEST_F(ManagerTest, LoadAllFreezesAndSaysSoOnce) {
    link("libqel_mixed.so", dir.path());
    ScopedEnv env("QEL_PLUGIN_PATH", dir.path().c_str());
    // Points the home search at a directory without plug-in folders, so plug-ins installed for the
    // current user cannot change the count.
    ScopedEnv home("HOME", dir.path().c_str());
    ::testing::internal::CaptureStderr();
    pm.loadAll();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(pm.frozen());
    EXPECT_EQ(pm.plugins().size(), 1u);
    ::testing::internal::CaptureStderr();
    pm.loadAll();
    pm.loadAll();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[qel plugin] registries frozen: plugin load ignored\n");
    EXPECT_EQ(pm.plugins().size(), 1u);
    // Empties the registries but does not lift the freeze, as the next loadAll() shows.
    pm.shutdown();
    EXPECT_TRUE(pm.plugins().empty());
    EXPECT_TRUE(pm.runtimesV2().empty());
    EXPECT_EQ(pm.findRuntimeV2("tie-a"), nullptr);
    pm.loadAll();  // still frozen: loads nothing, says nothing more
    EXPECT_TRUE(pm.plugins().empty());
}

TEST(HostAPI, LogIgnoresTheLevel) {
    const QELHostAPI* h = qor::hostAPI();
    EXPECT_EQ(h->abi_version, 1u);
    ::testing::internal::CaptureStderr();
    // Levels far outside a usual range change nothing: the prefix is the same, and log adds the
    // newline itself.
    h->log(-1, "a");
    h->log(1000, "b");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[qel plugin] a\n[qel plugin] b\n");
    void* p = h->alloc(16);
    ASSERT_NE(p, nullptr);
    h->free(p);
}

}  // namespace
