// Seeded weight matrices of every type with a row kernel for the kernel tests and benchmarks, with
// their exact element values for double-precision references.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "qor/kernels/ops.h"
#include "qor/kernels/quant/quant.h"
#include "qor/kernels/quant/quant_k.h"

namespace qel::kernels_test {

// rowBytes is the distance from one row to the next, padding included, so row i starts at i *
// rowBytes. The buffer is longer than n * rowBytes because makeMatrix adds spare bytes after the
// last row.
struct Matrix {
    std::vector<uint8_t> bytes;  // n rows of rowBytes
    size_t k = 0, n = 0, rowBytes = 0;
    qor::DType kind = qor::DType::F32;
};

// Each call advances the caller's generator, so adding, removing or reordering calls changes the
// data that follows for the same seed.
inline std::vector<float> randomFloats(std::mt19937& rng, size_t count, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(count);
    for (float& x : v) x = u(rng);
    return v;
}

// Offsets of the half-precision scale fields in a block of the GGUF block kinds (the second
// one, where there is one, the minimum).
inline std::vector<size_t> halfFields(qor::DType kind) {
    // The offsets follow from what comes first in the block. Q2_K has 16 bytes of group scales and
    // 64 of codes, so its halves are at 80 and 82; Q3_K has 32 bytes of high bits, 64 of codes and
    // 12 of scales, which puts its half at 108.
    switch (kind) {
        case qor::DType::Q4_1:
        case qor::DType::Q5_1:
            return {0, 2};
        case qor::DType::Q2_K:
            return {80, 82};
        case qor::DType::Q3_K:
            return {108};
        default:
            return {0};
    }
}

// n rows of k columns of type `kind`; rows are padded by `pad` bytes beyond the stored row size.
inline Matrix makeMatrix(qor::DType kind, size_t k, size_t n, uint32_t seed, size_t pad = 0) {
    std::mt19937 rng(seed);
    Matrix m;
    m.k = k, m.n = n, m.kind = kind;
    m.rowBytes = size_t(qor::tensorType(kind)->wholeRowBytes(k)) + pad;
    // The 64 spare bytes and the row padding stay zero, because the code below writes only stored
    // row bytes.
    m.bytes.assign(m.rowBytes * n + 64, 0);
    // The kinds with 256-element blocks fill whole blocks only: for k = 300 one block is written
    // and the last 44 columns have no data.
    const size_t blocks = k / 256;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* row = m.bytes.data() + i * m.rowBytes;
        // A case that ends in continue has finished its row and goes on to the next i; a case that
        // ends in break is filled by the if chain after the switch. A new kind without its own
        // case lands in default.
        switch (kind) {
            case qor::DType::Q5_K:
            case qor::DType::Q6_K:
            case qor::DType::Q8_K:
            case qor::DType::F16:
            case qor::DType::F32:
            case qor::DType::BF16:
                break;
            case qor::DType::Q4_K: {
                const std::vector<float> x = randomFloats(rng, 256 * blocks, -1.0f, 1.5f);
                qor::quant::quantQ4K(x.data(), row, x.size());
                continue;
            }
            default: {  // the GGUF block kinds: random codes and scales under modest half scales
                const qor::TensorTypeInfo& t = *qor::tensorType(kind);
                // Random bytes go everywhere first, then the half fields are overwritten. Left
                // random, a half could be an infinity or NaN and spoil every reference value of
                // its block.
                for (size_t j = 0; j < t.wholeRowBytes(k); ++j) row[j] = uint8_t(rng());
                for (size_t b = 0; b < k / t.blockElems; ++b)
                    for (size_t at : halfFields(kind)) {
                        // Magnitudes run from 0.002 to 0.002 + 0.0005 * 63 = 0.0335. A field at
                        // offset 0 stays positive; one at any other offset is negative about half
                        // the time.
                        const float v = (0.002f + 0.0005f * float(rng() % 64)) *
                                        (at != 0 && rng() % 2 ? -1.0f : 1.0f);
                        const uint16_t h = qor::quant::f32ToF16(v);
                        std::memcpy(row + b * t.blockBytes + at, &h, 2);
                    }
                continue;
            }
        }
        if (kind == qor::DType::Q5_K || kind == qor::DType::Q6_K) {
            const std::vector<float> x = randomFloats(rng, 256 * blocks, -1.0f, 1.5f);
            if (kind == qor::DType::Q5_K) qor::quant::quantQ5K(x.data(), row, x.size());
            if (kind == qor::DType::Q6_K) qor::quant::quantQ6K(x.data(), row, x.size());
        } else if (kind == qor::DType::Q8_K) {
            for (size_t b = 0; b < blocks; ++b) {
                // A Q8_K block is 290 bytes: the half d at 0, 256 signed codes at 2 and sixteen
                // half group scales from 258 to 289. With d between 0.01 and 1 and group scales
                // between 0.5 and 2.47, decoded values stay finite.
                uint8_t* blk = row + 290 * b;
                const uint16_t d = qor::quant::f32ToF16(0.01f + 0.01f * float(rng() % 100));
                std::memcpy(blk, &d, 2);
                for (int j = 0; j < 256; ++j) blk[2 + j] = uint8_t(rng());
                for (int g = 0; g < 16; ++g) {
                    const uint16_t s = qor::quant::f32ToF16(0.5f + float(rng() % 64) / 32.0f);
                    std::memcpy(blk + 258 + 2 * g, &s, 2);
                }
            }
        } else {
            const std::vector<float> x = randomFloats(rng, k, -2.0f, 2.0f);
            for (size_t j = 0; j < k; ++j) {
                if (kind == qor::DType::F32) {
                    std::memcpy(row + 4 * j, &x[j], 4);
                } else if (kind == qor::DType::F16) {
                    const uint16_t h = qor::quant::f32ToF16(x[j]);
                    std::memcpy(row + 2 * j, &h, 2);
                } else {
                    uint32_t u;
                    std::memcpy(&u, &x[j], 4);
                    // BF16 keeps the upper 16 bits of the float and drops the rest without
                    // rounding: 1.1f is 0x3F8CCCCD, stored as 0x3F8C, which is 1.09375. References
                    // must therefore come from rowValues and not from the random input.
                    const uint16_t h = uint16_t(u >> 16);
                    std::memcpy(row + 2 * j, &h, 2);
                }
            }
        }
    }
    return m;
}

