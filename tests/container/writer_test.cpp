/*
 * Checks the writer mostly by reading finished files as raw bytes, through the format's structs,
 * so that reader and writer cannot agree on a shared mistake. Tensors are described first with one
 * of the add calls, and write() then sorts them, lays out the sections and fetches the data from
 * memory, streams or a callback. The tests cover the exact layout, sorting and padding, the
 * identity metadata, each kind of source, and the errors. Sources given as streams or callbacks
 * have to stay usable until write() returns.
 */
#include "qor/container/qel2_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "fixtures.h"
#include "qor/container/qel2_reader.h"
#include "temp_dir.h"

namespace {

using namespace qor::qel2;
using qel::fixtures::readFile;
using qor::QEL2Reader;
using qor::QEL2Writer;

// Finds a section by type in the table behind the 64-byte header, scanning the seven entries the
// writer emits. The result refers into f, so f must outlive it. A missing type yields an entry of
// zeros, which makes the caller's checks fail instead of reading past the table.
const SectionEntry& sec(const std::vector<uint8_t>& f, SectionType t) {
    const SectionEntry* table = reinterpret_cast<const SectionEntry*>(f.data() + 64);
    for (int i = 0; i < 7; ++i)
        if (table[i].type == uint32_t(t)) return table[i];
    static SectionEntry none{};
    return none;
}

// Entry i of the tensor index, in name order. Entries are 128 bytes apart, and the result refers
// into f.
const TensorEntry& tensorAt(const std::vector<uint8_t>& f, size_t i) {
    return *reinterpret_cast<const TensorEntry*>(f.data() +
                                                 sec(f, SectionType::TensorIndex).offset + 128 * i);
}

class WriterTest : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    std::string out = dir.file("out.qel");
    const uint64_t shape1[1] = {1};
};

TEST_F(WriterTest, OneByteTensorLayout) {
    QEL2Writer w;
    const uint8_t byte = 7;
    // The writer takes the byte count as given: one F32 element would be 4 bytes, yet a size of 1
    // is accepted and stored.
    ASSERT_TRUE(w.addTensor("t", uint16_t(qor::DType::F32), shape1, 1, &byte, 1).ok());
    ASSERT_TRUE(w.write(out.c_str()).ok());
    std::vector<uint8_t> f = readFile(out);
    Header h;
    std::memcpy(&h, f.data(), sizeof h);
    EXPECT_EQ(std::memcmp(h.magic, "QEL2", 4), 0);
    EXPECT_EQ(h.version, 2u);
    EXPECT_EQ(h.endian, 0x1020304u);
    EXPECT_EQ(h.sectionCount, 7u);
    EXPECT_EQ(h.reserved[0], kFkModel);
    // The checksum runs over header bytes 0 to 55 and then, skipping bytes 56 to 63, over the 168
    // bytes of the table: seven entries of 24 bytes.
    EXPECT_EQ(h.crc64, crc64Update(crc64(f.data(), 56), f.data() + 64, 168));

    const SectionEntry* table = reinterpret_cast<const SectionEntry*>(f.data() + 64);
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(table[i].type, i + 1) << "table lists sections by type";
        EXPECT_EQ(table[i].offset % 64, 0u);
        EXPECT_EQ(table[i].flags, 0u);
    }
    // The table ends at 64 + 168 = 232, and the next multiple of 64 is 256.
    EXPECT_EQ(sec(f, SectionType::Meta).offset, 256u);
    EXPECT_EQ(sec(f, SectionType::Tokenizer).size, 41u);
    EXPECT_EQ(sec(f, SectionType::ChatTemplate).size, 8u);
    // A single byte of data is padded to a full 64.
    EXPECT_EQ(sec(f, SectionType::WeightData).size, 64u);
    // An empty graph still has its entry and takes no room.
    EXPECT_EQ(sec(f, SectionType::Graph).size, 0u);
    // Since the empty graph takes no room, the section after it starts at the same offset.
    EXPECT_EQ(sec(f, SectionType::TensorIndex).offset, sec(f, SectionType::Graph).offset);
    // File order: Meta, Tokenizer, Graph, TensorIndex, QuantInfo, ChatTemplate, WeightData.
    const SectionType order[] = {SectionType::Meta,      SectionType::Tokenizer,
                                 SectionType::Graph,     SectionType::TensorIndex,
                                 SectionType::QuantInfo, SectionType::ChatTemplate,
                                 SectionType::WeightData};
    // Each section starts at the first multiple of 64 after the end of the one before. The 41
    // bytes of the tokenizer, for instance, push the next start on by 64.
    for (int i = 1; i < 7; ++i) {
        const SectionEntry& prev = sec(f, order[i - 1]);
        EXPECT_EQ(sec(f, order[i]).offset, alignUp(prev.offset + prev.size, 64));
    }
    const SectionEntry& wd = sec(f, SectionType::WeightData);
    // Weight data comes last, and the file ends with its padding.
    EXPECT_EQ(f.size(), wd.offset + 64);
    EXPECT_EQ(f[wd.offset], 7);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(f[wd.offset + i], 0);
    const uint8_t tk[41] = {'T',  'K',  'N',  'Z',  0,    0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                            0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1};
    // With no tokenizer set the section is still written, with exactly these bytes.
    EXPECT_EQ(std::memcmp(f.data() + sec(f, SectionType::Tokenizer).offset, tk, 41), 0);
}

