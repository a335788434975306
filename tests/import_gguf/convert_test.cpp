// GGUF conversion into a model container, and the importer plug-in's entry points.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "fixtures.h"
#include "gguf_builder.h"
#include "qel/plugin_api.h"
#include "qor/container/qel_loader.h"
#include "qor/gguf/gguf.h"
#include "qor/gguf/lowbit.h"
#include "qor/kernels/quant/quant.h"
#include "qor/kernels/quant/quant_k.h"
#include "qor/tokenizer/tokenizer.h"
#include "temp_dir.h"

namespace {

using gguftest::Builder;
using gguftest::Bytes;
namespace fs = std::filesystem;

// Copies the floats in the host's byte order, so the result matches GGUF's little-endian tensor
// data on a little-endian host.
std::vector<uint8_t> f32Bytes(const std::vector<float>& v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// Takes one draw per byte and keeps its low eight bits. The fixed seeds the callers pass keep a
// failing comparison repeatable.
std::vector<uint8_t> randomBytes(size_t n, uint64_t seed) {
    qel::fixtures::Rng rng(seed);
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b) x = uint8_t(rng.next());
    return b;
}

// Fixture that holds one source and one destination path in a temporary directory of its own.
// `dir` must stay declared before `src` and `dst`, because their initializers call it.
class Convert : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    std::string src = dir.file("m.gguf");
    std::string dst = dir.file("m.qel");

    // Writes the builder's bytes over `src` and converts them to `dst` with a new converter, so
    // counts from an earlier run cannot leak into this one. `out` receives a copy of the converter
    // whether or not the conversion succeeded; callers check the returned status before they read
    // its fields.
    qor::Status run(const Builder& b, qor::QELConverter* out = nullptr) {
        EXPECT_TRUE(qel::fixtures::writeFile(src, b.build()));
        qor::QELConverter c;
        qor::Status st = c.convert(src.c_str(), dst.c_str());
        if (out) *out = c;
        return st;
    }
    // Nothing beside the destination survives a call.
    void expectNoSideFiles() {
        // The container is written under the `.tmp` name first, as the message for the missing
        // directory in the next test shows, so a leftover here means an unfinished write.
        EXPECT_FALSE(fs::exists(dst + ".tmp"));
        EXPECT_FALSE(fs::exists(dst + ".deq"));
    }
};

