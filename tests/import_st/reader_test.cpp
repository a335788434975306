// The safetensors reader: every refusal with its code and message, the accepted edge cases,
// the name-sorted table and lookups, and the life of the mapping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "qor/import/safetensors.h"
#include "st_file.h"
#include "temp_dir.h"

namespace {

using qor::SafetensorsImporter;
using qor::StatusCode;
using sttest::Bytes;

// One malformed file with the exact status it must produce. The label becomes part of the test
// name.
struct Refusal {
    const char* label;
    std::string header;
    // Bytes really written after the header. This is independent of the offsets in the header, so
    // a row can announce more than exists: "past-data" claims 8 and writes 7.
    size_t dataBytes;
    StatusCode code;
    std::string message;
};

// googletest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Refusal. Without it a failure would print the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.label;
}

// One tensor member "t" with the given dtype, shape and offsets texts.
std::string one(const std::string& dtype, const std::string& shape, const std::string& offsets) {
    // The three texts go in verbatim, so callers supply the JSON quotes themselves. That is how a
    // row can pass a number as dtype or an object as shape.
    return "{\"t\":{\"dtype\":" + dtype + ",\"shape\":" + shape + ",\"data_offsets\":" + offsets +
           "}}";
}

const StatusCode C = StatusCode::Corrupted;
const StatusCode U = StatusCode::Unsupported;

// The expected K size rounds each row up to whole 256-element blocks: [10,300] needs 2 blocks per
// row, so 10 * 2 * 144 = 2880 bytes. The overflow rows hit 2^64 at different steps: 2^62 * 4
// elements, 2^32 * 2^32 elements, 2^62 elements of 4 bytes, 2^32 * 2^32 blocks, and 2^60 blocks of
// 144 bytes, which is 9 * 2^64. Each would wrap to 0 and agree with the range [0,0], so every
// multiplication needs its own check.
std::vector<Refusal> refusals() {
    return {
        {"empty-header", "", 0, C, "safetensors: header JSON"},
        {"trailing-byte", "{}  x", 0, C, "safetensors: header JSON"},
        {"bad-json", "{\"t\":", 0, C, "safetensors: header JSON"},
        {"array", "[]", 0, C, "safetensors: header not an object"},
        {"value-not-object", "{\"t\":5}", 0, C, "safetensors: bad tensor entry 't'"},
        {"no-offsets", "{\"t\":{\"dtype\":\"F32\",\"shape\":[]}}", 4, C,
         "safetensors: bad tensor entry 't'"},
        {"no-dtype", "{\"t\":{\"shape\":[],\"data_offsets\":[0,4]}}", 4, C,
         "safetensors: bad tensor entry 't'"},
        {"dtype-number", one("1", "[]", "[0,4]"), 4, C, "safetensors: bad tensor entry 't'"},
        {"shape-object", one("\"F32\"", "{}", "[0,4]"), 4, C, "safetensors: bad tensor entry 't'"},
        {"three-offsets", one("\"F32\"", "[]", "[0,4,4]"), 4, C,
         "safetensors: bad tensor entry 't'"},
        {"metadata-typo", "{\"__metadata_\":{}}", 0, C,
         "safetensors: bad tensor entry '__metadata_'"},
        {"F64", one("\"F64\"", "[1]", "[0,8]"), 8, U, "safetensors: unsupported dtype 'F64'"},
        {"I64", one("\"I64\"", "[1]", "[0,8]"), 8, U, "safetensors: unsupported dtype 'I64'"},
        {"U8", one("\"U8\"", "[1]", "[0,1]"), 1, U, "safetensors: unsupported dtype 'U8'"},
        {"BOOL", one("\"BOOL\"", "[1]", "[0,1]"), 1, U, "safetensors: unsupported dtype 'BOOL'"},
        {"lower-case", one("\"f32\"", "[1]", "[0,4]"), 4, U,
         "safetensors: unsupported dtype 'f32'"},
        {"five-dims", one("\"F32\"", "[1,1,1,1,1]", "[0,4]"), 4, C, "safetensors: ndim > 4"},
        {"fraction-dim", one("\"F32\"", "[3.5]", "[0,14]"), 14, C, "safetensors: bad shape"},
        {"negative-dim", one("\"F32\"", "[-1]", "[0,0]"), 0, C, "safetensors: bad shape"},
        {"string-dim", one("\"F32\"", "[\"3\"]", "[0,12]"), 12, C, "safetensors: bad shape"},
        {"dim-2^63", one("\"F32\"", "[9223372036854775808]", "[0,0]"), 0, C,
         "safetensors: bad shape"},
        {"reversed-offsets", one("\"F32\"", "[2]", "[16,8]"), 16, C, "safetensors: bad offsets"},
        {"negative-offset", one("\"F32\"", "[0]", "[-1,-1]"), 0, C, "safetensors: bad offsets"},
        {"fraction-offset", one("\"F32\"", "[1]", "[0.5,4.5]"), 8, C, "safetensors: bad offsets"},
        {"huge-offset", one("\"F32\"", "[1]", "[0,1e30]"), 4, C, "safetensors: bad offsets"},
        {"past-data", one("\"F32\"", "[2]", "[0,8]"), 7, C, "safetensors: offset out of range 't'"},
        {"zero-rows", one("\"Q5_K\"", "[4,0]", "[0,0]"), 0, C, "safetensors: zero rows"},
        {"K-scalar", one("\"Q4_K\"", "[]", "[0,144]"), 144, C, "safetensors: zero rows"},
        {"size-mismatch", one("\"F32\"", "[2,2]", "[0,12]"), 12, C,
         "safetensors: size mismatch 't' (expected 16 got 12)"},
        {"K-size-mismatch", one("\"Q4_K\"", "[10,300]", "[0,1440]"), 1440, C,
         "safetensors: size mismatch 't' (expected 2880 got 1440)"},
        // Byte counts that do not fit in 64 bits would wrap around to 0 and match an empty range.
        {"F32-wraps", one("\"F32\"", "[4611686018427387904,4]", "[0,0]"), 0, C,
         "safetensors: shape too large 't'"},
        {"F16-elements-wrap", one("\"F16\"", "[4294967296,4294967296]", "[0,0]"), 0, C,
         "safetensors: shape too large 't'"},
        {"F32-bytes-wrap", one("\"F32\"", "[4611686018427387904]", "[0,0]"), 0, C,
         "safetensors: shape too large 't'"},
        {"K-blocks-wrap", one("\"Q6_K\"", "[4294967296,4294967296,256]", "[0,0]"), 0, C,
         "safetensors: shape too large 't'"},
        {"K-bytes-wrap", one("\"Q4_K\"", "[1152921504606846976,256]", "[0,0]"), 0, C,
         "safetensors: shape too large 't'"},
        // The first failing member ends the open, whatever follows.
        {"second-member",
         "{\"a\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]},\"b\":[]}", 4, C,
         "safetensors: bad tensor entry 'b'"},
    };
}

