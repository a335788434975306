// Whole tuning jobs on the software Vulkan device next to the same jobs on the CPU: through the
// plug-in's entry and through qel tune, and the merged outputs through qel run.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "fixtures.h"
#include "process.h"
#include "temp_dir.h"
#include "tune_test_util.h"
#include "vk_test.h"
#include "vulkan_child.h"

namespace {

namespace fs = std::filesystem;
using EntryFn = int (*)(const char*, const char*, const char*, int, double, const char*, int, char*,
                        int, uint64_t*, double*, double*);

// Loads the plug-in into this process for direct calls of its entry, and prepares a model, a text
// and a plug-in directory for child processes that run the qel program.
class GpuJob : public qel::vktest::VulkanTest {
  protected:
    qel::testing::TempDir dir;
    std::string model, data, pluginDir;
    void* lib = nullptr;
    EntryFn entry = nullptr;

    void SetUp() override {
        VulkanTest::SetUp();
        // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the
        // load and not a later call.
        lib = dlopen(QEL_PLUGIN_DIR "/libqel_tune_vulkan.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        entry = reinterpret_cast<EntryFn>(dlsym(lib, "tvk_tune_entry"));
        ASSERT_NE(entry, nullptr);
        model = dir.file("m.qel");
        data = dir.file("d.txt");
        // 32 hidden units over 4 heads give a head width of 8, and 2 key/value heads make the key
        // and value projections 16 wide.
        qel::fixtures::TinyLlamaOptions o;
        o.hidden = 32;
        o.layers = 2;
        o.heads = 4;
        o.kvHeads = 2;
        o.ffn = 64;
        o.seed = 7;
        ASSERT_TRUE(qel::fixtures::writeTinyLlama(model, o).ok());
        std::string text;
        for (int i = 0; i < 4; ++i) text += "the cat sat on the mat\n";
        tvtest::spit(data, text);
        pluginDir = dir.file("plugins");
        fs::create_directory(pluginDir);
        // The child's plug-in path holds links to just these two libraries, so other plug-ins in
        // the build directory do not take part.
        for (const char* p : {"libqel_tune_vulkan.so", "libqel_runtime_llama_cpu.so"})
            fs::create_symlink(std::string(QEL_PLUGIN_DIR) + "/" + p, pluginDir + "/" + p);
        // The variable can turn the device off, so a value inherited from the shell must not reach
        // the tests.
        unsetenv("QEL_TUNE_GPU");
    }

    void TearDown() override {
        // lib is still null when SetUp stopped before or at dlopen.
        if (lib) dlclose(lib);
        VulkanTest::TearDown();
    }

    qel::testing::ProcessResult qel(std::vector<std::string> args,
                                    std::map<std::string, std::optional<std::string>> env = {}) {
        // env is a copy, so the forced plug-in path and home directory replace the caller's
        // entries without changing its map.
        args.insert(args.begin(), QEL_EXE);
        env["QEL_PLUGIN_PATH"] = pluginDir;
        env["HOME"] = dir.path();
        // The driver and the layer this process runs with.
        const char* icd = std::getenv("VK_ICD_FILENAMES");
        qel::testing::useVulkanDriver(env, icd ? icd : "", std::getenv("VK_INSTANCE_LAYERS"));
        return qel::testing::runProcess(args, env);
    }
};

TEST_F(GpuJob, GpuAndCpuTrainAlike) {
    struct Run {
        int rc;
        char err[512];
        uint64_t tensors;
        double first, last;
        std::string stderrText;
    } runs[2];
    // Index 0 is the device run and index 1 the CPU run; apart from the output path and result
    // buffers, the loop index passed as the flag is the only difference between the two calls.
    for (int cpu = 0; cpu < 2; ++cpu) {
        Run& r = runs[cpu];
        // Keeps the message printable when the entry fails without writing one.
        r.err[0] = 0;
        const std::string out = dir.file(cpu ? "cpu.qel" : "gpu.qel");
        ::testing::internal::CaptureStderr();
        r.rc = entry(model.c_str(), data.c_str(), out.c_str(), 3, 0.05, "sgd", cpu, r.err,
                     sizeof r.err, &r.tensors, &r.first, &r.last);
        r.stderrText = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(r.rc, 0) << r.err;
        // Seven projections in each of 2 layers make 14.
        EXPECT_EQ(r.tensors, 14u);
        EXPECT_LT(r.last, r.first) << (cpu ? "cpu" : "gpu");
        const auto run = qel({"run", out, "-p", "the cat", "--seed", "3"});
        EXPECT_EQ(run.code, 0) << run.err;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(runs[0].stderrText.rfind("tune backend: Vulkan (", 0), 0u) << runs[0].stderrText;
    // A failed product makes the step fall back to the CPU with a message containing "failed".
    // Without this check such a run would still pass the loss comparisons below.
    EXPECT_EQ(runs[0].stderrText.find("failed"), std::string::npos) << runs[0].stderrText;
    EXPECT_EQ(runs[1].stderrText, "");
    // The margin is relative to the CPU loss: a loss of 3 allows a difference of 0.003.
    EXPECT_NEAR(runs[0].first, runs[1].first, 1e-3 * runs[1].first);
    EXPECT_NEAR(runs[0].last, runs[1].last, 1e-3 * runs[1].last);
}

TEST_F(GpuJob, ThroughQelTune) {
    // QEL_TUNE_GPU unset, 1 or empty allows the device; -cpu wins over it.
    const struct {
        // nullopt stands for a variable that is not set in the child, which differs from the empty
        // string.
        std::optional<std::string> gpu;
        bool cpuFlag;
        bool vulkan;
    } cases[] = {{std::nullopt, false, true},
                 {"1", false, true},
                 {"", false, true},
                 {"1", true, false},
                 {"0", false, false}};
    for (const auto& c : cases) {
        const std::string out = dir.file("o.qel");
        // Removes the output of the previous case, so the existence check at the end speaks for
        // this run.
        fs::remove(out);
        std::vector<std::string> args = {"tune", "--trainer", "tune_vulkan", model, data, out};
        // Position 3 is just after the trainer's name, which puts the flag before the positional
        // paths.
        if (c.cpuFlag) args.insert(args.begin() + 3, "-cpu");
        const auto r = qel(args, {{"QEL_TUNE_GPU", c.gpu}, {"QEL_TUNE_TIME", "1"}});
        const std::string label = c.gpu ? "QEL_TUNE_GPU=" + *c.gpu : "unset";
        ASSERT_EQ(r.code, 0) << label << "\n" << r.err;
        EXPECT_NE(r.out.find("(14 tensors)"), std::string::npos) << r.out;
        // Comparing two booleans checks both directions: the backend line must appear in device
        // runs and be absent in CPU runs.
        EXPECT_EQ(r.err.find("tune backend: Vulkan (") != std::string::npos, c.vulkan)
            << label << "\n"
            << r.err;
        EXPECT_NE(r.err.find(c.vulkan ? "ms (vulkan)" : "ms (cpu)"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::exists(out));
    }
}

}  // namespace
