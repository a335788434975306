// The Hugging Face importer plug-in: tables, probe and inspection, the choice of weight files
// in a directory, and the refusals (no tokenizer, no weights, incomplete shard sets).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "hf_dir.h"
#include "qel/plugin_api.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hftest::Bytes;

const QELPluginDescriptor* gPlugin = nullptr;
const QELImporterDescriptor* gImp = nullptr;

class HfPlugin : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    std::string model = dir.file("m");

    static void SetUpTestSuite() {
        void* lib = dlopen(QEL_PLUGIN_DIR "/libqel_importer_hf.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto init = reinterpret_cast<const QELPluginDescriptor* (*)(const QELHostAPI*)>(
            dlsym(lib, "qel_plugin_init"));
        auto importers = reinterpret_cast<const QELImporterDescriptor* (*)(uint32_t*)>(
            dlsym(lib, "qel_plugin_importers"));
        ASSERT_TRUE(init && importers);
        gPlugin = init(nullptr);
        uint32_t n = 0;
        gImp = importers(&n);
        ASSERT_EQ(n, 1u);
    }

    // A directory with a configuration and a tokenizer, and no weights yet.
    void SetUp() override {
        fs::create_directories(model);
        ASSERT_TRUE(hftest::writeText(model + "/config.json", "{\"model_type\":\"llama\"}"));
        ASSERT_TRUE(hftest::writeText(model + "/tokenizer.json",
                                      "{\"model\":{\"vocab\":{\"a\":0,\"b\":1}}}"));
    }

    // A safetensors file of one F32 tensor, or a checkpoint of one (no Python needed).
    void safetensors(const std::string& name, const std::string& tensor) {
        ASSERT_TRUE(sttest::write(model + "/" + name, {{tensor, "F32", {2}, Bytes(8, 1)}}));
    }
    void checkpoint(const std::string& name, const std::string& tensor) {
        pttest::Pickle p;
        p.begin().str(tensor).tensor("FloatStorage", "0", 2, 0, {2}, {1}).end();
        ASSERT_TRUE(qel::fixtures::writeFile(
            model + "/" + name,
            pttest::zip({{"archive/data.pkl", p.b}, {"archive/data/0", Bytes(8, 2)}}).bytes));
    }

    // Imports the directory; the error text on failure, else "" and the container's tensor
    // names.
    std::string import(std::vector<std::string>* names = nullptr, int* code = nullptr) {
        const std::string dst = dir.file("out.qel");
        fs::remove(dst);
        char err[512] = {};
        uint64_t tensors = 0, bytes = 0;
        QELImportContext ctx;
        std::memset(&ctx, 0, sizeof ctx);
        ctx.struct_size = sizeof ctx;
        ctx.dst_path = dst.c_str();
        ctx.error = err;
        ctx.error_size = sizeof err;
        ctx.out_tensors = &tensors;
        ctx.out_bytes = &bytes;
        const int rc = gImp->import(model.c_str(), &ctx);
        if (code) *code = rc;
        EXPECT_FALSE(fs::exists(dst + ".tmp"));
        if (rc != QEL_OK) {
            EXPECT_FALSE(fs::exists(dst));
            EXPECT_EQ(tensors, 0u);
            return err;
        }
        EXPECT_EQ(bytes, fs::file_size(dst));
        qor::QELLoader l;
        EXPECT_TRUE(l.open(dst.c_str()).ok());
        EXPECT_EQ(tensors, l.tensorCount());
        if (names)
            for (size_t i = 0; i < l.tensorCount(); ++i) names->push_back(l.tensorView(i)->name);
        return "";
    }
};

TEST_F(HfPlugin, TablesProbeAndInspect) {
    EXPECT_STREQ(gPlugin->name, "importer_hf");
    EXPECT_STREQ(gPlugin->description, "Real HuggingFace importer plugin (S22-7)");
    EXPECT_STREQ(gImp->id, "hf");
    EXPECT_STREQ(gImp->name, "HuggingFace directory importer (config + tokenizer + shards)");
    EXPECT_EQ(gImp->capabilities, 3u);
    EXPECT_STREQ(gImp->extensions, "hf");

    QELProbeResult r;
    EXPECT_EQ(gImp->probe(nullptr, &r), QEL_INVALID_ARGUMENT);
    for (const std::string& p : {model, model + "/"}) {
        std::memset(&r, 0x7F, sizeof r);
        ASSERT_EQ(gImp->probe(p.c_str(), &r), QEL_OK);
        EXPECT_EQ(r.confidence, 100);
        EXPECT_STREQ(r.format, "hf");
        EXPECT_STREQ(r.architecture, "");
        EXPECT_STREQ(r.reason, "directory with config.json");
    }
    fs::create_directories(dir.file("odd/config.json"));
    for (const std::string& p : {model + "/config.json", dir.file("odd"), dir.file("none")}) {
        ASSERT_EQ(gImp->probe(p.c_str(), &r), QEL_OK);
        EXPECT_EQ(r.confidence, 0) << p;
        EXPECT_EQ(r.format, nullptr);
    }

    QELImportInfo info;
    EXPECT_EQ(gImp->inspect(model.c_str(), &info), QEL_OK);
    EXPECT_STREQ(info.format, "hf");
    EXPECT_STREQ(info.architecture, "llama");
    EXPECT_STREQ(info.tensor_count, "");
    EXPECT_EQ(gImp->inspect(dir.file("odd").c_str(), &info), QEL_INVALID_ARGUMENT);
    EXPECT_STREQ(info.architecture, "invalid");
    EXPECT_STREQ(info.tensor_count, "0");
}

