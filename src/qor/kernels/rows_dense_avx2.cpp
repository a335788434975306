// Dense row kernels (F16, F32, BF16) for AVX2 + FMA + F16C. Each row keeps the eight lane sums,
// the hsum8 pattern and the tail of the reference code, so results are bit for bit the same;
// four rows run interleaved to hide the latency of the fused multiply-adds.
#include <immintrin.h>

#include <cstring>

#include "prefetch.h"
#include "qor/kernels/x86_simd.h"
#include "row_kernels.h"

namespace qor::ops::detail {
namespace {

constexpr DType kF16 = DType::F16, kF32 = DType::F32, kBF16 = DType::BF16;
constexpr size_t kPrefetchRows = 4;  // rows ahead of the read position

template <DType Kind>
inline __m256 load8(const uint8_t* p) {
    if (Kind == kF16) return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (Kind == kBF16) {
        const __m256i u =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return _mm256_castsi256_ps(_mm256_slli_epi32(u, 16));
    }
    return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
}

template <DType Kind>
inline float load1(const uint8_t* p) {
    uint32_t u = 0;
    std::memcpy(&u, p, Kind == kF32 ? 4 : 2);
    if (Kind == kF16) return _cvtsh_ss(uint16_t(u));
    if (Kind == kBF16) u <<= 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

template <DType Kind>
inline float tail(const uint8_t* row, const float* a, size_t k, float s) {
    constexpr size_t kElem = Kind == kF32 ? 4 : 2;
    for (size_t j = k / 8 * 8; j < k; ++j) {
        const float x = load1<Kind>(row + j * kElem);
        const bool fused = Kind == kF16 || (Kind == kF32 && k - j <= k % 4);
        s = fused ? __builtin_fmaf(x, a[j], s) : s + x * a[j];
    }
    return s;
}

template <DType Kind, int R>
inline void rowGroup(const uint8_t* w, const float* a, float* c, size_t k, size_t rowBytes) {
    constexpr size_t kElem = Kind == kF32 ? 4 : 2;
    const size_t k8 = k / 8 * 8;
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    size_t j = 0;
    // 32 columns per step: 64 (or 128) weight bytes of every row. The same columns of the next
    // group of rows are fetched into the second-level cache meanwhile: fetched into the first
    // level, a whole group of rows ahead would evict the rows being read (measured: about 60%
    // against about 95% of the memory-read rate on one thread).
    for (; j + 32 <= k8; j += 32) {
        for (int r = 0; r < R; ++r) {
            prefetchLines<32 * kElem, kHintL2>(w + (r + kPrefetchRows) * rowBytes + j * kElem);
        }
        for (size_t u = 0; u < 32; u += 8) {
            const __m256 x = _mm256_loadu_ps(a + j + u);
            for (int r = 0; r < R; ++r) {
                acc[r] =
                    _mm256_fmadd_ps(load8<Kind>(w + r * rowBytes + (j + u) * kElem), x, acc[r]);
            }
        }
    }
    for (; j < k8; j += 8) {
        const __m256 x = _mm256_loadu_ps(a + j);
        for (int r = 0; r < R; ++r) {
            acc[r] = _mm256_fmadd_ps(load8<Kind>(w + r * rowBytes + j * kElem), x, acc[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        const float s = k >= 8 ? simd::hsum8(acc[r]) : 0.0f;
        c[r] = tail<Kind>(w + r * rowBytes, a, k, s);
    }
}

template <DType Kind>
void rowsDense(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) rowGroup<Kind, 4>(w + i * rowBytes, a, c + i, k, rowBytes);
    for (; i < n; ++i) rowGroup<Kind, 1>(w + i * rowBytes, a, c + i, k, rowBytes);
}

}  // namespace

void rowsF16Avx2(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDense<kF16>(w, a, c, k, n, rb);
}
void rowsF32Avx2(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDense<kF32>(w, a, c, k, n, rb);
}
void rowsBF16Avx2(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    rowsDense<kBF16>(w, a, c, k, n, rb);
}

}  // namespace qor::ops::detail