// Adds nothing to the base class. It exists to give the parameterised suite its name.
class ReaderRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(ReaderRefuses, WithCodeAndMessage) {
    const Refusal& r = GetParam();
    qel::testing::TempDir dir;
    const std::string path = dir.file("x.safetensors");
    // The filler value does not matter, as these refusals depend on the header and on the number
    // of data bytes.
    ASSERT_TRUE(sttest::writeRaw(path, r.header, Bytes(r.dataBytes, 0x5A)));
    SafetensorsImporter st;
    qor::Status s = st.open(path.c_str());
    EXPECT_EQ(s.code(), r.code);
    // Wrapped in a string so that the text is compared and not the pointer.
    EXPECT_EQ(std::string(s.message()), r.message);
    // A failed open leaves nothing behind.
    EXPECT_FALSE(st.valid());
    // Matters most for "second-member": entry 'a' is sound and comes before the failing 'b', yet
    // neither the table nor a lookup may show it afterwards.
    EXPECT_TRUE(st.tensors().empty());
    EXPECT_EQ(st.data(), nullptr);
    EXPECT_EQ(st.findTensor("a"), nullptr);
    // The file must be unmapped on the error path too, or each refused file would leak a mapping.
    EXPECT_FALSE(sttest::isMapped(path));
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderRefuses, ::testing::ValuesIn(refusals()),
                         [](const auto& info) {
                             // googletest allows only letters, digits and underscores in these
                             // names, so "dim-2^63" becomes dim_2_63. Labels must still differ
                             // after the replacement, because duplicate test names are rejected.
                             std::string n = info.param.label;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// Covers the failures that come before any JSON is parsed. One importer goes through all of them,
// so an earlier failure must not disturb the next open.
TEST(Reader, RefusesFilesBeforeTheHeader) {
    qel::testing::TempDir dir;
    SafetensorsImporter st;
    // A null path has its own code, distinct from the IOError of a path that cannot be opened.
    qor::Status s = st.open(nullptr);
    EXPECT_EQ(s.code(), StatusCode::InvalidFormat);
    EXPECT_STREQ(s.message(), "safetensors: null path");

    s = st.open(dir.file("missing.safetensors").c_str());
    EXPECT_EQ(s.code(), StatusCode::IOError);
    EXPECT_STREQ(s.message(), "safetensors: open failed");

    struct Case {
        Bytes file;
        const char* message;
    };
    // One past the largest header length the reader admits, taken from its own constant so that
    // the test follows a change of the bound.
    const uint64_t tooLong = SafetensorsImporter::kMaxHeader + 1;
    Bytes overBound(8), pastFile(8);
    std::memcpy(overBound.data(), &tooLong, 8);
    const uint64_t three = 3;
    std::memcpy(pastFile.data(), &three, 8);
    pastFile.push_back('{');
    pastFile.push_back('}');  // two header bytes where three are announced
    // The first two files cannot hold the eight-byte length field. The other two hold it, but
    // announce a header that is not acceptable.
    for (const Case& c : {Case{Bytes(7, 0), "safetensors: file too small"},
                          Case{Bytes(), "safetensors: file too small"},
                          Case{overBound, "safetensors: bad header length"},
                          Case{pastFile, "safetensors: bad header length"}}) {
        const std::string path = dir.file("short.safetensors");
        ASSERT_TRUE(qel::fixtures::writeFile(path, c.file));
        s = st.open(path.c_str());
        EXPECT_EQ(s.code(), StatusCode::Corrupted);
        EXPECT_STREQ(s.message(), c.message);
        EXPECT_FALSE(st.valid());
        EXPECT_FALSE(sttest::isMapped(path));
    }
}

TEST(Reader, AcceptsTheEdgeCases) {
    qel::testing::TempDir dir;
    const std::string path = dir.file("ok.safetensors");
    // Padded header, metadata of any kind, a scalar, an empty tensor, a whole-number float dim,
    // a partial K super-block and a one-dim K tensor.
    const std::string header =
        "{\"__metadata__\":{\"format\":\"pt\"},"
        "\"scalar\":{\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[0,4]},"
        "\"empty\":{\"dtype\":\"F16\",\"shape\":[2,0],\"data_offsets\":[8,8]},"
        "\"three\":{\"extra\":1,\"dtype\":\"BF16\",\"shape\":[3.0],\"data_offsets\":[4,10],"
        "\"dtype\":\"F64\"},"
        "\"q4\":{\"dtype\":\"Q4_K\",\"shape\":[10,300],\"data_offsets\":[10,2890]},"
        "\"q6\":{\"dtype\":\"Q6_K\",\"shape\":[256],\"data_offsets\":[2890,3100]}}     ";
    // The ranges may come in any order and may even overlap: "empty" sits at [8,8) inside the
    // range [4,10) of "three". The trailing spaces belong to the header length and must be
    // accepted, unlike the stray character in the "trailing-byte" refusal.
    ASSERT_TRUE(sttest::writeRaw(path, header, sttest::seeded(3100, 1)));
    SafetensorsImporter st;
    ASSERT_TRUE(st.open(path.c_str()).ok());
    // Five tensors from six members, because the metadata entry is not counted.
    ASSERT_EQ(st.tensors().size(), 5u);
    EXPECT_EQ(st.dataSize(), 3100u);

    const qor::StTensorInfo* three = st.findTensor("three");
    ASSERT_NE(three, nullptr);
    // The entry names dtype twice, BF16 and later F64, and the first one wins. Taking the last
    // would make the open fail as unsupported.
    EXPECT_EQ(three->dtype, qor::DType::BF16);
    EXPECT_EQ(three->ndim, 1);
    EXPECT_EQ(three->shape[0], 3u);
    // Dimensions past ndim read as zero.
    EXPECT_EQ(three->shape[1], 0u);
    EXPECT_EQ(three->dataBegin, 4u);
    EXPECT_EQ(three->dataEnd, 10u);
    // Three elements of two bytes, equal to the range 10 - 4.
    EXPECT_EQ(three->size, 6u);

    const qor::StTensorInfo* q4 = st.findTensor("q4");
    ASSERT_NE(q4, nullptr);
    // 300 elements need two blocks of 256, the second only partly used: 10 rows * 2 * 144 = 2880.
    EXPECT_EQ(q4->size, 2880u);
    EXPECT_EQ(q4->quant.quantType, 5);
    EXPECT_EQ(q4->quant.blockSize, 256);
    EXPECT_EQ(q4->quant.bytesPerBlock, 144u);
    EXPECT_EQ(q4->quant.scaleOffset, 4u);
    EXPECT_EQ(q4->quant.zeroOffset, 2u);
    const qor::StTensorInfo* q6 = st.findTensor("q6");
    ASSERT_NE(q6, nullptr);
    // A single dimension counts as one row, here of exactly one 256-element block with 210 bytes.
    EXPECT_EQ(q6->size, 210u);
    EXPECT_EQ(q6->quant.scaleOffset, 192u);
    EXPECT_EQ(q6->quant.zeroOffset, 208u);
    EXPECT_EQ(st.findTensor("scalar")->ndim, 0);
    // An empty tensor is a valid entry with size 0, so a zero size must not be read as "not
    // found".
    EXPECT_EQ(st.findTensor("empty")->size, 0u);
    EXPECT_EQ(st.findTensor("__metadata__"), nullptr);

    // Metadata is skipped whatever its JSON type. Reusing the importer also shows that the five
    // tensors of the previous file are gone after each open.
    for (const char* md : {"\"text\"", "12", "[1,2]", "null"}) {
        ASSERT_TRUE(sttest::writeRaw(path, std::string("{\"__metadata__\":") + md + "}", {}));
        EXPECT_TRUE(st.open(path.c_str()).ok()) << md;
        EXPECT_TRUE(st.tensors().empty());
    }
}

TEST(Reader, SortsByNameAndFinds) {
    qel::testing::TempDir dir;
    const std::string path = dir.file("s.safetensors");
    const Bytes four(4, 1);
    // A byte above 0x7F sorts after ASCII; a prefix before the longer name.
    ASSERT_TRUE(sttest::write(path, {{"b", "F32", {1}, four},
                                     {"ab", "F32", {1}, four},
                                     {"\xC3\xA9", "F32", {1}, four},
                                     {"a", "F32", {1}, four},
                                     {"B", "F32", {1}, four}}));
    SafetensorsImporter st;
    // A lookup before any open gives null and must not touch a missing table.
    EXPECT_EQ(st.findTensor("a"), nullptr) << "closed";
    ASSERT_TRUE(st.open(path.c_str()).ok());
    std::vector<std::string> names;
    for (const qor::StTensorInfo& t : st.tensors()) names.push_back(t.name);
    // The order is by unsigned byte: 'B' is 0x42, 'a' is 0x61 and the last name starts with 0xC3.
    // Comparing signed chars would move that one to the front, and a lookup relying on another
    // order could miss names.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
    ASSERT_NE(st.findTensor("a"), nullptr);
    EXPECT_EQ(st.findTensor("a")->name, "a");
    // Sorting moves the entries but not their offsets: "ab" was written second, after four bytes
    // of "b".
    EXPECT_EQ(st.findTensor("ab")->dataBegin, 4u);
    // A name that merely extends an existing one is not a match.
    EXPECT_EQ(st.findTensor("abc"), nullptr);
    EXPECT_EQ(st.findTensor(""), nullptr);
    st.close();
    EXPECT_EQ(st.findTensor("a"), nullptr);
    st.close();  // harmless twice
}

// Both members stay in the table, which therefore has three entries. The lookup must return the
// one that came first in the file, so equal names may not change places when sorting.
TEST(Reader, DuplicateNamesFindTheFirstMember) {
    qel::testing::TempDir dir;
    const std::string path = dir.file("d.safetensors");
    ASSERT_TRUE(sttest::write(path, {{"x", "F32", {1}, Bytes(4, 1)},
                                     {"w", "F32", {1}, Bytes(4, 2)},
                                     {"x", "F32", {2}, Bytes(8, 3)}}));
    SafetensorsImporter st;
    ASSERT_TRUE(st.open(path.c_str()).ok());
    ASSERT_EQ(st.tensors().size(), 3u);
    // The first "x" starts at 0. The second would start at 8, behind the two four-byte tensors.
    EXPECT_EQ(st.findTensor("x")->dataBegin, 0u);
}

TEST(Reader, Dump) {
    qel::testing::TempDir dir;
    const std::string path = dir.file("p.safetensors");
    ASSERT_TRUE(sttest::write(path, {{"w", "F16", {2, 3}, Bytes(12, 0)}}));
    SafetensorsImporter st;
    ASSERT_TRUE(st.open(path.c_str()).ok());
    ::testing::internal::CaptureStdout();
    // Only the dump runs between starting and reading the capture, so the comparison covers its
    // complete output. The dtype is printed as a number, and the offsets as a half-open range.
    st.dump();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "safetensors: 1 tensors, data 12 bytes\n"
              "  w                                        dtype=1 ndim=2 shape=[2,3] off=[0,12) "
              "size=12\n");
    // An empty object is a valid file, and its dump is the summary line alone.
    ASSERT_TRUE(sttest::writeRaw(path, "{}", {}));
    ASSERT_TRUE(st.open(path.c_str()).ok());
    ::testing::internal::CaptureStdout();
    st.dump();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "safetensors: 0 tensors, data 0 bytes\n");
}

