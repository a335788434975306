// Opens a model container for runtimes and trainers: one tensor view per tensor pointing
// into the read-only mapping, the decoded tokenizer, the chat template and the graph bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/base/status.h"
#include "qor/container/qel2_format.h"
#include "qor/container/qel2_reader.h"

namespace qor {

struct ModelInfo {
    uint32_t modelType = 0;
    uint64_t hiddenSize = 0;
    uint32_t layerCount = 0;
    uint32_t vocabSize = 0;
    size_t tensorCount = 0;
};

struct QuantInfo {
    uint16_t quantType = 0;
    uint16_t blockSize = 0;
    uint32_t bytesPerBlock = 0;
    uint32_t scaleBytes = 0;
    uint32_t scaleOffset = 0;
    uint32_t zeroOffset = 0;
};

struct TensorView {
    const void* data = nullptr;
    uint64_t size = 0;
    DType dtype = DType::F32;
    uint64_t shape[4] = {0, 0, 0, 0};  // innermost dim first (row width, then rows)
    uint16_t ndim = 0;
    QuantInfo quant;
    std::string name;
};

class QELLoader {
  public:
    QELLoader() = default;
    ~QELLoader();
    QELLoader(const QELLoader&) = delete;
    QELLoader& operator=(const QELLoader&) = delete;

    Status open(const char* path);
    void close();

    bool valid() const { return valid_; }
    const ModelInfo& modelInfo() const { return info_; }
    size_t tensorCount() const { return views_.size(); }
    const TensorView* findTensor(const std::string& name) const;
    const TensorView* tensorView(const std::string& name) const { return findTensor(name); }
    const TensorView* tensorView(size_t index) const {
        return index < views_.size() ? &views_[index] : nullptr;
    }
    const TokenizerData& tokenizer() const { return tokenizer_; }
    // The mapping the tensor views point into.
    const void* mapping() const { return reader_.mapping(); }
    uint64_t mappingSize() const { return reader_.mappingSize(); }
    const std::string& chatTemplate() const { return chatTemplate_; }
    const void* graph() const { return graph_.data(); }
    size_t graphSize() const { return graph_.size(); }

    size_t metaCount() const { return reader_.metaCount(); }
    bool metaAt(size_t i, QEL2Reader::MetaEntryView& view) const { return reader_.metaAt(i, view); }
    bool hasMeta(const char* key) const { return reader_.hasMeta(key); }
    bool getMetaU32(const char* key, uint32_t& out) const { return reader_.getMetaU32(key, out); }
    bool getMetaI32(const char* key, int32_t& out) const { return reader_.getMetaI32(key, out); }
    bool getMetaF32(const char* key, float& out) const { return reader_.getMetaF32(key, out); }
    bool getMetaU64(const char* key, uint64_t& out) const { return reader_.getMetaU64(key, out); }
    bool getMetaStr(const char* key, std::string& out) const {
        return reader_.getMetaStr(key, out);
    }
    bool getMetaU32Array(const char* key, const uint32_t*& out, uint32_t& count) const {
        return reader_.getMetaU32Array(key, out, count);
    }

  private:
    QEL2Reader reader_;
    ModelInfo info_;
    std::vector<TensorView> views_;
    TokenizerData tokenizer_;
    std::string chatTemplate_;
    std::string graph_;
    bool valid_ = false;
};

}  // namespace qor