TEST_F(WriterTest, ContainerIdentityMetadata) {
    QEL2Writer w;
    const uint8_t byte = 0;
    w.addMetaU32("x", 1);
    ASSERT_TRUE(w.addTensor("t", uint16_t(qor::DType::F32), shape1, 1, &byte, 1).ok());
    ASSERT_TRUE(w.write(out.c_str()).ok());
    // write() appends its two entries to the writer's own list, after those of the caller, so they
    // are visible here.
    ASSERT_EQ(w.meta().size(), 3u);
    EXPECT_EQ(w.meta()[1].key, "container.kind");
    EXPECT_EQ(w.meta()[1].str, "model");
    EXPECT_EQ(w.meta()[2].key, "container.version");
    EXPECT_EQ(w.meta()[2].str, "qel-u-0.1");
    // Writing again adds nothing more.
    ASSERT_TRUE(w.write(out.c_str()).ok());
    EXPECT_EQ(w.meta().size(), 3u);

    QEL2Writer d;
    d.addMetaStr("container.kind", "dataset");
    ASSERT_TRUE(d.addTensor("t", uint16_t(qor::DType::F32), shape1, 1, &byte, 1).ok());
    ASSERT_TRUE(d.write(out.c_str()).ok());
    // A kind chosen by the caller is kept, and then no version entry is added either.
    ASSERT_EQ(d.meta().size(), 1u);
}

