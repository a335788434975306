// Weight conversion: renaming, the split of fused tensors into borrowed slices, refusals of
// what would be mis-sliced or unreadable, counters, and the single-file conversion with its
// temporary output.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "qor/container/qel_loader.h"
#include "qor/import/weight_convert.h"
#include "st_file.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qor::QEL2Writer;
using qor::StatusCode;
using sttest::Bytes;

// A source over tensors held in memory; a tensor without bytes cannot be delivered.
class MemSource : public qor::WeightSource {
  public:
    // One tensor as the conversion sees it. The shape is in container order, row width first, so a
    // fused tensor is split along its last entry. With readable set to false the name can still be
    // asked for, but tensorAt fails.
    struct Item {
        std::string name;
        uint16_t dtype;
        std::vector<uint64_t> shape;
        Bytes bytes;
        bool readable = true;
    };
    std::vector<Item> items;

    size_t count() const override { return items.size(); }
    // Past the end the answer is a null pointer. An item marked unreadable still gives its name
    // here, so only the fetch of its data fails.
    const std::string* nameAt(size_t i) const override {
        return i < items.size() ? &items[i].name : nullptr;
    }
    // Hands out pointers into items, not copies. A writer that borrowed them depends on this
    // source staying alive and on items not being changed, because growing the vector or a byte
    // buffer could move the data.
    bool tensorAt(size_t i, qor::WeightTensor& t) const override {
        if (i >= items.size() || !items[i].readable) return false;
        const Item& it = items[i];
        t.name = it.name;
        t.dtype = it.dtype;
        t.ndim = uint16_t(it.shape.size());
        // At most four dims are copied, while ndim keeps the full rank. Entries past the rank are
        // left as the caller had them.
        for (size_t d = 0; d < it.shape.size() && d < 4; ++d) t.shape[d] = it.shape[d];
        // An empty vector may return a null data pointer, so the item's own address takes its
        // place. A tensor without bytes then arrives with a valid pointer and size 0, and what
        // gets refused is its size.
        t.data = it.bytes.empty() ? static_cast<const void*>(&it) : it.bytes.data();
        t.size = it.bytes.size();
        return true;
    }
    const uint8_t* data(size_t i) const { return items[i].bytes.data(); }
};

// The types are held as plain numbers because Item and TensorMeta compare them that way. It also
// lets the refusal cases pass values such as 16 or 3 without a cast.
constexpr uint16_t kF32 = uint16_t(qor::DType::F32), kF16 = uint16_t(qor::DType::F16),
                   kBF16 = uint16_t(qor::DType::BF16), kQ4K = uint16_t(qor::DType::Q4_K),
                   kQ6K = uint16_t(qor::DType::Q6_K);

// Fixes the architecture name to "generic" for the tests in this group. The stats record is
// optional, and leaving it out passes null.
qor::Status convert(MemSource& src, QEL2Writer& w, qor::WeightStats* stats = nullptr) {
    return qor::convertWeights(src, "generic", w, stats);
}

TEST(ConvertWeights, EmptySource) {
    MemSource src;
    QEL2Writer w;
    // Starting from 5 and 6 instead of zeros shows that a call adds to the record and does not
    // reset it: with no tensors, both numbers must come back unchanged.
    qor::WeightStats stats{5, 6};
    EXPECT_TRUE(convert(src, w, &stats).ok());
    EXPECT_TRUE(w.tensors().empty());
    EXPECT_EQ(stats.tensors, 5u);
    EXPECT_EQ(stats.bytes, 6u);
}