// Runs a table of refused inputs against a destination that already holds a file, then the
// failures that do not fit the table: null path, missing source, empty source, missing output
// directory and no tensors. Each message is compared in full, except the writer's own refusal at
// the end, where the prefix is enough.
TEST_F(Convert, FailuresGiveTheirMessagesAndLeaveTheDestinationAlone) {
    struct Case {
        const char* name;
        Builder b;
        qor::StatusCode code;
        std::string message;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, uint32_t type, std::vector<uint64_t> dims, size_t bytes,
                   qor::StatusCode code, std::string msg) {
        Builder b;
        // Two plain F32 tensors come before the refused one, so the message has to name the tensor
        // at fault and not just the first, and the refusal must hold even when earlier tensors
        // could be converted.
        b.tensor("ok.weight", 0, {4}, f32Bytes({1, 2, 3, 4}));
        b.tensor("blk.0.x", 0, {4}, f32Bytes({1, 2, 3, 4}));
        b.tensor("bad.weight", type, dims, std::vector<uint8_t>(bytes, 0x11));
        cases.push_back({name, b, code, msg});
    };
    // 50 bytes is one whole IQ1_S block of 256 elements, so the type is the reason for the refusal
    // and not the data size.
    add("IQ1_S", 19, {256}, 50, qor::StatusCode::Unsupported,
        "QEL: unsupported GGUF tensor type 19 (IQ1_S) for bad.weight");
    add("IQ2_XS", 17, {256}, 74, qor::StatusCode::Unsupported,
        "QEL: unsupported GGUF tensor type 17 (IQ2_XS) for bad.weight");
    // A type code the converter has no name for is still reported by number, with `?` in place of
    // the name.
    add("code 24", 24, {4}, 0, qor::StatusCode::Unsupported,
        "QEL: unsupported GGUF tensor type 24 (?) for bad.weight");
    // 4000 elements are 15 blocks of 256 and 160 left over. The data holds 16 full blocks of 66
    // bytes, so only the row length is wrong.
    add("row 4000", 16, {4000}, 16 * 66, qor::StatusCode::Unsupported,
        "QEL: cannot dequant row of bad.weight (dim0 % blockSize != 0)");
    // A decoded tensor first, then an unsupported one: nothing is left beside the destination.
    Builder staged;
    staged.tensor("iq.weight", 16, {256}, std::vector<uint8_t>(66, 0));
    staged.tensor("bad.weight", 19, {256}, std::vector<uint8_t>(50, 0));
    cases.push_back({"after staging", staged, qor::StatusCode::Unsupported,
                     "QEL: unsupported GGUF tensor type 19 (IQ1_S) for bad.weight"});
    Builder damaged;
    // The builder has no tensors either, but the version is refused first: the message is about
    // the header, and the code is Corrupted, not the InvalidFormat that an empty tensor list gives
    // below.
    damaged.version = 4;
    cases.push_back({"header", damaged, qor::StatusCode::Corrupted, "QEL: bad GGUF header"});

    for (Case& c : cases) {
        // Written again for each case, so damage done by one case cannot carry over into the check
        // of the next.
        ASSERT_TRUE(qel::fixtures::writeFile(dst, {'o', 'l', 'd'}));
        qor::Status st = run(c.b);
        EXPECT_EQ(st.code(), c.code) << c.name;
        // `c.message` is a std::string, so this compares text. Two plain C strings under EXPECT_EQ
        // would compare addresses, which is why the literal messages elsewhere use EXPECT_STREQ or
        // wrap one side in a std::string.
        EXPECT_EQ(st.message(), c.message) << c.name;
        EXPECT_EQ(qel::fixtures::readFile(dst), (std::vector<uint8_t>{'o', 'l', 'd'})) << c.name;
        expectNoSideFiles();
    }

    qor::QELConverter c;
    EXPECT_STREQ(c.convert(nullptr, "x").message(), "QEL: null path");
    EXPECT_STREQ(c.convert(dir.file("none.gguf").c_str(), dst.c_str()).message(),
                 "QEL: cannot open GGUF");
    // An empty file fails on its size before any header is read, and gives InvalidFormat where the
    // bad version above gives Corrupted.
    ASSERT_TRUE(qel::fixtures::writeFile(src, {}));
    qor::Status st = c.convert(src.c_str(), dst.c_str());
    EXPECT_EQ(st.code(), qor::StatusCode::InvalidFormat);
    EXPECT_STREQ(st.message(), "QEL: bad GGUF size");
    // A destination in a missing directory: decoded tensors need no file beside it, and the
    // container cannot be opened.
    Builder iq;
    iq.tensor("iq.weight", 16, {256}, std::vector<uint8_t>(66, 0));
    // The source is valid here, one IQ2_XXS block of 66 bytes for 256 elements, so the output path
    // is the only thing that can fail. The same converter object is used again after its earlier
    // failures.
    ASSERT_TRUE(qel::fixtures::writeFile(src, iq.build()));
    st = c.convert(src.c_str(), dir.file("no/such/m.qel").c_str());
    EXPECT_EQ(st.code(), qor::StatusCode::InvalidFormat);
    EXPECT_EQ(std::string(st.message()), "QEL2: cannot open output file " +
                                             dir.file("no/such/m.qel.tmp") +
                                             ": No such file or directory");
    // The converter does not create the missing parent directory.
    EXPECT_FALSE(fs::exists(dir.file("no")));
    // A failing container write (no tensors) leaves no partial file.
    st = run(Builder());
    EXPECT_EQ(st.code(), qor::StatusCode::InvalidFormat);
    // `rfind(prefix, 0) == 0` tests for a leading prefix. `QEL2: ` marks a refusal by the
    // container side, where `QEL: ` marks one by the converter.
    EXPECT_EQ(std::string(st.message()).rfind("QEL2: ", 0), 0u) << st.message();
    // These bytes date from the last pass of the loop above. The calls since then all failed, so
    // the destination must still hold them.
    EXPECT_EQ(qel::fixtures::readFile(dst), (std::vector<uint8_t>{'o', 'l', 'd'}));
    expectNoSideFiles();
}

// A block type whose rows are not whole blocks would convert into a container the reader
// refuses: the converter refuses it first, naming the tensor, and writes nothing.
TEST_F(Convert, RowsOfPartialBlocksAreRefusedBeforeAnythingIsWritten) {
    // `type` is the name expected in the message and `gguf` the type code in the file. No `cols`
    // is a multiple of `blockElems`: 528 is 16 blocks of 32 and 16 over, 640 is 2 blocks of 256
    // and 128 over, and 4000 is 15 blocks of 256 and 160 over.
    const struct {
        const char* type;
        uint32_t gguf;
        uint64_t cols, blockElems, blockBytes;
    } rows[] = {
        {"Q2_K", 10, 4000, 256, 84}, {"Q4_0", 2, 528, 32, 18},      {"Q4_1", 3, 528, 32, 20},
        {"Q5_0", 6, 528, 32, 22},    {"Q5_1", 7, 528, 32, 24},      {"Q8_0", 8, 528, 32, 34},
        {"IQ4_NL", 20, 528, 32, 18}, {"Q2_K", 10, 640, 256, 84},    {"Q3_K", 11, 640, 256, 110},
        {"Q4_K", 12, 640, 256, 144}, {"Q5_K", 13, 640, 256, 176},   {"Q6_K", 14, 640, 256, 210},
        {"Q8_K", 15, 640, 256, 292}, {"IQ4_XS", 23, 640, 256, 136},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.type) + " of " + std::to_string(r.cols));
        // Two rows, each stored as GGUF stores a partial last block: whole.
        const uint64_t blocks = (r.cols + r.blockElems - 1) / r.blockElems;
        Builder b;
        b.tensor("ok.weight", 0, {4}, f32Bytes({1, 2, 3, 4}));
        // The block count is rounded up, so 4000 columns of Q2_K give (4000 + 255) / 256 = 16
        // blocks a row and 2 * 16 * 84 = 2688 bytes in all. The data is therefore long enough, and
        // the row length alone causes the refusal.
        b.tensor("w.part", r.gguf, {r.cols, 2},
                 std::vector<uint8_t>(size_t(2 * blocks * r.blockBytes), 0));
        ASSERT_TRUE(qel::fixtures::writeFile(dst, {'o', 'l', 'd'}));
        const qor::Status st = run(b);
        // These types go into the container as blocks, so the refusal has the container's `QEL2:`
        // wording and InvalidFormat. A type that is decoded, such as code 16 in the test above,
        // gives Unsupported and the `cannot dequant row` message instead.
        EXPECT_EQ(st.code(), qor::StatusCode::InvalidFormat);
        EXPECT_EQ(st.message(), "QEL2: tensor w.part has rows of " + std::to_string(r.cols) +
                                    " elements, not a whole number of " +
                                    std::to_string(r.blockElems) + "-element " + r.type +
                                    " blocks");
        EXPECT_EQ(qel::fixtures::readFile(dst), (std::vector<uint8_t>{'o', 'l', 'd'}));
        expectNoSideFiles();
    }
}

