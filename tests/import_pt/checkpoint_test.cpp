// The tensor table: extents, strides, offsets and storage ranges of crafted state dicts, and
// real torch.save checkpoints (a module's state dict with views of one storage, a tied
// tensor, half and bfloat16 tensors, a scalar) read through the weight source.
#include <gtest/gtest.h>

#include <filesystem>

#include "pt_file.h"
#include "qor/import/pytorch.h"
#include "qor/kernels/quant/quant.h"
#include "temp_dir.h"

namespace {

using pttest::Bytes;
using pttest::Pickle;
using qor::StatusCode;

// One state dict to build and the exact outcome of opening it: a single tensor "w" over the
// storage with key "0". The storage's real byte length is stated apart from the shape, so a row
// can describe a tensor that its storage cannot hold.
struct Crafted {
    const char* label;
    std::string storage;  // class
    // Counted in elements of the storage's type, as the strides are; the table reports bytes.
    int64_t offset;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;  // empty: row-major
    size_t storageBytes;
    StatusCode code;
    const char* message;
};

// Rows sit on both sides of each limit. The half tensor at offset 1 ends at 2 * (1 + 6) = 14
// bytes, so 14 bytes open and 13 are refused. A stride is free where it is never stepped: 7 on an
// extent of one, or 5 and 5 where an extent is zero. The "elements overflow" row also has strides
// that are not row-major, so its message requires the size to be judged before the strides.
std::vector<Crafted> crafted() {
    const StatusCode C = StatusCode::Corrupted, U = StatusCode::Unsupported, Ok = StatusCode::Ok;
    // 2^30, chosen so that each overflow row breaks a different step in 64 bits. Four extents give
    // 2^120 elements. big * big * 4 is 2^62 elements, which fits, but times 4 bytes is 2^64 and
    // would wrap to 0; an offset of 2^62 wraps the same way. In the range row the offset is 2^64 -
    // 4 bytes and the size 2^62: each fits, and only their sum wraps.
    const int64_t big = int64_t(1) << 30;
    return {
        {"matrix", "FloatStorage", 0, {2, 3}, {}, 24, Ok, ""},
        {"half at an offset", "HalfStorage", 1, {2, 3}, {}, 14, Ok, ""},
        {"half one byte short",
         "HalfStorage",
         1,
         {2, 3},
         {},
         13,
         C,
         "torch: tensor 'w' exceeds its storage 'archive/data/0'"},
        {"scalar", "BFloat16Storage", 0, {}, {}, 2, Ok, ""},
        {"extent one, any stride", "FloatStorage", 0, {1, 3}, {7, 1}, 12, Ok, ""},
        {"empty, any stride", "FloatStorage", 0, {0, 3}, {5, 5}, 0, Ok, ""},
        {"transposed strides",
         "FloatStorage",
         0,
         {2, 3},
         {1, 2},
         24,
         U,
         "torch: tensor 'w' is not contiguous; only row-major tensors are supported"},
        {"stride count",
         "FloatStorage",
         0,
         {2, 3},
         {3},
         24,
         U,
         "torch: tensor 'w' is not contiguous; only row-major tensors are supported"},
        {"negative extent",
         "FloatStorage",
         0,
         {-1, 3},
         {3, 1},
         24,
         C,
         "torch: tensor 'w' has a negative or bad extent"},
        {"negative offset",
         "FloatStorage",
         -1,
         {2},
         {},
         24,
         C,
         "torch: tensor 'w' has a negative storage offset"},
        {"offset past the storage",
         "FloatStorage",
         1,
         {2, 3},
         {},
         24,
         C,
         "torch: tensor 'w' exceeds its storage 'archive/data/0'"},
        {"elements overflow",
         "FloatStorage",
         0,
         {big, big, big, big},
         {0, 0, 0, 1},
         24,
         C,
         "torch: tensor 'w' exceeds its storage 'archive/data/0'"},
        {"bytes overflow",
         "FloatStorage",
         0,
         {big, big, 4},
         {},
         24,
         C,
         "torch: tensor 'w' exceeds its storage 'archive/data/0'"},
        {"offset bytes overflow",
         "FloatStorage",
         int64_t(1) << 62,
         {1},
         {},
         24,
         C,
         "torch: tensor 'w' exceeds its storage 'archive/data/0'"},
        {"range overflow",
         "FloatStorage",
         (int64_t(1) << 62) - 1,
         {big, big},
         {},
         24,
         C,
         "torch: tensor 'w' exceeds its storage 'archive/data/0'"},
        {"five dims",
         "FloatStorage",
         0,
         {1, 1, 1, 1, 2},
         {},
         8,
         U,
         "torch: tensor 'w' has 5 dims; at most 4 are supported"},
        {"double",
         "DoubleStorage",
         0,
         {2},
         {},
         16,
         U,
         "torch: unsupported storage dtype 'DoubleStorage'"},
    };
}

class CraftedTensor : public ::testing::TestWithParam<Crafted> {};

// Opens the archive made from the row and compares code and message; a row that opens must also
// report its range in bytes.
TEST_P(CraftedTensor, IsTabledOrRefused) {
    const Crafted& c = GetParam();
    int64_t numel = 1;
    // Stops at INT64_MAX, because signed overflow here would be undefined. For four extents of
    // 2^30 the product goes 2^30, 2^60, then 2^60 exceeds INT64_MAX / 2^30 and the count stays at
    // the maximum. Testing d > 0 first keeps an extent of zero out of the division. An empty shape
    // leaves 1, the scalar's single element.
    for (int64_t d : c.shape) numel = d > 0 && numel > INT64_MAX / d ? INT64_MAX : numel * d;
    Pickle p;
    p.begin()
        .str("w")
        .tensor(c.storage, "0", numel, c.offset, c.shape,
                c.strides.empty() ? pttest::rowMajor(c.shape) : c.strides)
        .end();
    qel::testing::TempDir dir;
    const std::string path = dir.file("ck.pt");
    // The entry's length comes from the row, not from the shape; the key "0" in the pickle leads
    // to archive/data/0.
    ASSERT_TRUE(qel::fixtures::writeFile(
        path, pttest::zip({{"archive/data.pkl", p.b}, {"archive/data/0", Bytes(c.storageBytes, 7)}})
                  .bytes));
    qor::PyTorchImporter r;
    qor::Status s = r.open(path.c_str());
    EXPECT_EQ(s.code(), c.code);
    EXPECT_EQ(std::string(s.message()), c.message);
    if (!s.ok()) return;
    const qor::PtTensorInfo* w = r.findTensor("w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->ndim, c.shape.size());
    // Rows that open use Float, Half or BFloat16 storage, so whatever is not Float has 2 bytes. A
    // row of another width that opens would need its own case here.
    const uint64_t es = c.storage == "FloatStorage" ? 4 : 2;
    EXPECT_EQ(w->numel, uint64_t(numel));
    EXPECT_EQ(w->offset, es * uint64_t(c.offset));
    EXPECT_EQ(w->size, es * uint64_t(numel));
    EXPECT_EQ(w->storageKey, "0");
}

INSTANTIATE_TEST_SUITE_P(Table, CraftedTensor, ::testing::ValuesIn(crafted()),
                         [](const auto& info) {
                             // gtest takes only letters, digits and underscores in these names and
                             // wants them unique, so labels must still differ after the
                             // replacement: "extent one, any stride" becomes
                             // extent_one__any_stride.
                             std::string n = info.param.label;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// Writes the pickle beside a zeroed storage of 24 bytes, room for 6 floats, replacing the file at
// `path`. The write is checked with EXPECT because ASSERT cannot be used in a function that
// returns a value.
qor::Status openPickle(const Bytes& pickle, qor::PyTorchImporter& r, const std::string& path) {
    EXPECT_TRUE(qel::fixtures::writeFile(
        path, pttest::zip({{"archive/data.pkl", pickle}, {"archive/data/0", Bytes(24)}}).bytes));
    return r.open(path.c_str());
}

// One importer opens every pickle in turn, so the test also needs each open to start afresh: an
// empty dict must open after two refusals, and the last table must hold its own four names alone.
TEST(TensorTable, RootsAndValues) {
    qel::testing::TempDir dir;
    const std::string path = dir.file("ck.pt");
    qor::PyTorchImporter r;
    const char* notDict = "torch: pickle root is not a dict";
    // The opcodes are raw: '.' stops with nothing on the stack, 0x80 2 states protocol 2, ']'
    // pushes an empty list and '}' an empty dict.
    EXPECT_STREQ(openPickle({'.'}, r, path).message(), notDict);
    EXPECT_STREQ(openPickle(Pickle().op(0x80).op(2).op(']').op('.').b, r, path).message(), notDict);
    ASSERT_TRUE(openPickle(Pickle().op(0x80).op(2).op('}').op('.').b, r, path).ok());
    EXPECT_TRUE(r.tensors().empty());

    const char* unsafe =
        "torch: state_dict contains a non-tensor python object (rejected for safety)";
    for (const Bytes& value :
         {Pickle().int1(3).b, Pickle().str("x").b, Pickle().op(']').b, Pickle().op('}').b}) {
        Pickle p;
        p.begin().str("w").raw(std::string(value.begin(), value.end())).end();
        qor::Status s = openPickle(p.b, r, path);
        EXPECT_EQ(s.code(), StatusCode::Unsupported);
        EXPECT_STREQ(s.message(), unsafe);
    }

    // Names in byte order, a prefix first.
    Pickle p;
    p.begin();
    // Added out of order. Bytes are compared, not numbers, so layer.10.w comes before layer.2.w.
    for (const char* n : {"layer.2.w", "a.b", "layer.10.w", "a"})
        p.str(n).tensor("FloatStorage", "0", 1, 0, {1}, {1});
    p.end();
    ASSERT_TRUE(openPickle(p.b, r, path).ok());
    std::vector<std::string> names;
    for (const qor::PtTensorInfo& t : r.tensors()) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "a.b", "layer.10.w", "layer.2.w"}));
}

class TorchCheckpoints : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;

