// Maps a model container read-only, validates it and answers lookups without copying
// tensor data: views point into the mapping and stay valid until close().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/base/status.h"
#include "qor/container/qel2_format.h"

namespace qor {

class QEL2Reader {
  public:
    struct MetaEntry {
        std::string key;
        uint8_t type = 0;
        uint32_t u32 = 0;
        int32_t i32 = 0;
        float f32 = 0.0f;
        uint64_t u64 = 0;
        std::string str;
        std::vector<uint32_t> arr;
        uint32_t arrCount = 0;
    };

    struct MetaEntryView {
        std::string key;
        uint16_t type = 0;
        uint32_t u32 = 0;
        int32_t i32 = 0;
        float f32 = 0.0f;
        uint64_t u64 = 0;
        std::string str;
        std::vector<uint32_t> arr;
    };

    QEL2Reader() = default;
    ~QEL2Reader() { close(); }
    QEL2Reader(const QEL2Reader&) = delete;
    QEL2Reader& operator=(const QEL2Reader&) = delete;

    Status open(const char* path);
    void close();

    bool valid() const { return valid_; }
    const qel2::Header& header() const { return header_; }
    uint32_t sectionCount() const { return valid_ ? header_.sectionCount : 0; }
    // The read-only mapping of the whole file (null and 0 when closed).
    const void* mapping() const { return map_; }
    uint64_t mappingSize() const { return mapSize_; }
    const qel2::SectionEntry* section(qel2::SectionType type) const;
    const uint8_t* sectionData(qel2::SectionType type) const;
    uint64_t sectionSize(qel2::SectionType type) const;

    const qel2::TensorEntry* tensors() const;
    uint32_t tensorCount() const { return valid_ ? header_.tensorCount : 0; }
    const qel2::TensorEntry* findTensor(const char* name) const;
    const uint8_t* weightBase() const { return sectionData(qel2::SectionType::WeightData); }
    qel2::TensorView tensorView(const char* name) const;
    qel2::TensorView tensorView(size_t index) const;

    bool getMetaU32(const char* key, uint32_t& out) const;
    bool getMetaI32(const char* key, int32_t& out) const;
    bool getMetaF32(const char* key, float& out) const;
    bool getMetaU64(const char* key, uint64_t& out) const;
    bool getMetaStr(const char* key, std::string& out) const;
    bool getMetaU32Array(const char* key, const uint32_t*& out, uint32_t& count) const;
    // Whether any item has the key, whatever its type.
    bool hasMeta(const char* key) const;
    size_t metaCount() const { return meta_.size(); }
    bool metaAt(size_t i, MetaEntryView& view) const;

    bool readTokenizer(TokenizerData& data) const;

    size_t quantInfoCount() const { return quant_.size(); }
    qel2::QuantEntry quantEntry(size_t i) const {
        return i < quant_.size() ? quant_[i] : qel2::QuantEntry{};
    }
    bool aligned64() const;

    Status parseMeta();
    Status parseQuantInfo();

  private:
    const MetaEntry* findMeta(const char* key, uint8_t type) const;
    Status checkTensors() const;

    qel2::Header header_{};
    const qel2::SectionEntry* sections_ = nullptr;
    const uint8_t* map_ = nullptr;
    uint64_t mapSize_ = 0;
    int fd_ = -1;
    std::vector<MetaEntry> meta_;
    std::vector<qel2::QuantEntry> quant_;
    bool valid_ = false;
};

}  // namespace qor