// Puts metadata of many GGUF value types and a small vocabulary into one file, then reads the
// container back through the typed getters. The second half fixes which values are kept, which
// change form and which GGUF keys move to a place of their own.
TEST_F(Convert, MetadataTokenizerAndLabels) {
    Builder b;
    b.str("general.architecture", "llama").str("general.name", "meta-test");
    b.u32("general.file_type", 15);
    // The second argument of `meta` is the GGUF value type: 0 uint8, 1 int8, 5 int32, 7 bool, 12
    // float64. The int8 byte 0xFF is read back below as 255, so it is not sign-extended.
    b.meta("u8", 0, Bytes().u8(7)).meta("i8", 1, Bytes().u8(0xFF));
    // 0.25 has an exact float form, so the narrowing from f64 can be compared with equality. The
    // bool byte 2 must come back as 1.
    b.meta("f64", 12, Bytes().f64(0.25)).meta("flag", 7, Bytes().u8(2));
    b.meta("i32", 5, Bytes().u32(uint32_t(-5)));
    b.u32s("u32s", {1, 2, 3}).f32s("f32s", {1.5f});
    b.strs("tokenizer.ggml.tokens", {"<s>", "</s>", "a", "b"});
    b.f32s("tokenizer.ggml.scores", {0, 0, -1, -2});
    b.i32s("tokenizer.ggml.token_type", {3, 3, 1, 1});
    b.strs("tokenizer.ggml.merges", {"a b"});
    b.u32("tokenizer.ggml.bos_token_id", 0).u32("tokenizer.ggml.eos_token_id", 1);
    b.str("tokenizer.ggml.unknown_token_id", "2");  // not an integer: 0
    b.meta("tokenizer.ggml.add_bos_token", 7, Bytes().u8(0));
    b.str("tokenizer.chat_template", "{{ x }}");
    // Type 1 is F16: 4 * 2 elements of 2 bytes are the 16 bytes that `tensorBytes` must report.
    b.tensor("w.weight", 1, {4, 2}, std::vector<uint8_t>(16, 0x3C));
    qor::QELConverter c;
    ASSERT_TRUE(run(b, &c).ok());
    EXPECT_EQ(c.tensors, 1u);
    EXPECT_EQ(c.tensorBytes, 16u);
    // The label comes from `general.file_type` 15, not from the tensors: the only tensor here is
    // F16.
    EXPECT_EQ(c.quantization, "Q4_K_M");
    EXPECT_EQ(c.outputBytes, fs::file_size(dst));
    expectNoSideFiles();

    qor::QELLoader l;
    ASSERT_TRUE(l.open(dst.c_str()).ok());
    std::string s;
    uint64_t u64 = 0;
    uint32_t u32 = 0;
    int32_t i32 = 0;
    float f = 0;
    EXPECT_TRUE(l.getMetaStr("general.name", s) && s == "meta-test");
    EXPECT_TRUE(l.getMetaU32("general.file_type", u32) && u32 == 15);
    EXPECT_TRUE(l.getMetaU64("u8", u64) && u64 == 7);
    EXPECT_TRUE(l.getMetaU64("i8", u64) && u64 == 255);
    EXPECT_TRUE(l.getMetaF32("f64", f) && f == 0.25f);
    EXPECT_TRUE(l.getMetaU32("flag", u32) && u32 == 1);
    EXPECT_TRUE(l.getMetaI32("i32", i32) && i32 == -5);
    const uint32_t* arr = nullptr;
    uint32_t n = 0;
    // The order of the conditions matters: `arr` is read only once the getter has succeeded and
    // `n` shows that index 2 exists.
    EXPECT_TRUE(l.getMetaU32Array("u32s", arr, n) && n == 3 && arr[2] == 3);
    // A float array cannot be read through the u32 getter, even though its elements are also four
    // bytes wide.
    EXPECT_FALSE(l.getMetaU32Array("f32s", arr, n));
    // The template is not kept under its GGUF key; it is reached through `chatTemplate()` below.
    EXPECT_FALSE(l.getMetaStr("tokenizer.chat_template", s));
    // No tensor was decoded here. The low-bit test below sees this key set.
    EXPECT_FALSE(l.getMetaStr("general.converted_from", s));
    const qor::TokenizerData& t = l.tokenizer();
    EXPECT_EQ(t.tokens, (std::vector<std::string>{"<s>", "</s>", "a", "b"}));
    EXPECT_EQ(t.merges, (std::vector<std::string>{"a b"}));
    EXPECT_EQ(t.tokenTypes, (std::vector<int32_t>{3, 3, 1, 1}));
    EXPECT_EQ(t.bosId, 0);
    EXPECT_EQ(t.eosId, 1);
    EXPECT_EQ(t.unkId, 0);
    EXPECT_FALSE(t.addBos);
    EXPECT_EQ(l.chatTemplate(), "{{ x }}");
    // No vocabulary size was written into the file; the value equals the number of tokens.
    EXPECT_EQ(l.modelInfo().vocabSize, 4u);
}

