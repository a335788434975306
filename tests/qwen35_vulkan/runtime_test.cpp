// The Qwen3.5 Vulkan runtime end to end through qel on the software device, against the CPU
// runtime on the same fixture: the same text and the same hidden states. The validation layer
// logs into the test's directory; any report fails the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process.h"
#include "qwen35_fixture.h"
#include "temp_dir.h"
#include "vulkan_child.h"

namespace {

using qel::testing::runProcess;

struct Rec {
    int32_t pos;
    std::string name;
    std::vector<float> v;
};

std::vector<Rec> readDump(const std::string& path) {
    const std::vector<uint8_t> f = qel::fixtures::readFile(path);
    std::vector<Rec> recs;
    for (size_t at = 0; at + 16 <= f.size();) {
        Rec r;
        int32_t len;
        int64_t n;
        std::memcpy(&r.pos, &f[at], 4);
        std::memcpy(&len, &f[at + 4], 4);
        r.name.assign(reinterpret_cast<const char*>(&f[at + 8]), size_t(len));
        std::memcpy(&n, &f[at + 8 + size_t(len)], 8);
        r.v.resize(size_t(n));
        std::memcpy(r.v.data(), &f[at + 16 + size_t(len)], size_t(n) * 4);
        at += 16 + size_t(len) + size_t(n) * 4;
        recs.push_back(std::move(r));
    }
    return recs;
}

double relError(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0.0, n = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        d += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        n += double(b[i]) * b[i];
    }
    return n > 0 ? std::sqrt(d / n) : std::sqrt(d);
}

class VulkanRuntime : public ::testing::TestWithParam<const char*> {
  protected:
    qel::testing::TempDir dir;
    std::string qel = std::string(QEL_EXE);