// Tensors go in as b, a, c and must come out sorted, with the quant records and the data in the
// same order as the index.
TEST_F(WriterTest, TensorsSortedWithQuantRecords) {
    QEL2Writer w;
    std::vector<uint8_t> a(100, 1), b(144, 2), c(24, 3);
    const uint64_t sa[1] = {25}, sb[1] = {256}, sc[1] = {32};
    ASSERT_TRUE(w.addTensor("b", uint16_t(qor::DType::Q4_K), sb, 1, b.data(), b.size()).ok());
    ASSERT_TRUE(w.addTensor("a", uint16_t(qor::DType::F32), sa, 1, a.data(), a.size()).ok());
    ASSERT_TRUE(w.addTensor("c", uint16_t(qor::DType::Q5_1), sc, 1, c.data(), c.size()).ok());
    ASSERT_TRUE(w.write(out.c_str()).ok());
    std::vector<uint8_t> f = readFile(out);
    EXPECT_STREQ(tensorAt(f, 0).name, "a");
    EXPECT_STREQ(tensorAt(f, 1).name, "b");
    EXPECT_STREQ(tensorAt(f, 2).name, "c");
    EXPECT_EQ(tensorAt(f, 0).offset, 0u);
    // Tensor starts are rounded up to 64 bytes: 100 bytes of "a" take 128, 144 of "b" take 192,
    // and 24 of "c" take 64, for 384 in all.
    EXPECT_EQ(tensorAt(f, 1).offset, 128u);
    EXPECT_EQ(tensorAt(f, 2).offset, 128u + 192u);
    EXPECT_EQ(sec(f, SectionType::WeightData).size, 128u + 192u + 64u);
    const QuantEntry* q =
        reinterpret_cast<const QuantEntry*>(f.data() + sec(f, SectionType::QuantInfo).offset);
    EXPECT_EQ(q[0].quantType, uint16_t(qor::DType::F32));
    EXPECT_EQ(q[1].quantType, uint16_t(qor::DType::Q4_K));
    EXPECT_EQ(q[1].blockSize, 256);
    EXPECT_EQ(q[1].bytesPerBlock, 144u);
    EXPECT_EQ(q[1].scaleBytes, 12u);
    EXPECT_EQ(q[1].scaleOffset, 4u);
    EXPECT_EQ(q[1].zeroOffset, 2u);
    EXPECT_EQ(q[2].quantType, uint16_t(qor::DType::Q5_1));
    EXPECT_EQ(q[2].bytesPerBlock, 24u);
}

// Expected order by first byte: "B" is 0x42, "a" is 0x61 and the last name starts with 0xC3. As a
// signed char 0xC3 would be negative and sort first. "a" precedes "ab" because a prefix comes
// before its extensions.
TEST_F(WriterTest, NameOrderIsBytewisePrefixFirst) {
    QEL2Writer w;
    const uint8_t byte = 0;
    for (const char* n : {"ab", "a", "\xC3\xA9", "B"})
        ASSERT_TRUE(w.addTensor(n, uint16_t(qor::DType::F32), shape1, 1, &byte, 1).ok());
    ASSERT_TRUE(w.write(out.c_str()).ok());
    std::vector<uint8_t> f = readFile(out);
    EXPECT_STREQ(tensorAt(f, 0).name, "B");
    EXPECT_STREQ(tensorAt(f, 1).name, "a");
    EXPECT_STREQ(tensorAt(f, 2).name, "ab");
    EXPECT_STREQ(tensorAt(f, 3).name, "\xC3\xA9");  // high bytes sort as unsigned
}

TEST_F(WriterTest, NameLengthsAndDuplicates) {
    QEL2Writer w;
    const uint8_t byte = 0;
    // The longest name accepted, and one character more.
    std::string n63(63, 'x'), n64(64, 'y');
    ASSERT_TRUE(w.addTensor(n63.c_str(), uint16_t(qor::DType::F32), shape1, 1, &byte, 1).ok());
    // A name that cannot be stored whole could never be looked up again.
    EXPECT_STREQ(w.addTensor(n64.c_str(), uint16_t(qor::DType::F32), shape1, 1, &byte, 1).message(),
                 "QEL2: bad tensor descriptor");
    // Duplicate names are not refused: both adds succeed and both entries reach the index.
    ASSERT_TRUE(w.addTensor("dup", uint16_t(qor::DType::F32), shape1, 1, &byte, 1).ok());
    ASSERT_TRUE(w.addTensor("dup", uint16_t(qor::DType::F32), shape1, 1, &byte, 1).ok());
    ASSERT_TRUE(w.write(out.c_str()).ok());
    std::vector<uint8_t> f = readFile(out);
    EXPECT_STREQ(tensorAt(f, 0).name, "dup");
    EXPECT_STREQ(tensorAt(f, 1).name, "dup");
    EXPECT_EQ(tensorAt(f, 2).nameLen, 63u);
    EXPECT_EQ(std::string(tensorAt(f, 2).name), n63);
}

