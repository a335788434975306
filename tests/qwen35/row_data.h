// Random stored rows of any weight type: every code bit pattern may occur, scales are finite.
#pragma once

#include <cstring>
#include <vector>

#include "fixtures.h"
#include "qor/kernels/quant/quant.h"
#include "qor/kernels/tensor_type.h"

struct RowData {
    std::vector<uint8_t> bytes;
    size_t rowBytes = 0;
    const uint8_t* row(size_t j) const { return bytes.data() + j * rowBytes; }
};

inline RowData randomRows(qor::DType type, size_t rows, size_t cols, qel::fixtures::Rng& rng) {
    const qor::TensorTypeInfo* t = qor::tensorType(type);
    RowData d;
    uint64_t rb = 0;
    t->exactRowBytes(cols, &rb);
    d.rowBytes = size_t(rb);
    d.bytes.resize(rows * d.rowBytes);
    auto half = [&](float scale) { return qor::quant::f32ToF16(scale * rng.uniform()); };
    auto put16 = [&](uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); };
    if (t->blockElems == 1) {
        for (size_t i = 0; i < rows * cols; ++i) {
            const float v = 4.0f * rng.uniform();
            uint8_t* p = d.bytes.data() + i * t->blockBytes;
            if (type == qor::DType::F32) std::memcpy(p, &v, 4);
            if (type == qor::DType::F16) put16(p, qor::quant::f32ToF16(v));
            if (type == qor::DType::BF16) {
                uint32_t u;
                std::memcpy(&u, &v, 4);
                put16(p, uint16_t((u + 0x7FFF + ((u >> 16) & 1)) >> 16));
            }
        }
        return d;
    }
    for (uint8_t& b : d.bytes) b = uint8_t(rng.next());
    const size_t blocks = rows * cols / t->blockElems;
    for (size_t b = 0; b < blocks; ++b) {
        uint8_t* p = d.bytes.data() + b * t->blockBytes;
        switch (type) {
            case qor::DType::Q8_0:
                put16(p, half(0.05f));
                break;
            case qor::DType::Q4_K:
            case qor::DType::Q5_K:
                put16(p, half(0.01f));
                put16(p + 2, half(0.01f));
                break;
            case qor::DType::Q6_K:
                put16(p + 208, half(0.01f));
                break;
            case qor::DType::Q4_0:
            case qor::DType::Q5_0:
                put16(p, half(0.02f));
                break;
            case qor::DType::Q4_1:
            case qor::DType::Q5_1:
                put16(p, half(0.02f));
                put16(p + 2, half(0.05f));
                break;
            case qor::DType::IQ4_NL:
                put16(p, half(0.002f));
                break;
            case qor::DType::IQ4_XS:
                put16(p, half(0.0002f));
                break;
            case qor::DType::Q2_K:
                put16(p + 80, half(0.01f));
                put16(p + 82, half(0.01f));
                break;
            case qor::DType::Q3_K:
                put16(p + 108, half(0.002f));
                break;
            default:
                break;
        }
    }
    return d;
}
