// The Qwen3.5 Vulkan runtime through its C tables on a machine without a Vulkan device: the
// probe gives way to the CPU runtime, and a session created anyway runs on the CPU exactly as
// the CPU runtime does, with this runtime's context cap, options and system prompt.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/runtime_api_v2.h"
#include "qwen35_fixture.h"
#include "temp_dir.h"

namespace {

const QELRuntimeDescriptorV2* runtime(const char* lib) {
    void* h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
    if (!h) return nullptr;
    auto get = reinterpret_cast<const QELRuntimeDescriptorV2* (*)(uint32_t*)>(
        dlsym(h, "qel_plugin_runtimes_v2"));
    return get ? get(nullptr) : nullptr;
}

class NoDevice : public ::testing::Test {
  protected:
    static qel::testing::TempDir* dir;
    static std::string model;
    const QELRuntimeDescriptorV2* vk = runtime(QEL_PLUGIN_DIR "/libqel_runtime_qwen35_vulkan.so");
    const QELRuntimeDescriptorV2* cpu = runtime(QEL_PLUGIN_DIR "/libqel_runtime_qwen35.so");
    std::vector<QELRuntimeHandle*> handles;
    std::vector<char> out = std::vector<char>(65536);

    static void SetUpTestSuite() {
        dir = new qel::testing::TempDir;
        model = dir->file("q.qel");
        qel::fixtures::Qwen35Options o;
        o.seed = 5;
        o.matrixType = o.embedType = uint16_t(qor::DType::Q8_0);
        ASSERT_TRUE(qel::fixtures::writeQwen35(model, o).ok());
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(vk, nullptr) << dlerror();
        ASSERT_NE(cpu, nullptr) << dlerror();
    }
    void TearDown() override {
        for (QELRuntimeHandle* h : handles) vk->destroy(h);
    }
    // A Vulkan-runtime session; `err` receives what it wrote to standard error.
    QELRuntimeHandle* open(const char* hint, std::string* err = nullptr) {
        QELRuntimeHandle* h = nullptr;
        char msg[512] = {};
        ::testing::internal::CaptureStderr();
        const int rc = vk->create(model.c_str(), hint, &h, msg, sizeof msg);
        const std::string text = ::testing::internal::GetCapturedStderr();
        if (err) *err = text;
        EXPECT_EQ(rc, QEL_OK) << msg;
        if (h) handles.push_back(h);
        return h;
    }
    std::string cpuText(const std::string& prompt) {
        QELRuntimeHandle* h = nullptr;
        char msg[512] = {};
        EXPECT_EQ(cpu->create(model.c_str(), "cpu", &h, msg, sizeof msg), QEL_OK) << msg;
        EXPECT_EQ(cpu->generate(h, prompt.c_str(), out.data(), out.size()), QEL_OK);
        cpu->destroy(h);
        return out.data();
    }
    static QELSessionOptions options(uint32_t size) {
        QELSessionOptions o{};
        o.struct_size = size;
        o.temperature = -1.0f;  // not taken: stays greedy
        return o;
    }
};
qel::testing::TempDir* NoDevice::dir = nullptr;
std::string NoDevice::model;

TEST_F(NoDevice, ProbeGivesWayToTheCpuRuntime) {
    QELRuntimeProbe p{};
    ASSERT_EQ(vk->probe(model.c_str(), &p), QEL_OK);
    EXPECT_EQ(p.confidence, 0);
    EXPECT_STREQ(p.backend, "vulkan");
    ASSERT_EQ(cpu->probe(model.c_str(), &p), QEL_OK);
    EXPECT_EQ(p.confidence, 92);
}

TEST_F(NoDevice, ForcedSessionRunsOnTheCpu) {
    std::string err;
    QELRuntimeHandle* h = open("vulkan;kv=q8_0;kv=q4_0", &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(err.rfind("[qwen35-vulkan] GPU path unavailable - running CPU-only", 0), 0u) << err;
    EXPECT_NE(err.find("qwen35-vulkan: -kv q4_0 is not supported; the key/value cache stays f32\n"),
              std::string::npos)
        << err;
    ASSERT_EQ(vk->generate(h, "Hello there", out.data(), out.size()), QEL_OK);
    EXPECT_EQ(std::string(out.data()), cpuText("Hello there"));
    // The cache-type warning comes once per session.
    QELSessionOptions o = options(sizeof(QELSessionOptions));
    o.kv_cache_type = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vk->configure(h, &o), QEL_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(NoDevice, ContextCapIsThePositionLimit) {
    QELRuntimeHandle* h = open("vulkan;ctx=16");
    ASSERT_NE(h, nullptr);
    // 19 bytes and the beginning-of-sequence token do not fit 16 positions.
    EXPECT_EQ(vk->generate(h, "abcdefghijklmnopqrs", out.data(), out.size()), QEL_ERROR);
    ASSERT_EQ(vk->generate(h, "abcdefghi", out.data(), out.size()), QEL_OK);
    QELRuntimeStats st{};
    ASSERT_EQ(vk->stats(h, &st), QEL_OK);
    EXPECT_EQ(st.tokens, 16u);
    // Configure lifts the cap again (up to the cache capacity), from 56-byte options only.
    QELSessionOptions o = options(40);
    o.ctx_len = 8192;
    ASSERT_EQ(vk->configure(h, &o), QEL_OK);
    EXPECT_EQ(vk->generate(h, "abcdefghijklmnopqrs", out.data(), out.size()), QEL_ERROR);
    o.struct_size = sizeof(QELSessionOptions);
    ASSERT_EQ(vk->configure(h, &o), QEL_OK);
    EXPECT_EQ(vk->generate(h, "abcdefghijklmnopqrs", out.data(), out.size()), QEL_OK);
    o.struct_size = 39;
    EXPECT_EQ(vk->configure(h, &o), QEL_INVALID_ARGUMENT);
}

TEST_F(NoDevice, SystemPromptOpensEachFreshConversation) {
    QELRuntimeHandle* h = open("vulkan");
    ASSERT_NE(h, nullptr);
    QELSessionOptions o = options(sizeof(QELSessionOptions));
    ASSERT_EQ(vk->chat_turn(h, "hi", out.data(), out.size()), QEL_OK);
    o.system_prompt = "Be brief.";
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(vk->configure(h, &o), QEL_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "qwen35-vulkan: the system prompt applies to a fresh conversation; /clear starts "
              "one\n");
    ASSERT_EQ(vk->reset(h), QEL_OK);
    ASSERT_EQ(vk->chat_turn(h, "hi", out.data(), out.size()), QEL_OK);
    const std::string plain = out.data();
    ASSERT_EQ(vk->reset(h), QEL_OK);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(vk->configure(h, &o), QEL_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Every fresh conversation starts with the system block; the reply is the one the CPU
    // runtime completes from the same framed text.
    const std::string framed =
        "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n"
        "<|im_start|>assistant\n";
    const std::string raw = cpuText(framed);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(vk->chat_turn(h, "hi", out.data(), out.size()), QEL_OK);
        const std::string reply = out.data();
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(raw.compare(0, reply.size(), reply), 0) << reply << "\n" << raw;
        EXPECT_NE(reply, plain);
        ASSERT_EQ(vk->reset(h), QEL_OK);
    }
}

}  // namespace
