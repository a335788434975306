// Decoders of five low-bit GGUF block formats of 256 values: Q2_K (84 bytes), IQ2_XXS (66),
// IQ2_S (82), IQ3_XXS (98) and IQ3_S (110). Each decodes n / 256 whole blocks from `src` into
// `dst`, 256 floats per block; the last n % 256 outputs are never written.
#pragma once

#include <cstdint>

namespace qor::lowbit {

void dequantQ2K(const void* src, float* dst, int64_t n);
void dequantIQ2XXS(const void* src, float* dst, int64_t n);
void dequantIQ2S(const void* src, float* dst, int64_t n);
void dequantIQ3XXS(const void* src, float* dst, int64_t n);
void dequantIQ3S(const void* src, float* dst, int64_t n);

// Lookup tables of the IQ formats (generated from src/qor/gguf/data at build time).
extern const uint64_t kIq2xxsGrid[256];
extern const uint64_t kIq2sGrid[1024];
extern const uint32_t kIq3xxsGrid[256];
extern const uint32_t kIq3sGrid[512];
extern const uint8_t kKsignsIq2xs[128];

}  // namespace qor::lowbit