TEST_F(WriterTest, ArgumentRules) {
    QEL2Writer w;
    const uint8_t byte = 0;
    FILE* src = tmpfile();
    ASSERT_NE(src, nullptr);
    // Five entries, so that a call with ndim 5 still stays inside the array.
    const uint64_t shape5[5] = {1, 1, 1, 1, 1};
    // Both counts are outside the accepted range. The other arguments are valid, so ndim alone
    // causes the refusal, and each way of adding has a message of its own.
    for (uint16_t ndim : {0, 5}) {
        EXPECT_STREQ(w.addTensor("t", uint16_t(qor::DType::F32), shape5, ndim, &byte, 1).message(),
                     "QEL2: bad tensor descriptor");
        EXPECT_STREQ(
            w.addTensorFrom(src, "t", uint16_t(qor::DType::F32), shape5, ndim, 0, 1).message(),
            "QEL2: bad tensor source");
        EXPECT_STREQ(
            w.addTensorFromMem(&byte, "t", uint16_t(qor::DType::F32), shape5, ndim, 1).message(),
            "QEL2: bad tensor memory source");
    }
    EXPECT_STREQ(w.addTensor(nullptr, uint16_t(qor::DType::F32), shape1, 1, &byte, 1).message(),
                 "QEL2: bad tensor descriptor");
    // A size of zero is refused just like a missing name.
    EXPECT_STREQ(w.addTensor("t", uint16_t(qor::DType::F32), shape1, 1, &byte, 0).message(),
                 "QEL2: bad tensor descriptor");
    EXPECT_STREQ(
        w.addTensorFrom(nullptr, "t", uint16_t(qor::DType::F32), shape1, 1, 0, 1).message(),
        "QEL2: bad tensor source");
    EXPECT_STREQ(
        w.addTensorFromMem(nullptr, "t", uint16_t(qor::DType::F32), shape1, 1, 1).message(),
        "QEL2: bad tensor memory source");
    EXPECT_TRUE(w.tensors().empty()) << "failed adds leave the writer unchanged";
    EXPECT_STREQ(w.write(out.c_str()).message(), "QEL2: no tensors to write");
    fclose(src);

    // An unknown type is taken by add and refused by write before any file exists.
    ASSERT_TRUE(w.addTensor("t", 16, shape1, 1, &byte, 1).ok());
    EXPECT_STREQ(w.write(out.c_str()).message(), "QEL2: unsupported dtype");
    // The dtype is checked before the output is opened, so a refused write leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_STREQ(w.write(nullptr).message(), "QEL2: no tensors to write");
}

TEST_F(WriterTest, FileSourcedTensorCopiesInChunks) {
    // Three full MiB and 5 bytes more, so the copy cannot come out even. The tensor starts 1000
    // bytes into its source.
    const uint64_t size = 3 * (1u << 20) + 5, srcOffset = 1000;
    // Ten bytes follow the tensor in the source; copying too much would show up in padding that
    // must be zero.
    std::vector<uint8_t> src(srcOffset + size + 10);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 31 + 7);
    std::string srcPath = dir.file("src.bin");
    ASSERT_TRUE(qel::fixtures::writeFile(srcPath, src));
    FILE* sf = fopen(srcPath.c_str(), "rb");
    ASSERT_NE(sf, nullptr);
    QEL2Writer w;
    const uint64_t shape[1] = {size};
    ASSERT_TRUE(
        w.addTensorFrom(sf, "big", uint16_t(qor::DType::F32) + 0, shape, 1, srcOffset, size).ok());
    std::vector<uint8_t> mem(8, 9);
    const uint64_t s8[1] = {8};
    ASSERT_TRUE(w.addTensorFromMem(mem.data(), "mem", uint16_t(qor::DType::F32), s8, 1, 8).ok());
    ASSERT_TRUE(w.write(out.c_str()).ok());
    fclose(sf);
    std::vector<uint8_t> f = readFile(out);
    const SectionEntry& wd = sec(f, SectionType::WeightData);
    ASSERT_EQ(wd.size, alignUp(size, 64) + 64);
    EXPECT_EQ(std::memcmp(f.data() + wd.offset, src.data() + srcOffset, size), 0);
    for (uint64_t i = size; i < alignUp(size, 64); ++i) ASSERT_EQ(f[wd.offset + i], 0) << i;
    // The size is 5 past a multiple of 64, which leaves 64 - 5 = 59 bytes of padding before "mem".
    EXPECT_EQ(alignUp(size, 64) - size, 59u);
    EXPECT_EQ(std::memcmp(f.data() + wd.offset + alignUp(size, 64), mem.data(), 8), 0);
}