TEST(ConvertWeights, RenamesAndBorrows) {
    MemSource src;
    // The byte counts fit the shapes: 8 x 4 BF16 elements take 64 bytes, two rows of one
    // 256-element Q6_K block take 2 x 210 = 420, and three F32 values take 12. The third name
    // matches no known pattern and must pass through unchanged.
    src.items = {{"model.embed_tokens.weight", kBF16, {8, 4}, sttest::seeded(64, 1)},
                 {"model.layers.3.mlp.w2.weight", kQ6K, {256, 2}, sttest::seeded(420, 2)},
                 {"free.name", kF32, {3}, sttest::seeded(12, 3)}};
    QEL2Writer w;
    qor::WeightStats stats;
    ASSERT_TRUE(convert(src, w, &stats).ok());
    ASSERT_EQ(w.tensors().size(), 3u);
    const char* names[] = {"token_embd.weight", "blk.3.ffn_down.weight", "free.name"};
    for (size_t i = 0; i < 3; ++i) {
        const QEL2Writer::TensorMeta& t = w.tensors()[i];
        EXPECT_EQ(t.name, names[i]);
        EXPECT_EQ(t.dtype, src.items[i].dtype);
        EXPECT_EQ(t.ndim, src.items[i].shape.size());
        EXPECT_EQ(t.shape[0], src.items[i].shape[0]);
        EXPECT_EQ(t.borrowed, src.data(i)) << "bytes are borrowed, not copied";
        EXPECT_TRUE(t.owned.empty());
        EXPECT_EQ(t.size, src.items[i].bytes.size());
    }
    EXPECT_EQ(stats.tensors, 3u);
    EXPECT_EQ(stats.bytes, 64u + 420 + 12);

    // The same record over a second source accumulates.
    MemSource more;
    // Goes into the same writer as the first source. Its new name, output.weight, does not clash
    // with the three already there, so the second call succeeds.
    more.items = {{"lm_head.weight", kF16, {2, 2}, sttest::seeded(8, 4)}};
    ASSERT_TRUE(convert(more, w, &stats).ok());
    EXPECT_EQ(stats.tensors, 4u);
    // The first call counted 64 + 420 + 12 = 496 bytes, and 2 x 2 F16 elements add 8, which gives
    // 504.
    EXPECT_EQ(stats.bytes, 504u);
    // Without a record the same tensors are added.
    QEL2Writer w2;
    ASSERT_TRUE(convert(src, w2, nullptr).ok());
    EXPECT_EQ(w2.tensors().size(), 3u);
}

// One fused tensor and what its three parts must look like. Both shapes are in container order,
// sliceBytes is the size of a single part, and kind is the suffix the new names keep.
struct Split {
    const char* label;
    const char* name;
    uint16_t dtype;
    std::vector<uint64_t> shape;
    uint64_t sliceBytes;
    std::vector<uint64_t> sliceShape;
    const char* kind;
};

TEST(ConvertWeights, SplitsFusedTensorsIntoBorrowedSlices) {
    // The slice sizes follow from a third of the last dim. For F16 {768, 2304} that is 768 rows of
    // 768 elements at 2 bytes, or 1179648. For Q4_K {256, 12} it is 4 rows of one 144-byte block,
    // or 576. The one-dim Q6_K bias of 768 elements gives one 210-byte block to each part.
    const Split cases[] = {
        {"F16 weight",
         "transformer.h.0.attn.c_attn.weight",
         kF16,
         {768, 2304},
         1179648,
         {768, 768},
         "weight"},
        {"F32 bias", "transformer.h.0.attn.c_attn.bias", kF32, {2304}, 3072, {768}, "bias"},
        {"BF16 weight",
         "model.layers.0.self_attn.c_attn.weight",
         kBF16,
         {5, 6},
         20,
         {5, 2},
         "weight"},
        {"Q4_K weight",
         "transformer.h.0.attn.c_attn.weight",
         kQ4K,
         {256, 12},
         576,
         {256, 4},
         "weight"},
        {"Q6_K bias", "transformer.h.0.attn.c_attn.bias", kQ6K, {768}, 210, {256}, "bias"},
    };
    for (const Split& c : cases) {
        SCOPED_TRACE(c.label);
        MemSource src;
        // The source holds exactly three slices of bytes. Any other amount would not match the
        // shape, and the conversion would refuse the tensor as corrupted.
        src.items = {{c.name, c.dtype, c.shape, sttest::seeded(3 * c.sliceBytes, 7)}};
        QEL2Writer w;
        qor::WeightStats stats;
        ASSERT_TRUE(convert(src, w, &stats).ok());
        ASSERT_EQ(w.tensors().size(), 3u);
        const char* parts[] = {"attn_q.", "attn_k.", "attn_v."};
        for (size_t j = 0; j < 3; ++j) {
            const QEL2Writer::TensorMeta& t = w.tensors()[j];
            EXPECT_EQ(t.name, std::string("blk.0.") + parts[j] + c.kind);
            EXPECT_EQ(t.dtype, c.dtype);
            EXPECT_EQ(t.ndim, c.shape.size());
            for (size_t d = 0; d < c.sliceShape.size(); ++d) EXPECT_EQ(t.shape[d], c.sliceShape[d]);
            EXPECT_EQ(t.size, c.sliceBytes);
            // The split dim is the outermost one, so each part is one contiguous run and can be
            // borrowed at an offset. For the Q4_K case the parts start at bytes 0, 576 and 1152.
            EXPECT_EQ(t.borrowed, src.data(0) + j * c.sliceBytes);
        }
        // The record counts what was added to the writer, not what was read: one source tensor
        // gives three, and their bytes sum to the whole tensor.
        EXPECT_EQ(stats.tensors, 3u);
        EXPECT_EQ(stats.bytes, 3 * c.sliceBytes);
    }
}