// For each tokenizer model, checks both the keys recorded in the container and what
// `readTokenizerModel` makes of them.
TEST_F(Convert, TokenizerKindAndSpacePrefixAreRecorded) {
    using qor::TokenizerKind;
    // The rows keep pointers to these two values, so they must outlive the table.
    const Bytes yes = Bytes().u8(1), no = Bytes().u8(0);
    // `model` and `space` go into the GGUF file, `kind` and `prefix` are the raw keys expected in
    // the container, and `read` and `readPrefix` are the interpreted result. A llama vocabulary
    // without the space key is recorded with prefix 1, while a gpt2 one records no prefix even
    // when the file says true. `no_vocab` is accepted and records nothing.
    struct Row {
        const char* model;   // tokenizer.ggml.model, none when null
        const Bytes* space;  // tokenizer.ggml.add_space_prefix (bool), none when null
        const char* kind;    // recorded tokenizer.kind, none when null
        int prefix;          // recorded tokenizer.add_space_prefix, -1 for none
        TokenizerKind read;
        bool readPrefix;
    } rows[] = {
        {nullptr, nullptr, nullptr, -1, TokenizerKind::Unstated, false},
        {"llama", nullptr, "sentencepiece", 1, TokenizerKind::SentencePiece, true},
        {"llama", &no, "sentencepiece", 0, TokenizerKind::SentencePiece, false},
        {"llama", &yes, "sentencepiece", 1, TokenizerKind::SentencePiece, true},
        {"gpt2", &yes, "bpe", -1, TokenizerKind::Bpe, false},
        {"no_vocab", nullptr, nullptr, -1, TokenizerKind::Unstated, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.model ? r.model : "no model");
        Builder b;
        b.strs("tokenizer.ggml.tokens", {"a", "b"}).f32s("tokenizer.ggml.scores", {0, -1});
        if (r.model) b.str("tokenizer.ggml.model", r.model);
        if (r.space) b.meta("tokenizer.ggml.add_space_prefix", 7, *r.space);
        b.tensor("w.weight", 0, {4}, f32Bytes({1, 2, 3, 4}));
        ASSERT_TRUE(run(b).ok());
        qor::QELLoader l;
        ASSERT_TRUE(l.open(dst.c_str()).ok());
        std::string kind;
        uint32_t prefix = 0;
        EXPECT_EQ(l.getMetaStr("tokenizer.kind", kind), r.kind != nullptr);
        // `kind` and `prefix` start empty and zero and must stay so when the key is absent, which
        // is why the expected values fall back to "" and 0.
        EXPECT_EQ(kind, r.kind ? r.kind : "");
        EXPECT_EQ(l.getMetaU32("tokenizer.add_space_prefix", prefix), r.prefix >= 0);
        EXPECT_EQ(int(prefix), r.prefix < 0 ? 0 : r.prefix);
        EXPECT_FALSE(l.getMetaStr("tokenizer.ggml.model", kind)) << "GGUF keys are not copied";
        const qor::TokenizerModel m = qor::readTokenizerModel(l);
        EXPECT_EQ(m.kind, r.read);
        EXPECT_EQ(m.addSpacePrefix, r.readPrefix);
        // A GGUF SentencePiece vocabulary gives each text between special tokens its marker.
        EXPECT_EQ(m.prefixEachText, r.read == TokenizerKind::SentencePiece);
    }
}