// Tensors copied from files land byte for byte whatever their offsets: at the same offset within
// a page as their place in the container (copied in the kernel) or at another (from a mapping),
// smaller than a page or spread over several 1 MiB pieces, between tensors from memory, and from
// a stream whose last bytes are still in its buffer.
TEST_F(WriterTest, FileSourcedTensorsCopyFromAnyOffset) {
    // Random bytes make a copy from the wrong offset differ from the expected one. 8 MiB leaves
    // room for the largest piece, 3 MiB, at any offset used below.
    std::vector<uint8_t> src(8u << 20);
    qel::fixtures::Rng rng(41);
    for (uint8_t& b : src) b = uint8_t(rng.next());
    const std::string srcPath = dir.file("src.bin");
    ASSERT_TRUE(qel::fixtures::writeFile(srcPath, src));
    struct Case {
        const char* name;
        uint64_t size;
        bool samePage;    // source offset chosen to share the destination's offset in its page
        uint64_t offset;  // source offset otherwise
    };
    // The names leave out "c" and "f", which go to the memory and buffered tensors, so that those
    // land between file copies after sorting. "e" reads 10 bytes from offset 4095 and so crosses a
    // page boundary; "h" is exactly one page long.
    const Case cases[] = {
        {"a", (2u << 20) + 100, true, 0}, {"b", (1u << 20) + 3, false, 12345}, {"d", 5000, true, 0},
        {"e", 10, false, 4095},           {"g", 3u << 20, false, 4096 + 64},   {"h", 4096, true, 0},
    };
    const std::vector<uint8_t> mem(77, 0xA5), staged(3000, 0x5A);
    // The layout depends on the descriptors alone: a first pass tells where each tensor goes.
    auto describe = [&](QEL2Writer& w, FILE* sf, FILE* stage, const uint64_t* offsets) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const uint64_t shape[1] = {cases[i].size};
            ASSERT_TRUE(w.addTensorFrom(sf, cases[i].name, uint16_t(qor::DType::F32), shape, 1,
                                        offsets[i], cases[i].size)
                            .ok());
        }
        // Added last, yet sorted into places 2 and 5.
        const uint64_t sm[1] = {mem.size()}, ss[1] = {staged.size()};
        ASSERT_TRUE(
            w.addTensorFromMem(mem.data(), "c", uint16_t(qor::DType::F32), sm, 1, mem.size()).ok());
        ASSERT_TRUE(
            w.addTensorFrom(stage, "f", uint16_t(qor::DType::F32), ss, 1, 0, staged.size()).ok());
    };
    FILE* sf = fopen(srcPath.c_str(), "rb");
    FILE* stage = fopen(dir.file("stage.bin").c_str(), "w+b");
    ASSERT_NE(sf, nullptr);
    ASSERT_NE(stage, nullptr);
    // Data not yet flushed is missing from the file itself, so a copy through the descriptor has
    // to flush the stream first.
    ASSERT_EQ(fwrite(staged.data(), 1, staged.size(), stage), staged.size());  // left buffered
    // All zero for the first pass, where the copied contents do not matter.
    uint64_t offsets[std::size(cases)] = {};
    std::vector<uint64_t> dst(std::size(cases));
    {
        QEL2Writer probe;
        describe(probe, sf, stage, offsets);
        ASSERT_TRUE(probe.write(out.c_str()).ok());
        const std::vector<uint8_t> f = readFile(out);
        const uint64_t wd = sec(f, SectionType::WeightData).offset;
        // Index entries are in name order: a, b, c, d, e, f, g, h.
        const size_t entry[] = {0, 1, 3, 4, 6, 7};
        for (size_t i = 0; i < std::size(cases); ++i) {
            // Position in the whole file, since page offsets count from its start and not from the
            // section.
            dst[i] = wd + tensorAt(f, entry[i]).offset;
            // Keeps the destination's offset within its page and moves each case to a page of its
            // own. If "d", at i = 2, lands 640 bytes into a page, its source offset is 640 + 3 *
            // 4096 = 12928.
            offsets[i] = cases[i].samePage ? dst[i] % 4096 + 4096 * (i + 1) : cases[i].offset;
            // Guards the premise of the case table. Destinations are multiples of 64, so 12345 (57
            // into its page) and 4095 can never match, but 4096 + 64 could if the layout changed.
            ASSERT_EQ(offsets[i] % 4096 == dst[i] % 4096, cases[i].samePage) << cases[i].name;
        }
    }
    QEL2Writer w;
    // Same names and sizes as in the probe, so the positions in dst remain valid for this file.
    describe(w, sf, stage, offsets);
    ASSERT_TRUE(w.write(out.c_str()).ok());
    fclose(sf);
    fclose(stage);
    const std::vector<uint8_t> f = readFile(out);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(std::memcmp(f.data() + dst[i], src.data() + offsets[i], cases[i].size), 0)
            << cases[i].name;
        // Runs where the size is no multiple of 64: "d", with 5000 bytes, has 56 bytes of padding,
        // while "g" and "h" have none.
        for (uint64_t j = cases[i].size; j < alignUp(cases[i].size, 64); ++j)
            ASSERT_EQ(f[dst[i] + j], 0) << cases[i].name << " padding " << j;
    }
    const uint64_t wd = sec(f, SectionType::WeightData).offset;
    EXPECT_EQ(std::memcmp(f.data() + wd + tensorAt(f, 2).offset, mem.data(), mem.size()), 0);
    EXPECT_EQ(std::memcmp(f.data() + wd + tensorAt(f, 5).offset, staged.data(), staged.size()), 0);
    EXPECT_EQ(f.size(), wd + sec(f, SectionType::WeightData).size);
}