// One tensor that must be turned down, with the exact status code and the full message expected
// for it.
struct Refusal {
    const char* label;
    MemSource::Item item;
    StatusCode code;
    const char* message;
};

TEST(ConvertWeights, RefusesWithMessages) {
    // This name maps to a fused query/key/value weight, so the rows that use it go through the
    // splitting checks, and the others through the plain ones.
    const std::string fused = "model.layers.0.self_attn.c_attn.weight";
    // The data is chosen so that the intended check is the one that answers. Q4_K {300, 10} comes
    // with 2880 bytes, two 144-byte blocks for each of 10 rows, so only the row width is wrong.
    // The fused tensor of type 3 has 32 rows, no multiple of 3, yet the type is what gets
    // reported. A fused tensor with 0 rows divides by 3 and needs 0 bytes, so it gets as far as
    // the writer, whose messages start with "QEL2:".
    const Refusal cases[] = {
        {"unreadable",
         {"a", kF32, {1}, Bytes(4), false},
         StatusCode::Corrupted,
         "convert: cannot read tensor"},
        {"empty name",
         {"", kF32, {1}, Bytes(4)},
         StatusCode::InvalidFormat,
         "convert: cannot map tensor ''"},
        {"scalar",
         {"s", kF32, {}, Bytes(4)},
         StatusCode::InvalidFormat,
         "QEL2: bad tensor memory source"},
        {"no bytes",
         {"z", kF32, {0}, Bytes()},
         StatusCode::InvalidFormat,
         "QEL2: bad tensor memory source"},
        {"long name",
         {std::string(64, 'n'), kF32, {1}, Bytes(4)},
         StatusCode::InvalidFormat,
         "convert: tensor name longer than 63 bytes "
         "'nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
         "nnnnnnnnnnnnnnnn'"},
        {"unknown type",
         {"u", 16, {4}, Bytes(4)},
         StatusCode::Unsupported,
         "convert: tensor 'u' has unknown type 16"},
        {"partial K block",
         {"k", kQ4K, {300, 10}, Bytes(2880)},
         StatusCode::Unsupported,
         "convert: tensor 'k' has rows of 300 elements, not a whole number of 256-element "
         "blocks"},
        {"short bytes",
         {"f", kF16, {2, 3}, Bytes(10)},
         StatusCode::Corrupted,
         "convert: tensor 'f' holds 10 bytes, not what its shape needs"},
        // Fused tensors that would be mis-sliced.
        {"rows left over",
         {fused, kF16, {4, 10}, Bytes(80)},
         StatusCode::InvalidFormat,
         "convert: fused tensor 'model.layers.0.self_attn.c_attn.weight' has 10 rows, not a "
         "multiple of 3"},
        {"three dims",
         {fused, kF32, {6, 2, 2}, Bytes(96)},
         StatusCode::InvalidFormat,
         "convert: fused tensor 'model.layers.0.self_attn.c_attn.weight' has 3 dims; only 1 or "
         "2 can be split"},
        {"K rows of partial blocks",
         {fused, kQ4K, {300, 3}, Bytes(2 * 3 * 144)},
         StatusCode::InvalidFormat,
         "convert: fused tensor 'model.layers.0.self_attn.c_attn.weight' has rows of 300 "
         "elements, not a whole number of 256-element blocks"},
        {"K one dim, partial slices",
         {fused, kQ4K, {900}, Bytes(4 * 144)},
         StatusCode::InvalidFormat,
         "convert: fused tensor 'model.layers.0.self_attn.c_attn.weight' has 900 elements, which "
         "do not split into 3 slices of whole 256-element blocks"},
        {"fused other type",
         {fused, 3, {96, 32}, Bytes(3 * 32 * 18)},
         StatusCode::Unsupported,
         "convert: fused tensor 'model.layers.0.self_attn.c_attn.weight' has type 3, which "
         "cannot be split"},
        {"fused short",
         {fused, kF32, {2, 3}, Bytes(20)},
         StatusCode::Corrupted,
         "convert: fused tensor 'model.layers.0.self_attn.c_attn.weight' holds 20 bytes, not "
         "what its shape needs"},
        {"fused no rows",
         {fused, kF32, {2, 0}, Bytes()},
         StatusCode::InvalidFormat,
         "QEL2: bad tensor memory source"},
    };
    for (const Refusal& c : cases) {
        MemSource src;
        // A fresh source and writer for each case, so no earlier tensor can cause a duplicate or
        // hide a partial add.
        src.items = {c.item};
        QEL2Writer w;
        qor::Status s = convert(src, w);
        EXPECT_EQ(s.code(), c.code) << c.label;
        EXPECT_EQ(std::string(s.message()), c.message) << c.label;
        // A refused fused tensor must leave nothing behind either: no query slice may stay in the
        // writer without its key and value.
        EXPECT_TRUE(w.tensors().empty()) << c.label;
    }
}