    // A fatal failure here keeps the test body from running; without torch these tests fail and
    // are not skipped.
    void SetUp() override {
        qel::testing::ProcessResult r =
            qel::testing::runProcess({QEL_PYTHON, "-c", "import torch"}, {});
        ASSERT_EQ(r.code, 0) << QEL_PYTHON
            " cannot import torch (scripts/setup.sh installs "
            "python3-torch): "
                             << r.err;
    }

    // The ASSERT returns from this helper alone, so after a failed script the calling test still
    // goes on to its own checks.
    void make(const std::vector<std::string>& args) {
        qel::testing::ProcessResult r = pttest::runTorch(args);
        ASSERT_EQ(r.code, 0) << r.err;
    }
};

// Widens the tensor's elements to float. Any type that is neither F32 nor F16 is read as BF16, so
// pass only these three. The elements are copied out with memcpy, which asks no alignment of the
// data.
std::vector<float> floats(const qor::WeightTensor& t) {
    std::vector<float> v;
    const uint8_t* p = static_cast<const uint8_t*>(t.data);
    const uint64_t es = t.dtype == uint16_t(qor::DType::F32) ? 4 : 2;
    for (uint64_t i = 0; i < t.size / es; ++i) {
        if (es == 4) {
            float f;
            std::memcpy(&f, p + 4 * i, 4);
            v.push_back(f);
        } else {
            uint16_t h;
            std::memcpy(&h, p + 2 * i, 2);
            v.push_back(t.dtype == uint16_t(qor::DType::F16) ? qor::quant::f16ToF32(h)
                                                             : qor::quant::bf16ToF32(h));
        }
    }
    return v;
}

