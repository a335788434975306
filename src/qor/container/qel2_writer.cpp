/*
 * Builds a QEL2 container file from metadata, a tokenizer, graph bytes and a list of tensors. The
 * setters and add calls only collect descriptions, and write() does the output. It encodes the
 * small sections in memory and fixes all offsets, then writes header, section table and sections,
 * and streams the tensor bytes last, from a copy, borrowed memory, another file or a callback. One
 * name-sorted order drives the index, the quantization records and the weights, so the three must
 * keep using it together. Sources that are not copied have to stay usable until write() returns.
 */
#include "qor/container/qel2_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

#ifndef _WIN32
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace qor {

using namespace qel2;

namespace {

constexpr size_t kCopyBuffer = 1 << 20;
constexpr uint32_t kWrittenSections = 7;
constexpr uint64_t kFirstSection = 256;  // after the header and seven table entries

int seekFile(FILE* f, uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET);
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#endif
}

int64_t tellFile(FILE* f) {
#ifdef _WIN32
    return _ftelli64(f);
#else
    return ftello(f);
#endif
}

bool writeZeros(FILE* f, uint64_t n) {
    static const unsigned char zeros[64] = {};
    while (n > 0) {
        size_t k = n < 64 ? size_t(n) : 64;
        if (fwrite(zeros, 1, k, f) != k) return false;
        n -= k;
    }
    return true;
}

// QELLoader::findTensor does a binary search with std::string's own ordering, so a different order
// here would make tensors unfindable there.
bool lessName(const std::string& a, const std::string& b) {
    // Bytewise on unsigned bytes, a prefix first: what std::string::compare does.
    return a.compare(b) < 0;
}

// Closes the file, so `f` must not be used after this call. The partly written file stays on disk,
// and removing it is left to the caller of write().
Status fail(FILE* f, const char* msg) {
    if (f) fclose(f);
    return Status::invalidFormat(msg);
}

// Copies `size` bytes at `offset` of `src` to the end of `out` through a 1 MiB buffer: two
// copies through user space, but portable and indifferent to what kind of file `src` is.
const char* copyBuffered(FILE* src, uint64_t offset, uint64_t size, FILE* out,
                         std::unique_ptr<uint8_t[]>& buf) {
    if (!buf) buf.reset(new uint8_t[kCopyBuffer]);
    if (seekFile(src, offset) != 0) return "QEL2: seek source failed";
    for (uint64_t left = size; left > 0;) {
        const size_t n = left < kCopyBuffer ? size_t(left) : kCopyBuffer;
        if (fread(buf.get(), 1, n, src) != n) return "QEL2: read source failed";
        if (fwrite(buf.get(), 1, n, out) != n) return "QEL2: write weights failed";
        left -= n;
    }
    return nullptr;
}

#ifndef _WIN32

constexpr uint64_t kPage = 4096;

// Source bytes are mapped a window at a time, so that the pages mapped at once (which count
// as the process's resident set) stay bounded whatever the tensor's size.
constexpr uint64_t kMapWindow = 16u << 20;
// A window's pages are mapped when it is made, not one fault at a time.
#ifdef MAP_POPULATE
constexpr int kMapFlags = MAP_SHARED | MAP_POPULATE;
#else
constexpr int kMapFlags = MAP_SHARED;
#endif

// Loops because write() may take fewer bytes than offered. A result of 0 counts as failure, which
// keeps the loop from spinning. errno is left as the failed call set it, for copyDirect to read.
bool writeAll(int fd, const uint8_t* p, uint64_t n) {
    while (n > 0) {
        const size_t k = n < kCopyBuffer ? size_t(n) : kCopyBuffer;
        const ssize_t w = ::write(fd, p, k);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= uint64_t(w);
    }
    return true;
}

// Copies `size` bytes at `offset` of `src` to the end of `out` with one copy: in the kernel
// (copy_file_range) where the two positions share their offset within a page, so that whole
// pages of the source meet whole pages of the destination, and from a mapping of the source
// into write() otherwise (there copy_file_range measured slower than reads and writes). Falls
// back to the buffered copy for a source that cannot be mapped.
const char* copyDirect(FILE* src, uint64_t offset, uint64_t size, FILE* out,
                       std::unique_ptr<uint8_t[]>& buf) {
    // Bytes the source stream still holds for writing reach its file first.
    struct stat st;
    if (fflush(src) != 0 || fstat(fileno(src), &st) != 0 || !S_ISREG(st.st_mode))
        return copyBuffered(src, offset, size, out, buf);
    const uint64_t fileSize = uint64_t(st.st_size);
    // Written as a subtraction so that offset + size cannot wrap. With a file of 1000 bytes and
    // offset 900, a size of 200 exceeds the 100 left and is refused.
    if (offset > fileSize || size > fileSize - offset) return "QEL2: read source failed";
    // The copy below writes to the descriptor and bypasses the stream, so bytes still buffered in
    // `out` have to go first or they would land after the weights.
    if (fflush(out) != 0) return "QEL2: write weights failed";
    const int fd = fileno(out);
    const int64_t at = tellFile(out);
    if (at < 0) return "QEL2: write weights failed";
    uint64_t done = 0;
#ifdef __linux__
    // With offset 12388 and `at` 4196 the difference is 8192, so both start 100 bytes into a page.
    // If `at` is larger the unsigned difference wraps, but the test still holds since 4096 divides
    // 2^64.
    if (size >= kPage && (offset - uint64_t(at)) % kPage == 0) {
        loff_t from = loff_t(offset), to = loff_t(at);
        while (done < size) {
            const ssize_t n = copy_file_range(fileno(src), &from, fd, &to, size_t(size - done), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // not offered here: the rest goes through the mapping
            done += uint64_t(n);
        }
        // copy_file_range moved `to` and not the descriptor's own position, so the descriptor is
        // set behind the copied bytes before writeAll continues from there.
        if (done > 0 && lseek(fd, to, SEEK_SET) < 0) return "QEL2: write weights failed";
    }
#endif
    while (done < size) {
        // mmap wants a page-aligned file offset, so the mapping starts at or before the wanted
        // byte: for position 10000 the base is 8192 and the first 1808 bytes are skipped.
        const uint64_t pos = offset + done, base = pos / kPage * kPage;
        const uint64_t n = std::min(size - done, kMapWindow - (pos - base));
        void* map =
            mmap(nullptr, size_t(pos - base + n), PROT_READ, kMapFlags, fileno(src), off_t(base));
        if (map == MAP_FAILED) {
            // The buffered copy starts over from the tensor's first byte, so it is only possible
            // while nothing has been written.
            if (done > 0) return "QEL2: read source failed";
            return copyBuffered(src, offset, size, out, buf);
        }
        const bool ok = writeAll(fd, static_cast<const uint8_t*>(map) + (pos - base), n);
        // Saved before munmap, which may change errno.
        const int err = errno;
        munmap(map, size_t(pos - base + n));
        // A source cut short under the mapping faults inside write(), which then fails with
        // EFAULT instead of raising a signal.
        if (!ok) return err == EFAULT ? "QEL2: read source failed" : "QEL2: write weights failed";
        done += n;
    }
    // The stream takes up at the new end of the file.
    if (seekFile(out, uint64_t(at) + size) != 0) return "QEL2: write weights failed";
    return nullptr;
}

#endif  // _WIN32

}  // namespace

// The integer helpers emit the low byte first whatever the host's order: 0x1234 becomes 34 12.
void QEL2Writer::putU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void QEL2Writer::putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void QEL2Writer::putU64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void QEL2Writer::putF32(std::vector<uint8_t>& out, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    putU32(out, bits);
}
void QEL2Writer::putBytes(std::vector<uint8_t>& out, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + n);
}
void QEL2Writer::putStr(std::vector<uint8_t>& out, const std::string& s) {
    putU32(out, uint32_t(s.size()));
    putBytes(out, s.data(), s.size());
}

