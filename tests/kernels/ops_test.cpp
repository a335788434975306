// Dense kernels: every row kernel of every available instruction-set level against a
// double-precision reference (also at extreme input scales and with the denormals-are-zero
// mode set), the dense kinds bit for bit against the reference summation order, the edge cases
// of gemmK, the row split of gemmKPar, and rmsNorm.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_data.h"
#include "qor/kernels/ops.h"

using namespace qor::ops;
using qel::kernels_test::makeMatrix;
using qel::kernels_test::Matrix;
using qel::kernels_test::randomFloats;
using qel::kernels_test::rowValues;
using qor::DType;

namespace {

const KernelIsa kIsas[] = {KernelIsa::Scalar, KernelIsa::Avx2, KernelIsa::Avx512};
const DType kKinds[] = {DType::Q4_K, DType::Q5_K, DType::Q6_K, DType::Q8_K,
                        DType::F16,  DType::F32,  DType::BF16};

bool isBlockKind(DType kind) {
    return qor::tensorType(kind)->blockElems > 1;
}

// c[i] against sum over j of W[i][j] a[j] in double, within a few float roundings of the sum
// of magnitudes.
void expectNearReference(const Matrix& m, const std::vector<float>& a, const std::vector<float>& c,
                         const std::string& what) {
    for (size_t i = 0; i < m.n; ++i) {
        const std::vector<float> v = rowValues(m, i);
        double ref = 0, mag = 0;
        for (size_t j = 0; j < v.size(); ++j) {
            ref += double(v[j]) * a[j];
            mag += std::fabs(double(v[j]) * a[j]);
        }
        EXPECT_NEAR(c[i], ref, 2e-6 * mag + 1e-30) << what << " row " << i;
    }
}

TEST(GemmK, EveryKindAndLevelMatchesTheDoubleReference) {
    struct Shape {
        size_t k, n, pad;
    };
    const Shape shapes[] = {{256, 1, 0}, {512, 3, 0},           {768, 5, 20}, {1024, 4, 0},
                            {300, 2, 0}, {9 * 1024 + 256, 3, 0}};  // wider than one column slice
    for (KernelIsa isa : kIsas) {
        if (!kernelIsaAvailable(isa)) continue;
        for (size_t ki = 0; ki < std::size(kKinds); ++ki) {
            const DType kind = kKinds[ki];
            for (const Shape& s : shapes) {
                const Matrix m = makeMatrix(kind, s.k, s.n, 1000 + uint32_t(ki), s.pad);
                std::mt19937 rng(7);
                const std::vector<float> a = randomFloats(rng, s.k, -1.0f, 1.0f);
                std::vector<float> c(s.n, -1.0f);
                ASSERT_TRUE(
                    gemmKWith(isa, m.bytes.data(), a.data(), c.data(), s.k, s.n, m.rowBytes, kind));
                expectNearReference(m, a, c,
                                    std::string(kernelIsaName(isa)) + " kind " +
                                        std::to_string(int(kind)) + " k " + std::to_string(s.k));
            }
        }
    }
}

// The vector block kernels scale their inputs by a power of two chosen from the largest input
// of each column slice; every input scale keeps the products exact.
TEST(GemmK, BlockKindsAtExtremeInputScales) {
    const DType blockKinds[] = {DType::Q4_K, DType::Q5_K, DType::Q6_K, DType::Q8_K};
    struct Input {
        const char* name;
        float scale;     // times uniform [-1, 1)
        float outlier;   // value of input 5 (0: none)
        size_t nonzero;  // inputs past this one are 0
    };
    const Input inputs[] = {{"huge", 1e30f, 0, 768},       {"tiny", 1e-30f, 0, 768},
                            {"subnormal", 1e-41f, 0, 768}, {"outlier", 1e-3f, 3e4f, 768},
                            {"one input", 1.0f, 0, 1},     {"zero", 0.0f, 0, 0}};
    for (KernelIsa isa : {KernelIsa::Avx2, KernelIsa::Avx512}) {
        if (!kernelIsaAvailable(isa)) continue;
        for (size_t ki = 0; ki < std::size(blockKinds); ++ki) {
            const DType kind = blockKinds[ki];
            const Matrix m = makeMatrix(kind, 768, 3, 300 + uint32_t(ki));
            for (const Input& in : inputs) {
                std::mt19937 rng(11);
                std::vector<float> a = randomFloats(rng, 768, -1.0f, 1.0f);
                for (size_t j = 0; j < a.size(); ++j) a[j] = j < in.nonzero ? a[j] * in.scale : 0;
                if (in.outlier != 0) a[5] = in.outlier;
                std::vector<float> c(3, -1.0f);
                ASSERT_TRUE(
                    gemmKWith(isa, m.bytes.data(), a.data(), c.data(), 768, 3, m.rowBytes, kind));
                expectNearReference(m, a, c,
                                    std::string(kernelIsaName(isa)) + " kind " +
                                        std::to_string(int(kind)) + " " + in.name);
                if (in.nonzero == 0) {
                    for (float v : c) EXPECT_EQ(0.0f, v);
                }
            }
        }
    }
}

// A caller's denormals-are-zero (and flush-to-zero) mode neither changes the block kernels'
// results nor is lost.
TEST(GemmK, DenormalsAreZeroModeOfTheCaller) {
    std::mt19937 rng(5);
    const std::vector<float> a = randomFloats(rng, 512, -1.0f, 1.0f);
    for (KernelIsa isa : kIsas) {
        if (!kernelIsaAvailable(isa)) continue;
        for (DType kind : {DType::Q4_K, DType::Q5_K, DType::Q6_K, DType::Q8_K}) {
            const Matrix w = makeMatrix(kind, 512, 4, 77);
            std::vector<float> plain(4), daz(4);
            ASSERT_TRUE(
                gemmKWith(isa, w.bytes.data(), a.data(), plain.data(), 512, 4, w.rowBytes, kind));
            const unsigned saved = _mm_getcsr();
            _mm_setcsr(saved | 0x8040);  // flush-to-zero and denormals-are-zero
            const bool ok =
                gemmKWith(isa, w.bytes.data(), a.data(), daz.data(), 512, 4, w.rowBytes, kind);
            const unsigned after = _mm_getcsr();
            _mm_setcsr(saved);
            ASSERT_TRUE(ok);
            EXPECT_EQ(saved | 0x8040, after) << kernelIsaName(isa) << " kind " << int(kind);
            EXPECT_EQ(0, std::memcmp(plain.data(), daz.data(), sizeof(float) * 4))
                << kernelIsaName(isa) << " kind " << int(kind);
        }
    }
}

TEST(GemmK, DenseKindsAreBitExactOnEveryLevel) {
    const size_t ks[] = {0, 5, 7, 8, 16, 31, 33, 100, 1027};
    for (DType kind : {DType::F16, DType::F32, DType::BF16}) {
        for (size_t k : ks) {
            const Matrix m = makeMatrix(kind, k, 7, 50 + uint32_t(k), 6);
            std::mt19937 rng(3);
            const std::vector<float> a = randomFloats(rng, k, -1.0f, 1.0f);
            std::vector<float> ref(7), c(7);
            ASSERT_TRUE(gemmKWith(KernelIsa::Scalar, m.bytes.data(), a.data(), ref.data(), k, 7,
                                  m.rowBytes, kind));
            for (KernelIsa isa : {KernelIsa::Avx2, KernelIsa::Avx512}) {
                if (!gemmKWith(isa, m.bytes.data(), a.data(), c.data(), k, 7, m.rowBytes, kind))
                    continue;
                EXPECT_EQ(0, std::memcmp(ref.data(), c.data(), sizeof(float) * 7))
                    << kernelIsaName(isa) << " kind " << int(kind) << " k " << k;
            }
            gemmK(m.bytes.data(), a.data(), c.data(), k, 7, m.rowBytes, kind);
            EXPECT_EQ(0, std::memcmp(ref.data(), c.data(), sizeof(float) * 7));
        }
    }
}

// The summation order of the dense kinds, written out for two small cases.
TEST(GemmK, DenseSummationOrder) {
    std::vector<float> w(16), a(16);
    for (int j = 0; j < 16; ++j) w[j] = 1.0f / float(3 + j), a[j] = float(j % 5) - 1.7f;
    // k = 7: one by one; four products rounded then added, the last three fused.
    float s = 0.0f;
    for (int j = 0; j < 4; ++j) s = s + w[j] * a[j];
    for (int j = 4; j < 7; ++j) s = std::fma(w[j], a[j], s);
    // k = 16: two fused steps per lane, then ((L0+L4)+(L2+L6))+((L1+L5)+(L3+L7)).
    float L[8];
    for (int l = 0; l < 8; ++l) L[l] = std::fma(w[8 + l], a[8 + l], std::fma(w[l], a[l], 0.0f));
    const float lanes = ((L[0] + L[4]) + (L[2] + L[6])) + ((L[1] + L[5]) + (L[3] + L[7]));
    for (KernelIsa isa : kIsas) {
        float c = 0;
        if (!gemmKWith(isa, reinterpret_cast<const uint8_t*>(w.data()), a.data(), &c, 7, 1, 64,
                       DType::F32))
            continue;
        EXPECT_EQ(s, c) << kernelIsaName(isa);
        ASSERT_TRUE(gemmKWith(isa, reinterpret_cast<const uint8_t*>(w.data()), a.data(), &c, 16, 1,
                              64, DType::F32));
        EXPECT_EQ(lanes, c) << kernelIsaName(isa);
    }
}

TEST(GemmK, EdgeShapes) {
    std::vector<float> a(300, 0.5f), c(4);
    for (KernelIsa isa : kIsas) {
        if (!kernelIsaAvailable(isa)) continue;
        for (DType kind : kKinds) {
            const Matrix m = makeMatrix(kind, 512, 4, 9);
            // n = 0 writes nothing.
            c.assign(4, 42.0f);
            ASSERT_TRUE(
                gemmKWith(isa, m.bytes.data(), a.data(), c.data(), 255, 0, m.rowBytes, kind));
            EXPECT_EQ(42.0f, c[0]);
            // k = 0 (dense) and k < 256 (blocks) give zeros.
            const size_t k0 = isBlockKind(kind) ? 255 : 0;
            ASSERT_TRUE(
                gemmKWith(isa, m.bytes.data(), a.data(), c.data(), k0, 4, m.rowBytes, kind));
            for (float x : c) EXPECT_EQ(0.0f, x) << kernelIsaName(isa) << " kind " << int(kind);
        }
        // k = 300 with a block kind reads only the first 256 inputs.
        const Matrix m = makeMatrix(DType::Q6_K, 300, 4, 11);
        std::vector<float> in(300, 0.25f), c256(4), c300(4);
        for (size_t j = 256; j < 300; ++j) in[j] = std::numeric_limits<float>::quiet_NaN();
        ASSERT_TRUE(gemmKWith(isa, m.bytes.data(), in.data(), c256.data(), 256, 4, m.rowBytes,
                              DType::Q6_K));
        ASSERT_TRUE(gemmKWith(isa, m.bytes.data(), in.data(), c300.data(), 300, 4, m.rowBytes,
                              DType::Q6_K));
        EXPECT_EQ(0, std::memcmp(c256.data(), c300.data(), sizeof(float) * 4));
    }
}

TEST(GemmK, F16SubnormalWeights) {
    std::vector<uint16_t> w(40);
    for (size_t j = 0; j < w.size(); ++j)
        w[j] = uint16_t((j * 37 + 1) & 0x3FF) | (j % 3 ? 0 : 0x8000);
    std::vector<float> a(40), values(40);
    for (size_t j = 0; j < 40; ++j) a[j] = float(j) - 20.5f, values[j] = qor::quant::f16ToF32(w[j]);
    float ref = 0, c = 0;
    ASSERT_TRUE(gemmKWith(KernelIsa::Scalar, reinterpret_cast<const uint8_t*>(values.data()),
                          a.data(), &ref, 40, 1, 160, DType::F32));
    for (KernelIsa isa : kIsas) {
        if (!gemmKWith(isa, reinterpret_cast<const uint8_t*>(w.data()), a.data(), &c, 40, 1, 80,
                       DType::F16))
            continue;
        EXPECT_EQ(ref, c) << kernelIsaName(isa);  // same lanes, same fused tail
        EXPECT_NE(0.0f, c);
    }
}

// A type without a row kernel, or a code that is no type, is refused and nothing is written:
// never read as some other type.
TEST(GemmK, TypesWithoutAKernelAreRefused) {
    const Matrix m = makeMatrix(DType::Q4_K, 512, 3, 21);
    std::mt19937 rng(1);
    const std::vector<float> a = randomFloats(rng, 512, -1.0f, 1.0f);
    for (uint16_t code : {3, 4, 9, 10, 11, 200}) {
        std::vector<float> c(3, -7.0f);
        EXPECT_FALSE(gemmK(m.bytes.data(), a.data(), c.data(), 512, 3, m.rowBytes, DType(code)));
        EXPECT_FALSE(
            gemmKPar(m.bytes.data(), a.data(), c.data(), 512, 3, m.rowBytes, DType(code), 4));
        for (KernelIsa isa : kIsas)
            EXPECT_FALSE(gemmKWith(isa, m.bytes.data(), a.data(), c.data(), 512, 3, m.rowBytes,
                                   DType(code)));
        for (float x : c) EXPECT_EQ(-7.0f, x) << code;
    }
}

TEST(GemmKPar, RowSplit) {
    EXPECT_EQ(1, gemmKParSplit(1000, 65536, 0, 32).pieces);
    EXPECT_EQ(1, gemmKParSplit(1000, 65536, 1, 32).pieces);
    EXPECT_EQ(1, gemmKParSplit(128, 1 << 20, 16, 32).pieces);
    EXPECT_EQ(1, gemmKParSplit(8388607, 1, 16, 32).pieces);  // one byte under 8 MiB
    EXPECT_EQ(4, gemmKParSplit(8388608, 1, 4, 32).pieces);
    const RowSplit s = gemmKParSplit(129, 65536, 16, 32);
    EXPECT_EQ(16, s.pieces);
    EXPECT_EQ(9u, s.chunk);  // caller rows 0-8, workers 1-13 nine rows each, 14: 126-128, 15: none
    EXPECT_EQ(16, gemmKParSplit(129, 65536, 40, 0).pieces);  // at most 16
    EXPECT_EQ(6, gemmKParSplit(129, 65536, 16, 6).pieces);   // never more than the hardware
}

TEST(GemmKPar, EqualsGemmK) {
    // 129 rows of 16384 F32 columns: 8.25 MiB of weights, so the rows are split.
    const size_t k = 16384, n = 129;
    const Matrix m = makeMatrix(DType::F32, k, n, 5);
    std::mt19937 rng(2);
    const std::vector<float> a = randomFloats(rng, k, -1.0f, 1.0f);
    std::vector<float> serial(n), par(n, -7.0f);
    gemmK(m.bytes.data(), a.data(), serial.data(), k, n, m.rowBytes, DType::F32);
    for (int threads : {0, 3, 16, 64}) {
        gemmKPar(m.bytes.data(), a.data(), par.data(), k, n, m.rowBytes, DType::F32, threads);
        EXPECT_EQ(0, std::memcmp(serial.data(), par.data(), sizeof(float) * n)) << threads;
    }
}

TEST(RmsNorm, NormalisesWithAndWithoutWeight) {
    std::mt19937 rng(4);
    for (size_t n : {1u, 3u, 4u, 7u, 64u, 1001u}) {
        std::vector<float> x = randomFloats(rng, n, -3.0f, 3.0f);
        const std::vector<float> w = randomFloats(rng, n, 0.5f, 1.5f);
        double ss = 0;
        for (float v : x) ss += double(v) * v;
        const double inv = 1.0 / std::sqrt(ss / double(n) + 1e-5);
        std::vector<float> out(n), unit(n);
        rmsNorm(x.data(), w.data(), out.data(), n, 1e-5f);
        rmsNorm(x.data(), nullptr, unit.data(), n, 1e-5f);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(out[i], x[i] * inv * w[i], 1e-5 * std::fabs(x[i] * inv * w[i]) + 1e-7);
            EXPECT_NEAR(unit[i], x[i] * inv, 1e-5 * std::fabs(x[i] * inv) + 1e-7);
        }
        rmsNorm(x.data(), w.data(), x.data(), n, 1e-5f);  // in place
        EXPECT_EQ(0, std::memcmp(out.data(), x.data(), sizeof(float) * n));
    }
    float sentinel = 9.0f;
    rmsNorm(&sentinel, nullptr, &sentinel, 0, 1e-5f);
    EXPECT_EQ(9.0f, sentinel);
}

TEST(CpuCheck, BaselineOfThisMachine) {
    std::string why;
    const bool ok = cpuSupportsKernels(&why);
    EXPECT_EQ(ok, kernelIsaAvailable(KernelIsa::Avx2));
    if (!ok) {
        EXPECT_NE(std::string::npos, why.find("lacks")) << why;
    }
    EXPECT_TRUE(cpuSupportsKernels(nullptr) == ok);
    EXPECT_TRUE(kernelIsaAvailable(activeKernelIsa()));
    if (kernelIsaAvailable(KernelIsa::Avx512)) {
        EXPECT_EQ(KernelIsa::Avx512, activeKernelIsa());
    }
}

}  // namespace
