// Shared by the trainer tests: the trainer plug-ins opened directly, small hand-made models, the
// plug-in directory and environment for runs of qel, and readers of tensors and metadata.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process.h"
#include "qel/plugin_api.h"
#include "qor/container/qel2_writer.h"
#include "qor/container/qel_loader.h"
#include "qor/kernels/tensor_type.h"
#include "temp_dir.h"

namespace trainertest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The one trainer of a plug-in library, loaded once per test binary.
inline const QELTrainerDescriptor* trainer(const char* lib) {
    static std::map<std::string, const QELTrainerDescriptor*> loaded;
    auto it = loaded.find(lib);
    if (it != loaded.end()) return it->second;
    void* h = dlopen((std::string(QEL_PLUGIN_DIR) + "/" + lib).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    if (!h) return nullptr;
    auto get = reinterpret_cast<const QELTrainerDescriptor* (*)(uint32_t*)>(
        dlsym(h, "qel_plugin_trainers"));
    uint32_t n = 0;
    const QELTrainerDescriptor* d = get ? get(&n) : nullptr;
    EXPECT_EQ(n, 1u);
    return loaded[lib] = d;
}

// One tune call with the host's structure; `error` receives the message.
struct TuneCall {
    int rc = -1;
    std::string error;
    uint64_t tensors = 0;
};
inline TuneCall tune(const QELTrainerDescriptor* t, const std::string& model,
                     const std::string& data, const std::string& out, uint32_t structSize = 64,
                     uint64_t errorSize = 512) {
    TuneCall r;
    char err[512] = {};
    QELTuneContext c;
    std::memset(&c, 0, sizeof c);
    c.struct_size = structSize;
    c.model_path = model.c_str();
    c.data_path = data.c_str();
    c.out_path = out.c_str();
    c.error = err;
    c.error_size = errorSize;
    c.out_tensors = &r.tensors;
    r.rc = t->tune(&c);
    r.error = err;
    return r;
}

// A small model: a tokenizer of single characters, a header vocabulary size, and the two
// matrices of the external-script trainer (shapes in container order: row width first).
struct SmallModel {
    std::vector<std::string> tokens = {"a", "b", "c", "d"};
    int32_t unkId = -1;
    uint32_t headerVocab = 4;
    std::vector<uint64_t> emb = {3, 4};
    uint16_t embType = uint16_t(qor::DType::F32);
    std::vector<uint64_t> head = {3, 4};  // empty: no output.weight
    uint16_t headType = uint16_t(qor::DType::F32);
};

inline Bytes patterned(uint64_t n, uint8_t seed) {
    Bytes b(n);
    for (uint64_t i = 0; i < n; ++i) b[i] = uint8_t(seed + 31 * i + (i >> 8));
    return b;
}

// Besides the matrices: a norm vector and metadata of every type, an empty array among them.
inline void writeSmallModel(const std::string& path, const SmallModel& m) {
    qor::TokenizerData tok;
    tok.tokens = m.tokens;
    tok.tokenTypes.assign(m.tokens.size(), 1);
    tok.unkId = m.unkId;
    tok.chatTemplate = "{{ messages }}";
    qor::QEL2Writer w;
    w.setModelInfo(0, m.emb.empty() ? 0 : m.emb[0], 1, m.headerVocab);
    w.setTokenizer(tok);
    w.setChatTemplate("{{ messages }}");
    const uint32_t arr[3] = {7, 8, 9};
    w.addMetaStr("general.name", "small");
    w.addMetaU32("u32", 5);
    w.addMetaI32("i32", -5);
    w.addMetaF32("f32", 0.25f);
    w.addMetaU64("u64", 1ull << 40);
    w.addMetaU32Array("arr", arr, 3);
    w.addMetaU32Array("empty", arr, 0);
    std::vector<Bytes> keep;
    auto add = [&](const char* name, uint16_t type, const std::vector<uint64_t>& shape) {
        uint64_t bytes = 0;
        ASSERT_TRUE(qor::tensorBytes(type, shape.data(), uint16_t(shape.size()), &bytes));
        keep.push_back(patterned(bytes, uint8_t(keep.size() * 50 + 1)));
        ASSERT_TRUE(
            w.addTensor(name, type, shape.data(), uint16_t(shape.size()), keep.back().data(), bytes)
                .ok());
    };
    add("token_embd.weight", m.embType, m.emb);
    add("output_norm.weight", uint16_t(qor::DType::F32), {m.emb[0]});
    if (!m.head.empty()) add("output.weight", m.headType, m.head);
    ASSERT_TRUE(w.write(path.c_str()).ok());
}

inline Bytes tensorData(const qor::QELLoader& l, const std::string& name) {
    const qor::TensorView* v = l.findTensor(name);
    if (!v) return {};
    const uint8_t* p = static_cast<const uint8_t*>(v->data);
    return Bytes(p, p + v->size);
}

// Every metadata entry as "key=value" text, in stored order.
inline std::vector<std::string> metaLines(const qor::QELLoader& l) {
    std::vector<std::string> out;
    qor::QEL2Reader::MetaEntryView e;
    for (size_t i = 0; l.metaAt(i, e); ++i) {
        std::string v;
        switch (e.type) {
            case 0:
                v = std::to_string(e.u32);
                break;
            case 1:
                v = std::to_string(e.i32);
                break;
            case 2:
                v = std::to_string(e.f32);
                break;
            case 3:
                v = std::to_string(e.u64);
                break;
            case 4:
                v = e.str;
                break;
            default:
                for (uint32_t x : e.arr) v += std::to_string(x) + ",";
        }
        out.push_back(e.key + "=" + v);
    }
    return out;
}

// A plug-in directory holding the two trainers and the Llama CPU runtime, and the environment
// that makes qel load only those.
class QelEnv {
  public:
    explicit QelEnv(const std::string& root) : plugins_(root + "/plugins") {
        fs::create_directories(plugins_);
        for (const char* lib : {"libqel_trainer_simple.so", "libqel_trainer_pytorch.so",
                                "libqel_runtime_llama_cpu.so"})
            fs::create_symlink(std::string(QEL_PLUGIN_DIR) + "/" + lib, plugins_ + "/" + lib);
        env_ = {{"QEL_PLUGIN_PATH", plugins_}, {"HOME", root}};
    }
    // `pathFirst`: directories put in front of PATH (the python3 the trainer starts).
    qel::testing::ProcessResult run(const std::vector<std::string>& args,
                                    const std::string& pathFirst = "",
                                    const std::string& cwd = "") const {
        auto env = env_;
        const char* path = std::getenv("PATH");
        if (!pathFirst.empty()) env["PATH"] = pathFirst + ":" + (path ? path : "/usr/bin:/bin");
        std::vector<std::string> argv = {QEL_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        return qel::testing::runProcess(argv, env, "", cwd);
    }

  private:
    std::string plugins_;
    std::map<std::string, std::optional<std::string>> env_;
};

}  // namespace trainertest