void QEL2Writer::setModelInfo(uint32_t modelType, uint64_t hiddenSize, uint32_t layerCount,
                              uint32_t vocabSize) {
    modelType_ = modelType;
    hiddenSize_ = hiddenSize;
    layerCount_ = layerCount;
    vocabSize_ = vocabSize;
}

// Like the other addMeta calls, takes a null key as an empty one and appends without looking for
// an earlier item, so a repeated key is written twice, in call order.
Status QEL2Writer::addMetaU32(const char* key, uint32_t value) {
    MetaItem m;
    m.key = key ? key : "";
    m.type = kMetaU32;
    m.u32 = value;
    meta_.push_back(std::move(m));
    return Status::success();
}
Status QEL2Writer::addMetaI32(const char* key, int32_t value) {
    MetaItem m;
    m.key = key ? key : "";
    m.type = kMetaI32;
    m.i32 = value;
    meta_.push_back(std::move(m));
    return Status::success();
}
Status QEL2Writer::addMetaF32(const char* key, float value) {
    MetaItem m;
    m.key = key ? key : "";
    m.type = kMetaF32;
    m.f32 = value;
    meta_.push_back(std::move(m));
    return Status::success();
}
Status QEL2Writer::addMetaU64(const char* key, uint64_t value) {
    MetaItem m;
    m.key = key ? key : "";
    m.type = kMetaU64;
    m.u64 = value;
    meta_.push_back(std::move(m));
    return Status::success();
}
Status QEL2Writer::addMetaStr(const char* key, const std::string& value) {
    MetaItem m;
    m.key = key ? key : "";
    m.type = kMetaStr;
    m.str = value;
    meta_.push_back(std::move(m));
    return Status::success();
}
Status QEL2Writer::addMetaU32Array(const char* key, const uint32_t* values, size_t count) {
    MetaItem m;
    m.key = key ? key : "";
    m.type = kMetaU32Array;
    if (values && count) m.arr.assign(values, values + count);
    meta_.push_back(std::move(m));
    return Status::success();
}

