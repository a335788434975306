#include "qor/container/qel2_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qor/base/compat.h"
#include "qor/base/file_io.h"
#include "qor/base/text.h"

#ifdef _WIN32
#include <io.h>
#define QEL_CLOSE_FD _close
#else
#include <unistd.h>
#define QEL_CLOSE_FD ::close
#endif

namespace qor {

using namespace qel2;

namespace {

// Bounds-checked little-endian cursor over one section.
struct Cursor {
    const uint8_t* p;
    uint64_t left;

    bool take(void* out, uint64_t n) {
        if (n > left) return false;
        if (n) std::memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
    bool u16(uint16_t& v) { return take(&v, 2); }
    bool u32(uint32_t& v) { return take(&v, 4); }
    bool u64(uint64_t& v) { return take(&v, 8); }
    bool str(std::string& s, uint64_t n) {
        if (n > left) return false;
        s.assign(reinterpret_cast<const char*>(p), size_t(n));
        p += n;
        left -= n;
        return true;
    }
    bool lenStr(std::string& s) {
        uint32_t n;
        return u32(n) && str(s, n);
    }
    // A count of items that each take at least `minBytes`, checked against what remains so that
    // a short hostile section cannot make us allocate for items it does not hold.
    bool count(uint32_t& n, uint32_t limit, uint64_t minBytes) {
        return u32(n) && n <= limit && uint64_t(n) * minBytes <= left;
    }
};

std::string entryName(const TensorEntry& e) {
    return std::string(e.name, strnlen(e.name, 64));
}

}  // namespace

Status QEL2Reader::open(const char* path) {
    close();
    auto fail = [this](const char* msg) {
        close();
        return Status::invalidFormat(msg);
    };
    if (!path) return fail("QEL2: null path");
    uint64_t fileSize = 0;
    bool notRegular = false;
    fd_ = openRegularFd(path, &fileSize, &notRegular);
    if (fd_ < 0 && notRegular) {
        close();
        return Status::invalidFormat(
            ("QEL2: " + printable(path) + " is not a regular file").c_str());
    }
    if (fd_ < 0) return fail("QEL2: cannot open file");
    if (fileSize == 0) return fail("QEL2: cannot stat file");
    mapSize_ = fileSize;
    void* m = mmap(nullptr, size_t(mapSize_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (m == MAP_FAILED) {
        mapSize_ = 0;
        return fail("QEL2: mmap failed");
    }
    map_ = static_cast<const uint8_t*>(m);
    (void)madvise(m, size_t(mapSize_), 14);

    if (mapSize_ < sizeof(Header)) return fail("QEL2: file too small");
    if (!parseHeader(map_, size_t(mapSize_), &header_)) return fail("QEL2: bad magic");
    if (header_.version != kVersion) return fail("QEL2: unsupported version");
    if (header_.endian != kEndianLE) return fail("QEL2: big-endian files unsupported");

    const uint64_t tableBytes = uint64_t(header_.sectionCount) * sizeof(SectionEntry);
    if (mapSize_ < sizeof(Header) + tableBytes) return fail("QEL2: truncated section table");
    if (header_.sectionCount > kMaxSections) return fail("QEL2: too many sections");
    sections_ = reinterpret_cast<const SectionEntry*>(map_ + sizeof(Header));

    uint64_t crc = crc64(map_, offsetof(Header, crc64));
    crc = crc64Update(crc, sections_, size_t(tableBytes));
    if (crc != header_.crc64) return fail("QEL2: CRC mismatch");

    for (uint32_t i = 0; i < header_.sectionCount; ++i) {
        const SectionEntry& s = sections_[i];
        if (s.offset % kAlignment != 0 || s.offset > mapSize_ || s.size > mapSize_ - s.offset)
            return fail("QEL2: bad section bounds");
    }

    const SectionEntry* idx = section(SectionType::TensorIndex);
    if (header_.sectionCount == 0 || !idx ||
        idx->size < uint64_t(header_.tensorCount) * sizeof(TensorEntry))
        return fail("QEL2: missing tensor index");
    const SectionEntry* q = section(SectionType::QuantInfo);
    if (q && q->size < uint64_t(header_.tensorCount) * sizeof(QuantEntry))
        return fail("QEL2: bad quant info");
    if (!section(SectionType::WeightData)) return fail("QEL2: missing weight data");

    Status st2 = parseMeta();
    if (!st2.ok()) {
        close();
        return st2;
    }
    parseQuantInfo();
    st2 = checkTensors();
    if (!st2.ok()) {
        close();
        return st2;
    }
    valid_ = true;
    return Status::success();
}

// Every tensor entry must describe bytes that lie inside the weight section and agree with
// its type and shape, so that views handed out never reach past the mapping.
Status QEL2Reader::checkTensors() const {
    const SectionEntry* w = section(SectionType::WeightData);
    const TensorEntry* ents =
        reinterpret_cast<const TensorEntry*>(map_ + section(SectionType::TensorIndex)->offset);
    char msg[192];
    for (uint32_t i = 0; i < header_.tensorCount; ++i) {
        TensorEntry e;
        std::memcpy(&e, ents + i, sizeof e);
        std::string name = entryName(e);
        // Bounds come after type and rank, before the size: a size past the weights is named so.
        TensorFault f = tensorFault(e.dtype, e.shape, e.ndim, e.size);
        if (f == TensorFault::UnknownType || f == TensorFault::BadRank)
            return tensorFaultStatus(f, name, e.dtype, e.shape, e.ndim);
        if (e.offset > w->size || e.size > w->size - e.offset) {
            snprintf(msg, sizeof msg, "QEL2: tensor %s lies outside the weight data", name.c_str());
            return Status::invalidFormat(msg);
        }
        if (f != TensorFault::None) return tensorFaultStatus(f, name, e.dtype, e.shape, e.ndim);
    }
    return Status::success();
}

Status QEL2Reader::parseMeta() {
    const SectionEntry* s = section(SectionType::Meta);
    if (!s || s->size < 4) return Status::invalidFormat("QEL2: missing meta section");
    Cursor c{map_ + s->offset, s->size};
    uint32_t n = 0;
    c.u32(n);
    if (n == 0) return Status::success();
    meta_.reserve(std::min<uint64_t>(n, c.left / 7));
    for (uint32_t i = 0; i < n; ++i) {
        MetaEntry e;
        uint16_t klen;
        if (!c.u16(klen) || !c.str(e.key, klen)) return Status::invalidFormat("QEL2: bad meta key");
        if (!c.take(&e.type, 1)) return Status::invalidFormat("QEL2: bad meta type");
        switch (e.type) {
            case kMetaU32:
                if (!c.u32(e.u32)) return Status::invalidFormat("QEL2: bad meta u32");
                break;
            case kMetaI32:
                if (!c.take(&e.i32, 4)) return Status::invalidFormat("QEL2: bad meta i32");
                break;
            case kMetaF32:
                if (!c.take(&e.f32, 4)) return Status::invalidFormat("QEL2: bad meta f32");
                break;
            case kMetaU64:
                if (!c.u64(e.u64)) return Status::invalidFormat("QEL2: bad meta u64");
                break;
            case kMetaStr:
                if (!c.lenStr(e.str)) return Status::invalidFormat("QEL2: bad meta str");
                break;
            case kMetaU32Array: {
                uint32_t cnt;
                if (!c.count(cnt, UINT32_MAX, 4))
                    return Status::invalidFormat("QEL2: bad meta array");
                e.arr.resize(cnt);
                c.take(e.arr.data(), uint64_t(cnt) * 4);
                e.arrCount = cnt;
                break;
            }
            default:
                return Status::invalidFormat("QEL2: unknown meta type");
        }
        meta_.push_back(std::move(e));
    }
    return Status::success();
}

Status QEL2Reader::parseQuantInfo() {
    const SectionEntry* s = section(SectionType::QuantInfo);
    if (!s) return Status::success();
    size_t n = size_t(s->size / sizeof(QuantEntry));
    quant_.resize(n);
    if (n) std::memcpy(quant_.data(), map_ + s->offset, n * sizeof(QuantEntry));
    return Status::success();
}

void QEL2Reader::close() {
    if (map_) munmap(const_cast<uint8_t*>(map_), size_t(mapSize_));
    if (fd_ >= 0) QEL_CLOSE_FD(fd_);
    map_ = nullptr;
    fd_ = -1;
    mapSize_ = 0;
    sections_ = nullptr;
    meta_.clear();
    quant_.clear();
    valid_ = false;
}

const SectionEntry* QEL2Reader::section(SectionType type) const {
    if (!sections_) return nullptr;
    for (uint32_t i = 0; i < header_.sectionCount; ++i)
        if (sections_[i].type == uint32_t(type)) return &sections_[i];
    return nullptr;
}

const uint8_t* QEL2Reader::sectionData(SectionType type) const {
    const SectionEntry* s = section(type);
    return s ? map_ + s->offset : nullptr;
}

uint64_t QEL2Reader::sectionSize(SectionType type) const {
    const SectionEntry* s = section(type);
    return s ? s->size : 0;
}

const TensorEntry* QEL2Reader::tensors() const {
    if (!valid_) return nullptr;
    return reinterpret_cast<const TensorEntry*>(sectionData(SectionType::TensorIndex));
}

const TensorEntry* QEL2Reader::findTensor(const char* name) const {
    const TensorEntry* t = tensors();
    if (!t || !name) return nullptr;
    size_t lo = 0, hi = header_.tensorCount;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (strncmp(t[mid].name, name, 64) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < header_.tensorCount && strncmp(t[lo].name, name, 64) == 0) return &t[lo];
    return nullptr;
}

TensorView QEL2Reader::tensorView(size_t index) const {
    TensorView v;
    const TensorEntry* t = tensors();
    const uint8_t* w = weightBase();
    if (!t || !w || index >= header_.tensorCount) return v;
    const TensorEntry& e = t[index];
    v.ptr = w + e.offset;
    v.size = e.size;
    v.dtype = e.dtype;
    v.ndim = e.ndim;
    for (uint16_t i = 0; i < e.ndim && i < 4; ++i) v.shape[i] = e.shape[i];
    if (index < quant_.size()) {
        v.quantType = quant_[index].quantType;
        v.blockSize = quant_[index].blockSize;
        v.bytesPerBlock = quant_[index].bytesPerBlock;
    }
    return v;
}

TensorView QEL2Reader::tensorView(const char* name) const {
    const TensorEntry* e = findTensor(name);
    if (!e) return TensorView{};
    return tensorView(size_t(e - tensors()));
}

const QEL2Reader::MetaEntry* QEL2Reader::findMeta(const char* key, uint8_t type) const {
    if (!key) return nullptr;
    size_t klen = std::strlen(key);
    for (const MetaEntry& e : meta_)
        if (e.type == type && e.key.size() == klen && std::memcmp(e.key.data(), key, klen) == 0)
            return &e;
    return nullptr;
}

bool QEL2Reader::hasMeta(const char* key) const {
    if (!key) return false;
    for (const MetaEntry& e : meta_)
        if (e.key == key) return true;
    return false;
}

bool QEL2Reader::getMetaU32(const char* key, uint32_t& out) const {
    const MetaEntry* e = findMeta(key, kMetaU32);
    if (e) out = e->u32;
    return e != nullptr;
}
bool QEL2Reader::getMetaI32(const char* key, int32_t& out) const {
    const MetaEntry* e = findMeta(key, kMetaI32);
    if (e) out = e->i32;
    return e != nullptr;
}
bool QEL2Reader::getMetaF32(const char* key, float& out) const {
    const MetaEntry* e = findMeta(key, kMetaF32);
    if (e) out = e->f32;
    return e != nullptr;
}
bool QEL2Reader::getMetaU64(const char* key, uint64_t& out) const {
    const MetaEntry* e = findMeta(key, kMetaU64);
    if (e) out = e->u64;
    return e != nullptr;
}
bool QEL2Reader::getMetaStr(const char* key, std::string& out) const {
    const MetaEntry* e = findMeta(key, kMetaStr);
    if (e) out = e->str;
    return e != nullptr;
}
bool QEL2Reader::getMetaU32Array(const char* key, const uint32_t*& out, uint32_t& count) const {
    const MetaEntry* e = findMeta(key, kMetaU32Array);
    if (e) {
        out = e->arr.data();
        count = e->arrCount;
    }
    return e != nullptr;
}

bool QEL2Reader::metaAt(size_t i, MetaEntryView& view) const {
    if (i >= meta_.size()) return false;
    const MetaEntry& e = meta_[i];
    view.key = e.key;
    view.type = e.type;
    view.u32 = e.u32;
    view.i32 = e.i32;
    view.f32 = e.f32;
    view.u64 = e.u64;
    view.str = e.str;
    view.arr = e.arr;
    return true;
}

bool QEL2Reader::readTokenizer(TokenizerData& d) const {
    const SectionEntry* s = section(SectionType::Tokenizer);
    if (!s || s->size < 4 || std::memcmp(map_ + s->offset, kTknz, 4) != 0) return false;
    Cursor c{map_ + s->offset + 4, s->size - 4};
    if (!c.lenStr(d.chatTemplate)) return false;
    uint32_t n;
    if (!c.count(n, kMaxTokenizerItems, 4)) return false;
    d.tokens.resize(n);
    for (std::string& t : d.tokens)
        if (!c.lenStr(t)) return false;
    if (!c.count(n, kMaxTokenizerItems, 4)) return false;
    d.scores.resize(n);
    if (!c.take(d.scores.data(), uint64_t(n) * 4)) return false;
    if (!c.count(n, kMaxTokenizerItems, 4)) return false;
    d.tokenTypes.resize(n);
    if (!c.take(d.tokenTypes.data(), uint64_t(n) * 4)) return false;
    if (!c.count(n, kMaxTokenizerItems, 4)) return false;
    d.merges.resize(n);
    for (std::string& m : d.merges)
        if (!c.lenStr(m)) return false;
    uint32_t ids[4];
    if (!c.take(ids, sizeof ids)) return false;
    d.bosId = int32_t(ids[0]);
    d.eosId = int32_t(ids[1]);
    d.unkId = int32_t(ids[2]);
    d.padId = int32_t(ids[3]);
    uint8_t b;
    if (!c.take(&b, 1)) return false;
    d.addBos = b != 0;
    return true;
}

bool QEL2Reader::aligned64() const {
    if (!valid_) return false;
    for (uint32_t i = 0; i < header_.sectionCount; ++i)
        if (sections_[i].offset % kAlignment != 0) return false;
    return true;
}

}  // namespace qor
