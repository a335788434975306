// Weight sources: the importers' uniform view of a set of named tensors whose bytes already
// lie in memory. The weight conversion (qor/weight_convert.h) walks any source by index and
// never learns the file format behind it.
//
// Dimension order: a source hands out shapes in the container's order, the row width (the
// innermost, contiguous dim) first. Safetensors and PyTorch files list their dims outermost
// first ([out, in] for a matrix), so their sources reverse the list; the row-major bytes are
// the same in both orders and stay as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qor/base/status.h"

namespace qor {

class SafetensorsImporter;

// One tensor as a source hands it out.
struct WeightTensor {
    std::string name;
    uint16_t dtype = 0;                // qor::DType code
    uint16_t ndim = 0;                 // 0 to 4
    uint64_t shape[4] = {0, 0, 0, 0};  // innermost dim first (the container's order)
    const void* data = nullptr;        // first byte of the tensor, owned by the source
    uint64_t size = 0;                 // byte count
};

class WeightSource {
  public:
    virtual ~WeightSource() = default;
    virtual size_t count() const = 0;
    // Fills `out` for tensor `index`; false when it cannot be delivered.
    virtual bool tensorAt(size_t index, WeightTensor& out) const = 0;
    // The tensor's name, or null past the end.
    virtual const std::string* nameAt(size_t index) const = 0;
};

// A weight source over one safetensors file, in the reader's name-sorted order.
//
// The names and data pointers it hands out point into the reader's table and file mapping:
// they stay valid until the source is opened again or destroyed. A container writer that
// borrows them (convertWeights) therefore needs the source alive until its write returns; a
// sharded conversion keeps one source per shard until then.
class StSource : public WeightSource {
  public:
    StSource();
    ~StSource() override;
    StSource(const StSource&) = delete;
    StSource& operator=(const StSource&) = delete;

    // Releases a reader already held (ending that file's mapping), then opens `path` with a
    // new reader and returns its status. After a failure the source holds a closed reader
    // and count() is 0.
    Status open(const char* path);

    size_t count() const override;
    // Sets name, dtype, ndim, the first ndim dims (the file's dims reversed), size and data
    // (the data section start plus the entry's begin offset, or null when the entry lies
    // beyond the data section); the other dims keep what they held. True exactly when data is
    // not null.
    bool tensorAt(size_t index, WeightTensor& out) const override;
    const std::string* nameAt(size_t index) const override;

    // The reader, or null before the first open.
    const SafetensorsImporter* reader() const { return reader_.get(); }

  private:
    std::unique_ptr<SafetensorsImporter> reader_;
};

}  // namespace qor
