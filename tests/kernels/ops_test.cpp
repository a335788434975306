// Dense kernels: every row kernel of every available instruction-set level against a
// double-precision reference (also at extreme input scales and with the denormals-are-zero
// mode set), the dense kinds bit for bit against the reference summation order, the edge cases
// of gemmK, the row split of gemmKPar and its results, and rmsNorm.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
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
const DType kKinds[] = {DType::Q4_K,   DType::Q5_K, DType::Q6_K, DType::Q8_K,
                        DType::F16,    DType::F32,  DType::BF16, DType::Q8_0,
                        DType::Q4_0,   DType::Q4_1, DType::Q5_0, DType::Q5_1,
                        DType::IQ4_NL, DType::Q2_K, DType::Q3_K, DType::IQ4_XS};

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
    const DType blockKinds[] = {DType::Q4_K, DType::Q5_K, DType::Q6_K,  DType::Q8_K, DType::Q8_0,
                                DType::Q4_0, DType::Q4_1, DType::Q5_0,  DType::Q5_1, DType::IQ4_NL,
                                DType::Q2_K, DType::Q3_K, DType::IQ4_XS};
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
        for (DType kind :
             {DType::Q4_K, DType::Q5_K, DType::Q6_K, DType::Q8_K, DType::Q4_0, DType::Q4_1,
              DType::Q5_0, DType::Q5_1, DType::IQ4_NL, DType::Q2_K, DType::Q3_K, DType::IQ4_XS}) {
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
            // k = 0 (dense) and k under one block give zeros.
            const size_t k0 = isBlockKind(kind) ? qor::tensorType(kind)->blockElems - 1 : 0;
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
    for (uint16_t code : {uint16_t(qor::kDTypeCount), uint16_t(200)}) {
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
    const struct {
        const char* name;
        size_t n, rowBytes;
        int threads;
        unsigned hardware;
        int pieces;
        size_t chunk;
    } cases[] = {
        {"no_threads", 1000, 65536, 0, 32, 1, 1000},
        {"one_thread", 1000, 65536, 1, 32, 1, 1000},
        {"under_two_pieces_of_weights", 63, 1024, 8, 32, 1, 63},
        {"two_pieces_of_weights", 64, 1024, 8, 32, 2, 32},
        {"one_row", 1, 1 << 24, 8, 32, 1, 1},
        {"q4_k_2048x2048_two_per_thread", 2048, 1152, 8, 32, 16, 128},
        {"q4_k_256x2048_one_per_thread", 256, 1152, 8, 32, 8, 32},
        {"q4_k_256x2048_fewer_than_threads", 256, 1152, 15, 32, 9, 29},
        {"q6_k_32000x2048_most_per_thread", 32000, 1680, 8, 32, 64, 500},
        {"rounded_chunk_no_empty_piece", 129, 65536, 16, 32, 43, 3},
        {"at_most_16_threads", 1600, 1024, 40, 0, 16, 100},
        {"never_more_threads_than_the_hardware", 1600, 1024, 16, 6, 12, 134},
        {"bytes_as_rows", 8388608, 1, 4, 32, 32, 262144},
    };
    for (const auto& c : cases) {
        const RowSplit s = gemmKParSplit(c.n, c.rowBytes, c.threads, c.hardware);
        EXPECT_EQ(c.pieces, s.pieces) << c.name;
        EXPECT_EQ(c.chunk, s.chunk) << c.name;
    }
    // Over many shapes: at most kPiecesPerThread pieces per thread, covering the rows exactly,
    // none empty, every one but the last streaming at least kMinPieceBytes.
    std::mt19937 rng(12);
    for (int i = 0; i < 2000; ++i) {
        const size_t n = 1 + rng() % 5000, rowBytes = 1 + rng() % 20000;
        const int threads = int(rng() % 20);
        const unsigned hardware = rng() % 20;
        const RowSplit s = gemmKParSplit(n, rowBytes, threads, hardware);
        const int t = std::max(1, std::min({threads, 16, hardware > 0 ? int(hardware) : 16}));
        ASSERT_GE(s.pieces, 1);
        ASSERT_LE(size_t(s.pieces), size_t(t) * kPiecesPerThread);
        ASSERT_LT(size_t(s.pieces - 1) * s.chunk, n) << "empty last piece";
        ASSERT_GE(size_t(s.pieces) * s.chunk, n) << "rows left over";
        if (s.pieces > 1) {
            ASSERT_GE(s.chunk * rowBytes, kMinPieceBytes);
        }
    }
}

// Every kind, split over several thread counts, gives the bits of gemmK.
TEST(GemmKPar, EqualsGemmK) {
    struct Shape {
        DType kind;
        size_t k, n;
    };
    const Shape shapes[] = {{DType::Q4_K, 2048, 300},
                            {DType::Q6_K, 1024, 257},
                            {DType::F16, 1000, 129},
                            {DType::F32, 16384, 129}};
    for (const Shape& sh : shapes) {
        const Matrix m = makeMatrix(sh.kind, sh.k, sh.n, 5);
        std::mt19937 rng(2);
        const std::vector<float> a = randomFloats(rng, sh.k, -1.0f, 1.0f);
        std::vector<float> serial(sh.n);
        gemmK(m.bytes.data(), a.data(), serial.data(), sh.k, sh.n, m.rowBytes, sh.kind);
        for (int threads : {0, 2, 3, 7, 16, 64}) {
            std::vector<float> par(sh.n, -7.0f);
            gemmKPar(m.bytes.data(), a.data(), par.data(), sh.k, sh.n, m.rowBytes, sh.kind,
                     threads);
            EXPECT_EQ(0, std::memcmp(serial.data(), par.data(), sizeof(float) * sh.n))
                << "kind " << int(sh.kind) << " threads " << threads;
        }
    }
}

// Products of several shapes and kinds in one call, more jobs than one call of the pool takes,
// an empty one among them: each gives the bits of gemmK.
TEST(GemmKPar, BatchEqualsGemmKOfEveryJob) {
    struct Shape {
        DType kind;
        size_t k, n;
    };
    const Shape shapes[] = {{DType::Q4_K, 2048, 300}, {DType::Q4_K, 2048, 40},
                            {DType::F32, 600, 0},     {DType::Q6_K, 1024, 257},
                            {DType::F16, 1000, 129},  {DType::Q8_K, 512, 3},
                            {DType::Q5_K, 768, 211},  {DType::BF16, 64, 1000},
                            {DType::F32, 4096, 70},   {DType::Q4_K, 256, 9}};
    const size_t count = sizeof shapes / sizeof shapes[0];
    std::vector<Matrix> m;
    std::vector<std::vector<float>> a, serial, par(count);
    std::vector<GemmKJob> jobs;
    for (size_t i = 0; i < count; ++i) {
        const Shape& sh = shapes[i];
        m.push_back(makeMatrix(sh.kind, sh.k, sh.n, uint32_t(20 + i)));
        std::mt19937 rng{uint32_t(i)};
        a.push_back(randomFloats(rng, sh.k, -1.0f, 1.0f));
        serial.emplace_back(sh.n);
        gemmK(m[i].bytes.data(), a[i].data(), serial[i].data(), sh.k, sh.n, m[i].rowBytes, sh.kind);
    }
    for (int threads : {1, 4, 15}) {
        jobs.clear();
        for (size_t i = 0; i < count; ++i) {
            par[i].assign(shapes[i].n, -7.0f);
            jobs.push_back({m[i].bytes.data(), a[i].data(), par[i].data(), shapes[i].k, shapes[i].n,
                            m[i].rowBytes, shapes[i].kind});
        }
        gemmKParBatch(jobs.data(), jobs.size(), threads);
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(serial[i], par[i]) << "job " << i << " threads " << threads;
    }
}

// Two products of equal height and an operation on their rows in one call: both results have
// the bits of gemmK, the operation sees every row once, after both products of that row, at
// every thread count; heights that differ are refused and write nothing.
TEST(GemmKPar, PairRunsItsOperationOnFinishedRows) {
    struct Shape {
        DType a, b;
        size_t k, n;
    };
    const Shape shapes[] = {{DType::Q4_K, DType::Q4_K, 2048, 5632},
                            {DType::Q4_K, DType::Q6_K, 1024, 301},
                            {DType::F16, DType::Q8_0, 96, 7},
                            {DType::Q5_K, DType::F32, 256, 1}};
    for (const Shape& sh : shapes) {
        const Matrix ma = makeMatrix(sh.a, sh.k, sh.n, 31), mb = makeMatrix(sh.b, sh.k, sh.n, 32);
        std::mt19937 rng{33};
        const std::vector<float> x = randomFloats(rng, sh.k, -1.0f, 1.0f);
        std::vector<float> wantA(sh.n), wantB(sh.n);
        gemmK(ma.bytes.data(), x.data(), wantA.data(), sh.k, sh.n, ma.rowBytes, sh.a);
        gemmK(mb.bytes.data(), x.data(), wantB.data(), sh.k, sh.n, mb.rowBytes, sh.b);
        for (int threads : {1, 2, 7, 8, 15}) {
            std::vector<float> ca(sh.n, -7.0f), cb(sh.n, -7.0f), sum(sh.n, 0.0f);
            std::vector<std::atomic<int>> seen(sh.n);
            struct Ctx {
                const float *a, *b;
                float* sum;
                std::atomic<int>* seen;
            } ctx{ca.data(), cb.data(), sum.data(), seen.data()};
            auto then = [](void* c, size_t lo, size_t hi) {
                const Ctx& t = *static_cast<const Ctx*>(c);
                for (size_t i = lo; i < hi; ++i) {
                    t.sum[i] = t.a[i] + t.b[i];
                    t.seen[i].fetch_add(1);
                }
            };
            const GemmKJob a{ma.bytes.data(), x.data(), ca.data(), sh.k, sh.n, ma.rowBytes, sh.a};
            const GemmKJob b{mb.bytes.data(), x.data(), cb.data(), sh.k, sh.n, mb.rowBytes, sh.b};
            ASSERT_TRUE(gemmKParPair(a, b, then, &ctx, threads));
            EXPECT_EQ(wantA, ca) << "threads " << threads;
            EXPECT_EQ(wantB, cb) << "threads " << threads;
            for (size_t i = 0; i < sh.n; ++i) {
                ASSERT_EQ(1, seen[i].load()) << "row " << i << " threads " << threads;
                ASSERT_EQ(wantA[i] + wantB[i], sum[i]) << "row " << i << " threads " << threads;
            }
        }
    }
    const Matrix m = makeMatrix(DType::Q4_K, 256, 8, 34);
    const std::vector<float> x(256, 0.5f);
    std::vector<float> c1(8, -7.0f), c2(7, -7.0f);
    const GemmKJob a{m.bytes.data(), x.data(), c1.data(), 256, 8, m.rowBytes, DType::Q4_K};
    const GemmKJob b{m.bytes.data(), x.data(), c2.data(), 256, 7, m.rowBytes, DType::Q4_K};
    auto never = [](void*, size_t, size_t) { ADD_FAILURE() << "ran on refused products"; };
    EXPECT_FALSE(gemmKParPair(a, b, never, nullptr, 8));
    EXPECT_EQ(std::vector<float>(8, -7.0f), c1);
    EXPECT_EQ(std::vector<float>(7, -7.0f), c2);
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
    // The best level, unless QEL_CPU_LEVEL caps it (a second run of this test sets it).
    KernelIsa best = KernelIsa::Scalar;
    for (KernelIsa isa : kIsas)
        if (kernelIsaAvailable(isa)) best = isa;
    KernelIsa cap = best;
    if (const char* env = std::getenv("QEL_CPU_LEVEL")) parseKernelIsa(env, &cap);
    EXPECT_EQ(cappedKernelIsa(best, cap), activeKernelIsa());
}

TEST(CpuCheck, LevelCap) {
    struct Case {
        const char* name;
        bool known;
        KernelIsa best, want;
    };
    const Case cases[] = {
        {"scalar", true, KernelIsa::Avx512, KernelIsa::Scalar},
        {"avx2", true, KernelIsa::Avx512, KernelIsa::Avx2},
        {"avx2", true, KernelIsa::Scalar, KernelIsa::Scalar},  // a cap, never a raise
        {"avx512", true, KernelIsa::Avx2, KernelIsa::Avx2},
        {"AVX2", false, KernelIsa::Avx512, KernelIsa::Avx512},
        {"avx", false, KernelIsa::Avx2, KernelIsa::Avx2},
        {"", false, KernelIsa::Avx2, KernelIsa::Avx2},
    };
    for (const Case& c : cases) {
        KernelIsa cap = c.best;
        EXPECT_EQ(c.known, parseKernelIsa(c.name, &cap)) << c.name;
        EXPECT_EQ(c.want, cappedKernelIsa(c.best, cap)) << c.name;
    }
}

}  // namespace

