// The three plug-ins as the qel program lists them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"
#include "vulkan_child.h"

namespace {

namespace fs = std::filesystem;

// Runs the qel program as a child process and checks what it prints about its plug-ins. SetUp
// links three plug-in libraries into a directory of the test's own, and qel() points the child at
// that directory and at a private home, then hands back output, error text and exit code. One test
// compares whole outputs with fixed text, the other looks for what a device listing must and must
// not contain.
class ExecBackendListings : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;  // plug-in directory and home
    // Has to stay below dir: members are initialised in declaration order, and this initialiser
    // calls dir.file.
    std::string pluginDir = dir.file("plugins");

    void SetUp() override {
        fs::create_directories(pluginDir);
        // A link is made even when its target is absent, so a library that was not built shows up
        // as a missing listing entry, not as a failure here.
        for (const char* lib : {"libqel_execution_cpu.so", "libqel_execution_vulkan.so",
                                "libqel_backend_vulkan_fake.so"})
            fs::create_symlink(std::string(QEL_PLUGIN_DIR) + "/" + lib, pluginDir + "/" + lib);
    }
    // The arguments are taken by value, so putting the program's path in front leaves the caller's
    // case as it was for the failure messages.
    qel::testing::ProcessResult qel(std::vector<std::string> args) {
        args.insert(args.begin(), QEL_EXE);
        std::map<std::string, std::optional<std::string>> env = {{"QEL_PLUGIN_PATH", pluginDir},
                                                                 {"HOME", dir.path()}};
        qel::testing::useVulkanDriver(env, QEL_LVP_ICD);
        return qel::testing::runProcess(args, env);
    }
};

TEST_F(ExecBackendListings, ListingsAndInfo) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"execution", "list"},
         "EXECUTIONS (2 loaded):\n"
         "  cpu-exec         CPU execution (host memory)  ABI 1 caps=0x2\n"
         "  vulkan-exec      Vulkan execution (GPU buffers) ABI 1 caps=0x4\n"},
        {{"execution", "info", "cpu-exec"},
         "id: cpu-exec\nname: CPU execution (host memory)\nabi: 1\ncapabilities: 0x2\n"},
        {{"executions", "info", "vulkan-exec"},
         "id: vulkan-exec\nname: Vulkan execution (GPU buffers)\nabi: 1\ncapabilities: 0x4\n"},
        {{"backend", "list"},
         "BACKENDS (1 loaded):\n  vulkan-fake      Vulkan Fake Backend          ABI 1 v0.0.1\n"},
        {{"backend", "info", "vulkan-fake"},
         "id: vulkan-fake\nname: Vulkan Fake Backend\nversion: 0.0.1\nabi: 1\ncapabilities: "
         "0x5\n"},
        {{"backend", "devices", "vulkan-fake"},
         "0: id=fake-vulkan-0 name=Fake Vulkan Device api=1.2 memory=8589934592 caps=0x5\n"},
        {{"plugins"},
         "QEL plugins (3 loaded):\n"
         "  backend-vulkan-fake v1  ABI 1  caps=0x0  Fake Vulkan backend (S21-4 test)\n"
         "  execution_cpu    v1  ABI 1  caps=0x0  Real CPU execution plugin (S22-2)\n"
         "  execution_vulkan v1  ABI 1  caps=0x0  Real Vulkan execution plugin (S22-3)\n"},
    };
    // The loaded counts tie together: two execution plug-ins and one back end make the three under
    // plugins. The first and last argument label a failure, as in "execution cpu-exec".
    for (const Case& c : cases) {
        qel::testing::ProcessResult p = qel(c.args);
        EXPECT_EQ(p.out, c.out) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(p.err, "") << c.args[0] << " " << c.args.back();
        EXPECT_EQ(p.code, 0) << c.args[0] << " " << c.args.back();
    }
}

// The pretend device is for listings only: the device listing leaves it out.
TEST_F(ExecBackendListings, DeviceListingLeavesThePretendDeviceOut) {
    qel::testing::ProcessResult p = qel({"ls", "devices"});
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.err, "");
    // The heading must be found, so that the two absence checks below cannot pass on empty output.
    EXPECT_NE(p.out.find("GPUs (kernel /sys/class/drm):\n"), std::string::npos) << p.out;
    EXPECT_EQ(p.out.find("vulkan-fake"), std::string::npos) << p.out;
    EXPECT_EQ(p.out.find("Fake Vulkan Device"), std::string::npos) << p.out;
}

}  // namespace
