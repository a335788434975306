// The Qwen3.5 numeric kernels and row products: known answers, and bit-for-bit agreement with
// the documented operation order written out plainly here.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "fixtures.h"
#include "qor/kernels/quant/quant.h"
#include "qor/qwen35/qwen35_kernels.h"
#include "qor/qwen35/qwen35_parallel.h"
#include "qor/qwen35/qwen35_rows.h"
#include "row_data.h"

namespace {

using qor::DType;
using qor::ops::KernelIsa;

// Comparing bits is stricter than comparing floats: +0 and -0 differ, and two NaNs are equal when
// their payloads are. memcpy reads the representation without breaking the aliasing rules.
uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// The inverse of bitsOf, used to build NaNs with a chosen payload, which no float literal can
// express.
float floatOf(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The expected values are those of an integer rounding: add 0x7FFF plus the lowest kept bit to the
// float's bits, then keep the upper 16. So 1.01171875 (0x3F818000) becomes 0x3F820000 and gives
// 0x3F82, while 1.00390625 (0x3F808000) stays below the carry and gives 0x3F80. NaNs take the same
// path: 0x7FFFFFFF carries over into 0x8000.
TEST(Qwen35Kernels, Bf16Conversion) {
    const struct {
        const char* name;
        float in;
        uint16_t out;
    } cases[] = {
        {"one", 1.0f, 0x3F80},
        {"tie to even stays", 1.00390625f, 0x3F80},
        {"tie to even rounds up", 1.01171875f, 0x3F82},
        {"largest finite overflows", FLT_MAX, 0x7F80},
        {"quiet nan", floatOf(0x7FC00000u), 0x7FC0},
        {"nan with small payload", floatOf(0x7F800001u), 0x7F80},
        {"all-ones nan wraps", floatOf(0x7FFFFFFFu), 0x8000},
    };
    for (const auto& c : cases) EXPECT_EQ(qwen35::f32ToBf16(c.in), c.out) << c.name;
    // Widening is exact, with the 16 bits becoming the upper half of the float: 0xBF800000 is -1.
    EXPECT_EQ(qwen35::bf16ToF32(0xBF80), -1.0f);
}

TEST(Qwen35Kernels, Norms) {
    std::vector<float> x = {3.0f, 4.0f}, w = {1.0f, 2.0f}, y(2);
    qwen35::rmsNorm(x.data(), w.data(), y.data(), 2, 1e-6f);
    // The mean of the squares is (9 + 16) / 2 = 12.5, and the epsilon is added to that mean before
    // the root is taken.
    const float s = 1.0f / std::sqrt(12.5f + 1e-6f);
    // The input is scaled first and then multiplied by its weight. The comparison is exact, so
    // another grouping of the factors could fail by a rounding.
    EXPECT_EQ(y[0], (s * 3.0f) * 1.0f);
    EXPECT_EQ(y[1], (s * 4.0f) * 2.0f);
    // Output and input are the same buffer here, so the scale must be finished before the first
    // element is written.
    qwen35::rmsNorm(x.data(), w.data(), x.data(), 2, 1e-6f);  // in place
    EXPECT_EQ(x, y);

    // With a zero input the epsilon keeps the scale finite (about 1000), so the result is zero and
    // not NaN. The output starts at 7 to show that it was written.
    std::vector<float> zeros(4, 0.0f), ones(4, 1.0f), out(4, 7.0f);
    qwen35::rmsNorm(zeros.data(), ones.data(), out.data(), 4, 1e-6f);
    EXPECT_EQ(out, zeros);
    out.assign(4, 7.0f);
    qwen35::rmsNorm(zeros.data(), ones.data(), out.data(), 0, 1e-6f);
    EXPECT_EQ(out[0], 7.0f) << "n = 0 writes nothing";

    // The arguments are input, output, number of blocks, block length and epsilon. Two blocks of
    // length 0 hold no elements.
    qwen35::l2NormBlocks(ones.data(), out.data(), 2, 0, 1e-6f);
    EXPECT_EQ(out[0], 7.0f) << "dim = 0 writes nothing";
    // Now four values as two blocks of two, where the squares of a block sum to 2.
    qwen35::l2NormBlocks(ones.data(), out.data(), 2, 2, 1e-6f);
    EXPECT_EQ(out[0], 1.0f / std::sqrt(2.0f + 1e-6f));
    qwen35::l2NormBlocks(zeros.data(), out.data(), 2, 2, 1e-6f);
    EXPECT_EQ(out, zeros);
    // The epsilon is added to the sum of squares: a tiny block is scaled by about 707.
    const float tiny[2] = {std::sqrt(0.5e-6f), std::sqrt(0.5e-6f)};
    float t[2];
    qwen35::l2NormBlocks(tiny, t, 1, 2, 1e-6f);
    // The two squares sum to 1e-6 and the epsilon makes that 2e-6, whose reciprocal root is 707.1.
    // Taking the larger of sum and epsilon would give 1000 instead.
    EXPECT_NEAR(t[0] / tiny[0], 707.1, 0.5);
}

TEST(Qwen35Kernels, Activations) {
    // The inputs are a large value handled by the formula, one that softplus must return
    // unchanged, one whose exponential underflows, and zero.
    const float in[] = {20.0f, 20.5f, -200.0f, 0.0f};
    float sp[4], sg[4], si[4];
    qwen35::softplus(in, sp, 4);
    qwen35::sigmoid(in, sg, 4);
    qwen35::silu(in, si, 4);
    EXPECT_EQ(sp[0], std::log1p(std::exp(20.0f)));
    EXPECT_EQ(sp[1], 20.5f);
    // exp(-200) is far below the smallest float, so it becomes 0 and log1p(0) is exactly 0.
    EXPECT_EQ(sp[2], 0.0f);
    EXPECT_EQ(sg[3], 0.5f);
    EXPECT_EQ(si[3], 0.0f);
    // The expected form is one division, x / (exp(-x) + 1), and not x times a sigmoid rounded
    // beforehand; the two can differ in the last bit.
    EXPECT_EQ(si[0], 20.0f / (std::exp(-20.0f) + 1.0f));
}

// The row dot product as documented, written out.
float twoAccumulatorDot(const float* a, const float* b, size_t n) {
    float acc = 0.0f;
    // A length that is not a multiple of eight is summed one element after another from start to
    // end, not just in its tail: 13 elements are 13 chained steps. Zero passes this test and ends
    // with the sum of empty lanes, 0.
    if (n % 8 != 0) {
        for (size_t i = 0; i < n; ++i) acc = std::fma(a[i], b[i], acc);
        return acc;
    }
    // A takes the first eight of every sixteen elements and B the second eight, each lane being a
    // chain of its own.
    float A[8] = {}, B[8] = {};
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int l = 0; l < 8; ++l) {
            A[l] = std::fma(a[i + l], b[i + l], A[l]);
            B[l] = std::fma(a[i + 8 + l], b[i + 8 + l], B[l]);
        }
    // Runs at most once, because fewer than sixteen elements are left, and adds to A alone. For n
    // = 24, A has taken elements 0-7 and 16-23, and B has taken 8-15.
    for (; i + 8 <= n; i += 8)
        for (int l = 0; l < 8; ++l) A[l] = std::fma(a[i + l], b[i + l], A[l]);
    float s[8];
    for (int l = 0; l < 8; ++l) s[l] = A[l] + B[l];
    // The lanes are folded in a fixed order: those four apart, then two apart, then the even half
    // with the odd half. Float addition is not associative, so another order changes the bits.
    return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}

TEST(Qwen35Kernels, DotProductOrder) {
    qel::fixtures::Rng rng(3);
    std::vector<float> a(72), b(72);
    for (size_t i = 0; i < a.size(); ++i) a[i] = rng.uniform() * 10, b[i] = rng.uniform();
    // 7 and 13 take the plain chain; 16 fills both accumulators evenly; 8, 24, 40 and 72 leave a
    // group of eight for the first one.
    for (size_t n : {0, 1, 7, 8, 13, 16, 24, 40, 72})
        EXPECT_EQ(bitsOf(qwen35::dotF32(a.data(), b.data(), n)),
                  bitsOf(twoAccumulatorDot(a.data(), b.data(), n)))
            << n;
}

TEST(Qwen35Kernels, MatrixVectorProductsAddAndDoNotDependOnThreads) {
    // Three rows of two columns. The products with (1, 2) are 1, 2 and 3, and they are added to
    // outputs that start at 1, which gives 2, 3 and 4.
    const float w[6] = {1, 0, 0, 1, 1, 1}, x[2] = {1, 2};
    for (int threads : {1, 4}) {
        float out[3] = {1, 1, 1};
        qwen35::matvecF32Add(w, x, out, 3, 2, threads);
        EXPECT_EQ(out[0], 2.0f);
        EXPECT_EQ(out[1], 3.0f);
        EXPECT_EQ(out[2], 4.0f);
    }
    // Enough rows to share among threads, and the BF16 form, against the dot product row by row.
    qel::fixtures::Rng rng(5);
    // 301 rows do not divide evenly among eight threads, and 520 columns are 32 groups of sixteen
    // plus a group of eight.
    const size_t m = 301, n = 520;
    std::vector<float> wf(m * n), xv(n), one(m), many(m);
    std::vector<uint16_t> wb(m * n);
    for (size_t i = 0; i < wf.size(); ++i) {
        // The float matrix is decoded from the BF16 one, so the reference works on exactly the
        // stored values, without the rounding error of the conversion.
        wb[i] = qwen35::f32ToBf16(rng.uniform());
        wf[i] = qwen35::bf16ToF32(wb[i]);
    }
    for (float& v : xv) v = rng.uniform();
    // Both outputs start at zero, so the added product is the plain dot product and can be
    // compared with it directly.
    qwen35::matvecBf16Add(wb.data(), xv.data(), one.data(), m, n, 1);
    qwen35::matvecBf16Add(wb.data(), xv.data(), many.data(), m, n, 8);
    for (size_t j = 0; j < m; ++j) {
        EXPECT_EQ(bitsOf(one[j]), bitsOf(many[j]));
        EXPECT_EQ(bitsOf(one[j]), bitsOf(twoAccumulatorDot(&wf[j * n], xv.data(), n)));
    }
}

// The delta rule as documented: decay, all deltas, update, output, each a separate pass.
void gdnLiteral(float* S, const float* q, const float* k, float* v, float beta, size_t sv, float g,
                float scale) {
    // S is an sv by sv matrix in which i selects the row, matched with k and q, and j the column,
    // matched with v. v is both the input value and, at the end, the output.
    const float dec = std::exp(g);
    std::vector<float> delta(sv);
    for (size_t e = 0; e < sv * sv; ++e) S[e] = S[e] * dec;
    for (size_t j = 0; j < sv; ++j) {
        float acc = 0;
        for (size_t i = 0; i < sv; ++i) acc = std::fma(k[i], S[i * sv + j], acc);
        // The delta is the gap between the wanted value and what the decayed state returns for the
        // key, scaled by beta.
        delta[j] = (v[j] - acc) * beta;
    }
    for (size_t j = 0; j < sv; ++j)
        for (size_t i = 0; i < sv; ++i) S[i * sv + j] = std::fma(k[i], delta[j], S[i * sv + j]);
    // The output is read after the update, so a query equal to the key already sees the new value.
    // It replaces v, whose input was last needed for the deltas.
    for (size_t j = 0; j < sv; ++j) {
        float acc = 0;
        for (size_t i = 0; i < sv; ++i) acc = std::fma(q[i], S[i * sv + j], acc);
        v[j] = acc * scale;
    }
}

TEST(Qwen35Kernels, DeltaRule) {
    // Without decay: delta = (5 - 2) * 0.5 = 1.5, so S and the output are 3.5. With g = -log 2 the
    // state first falls to 1, delta is (5 - 1) * 0.5 = 2, and both end at 3.
    const struct {
        const char* name;
        float g;
        float S, v;  // expected after the step
    } cases[] = {{"no decay", 0.0f, 3.5f, 3.5f},
                 {"decay by one half", -std::log(2.0f), 3.0f, 3.0f}};
    for (const auto& c : cases) {
        float S = 2, q = 1, k = 1, v = 5;
        qwen35::gdnStep(&S, &q, &k, &v, 0.5f, 1, c.g, 1.0f);
        EXPECT_NEAR(S, c.S, 1e-6) << c.name;
        EXPECT_NEAR(v, c.v, 1e-6) << c.name;
    }
    float S = 2, v = 5;
    // A size of 0 must leave S and v alone and must not read q or k, which are null here.
    qwen35::gdnStep(&S, nullptr, nullptr, &v, 0.5f, 0, 0.0f, 1.0f);
    EXPECT_EQ(S, 2.0f);
    EXPECT_EQ(v, 5.0f);

    const size_t sv = 24;
    qel::fixtures::Rng rng(9);
    std::vector<float> S1(sv * sv), q(sv), k(sv), v1(sv);
    for (float& e : S1) e = rng.uniform();
    for (size_t i = 0; i < sv; ++i)
        q[i] = rng.uniform(), k[i] = rng.uniform(), v1[i] = rng.uniform();
    // The step changes S and v in place, so the literal version needs copies taken before the
    // first call.
    std::vector<float> S2 = S1, v2 = v1;
    qwen35::gdnStep(S1.data(), q.data(), k.data(), v1.data(), 0.7f, sv, -0.3f, 0.25f);
    gdnLiteral(S2.data(), q.data(), k.data(), v2.data(), 0.7f, sv, -0.3f, 0.25f);
    EXPECT_EQ(0, std::memcmp(S1.data(), S2.data(), S1.size() * 4));
    EXPECT_EQ(0, std::memcmp(v1.data(), v2.data(), v1.size() * 4));
}

// Every row product, at every level the processor has, against decode-then-sum.
TEST(Qwen35Rows, EveryLevelMatchesDecodeThenSum) {
    // Block formats need widths of whole blocks, 32 or 256 values here. The widths 7, 5 and 3 of
    // the float types are not multiples of eight and so take the sequential order.
    const struct {
        DType type;
        std::vector<size_t> widths;
    } kinds[] = {
        {DType::F32, {7, 8, 16, 24, 40, 264}},
        {DType::F16, {5, 8, 24, 48, 272}},
        {DType::BF16, {3, 8, 16, 40, 520}},
        {DType::Q8_0, {32, 64, 96, 288}},
        {DType::Q4_K, {256, 512, 1280}},
        {DType::Q5_K, {256, 768}},
        {DType::Q6_K, {256, 1024}},
        {DType::Q4_0, {32, 96}},
        {DType::Q4_1, {64}},
        {DType::Q5_0, {32, 288}},
        {DType::Q5_1, {96}},
        {DType::IQ4_NL, {64}},
        {DType::Q2_K, {256, 512}},
        {DType::Q3_K, {256}},
        {DType::IQ4_XS, {512}},
        {DType::Q8_K, {256}},
    };
    // One generator runs through the whole table, so a new type or width changes the random data
    // of the entries after it.
    qel::fixtures::Rng rng(11);
    for (const auto& kind : kinds) {
        for (size_t cols : kind.widths) {
            for (size_t rows : {1, 6, 21}) {
                const RowData d = randomRows(kind.type, rows, cols, rng);
                std::vector<float> x(cols), dec(cols);
                for (float& v : x) v = rng.uniform();
                std::vector<float> wantDot(rows), wantSeq(rows);
                for (size_t j = 0; j < rows; ++j) {
                    qor::tensorType(kind.type)->decodeRow(d.row(j), dec.data(), cols);
                    // The 0.5 is the starting value of dot below. It is added once, after the
                    // finished sum, because starting the chain from 0.5 would round differently.
                    wantDot[j] = twoAccumulatorDot(dec.data(), x.data(), cols) + 0.5f;
                    float acc = 0;
                    for (size_t i = 0; i < cols; ++i) acc = std::fma(dec[i], x[i], acc);
                    // The second kind of product is one fused chain in column order, and it
                    // replaces the output: seq starts at -1 and nothing of that may remain.
                    wantSeq[j] = acc;
                }
                for (KernelIsa isa : {KernelIsa::Scalar, KernelIsa::Avx2, KernelIsa::Avx512}) {
                    std::vector<float> dot(rows, 0.5f), seq(rows, -1.0f);
                    // False means that this level cannot be used here, and the level is skipped.
                    // Once it is accepted, the sequential product must accept it too.
                    if (!qwen35::rowsDotAddWith(isa, kind.type, d.bytes.data(), d.rowBytes, cols,
                                                x.data(), dot.data(), rows))
                        continue;
                    ASSERT_TRUE(qwen35::rowsSeqDotWith(isa, kind.type, d.bytes.data(), d.rowBytes,
                                                       cols, x.data(), seq.data(), rows));
                    for (size_t j = 0; j < rows; ++j) {
                        ASSERT_EQ(bitsOf(dot[j]), bitsOf(wantDot[j]))
                            << qor::dtypeName(uint32_t(kind.type)) << " " << cols << "x" << rows
                            << " row " << j << " " << qor::ops::kernelIsaName(isa);
                        ASSERT_EQ(bitsOf(seq[j]), bitsOf(wantSeq[j]))
                            << qor::dtypeName(uint32_t(kind.type)) << " " << cols << "x" << rows
                            << " row " << j << " " << qor::ops::kernelIsaName(isa);
                    }
                }
            }
        }
    }
}

// Several inputs at once give each input the bits of the product with that input alone: every
// type and level, widths with and without a tail of eight, inputs around the tile of four.
TEST(Qwen35Rows, ManyInputsEqualOneAtATime) {
    const struct {
        DType type;
        std::vector<size_t> widths;
    } kinds[] = {
        {DType::F32, {7, 24, 264}}, {DType::F16, {8, 272}}, {DType::BF16, {40, 520}},
        {DType::Q8_0, {32, 288}},   {DType::Q4_K, {512}},   {DType::Q5_K, {768}},
        {DType::Q6_K, {256, 1024}}, {DType::Q5_1, {96}},    {DType::Q2_K, {512}},
        {DType::IQ4_XS, {256}},
    };
    qel::fixtures::Rng rng(12);
    for (const auto& kind : kinds) {
        for (size_t cols : kind.widths) {
            // The strides are longer than the data, leaving 5 unused floats after each input and 3
            // after each output. Mixing up stride and width would therefore show.
            const size_t rows = 21, m = 6, ldx = cols + 5, ldo = rows + 3;
            const RowData d = randomRows(kind.type, rows, cols, rng);
            std::vector<float> x(m * ldx), start(m * ldo);
            for (float& v : x) v = rng.uniform();
            for (float& v : start) v = rng.uniform();
            for (KernelIsa isa : {KernelIsa::Scalar, KernelIsa::Avx2, KernelIsa::Avx512}) {
                // 1 and 3 stay below a tile of four, and 6 is one full tile and two left over.
                for (size_t inputs : {1, 3, 6}) {
                    std::vector<float> one = start, many = start;
                    for (size_t t = 0; t < inputs; ++t) {
                        if (!qwen35::rowsDotAddWith(isa, kind.type, d.bytes.data(), d.rowBytes,
                                                    cols, x.data() + t * ldx, one.data() + t * ldo,
                                                    rows))
                            break;
                    }
                    if (!qwen35::rowsDotAddTokensWith(isa, kind.type, d.bytes.data(), d.rowBytes,
                                                      cols, x.data(), ldx, many.data(), ldo, rows,
                                                      inputs))
                        continue;
                    // The whole buffers are compared, including the gaps between outputs and the
                    // outputs of inputs not asked for, so a stray write fails as well.
                    EXPECT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * 4))
                        << qor::dtypeName(uint32_t(kind.type)) << " " << cols << " columns, "
                        << inputs << " inputs, " << qor::ops::kernelIsaName(isa);
                }
            }
        }
    }
}

TEST(Qwen35Rows, SupportedTypes) {
    // The codes run without holes from 0 to kDTypeCount - 1, so kDTypeCount itself is the first
    // that must be refused.
    for (uint16_t code = 0; code < qor::kDTypeCount; ++code)
        EXPECT_TRUE(qwen35::rowTypeSupported(DType(code))) << qor::dtypeName(code);
    for (DType t : {DType(qor::kDTypeCount), DType(99)})
        EXPECT_FALSE(qwen35::rowTypeSupported(t)) << qor::dtypeName(uint32_t(t));
}

}  // namespace