TEST_F(HfPlugin, ChoiceOfWeightFiles) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> st, pt;  // file, tensor
        std::vector<std::string> names;                           // converted
        const char* error;
    };
    const Case cases[] = {
        {"safetensors win",
         {{"model.safetensors", "lm_head.weight"}},
         {{"pytorch_model.bin", "model.norm.weight"}},
         {"output.weight"},
         ""},
        {"only the exact suffix counts",
         {{"model.SAFETENSORS", "lm_head.weight"}},
         {{"pytorch_model.bin", "model.norm.weight"}},
         {"output_norm.weight"},
         ""},
        {"no weights",
         {{"model.SAFETENSORS", "lm_head.weight"}},
         {},
         {},
         "convert: HF directory has no safetensors or pytorch_model.bin"},
        {"a shard set wins over other files",
         {{"model-00001-of-00002.safetensors", "lm_head.weight"},
          {"model-00002-of-00002.safetensors", "model.norm.weight"},
          {"consolidated.safetensors", "output.weight"}},
         {},
         {"output.weight", "output_norm.weight"},
         ""},
        {"an incomplete shard set",
         {{"model-00001-of-00003.safetensors", "lm_head.weight"},
          {"model-00003-of-00003.safetensors", "model.norm.weight"}},
         {},
         {},
         "safetensors: expected 3 shards, found 2; missing model-00002-of-00003.safetensors"},
        {"model.safetensors alone",
         {{"model.safetensors", "lm_head.weight"}, {"adapter.safetensors", "lm_head.weight"}},
         {},
         {"output.weight"},
         ""},
        {"every file otherwise",
         {{"b.safetensors", "lm_head.weight"}, {"a.safetensors", "model.norm.weight"}},
         {},
         {"output.weight", "output_norm.weight"},
         ""},
        {"checkpoint shards",
         {},
         {{"pytorch_model-00001-of-00002.bin", "lm_head.weight"},
          {"pytorch_model-00002-of-00002.bin", "model.norm.weight"}},
         {"output.weight", "output_norm.weight"},
         ""},
        {"checkpoint shards, one missing",
         {},
         {{"pytorch_model-00002-of-00002.bin", "lm_head.weight"}},
         {},
         "pytorch: expected 2 shards, found 1; missing pytorch_model-00001-of-00002.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& e : fs::directory_iterator(model))
            if (e.path().filename() != "config.json" && e.path().filename() != "tokenizer.json")
                fs::remove_all(e.path());
        for (const auto& [file, tensor] : c.st) safetensors(file, tensor);
        for (const auto& [file, tensor] : c.pt) checkpoint(file, tensor);
        fs::create_directories(model + "/folder.safetensors");
        std::vector<std::string> names;
        EXPECT_EQ(import(&names), c.error);
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(HfPlugin, DirectoriesThatAreRefused) {
    safetensors("model.safetensors", "lm_head.weight");
    int code = 0;
    // No tokenizer: the container would be one no runtime opens.
    fs::remove(model + "/tokenizer.json");
    EXPECT_EQ(import(nullptr, &code),
              "hf: no readable tokenizer.json or tokenizer.model in " + model);
    EXPECT_EQ(code, QEL_INVALID_ARGUMENT);
    ASSERT_TRUE(hftest::writeText(model + "/tokenizer.json", "{\"model\":{\"vocab\":{\"a\":2}}}"));
    EXPECT_EQ(import(nullptr, &code), "hf: vocab ids not contiguous");
    EXPECT_EQ(code, QEL_CORRUPT);
    // A WordPiece vocabulary would tokenize every text into unknown ids.
    ASSERT_TRUE(hftest::writeText(model + "/tokenizer.json",
                                  "{\"model\":{\"type\":\"WordPiece\",\"vocab\":{\"a\":0}}}"));
    EXPECT_EQ(import(nullptr, &code),
              "hf: tokenizer.json: unsupported tokenizer model \"WordPiece\" (qel runs BPE and "
              "Unigram)");
    fs::remove(model + "/config.json");
    EXPECT_EQ(import(nullptr, &code), "hf: no config.json in directory");
    EXPECT_EQ(code, QEL_INVALID_ARGUMENT);

    char err[64] = {};
    QELImportContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.struct_size = sizeof ctx;
    ctx.error = err;
    ctx.error_size = sizeof err;
    EXPECT_EQ(gImp->import(model.c_str(), &ctx), QEL_INVALID_ARGUMENT);
    EXPECT_STREQ(err, "hf: dst_path is required");
}

TEST_F(HfPlugin, ModelValues) {
    ASSERT_TRUE(
        hftest::writeText(model + "/config.json",
                          "{\"model_type\":\"gemma4\",\"hidden_size\":8,\"num_hidden_layers\":3}"));
    safetensors("model.safetensors", "lm_head.weight");
    ASSERT_EQ(import(), "");
    qor::QELLoader l;
    ASSERT_TRUE(l.open(dir.file("out.qel").c_str()).ok());
    EXPECT_EQ(l.modelInfo().modelType, 1u);
    EXPECT_EQ(l.modelInfo().hiddenSize, 8u);
    EXPECT_EQ(l.modelInfo().layerCount, 3u);
    EXPECT_EQ(l.modelInfo().vocabSize, 2u);
    std::string s;
    EXPECT_TRUE(l.getMetaStr("hf.source_format", s));
    EXPECT_EQ(s, "huggingface");

    ASSERT_TRUE(hftest::writeText(model + "/config.json", "{\"model_type\":\"gemma\"}"));
    ASSERT_EQ(import(), "");
    qor::QELLoader g;
    ASSERT_TRUE(g.open(dir.file("out.qel").c_str()).ok());
    EXPECT_EQ(g.modelInfo().modelType, 0u);
}

}  // namespace
