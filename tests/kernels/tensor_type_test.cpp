// The tensor type table: every container type code with its block layout, the sizes derived
// from it, the decoders, and the refusal of codes that are no type.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qor/kernels/quant/quant.h"
#include "qor/kernels/tensor_type.h"

using qor::DType;
using qor::tensorType;

// Three tests pin down the tensor type table from the outside. The first walks codes 0 to 15 and
// checks that lookup by code, lookup by name and the printed name agree, then that other codes and
// names are refused. The second checks byte counts derived from a block layout, first for single
// rows and then for whole shapes. The last feeds known bit patterns to the unquantized decoders.
// The tests share no state, so they can run in any order.
TEST(TensorType, EveryCodeWithItsLayout) {
    struct Row {
        uint32_t code;
        const char* name;
        uint32_t elems, bytes;
        bool decoder, kernel;
    };
    const Row rows[] = {
        {0, "F32", 1, 4, true, true},       {1, "F16", 1, 2, true, true},
        {2, "BF16", 1, 2, true, true},      {3, "Q4_0", 32, 18, true, true},
        {4, "Q8_0", 32, 34, true, true},    {5, "Q4_K", 256, 144, true, true},
        {6, "Q5_K", 256, 176, true, true},  {7, "Q6_K", 256, 210, true, true},
        {8, "Q8_K", 256, 290, true, true},  {9, "Q5_0", 32, 22, true, true},
        {10, "Q5_1", 32, 24, true, true},   {11, "Q4_1", 32, 20, true, true},
        {12, "Q2_K", 256, 84, true, true},  {13, "Q3_K", 256, 110, true, true},
        {14, "IQ4_NL", 32, 18, true, true}, {15, "IQ4_XS", 256, 136, true, true},
    };
    // Ties the list to the library's own count: a type added there without a row here stops the
    // test before the loop.
    ASSERT_EQ(std::size(rows), size_t(qor::kDTypeCount));
    for (const Row& r : rows) {
        const qor::TensorTypeInfo* t = tensorType(r.code);
        ASSERT_NE(t, nullptr) << r.name;
        EXPECT_EQ(uint32_t(t->type), r.code);
        EXPECT_STREQ(t->name, r.name);
        EXPECT_EQ(t->blockElems, r.elems) << r.name;
        EXPECT_EQ(t->blockBytes, r.bytes) << r.name;
        EXPECT_EQ(t->decodeRow != nullptr, r.decoder) << r.name;
        EXPECT_EQ(t->hasKernel, r.kernel) << r.name;
        // Pointer equality: the name must lead to the same entry that the code gave, not to an
        // equal copy.
        EXPECT_EQ(qor::tensorTypeByName(r.name), t);
        EXPECT_STREQ(qor::dtypeName(r.code), r.name);
    }
    // 16 is the first code past the table. 0x10000 would turn into 0, and so pass as F32, if it
    // were cut to 16 bits on the way.
    for (uint32_t code : {16u, 17u, 255u, 65535u, 0x10000u}) {
        EXPECT_EQ(tensorType(code), nullptr) << code;
        EXPECT_STREQ(qor::dtypeName(code), "?");
    }
    EXPECT_EQ(qor::tensorTypeByName("q4_k"), nullptr);
    EXPECT_EQ(qor::tensorTypeByName(""), nullptr);
    EXPECT_EQ(qor::tensorTypeByName(nullptr), nullptr);
}

TEST(TensorType, RowAndTensorSizes) {
    const qor::TensorTypeInfo& q4k = *tensorType(DType::Q4_K);
    uint64_t bytes = 0;
    // 512 elements are 2 blocks of 256, so 2 * 144 = 288 bytes. 300 is no whole number of blocks:
    // the exact form refuses it, the padded form rounds up to 2 blocks and the whole form rounds
    // down to 1.
    EXPECT_TRUE(q4k.exactRowBytes(512, &bytes));
    EXPECT_EQ(bytes, 288u);
    EXPECT_FALSE(q4k.exactRowBytes(300, &bytes));
    EXPECT_EQ(q4k.paddedRowBytes(300), 288u);
    EXPECT_EQ(q4k.wholeRowBytes(300), 144u);
    EXPECT_EQ(q4k.paddedRowBytes(0), 0u);
    EXPECT_FALSE(q4k.bytesOfBlocks(uint64_t(1) << 60, &bytes));  // overflows

    struct Case {
        uint32_t code;
        std::vector<uint64_t> shape;
        bool ok;
        uint64_t bytes;
    };
    // For code 3, 64 * 2 elements make 4 blocks of 32. In the last row 2^62 * 4 is 2^64, which
    // wraps to 0 in 64 bits and, unchecked, would look like an empty tensor.
    const Case cases[] = {
        {0, {3, 5}, true, 60},
        {1, {7}, true, 14},
        {3, {64, 2}, true, 4 * 18},
        {8, {256, 1, 2}, true, 580},
        {5, {255, 1}, false, 0},                // not a whole super-block
        {5, {0, 1}, true, 0},                   // empty
        {0, {}, false, 0},                      // no dimension
        {0, {1, 1, 1, 1, 1}, false, 0},         // five dimensions
        {16, {32}, false, 0},                   // no type
        {0, {uint64_t(1) << 62, 4}, false, 0},  // product overflows
    };
    for (const Case& c : cases) {
        uint64_t got = 0;
        EXPECT_EQ(qor::tensorBytes(c.code, c.shape.data(), uint16_t(c.shape.size()), &got), c.ok)
            << c.code << " ndim " << c.shape.size();
        if (c.ok) {
            EXPECT_EQ(got, c.bytes);
        }
    }
}

// The dense decoders give the stored values exactly.
TEST(TensorType, DenseDecoders) {
    const float f[3] = {1.5f, -2.25f, 65504.0f};
    const uint16_t h[3] = {0x3E00, 0xC080, 0x7BFF};  // 1.5, -2.25, 65504 in half precision
    // A bfloat16 is the upper half of a float and keeps 7 mantissa bits: 0x477F is (1 + 127/128) *
    // 2^15 = 65280, so the 65504 used above does not fit exactly.
    const uint16_t b[3] = {0x3FC0, 0xC010, 0x477F};  // 1.5, -2.25, 65280 in bfloat16
    float out[3];
    tensorType(DType::F32)->decodeRow(f, out, 3);
    EXPECT_EQ(0, std::memcmp(out, f, sizeof f));
    tensorType(DType::F16)->decodeRow(h, out, 3);
    EXPECT_EQ(out[0], 1.5f);
    EXPECT_EQ(out[1], -2.25f);
    EXPECT_EQ(out[2], 65504.0f);
    tensorType(DType::BF16)->decodeRow(b, out, 3);
    EXPECT_EQ(out[0], 1.5f);
    EXPECT_EQ(out[1], -2.25f);
    EXPECT_EQ(out[2], 65280.0f);
}
