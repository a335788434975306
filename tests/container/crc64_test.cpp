#include <gtest/gtest.h>

#include "qor/container/qel2_format.h"

namespace {

using qor::qel2::crc64;
using qor::qel2::crc64Update;

TEST(Crc64, CheckValues) {
    EXPECT_EQ(crc64("abc", 3), 0x4E585630ADB2B002ull);
    EXPECT_EQ(crc64("123456789", 9), 0x4DB9A9F87EC10C59ull);
    EXPECT_EQ(crc64("", 0), 0ull);
}

TEST(Crc64, UpdateContinuesAStream) {
    EXPECT_EQ(crc64Update(crc64("1234", 4), "56789", 5), crc64("123456789", 9));
}

TEST(DTypeTable, ExpectedBytes) {
    using namespace qor::qel2;
    struct Row {
        uint16_t dtype;
        uint64_t shape[4];
        uint16_t ndim;
        bool ok;
        uint64_t bytes;
    } rows[] = {
        {uint16_t(qor::DType::F32), {4}, 1, true, 16},
        {uint16_t(qor::DType::F16), {3, 5}, 2, true, 30},
        {uint16_t(qor::DType::BF16), {2, 2, 2, 2}, 4, true, 32},
        {uint16_t(qor::DType::Q4_0), {64, 3}, 2, true, 2 * 3 * 18},
        {uint16_t(qor::DType::Q4_K), {512, 2}, 2, true, 2 * 2 * 144},
        {uint16_t(qor::DType::Q6_K), {256}, 1, true, 210},
        {uint16_t(qor::DType::Q8_K), {256, 1}, 2, true, 290},
        {uint16_t(qor::DType::Q5_1), {32}, 1, true, 24},
        {uint16_t(qor::DType::Q4_K), {100, 2}, 2, false, 0},  // row is not a whole number of blocks
        {uint16_t(qor::DType::F32), {1ull << 62, 8}, 2, false, 0},  // element count overflows
        {11, {4}, 1, false, 0},                                     // unknown type
        {uint16_t(qor::DType::F32), {4}, 0, false, 0},              // bad rank
    };
    for (const Row& r : rows) {
        uint64_t bytes = 0;
        EXPECT_EQ(qor::tensorBytes(r.dtype, r.shape, r.ndim, &bytes), r.ok) << r.dtype;
        if (r.ok) {
            EXPECT_EQ(bytes, r.bytes) << r.dtype;
        }
    }
}

}  // namespace