// One importer holds at most one file. Opening another has to unmap the first, or pointers and
// memory of the old file would stay around unnoticed.
TEST(Reader, ReopenReleasesTheFirstMapping) {
    qel::testing::TempDir dir;
    const std::string a = dir.file("a.safetensors"), b = dir.file("b.safetensors");
    ASSERT_TRUE(sttest::write(a, {{"x", "F32", {1}, Bytes(4, 1)}}));
    ASSERT_TRUE(sttest::write(b, {{"y", "F32", {1}, Bytes(4, 2)}}));
    SafetensorsImporter st;
    ASSERT_TRUE(st.open(a.c_str()).ok());
    EXPECT_TRUE(sttest::isMapped(a));
    ASSERT_TRUE(st.open(b.c_str()).ok());
    EXPECT_FALSE(sttest::isMapped(a));
    EXPECT_TRUE(sttest::isMapped(b));
    // The old table goes together with the old mapping, so its names can no longer be found.
    EXPECT_EQ(st.findTensor("x"), nullptr);
    EXPECT_NE(st.findTensor("y"), nullptr);
    st.close();
    EXPECT_FALSE(sttest::isMapped(b));
}

// A sparse file of 2.5 GiB: sizes and offsets beyond 32 bits are read and checked in full.
TEST(Reader, FilesAbove2GiB) {
    qel::testing::TempDir dir;
    const std::string path = dir.file("big.safetensors");
    // 5 * 2^29 = 2684354560, above 2^31, so a signed 32-bit size or offset would turn negative.
    const uint64_t big = (5ull << 29);  // 2.5 GiB of data
    // The last tensor takes the final 16 bytes, four F32 values, which puts its start above 2^31
    // as well.
    const uint64_t tail = big - 16;
    const std::string header =
        "{\"head\":{\"dtype\":\"F32\",\"shape\":[4],\"data_offsets\":[0,16]},"
        "\"tail\":{\"dtype\":\"F32\",\"shape\":[4],\"data_offsets\":[" +
        std::to_string(tail) + "," + std::to_string(big) +
        "]},"
        "\"all\":{\"dtype\":\"BF16\",\"shape\":[" +
        std::to_string(big / 2) + "],\"data_offsets\":[0," + std::to_string(big) + "]}}";
    // Writes only the length field and the header. The data section is added by the truncate
    // below.
    ASSERT_TRUE(sttest::writeRaw(path, header, {}));
    // Extends the file to its full length with a hole that reads as zeros, so on file systems with
    // sparse files the test needs hardly any disk space. The 8 is the length field before the
    // header.
    ASSERT_EQ(truncate(path.c_str(), off_t(8 + header.size() + big)), 0);
    SafetensorsImporter st;
    qor::Status s = st.open(path.c_str());
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(st.dataSize(), big);
    EXPECT_EQ(st.findTensor("tail")->dataBegin, tail);
    // big / 2 elements of two bytes give the full section. The range covers "head" and "tail" too,
    // which is accepted.
    EXPECT_EQ(st.findTensor("all")->size, big);
    // Reads through the mapping beyond 2 GiB, so the data is reachable there and not just
    // described by the table.
    EXPECT_EQ(st.data()[tail], 0);

    // One byte short of the last tensor's end.
    ASSERT_EQ(truncate(path.c_str(), off_t(8 + header.size() + big - 1)), 0);
    s = st.open(path.c_str());
    // Both "tail" and "all" now end past the data. The message names "tail" because members are
    // checked in header order and the first failure ends the open.
    EXPECT_STREQ(s.message(), "safetensors: offset out of range 'tail'");
}

}  // namespace