// Bytes made at write time are asked for front to back in pieces of at most 1 MiB; a failing
// fill ends the write with its own status.
TEST_F(WriterTest, FilledTensorIsMadeInPieces) {
    const uint64_t size = 2 * (1u << 20) + 3;
    // The i / 4096 term makes neighbouring pages differ, so data landing one page off would be
    // caught.
    auto byteAt = [](uint64_t i) { return uint8_t(i * 7 + i / 4096); };
    // Records each request as offset and length. The callback holds a reference to it and runs
    // inside write().
    std::vector<std::pair<uint64_t, size_t>> asked;
    QEL2Writer w;
    const uint64_t shape[1] = {size};
    ASSERT_TRUE(w.addTensorFilled(
                     [&](uint64_t offset, uint8_t* dst, size_t n) {
                         asked.emplace_back(offset, n);
                         for (size_t i = 0; i < n; ++i) dst[i] = byteAt(offset + i);
                         return qor::Status::success();
                     },
                     "made", uint16_t(qor::DType::F32), shape, 1, size)
                    .ok());
    const uint8_t byte = 5;
    ASSERT_TRUE(w.addTensor("z", uint16_t(qor::DType::F32), shape1, 1, &byte, 1).ok());
    ASSERT_TRUE(w.write(out.c_str()).ok());
    // The last request is for the 3 bytes that remain, not for the padded size; the writer adds
    // the padding.
    const std::vector<std::pair<uint64_t, size_t>> want = {
        {0, 1u << 20}, {1u << 20, 1u << 20}, {2u << 20, 3}};
    EXPECT_EQ(asked, want);
    std::vector<uint8_t> f = readFile(out);
    const SectionEntry& wd = sec(f, SectionType::WeightData);
    ASSERT_EQ(wd.size, alignUp(size, 64) + 64);
    for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(f[wd.offset + i], byteAt(i)) << i;
    EXPECT_EQ(f[wd.offset + alignUp(size, 64)], 5);

    // The callback's status must come out of write() unchanged, both code and message.
    QEL2Writer bad;
    ASSERT_TRUE(bad.addTensorFilled(
                       [](uint64_t, uint8_t*, size_t) {
                           return qor::Status(qor::StatusCode::Corrupted, "read failed for made");
                       },
                       "made", uint16_t(qor::DType::F32), shape1, 1, 1)
                    .ok());
    const qor::Status st = bad.write(out.c_str());
    EXPECT_EQ(st.code(), qor::StatusCode::Corrupted);
    EXPECT_STREQ(st.message(), "read failed for made");
    // A null callback is refused when added, before any write.
    EXPECT_STREQ(
        bad.addTensorFilled(nullptr, "t", uint16_t(qor::DType::F32), shape1, 1, 1).message(),
        "QEL2: bad tensor source");
}

