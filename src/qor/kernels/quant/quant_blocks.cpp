// Decoders of the further GGUF block formats (quant_blocks.h).
#include "qor/kernels/quant/quant_blocks.h"

#include "half_impl.h"

namespace qor::quant {

namespace {

// Decodes further block formats to floats, reading scales, offsets and codes at fixed byte
// positions. The 32-value formats share blocks32 for the walk and nibbles for unpacking, and
// differ only in how a code becomes a value; the 256-value formats loop over groups that each have
// their own scale. Fields are assembled byte by byte in little-endian order, whatever the host.
// Only whole blocks are decoded, so a remainder is left unwritten.
inline uint16_t u16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t u32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline float half(const uint8_t* p) {
    return f16ToF32Impl(u16(p));
}

// The 32 codes of split-half nibbles, with the fifth bits of `high` (0 for four-bit codes).
inline void nibbles(const uint8_t* qs, uint32_t high, int* code) {
    // Byte j holds code j in its low nibble and code j + 16 in its high nibble; bit i of high
    // becomes bit 4 of code i.
    for (int j = 0; j < 16; ++j) {
        code[j] = (qs[j] & 15) | int((high >> j) & 1) << 4;
        code[j + 16] = (qs[j] >> 4) | int((high >> (j + 16)) & 1) << 4;
    }
}

// Blocks of 32 elements: `value(block, code[32], out[32])` per block.
template <size_t kBytes, typename Value>
void blocks32(const void* src, float* dst, size_t elements, Value value) {
    const uint8_t* b = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < elements / 32; ++i, b += kBytes, dst += 32) value(b, dst);
}

}  // namespace

// Layout: scale, offset, 16 code bytes. With d = 0.5 and m = -2, code 6 gives 1.
void dequantQ41(const void* src, float* dst, size_t elements) {
    blocks32<20>(src, dst, elements, [](const uint8_t* b, float* y) {
        int code[32];
        nibbles(b + 4, 0, code);
        const float d = half(b), m = half(b + 2);
        for (int j = 0; j < 32; ++j) y[j] = float(code[j]) * d + m;
    });
}

// The 32 fifth bits sit between the scale and the nibbles. Codes are centred on 16, so with d =
// 0.25 code 20 gives 1.
void dequantQ50(const void* src, float* dst, size_t elements) {
    blocks32<22>(src, dst, elements, [](const uint8_t* b, float* y) {
        int code[32];
        nibbles(b + 6, u32(b + 2), code);
        const float d = half(b);
        for (int j = 0; j < 32; ++j) y[j] = float(code[j] - 16) * d;
    });
}

// Here the five-bit codes are unsigned and the stored offset m supplies the negative range.
void dequantQ51(const void* src, float* dst, size_t elements) {
    blocks32<24>(src, dst, elements, [](const uint8_t* b, float* y) {
        int code[32];
        nibbles(b + 8, u32(b + 4), code);
        const float d = half(b), m = half(b + 2);
        for (int j = 0; j < 32; ++j) y[j] = float(code[j]) * d + m;
    });
}

// Codes are indexes into kIQ4Values, so the steps between levels need not be equal.
void dequantIQ4NL(const void* src, float* dst, size_t elements) {
    blocks32<18>(src, dst, elements, [](const uint8_t* b, float* y) {
        int code[32];
        nibbles(b + 2, 0, code);
        const float d = half(b);
        for (int j = 0; j < 32; ++j) y[j] = d * float(kIQ4Values[code[j]]);
    });
}

void dequantQ2K(const void* src, float* dst, size_t elements) {
    const uint8_t* b = static_cast<const uint8_t*>(src);
    for (size_t blk = 0; blk < elements / 256; ++blk, b += 84) {
        const float d = half(b + 80), dmin = half(b + 82);
        for (int g = 0; g < 16; ++g) {
            // Four groups share the same 16 bytes, two bits each. Group 11 has h = 1, s = 1, p =
            // 1: bits 2 and 3 of the bytes from 16 + 32 + 16 = 64.
            const int h = g / 8, s = (g / 2) % 4, p = g % 2;
            // The low nibble scales the group and the high nibble sets the amount subtracted from
            // it.
            const float dl = d * float(b[g] & 15), ml = dmin * float(b[g] >> 4);
            const uint8_t* q = b + 16 + 32 * h + 16 * p;
            for (int l = 0; l < 16; ++l) *dst++ = dl * float((q[l] >> (2 * s)) & 3) - ml;
        }
    }
}

void dequantQ3K(const void* src, float* dst, size_t elements) {
    const uint8_t* b = static_cast<const uint8_t*>(src);
    for (size_t blk = 0; blk < elements / 256; ++blk, b += 110) {
        const float d = half(b + 108);
        for (int g = 0; g < 16; ++g) {
            const int h = g / 8, s = (g / 2) % 4, p = g % 2;
            const float dl = d * float(q3kScale(b + 96, g) - 32);
            const uint8_t* q = b + 32 + 32 * h + 16 * p;
            const uint8_t* hm = b + 16 * p;
            // The third code bits are kept apart in the first 32 bytes, one bit per group in each
            // byte. Group 11 uses bit 4 + 1 = 5 of bytes 16 to 31.
            const int bit = 4 * h + s;
            for (int l = 0; l < 16; ++l) {
                // The three-bit code runs from 0 to 7, so subtracting 4 gives -4 to 3.
                const int code = ((q[l] >> (2 * s)) & 3) | ((hm[l] >> bit) & 1) << 2;
                *dst++ = dl * float(code - 4);
            }
        }
    }
}

void dequantIQ4XS(const void* src, float* dst, size_t elements) {
    const uint8_t* b = static_cast<const uint8_t*>(src);
    for (size_t blk = 0; blk < elements / 256; ++blk, b += 136) {
        const float d = half(b);
        for (int g = 0; g < 8; ++g, dst += 32) {
            // Stored group scales are biased by 32, so a group's scale can be negative.
            const float dl = d * float(iq4xsScale(b, g) - 32);
            int code[32];
            nibbles(b + 8 + 16 * g, 0, code);
            for (int j = 0; j < 32; ++j) dst[j] = dl * float(kIQ4Values[code[j]]);
        }
    }
}

}  // namespace qor::quant