// The vocabulary's own tokenizer runs on each text between special tokens: the text after one
// gets a marker of its own, and a user-defined piece (type 4) is matched whole.
TEST_F(Convert, SentencePieceTextAfterASpecialTokenStartsAnew) {
    // UTF-8 for U+2581, the mark SentencePiece puts in place of a space.
    const std::string m = "\xE2\x96\x81";
    Builder b;
    b.str("tokenizer.ggml.model", "llama");
    b.strs("tokenizer.ggml.tokens",
           {"<unk>", "<s>", "</s>", "<|endoftext|>", m, m + "more", m + "text", "m", "o", "r", "e",
            "t", "x", m + "m", m + "mo", m + "mor", m + "t", m + "te", m + "tex"});
    std::vector<float> scores(19, -1);
    // Ids 13 to 18 are the steps on the way to the two whole words: the mark and `t` join, then
    // `te`, `tex` and `text`. They score lowest, the whole words at ids 5 and 6 score highest, and
    // without these steps pairwise joining could not reach the words.
    for (int i = 13; i < 19; ++i) scores[size_t(i)] = -2;
    scores[5] = scores[6] = 0;
    b.f32s("tokenizer.ggml.scores", scores);
    std::vector<int32_t> types(19, 1);
    // GGUF token types: 1 normal, 2 unknown, 3 control, 4 user-defined.
    types[0] = 2;
    types[1] = 3;
    types[2] = 4;  // user-defined, as some vocabularies mark their end token
    types[3] = 3;
    b.i32s("tokenizer.ggml.token_type", types);
    b.tensor("w.weight", 0, {4}, f32Bytes({1, 2, 3, 4}));
    ASSERT_TRUE(run(b).ok());
    qor::QELLoader l;
    ASSERT_TRUE(l.open(dst.c_str()).ok());
    qor::Tokenizer t;
    ASSERT_TRUE(t.load(l.tokenizer(), qor::readTokenizerModel(l)).ok());
    std::vector<int32_t> ids;
    ASSERT_TRUE(t.encode("text <|endoftext|> more text</s>", ids, false).ok());
    // The first text, `text ` with a mark in front, gives 6 and then 4 for its trailing space. The
    // special token gives 3. The text ` more text` gets a mark of its own before its own space, so
    // 4 comes ahead of 5 and 6, and `</s>` is matched whole as 2. No id 1 leads the list, since
    // the last argument of `encode` is false.
    EXPECT_EQ(ids, (std::vector<int32_t>{6, 4, 3, 4, 5, 6, 2}));
}

// A vocabulary of a model the tokenizer does not run is refused by name, before anything is
// written: it would convert and then cut every text into unknown ids.
TEST_F(Convert, TokenizerModelsNotRunAreRefused) {
    // The upper-case `LLAMA` shows that the model name is compared with case.
    for (const char* model : {"bert", "t5", "rwkv", "LLAMA"}) {
        SCOPED_TRACE(model);
        Builder b;
        b.strs("tokenizer.ggml.tokens", {"[UNK]", "[CLS]", "a", "##b"});
        b.str("tokenizer.ggml.model", model);
        b.tensor("w.weight", 0, {4}, f32Bytes({1, 2, 3, 4}));
        ASSERT_TRUE(qel::fixtures::writeFile(dst, {'o', 'l', 'd'}));
        const qor::Status st = run(b);
        EXPECT_EQ(st.code(), qor::StatusCode::Unsupported);
        EXPECT_EQ(st.message(), "QEL: unsupported tokenizer model \"" + std::string(model) +
                                    "\" (qel runs \"llama\" and \"gpt2\")");
        EXPECT_EQ(qel::fixtures::readFile(dst), (std::vector<uint8_t>{'o', 'l', 'd'}));
        expectNoSideFiles();
    }
}

// Rounds a float to the upper 16 bits of its pattern, to nearest with ties to even. The added term
// is 0x7FFF when the kept part is even and 0x8000 when it is odd, so only an odd value moves up on
// a tie: 0x3F808000 gives 0x3F80, but 0x3F818000 gives 0x3F82.
uint16_t bf16(float v) {
    uint32_t x;
    std::memcpy(&x, &v, 4);
    return uint16_t((x + 0x7FFF + ((x >> 16) & 1)) >> 16);
}

TEST_F(Convert, LowBitTensorsAreDecodedToBF16) {
    // 4096 columns are 16 blocks of 66 bytes a row, for 32 rows.
    const std::vector<uint8_t> blocks = randomBytes(16 * 66 * 32, 5);
    Builder b;
    b.tensor("iq.weight", 16, {4096, 32}, blocks);
    qor::QELConverter c;
    ASSERT_TRUE(run(b, &c).ok());
    EXPECT_EQ(c.quantization, "dequant-bf16");
    // 4096 * 32 elements of two bytes each.
    EXPECT_EQ(c.tensorBytes, 262144u);
    expectNoSideFiles();
    qor::QELLoader l;
    ASSERT_TRUE(l.open(dst.c_str()).ok());
    std::string s;
    EXPECT_TRUE(l.getMetaStr("general.converted_from", s) && s == "gguf-iq-dequant-bf16-v1");
    const qor::TensorView* v = l.findTensor("iq.weight");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->dtype, qor::DType::BF16);
    // Must stop the test on failure, because the loop below reads this many bytes through `data`.
    ASSERT_EQ(v->size, 262144u);
    std::vector<float> row(4096);
    const uint16_t* got = static_cast<const uint16_t*>(v->data);
    for (int r = 0; r < 32; ++r) {
        // Decodes the source row again with the library's own decoder, so this test checks the
        // placement of the rows and the rounding to BF16, not the decoder's arithmetic.
        qor::lowbit::dequantIQ2XXS(blocks.data() + r * 16 * 66, row.data(), 4096);
        for (int i = 0; i < 4096; ++i) ASSERT_EQ(got[r * 4096 + i], bf16(row[size_t(i)])) << r;
    }
}