TEST_F(WriterTest, FailuresAreReported) {
    const uint8_t byte = 0;
    {
        QEL2Writer w;
        ASSERT_TRUE(w.addTensor("t", uint16_t(qor::DType::F32), shape1, 1, &byte, 1).ok());
        // Hides the fixture's path of the same name. The parent directories do not exist, and the
        // message must name the path and the system's reason.
        const std::string out = dir.file("no/such/dir/x.qel");
        EXPECT_EQ(std::string(w.write(out.c_str()).message()),
                  "QEL2: cannot open output file " + out + ": No such file or directory");
    }
    {
        // A source shorter than the tensor.
        std::string srcPath = dir.file("short.bin");
        ASSERT_TRUE(qel::fixtures::writeFile(srcPath, std::vector<uint8_t>(10, 1)));
        FILE* sf = fopen(srcPath.c_str(), "rb");
        QEL2Writer w;
        const uint64_t s[1] = {100};
        // Adding succeeds although the file has 10 bytes and the tensor claims 100: the source's
        // length comes to light when write() reads it.
        ASSERT_TRUE(w.addTensorFrom(sf, "t", uint16_t(qor::DType::F32), s, 1, 0, 100).ok());
        EXPECT_STREQ(w.write(out.c_str()).message(), "QEL2: read source failed");
        fclose(sf);
    }
    {
        // A pipe cannot seek.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        FILE* pf = fdopen(fds[0], "rb");
        QEL2Writer w;
        // The source offset of 5 forces a seek, which a pipe refuses.
        ASSERT_TRUE(w.addTensorFrom(pf, "t", uint16_t(qor::DType::F32), shape1, 1, 5, 1).ok());
        EXPECT_STREQ(w.write(out.c_str()).message(), "QEL2: seek source failed");
        // Closes fds[0] as well, because the stream took it over; just the write end is left to
        // close.
        fclose(pf);
        close(fds[1]);
    }
    // On Linux this device fails each write for lack of space. Where it does not exist, the case
    // is skipped.
    if (std::filesystem::exists("/dev/full")) {
        // A full device must never be reported as a successful write.
        std::vector<uint8_t> big(1 << 20, 1);
        const uint64_t s[1] = {big.size()};
        QEL2Writer w;
        ASSERT_TRUE(
            w.addTensorFromMem(big.data(), "t", uint16_t(qor::DType::F32), s, 1, big.size()).ok());
        EXPECT_FALSE(w.write("/dev/full").ok());
    }
}

// The key is taken when added, and its length is checked by write(), which refuses it before
// creating the output.
TEST_F(WriterTest, MetadataKeyTooLongIsRefused) {
    QEL2Writer w;
    const uint8_t byte = 0;
    w.addMetaU32(std::string(70000, 'k').c_str(), 1);
    ASSERT_TRUE(w.addTensor("t", uint16_t(qor::DType::F32), shape1, 1, &byte, 1).ok());
    EXPECT_STREQ(w.write(out.c_str()).message(), "QEL2: meta key too long");
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
