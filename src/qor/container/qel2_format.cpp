#include "qor/container/qel2_format.h"

#include <cstdio>
#include <cstring>

#include "qor/base/file_io.h"

namespace qor::qel2 {

namespace {

struct CrcTable {
    uint64_t t[256];
    CrcTable() {
        // The polynomial is applied in this right-shifting form as it stands (not reflected).
        for (uint64_t i = 0; i < 256; ++i) {
            uint64_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0x42F0E1EBA9EA3693ull : 0);
            t[i] = c;
        }
    }
};

const CrcTable& crcTable() {
    static const CrcTable table;
    return table;
}

}  // namespace

const QuantEntry* quantRecordFor(uint16_t dtype) {
    // Records stored in the QuantInfo section, indexed by type code.
    struct Records {
        QuantEntry r[kDTypeCount];
        Records() {
            for (uint16_t c = 0; c < kDTypeCount; ++c) {
                const DTypeFormat& t = *dtypeFormat(c);
                r[c] = QuantEntry{c,
                                  uint16_t(t.blockElems),
                                  t.blockBytes,
                                  t.scaleBytes,
                                  t.scaleOffset,
                                  t.zeroOffset,
                                  0,
                                  0};
            }
        }
    };
    static const Records records;
    return dtype < kDTypeCount ? &records.r[dtype] : nullptr;
}

TensorFault tensorFault(uint16_t dtype, const uint64_t* shape, uint16_t ndim, uint64_t size) {
    const DTypeFormat* f = dtypeFormat(dtype);
    if (!f) return TensorFault::UnknownType;
    if (ndim < 1 || ndim > 4) return TensorFault::BadRank;
    if (shape[0] % f->blockElems != 0) return TensorFault::PartialBlock;
    uint64_t want = 0;
    if (!tensorBytes(dtype, shape, ndim, &want) || want != size) return TensorFault::SizeMismatch;
    return TensorFault::None;
}

Status tensorFaultStatus(TensorFault f, const std::string& name, uint16_t dtype,
                         const uint64_t* shape, uint16_t ndim) {
    char msg[256];
    switch (f) {
        case TensorFault::None:
            return Status::success();
        case TensorFault::UnknownType:
            std::snprintf(msg, sizeof msg, "QEL2: tensor %s has unknown dtype %u", name.c_str(),
                          unsigned(dtype));
            break;
        case TensorFault::BadRank:
            std::snprintf(msg, sizeof msg, "QEL2: tensor %s has bad ndim %u", name.c_str(),
                          unsigned(ndim));
            break;
        case TensorFault::PartialBlock:
            std::snprintf(msg, sizeof msg,
                          "QEL2: tensor %s has rows of %llu elements, not a whole number of "
                          "%u-element %s blocks",
                          name.c_str(), (unsigned long long)shape[0],
                          unsigned(dtypeFormat(dtype)->blockElems), dtypeName(dtype));
            break;
        case TensorFault::SizeMismatch:
            std::snprintf(msg, sizeof msg,
                          "QEL2: tensor %s size does not match its shape and dtype", name.c_str());
            break;
    }
    return Status::invalidFormat(msg);
}

namespace {

struct KindName {
    const char* name;
    bool stored;  // written as "container.kind" by the writer
};
// Indexed by kind.
constexpr KindName kKinds[] = {{"model (legacy/unmarked)", false},
                               {"model", true},
                               {"plugin", true},
                               {"dataset", true},
                               {"bundle", true},
                               {"repo", false},
                               {"app", false}};
constexpr uint32_t kKindCount = sizeof kKinds / sizeof kKinds[0];

}  // namespace

const char* containerKindName(uint32_t kindWord) {
    const uint32_t kind = kindWord & kFkKindMask;
    return kind < kKindCount && kKinds[kind].stored ? kKinds[kind].name : "unknown";
}

const char* containerKindLabel(uint32_t kind) {
    return kind < kKindCount ? kKinds[kind].name : "unknown-kind";
}

bool parseHeader(const void* bytes, size_t size, Header* out) {
    if (size < sizeof(Header)) return false;
    std::memcpy(out, bytes, sizeof(Header));
    return std::memcmp(out->magic, kMagic, 4) == 0;
}

PeekStatus peekContainer(const char* path, Header* header, std::vector<SectionEntry>* sections) {
    if (sections) sections->clear();
    FILE* f = openRegularFile(path);
    if (!f) return PeekStatus::CannotOpen;
    unsigned char bytes[sizeof(Header)];
    const size_t got = std::fread(bytes, 1, sizeof bytes, f);
    PeekStatus st = PeekStatus::Ok;
    if (got < sizeof bytes)
        st = PeekStatus::Short;
    else if (!parseHeader(bytes, got, header))
        st = PeekStatus::BadMagic;
    const uint32_t count = st == PeekStatus::Ok ? header->sectionCount : 0;
    if (sections && count >= 1 && count <= 65536) {
        sections->resize(count);
        if (std::fread(sections->data(), sizeof(SectionEntry), count, f) != count)
            sections->clear();
    }
    std::fclose(f);
    return st;
}

uint64_t crc64Update(uint64_t crc, const void* data, size_t len) {
    const uint64_t* t = crcTable().t;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < len; ++i) crc = t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint64_t crc64(const void* data, size_t len) {
    return crc64Update(0, data, len);
}

}  // namespace qor::qel2