TEST(ConvertWeights, RefusesTwoTensorsOfOneName) {
    // A fused tensor and a separate query of the same layer, and the same tensor in two
    // shards: one of each pair would be unreachable in the container.
    MemSource src;
    // The fused F32 {1, 3} tensor becomes three 4-byte slices, the first named
    // blk.0.attn_q.weight. The separate q_proj maps to the same name, so the clash appears only
    // after renaming.
    src.items = {{"model.layers.0.self_attn.c_attn.weight", kF32, {1, 3}, Bytes(12)},
                 {"model.layers.0.self_attn.q_proj.weight", kF32, {1, 1}, Bytes(4)}};
    QEL2Writer w;
    qor::Status s = convert(src, w);
    EXPECT_STREQ(s.message(), "convert: duplicate tensor 'blk.0.attn_q.weight'");

    MemSource a, b;
    a.items = {{"lm_head.weight", kF32, {1}, Bytes(4)}};
    b.items = {{"lm_head.weight", kF32, {1}, Bytes(4)}};
    QEL2Writer w2;
    ASSERT_TRUE(convert(a, w2).ok());
    // The second call gets a different source but the same writer, so the duplicate has to be
    // found among the names the writer already holds.
    s = convert(b, w2);
    EXPECT_STREQ(s.message(), "convert: duplicate tensor 'output.weight'");
    EXPECT_EQ(w2.tensors().size(), 1u);
}