// GGUF Q4_0: the 16 low nibbles are elements 0..15, the high nibbles 16..31.
std::vector<float> ggufQ40(const std::vector<uint8_t>& b) {
    std::vector<float> v;
    for (size_t o = 0; o < b.size(); o += 18) {
        // The block's first two bytes are its half-precision scale, low byte first; 16 bytes of
        // codes follow.
        const float d = qor::quant::f16ToF32(uint16_t(b[o] | b[o + 1] << 8));
        for (int j = 0; j < 32; ++j) {
            // Elements j and j + 16 share a byte. With 0x93 as the first code byte, element 0 has
            // code 3 and value -5 * d, and element 16 has code 9 and value 1 * d.
            const int code = j < 16 ? b[o + 2 + j] & 15 : b[o + 2 + j - 16] >> 4;
            v.push_back(float(code - 8) * d);
        }
    }
    return v;
}

// The container's Q4_0 and Q8_K blocks are laid out differently from GGUF's, so the test compares
// decoded values: the container bytes through the library's decoders, the GGUF bytes through the
// formulas written here.
TEST_F(Convert, Q40AndQ8KAreRepackedIntoTheContainerLayouts) {
    std::vector<uint8_t> q4 = randomBytes(18 * 8 * 2, 9);
    // The high byte 0x2C fixes the exponent bits at 11, so the scale lies between 0.0625 and about
    // 0.078. A random high byte could give infinity or NaN, and NaN never compares equal.
    for (size_t o = 0; o < q4.size(); o += 18) q4[o + 1] = 0x2C;  // finite scales
    // Q8_K: f32 scale, 256 codes, 16 group sums. Scales with at most 11 significant bits.
    std::vector<uint8_t> q8 = randomBytes(292 * 2, 10);
    // The second scale is 1.5 * 2^-15, below the smallest normal half (2^-14), so small scales are
    // covered too.
    const float scales[2] = {0.375f, 3.0517578e-05f * 1.5f};
    for (int b = 0; b < 2; ++b) std::memcpy(q8.data() + 292 * b, &scales[b], 4);
    Builder b;
    b.tensor("q4.weight", 2, {256, 2}, q4).tensor("q8.weight", 15, {256, 2}, q8);
    ASSERT_TRUE(run(b).ok());
    expectNoSideFiles();
    qor::QELLoader l;
    ASSERT_TRUE(l.open(dst.c_str()).ok());
    const qor::TensorView* v4 = l.findTensor("q4.weight");
    // A Q4_0 block keeps its 18 bytes, so the size does not change.
    ASSERT_TRUE(v4 && v4->dtype == qor::DType::Q4_0 && v4->size == q4.size());
    std::vector<float> got(512);
    qor::quant::dequantQ40(v4->data, got.data(), 512);
    EXPECT_EQ(got, ggufQ40(q4));
    const qor::TensorView* v8 = l.findTensor("q8.weight");
    // A block takes 290 bytes in the container against 292 in GGUF.
    ASSERT_TRUE(v8 && v8->dtype == qor::DType::Q8_K && v8->size == 290u * 2);
    qor::quant::dequantQ8K(v8->data, got.data(), 512);
    for (int i = 0; i < 512; ++i) {
        // For i = 300 this is block 1 and code 44, at byte 292 + 4 + 44 = 340, read as signed and
        // multiplied by `scales[1]`.
        const float want =
            float(int8_t(q8[size_t(292 * (i / 256) + 4 + i % 256)])) * scales[i / 256];
        ASSERT_EQ(got[size_t(i)], want) << i;
    }
    // A scale with more significant bits than two halves hold is refused.
    const float fine = 0.1f;
    // 0.1f has the pattern 0x3DCCCCCD, whose significand needs all 24 bits. Only the first block
    // is changed; one such block is enough to refuse the tensor.
    std::memcpy(q8.data(), &fine, 4);
    Builder bad;
    bad.tensor("q8.weight", 15, {256, 2}, q8);
    // This replaces the container that `v4` and `v8` point into, so neither view is read past this
    // point.
    ASSERT_TRUE(qel::fixtures::writeFile(dst, {'o', 'l', 'd'}));
    qor::Status st = run(bad);
    EXPECT_EQ(st.code(), qor::StatusCode::Unsupported);
    EXPECT_STREQ(st.message(),
                 "QEL: cannot repack Q8_K tensor q8.weight (a block scale has no exact form in "
                 "the container block)");
    EXPECT_EQ(qel::fixtures::readFile(dst), (std::vector<uint8_t>{'o', 'l', 'd'}));
    expectNoSideFiles();
}

