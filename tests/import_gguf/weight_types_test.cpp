// Every GGUF weight type that has a row kernel converts as it is and runs: a tiny Llama whose
// matrices are stored in that type gives, through `qel convert` and `qel run`, the same greedy
// text as the same weights decoded exactly and written as F32. The blocks are random codes under
// modest scales; Q4_0 is written in GGUF's split-half order, which the converter repacks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "llama_gguf.h"
#include "process.h"
#include "qel_sandbox.h"
#include "qor/container/qel_loader.h"
#include "qor/kernels/quant/quant.h"
#include "qor/kernels/tensor_type.h"
#include "temp_dir.h"

namespace {

using gguftest::Builder;
using qor::DType;

struct TypeCase {
    DType type;
    uint32_t gguf;         // the GGUF type code
    float scale, minimum;  // of the half fields: the block scale and, where there is one, the
                           // minimum (stored negated for Q2_K, which subtracts it)
};

const TypeCase kCases[] = {
    {DType::Q8_0, 8, 0.0004f, 0},      {DType::Q4_0, 2, 0.008f, 0},
    {DType::Q4_1, 3, 0.006f, -0.045f}, {DType::Q5_0, 6, 0.003f, 0},
    {DType::Q5_1, 7, 0.003f, -0.045f}, {DType::Q2_K, 10, 0.002f, 0.001f},
    {DType::Q3_K, 11, 0.0004f, 0},     {DType::IQ4_NL, 20, 0.0004f, 0},
    {DType::IQ4_XS, 23, 0.00002f, 0},
};

// Offsets of the block scale and the minimum (-1: none) in a block.
std::pair<int, int> halfFields(DType t) {
    switch (t) {
        case DType::Q4_1:
        case DType::Q5_1:
            return {0, 2};
        case DType::Q2_K:
            return {80, 82};
        case DType::Q3_K:
            return {108, -1};
        default:
            return {0, -1};
    }
}

// GGUF's Q4_0 block (byte j: element j low, j + 16 high) in the container's pairwise order.
void pairwiseQ40(const uint8_t* in, uint8_t* out) {
    std::memcpy(out, in, 2);
    for (int i = 0; i < 16; ++i) {
        const int a = 2 * i, b = 2 * i + 1;  // elements of output byte i
        auto code = [&](int e) { return e < 16 ? in[2 + e] & 15 : in[2 + e - 16] >> 4; };
        out[2 + i] = uint8_t(code(a) | code(b) << 4);
    }
}

struct Matrix {
    std::vector<uint8_t> gguf;  // the blocks as a GGUF file stores them
    std::vector<float> values;  // their exact values
};

Matrix randomMatrix(const TypeCase& c, uint64_t cols, uint64_t rows, qel::fixtures::Rng& rng) {
    const qor::TensorTypeInfo& t = *qor::tensorType(c.type);
    Matrix m;
    m.gguf.resize(t.wholeRowBytes(cols) * rows);
    for (uint8_t& b : m.gguf) b = uint8_t(rng.next());
    const auto [scale, minimum] = halfFields(c.type);
    const size_t blocks = m.gguf.size() / t.blockBytes;
    for (size_t b = 0; b < blocks; ++b) {
        uint8_t* blk = m.gguf.data() + b * t.blockBytes;
        const uint16_t d = qor::quant::f32ToF16(c.scale * (0.5f + rng.uniform()));
        std::memcpy(blk + scale, &d, 2);
        if (minimum >= 0) {
            const uint16_t h = qor::quant::f32ToF16(c.minimum * (0.5f + rng.uniform()));
            std::memcpy(blk + minimum, &h, 2);
        }
    }
    std::vector<uint8_t> stored = m.gguf;
    if (c.type == DType::Q4_0)
        for (size_t b = 0; b < blocks; ++b) pairwiseQ40(&m.gguf[18 * b], &stored[18 * b]);
    m.values.resize(cols * rows);
    t.decodeRow(stored.data(), m.values.data(), m.values.size());
    return m;
}

std::vector<uint8_t> f32Bytes(const std::vector<float>& v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

class GgufWeightTypes : public ::testing::TestWithParam<TypeCase>,
                        protected qel::testing::GgufSandbox {};

TEST_P(GgufWeightTypes, SameGreedyTextAsTheDecodedWeightsInF32) {
    const TypeCase& c = GetParam();
    qel::fixtures::TinyLlamaOptions o;
    o.hidden = 256;
    o.layers = 1;
    o.ffn = 256;
    const std::string ref = dir.file("ref.qel");
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(ref, o).ok());
    qor::QELLoader l;
    ASSERT_TRUE(l.open(ref.c_str()).ok());

    // The same model twice: its matrices in the type, and their values as F32.
    Builder quantised, decoded;
    for (Builder* b : {&quantised, &decoded}) {
        gguftest::addLlamaHeader(*b, o);
        gguftest::addTokenizer(*b, l.tokenizer());
    }
    qel::fixtures::Rng rng(uint64_t(c.gguf) + 5);
    for (size_t i = 0; i < l.tensorCount(); ++i) {
        const qor::TensorView& v = *l.tensorView(i);
        const std::vector<uint64_t> dims(v.shape, v.shape + v.ndim);
        const bool matrix = v.ndim == 2 && v.name != "token_embd.weight";
        if (!matrix) {
            const uint8_t* p = static_cast<const uint8_t*>(v.data);
            for (Builder* b : {&quantised, &decoded})
                b->tensor(v.name, gguftest::ggufType(v.dtype), dims,
                          std::vector<uint8_t>(p, p + v.size));
            continue;
        }
        const Matrix m = randomMatrix(c, v.shape[0], v.shape[1], rng);
        quantised.tensor(v.name, c.gguf, dims, m.gguf);
        decoded.tensor(v.name, 0, dims, f32Bytes(m.values));
    }
    l.close();

    std::string text[2];
    for (int k = 0; k < 2; ++k) {
        const std::string gguf = dir.file(k ? "f32.gguf" : "q.gguf");
        const std::string out = dir.file(k ? "f32.qel" : "q.qel");
        ASSERT_TRUE(qel::fixtures::writeFile(gguf, (k ? decoded : quantised).build()));
        auto conv = qel({"convert", gguf, out});
        ASSERT_EQ(conv.code, 0) << conv.err;
        qor::QELLoader q;
        ASSERT_TRUE(q.open(out.c_str()).ok());
        const qor::TensorView* down = q.findTensor("blk.0.ffn_down.weight");
        ASSERT_NE(down, nullptr);
        EXPECT_EQ(down->dtype, k ? DType::F32 : c.type) << "copied in its own type";
        q.close();
        auto run = qel({"run", out, "-p", "the cat", "-n", "12", "--temp", "0"});
        ASSERT_EQ(run.code, 0) << run.err;
        text[k] = run.out;
    }
    EXPECT_GT(text[1].size(), 1u);
    EXPECT_EQ(text[0], text[1]) << qor::dtypeName(uint32_t(c.type));
}

INSTANTIATE_TEST_SUITE_P(EveryType, GgufWeightTypes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TypeCase>& i) {
                             return std::string(qor::dtypeName(uint32_t(i.param.type)));
                         });

}  // namespace