// Inputs of m tokens, lda floats apart, token t scaled by its own power of two (one token all
// zeros), so that every token's inputs are prepared with their own scale.
static std::vector<float> tokenInputs(size_t m, size_t k, size_t lda, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<float> a(m * lda, 0.0f);
    for (size_t t = 0; t < m; ++t) {
        if (t == 2) continue;
        const float f = std::ldexp(1.0f, int(t % 5) * 9 - 20);
        const std::vector<float> v = randomFloats(rng, k, -f, f);
        std::copy(v.begin(), v.end(), a.begin() + std::ptrdiff_t(t * lda));
    }
    return a;
}

// Each token's products have the bits of gemmK with that token alone: every kind and level,
// token counts around the tile sizes (a last tile of one token), column counts that take one
// pass or several parts (an odd super-block after the last whole pair among them, an odd
// 32-element block after the last whole step), and ones wider than a column slice (the last
// slice with an odd block count), on one thread and on several.
TEST(GemmKTokens, EveryKindEqualsGemmKOfEachToken) {
    struct Shape {
        size_t k, n;
    };
    const Shape shapes[] = {{2048, 37},          {4096, 5}, {5632, 6},     {11 * 256, 7},
                            {9 * 1024 + 256, 3}, {300, 4},  {8192 + 96, 3}};
    for (KernelIsa isa : kIsas) {
        if (!kernelIsaAvailable(isa)) continue;
        for (DType kind : kKinds) {
            for (const Shape& sh : shapes) {
                const Matrix w = makeMatrix(kind, sh.k, sh.n, 11);
                for (size_t m : {1, 2, 3, 6, 9}) {
                    const size_t lda = sh.k + 3, ldc = sh.n + 2;
                    const std::vector<float> a = tokenInputs(m, sh.k, lda, uint32_t(m));
                    std::vector<float> one(m * ldc, 0.0f);
                    for (size_t t = 0; t < m; ++t) {
                        gemmKWith(isa, w.bytes.data(), a.data() + t * lda, one.data() + t * ldc,
                                  sh.k, sh.n, w.rowBytes, kind);
                    }
                    for (int threads : {1, 3}) {
                        std::vector<float> many(m * ldc, 0.0f);
                        ASSERT_TRUE(gemmKTokensWith(isa, w.bytes.data(), a.data(), lda, many.data(),
                                                    ldc, m, sh.k, sh.n, w.rowBytes, kind, threads));
                        EXPECT_EQ(0,
                                  std::memcmp(one.data(), many.data(), sizeof(float) * one.size()))
                            << kernelIsaName(isa) << " kind " << int(kind) << " k " << sh.k << " m "
                            << m << " threads " << threads;
                    }
                }
            }
        }
    }
    std::vector<float> a(256), c(1, -7.0f);
    EXPECT_FALSE(gemmKTokens(nullptr, a.data(), 256, c.data(), 1, 1, 256, 1, 0, DType(200), 1));
    EXPECT_EQ(-7.0f, c[0]);
}

