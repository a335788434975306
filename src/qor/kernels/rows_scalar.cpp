// Portable row kernels: the reference summation order of every weight kind, one row at a time.
// They serve processors without AVX2 and are the yardstick of the vector kernels' tests.
#include <cmath>
#include <cstring>

#include "qor/kernels/quant/quant.h"
#include "qor/kernels/quant/quant_blocks.h"
#include "qor/kernels/quant/quant_k.h"
#include "row_kernels.h"

namespace qor::ops::detail {
namespace {

// Adds lanes four apart, then two apart, then the even and odd halves. Another bracketing could
// change the last bits of every kernel that ends here.
inline float hsum8(const float* L) {
    return ((L[0] + L[4]) + (L[2] + L[6])) + ((L[1] + L[5]) + (L[3] + L[7]));
}

// Copying the bytes avoids any alignment demand on the row pointer.
inline uint16_t loadU16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline float loadF32(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}

// Eight interleaved lane sums, then the type's tail one column at a time.
template <DType Kind>
void rowsDense(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes) {
    constexpr size_t kElem = Kind == DType::F32 ? 4 : 2;
    auto value = [](const uint8_t* p) {
        if (Kind == DType::F16) return quant::f16ToF32(loadU16(p));
        if (Kind == DType::BF16) return quant::bf16ToF32(loadU16(p));
        return loadF32(p);
    };
    // The lanes cover the columns below k8 and the tail the rest: k = 19 gives k8 = 16 and a tail
    // of three.
    const size_t k8 = k / 8 * 8;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        float s = 0.0f;
        // A row shorter than eight columns skips the lanes, and the tail starts from zero.
        if (k >= 8) {
            float L[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (size_t j = 0; j < k8; j += 8) {
                for (int l = 0; l < 8; ++l)
                    L[l] = std::fma(value(row + (j + l) * kElem), a[j + l], L[l]);
            }
            s = hsum8(L);
        }
        for (size_t j = k8; j < k; ++j) {
            const float x = value(row + j * kElem);
            // Decides how many roundings a tail column gets. F16 is always fused and BF16 never;
            // F32 is fused only in its last k % 4 columns. For F32 with k = 15, columns 8 to 11
            // multiply and then add, while 12 to 14 are fused. With k = 12 no tail column is
            // fused.
            const bool fused = Kind == DType::F16 || (Kind == DType::F32 && k - j <= k % 4);
            s = fused ? std::fma(x, a[j], s) : s + x * a[j];
        }
        c[i] = s;
    }
}

// Dot product of one 256-column block: two half-precision factors, 12 bytes of packed scales and
// minimums from byte 4, then 128 bytes holding two 4-bit codes each. A weight is code * scale -
// minimum, rounded as a float before the fused step.
float dotQ4KBlock(const uint8_t* blk, const float* a) {
    const float d = quant::f16ToF32(loadU16(blk));
    const float dmin = quant::f16ToF32(loadU16(blk + 2));
    const uint8_t* qs = blk + 16;
    float L[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int p = 0; p < 4; ++p) {
        uint8_t sc0, m0, sc1, m1;
        quant::getScaleMinK4(2 * p, blk + 4, sc0, m0);
        quant::getScaleMinK4(2 * p + 1, blk + 4, sc1, m1);
        const float A0 = d * float(sc0), B0 = dmin * float(m0);
        const float A1 = d * float(sc1), B1 = dmin * float(m1);
        // Each pass takes 32 bytes for 64 columns: low nibbles hold the first 32 columns, high
        // nibbles the next 32, each half with its own scale and minimum. For p = 1, g = 8, l = 0,
        // byte 40 of qs supplies columns 72 and 104.
        const uint8_t* q = qs + 32 * p;
        const float* ap = a + 64 * p;
        // Low and high groups alternate into the same lanes, so lane 0 takes columns 0, 32, 8, 40
        // and so on. Running all low nibbles first would change the rounding.
        for (int g = 0; g < 32; g += 8) {
            for (int l = 0; l < 8; ++l)
                L[l] = std::fma(float(q[g + l] & 15) * A0 - B0, ap[g + l], L[l]);
            for (int l = 0; l < 8; ++l)
                L[l] = std::fma(float(q[g + l] >> 4) * A1 - B1, ap[32 + g + l], L[l]);
        }
    }
    return hsum8(L);
}

// Dot product of one 256-column block: 128 bytes of low four bits, 64 bytes of high two bits, 16
// signed scales, then the common factor at byte 208. Each half of the block uses half of each
// array.
float dotQ6KBlock(const uint8_t* blk, const float* a) {
    const float d = quant::f16ToF32(loadU16(blk + 208));
    const int8_t* scales = reinterpret_cast<const int8_t*>(blk + 192);
    float L[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int h = 0; h < 2; ++h) {
        const uint8_t* ql = blk + 64 * h;
        const uint8_t* qh = blk + 128 + 32 * h;
        const int8_t* sc = scales + 8 * h;
        const float* ap = a + 128 * h;
        for (int g = 0; g < 32; g += 8) {
            // A scale covers 16 columns, so s is 0 for g = 0 and 8, and 1 for g = 16 and 24. The
            // four groups lie 32 columns apart, hence the scale index steps of two.
            const int s = g / 16;
            const float ds0 = d * float(sc[s]), ds1 = d * float(sc[s + 2]);
            const float ds2 = d * float(sc[s + 4]), ds3 = d * float(sc[s + 6]);
            for (int l = 0; l < 8; ++l) {
                // One qh byte holds the top bits of columns t, t + 32, t + 64 and t + 96, lowest
                // pair first. A low nibble of 5 with top bits 2 gives 5 | 32 = 37, and subtracting
                // 32 leaves 5; the signed range is -32 to 31.
                const int t = g + l, c = (ql[t] & 15) | ((qh[t] & 3) << 4);
                L[l] = std::fma(ds0 * float(c - 32), ap[t], L[l]);
            }
            for (int l = 0; l < 8; ++l) {
                const int t = g + l, c = (ql[t + 32] & 15) | (((qh[t] >> 2) & 3) << 4);
                L[l] = std::fma(ds1 * float(c - 32), ap[t + 32], L[l]);
            }
            for (int l = 0; l < 8; ++l) {
                const int t = g + l, c = (ql[t] >> 4) | (((qh[t] >> 4) & 3) << 4);
                L[l] = std::fma(ds2 * float(c - 32), ap[t + 64], L[l]);
            }
            for (int l = 0; l < 8; ++l) {
                const int t = g + l, c = (ql[t + 32] >> 4) | (((qh[t] >> 6) & 3) << 4);
                L[l] = std::fma(ds3 * float(c - 32), ap[t + 96], L[l]);
            }
        }
    }
    return hsum8(L);
}

using Dot = float (*)(const uint8_t*, const float*);
using Deq = void (*)(const void*, float*, size_t);

// Super-block kinds with a fused block dot product.
template <Dot dot, size_t kBlockBytes>
void rowsFused(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes) {
    // Only whole blocks are read, so k should be a multiple of 256; columns beyond the last whole
    // block would add nothing.
    const size_t blocks = k / 256;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        float acc = 0.0f;
        // The lanes restart in every block, and the block totals are added in order with a plain
        // addition.
        for (size_t b = 0; b < blocks; ++b) acc = acc + dot(row + b * kBlockBytes, a + 256 * b);
        c[i] = acc;
    }
}

// Block kinds decoded into floats a block at a time (kElems of them), then summed strictly in
// index order.
template <Deq deq, size_t kBlockBytes, size_t kElems = 256>
void rowsDequant(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes) {
    // As in rowsFused, a partial last block is not read, so k should be a multiple of kElems.
    const size_t blocks = k / kElems;
    float v[kElems];
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        float acc = 0.0f;
        for (size_t b = 0; b < blocks; ++b) {
            deq(row + b * kBlockBytes, v, kElems);
            const float* ab = a + kElems * b;
            // Product and sum are separate operations here, unlike the fused chain of
            // orderedRefChain, so the two references can differ in the last bits.
            for (size_t j = 0; j < kElems; ++j) acc = acc + v[j] * ab[j];
        }
        c[i] = acc;
    }
}

}  // namespace