TEST(ConvertWeights, FirstFailureEndsTheCall) {
    MemSource src;
    // The empty name in the middle cannot be mapped. The tensor after it is valid, so a loop that
    // carried on past the failure would leave two tensors in the writer instead of one.
    src.items = {{"a", kF32, {1}, Bytes(4)}, {"", kF32, {1}, Bytes(4)}, {"c", kF32, {1}, Bytes(4)}};
    QEL2Writer w;
    qor::WeightStats stats;
    EXPECT_FALSE(convert(src, w, &stats).ok());
    EXPECT_EQ(w.tensors().size(), 1u) << "tensors before the failure stay";
    // The record matches the writer after a failure: it counts the one tensor that went in.
    // Nothing is rolled back, so a writer from a failed call holds an incomplete set.
    EXPECT_EQ(stats.tensors, 1u);
}

class ConvertFile : public ::testing::Test {
  protected:
    // Must be declared before src and dst, since members are initialised in declaration order and
    // both paths are built from it.
    qel::testing::TempDir dir;
    std::string src = dir.file("m.safetensors");
    std::string dst = dir.file("m.qel");

    // Checks that a failed conversion left the three bytes the test had put at dst, and that no
    // temporary remains beside it.
    void expectOld() {
        EXPECT_EQ(qel::fixtures::readFile(dst), Bytes({'o', 'l', 'd'}));
        EXPECT_FALSE(fs::exists(dst + ".tmp"));
    }
};

TEST_F(ConvertFile, WritesTheContainer) {
    const Bytes w = sttest::seeded(96, 9), b = sttest::seeded(12, 10);
    // Shapes here are in safetensors order, outermost dim first: 12 rows of 4 F16 elements, 96
    // bytes. In the container each part becomes {4, 4} with 32 bytes, and the bias gives one
    // 4-byte value to each.
    ASSERT_TRUE(sttest::write(src, {{"model.layers.0.attn.c_attn.weight", "F16", {12, 4}, w},
                                    {"model.layers.0.attn.c_attn.bias", "F32", {3}, b}}));
    // An older file already stands at the destination, so a successful conversion has to replace
    // it.
    ASSERT_TRUE(qel::fixtures::writeFile(dst, {'o', 'l', 'd'}));
    qor::WeightStats stats;
    qor::Status s = qor::convertSafetensorsFile(src, dst, &stats);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_FALSE(fs::exists(dst + ".tmp"));
    EXPECT_EQ(stats.tensors, 6u);
    EXPECT_EQ(stats.bytes, 108u);

    qor::QELLoader l;
    ASSERT_TRUE(l.open(dst.c_str()).ok());
    std::string arch;
    EXPECT_TRUE(l.getMetaStr("general.architecture", arch));
    EXPECT_EQ(arch, "generic");
    // The input holds tensors only and nothing that describes the model, so the size reads as 0.
    EXPECT_EQ(l.modelInfo().hiddenSize, 0u);
    ASSERT_EQ(l.tensorCount(), 6u);
    const char* parts[] = {"q", "k", "v"};
    for (int j = 0; j < 3; ++j) {
        const qor::TensorView* t = l.findTensor(std::string("blk.0.attn_") + parts[j] + ".weight");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->dtype, qor::DType::F16);
        EXPECT_EQ(t->shape[0], 4u);
        EXPECT_EQ(t->shape[1], 4u);
        const uint8_t* p = static_cast<const uint8_t*>(t->data);
        // Part j is bytes 32 * j up to 32 * (j + 1) of the source; the key weight, for example, is
        // bytes 32 to 63.
        EXPECT_EQ(Bytes(p, p + t->size), Bytes(w.begin() + 32 * j, w.begin() + 32 * (j + 1)));
        const qor::TensorView* bias = l.findTensor(std::string("blk.0.attn_") + parts[j] + ".bias");
        ASSERT_NE(bias, nullptr);
        const uint8_t* q = static_cast<const uint8_t*>(bias->data);
        EXPECT_EQ(Bytes(q, q + 4), Bytes(b.begin() + 4 * j, b.begin() + 4 * (j + 1)));
    }
}