void QEL2Writer::setGraphBytes(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (p && size)
        graph_.assign(p, p + size);
    else
        graph_.clear();
}

// Does the checks shared by the four add calls and leaves `t` untouched when one fails. It does
// not compare `size` with the shape and dtype.
bool QEL2Writer::fillTensor(TensorMeta& t, const char* name, uint16_t dtype, const uint64_t* shape,
                            uint16_t ndim, uint64_t size) {
    // Names of 64 bytes or more do not fit the index's name field and could never be found.
    if (!name || ndim < 1 || ndim > 4 || !shape || size == 0 || std::strlen(name) >= 64)
        return false;
    t.name = name;
    t.dtype = dtype;
    t.ndim = ndim;
    for (uint16_t i = 0; i < ndim; ++i) t.shape[i] = shape[i];
    t.size = size;
    return true;
}

Status QEL2Writer::addTensor(const char* name, uint16_t dtype, const uint64_t* shape, uint16_t ndim,
                             const void* data, uint64_t size) {
    TensorMeta t;
    if (!data || !fillTensor(t, name, dtype, shape, ndim, size))
        return Status::invalidFormat("QEL2: bad tensor descriptor");
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The size is not 0 here, so `owned` ends up non-empty, which is how write() recognises this
    // kind of source.
    t.owned.assign(p, p + size);
    tensors_.push_back(std::move(t));
    return Status::success();
}

// Reads nothing yet: the stream must stay open until write() has copied from it. Several tensors
// may share one stream, since each copy goes by its own offset.
Status QEL2Writer::addTensorFrom(FILE* src, const char* name, uint16_t dtype, const uint64_t* shape,
                                 uint16_t ndim, uint64_t srcOffset, uint64_t size) {
    TensorMeta t;
    if (!src || !fillTensor(t, name, dtype, shape, ndim, size))
        return Status::invalidFormat("QEL2: bad tensor source");
    t.srcFile = src;
    t.srcOffset = srcOffset;
    tensors_.push_back(std::move(t));
    return Status::success();
}

