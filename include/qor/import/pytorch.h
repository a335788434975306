// PyTorch checkpoints as torch.save writes them: a zip archive of stored (uncompressed)
// entries below one folder (archive/, or the stem of the file name the checkpoint was saved
// to), holding the pickled state dict at <folder>/data.pkl and every storage's bytes at
// <folder>/data/<key>.
//
// The reader maps the whole file read-only and never copies tensor bytes: every tensor is a
// byte range of a storage entry inside the mapping. The pickle is evaluated by a machine that
// builds values only (qor/import/pickle_vm.h); nothing is imported, called or constructed.
// Every failure is a qor::Status whose message begins "torch: ".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qor/base/status.h"
#include "qor/import/weight_source.h"

namespace qor {

// One central-directory entry.
struct PtZipEntry {
    std::string name;  // exactly as stored
    uint16_t method = 0;
    uint32_t crc32 = 0;  // recorded, never verified
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint64_t dataOffset = 0;  // file offset of the first data byte
};

// One row of the tensor table.
struct PtTensorInfo {
    std::string name;                  // the state-dict key
    uint16_t dtype = 0;                // qor::DType: F32, F16 or BF16
    uint16_t ndim = 0;                 // 0 to 4
    uint64_t shape[4] = {0, 0, 0, 0};  // as torch lists them, outermost first; 0 past ndim
    std::string storageKey;            // the pickle's storage key
    uint64_t storageEntry = 0;         // index of the storage's archive entry
    uint64_t numel = 0;                // product of the extents (1 for a scalar)
    uint64_t offset = 0;               // byte offset of the first element in the storage
    uint64_t size = 0;                 // numel times the element size
};

class PyTorchImporter {
  public:
    PyTorchImporter() = default;
    ~PyTorchImporter() { close(); }
    PyTorchImporter(const PyTorchImporter&) = delete;
    PyTorchImporter& operator=(const PyTorchImporter&) = delete;

    // Maps and parses a checkpoint; an open reader first releases what it held. On failure
    // the reader is closed.
    Status open(const char* path);
    // Releases the mapping and empties the tables; harmless when closed.
    void close();

    bool isOpen() const { return open_; }
    // The row with exactly this name, or null (always null while closed).
    const PtTensorInfo* findTensor(const std::string& name) const;
    // The first entry with exactly this name, or null.
    const PtZipEntry* findEntry(const std::string& name) const;

    // The tensor table, ascending by name (bytes as unsigned characters, a prefix first).
    const std::vector<PtTensorInfo>& tensors() const { return tensors_; }
    const std::vector<PtZipEntry>& entries() const { return entries_; }
    // The folder every entry of the checkpoint lies below, with its '/' ("" for none).
    const std::string& prefix() const { return prefix_; }
    bool hasConstants() const { return hasConstants_; }
    // First byte of a tensor inside the mapping.
    const uint8_t* tensorData(const PtTensorInfo& t) const {
        return data_ + entries_[t.storageEntry].dataOffset + t.offset;
    }

  private:
    Status parseZip();
    Status parsePickle();

    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    std::vector<PtZipEntry> entries_;
    std::unordered_map<std::string, uint64_t> index_;  // name -> first entry of that name
    std::vector<PtTensorInfo> tensors_;
    std::string prefix_;
    bool hasConstants_ = false;
    bool open_ = false;
};

// A weight source over one checkpoint, in the reader's name order, with shapes reversed into
// the container's order. Names and data point into the reader: they stay valid until the
// source is opened again or destroyed.
class PtSource : public WeightSource {
  public:
    PtSource() = default;
    PtSource(const PtSource&) = delete;
    PtSource& operator=(const PtSource&) = delete;

    Status open(const char* path) { return reader_.open(path); }

    size_t count() const override { return reader_.tensors().size(); }
    // Sets name, dtype, ndim, the first ndim dims, size and data; the other dims keep what
    // they held. False (and `out` untouched) past the end.
    bool tensorAt(size_t index, WeightTensor& out) const override;
    const std::string* nameAt(size_t index) const override;

    const PyTorchImporter& reader() const { return reader_; }

  private:
    PyTorchImporter reader_;
};

// Opens a checkpoint as a new PtSource (for convertWeightFiles).
Status openPtSource(const std::string& path, std::unique_ptr<WeightSource>& out);

}  // namespace qor
