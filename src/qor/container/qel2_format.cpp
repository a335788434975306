#include "qor/container/qel2_format.h"

namespace qor::qel2 {

namespace {

// Records stored in the QuantInfo section, indexed by type code.
constexpr QuantEntry kQuantRecords[kMaxDType + 1] = {
    {kF32, 1, 4, 0, 0, 0, 0, 0},          {kF16, 1, 2, 0, 0, 0, 0, 0},
    {kBF16, 1, 2, 0, 0, 0, 0, 0},         {kQ40, 32, 18, 2, 0, 0, 0, 0},
    {kQ80, 32, 34, 2, 0, 0, 0, 0},        {kQ4K, 256, 144, 12, 4, 2, 0, 0},
    {kQ5K, 256, 176, 12, 4, 2, 0, 0},     {kQ6K, 256, 210, 16, 192, 208, 0, 0},
    {kQ8K, 256, 290, 2, 0, 0xFFFF, 0, 0}, {kQ50, 32, 22, 2, 0, 0xFFFF, 0, 0},
    {kQ51, 32, 24, 2, 0, 2, 0, 0},
};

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
    return dtype <= kMaxDType ? &kQuantRecords[dtype] : nullptr;
}

bool expectedTensorBytes(uint16_t dtype, const uint64_t* shape, uint16_t ndim, uint64_t* bytes) {
    const QuantEntry* q = quantRecordFor(dtype);
    if (!q || ndim < 1 || ndim > 4) return false;
    if (shape[0] % q->blockSize != 0) return false;
    uint64_t blocks = shape[0] / q->blockSize;
    for (uint16_t i = 1; i < ndim; ++i) {
        if (__builtin_mul_overflow(blocks, shape[i], &blocks)) return false;
    }
    return !__builtin_mul_overflow(blocks, uint64_t(q->bytesPerBlock), bytes);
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
