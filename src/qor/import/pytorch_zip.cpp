// The zip stage of the checkpoint reader: the end records (with their ZIP64 forms), the
// central directory and the local headers, every range checked against the file.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "qor/base/compat.h"
#include "qor/base/file_io.h"
#include "qor/base/text.h"
#include "qor/import/pytorch.h"

#ifdef _WIN32
#include <io.h>
#define QOR_PT_CLOSE _close
#else
#include <unistd.h>
#define QOR_PT_CLOSE ::close
#endif

namespace qor {

namespace {

constexpr uint32_t kEocdSig = 0x06054b50;
constexpr uint32_t kZip64EocdSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint64_t kEocdSize = 22;
constexpr uint64_t kLocatorSize = 20;
constexpr uint64_t kZip64EocdSize = 56;
constexpr uint64_t kCentralSize = 46;
constexpr uint64_t kLocalSize = 30;
constexpr uint64_t kMaxComment = 65535;
constexpr uint16_t kZip64ExtraId = 0x0001;

uint16_t u16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t u32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t u64(const uint8_t* p) {
    return uint64_t(u32(p)) | (uint64_t(u32(p + 4)) << 32);
}

Status corrupted(const char* m) {
    return Status(StatusCode::Corrupted, m);
}

// True when [begin, begin + length) lies inside [0, limit).
bool inside(uint64_t begin, uint64_t length, uint64_t limit) {
    return begin <= limit && length <= limit - begin;
}

}  // namespace

void PyTorchImporter::close() {
    if (data_) munmap(const_cast<uint8_t*>(data_), size_t(size_));
    data_ = nullptr;
    size_ = 0;
    entries_.clear();
    entries_.shrink_to_fit();
    index_.clear();
    tensors_.clear();
    tensors_.shrink_to_fit();
    prefix_.clear();
    hasConstants_ = false;
    open_ = false;
}

Status PyTorchImporter::open(const char* path) {
    close();
    if (!path) return Status(StatusCode::InvalidFormat, "torch: null path");
    uint64_t fileSize = 0;
    bool notRegular = false;
    const int fd = openRegularFd(path, &fileSize, &notRegular);
    if (fd < 0)
        return notRegular ? Status(StatusCode::InvalidFormat,
                                   "torch: " + printable(path) + " is not a regular file")
                          : Status(StatusCode::IOError, "torch: open failed");
    if (fileSize == 0) {
        QOR_PT_CLOSE(fd);
        return Status(StatusCode::IOError, "torch: stat failed");
    }
    size_ = fileSize;
    void* m = mmap(nullptr, size_t(size_), PROT_READ, MAP_PRIVATE, fd, 0);
    QOR_PT_CLOSE(fd);
    if (m == MAP_FAILED) {
        size_ = 0;
        return Status(StatusCode::IOError, "torch: mmap failed");
    }
    data_ = static_cast<const uint8_t*>(m);
    Status s = parseZip();
    if (s.ok()) s = parsePickle();
    if (!s.ok()) {
        close();
        return s;
    }
    open_ = true;
    return Status::success();
}

Status PyTorchImporter::parseZip() {
    if (size_ < kEocdSize) return corrupted("torch: file too small");

    // The end record nearest the end of the file whose comment fits in what follows it.
    uint64_t eocd = 0;
    bool found = false;
    const uint64_t last = size_ - kEocdSize;
    const uint64_t lowest = last > kMaxComment ? last - kMaxComment : 0;
    for (uint64_t p = last + 1; p-- > lowest;) {
        if (u32(data_ + p) == kEocdSig && u16(data_ + p + 20) <= size_ - kEocdSize - p) {
            eocd = p;
            found = true;
            break;
        }
    }
    if (!found) return corrupted("torch: no EOCD");

    uint64_t count = u16(data_ + eocd + 10);
    uint64_t cdSize = u32(data_ + eocd + 12);
    uint64_t cdOffset = u32(data_ + eocd + 16);

    // ZIP64: a locator just before the end record points at the 64-bit end record, whose
    // counts and offsets replace the 16- and 32-bit ones.
    if (eocd >= kLocatorSize && u32(data_ + eocd - kLocatorSize) == kZip64LocatorSig) {
        const uint64_t rec = u64(data_ + eocd - kLocatorSize + 8);
        if (!inside(rec, kZip64EocdSize, eocd - kLocatorSize) || u32(data_ + rec) != kZip64EocdSig)
            return corrupted("torch: bad ZIP64 end record");
        count = u64(data_ + rec + 32);
        cdSize = u64(data_ + rec + 40);
        cdOffset = u64(data_ + rec + 48);
    }
    if (!inside(cdOffset, cdSize, size_)) return corrupted("torch: bad central directory");
    if (count > cdSize / kCentralSize) return corrupted("torch: bad central directory");

    entries_.clear();
    index_.clear();
    entries_.reserve(size_t(count));
    const uint64_t cdEnd = cdOffset + cdSize;
    uint64_t p = cdOffset;
    for (uint64_t i = 0; i < count; ++i) {
        if (!inside(p, kCentralSize, cdEnd) || u32(data_ + p) != kCentralSig)
            return corrupted("torch: bad central directory entry");
        const uint8_t* h = data_ + p;
        PtZipEntry e;
        e.method = u16(h + 10);
        e.crc32 = u32(h + 16);
        e.compressedSize = u32(h + 20);
        e.uncompressedSize = u32(h + 24);
        const uint64_t nameLen = u16(h + 28), extraLen = u16(h + 30), commentLen = u16(h + 32);
        uint64_t local = u32(h + 42);
        if (!inside(p + kCentralSize, nameLen + extraLen + commentLen, cdEnd))
            return corrupted("torch: bad central directory entry");
        e.name.assign(reinterpret_cast<const char*>(h + kCentralSize), size_t(nameLen));

        // ZIP64 extra field: the 64-bit values of the fields saturated at 0xFFFFFFFF, in the
        // order uncompressed size, compressed size, local header offset.
        const bool wideU = e.uncompressedSize == 0xFFFFFFFFu;
        const bool wideC = e.compressedSize == 0xFFFFFFFFu;
        const bool wideL = local == 0xFFFFFFFFu;
        if (wideU || wideC || wideL) {
            const uint8_t* x = h + kCentralSize + nameLen;
            const uint8_t* xEnd = x + extraLen;
            bool done = false;
            while (!done && xEnd - x >= 4) {
                const uint16_t id = u16(x), len = u16(x + 2);
                const uint8_t* d = x + 4;
                if (len > xEnd - d) break;
                if (id == kZip64ExtraId) {
                    const uint64_t need = 8 * (uint64_t(wideU) + wideC + wideL);
                    if (len < need) break;
                    if (wideU) e.uncompressedSize = u64(d), d += 8;
                    if (wideC) e.compressedSize = u64(d), d += 8;
                    if (wideL) local = u64(d);
                    done = true;
                }
                x += 4 + len;
            }
            if (!done) return corrupted("torch: bad ZIP64 extra field");
        }

        if (e.method != 0) {
            return Status(StatusCode::Unsupported,
                          "torch: zip entry uses compression (deflate); only STORED checkpoints "
                          "(torch.save default) are supported");
        }
        if (!inside(local, kLocalSize, size_) || u32(data_ + local) != kLocalSig)
            return corrupted("torch: bad local header");
        // The data follows the local header's own name and extra field.
        e.dataOffset = local + kLocalSize + u16(data_ + local + 26) + u16(data_ + local + 28);
        if (!inside(e.dataOffset, e.compressedSize, size_))
            return corrupted("torch: zip payload out of range");
        index_.emplace(e.name, entries_.size());
        entries_.push_back(std::move(e));
        p += kCentralSize + nameLen + extraLen + commentLen;
    }
    return Status::success();
}

const PtZipEntry* PyTorchImporter::findEntry(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

const PtTensorInfo* PyTorchImporter::findTensor(const std::string& name) const {
    if (!open_) return nullptr;
    auto it = std::lower_bound(
        tensors_.begin(), tensors_.end(), name,
        [](const PtTensorInfo& t, const std::string& n) { return t.name.compare(n) < 0; });
    return it != tensors_.end() && it->name == name ? &*it : nullptr;
}

}  // namespace qor
