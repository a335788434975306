// The PyTorch importer plug-in: its tables and probe, and `qel convert` of real torch.save
// checkpoints, one file and a shard set, read back from the container.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pt_file.h"
#include "qel/plugin_api.h"
#include "qor/container/qel_loader.h"
#include "st_file.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using pttest::Bytes;

// Loads the plug-in through its exported C functions, as a host would. The library and its two
// tables are shared by the tests of the suite, while each test gets its own temporary directory.
class Plugin : public ::testing::Test {
  protected:
    // Points into the loaded library. The library is never closed here, so both tables stay valid
    // until the process ends.
    static const QELPluginDescriptor* plugin;
    static const QELImporterDescriptor* imp;
    qel::testing::TempDir dir;

    static void SetUpTestSuite() {
        // RTLD_NOW resolves the functions the library needs at load time, so a missing one fails
        // here with a dlerror text and not later in the middle of a test.
        void* lib = dlopen(QEL_PLUGIN_DIR "/libqel_importer_pytorch.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto init = reinterpret_cast<const QELPluginDescriptor* (*)(const QELHostAPI*)>(
            dlsym(lib, "qel_plugin_init"));
        auto importers = reinterpret_cast<const QELImporterDescriptor* (*)(uint32_t*)>(
            dlsym(lib, "qel_plugin_importers"));
        ASSERT_NE(init, nullptr);
        ASSERT_NE(importers, nullptr);
        // The plug-in is started without a host API and still has to return its descriptor.
        plugin = init(nullptr);
        uint32_t count = 0;
        imp = importers(&count);
        ASSERT_EQ(count, 1u);
    }

    QELProbeResult probe(const std::string& path) {
        QELProbeResult r;
        // Fills the result with junk first, so a field the probe forgets to set does not pass for
        // a null pointer or a zero.
        std::memset(&r, 0x7F, sizeof r);
        EXPECT_EQ(imp->probe(path.c_str(), &r), QEL_OK);
        return r;
    }
};

const QELPluginDescriptor* Plugin::plugin = nullptr;
const QELImporterDescriptor* Plugin::imp = nullptr;

TEST_F(Plugin, Tables) {
    EXPECT_EQ(plugin->abi_version, 1u);
    EXPECT_STREQ(plugin->name, "importer_pytorch");
    EXPECT_STREQ(plugin->description, "Real PyTorch checkpoint importer plugin (S22-8)");
    EXPECT_STREQ(imp->id, "pytorch");
    EXPECT_STREQ(imp->name, "PyTorch checkpoint importer (zip + pickle subset)");
    EXPECT_EQ(imp->capabilities, 5u);
    EXPECT_STREQ(imp->extensions, "bin,pt,pth");
}

