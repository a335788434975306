// The checkpoint reader's zip stage: end records near and far, ZIP64 records and extra fields,
// compressed entries, ranges past the end, and the one folder the entries lie below.
#include <gtest/gtest.h>

#include <functional>

#include "pt_file.h"
#include "qor/import/pytorch.h"
#include "st_file.h"
#include "temp_dir.h"

namespace {

using pttest::Bytes;
using pttest::Entry;
using pttest::Pickle;
using pttest::Zip;
using qor::StatusCode;

// A valid pickle in its own right (PROTO 2, empty dict, STOP), so an archive with this as its
// second pickle is refused for having two and not for a damaged one.
Bytes emptyDict() {
    return Pickle().op(0x80).op(2).op('}').op('.').b;
}

// A checkpoint of one F32 tensor "w" of shape [2, 3] over the six floats 0..5.
std::vector<Entry> oneTensor(const std::string& folder = "archive/") {
    // The order of the entries is fixed: cases below damage them by index, with 0 the pickle, 1
    // the storage and 2 the version file. The folder must end in a slash, or be empty for entries
    // at the top level.
    Bytes data(24);
    for (int i = 0; i < 6; ++i) {
        const float f = float(i);
        std::memcpy(data.data() + 4 * i, &f, 4);
    }
    Pickle p;
    // The storage holds 6 elements starting at offset 0. Strides count elements, so {3, 1} means a
    // row is 3 floats long and the tensor is contiguous.
    p.begin().str("w").tensor("FloatStorage", "0", 6, 0, {2, 3}, {3, 1}).end();
    return {
        {folder + "data.pkl", p.b}, {folder + "data/0", data}, {folder + "version", {'3', '\n'}}};
}

struct Case {
    const char* label;
    // A function, so that each archive is built when its test runs and the table itself stays
    // small.
    std::function<Bytes()> file;
    StatusCode code;  // Ok: the archive opens
    const char* message;
};

std::vector<Case> cases() {
    const StatusCode C = StatusCode::Corrupted, U = StatusCode::Unsupported, Ok = StatusCode::Ok;
    return {
        {"empty file", [] { return Bytes(); }, StatusCode::IOError, "torch: stat failed"},
        {"21 bytes", [] { return Bytes(21, 0); }, C, "torch: file too small"},
        {"only an end record", [] { return pttest::zip({}).bytes; }, StatusCode::InvalidFormat,
         "torch: no data.pkl"},
        {"longest comment",
         [] {
             // 65535 is the most a 16-bit comment length can say. The end record, 22 bytes long,
             // then starts 65557 bytes before the end of the file, the furthest place the search
             // has to reach.
             return pttest::zip(oneTensor(), {std::string(65535, 'c'), false}).bytes;
         },
         Ok, ""},
        {"end record too far from the end",
         [] {
             Bytes b = pttest::zip(oneTensor()).bytes;
             // The added bytes put the record's start 65558 bytes from the end, one further than
             // the longest comment allows.
             b.insert(b.end(), 65536, 0);
             return b;
         },
         C, "torch: no EOCD"},
        {"a signature inside the comment is skipped",
         [] {
             // A search from the end meets this signature before the real one. The 30 letters
             // leave room for a whole 22-byte record, so it has to be rejected by its contents:
             // the comment length read there is 0x7979 = 31097, far more than the bytes that
             // follow.
             std::string comment = "xxPK\x05\x06";
             comment += std::string(30, 'y');
             return pttest::zip(oneTensor(), {comment, false}).bytes;
         },
         Ok, ""},
        {"unused deflated entry",
         [] {
             std::vector<Entry> e = oneTensor();
             // No tensor refers to this entry, yet its method 8 is enough to refuse the archive.
             e.push_back({"archive/extra", Bytes(4, 1), 8});
             return pttest::zip(e).bytes;
         },
         U,
         "torch: zip entry uses compression (deflate); only STORED checkpoints (torch.save "
         "default) are supported"},
        {"other method",
         [] {
             std::vector<Entry> e = oneTensor();
             // Any method other than stored gets the same message, whose text mentions deflate;
             // here it is the storage entry with method 12.
             e[1].method = 12;
             return pttest::zip(e).bytes;
         },
         U,
         "torch: zip entry uses compression (deflate); only STORED checkpoints (torch.save "
         "default) are supported"},
        {"payload ends at the end of the file",
         [] {
             Zip z = pttest::zip(oneTensor());
             // A local header has 30 fixed bytes followed by the name, here 15 characters, and
             // this entry has no extra field.
             const uint64_t dataAt = z.local[2] + 30 + 15;  // "archive/version"
             // Offset 20 of a directory header is the compressed size. The enlarged payload runs
             // over the directory and the end record, which is accepted because the bound is the
             // end of the file.
             pttest::set32(z.bytes, z.central[2] + 20, z.bytes.size() - dataAt);
             return z.bytes;
         },
         Ok, ""},
        {"payload one byte past the end",
         [] {
             Zip z = pttest::zip(oneTensor());
             const uint64_t dataAt = z.local[2] + 30 + 15;
             pttest::set32(z.bytes, z.central[2] + 20, z.bytes.size() - dataAt + 1);
             return z.bytes;
         },
         C, "torch: zip payload out of range"},
        {"data offset follows the local header",
         [] {
             std::vector<Entry> e = oneTensor();
             // The padding is recorded only in the local headers, while the directory says there
             // is none. A reader that computed data offsets from the directory's lengths would
             // land 17 or 40 bytes too early.
             e[0].localExtra = 17;
             e[1].localExtra = 40;
             return pttest::zip(e).bytes;
         },
         Ok, ""},
        {"bad local header",
         [] {
             Zip z = pttest::zip(oneTensor());
             pttest::set32(z.bytes, z.local[1], 0);
             return z.bytes;
         },
         C, "torch: bad local header"},
        {"central directory past the end",
         [] {
             Zip z = pttest::zip(oneTensor());
             // Offset 16 of the end record is where the directory starts. Moved to the end of the
             // file, it leaves no room for the directory's size.
             pttest::set32(z.bytes, z.eocd + 16, z.bytes.size());
             return z.bytes;
         },
         C, "torch: bad central directory"},
        {"more entries than the directory holds",
         [] {
             Zip z = pttest::zip(oneTensor());
             // Offset 10 is the total entry count. A directory header takes at least 46 bytes, so
             // 65535 of them would need over 3 million bytes.
             pttest::set16(z.bytes, z.eocd + 10, 0xFFFF);
             return z.bytes;
         },
         C, "torch: bad central directory"},
        {"bad entry signature",
         [] {
             Zip z = pttest::zip(oneTensor());
             pttest::set32(z.bytes, z.central[1], 0);
             return z.bytes;
         },
         C, "torch: bad central directory entry"},
        {"name past the directory",
         [] {
             Zip z = pttest::zip(oneTensor());
             // Offset 28 is the name length; 65535 runs past the end of the directory.
             pttest::set16(z.bytes, z.central[2] + 28, 0xFFFF);
             return z.bytes;
         },
         C, "torch: bad central directory entry"},
        {"ZIP64 records and extra fields",
         [] {
             return pttest::zip(oneTensor(), {"", true}).bytes;
         },
         Ok, ""},
        {"ZIP64 sizes without their extra field",
         [] {
             Zip z = pttest::zip(oneTensor(), {"", true});
             // The 28 bytes are moved from the extra length to the comment length, so the header's
             // total size is unchanged and the next entry is still found. The sizes remain
             // 0xFFFFFFFF with nothing to resolve them.
             pttest::set16(z.bytes, z.central[0] + 32, 28);  // the extra becomes a comment
             pttest::set16(z.bytes, z.central[0] + 30, 0);
             return z.bytes;
         },
         C, "torch: bad ZIP64 extra field"},
        {"bad ZIP64 end record",
         [] {
             Zip z = pttest::zip(oneTensor(), {"", true});
             // Steps back over the 20-byte locator and the 56-byte ZIP64 end record to clear that
             // record's signature.
             pttest::set32(z.bytes, z.eocd - 20 - 56, 0);
             return z.bytes;
         },
         C, "torch: bad ZIP64 end record"},
        {"no folder", [] { return pttest::zip(oneTensor("")).bytes; }, Ok, ""},
        {"the stem as folder", [] { return pttest::zip(oneTensor("pytorch_model/")).bytes; }, Ok,
         ""},
        {"two folders deep", [] { return pttest::zip(oneTensor("a/b/")).bytes; },
         StatusCode::InvalidFormat, "torch: no data.pkl"},
        {"two pickles",
         [] {
             std::vector<Entry> e = oneTensor();
             e.push_back({"other/data.pkl", emptyDict()});
             return pttest::zip(e).bytes;
         },
         U, "torch: more than one data.pkl (archive/data.pkl, other/data.pkl)"},
        {"storage outside the folder",
         [] {
             std::vector<Entry> e = oneTensor();
             // The pickle is still in archive/, and storages are looked up below the pickle's
             // folder, so an entry of the right name at the top level does not count.
             e[1].name = "data/0";
             return pttest::zip(e).bytes;
         },
         C, "torch: missing storage entry 'archive/data/0'"},
    };
}

class ZipStage : public ::testing::TestWithParam<Case> {};

TEST_P(ZipStage, OpensOrRefuses) {
    const Case& c = GetParam();
    qel::testing::TempDir dir;
    const std::string path = dir.file("ck.pt");
    ASSERT_TRUE(qel::fixtures::writeFile(path, c.file()));
    qor::PyTorchImporter r;
    qor::Status s = r.open(path.c_str());
    EXPECT_EQ(s.code(), c.code) << s.message();
    // For archives that open, the expected message is the empty string.
    EXPECT_EQ(std::string(s.message()), c.message);
    if (c.code != StatusCode::Ok) {
        // A refused file must leave nothing behind: no tensors, and no mapping of the file.
        EXPECT_FALSE(r.isOpen());
        EXPECT_TRUE(r.tensors().empty());
        EXPECT_FALSE(sttest::isMapped(path));
        return;
    }
    // Every archive that opens holds the same tensor.
    ASSERT_EQ(r.tensors().size(), 1u);
    const qor::PtTensorInfo* w = r.findTensor("w");
    ASSERT_NE(w, nullptr);
    float got[6];
    // Copied out and not read through a float pointer, because the data lies wherever the archive
    // puts it and may not be aligned.
    std::memcpy(got, r.tensorData(*w), sizeof got);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], float(i));
}

