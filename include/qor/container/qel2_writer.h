// Collects a model in memory and writes it as one model container.
// Tensor bytes are copied (addTensor), borrowed from caller memory (addTensorFromMem), streamed
// from an open file at write time (addTensorFrom) or made at write time by the caller
// (addTensorFilled).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "qor/base/status.h"
#include "qor/container/qel2_format.h"

namespace qor {

class QEL2Writer {
  public:
    struct MetaItem {
        std::string key;
        uint8_t type = 0;
        uint32_t u32 = 0;
        int32_t i32 = 0;
        float f32 = 0.0f;
        uint64_t u64 = 0;
        std::string str;
        std::vector<uint32_t> arr;
    };

    // Puts bytes [offset, offset + n) of a tensor into dst. The writer asks for a tensor front
    // to back, at most 1 MiB at a time; a failing status ends the write with that status.
    using Fill = std::function<Status(uint64_t offset, uint8_t* dst, size_t n)>;

    struct TensorMeta {
        std::string name;
        uint16_t dtype = 0;
        uint16_t ndim = 0;
        uint64_t shape[4] = {0, 0, 0, 0};
        uint64_t size = 0;
        std::vector<uint8_t> owned;
        FILE* srcFile = nullptr;  // not owned
        uint64_t srcOffset = 0;
        const void* borrowed = nullptr;  // not owned
        Fill fill;
    };

    void setModelInfo(uint32_t modelType, uint64_t hiddenSize, uint32_t layerCount,
                      uint32_t vocabSize);

    Status addMetaU32(const char* key, uint32_t value);
    Status addMetaI32(const char* key, int32_t value);
    Status addMetaF32(const char* key, float value);
    Status addMetaU64(const char* key, uint64_t value);
    Status addMetaStr(const char* key, const std::string& value);
    Status addMetaU32Array(const char* key, const uint32_t* values, size_t count);

    void setGraphBytes(const void* data, size_t size);
    void setChatTemplate(const std::string& tmpl) { chatTemplate_ = tmpl; }
    void setTokenizer(const TokenizerData& tok) { tokenizer_ = tok; }

    Status addTensor(const char* name, uint16_t dtype, const uint64_t* shape, uint16_t ndim,
                     const void* data, uint64_t size);
    Status addTensorFrom(FILE* src, const char* name, uint16_t dtype, const uint64_t* shape,
                         uint16_t ndim, uint64_t srcOffset, uint64_t size);
    Status addTensorFromMem(const void* data, const char* name, uint16_t dtype,
                            const uint64_t* shape, uint16_t ndim, uint64_t size);
    // Refused with the message of addTensorFrom.
    Status addTensorFilled(Fill fill, const char* name, uint16_t dtype, const uint64_t* shape,
                           uint16_t ndim, uint64_t size);

    // Every tensor added against the reader's rule (tensorFault): the refusal of the first that
    // the reader would not open, naming it. Converters call it before writing anything.
    Status checkTensors() const;

    Status write(const char* path);

    const std::vector<MetaItem>& meta() const { return meta_; }
    const std::vector<TensorMeta>& tensors() const { return tensors_; }

    static void putU16(std::vector<uint8_t>& out, uint16_t v);
    static void putU32(std::vector<uint8_t>& out, uint32_t v);
    static void putU64(std::vector<uint8_t>& out, uint64_t v);
    static void putF32(std::vector<uint8_t>& out, float v);
    static void putBytes(std::vector<uint8_t>& out, const void* data, size_t n);
    static void putStr(std::vector<uint8_t>& out, const std::string& s);

  private:
    bool fillTensor(TensorMeta& t, const char* name, uint16_t dtype, const uint64_t* shape,
                    uint16_t ndim, uint64_t size);

    uint32_t modelType_ = qel2::kModelGeneric;
    uint32_t kindWord_ = qel2::kFkModel;
    uint64_t hiddenSize_ = 0;
    uint32_t layerCount_ = 0;
    uint32_t vocabSize_ = 0;
    std::vector<MetaItem> meta_;
    std::vector<TensorMeta> tensors_;
    TokenizerData tokenizer_;
    std::vector<uint8_t> graph_;
    std::string chatTemplate_;
};

}  // namespace qor
