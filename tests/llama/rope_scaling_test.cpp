// A container whose rotary scaling record names a kind this build does not know must not run
// as the plain embedding: the runtime's load refuses it, naming the kind, in-process and
// through qel run.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "process.h"
#include "qor/container/qel_loader.h"
#include "qor/llama/llama_runtime.h"
#include "reference.h"
#include "temp_dir.h"

namespace {

class UnknownRopeKind : public ::testing::TestWithParam<const char*> {};

TEST_P(UnknownRopeKind, IsRefusedAtLoad) {
    const std::string kind = GetParam();
    qel::testing::TempDir dir;
    const std::string path = dir.file("m.qel");
    qel::fixtures::TinyLlamaOptions o;
    o.metaStrings = {{"rope.scaling.type", kind}};
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(path, o).ok());
    const std::string named = "\"" + kind + "\"";

    qor::QELLoader loader;
    ASSERT_TRUE(loader.open(path.c_str()).ok());
    qor::LlamaRuntime rt;
    qor::Status st = rt.load(loader);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(std::string(st.message()).find(named), std::string::npos) << st.message();
    qel::testing::ReferenceLlama ref;
    std::string why;
    EXPECT_FALSE(ref.load(loader, why));

    std::filesystem::create_directories(dir.path() + "/plugins");
    std::filesystem::create_symlink(QEL_PLUGIN_DIR "/libqel_runtime_llama_cpu.so",
                                    dir.path() + "/plugins/libqel_runtime_llama_cpu.so");
    qel::testing::ProcessResult run = qel::testing::runProcess(
        {QEL_EXE, "run", path, "-p", "the cat", "-n", "4", "--temp", "0"},
        {{"QEL_PLUGIN_PATH", dir.path() + "/plugins"}, {"HOME", dir.path()}});
    EXPECT_NE(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnknownRopeKind, ::testing::Values("dynamic", "longrope"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