INSTANTIATE_TEST_SUITE_P(Table, ZipStage, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string n = info.param.label;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST(ZipReader, Lifecycle) {
    qel::testing::TempDir dir;
    qor::PyTorchImporter r;
    // Looking up a tensor before any open is allowed and finds nothing.
    EXPECT_EQ(r.findTensor("w"), nullptr);
    EXPECT_STREQ(r.open(nullptr).message(), "torch: null path");
    qor::Status s = r.open(dir.file("missing.pt").c_str());
    EXPECT_EQ(s.code(), StatusCode::IOError);
    // A missing file fails at opening, with a different message from the empty file in the table,
    // which opens but is refused at the next step.
    EXPECT_STREQ(s.message(), "torch: open failed");

    const std::string a = dir.file("a.pt"), b = dir.file("b.pt");
    ASSERT_TRUE(qel::fixtures::writeFile(a, pttest::zip(oneTensor()).bytes));
    ASSERT_TRUE(qel::fixtures::writeFile(b, pttest::zip(oneTensor("b/")).bytes));
    ASSERT_TRUE(r.open(a.c_str()).ok());
    EXPECT_EQ(r.prefix(), "archive/");
    EXPECT_TRUE(sttest::isMapped(a));
    // A second open releases the first file before anything else.
    ASSERT_TRUE(r.open(b.c_str()).ok());
    EXPECT_FALSE(sttest::isMapped(a));
    // The prefix follows the file now open, with its slash.
    EXPECT_EQ(r.prefix(), "b/");
    r.close();
    // Closing twice must do no harm; after it the reader answers lookups as it did before the
    // first open.
    r.close();
    EXPECT_FALSE(sttest::isMapped(b));
    EXPECT_EQ(r.findTensor("w"), nullptr);
}

}  // namespace