// The stride of 144 bytes is what dotQ4KBlock reads: 4 + 12 + 128.
void rowsQ4KScalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsFused<dotQ4KBlock, 144>(w, a, c, k, n, rb);
}
// The stride is 128 + 64 + 16 + 2 = 210 bytes, matching the offsets in dotQ6KBlock.
void rowsQ6KScalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsFused<dotQ6KBlock, 210>(w, a, c, k, n, rb);
}
// Leaves kElems at its default, so one 176-byte block decodes to 256 floats.
void rowsQ5KScalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDequant<quant::dequantQ5K, 176>(w, a, c, k, n, rb);
}
void rowsQ8KScalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDequant<quant::dequantQ8K, 290>(w, a, c, k, n, rb);
}
// The third argument sets 32 columns per block; a row of 64 columns therefore reads two blocks, 68
// bytes.
void rowsQ80Scalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDequant<quant::dequantQ80, 34, 32>(w, a, c, k, n, rb);
}
void rowsQ40Scalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDequant<quant::dequantQ40, 18, 32>(w, a, c, k, n, rb);
}
void rowsQ41Scalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDequant<quant::dequantQ41, 20, 32>(w, a, c, k, n, rb);
}
void rowsQ50Scalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDequant<quant::dequantQ50, 22, 32>(w, a, c, k, n, rb);
}
void rowsQ51Scalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDequant<quant::dequantQ51, 24, 32>(w, a, c, k, n, rb);
}
// Has the same stride as rowsQ40Scalar, so only the decoder tells the two layouts apart.
void rowsIQ4NLScalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDequant<quant::dequantIQ4NL, 18, 32>(w, a, c, k, n, rb);
}
void rowsQ2KScalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDequant<quant::dequantQ2K, 84>(w, a, c, k, n, rb);
}
void rowsQ3KScalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDequant<quant::dequantQ3K, 110>(w, a, c, k, n, rb);
}
void rowsIQ4XSScalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDequant<quant::dequantIQ4XS, 136>(w, a, c, k, n, rb);
}
void rowsF16Scalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDense<DType::F16>(w, a, c, k, n, rb);
}
void rowsF32Scalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDense<DType::F32>(w, a, c, k, n, rb);
}
// Tail columns here are multiplied and added in two steps, whereas rowsF16Scalar fuses them.
void rowsBF16Scalar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDense<DType::BF16>(w, a, c, k, n, rb);
}

}  // namespace qor::ops::detail
