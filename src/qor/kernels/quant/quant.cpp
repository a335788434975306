// Storage sizes and the 32-element block formats Q4_0 and Q8_0.
#include "qor/kernels/quant/quant.h"

#include <cmath>
#include <cstring>

#include "half_impl.h"
#include "qor/kernels/quant/quant_k.h"

namespace qor::quant {

// Computes storage sizes from the format table and converts floats to and from two formats of 32
// values per block. A block is a half-float scale followed by its codes, packed two to a byte in
// Q4_0 and one to a byte in Q8_0. The encoders derive the scale from the value of largest
// magnitude and pad a short last block with zeros; the decoders find the block for each element,
// so they accept any count.
size_t quantizedBytes(DType type, size_t elements) {
    const DTypeFormat* f = dtypeFormat(type);
    return f ? size_t(f->paddedRowBytes(elements)) : 0;
}

namespace {

// Copies block b's 32 source values, zero-filling past the end.
inline void loadBlock(const float* src, size_t elements, size_t b, float x[32]) {
    const size_t start = b * kBlockSize;
    // The callers' rounded-up block count keeps start below elements, so the subtraction cannot
    // wrap.
    const size_t count = elements - start < kBlockSize ? elements - start : kBlockSize;
    std::memcpy(x, src + start, count * sizeof(float));
    for (size_t j = count; j < kBlockSize; ++j) x[j] = 0.0f;
}

}  // namespace

void quantQ40(const float* src, void* dst, size_t elements) {
    uint8_t* out = static_cast<uint8_t*>(dst);
    const size_t blocks = (elements + kBlockSize - 1) / kBlockSize;
    for (size_t b = 0; b < blocks; ++b, out += sizeof(Q40Block)) {
        float x[32];
        loadBlock(src, elements, b, x);
        float amax = 0.0f, max = 0.0f;
        for (size_t j = 0; j < kBlockSize; ++j) {
            if (std::fabs(x[j]) > amax) {
                amax = std::fabs(x[j]);
                max = x[j];
            }
        }
        // max keeps its sign, so the largest value always lands on code 0, the end with the wider
        // reach of -8. For max = 4, d is -0.5: 4 gets code 0 and decodes to -8 * -0.5 = 4, while
        // -4 is clamped to code 15 and decodes to -3.5.
        const float d = max != 0.0f ? max * -0.125f : 0.0f;  // an all-zero block stores +0
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        storeU16(out, f32ToF16Impl(d));
        uint8_t* qs = out + 2;
        std::memset(qs, 0, 16);
        for (size_t j = 0; j < kBlockSize; ++j) {
            const float v = std::trunc(x[j] * id + 8.5f);
            const int code = v >= 0.0f ? (v > 15.0f ? 15 : int(v)) : 0;  // NaN gives 0
            // Even elements take the low nibble and odd ones the high; the OR relies on the bytes
            // being cleared first.
            qs[j / 2] |= uint8_t(j % 2 ? code << 4 : code);
        }
    }
}

void quantQ80(const float* src, void* dst, size_t elements) {
    uint8_t* out = static_cast<uint8_t*>(dst);
    const size_t blocks = (elements + kBlockSize - 1) / kBlockSize;
    for (size_t b = 0; b < blocks; ++b, out += sizeof(Q80Block)) {
        float x[32];
        loadBlock(src, elements, b, x);
        float amax = 0.0f;
        for (size_t j = 0; j < kBlockSize; ++j) amax = std::fmax(amax, std::fabs(x[j]));
        const float d = amax / 127.0f;
        storeU16(out, f32ToF16Impl(d));
        int8_t* qs = reinterpret_cast<int8_t*>(out + 2);
        for (size_t j = 0; j < kBlockSize; ++j) {
            // An all-zero block would otherwise compute 0 / 0.
            if (d == 0.0f) {
                qs[j] = 0;
                continue;
            }
            const float v = x[j] / d;
            const float r = x[j] >= 0.0f ? std::trunc(v + 0.5f) : std::trunc(v - 0.5f);
            // NaN fails both comparisons and ends as 0.
            qs[j] = r >= -127.0f ? (r > 127.0f ? 127 : int8_t(r)) : r < -127.0f ? -127 : 0;
        }
    }
}

void dequantQ40(const void* src, float* dst, size_t elements) {
    const uint8_t* in = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < elements; ++i) {
        const uint8_t* blk = in + (i / kBlockSize) * sizeof(Q40Block);
        const size_t j = i % kBlockSize;
        const uint8_t byte = blk[2 + j / 2];
        const int code = j % 2 ? byte >> 4 : byte & 15;
        dst[i] = float(code - 8) * f16ToF32Impl(loadU16(blk));
    }
}

void dequantQ80(const void* src, float* dst, size_t elements) {
    const uint8_t* in = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < elements; ++i) {
        const uint8_t* blk = in + (i / kBlockSize) * sizeof(Q80Block);
        dst[i] = float(int8_t(blk[2 + i % kBlockSize])) * f16ToF32Impl(loadU16(blk));
    }
}

}  // namespace qor::quant
