// Safetensors files: a little-endian u64 header length N, N bytes of JSON header naming every
// tensor (type, dims, byte range), then the data section the ranges point into.
//
// The reader maps the whole file read-only and never copies tensor bytes: every descriptor
// holds offsets into the mapped data section, valid for as long as the reader stays open.
// Every failure is a qor::Status whose message begins "safetensors: ".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qor/base/status.h"
#include "qor/container/qel2_format.h"
#include "qor/container/qel_loader.h"

namespace qor {

// One tensor of the header.
struct StTensorInfo {
    std::string name;
    DType dtype = DType::F32;
    QuantInfo quant;  // all zero for F32, F16 and BF16
    uint16_t ndim = 0;
    uint64_t shape[4] = {0, 0, 0, 0};  // as the file lists them, outermost first; 0 past ndim
    uint64_t dataBegin = 0;            // offsets into the data section
    uint64_t dataEnd = 0;
    uint64_t size = 0;  // dataEnd - dataBegin
};

class SafetensorsImporter {
  public:
    // Largest header accepted.
    static constexpr uint64_t kMaxHeader = 0x40000000;

    SafetensorsImporter() = default;
    ~SafetensorsImporter() { close(); }
    SafetensorsImporter(const SafetensorsImporter&) = delete;
    SafetensorsImporter& operator=(const SafetensorsImporter&) = delete;

    // Maps and validates the file. On success the table is filled and sorted by name; on
    // failure the reader is closed. Opening an open reader first releases what it held.
    Status open(const char* path);
    // Releases the mapping and empties the table; harmless when closed.
    void close();

    bool valid() const { return valid_; }
    // The entry with exactly this name, or null (always null while closed). When a header
    // names a tensor twice, the member that comes first in the header is found.
    const StTensorInfo* findTensor(const std::string& name) const;
    // Prints the table to standard output.
    void dump() const;

    // Element type and quantisation description of a header dtype text ("F32", "F16", "BF16",
    // "Q4_K", "Q5_K", "Q6_K", case-sensitive). The QuantInfo is zeroed first in every case.
    static Status mapDtype(const std::string& text, DType& dtype, QuantInfo& quant);

    // The table, sorted by name (bytes as unsigned characters, a prefix first; equal names in
    // header order), and the data section it points into.
    const std::vector<StTensorInfo>& tensors() const { return tensors_; }
    const uint8_t* data() const { return data_; }
    uint64_t dataSize() const { return dataSize_; }

  private:
    Status parseHeader(uint64_t headerLen);

    const uint8_t* map_ = nullptr;
    uint64_t mapSize_ = 0;
    const uint8_t* data_ = nullptr;
    uint64_t dataSize_ = 0;
    std::vector<StTensorInfo> tensors_;
    bool valid_ = false;
};

}  // namespace qor
