// The Qwen3.5 row products keep the exact bits they have always had: for a table of types and
// shapes, a digest of every output bit pattern (one-input sums, chains and several inputs at
// once) is compared with the digest recorded when the products were first written, at every
// instruction-set level the processor has.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixtures.h"
#include "qor/qwen35/qwen35_rows.h"
#include "row_data.h"

namespace {

using qor::DType;
using qor::ops::KernelIsa;

struct Digest {
    uint64_t h = 0xCBF29CE484222325ull;
    void add(const std::vector<float>& v) {
        for (float f : v) {
            uint32_t u;
            std::memcpy(&u, &f, 4);
            for (int b = 0; b < 4; ++b) h = (h ^ ((u >> (8 * b)) & 0xFF)) * 0x100000001B3ull;
        }
    }
};

// Rows 1, 5 and 22 cover the tails of the four-row groups; the widths, the tails of eight
// lanes and of the column slices; 6 inputs, a tile of four and a rest; the F32 1024-wide case
// spans more than one block of rows in the several-inputs path.
struct Case {
    DType type;
    size_t cols, rows;
    uint64_t digest;
};
const Case kCases[] = {
    {DType::F32, 7, 5, 0xcc24fdf9a0c087c6ull},     {DType::F32, 264, 22, 0x4569607d4d66a79full},
    {DType::F32, 1024, 40, 0x4c06fb4fb1b763d1ull}, {DType::F16, 5, 1, 0x79802595b23df4a0ull},
    {DType::F16, 272, 22, 0x7cb4a49ac0e3d128ull},  {DType::BF16, 3, 5, 0x8cf6b92dfc4a985dull},
    {DType::BF16, 520, 22, 0x8b60e952e47d491full}, {DType::Q8_0, 32, 5, 0xf82b6a4c7a53605aull},
    {DType::Q8_0, 288, 22, 0xb63611d2a021410dull}, {DType::Q4_K, 256, 1, 0x4fc29e518dc345c6ull},
    {DType::Q4_K, 1280, 22, 0xe4d9c95998b99eeull}, {DType::Q5_K, 768, 22, 0x438a1ab342ef0bbfull},
    {DType::Q6_K, 256, 5, 0xd22a9b48fff57b05ull},  {DType::Q6_K, 1024, 22, 0xd7624fcfde85ed99ull},
};

uint64_t digestOf(KernelIsa isa, const Case& c, bool& available) {
    qel::fixtures::Rng rng(uint64_t(c.type) * 1000003u + c.cols * 31u + c.rows);
    const RowData d = randomRows(c.type, c.rows, c.cols, rng);
    const size_t m = 6;
    std::vector<float> x(m * c.cols), start(m * c.rows);
    for (float& v : x) v = rng.uniform();
    for (float& v : start) v = rng.uniform();
    Digest g;
    std::vector<float> dot(start.begin(), start.begin() + long(c.rows)), seq(c.rows);
    available = qwen35::rowsDotAddWith(isa, c.type, d.bytes.data(), d.rowBytes, c.cols, x.data(),
                                       dot.data(), c.rows) &&
                qwen35::rowsSeqDotWith(isa, c.type, d.bytes.data(), d.rowBytes, c.cols, x.data(),
                                       seq.data(), c.rows);
    if (!available) return 0;
    g.add(dot);
    g.add(seq);
    for (size_t inputs : {size_t(1), m}) {
        std::vector<float> many = start;
        EXPECT_TRUE(qwen35::rowsDotAddTokensWith(isa, c.type, d.bytes.data(), d.rowBytes, c.cols,
                                                 x.data(), c.cols, many.data(), c.rows, c.rows,
                                                 inputs));
        g.add(many);
    }
    return g.h;
}

TEST(Qwen35Rows, OutputsKeepTheirRecordedBits) {
    for (const Case& c : kCases) {
        for (KernelIsa isa : {KernelIsa::Scalar, KernelIsa::Avx2, KernelIsa::Avx512}) {
            if (!qor::ops::kernelIsaAvailable(isa)) continue;
            bool available = false;
            const uint64_t h = digestOf(isa, c, available);
            ASSERT_TRUE(available) << qor::dtypeName(uint32_t(c.type));
            EXPECT_EQ(h, c.digest)
                << std::hex << "0x" << h << " " << qor::dtypeName(uint32_t(c.type)) << " "
                << std::dec << c.cols << "x" << c.rows << " " << qor::ops::kernelIsaName(isa);
        }
    }
}

}  // namespace