// Projections of one input in several kinds (sharing prepared inputs where kind and input
// match), another input, an empty product and one without a row kernel, in one call.
TEST(GemmKTokens, JobsSharingInputsEqualGemmK) {
    struct Job {
        DType kind;
        size_t k, n;
        int input;
    };
    const Job table[] = {
        {DType::Q4_K, 1024, 70, 0}, {DType::Q4_K, 1024, 20, 0}, {DType::Q6_K, 1024, 20, 0},
        {DType::F16, 1024, 9, 0},   {DType::Q4_K, 512, 0, 1},   {DType::Q5_K, 512, 33, 1},
        {DType(200), 512, 4, 1},    {DType::Q8_K, 512, 5, 1},   {DType::Q8_0, 512, 6, 1}};
    const size_t m = 7, count = std::size(table);
    const std::vector<float> in[2] = {tokenInputs(m, 1024, 1024, 1), tokenInputs(m, 512, 512, 2)};
    std::vector<Matrix> w;
    std::vector<std::vector<float>> out(count);
    std::vector<GemmKTokensJob> jobs;
    for (size_t i = 0; i < count; ++i) {
        const Job& j = table[i];
        w.push_back(
            makeMatrix(j.kind == DType(200) ? DType::Q4_K : j.kind, j.k, j.n, uint32_t(30 + i)));
        out[i].assign(m * j.n, -7.0f);
        jobs.push_back({w[i].bytes.data(), in[j.input].data(), j.k, out[i].data(), j.n, j.k, j.n,
                        w[i].rowBytes, j.kind});
    }
    std::vector<float> scratch;
    for (int threads : {1, 4}) {
        gemmKParTokens(jobs.data(), count, m, threads, scratch);
        for (size_t i = 0; i < count; ++i) {
            const Job& j = table[i];
            std::vector<float> one(m * j.n, -7.0f);
            if (j.kind != DType(200)) {
                for (size_t t = 0; t < m; ++t) {
                    gemmK(w[i].bytes.data(), in[j.input].data() + t * j.k, one.data() + t * j.n,
                          j.k, j.n, w[i].rowBytes, j.kind);
                }
            }
            EXPECT_EQ(one, out[i]) << "job " << i << " threads " << threads;
        }
    }
}
