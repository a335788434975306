/*
 * Maps a safetensors file read-only and turns its JSON header into a checked, name-sorted list of
 * tensors whose bytes stay in the mapping. The layout is an 8-byte header length, the header, then
 * the data that tensor offsets count from. open() drops the old mapping, maps the file and bounds
 * the length, then parseHeader() checks the entries against the data size, and the sort that
 * follows is what findTensor() searches by. Names, infos and data pointers handed out last only
 * until the next close() or open().
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qor/base/compat.h"
#include "qor/base/file_io.h"
#include "qor/base/json.h"
#include "qor/base/text.h"
#include "qor/import/safetensors.h"

#ifdef _WIN32
#include <io.h>
#define QOR_ST_CLOSE _close
#else
#include <unistd.h>
// The leading :: matters: inside the member functions a plain close would name
// SafetensorsImporter::close, not the system call.
#define QOR_ST_CLOSE ::close
#endif

namespace qor {

namespace {

using json::Value;
using Kind = Value::Kind;

using json::exactInt64;

// Product of dims [from, to) times `factor`; false when it does not fit in 64 bits. A zero
// anywhere makes the product zero whatever the other dims are.
bool checkedProduct(const uint64_t* dims, uint16_t from, uint16_t to, uint64_t factor,
                    uint64_t& out) {
    // Zeros are looked for first because the multiply loop could overflow before it reached one:
    // {2^40, 2^40, 0} must give 0, not a failure.
    for (uint16_t i = from; i < to; ++i) {
        if (dims[i] == 0) {
            out = 0;
            return true;
        }
    }
    uint64_t p = factor;
    // An empty range leaves just the factor, so a scalar (ndim 0) is expected to hold the bytes of
    // one element.
    for (uint16_t i = from; i < to; ++i) {
        if (__builtin_mul_overflow(p, dims[i], &p)) return false;
    }
    out = p;
    return true;
}

// Must order names exactly as the comparison in findTensor does, or its binary search would miss
// entries.
bool nameLess(const StTensorInfo& a, const StTensorInfo& b) {
    return a.name.compare(b.name) < 0;
}

}  // namespace

// The match is exact and case-sensitive. On failure dtype keeps its old value, while quant has
// already been reset.
Status SafetensorsImporter::mapDtype(const std::string& text, DType& dtype, QuantInfo& quant) {
    quant = QuantInfo();
    static const char* const kAccepted[] = {"F32", "F16", "BF16", "Q4_K", "Q5_K", "Q6_K"};
    for (const char* name : kAccepted) {
        if (text != name) continue;
        // The result is dereferenced unchecked, so a name added to kAccepted must also be known to
        // dtypeFormatByName.
        const DTypeFormat& t = *dtypeFormatByName(name);
        dtype = t.type;
        // Block types carry their block layout; the scale byte count is not recorded here.
        if (t.blockElems > 1)
            quant =
                QuantInfo{uint16_t(t.type), uint16_t(t.blockElems), t.blockBytes, 0, t.scaleOffset,
                          t.zeroOffset};
        return Status::success();
    }
    return Status(StatusCode::Unsupported, "safetensors: unsupported dtype '" + text + "'");
}

// Resets every field, so it can be called repeatedly and on an importer that was not opened. It is
// also the clean-up path for each failure in open() after the mapping exists.
void SafetensorsImporter::close() {
    if (map_) munmap(const_cast<uint8_t*>(map_), size_t(mapSize_));
    map_ = nullptr;
    mapSize_ = 0;
    data_ = nullptr;
    dataSize_ = 0;
    tensors_.clear();
    valid_ = false;
}

Status SafetensorsImporter::open(const char* path) {
    // Closing comes before the first check, so a failed open, even with a null path, leaves an
    // empty importer and not the previous file.
    close();
    if (!path) return Status(StatusCode::InvalidFormat, "safetensors: null path");
    uint64_t fileSize = 0;
    bool notRegular = false;
    const int fd = openRegularFd(path, &fileSize, &notRegular);
    if (fd < 0)
        return notRegular ? Status(StatusCode::InvalidFormat,
                                   "safetensors: " + printable(path) + " is not a regular file")
                          : Status(StatusCode::IOError, "safetensors: open failed");
    // The length field alone takes 8 bytes, and the memcpy below reads them without a further
    // test. This also keeps a zero length away from mmap, which rejects it.
    if (fileSize < 8) {
        QOR_ST_CLOSE(fd);
        return Status(StatusCode::Corrupted, "safetensors: file too small");
    }
    void* m = mmap(nullptr, size_t(fileSize), PROT_READ, MAP_PRIVATE, fd, 0);
    // A mapping outlives its descriptor, so the descriptor is closed here once for both the
    // success and the failure of mmap.
    QOR_ST_CLOSE(fd);
    if (m == MAP_FAILED) return Status(StatusCode::IOError, "safetensors: mmap failed");
    // Stored before the header is looked at, so that close() can unmap it if a later check fails.
    map_ = static_cast<const uint8_t*>(m);
    mapSize_ = fileSize;

    uint64_t headerLen = 0;
    std::memcpy(&headerLen, map_, 8);  // little-endian host (qel2_format.h)
    // Written as a subtraction because 8 + headerLen could wrap for a huge length, while fileSize
    // - 8 cannot after the check above. A 100-byte file allows a header of up to 92 bytes.
    if (headerLen > kMaxHeader || fileSize - 8 < headerLen) {
        close();
        return Status(StatusCode::Corrupted, "safetensors: bad header length");
    }
    Status s = parseHeader(headerLen);
    if (!s.ok()) {
        close();
        return s;
    }
    // Equal names keep their header order, so findTensor gives the first of them.
    std::stable_sort(tensors_.begin(), tensors_.end(), nameLess);
    // Set last: findTensor answers null until the list is both complete and sorted.
    valid_ = true;
    return Status::success();
}

// Needs map_ and mapSize_ set and headerLen already bounded by the file size. Entries are appended
// as they pass, so a failure leaves a partial list behind, which open() clears through close().
Status SafetensorsImporter::parseHeader(uint64_t headerLen) {
    Value root;
    if (!json::parse(reinterpret_cast<const char*>(map_ + 8), size_t(headerLen), root, 64).ok())
        return Status(StatusCode::Corrupted, "safetensors: header JSON");
    if (root.kind != Kind::Object)
        return Status(StatusCode::Corrupted, "safetensors: header not an object");

    // With a 1000-byte file and a 200-byte header, the data starts at byte 208 and is 792 bytes
    // long.
    data_ = map_ + 8 + headerLen;
    dataSize_ = mapSize_ - 8 - headerLen;
    tensors_.reserve(root.obj.size());

    for (json::Member& member : root.obj) {
        const std::string& key = member.key;
        // This reserved key holds free-form text about the file and has no dtype, shape or offsets
        // to check.
        if (key == "__metadata__") continue;
        const Value& v = member.value;
        const Value* dtype = v.get("dtype");
        const Value* shape = v.get("shape");
        const Value* offsets = v.get("data_offsets");
        // These tests are what allow the code below to read dtype->str, shape->arr and both
        // offsets directly.
        if (v.kind != Kind::Object || !offsets || !dtype || !shape || dtype->kind != Kind::String ||
            shape->kind != Kind::Array || offsets->kind != Kind::Array || offsets->arr.size() != 2)
            return Status(StatusCode::Corrupted, "safetensors: bad tensor entry '" + key + "'");

        StTensorInfo t;
        t.name = key;
        Status s = mapDtype(dtype->str, t.dtype, t.quant);
        if (!s.ok()) return s;

        // The rank is limited before the loop writes t.shape, which keeps its index below 4.
        if (shape->arr.size() > 4) return Status(StatusCode::Corrupted, "safetensors: ndim > 4");
        t.ndim = uint16_t(shape->arr.size());
        for (uint16_t i = 0; i < t.ndim; ++i) {
            int64_t d = 0;
            // Negative dims must be refused before the cast, since -1 would become 2^64 - 1.
            if (!exactInt64(shape->arr[i], d) || d < 0)
                return Status(StatusCode::Corrupted, "safetensors: bad shape");
            t.shape[i] = uint64_t(d);
        }

        int64_t begin = 0, end = 0;
        if (!exactInt64(offsets->arr[0], begin) || !exactInt64(offsets->arr[1], end) || begin < 0 ||
            end < begin)
            return Status(StatusCode::Corrupted, "safetensors: bad offsets");
        // Together with 0 <= begin <= end, this one comparison puts the whole range inside the
        // data section.
        if (uint64_t(end) > dataSize_)
            return Status(StatusCode::Corrupted, "safetensors: offset out of range '" + key + "'");
        t.dataBegin = uint64_t(begin);
        t.dataEnd = uint64_t(end);
        t.size = t.dataEnd - t.dataBegin;

        // Every product is checked: a shape whose byte count does not fit in 64 bits could
        // otherwise wrap around to the size of whatever range the entry names.
        uint64_t expected = 0;
        bool fits = true;
        const DTypeFormat& ti = *dtypeFormat(t.dtype);
        // With one element per block, blockBytes is the element size: an F32 tensor of shape [2,3]
        // must have 4 * 2 * 3 = 24 bytes.
        if (ti.blockElems == 1) {
            fits = checkedProduct(t.shape, 0, t.ndim, ti.blockBytes, expected);
        } else {
            // The file lists its dims outermost first: one block covers consecutive elements
            // of the last, contiguous dim for every combination of the others; a partial
            // block is stored whole.
            if (t.ndim == 0 || t.shape[t.ndim - 1] == 0)
                return Status(StatusCode::Corrupted, "safetensors: zero rows");
            const uint16_t last = uint16_t(t.ndim - 1);
            // Rounds up without the overflow that adding blockElems - 1 first could cause. With
            // 256-element blocks, a shape of [3,300] needs 2 blocks per row and 6 in all.
            const uint64_t blocks =
                t.shape[last] / ti.blockElems + (t.shape[last] % ti.blockElems != 0 ? 1 : 0);
            uint64_t rest = 0;
            // The last dim is already counted in blocks, so the product covers only the dims
            // before it.
            fits =
                checkedProduct(t.shape, 0, last, blocks, rest) && ti.bytesOfBlocks(rest, &expected);
        }
        if (!fits)
            return Status(StatusCode::Corrupted, "safetensors: shape too large '" + key + "'");
        // The range must match exactly: a longer one is refused just as a shorter one is.
        if (t.size != expected) {
            return Status(StatusCode::Corrupted, "safetensors: size mismatch '" + key +
                                                     "' (expected " + std::to_string(expected) +
                                                     " got " + std::to_string(t.size) + ")");
        }
        tensors_.push_back(std::move(t));
    }
    return Status::success();
}

// Gives a pointer into tensors_, or null when the name is absent or no file is open.
const StTensorInfo* SafetensorsImporter::findTensor(const std::string& name) const {
    if (!valid_) return nullptr;
    auto it = std::lower_bound(
        tensors_.begin(), tensors_.end(), name,
        [](const StTensorInfo& t, const std::string& n) { return t.name.compare(n) < 0; });
    // lower_bound stops at the first name not less than the wanted one, which may be a different
    // name or the end.
    if (it != tensors_.end() && it->name == name) return &*it;
    return nullptr;
}

// Prints shapes in the file's own order, outermost dim first, and offsets relative to the data
// section.
void SafetensorsImporter::dump() const {
    std::printf("safetensors: %zu tensors, data %llu bytes\n", tensors_.size(),
                (unsigned long long)dataSize_);
    for (const StTensorInfo& t : tensors_) {
        std::printf("  %-40s dtype=%d ndim=%u shape=[", t.name.c_str(), int(t.dtype),
                    unsigned(t.ndim));
        for (uint16_t i = 0; i < t.ndim; ++i)
            std::printf("%s%llu", i ? "," : "", (unsigned long long)t.shape[i]);
        std::printf("] off=[%llu,%llu) size=%llu\n", (unsigned long long)t.dataBegin,
                    (unsigned long long)t.dataEnd, (unsigned long long)t.size);
    }
}

}  // namespace qor