// The exact element values of row i (only the columns the kernels read).
inline std::vector<float> rowValues(const Matrix& m, size_t i) {
    const uint8_t* row = m.bytes.data() + i * m.rowBytes;
    const size_t blocks = m.k / 256;
    std::vector<float> v;
    // The result can be shorter than k, so callers should take its size as the column count. For k
    // = 300 the 256-element kinds give 256 values, while F32, F16 and BF16 give all 300.
    switch (m.kind) {
        case qor::DType::Q5_K:
            v.resize(256 * blocks);
            qor::quant::dequantQ5K(row, v.data(), v.size());
            break;
        case qor::DType::Q6_K:
            v.resize(256 * blocks);
            qor::quant::dequantQ6K(row, v.data(), v.size());
            break;
        case qor::DType::Q8_K:
            v.resize(256 * blocks);
            qor::quant::dequantQ8K(row, v.data(), v.size());
            break;
        case qor::DType::F32:
            v.resize(m.k);
            std::memcpy(v.data(), row, 4 * m.k);
            break;
        case qor::DType::F16:
        case qor::DType::BF16:
            v.resize(m.k);
            for (size_t j = 0; j < m.k; ++j) {
                uint16_t h;
                std::memcpy(&h, row + 2 * j, 2);
                if (m.kind == qor::DType::F16) {
                    v[j] = qor::quant::f16ToF32(h);
                } else {
                    // Putting the 16 bits back on top of zeros is exact, so this returns the
                    // stored value with no further error.
                    const uint32_t u = uint32_t(h) << 16;
                    std::memcpy(&v[j], &u, 4);
                }
            }
            break;
        case qor::DType::Q4_K:
            v.resize(256 * blocks);
            qor::quant::dequantQ4K(row, v.data(), v.size());
            break;
        default: {
            const qor::TensorTypeInfo& t = *qor::tensorType(m.kind);
            // Rounds k down to whole blocks: with 32-element blocks, k = 300 gives 9 * 32 = 288
            // values.
            v.resize(m.k / t.blockElems * t.blockElems);
            t.decodeRow(row, v.data(), v.size());
            break;
        }
    }
    return v;
}

}  // namespace qel::kernels_test
