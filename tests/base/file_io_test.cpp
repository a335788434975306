#include "qor/base/file_io.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace {

void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ReadWholeFile, EveryByteOrNothing) {
    qel::testing::TempDir dir;
    const std::string big(200000, '\0');
    put(dir.file("big"), big + "end");
    put(dir.file("empty"), "");

    std::vector<uint8_t> bytes;
    ASSERT_TRUE(qor::readWholeFile(dir.file("big"), bytes));
    EXPECT_EQ(bytes.size(), big.size() + 3);
    EXPECT_EQ(bytes.back(), 'd');
    std::string text = "stale";
    ASSERT_TRUE(qor::readWholeFile(dir.file("empty"), text));
    EXPECT_TRUE(text.empty());

    struct Refused {
        std::string path;
        uint64_t maxBytes;
    } cases[] = {
        {dir.path(), UINT64_MAX},                 // a directory
        {dir.file("missing"), UINT64_MAX},        // nothing there
        {"/dev/zero", UINT64_MAX},                // no regular file: would never end
        {dir.file("big"), uint64_t(big.size())},  // larger than allowed
    };
    for (const Refused& c : cases) {
        bytes.assign(3, 1);
        EXPECT_FALSE(qor::readWholeFile(c.path, bytes, c.maxBytes)) << c.path;
        EXPECT_TRUE(bytes.empty()) << c.path;
    }
}

}  // namespace
