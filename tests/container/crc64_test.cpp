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
        {kF32, {4}, 1, true, 16},
        {kF16, {3, 5}, 2, true, 30},
        {kBF16, {2, 2, 2, 2}, 4, true, 32},
        {kQ40, {64, 3}, 2, true, 2 * 3 * 18},
        {kQ4K, {512, 2}, 2, true, 2 * 2 * 144},
        {kQ6K, {256}, 1, true, 210},
        {kQ8K, {256, 1}, 2, true, 290},
        {kQ51, {32}, 1, true, 24},
        {kQ4K, {100, 2}, 2, false, 0},         // row is not a whole number of blocks
        {kF32, {1ull << 62, 8}, 2, false, 0},  // element count overflows
        {11, {4}, 1, false, 0},                // unknown type
        {kF32, {4}, 0, false, 0},              // bad rank
    };
    for (const Row& r : rows) {
        uint64_t bytes = 0;
        EXPECT_EQ(expectedTensorBytes(r.dtype, r.shape, r.ndim, &bytes), r.ok) << r.dtype;
        if (r.ok) {
            EXPECT_EQ(bytes, r.bytes) << r.dtype;
        }
    }
}

}  // namespace
