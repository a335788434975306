// A container whose rotary scaling record names a kind this build does not know must not run
// as the plain embedding: the runtime's load refuses it, naming the kind, in-process and
// through qel run.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "fixtures.h"
#include "process.h"
#include "qor/container/qel_loader.h"
#include "qor/llama/llama_runtime.h"
#include "reference.h"
#include "temp_dir.h"

namespace {

// `qel run` of the model at `path` with the Llama runtime alone, inside `dir`.
qel::testing::ProcessResult qelRun(const qel::testing::TempDir& dir, const std::string& path) {
    std::filesystem::create_directories(dir.path() + "/plugins");
    std::filesystem::create_symlink(QEL_PLUGIN_DIR "/libqel_runtime_llama_cpu.so",
                                    dir.path() + "/plugins/libqel_runtime_llama_cpu.so");
    return qel::testing::runProcess(
        {QEL_EXE, "run", path, "-p", "the cat", "-n", "4", "--temp", "0"},
        {{"QEL_PLUGIN_PATH", dir.path() + "/plugins"}, {"HOME", dir.path()}});
}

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

    const qel::testing::ProcessResult run = qelRun(dir, path);
    EXPECT_NE(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnknownRopeKind, ::testing::Values("dynamic", "longrope"),
                         [](const auto& info) { return std::string(info.param); });

// A record whose values would make the angles or the cosines not finite (every logit NaN), or
// whose keys have another type, is refused when the model loads, naming the key; so is a
// factor tensor that is not F32, of another count or of such values.
TEST(RopeValuesAtLoad, AreRefusedNamingTheKey) {
    using Floats = std::vector<std::pair<std::string, float>>;
    using U32s = std::vector<std::pair<std::string, uint32_t>>;
    const std::string range = ", not a number from 1/65536 to 65536";
    const struct {
        const char* name;
        const char* kind;  // rope.scaling.type, none when null
        Floats floats;
        U32s u32s;
        std::string says;
    } rows[] = {
        {"linear factor 1e-45",
         "linear",
         {{"rope.scaling.factor", 1e-45f}},
         {},
         "rope.scaling.factor is 1.40129846e-45" + range},
        {"linear factor -4",
         "linear",
         {{"rope.scaling.factor", -4.0f}},
         {},
         "rope.scaling.factor is -4" + range},
        {"yarn attention factor inf",
         "yarn",
         {{"rope.scaling.factor", 4.0f}, {"rope.scaling.attn_factor", INFINITY}},
         {{"rope.scaling.original_context_length", 32}},
         "rope.scaling.attn_factor is inf" + range},
        {"yarn attention factor 1e30",
         "yarn",
         {{"rope.scaling.factor", 4.0f}, {"rope.scaling.attn_factor", 1e30f}},
         {{"rope.scaling.original_context_length", 32}},
         "rope.scaling.attn_factor is 1.00000002e+30" + range},
        {"yarn attention factor 0",
         "yarn",
         {{"rope.scaling.factor", 4.0f}, {"rope.scaling.attn_factor", 0.0f}},
         {{"rope.scaling.original_context_length", 32}},
         "rope.scaling.attn_factor is 0" + range},
        {"llama3 without original context",
         "llama3",
         {{"rope.scaling.factor", 8.0f}},
         {},
         "rope.scaling.original_context_length is 0, not a length from 1 to 4294967295"},
        {"kind as a number",
         nullptr,
         {},
         {{"rope.scaling.type", 1}},
         "rope.scaling.type is not a string"},
        {"factor as a u32",
         "linear",
         {},
         {{"rope.scaling.factor", 4}},
         "rope.scaling.factor is not an f32"},
        {"factors missing",
         "factors",
         {{"rope.scaling.factor", 1.0f}},
         {},
         "rotary factors need rope_freqs.weight"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        qel::testing::TempDir dir;
        const std::string path = dir.file("m.qel");
        qel::fixtures::TinyLlamaOptions o;
        if (r.kind) o.metaStrings = {{"rope.scaling.type", r.kind}};
        o.metaFloats = r.floats;
        o.metaU32s = r.u32s;
        ASSERT_TRUE(qel::fixtures::writeTinyLlama(path, o).ok());
        qor::QELLoader loader;
        ASSERT_TRUE(loader.open(path.c_str()).ok());
        qor::LlamaRuntime rt;
        const qor::Status st = rt.load(loader);
        EXPECT_EQ(std::string(st.message()), "runtime: " + r.says);
    }
    // Through qel run: refused, where the answer used to be "<s><s>..." with exit 0.
    qel::testing::TempDir dir;
    const std::string path = dir.file("m.qel");
    qel::fixtures::TinyLlamaOptions o;
    o.metaStrings = {{"rope.scaling.type", "linear"}};
    o.metaFloats = {{"rope.scaling.factor", 1e-45f}};
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(path, o).ok());
    const qel::testing::ProcessResult run = qelRun(dir, path);
    EXPECT_NE(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("rope.scaling.factor is 1.40129846e-45"), std::string::npos) << run.err;
}

}  // namespace