    std::string writeModel(const char* dtype) {
        const std::string path = dir.file(std::string(dtype) + ".qel");
        qel::fixtures::Qwen35Options o;
        o.hidden = 256;
        o.ffn = 256;
        o.seed = 7;
        uint16_t t = 0;
        EXPECT_TRUE(qel::fixtures::dtypeFromName(dtype, t));
        o.matrixType = o.embedType = t;
        EXPECT_TRUE(qel::fixtures::writeQwen35(path, o).ok());
        return path;
    }
    // qel on the software device, asked for, with the validation layer logging to `log`.
    qel::testing::ProcessResult onGpu(const std::vector<std::string>& args, const std::string& dump,
                                      const std::string& log) {
        const std::string settings = dir.file("vk_layer_settings.txt");
        std::ofstream(settings) << "khronos_validation.report_flags = error,warn\n"
                                << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                                << "khronos_validation.log_filename = " << log << "\n";
        std::vector<std::string> argv = {qel};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::optional<std::string>> env = {
            {"QEL_VULKAN_SOFTWARE", "1"},
            {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
            {"VK_LAYER_SETTINGS_PATH", settings},
            {"QWEN35_HID_DUMP", dump}};
        qel::testing::useVulkanDriver(env, QEL_LVP_ICD, true);
        return runProcess(argv, env);
    }
    // The CPU runtime: without a device the Vulkan runtime gives way in the probe.
    qel::testing::ProcessResult onCpu(const std::vector<std::string>& args,
                                      const std::string& dump) {
        std::vector<std::string> argv = {qel};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv, {{"VK_ICD_FILENAMES", dir.file("no-such-icd.json")},
                                 {"QEL_VULKAN_SOFTWARE", std::nullopt},
                                 {"VK_INSTANCE_LAYERS", std::nullopt},
                                 {"QWEN35_HID_DUMP", dump}});
    }
    // The reply as qel prints it, without the line feed it adds.
    static std::string reply(std::string out) {
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    static std::string readAll(const std::string& path) {
        std::ifstream f(path);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

TEST_P(VulkanRuntime, SameTextAndHiddenStatesAsTheCpuRuntime) {
    const std::string model = writeModel(GetParam());
    const std::string cpuDump = dir.file("cpu.bin"), gpuDump = dir.file("gpu.bin");
    const auto cpu = onCpu({"run", model, "-p", "Hi", "--temp", "0"}, cpuDump);
    ASSERT_EQ(cpu.code, 0) << cpu.err;
    EXPECT_NE(cpu.err.find("[plugin-runtime] qwen35-cpu (cpu)"), std::string::npos) << cpu.err;
    // The software device takes about a second per token: a context of 8 positions ends the
    // reply after five fed tokens, a prefix of the CPU runtime's reply.
    const std::string log = dir.file("validation.log");
    const auto gpu = onGpu({"run", model, "-p", "Hi", "--temp", "0", "-c", "8"}, gpuDump, log);
    ASSERT_EQ(gpu.code, 0) << gpu.err;
    EXPECT_NE(gpu.err.find("[plugin-runtime] qwen35-vulkan (vulkan)"), std::string::npos)
        << gpu.err;
    EXPECT_EQ(gpu.err.find("unavailable"), std::string::npos) << gpu.err;
    EXPECT_EQ(readAll(log), "");
    const std::string g = reply(gpu.out), c = reply(cpu.out);
    ASSERT_FALSE(g.empty());
    ASSERT_LT(g.size(), c.size());
    EXPECT_EQ(c.compare(0, g.size(), g), 0) << g << "\n" << c;

    const std::vector<Rec> cr = readDump(cpuDump), gr = readDump(gpuDump);
    ASSERT_EQ(gr.size(), 6u * 161);  // the prompt's last token and five decode steps
    ASSERT_GE(cr.size(), gr.size());
    for (size_t i = 0; i < gr.size(); ++i) {
        ASSERT_EQ(gr[i].pos, cr[i].pos);
        ASSERT_EQ(gr[i].name, cr[i].name);
        ASSERT_LE(relError(gr[i].v, cr[i].v), 1e-3) << gr[i].name << " at " << gr[i].pos;
    }
}

INSTANTIATE_TEST_SUITE_P(KQuants, VulkanRuntime, ::testing::Values("q4_k", "q5_k", "q6_k"));

TEST_F(VulkanRuntime, LayerPlanFromTheCommandLine) {
    const std::string model = writeModel("q4_k");
    const auto cpu = onCpu({"run", model, "-p", "Hi", "--temp", "0"}, dir.file("c.bin"));
    ASSERT_EQ(cpu.code, 0) << cpu.err;
    const std::string log = dir.file("validation.log");
    const auto gpu = onGpu(
        {"run", model, "-p", "Hi", "--temp", "0", "-c", "6", "-g", "0", "2", "-cpu", "0", "all"},
        dir.file("g.bin"), log);
    ASSERT_EQ(gpu.code, 0) << gpu.err;
    EXPECT_NE(gpu.err.find("[qwen35-gpu] layer plan: 2 gpu / 30 cpu layers\n"), std::string::npos)
        << gpu.err;
    EXPECT_EQ(readAll(log), "");
    const std::string g = reply(gpu.out), c = reply(cpu.out);
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(c.compare(0, g.size(), g), 0) << g << "\n" << c;
}

// With only the software device present the CPU runtime runs, unless the device is asked for;
// --cpu keeps the CPU runtime even then.
TEST_F(VulkanRuntime, SoftwareDeviceRunsOnlyWhenAskedFor) {
    const std::string model = writeModel("q4_k");
    struct Row {
        std::vector<std::string> options;
        const char* software;  // QEL_VULKAN_SOFTWARE, or null for none
        const char* runtime;
    } rows[] = {
        {{}, nullptr, "qwen35-cpu (cpu)"},
        {{}, "0", "qwen35-cpu (cpu)"},
        {{"--gpu"}, nullptr, "qwen35-vulkan (vulkan)"},
        {{}, "1", "qwen35-vulkan (vulkan)"},
        {{"--cpu"}, "1", "qwen35-cpu (cpu)"},
        {{"--gpu", "--cpu"}, nullptr, "qwen35-cpu (cpu)"},
    };
    for (const Row& r : rows) {
        // The runtime is chosen and created; no run is made.
        std::vector<std::string> argv = {qel, "bench", model, "--runs", "0"};
        argv.insert(argv.end(), r.options.begin(), r.options.end());
        std::map<std::string, std::optional<std::string>> env = {
            {"VK_INSTANCE_LAYERS", std::nullopt}, {"QEL_VULKAN_SOFTWARE", std::nullopt}};
        qel::testing::useVulkanDriver(env, QEL_LVP_ICD);
        if (r.software) env["QEL_VULKAN_SOFTWARE"] = r.software;
        const auto p = runProcess(argv, env);
        EXPECT_EQ(p.code, 0) << p.err;
        EXPECT_NE(p.err.find(std::string("[plugin-runtime] ") + r.runtime + "\n"),
                  std::string::npos)
            << (r.options.empty() ? "" : r.options[0])
            << " QEL_VULKAN_SOFTWARE=" << (r.software ? r.software : "") << "\n"
            << p.err;
    }
    // The probe says why the device waits.
    std::map<std::string, std::optional<std::string>> probeEnv = {
        {"VK_INSTANCE_LAYERS", std::nullopt}, {"QEL_VULKAN_SOFTWARE", std::nullopt}};
    qel::testing::useVulkanDriver(probeEnv, QEL_LVP_ICD);
    const auto probe = runProcess({qel, "runtime", "probe", model}, probeEnv);
    EXPECT_EQ(probe.code, 0) << probe.err;
    EXPECT_NE(probe.out.find("runtime: qwen35-cpu\n"), std::string::npos) << probe.out;
}

}  // namespace
