// The pickle stage of the checkpoint reader: the state dict's tensors become the table, each a
// checked byte range of its storage entry; and the weight source over the table.
#include <algorithm>

#include "qor/base/dtype.h"
#include "qor/import/pickle_vm.h"
#include "qor/import/pytorch.h"

namespace qor {

namespace {

using Kind = PickleValue::Kind;

bool storageType(const std::string& cls, DType& out) {
    if (cls == "FloatStorage") {
        out = DType::F32;
    } else if (cls == "HalfStorage") {
        out = DType::F16;
    } else if (cls == "BFloat16Storage") {
        out = DType::BF16;
    } else {
        return false;
    }
    return true;
}

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

// Strides of a contiguous row-major tensor, as torch judges it: a dim of extent 1 may have any
// stride, and an empty tensor is contiguous whatever its strides.
bool contiguous(const PtTensorInfo& t, const PickleValue& strides) {
    if (strides.items.size() != t.ndim) return false;
    if (t.numel == 0) return true;
    uint64_t expect = 1;
    for (uint16_t i = t.ndim; i-- > 0;) {
        const PickleValue& s = strides.items[i];
        if (s.kind != Kind::Int) return false;
        if (t.shape[i] != 1 && (s.intValue < 0 || uint64_t(s.intValue) != expect)) return false;
        expect *= t.shape[i];  // no overflow: numel fits
    }
    return true;
}

bool nameLess(const PtTensorInfo& a, const PtTensorInfo& b) {
    return a.name.compare(b.name) < 0;
}

}  // namespace

Status PyTorchImporter::parsePickle() {
    // torch.save puts every entry below one folder: the pickle is <folder>/data.pkl. A
    // checkpoint without the folder (data.pkl at the top) is taken the same way.
    const PtZipEntry* pkl = nullptr;
    for (const PtZipEntry& e : entries_) {
        const size_t slash = e.name.find('/');
        const bool top = e.name == "data.pkl";
        const bool folder = slash != std::string::npos && slash > 0 &&
                            e.name.compare(slash, std::string::npos, "/data.pkl") == 0;
        if (!top && !folder) continue;
        if (pkl && pkl->name != e.name)
            return Status(StatusCode::Unsupported,
                          "torch: more than one data.pkl (" + pkl->name + ", " + e.name + ")");
        if (!pkl) pkl = &e;
    }
    if (!pkl) return Status(StatusCode::InvalidFormat, "torch: no data.pkl");
    prefix_ = pkl->name.substr(0, pkl->name.size() - 8);
    hasConstants_ = findEntry(prefix_ + "constants.pkl") != nullptr;

    PickleVM vm(data_ + pkl->dataOffset, pkl->compressedSize);
    Status s = vm.run();
    if (!s.ok()) return s;
    PickleValue* root = vm.result();
    if (!root || root->kind != Kind::Dict)
        return Status(StatusCode::Corrupted, "torch: pickle root is not a dict");

    tensors_.reserve(root->entries.size());
    for (auto& [key, v] : root->entries) {
        if (v.kind != Kind::Tensor) {
            return Status(StatusCode::Unsupported,
                          "torch: state_dict contains a non-tensor python object (rejected for "
                          "safety)");
        }
        const PickleValue& storage = v.items[0];
        const PickleValue& shape = v.items[1];
        const PickleValue& offset = v.items[2];
        const PickleValue& strides = v.items[3];
        DType dtype;
        if (!storageType(storage.name, dtype))
            return Status(StatusCode::Unsupported,
                          "torch: unsupported storage dtype " + quoted(storage.name));
        if (shape.items.size() > 4)
            return Status(StatusCode::Unsupported, "torch: tensor " + quoted(key) + " has " +
                                                       std::to_string(shape.items.size()) +
                                                       " dims; at most 4 are supported");
        PtTensorInfo t;
        t.name = key;
        t.dtype = uint16_t(dtype);
        t.ndim = uint16_t(shape.items.size());
        t.numel = 1;
        bool fits = true;
        for (uint16_t i = 0; i < t.ndim; ++i) {
            const PickleValue& d = shape.items[i];
            if (d.kind != Kind::Int || d.intValue < 0)
                return Status(StatusCode::Corrupted,
                              "torch: tensor " + quoted(key) + " has a negative or bad extent");
            t.shape[i] = uint64_t(d.intValue);
            fits = fits && !__builtin_mul_overflow(t.numel, t.shape[i], &t.numel);
        }
        if (offset.intValue < 0)
            return Status(StatusCode::Corrupted,
                          "torch: tensor " + quoted(key) + " has a negative storage offset");
        if (fits && !contiguous(t, strides))
            return Status(StatusCode::Unsupported,
                          "torch: tensor " + quoted(key) +
                              " is not contiguous; only row-major tensors are supported");
        t.storageKey = storage.str;
        const std::string entryName = prefix_ + "data/" + t.storageKey;
        auto it = index_.find(entryName);
        if (it == index_.end())
            return Status(StatusCode::Corrupted,
                          "torch: missing storage entry " + quoted(entryName));
        t.storageEntry = it->second;
        const PtZipEntry& e = entries_[it->second];

        // numel, its bytes and the range from the storage offset must all fit in 64 bits and
        // inside the storage entry.
        const uint64_t es = dtypeFormat(dtype)->blockBytes;
        uint64_t end = 0;
        fits = fits && !__builtin_mul_overflow(t.numel, es, &t.size) &&
               !__builtin_mul_overflow(uint64_t(offset.intValue), es, &t.offset) &&
               !__builtin_add_overflow(t.offset, t.size, &end);
        if (!fits || end > std::min(e.uncompressedSize, e.compressedSize)) {
            return Status(StatusCode::Corrupted, "torch: tensor " + quoted(key) +
                                                     " exceeds its storage " + quoted(entryName));
        }
        tensors_.push_back(std::move(t));
    }
    std::stable_sort(tensors_.begin(), tensors_.end(), nameLess);
    return Status::success();
}

bool PtSource::tensorAt(size_t index, WeightTensor& out) const {
    if (index >= reader_.tensors().size()) return false;
    const PtTensorInfo& t = reader_.tensors()[index];
    out.name = t.name;
    out.dtype = t.dtype;
    out.ndim = t.ndim;
    for (uint16_t i = 0; i < t.ndim; ++i) out.shape[i] = t.shape[t.ndim - 1 - i];
    out.size = t.size;
    out.data = reader_.tensorData(t);
    return true;
}

const std::string* PtSource::nameAt(size_t index) const {
    return index < reader_.tensors().size() ? &reader_.tensors()[index].name : nullptr;
}

Status openPtSource(const std::string& path, std::unique_ptr<WeightSource>& out) {
    auto source = std::make_unique<PtSource>();
    Status s = source->open(path.c_str());
    out = std::move(source);
    return s;
}

}  // namespace qor