// llama files keep attn_q / attn_k rows in adjacent-pair order; qwen2 files do not.
TEST_F(Convert, RotaryRowOrder) {
    // attn_q: 2 heads of width 4 (8 rows of 4 F32); attn_k: 1 head of width 4, Q4_K rows.
    std::vector<float> q(32);
    for (int i = 0; i < 32; ++i) q[size_t(i)] = float(i / 4);  // value = GGUF row index
    const std::vector<uint8_t> k = randomBytes(144 * 4, 3);
    for (const char* arch : {"llama", "qwen2"}) {
        Builder b;
        b.str("general.architecture", arch);
        // The two counts differ on purpose: attn_q has 8 rows over 2 heads and attn_k has 4 rows
        // over 1 key/value head, both 4 rows per head. With the count of 2, attn_k would have 2
        // rows per head and keep its order, and the check below would fail.
        b.u32(std::string(arch) + ".attention.head_count", 2);
        b.u32(std::string(arch) + ".attention.head_count_kv", 1);
        b.tensor("blk.0.attn_q.weight", 0, {4, 8}, f32Bytes(q));
        b.tensor("blk.0.attn_k.weight", 12, {256, 4}, k);
        b.tensor("blk.0.attn_v.weight", 0, {4, 8}, f32Bytes(q));
        ASSERT_TRUE(run(b).ok()) << arch;
        qor::QELLoader l;
        ASSERT_TRUE(l.open(dst.c_str()).ok());
        const bool llama = std::string(arch) == "llama";
        // Rotate-half row s * 2 + i of a head comes from GGUF row 2i + s.
        const int fromQ[8] = {0, 2, 1, 3, 4, 6, 5, 7};
        const float* gq = static_cast<const float*>(l.findTensor("blk.0.attn_q.weight")->data);
        const float* gv = static_cast<const float*>(l.findTensor("blk.0.attn_v.weight")->data);
        for (int r = 0; r < 8; ++r) {
            // Row 1 is s = 0, i = 1 and comes from GGUF row 2; row 2 is s = 1, i = 0 and comes
            // from row 1. The second head repeats this with 4 added, and rows never cross between
            // heads.
            EXPECT_EQ(gq[r * 4], float(llama ? fromQ[r] : r)) << arch << " row " << r;
            EXPECT_EQ(gv[r * 4], float(r)) << "other tensors keep their order";
        }
        const uint8_t* gk = static_cast<const uint8_t*>(l.findTensor("blk.0.attn_k.weight")->data);
        // A row of 256 Q4_K elements is one block of 144 bytes, so rows can be moved as whole
        // blocks without decoding. The single head uses the first four entries of `fromQ`.
        for (int r = 0; r < 4; ++r)
            EXPECT_EQ(std::memcmp(gk + 144 * r, k.data() + 144 * (llama ? fromQ[r] : r), 144), 0)
                << arch << " row " << r;
        // Closes the container before the next pass converts onto the same path.
        l.close();
    }
    // A head count that does not divide the rows is refused.
    Builder b;
    // 8 rows do not divide among 3 heads.
    b.str("general.architecture", "llama").u32("llama.attention.head_count", 3);
    b.tensor("blk.0.attn_q.weight", 0, {4, 8}, f32Bytes(q));
    qor::Status st = run(b);
    EXPECT_EQ(st.code(), qor::StatusCode::Unsupported);
    EXPECT_STREQ(st.message(),
                 "QEL: cannot restore the rotary row order of blk.0.attn_q.weight (head count "
                 "does not divide its rows)");
}