TEST_F(ConvertFile, FailuresLeaveTheDestinationAlone) {
    // Written once for the whole test. The later checks read it again, so a failure at any of the
    // first three stages that touched dst would show.
    ASSERT_TRUE(qel::fixtures::writeFile(dst, {'o', 'l', 'd'}));

    // Unreadable input.
    ASSERT_TRUE(sttest::writeRaw(src, "{\"t\":1}", {}));
    // The header is well-formed JSON, but the entry is a number where an object is needed, so the
    // reader refuses the file.
    EXPECT_STREQ(qor::convertSafetensorsFile(src, dst, nullptr).message(),
                 "safetensors: bad tensor entry 't'");
    expectOld();

    // A tensor the conversion refuses.
    ASSERT_TRUE(sttest::write(src, {{"a", "F32", {1}, Bytes(4)}, {"b", "F32", {}, Bytes(4)}}));
    // Tensor "a" is accepted before the scalar "b" is refused, so the failure comes with the
    // writer already partly filled.
    EXPECT_STREQ(qor::convertSafetensorsFile(src, dst, nullptr).message(),
                 "QEL2: bad tensor memory source");
    expectOld();

    // Only metadata: the writer's own refusal.
    ASSERT_TRUE(sttest::writeRaw(src, "{\"__metadata__\":{}}", {}));
    // An empty source is no error for the tensor conversion itself, so this failure comes only
    // when the container is to be written.
    EXPECT_STREQ(qor::convertSafetensorsFile(src, dst, nullptr).message(),
                 "QEL2: no tensors to write");
    expectOld();

    // The temporary cannot be created.
    ASSERT_TRUE(sttest::write(src, {{"a", "F32", {1}, Bytes(4)}}));
    const std::string nowhere = dir.file("no/such/dir/m.qel");
    // The temporary is the destination path plus ".tmp", in the same directory, so a missing
    // parent directory shows up when the temporary is opened.
    EXPECT_EQ(std::string(qor::convertSafetensorsFile(src, nowhere, nullptr).message()),
              "QEL2: cannot open output file " + nowhere + ".tmp: No such file or directory");
    EXPECT_FALSE(fs::exists(nowhere + ".tmp"));

    // The rename fails: a directory stands at the destination.
    const std::string busy = dir.file("busy.qel");
    // A regular file cannot be renamed over a directory. The entry inside lets the last check show
    // that the directory was not cleared to make room.
    fs::create_directories(busy + "/inside");
    qor::Status s = qor::convertSafetensorsFile(src, busy, nullptr);
    EXPECT_EQ(s.code(), StatusCode::IOError);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The system's own error text after the colon is left open.
    EXPECT_EQ(std::string(s.message())
                  .rfind("convert: cannot rename '" + busy + ".tmp' to '" + busy + "': ", 0),
              0u)
        << s.message();
    // At this point the container had been written in full under the temporary name, and it still
    // has to be removed when the rename fails.
    EXPECT_FALSE(fs::exists(busy + ".tmp"));
    EXPECT_TRUE(fs::is_directory(busy + "/inside"));
}

// Converting a file onto itself: the source stays mapped while the new container replaces it.
TEST_F(ConvertFile, OntoItsOwnSource) {
    const Bytes w = sttest::seeded(16, 11);
    ASSERT_TRUE(sttest::write(src, {{"lm_head.weight", "F32", {4}, w}}));
    // Works because the output goes to src + ".tmp" first. The rename then replaces only the name,
    // and a mapping of the old file stays readable. Writing straight into src would destroy the
    // bytes the writer still borrows.
    ASSERT_TRUE(qor::convertSafetensorsFile(src, src, nullptr).ok());
    qor::QELLoader l;
    ASSERT_TRUE(l.open(src.c_str()).ok());
    // The path keeps its .safetensors ending but now holds a container, with the tensor under its
    // new name.
    const qor::TensorView* t = l.findTensor("output.weight");
    ASSERT_NE(t, nullptr);
    const uint8_t* p = static_cast<const uint8_t*>(t->data);
    EXPECT_EQ(Bytes(p, p + 16), w);
}

}  // namespace
