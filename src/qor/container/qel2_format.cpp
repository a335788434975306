#include "qor/container/qel2_format.h"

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
                const TensorTypeInfo& t = *tensorType(c);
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

const char* containerKindName(uint32_t kindWord) {
    switch (kindWord & kFkKindMask) {
        case kFkModel:
            return "model";
        case kFkPlugin:
            return "plugin";
        case kFkDataset:
            return "dataset";
        case kFkBundle:
            return "bundle";
        default:
            return "unknown";
    }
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