// The plug-in through its C tables.
class GgufPlugin : public ::testing::Test {
  protected:
    // Loaded once and shared by the tests of the suite. The fixture never closes the library, so
    // the descriptor that `imp` points to stays mapped.
    static void* lib;
    static const QELImporterDescriptor* imp;
    qel::testing::TempDir dir;
    static void SetUpTestSuite() {
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test.
        // RTLD_LOCAL keeps the plug-in's symbols out of the global scope, so the tests look them
        // up through the handle.
        lib = dlopen(QEL_PLUGIN_DIR "/libqel_importer_gguf.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        uint32_t n = 0;
        // The entry point returns the first descriptor and writes the number of descriptors
        // through its argument.
        imp = reinterpret_cast<const QELImporterDescriptor* (*)(uint32_t*)>(
            dlsym(lib, "qel_plugin_importers"))(&n);
        EXPECT_EQ(n, 1u);
    }
};
void* GgufPlugin::lib = nullptr;
const QELImporterDescriptor* GgufPlugin::imp = nullptr;

TEST_F(GgufPlugin, DescriptorsAndExports) {
    auto init = reinterpret_cast<const QELPluginDescriptor* (*)(const QELHostAPI*)>(
        dlsym(lib, "qel_plugin_init"));
    ASSERT_NE(init, nullptr);
    // The plug-in must return its descriptor even without a host table.
    const QELPluginDescriptor* d = init(nullptr);
    EXPECT_STREQ(d->name, "importer_gguf");
    EXPECT_STREQ(d->description, "Real GGUF importer plugin (S22-4)");
    EXPECT_EQ(d->command_count, 0u);
    EXPECT_STREQ(imp->id, "gguf");
    EXPECT_STREQ(imp->name, "GGUF importer (llama.cpp compatible)");
    EXPECT_EQ(imp->capabilities, 1u);
    EXPECT_STREQ(imp->extensions, "gguf");
    EXPECT_EQ(dlsym(lib, "qel_plugin_capabilities"), nullptr);
    // The lookup by plain name works only while these decoders are exported with C linkage.
    for (const char* f : {"qorDequantQ2K", "qorDequantIQ2XXS", "qorDequantIQ2S", "qorDequantIQ3XXS",
                          "qorDequantIQ3S"})
        EXPECT_NE(dlsym(lib, f), nullptr) << f;
}

TEST_F(GgufPlugin, ProbeAndInspect) {
    Builder v3;
    // The key is written twice, first empty. `inspect` must report the non-empty value, while
    // `probe` leaves the architecture blank.
    v3.str("general.architecture", "").str("general.architecture", "qwen2");
    v3.strs("tokenizer.ggml.tokens", {"a", "b"});
    v3.tensor("w", 0, {1}, f32Bytes({1}));
    // An upper-case extension and a name that consists of nothing but the extension must both be
    // recognized.
    const std::string good = dir.file("M.GGUF"), bin = dir.file("m.bin"), five = dir.file(".gguf");
    ASSERT_TRUE(qel::fixtures::writeFile(good, v3.build()));
    ASSERT_TRUE(qel::fixtures::writeFile(bin, v3.build()));
    ASSERT_TRUE(qel::fixtures::writeFile(five, v3.build()));
    Builder v0;
    v0.version = 0;
    const std::string bad = dir.file("v0.gguf");
    ASSERT_TRUE(qel::fixtures::writeFile(bad, v0.build()));
    QELProbeResult p;
    ASSERT_EQ(imp->probe(good.c_str(), &p), QEL_OK);
    EXPECT_EQ(p.confidence, 100);
    EXPECT_STREQ(p.format, "gguf");
    EXPECT_STREQ(p.architecture, "");
    EXPECT_STREQ(p.reason, "GGUF v3 magic");
    ASSERT_EQ(imp->probe(five.c_str(), &p), QEL_OK);
    EXPECT_EQ(p.confidence, 100);
    // A file that is not recognized is an answer, not an error: the call returns QEL_OK with
    // confidence 0. The cases are the right bytes under another extension, the right extension
    // with version 0, a missing file, and a path shorter than `.gguf`.
    for (const std::string& path : {bin, bad, dir.file("none.gguf"), std::string("gguf")}) {
        ASSERT_EQ(imp->probe(path.c_str(), &p), QEL_OK);
        EXPECT_EQ(p.confidence, 0) << path;
    }
    EXPECT_EQ(imp->probe(nullptr, &p), QEL_INVALID_ARGUMENT);

    QELImportInfo info;
    ASSERT_EQ(imp->inspect(good.c_str(), &info), QEL_OK);
    EXPECT_STREQ(info.architecture, "qwen2");
    EXPECT_STREQ(info.tensor_count, "1");
    // `inspect` also succeeds on a file with a bad header and fills in placeholder text.
    ASSERT_EQ(imp->inspect(bad.c_str(), &info), QEL_OK);
    EXPECT_STREQ(info.architecture, "unknown");
    EXPECT_STREQ(info.tensor_count, "0");
    EXPECT_EQ(imp->inspect(good.c_str(), nullptr), QEL_INVALID_ARGUMENT);
}

TEST_F(GgufPlugin, Import) {
    const std::string src = dir.file("m.gguf"), dst = dir.file("m.qel");
    Builder b;
    b.tensor("w", 0, {4}, f32Bytes({1, 2, 3, 4})).tensor("v", 0, {4}, f32Bytes({1, 2, 3, 4}));
    ASSERT_TRUE(qel::fixtures::writeFile(src, b.build()));
    char err[64] = "untouched";
    uint64_t tensors = 0, bytes = 0;
    QELImportContext ctx{};
    // A size smaller than the struct is refused before the other fields are used, so the error
    // buffer stays as it was.
    ctx.struct_size = 40;
    ctx.dst_path = dst.c_str();
    ctx.error = err;
    ctx.error_size = sizeof err;
    ctx.out_tensors = &tensors;
    ctx.out_bytes = &bytes;
    EXPECT_EQ(imp->import(src.c_str(), &ctx), QEL_INVALID_ARGUMENT);
    EXPECT_STREQ(err, "untouched");
    ctx.struct_size = sizeof ctx;
    ASSERT_EQ(imp->import(src.c_str(), &ctx), QEL_OK);
    // Success does not clear or write the buffer; a caller must go by the return code.
    EXPECT_STREQ(err, "untouched");
    EXPECT_EQ(tensors, 2u);
    EXPECT_EQ(bytes, fs::file_size(dst));
    Builder iq1;
    iq1.tensor("long_tensor_name.weight", 19, {256}, std::vector<uint8_t>(50, 0));
    ASSERT_TRUE(qel::fixtures::writeFile(src, iq1.build()));
    // 40 bytes leave room for 39 characters and the terminator, so the text ends in the middle of
    // the type name, at `(I`.
    ctx.error_size = 40;  // the message is cut to fit
    EXPECT_EQ(imp->import(src.c_str(), &ctx), QEL_UNSUPPORTED);
    EXPECT_EQ(std::string(err),
              std::string("QEL: unsupported GGUF tensor type 19 (IQ1_S) for long").substr(0, 39));
    Builder none;
    ASSERT_TRUE(qel::fixtures::writeFile(src, none.build()));
    // The converter's InvalidFormat reaches the C interface as QEL_INVALID_ARGUMENT, and
    // Unsupported as QEL_UNSUPPORTED.
    EXPECT_EQ(imp->import(src.c_str(), &ctx), QEL_INVALID_ARGUMENT) << "the writer's refusal";
}

}  // namespace