TEST_F(Plugin, ProbeByNameThenContent) {
    // Both null checks are made on the plug-in's function directly, since the helper needs a valid
    // path and supplies its own result.
    QELProbeResult r;
    EXPECT_EQ(imp->probe(nullptr, &r), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(imp->probe("x.pt", nullptr), QEL_INVALID_ARGUMENT);
    struct Case {
        const char* name;
        Bytes head;  // empty: no file
        int confidence;
    };
    // The name decides first: the suffix must be exactly bin, pt or pth after a dot, in upper or
    // lower case. "x.pt2", "a.binx" and a bare "bin" therefore get 0 in spite of their zip
    // signature. Content only lifts a matching name from 95 to 100, so a file that is absent or
    // too short still gets 95.
    const Case cases[] = {
        {"model.BIN", {'P', 'K', 3, 4}, 100}, {"x.Pt", {'P', 'K', 5, 4}, 100},
        {"w.PTH", {'P', 'K', 5, 6}, 95},      {"absent.bin", {}, 95},
        {"short.pt", {'P', 'K'}, 95},         {"x.pt2", {'P', 'K', 3, 4}, 0},
        {"a.binx", {'P', 'K', 3, 4}, 0},      {"bin", {'P', 'K', 3, 4}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        if (!c.head.empty()) {
            ASSERT_TRUE(qel::fixtures::writeFile(path, c.head));
        }
        r = probe(path);
        EXPECT_EQ(r.confidence, c.confidence);
        // A refusal must actively clear these pointers, because the helper filled them with 0x7F
        // bytes.
        if (c.confidence == 0) {
            EXPECT_EQ(r.format, nullptr);
            EXPECT_EQ(r.reason, nullptr);
            continue;
        }
        EXPECT_STREQ(r.format, "pytorch");
        EXPECT_STREQ(r.architecture, "generic");
        EXPECT_STREQ(r.reason,
                     c.confidence == 100 ? "torch zip checkpoint" : "checkpoint extension");
    }
}

TEST_F(Plugin, InspectAndImportArguments) {
    QELImportInfo info;
    ASSERT_TRUE(qel::fixtures::writeFile(dir.file("bad.pt"), {'P', 'K', 3, 4}));
    // The four bytes are a zip signature and nothing more. Inspection fails, yet the descriptive
    // fields must still be filled in, with a tensor count of "0" given as text.
    EXPECT_EQ(imp->inspect(dir.file("bad.pt").c_str(), &info), QEL_CORRUPT);
    EXPECT_STREQ(info.format, "pytorch");
    EXPECT_STREQ(info.architecture, "generic");
    EXPECT_STREQ(info.tensor_count, "0");

    char err[64] = "untouched";
    QELImportContext ctx;
    // Zeroing leaves dst_path null, which the second import call below depends on.
    std::memset(&ctx, 0, sizeof ctx);
    // A context that declares only 40 bytes is refused before its error buffer is used, so the
    // text in err must survive.
    ctx.struct_size = 40;
    ctx.error = err;
    ctx.error_size = sizeof err;
    EXPECT_EQ(imp->import("x.pt", &ctx), QEL_INVALID_ARGUMENT);
    EXPECT_STREQ(err, "untouched");
    ctx.struct_size = sizeof ctx;
    // "x.pt" was never created, yet the complaint is about dst_path: the arguments are checked
    // before the source is opened.
    EXPECT_EQ(imp->import("x.pt", &ctx), QEL_INVALID_ARGUMENT);
    EXPECT_STREQ(err, "pytorch: dst_path is required");
    // Kept in a named string because the context holds only a pointer into it.
    const std::string dst = dir.file("out.qel");
    ctx.dst_path = dst.c_str();
    EXPECT_EQ(imp->import(dir.file("bad.pt").c_str(), &ctx), QEL_CORRUPT);
    EXPECT_STREQ(err, "torch: file too small");
    EXPECT_FALSE(fs::exists(dst));
}

// `qel convert` of real checkpoints.
class ConvertCheckpoint : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    std::map<std::string, std::optional<std::string>> env;
    // The order matters: expectContainer refers to these tensors by index.
    std::vector<sttest::Tensor> tensors;

    void SetUp() override {
        fs::create_directories(dir.path() + "/plugins");
        // The plug-in directory holds this one link, so no other importer can be picked up from
        // it. HOME points into the temporary directory too, away from the user's own files.
        fs::create_symlink(std::string(QEL_PLUGIN_DIR) + "/libqel_importer_pytorch.so",
                           dir.path() + "/plugins/libqel_importer_pytorch.so");
        env = {{"QEL_PLUGIN_PATH", dir.path() + "/plugins"}, {"HOME", dir.path()}};
        uint64_t seed = 40;
        auto add = [&](const std::string& name, const char* dtype, std::vector<uint64_t> shape) {
            // Starts from the element size, 4 bytes for F32 and 2 for the two half-width types,
            // and multiplies by each dimension: F16 of {32, 16} gives 1024 bytes. The seed moves
            // on for each tensor, so mixed-up tensors are very unlikely to compare equal.
            uint64_t n = std::string(dtype) == "F32" ? 4 : 2;
            for (uint64_t d : shape) n *= d;
            tensors.push_back({name, dtype, shape, sttest::seeded(n, ++seed)});
        };
        add("model.embed_tokens.weight", "F16", {32, 16});
        add("model.layers.1.self_attn.q_proj.weight", "BF16", {16, 16});
        add("model.layers.1.self_attn.q_proj.bias", "F32", {16});
        // Three 16x16 matrices stacked by rows, which the converter must split into query, key and
        // value. Layer 0 deliberately follows layer 1, so nothing may depend on the order of
        // layers.
        add("model.layers.0.self_attn.c_attn.weight", "F32", {48, 16});
        add("model.norm.weight", "F32", {16});
        add("lm_head.weight", "F16", {32, 16});
        ASSERT_TRUE(pttest::writeManifest(dir.file("m.json"), dir.file("m.blob"), tensors));
    }

    qel::testing::ProcessResult convert(const std::string& src, const std::string& dst) {
        return qel::testing::runProcess({QEL_EXE, "convert", src, dst}, env);
    }

    void expectContainer(const std::string& path) {
        qor::QELLoader l;
        qor::Status s = l.open(path.c_str());
        ASSERT_TRUE(s.ok()) << s.message();
        // Six tensors go in and eight come out, because c_attn becomes three.
        ASSERT_EQ(l.tensorCount(), 8u);
        // Compares a container tensor with slice `part` of `parts` equal slices of a source
        // tensor; 0 of 1 means the whole tensor.
        auto check = [&](const char* name, const sttest::Tensor& t, size_t part, size_t parts) {
            SCOPED_TRACE(name);
            const qor::TensorView* v = l.findTensor(name);
            ASSERT_NE(v, nullptr);
            // Rows first in the checkpoint, row width first in the container.
            ASSERT_EQ(v->ndim, t.shape.size());
            for (size_t d = 0; d < t.shape.size(); ++d) {
                // Reads the source shape backwards. Only the last container dimension, the row
                // count, is divided: {48, 16} in three parts is expected as 16 and 48 / 3 = 16.
                const uint64_t want = t.shape[t.shape.size() - 1 - d];
                EXPECT_EQ(v->shape[d], d + 1 == t.shape.size() ? want / parts : want);
            }
            // Rows are the outer dimension, so a slice by rows is one contiguous run of bytes. For
            // c_attn that is 3072 / 3 = 1024 bytes, and the key part covers 1024 to 2047. The size
            // is asserted first so that the comparison cannot read past the tensor.
            const size_t n = t.bytes.size() / parts;
            ASSERT_EQ(v->size, n);
            EXPECT_TRUE(std::equal(t.bytes.begin() + part * n, t.bytes.begin() + (part + 1) * n,
                                   static_cast<const uint8_t*>(v->data)));
        };
        check("token_embd.weight", tensors[0], 0, 1);
        check("blk.1.attn_q.weight", tensors[1], 0, 1);
        check("blk.1.attn_q.bias", tensors[2], 0, 1);
        check("blk.0.attn_q.weight", tensors[3], 0, 3);
        check("blk.0.attn_k.weight", tensors[3], 1, 3);
        check("blk.0.attn_v.weight", tensors[3], 2, 3);
        check("output_norm.weight", tensors[4], 0, 1);
        check("output.weight", tensors[5], 0, 1);
    }
};

TEST_F(ConvertCheckpoint, OneFileAndAShardSet) {
    qel::testing::ProcessResult r =
        pttest::runTorch({"blob", dir.file("m.json"), dir.file("model.pt")});
    ASSERT_EQ(r.code, 0) << r.err;
    r = convert(dir.file("model.pt"), dir.file("one.qel"));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  importer : pytorch (pytorch)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 8 tensors) in "), std::string::npos) << r.out;
    // No temporary file may remain beside the finished container.
    EXPECT_FALSE(fs::exists(dir.file("one.qel.tmp")));
    expectContainer(dir.file("one.qel"));

    // Three shards, named by any one of them: the same container.
    fs::create_directories(dir.file("sh"));
    r = pttest::runTorch({"shards", dir.file("m.json"), dir.file("sh"), "3"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The middle shard is named on purpose: the importer has to find the ones before and after it.
    r = convert(dir.file("sh/pytorch_model-00002-of-00003.bin"), dir.file("three.qel"));
    ASSERT_EQ(r.code, 0) << r.err;
    expectContainer(dir.file("three.qel"));

    // A shard missing: nothing is written.
    fs::remove(dir.file("sh/pytorch_model-00003-of-00003.bin"));
    // The named shard exists; the total of three in its file name is what reveals the gap.
    r = convert(dir.file("sh/pytorch_model-00001-of-00003.bin"), dir.file("two.qel"));
    EXPECT_EQ(r.code, 1);
    // The complete error output is compared, so any extra line would fail the test as well.
    EXPECT_EQ(r.err,
              "qel convert: importer 'pytorch' failed: pytorch: expected 3 shards, found 2; "
              "missing pytorch_model-00003-of-00003.bin\n");
    EXPECT_FALSE(fs::exists(dir.file("two.qel")));
    EXPECT_FALSE(fs::exists(dir.file("two.qel.tmp")));
}

}  // namespace