// from, from + 1 and so on, n values; the small whole numbers used here are exact in half and
// bfloat16 too, so the results can be compared with ==.
std::vector<float> range(float from, int n) {
    std::vector<float> v;
    for (int i = 0; i < n; ++i) v.push_back(from + float(i));
    return v;
}

TEST_F(TorchCheckpoints, ViewsTiedTensorsAndTypes) {
    const std::string path = dir.file("views.pt");
    make({"views", path});
    qor::PtSource src;
    qor::Status s = src.open(path.c_str());
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(src.reader().prefix(), "views/");

    struct Want {
        const char* name;
        qor::DType dtype;
        std::vector<uint64_t> shape;  // the container's order
        std::vector<float> values;
    };
    // Kept in byte order of the names, since row i is compared with the source's tensor i. slice
    // and mat lie in one storage entry but begin at 4 and 10; a reader that dropped the storage
    // offset would give both the same first value.
    const Want want[] = {
        {"bias", qor::DType::F32, {3}, range(100, 3)},
        {"brain", qor::DType::BF16, {3}, range(5, 3)},
        {"half", qor::DType::F16, {3, 2}, range(0, 6)},
        {"mat", qor::DType::F32, {4, 3}, range(10, 12)},
        {"scalar", qor::DType::F32, {}, {2.5f}},
        {"slice", qor::DType::F32, {6}, range(4, 6)},
        {"tied", qor::DType::F32, {4, 3}, range(10, 12)},
        {"weight", qor::DType::F32, {4, 3}, range(0, 12)},
    };
    // Fatal, because the loop runs to src.count() and indexes want with it.
    ASSERT_EQ(src.count(), std::size(want));
    for (size_t i = 0; i < src.count(); ++i) {
        const Want& w = want[i];
        SCOPED_TRACE(w.name);
        EXPECT_EQ(*src.nameAt(i), w.name);
        qor::WeightTensor t;
        ASSERT_TRUE(src.tensorAt(i, t));
        EXPECT_EQ(t.dtype, uint16_t(w.dtype));
        ASSERT_EQ(t.ndim, w.shape.size());
        for (size_t d = 0; d < w.shape.size(); ++d) EXPECT_EQ(t.shape[d], w.shape[d]);
        EXPECT_EQ(floats(t), w.values);
    }
    // The views share one storage entry.
    EXPECT_EQ(src.reader().findTensor("slice")->storageEntry,
              src.reader().findTensor("mat")->storageEntry);
    // One past the last tensor gives a null name and false, and the caller's tensor keeps what it
    // held.
    EXPECT_EQ(src.nameAt(src.count()), nullptr);
    qor::WeightTensor untouched;
    untouched.name = "kept";
    EXPECT_FALSE(src.tensorAt(src.count(), untouched));
    EXPECT_EQ(untouched.name, "kept");
}

TEST_F(TorchCheckpoints, Refusals) {
    // One run of the script fills the directory with all the files below.
    make({"refusals", dir.path()});
    const struct {
        const char* file;
        StatusCode code;
        const char* message;
    } cases[] = {
        {"double.pt", StatusCode::Unsupported, "torch: unsupported storage dtype 'DoubleStorage'"},
        {"int64.pt", StatusCode::Unsupported, "torch: unsupported storage dtype 'LongStorage'"},
        {"transposed.pt", StatusCode::Unsupported,
         "torch: tensor 'w' is not contiguous; only row-major tensors are supported"},
        {"nontensor.pt", StatusCode::Unsupported,
         "torch: state_dict contains a non-tensor python object (rejected for safety)"},
        {"nested.pt", StatusCode::Unsupported,
         "torch: state_dict contains a non-tensor python object (rejected for safety)"},
    };
    for (const auto& c : cases) {
        // A new importer for each file, so no refusal can depend on the one before it.
        qor::PyTorchImporter r;
        qor::Status s = r.open(dir.file(c.file).c_str());
        EXPECT_EQ(s.code(), c.code) << c.file;
        EXPECT_STREQ(s.message(), c.message) << c.file;
    }
}

}  // namespace
