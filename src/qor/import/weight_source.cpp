/*
 * Presents an opened safetensors file as an indexed weight source. Indexes follow the importer's
 * name order, and tensor data points into its mapping, so it is valid only until the next open()
 * or destruction.
 */
#include "qor/import/weight_source.h"

#include "qor/import/safetensors.h"

namespace qor {

StSource::StSource() = default;
StSource::~StSource() = default;

// After a failed open the reader exists but is empty, so count() is 0.
Status StSource::open(const char* path) {
    // The old mapping goes before the new file is opened.
    reader_.reset();
    reader_ = std::make_unique<SafetensorsImporter>();
    return reader_->open(path);
}

size_t StSource::count() const {
    return reader_ ? reader_->tensors().size() : 0;
}

const std::string* StSource::nameAt(size_t index) const {
    if (!reader_ || index >= reader_->tensors().size()) return nullptr;
    return &reader_->tensors()[index].name;
}

bool StSource::tensorAt(size_t index, WeightTensor& out) const {
    if (!reader_ || index >= reader_->tensors().size()) return false;
    const StTensorInfo& e = reader_->tensors()[index];
    out.name = e.name;
    out.dtype = uint16_t(e.dtype);
    out.ndim = e.ndim;
    // Reverses the dims from outermost first to innermost first: [2304,768] in the file becomes
    // {768,2304}. The bytes do not move.
    for (uint16_t i = 0; i < e.ndim && i < 4; ++i) out.shape[i] = e.shape[e.ndim - 1 - i];
    out.size = e.size;
    out.data = e.dataEnd <= reader_->dataSize() ? reader_->data() + e.dataBegin : nullptr;
    return out.data != nullptr;
}

}  // namespace qor