// Keeps only the pointer, so the memory must stay valid and unchanged until write() returns.
Status QEL2Writer::addTensorFromMem(const void* data, const char* name, uint16_t dtype,
                                    const uint64_t* shape, uint16_t ndim, uint64_t size) {
    TensorMeta t;
    if (!data || !fillTensor(t, name, dtype, shape, ndim, size))
        return Status::invalidFormat("QEL2: bad tensor memory source");
    t.borrowed = data;
    tensors_.push_back(std::move(t));
    return Status::success();
}

// The callback runs inside write(), with rising offsets and pieces of at most 1 MiB, and must fill
// each piece completely or return an error.
Status QEL2Writer::addTensorFilled(Fill fill, const char* name, uint16_t dtype,
                                   const uint64_t* shape, uint16_t ndim, uint64_t size) {
    TensorMeta t;
    if (!fill || !fillTensor(t, name, dtype, shape, ndim, size))
        return Status::invalidFormat("QEL2: bad tensor source");
    t.fill = std::move(fill);
    tensors_.push_back(std::move(t));
    return Status::success();
}

// Reports the first faulty tensor in the order they were added. write() does not call it, so a
// caller wanting these checks runs it beforehand, as QELConverter::convert does.
Status QEL2Writer::checkTensors() const {
    for (const TensorMeta& t : tensors_)
        if (TensorFault f = tensorFault(t.dtype, t.shape, t.ndim, t.size); f != TensorFault::None)
            return tensorFaultStatus(f, t.name, t.dtype, t.shape, t.ndim);
    return Status::success();
}

// Metadata and dtypes are checked before the file is opened, so a refusal there leaves an existing
// file at `path` untouched. Opening truncates that file, and a later failure does not bring it
// back.
Status QEL2Writer::write(const char* path) {
    if (!path || tensors_.empty()) return Status::invalidFormat("QEL2: no tensors to write");

    // Container identity, unless the caller set the kind itself.
    bool hasKind = std::any_of(meta_.begin(), meta_.end(),
                               [](const MetaItem& m) { return m.key == "container.kind"; });
    if (!hasKind) {
        // The items join meta_ itself, so a second write() finds the key and adds nothing. A
        // caller that sets container.kind has to add container.version too if it wants one.
        addMetaStr("container.kind", containerKindName(kindWord_));
        addMetaStr("container.version", kContainerVersion);
    }

    std::vector<uint8_t> meta;
    putU32(meta, uint32_t(meta_.size()));
    for (const MetaItem& m : meta_) {
        if (m.key.size() > 0xFFFF) return Status::invalidFormat("QEL2: meta key too long");
        putU16(meta, uint16_t(m.key.size()));
        putBytes(meta, m.key.data(), m.key.size());
        meta.push_back(m.type);
        switch (m.type) {
            case kMetaU32:
                putU32(meta, m.u32);
                break;
            case kMetaI32:
                // The cast keeps the bit pattern: -1 is stored as 0xFFFFFFFF.
                putU32(meta, uint32_t(m.i32));
                break;
            case kMetaF32:
                putF32(meta, m.f32);
                break;
            case kMetaU64:
                putU64(meta, m.u64);
                break;
            case kMetaStr:
                putStr(meta, m.str);
                break;
            case kMetaU32Array:
                putU32(meta, uint32_t(m.arr.size()));
                for (uint32_t v : m.arr) putU32(meta, v);
                break;
            default:
                return Status::invalidFormat("QEL2: bad meta type");
        }
    }

    std::vector<uint8_t> tok;
    putBytes(tok, kTknz, 4);
    // The tokenizer section carries a chat template of its own, apart from chatTemplate_ written
    // further down, and the loader takes this one. Each list that follows starts with its count,
    // so an empty list takes four bytes.
    putStr(tok, tokenizer_.chatTemplate);
    putU32(tok, uint32_t(tokenizer_.tokens.size()));
    for (const std::string& s : tokenizer_.tokens) putStr(tok, s);
    putU32(tok, uint32_t(tokenizer_.scores.size()));
    for (float f : tokenizer_.scores) putF32(tok, f);
    putU32(tok, uint32_t(tokenizer_.tokenTypes.size()));
    for (int32_t t : tokenizer_.tokenTypes) putU32(tok, uint32_t(t));
    putU32(tok, uint32_t(tokenizer_.merges.size()));
    for (const std::string& s : tokenizer_.merges) putStr(tok, s);
    putU32(tok, uint32_t(tokenizer_.bosId));
    putU32(tok, uint32_t(tokenizer_.eosId));
    putU32(tok, uint32_t(tokenizer_.unkId));
    putU32(tok, uint32_t(tokenizer_.padId));
    tok.push_back(tokenizer_.addBos ? 1 : 0);

    // Sorts positions instead of the tensors: names b, a, c give the order 1, 0, 2. tensors_
    // itself keeps the order of the add calls.
    std::vector<size_t> order(tensors_.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(),
              [this](size_t a, size_t b) { return lessName(tensors_[a].name, tensors_[b].name); });

    std::vector<uint8_t> index(order.size() * sizeof(TensorEntry), 0);
    std::vector<uint8_t> quant(order.size() * sizeof(QuantEntry), 0);
    uint64_t weightOffset = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        const TensorMeta& t = tensors_[order[k]];
        const QuantEntry* rec = quantRecordFor(t.dtype);
        if (!rec) return Status::invalidFormat("QEL2: unsupported dtype");
        TensorEntry e;
        // Clears the name's tail, unused dimensions and any padding, so no stray memory reaches
        // the file.
        std::memset(&e, 0, sizeof e);
        std::memcpy(e.name, t.name.data(), std::min<size_t>(t.name.size(), 63));
        e.nameLen = uint16_t(t.name.size());
        e.dtype = t.dtype;
        e.ndim = t.ndim;
        for (uint16_t i = 0; i < t.ndim && i < 4; ++i) e.shape[i] = t.shape[i];
        // Counted from the start of the weight section, not of the file. The next tensor begins at
        // a multiple of kAlignment: if that were 32, a tensor of 100 bytes at offset 0 would put
        // the next one at 128.
        e.offset = weightOffset;
        e.size = t.size;
        weightOffset = alignUp(weightOffset + t.size, kAlignment);
        // Index and quantization records share slot k, and the loader pairs them by that position.
        std::memcpy(index.data() + k * sizeof e, &e, sizeof e);
        std::memcpy(quant.data() + k * sizeof(QuantEntry), rec, sizeof(QuantEntry));
    }

    std::vector<uint8_t> tmpl;
    putU64(tmpl, chatTemplate_.size());
    putBytes(tmpl, chatTemplate_.data(), chatTemplate_.size());

    // Sections in file order; the table lists them by type.
    struct Sec {
        SectionType type;
        const std::vector<uint8_t>* bytes;
        uint64_t size;
        uint64_t offset;
    };
    Sec secs[kWrittenSections] = {
        {SectionType::Meta, &meta, meta.size(), 0},
        {SectionType::Tokenizer, &tok, tok.size(), 0},
        {SectionType::Graph, &graph_, graph_.size(), 0},
        {SectionType::TensorIndex, &index, index.size(), 0},
        {SectionType::QuantInfo, &quant, quant.size(), 0},
        {SectionType::ChatTemplate, &tmpl, tmpl.size(), 0},
        {SectionType::WeightData, nullptr, weightOffset, 0},
    };
    uint64_t pos = kFirstSection;
    // These offsets must match what the writing loop below reaches, as nothing seeks to a section:
    // both pad from a section's end up to kAlignment. An empty graph shares its offset with the
    // section after it.
    for (Sec& s : secs) {
        s.offset = pos;
        pos = alignUp(pos + s.size, kAlignment);
    }

    SectionEntry table[kWrittenSections];
    for (const Sec& s : secs) {
        // Relies on the seven section types being numbered 1 to 7 without gaps; otherwise an entry
        // would stay unset or fall outside the table.
        SectionEntry& e = table[uint32_t(s.type) - 1];
        e.type = uint32_t(s.type);
        e.flags = 0;
        e.offset = s.offset;
        e.size = s.size;
    }

    Header h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, kMagic, 4);
    h.version = kVersion;
    h.endian = kEndianLE;
    h.sectionCount = kWrittenSections;
    h.modelType = modelType_;
    h.hiddenSize = hiddenSize_;
    h.layerCount = layerCount_;
    h.vocabSize = vocabSize_;
    h.tensorCount = uint32_t(tensors_.size());
    h.reserved[0] = kindWord_;

    FILE* f = fopen(path, "wb");
    if (!f)
        return Status(
            StatusCode::InvalidFormat,
            "QEL2: cannot open output file " + std::string(path) + ": " + std::strerror(errno));
    // This header still has a checksum of 0 and holds the place; it is written again with the real
    // one at the end.
    if (fwrite(&h, 1, sizeof h, f) != sizeof h) return fail(f, "QEL2: write header failed");
    if (fwrite(table, 1, sizeof table, f) != sizeof table)
        return fail(f, "QEL2: write section table failed");
    int64_t here = tellFile(f);
    if (here < 0 || uint64_t(here) > kFirstSection) return fail(f, "QEL2: layout error");
    if (!writeZeros(f, kFirstSection - uint64_t(here))) return fail(f, "QEL2: pad failed");

    for (const Sec& s : secs) {
        if (!s.bytes) continue;  // weights are streamed below
        if (s.size && fwrite(s.bytes->data(), 1, s.size, f) != s.size)
            return fail(f, "QEL2: write section failed");
        if (!writeZeros(f, alignUp(s.offset + s.size, kAlignment) - (s.offset + s.size)))
            return fail(f, "QEL2: write section failed");
    }

    std::unique_ptr<uint8_t[]> buf;
    // Follows the same order and padding as the index loop, so each tensor lands at the offset
    // recorded for it.
    for (size_t k : order) {
        const TensorMeta& t = tensors_[k];
        if (!t.owned.empty()) {
            if (fwrite(t.owned.data(), 1, t.size, f) != t.size)
                return fail(f, "QEL2: write weights failed");
        } else if (t.borrowed) {
            // In 1 MiB pieces: one huge write is markedly slower on common file systems.
            const uint8_t* p = static_cast<const uint8_t*>(t.borrowed);
            for (uint64_t left = t.size; left > 0;) {
                const size_t n = left < kCopyBuffer ? size_t(left) : kCopyBuffer;
                if (fwrite(p, 1, n, f) != n) return fail(f, "QEL2: write weights failed");
                p += n;
                left -= n;
            }
        } else if (t.srcFile) {
#ifndef _WIN32
            const char* err = copyDirect(t.srcFile, t.srcOffset, t.size, f, buf);
#else
            const char* err = copyBuffered(t.srcFile, t.srcOffset, t.size, f, buf);
#endif
            if (err) return fail(f, err);
        } else if (t.fill) {
            if (!buf) buf.reset(new uint8_t[kCopyBuffer]);
            for (uint64_t at = 0; at < t.size;) {
                const size_t n = t.size - at < kCopyBuffer ? size_t(t.size - at) : kCopyBuffer;
                Status st = t.fill(at, buf.get(), n);
                if (!st.ok()) {
                    fclose(f);
                    return st;
                }
                if (fwrite(buf.get(), 1, n, f) != n) return fail(f, "QEL2: write weights failed");
                at += n;
            }
        } else {
            return fail(f, "QEL2: missing tensor source");
        }
        // Padding by size alone is enough because each tensor's weight offset is already a
        // multiple of kAlignment.
        if (!writeZeros(f, alignUp(t.size, kAlignment) - t.size))
            return fail(f, "QEL2: pad weights failed");
    }

    // Covers the header up to its crc64 field and then the section table; section contents and
    // weights are not covered.
    uint64_t crc = crc64(&h, offsetof(Header, crc64));
    h.crc64 = crc64Update(crc, table, sizeof table);
    if (seekFile(f, 0) != 0 || fwrite(&h, 1, sizeof h, f) != sizeof h)
        return fail(f, "QEL2: patch header failed");
    // Buffered bytes may only reach the disk here, so a full disk can show up as late as this. The
    // stream is gone even when fclose fails, so fail() must not be used.
    if (fclose(f) != 0) return Status::invalidFormat("QEL2: close failed");
    return Status::success();
}

}  // namespace qor
