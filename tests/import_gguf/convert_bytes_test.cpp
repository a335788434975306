// The bytes of converted containers are pinned: two GGUF files that between them take every
// route through the converter (copied tensors small and larger than the writer's 1 MiB pieces,
// rotary row order restored on plain, block and repacked rows, Q4_0 and Q8_K repacked, Q2_K
// copied, the four low-bit types without a kernel decoded) convert to containers whose size and
// digest were taken from a known-good conversion. Any change to how tensors are read, staged or
// streamed must keep them.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "gguf_builder.h"
#include "qor/gguf/gguf.h"
#include "temp_dir.h"

namespace {

using gguftest::Builder;
using gguftest::Bytes;

std::vector<uint8_t> randomBytes(size_t n, uint64_t seed) {
    qel::fixtures::Rng rng(seed);
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b) x = uint8_t(rng.next());
    return b;
}

// Q8_K blocks (292 bytes) whose f32 scales split exactly into the container's two halves.
std::vector<uint8_t> q8kBlocks(size_t blocks, uint64_t seed) {
    std::vector<uint8_t> b = randomBytes(292 * blocks, seed);
    for (size_t i = 0; i < blocks; ++i) {
        const float d = float(1 + i % 7) * 0.0078125f;
        std::memcpy(b.data() + 292 * i, &d, 4);
    }
    return b;
}

uint64_t fnv1a(const std::vector<uint8_t>& b) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t x : b) h = (h ^ x) * 0x100000001B3ull;
    return h;
}

// A Llama file: rotary rows restored, every copied, repacked and decoded type, tensors out of
// name order, a tokenizer and metadata of every scalar and array kind.
Builder llamaFile() {
    Builder b;
    b.str("general.architecture", "llama").str("general.name", "bytes-llama");
    b.u32("general.file_type", 1);
    b.u32("llama.attention.head_count", 4).u32("llama.attention.head_count_kv", 2);
    b.meta("u8", 0, Bytes().u8(7)).meta("i8", 1, Bytes().u8(0xFF));
    b.meta("u16", 2, Bytes().u16(0xBEEF)).meta("i16", 3, Bytes().u16(0x8001));
    b.meta("i32", 5, Bytes().u32(uint32_t(-5))).f32("f32", 0.5f);
    b.meta("flag", 7, Bytes().u8(2)).meta("u64", 10, Bytes().u64(1ull << 40));
    b.meta("i64", 11, Bytes().u64(uint64_t(-3))).meta("f64", 12, Bytes().f64(0.1));
    b.u32s("u32s", {1, 2, 3}).i32s("i32s", {-1, 4}).f32s("f32s", {1.5f});
    b.meta("bools", 9, Bytes().u32(7).u64(3).u8(1).u8(0).u8(1));
    b.meta("nested", 9, Bytes().u32(9).u64(1).u32(0).u64(2).u8(1).u8(2));
    b.strs("tokenizer.ggml.tokens", {"<unk>", "<s>", "</s>",
                                     "\xe2\x96\x81"
                                     "a",
                                     "b"});
    b.f32s("tokenizer.ggml.scores", {0, 0, 0, -1, -2});
    b.i32s("tokenizer.ggml.token_type", {2, 3, 3, 1, 1});
    b.str("tokenizer.ggml.model", "llama");
    b.u32("tokenizer.ggml.bos_token_id", 1).u32("tokenizer.ggml.eos_token_id", 2);
    b.u32("tokenizer.ggml.unknown_token_id", 0);
    b.meta("tokenizer.ggml.add_bos_token", 7, Bytes().u8(1));
    b.str("tokenizer.chat_template", "{{ messages }}");

    uint64_t seed = 100;
    auto rnd = [&](size_t n) { return randomBytes(n, ++seed); };
    b.tensor("token_embd.weight", 1, {512, 1100}, rnd(2 * 512 * 1100));  // 1.07 MiB
    b.tensor("blk.0.attn_q.weight", 1, {64, 256}, rnd(2 * 64 * 256));
    b.tensor("blk.0.attn_k.weight", 12, {256, 128}, rnd(144 * 128));
    b.tensor("blk.0.attn_v.weight", 8, {256, 128}, rnd(34 * 8 * 128));
    b.tensor("blk.0.attn_output.weight", 30, {64, 64}, rnd(2 * 64 * 64));
    b.tensor("blk.0.attn_norm.weight", 0, {64}, rnd(4 * 64));
    b.tensor("blk.0.ffn_gate.weight", 6, {256, 16}, rnd(22 * 8 * 16));
    b.tensor("blk.0.ffn_up.weight", 7, {256, 16}, rnd(24 * 8 * 16));
    b.tensor("blk.0.ffn_down.weight", 13, {256, 16}, rnd(176 * 16));
    b.tensor("output.weight", 14, {256, 40}, rnd(210 * 40));
    // Repacked and rotary at once; Q4_0 rows of 2304 bytes run across the 1 MiB pieces.
    b.tensor("blk.1.attn_q.weight", 2, {4096, 512}, rnd(18 * 128 * 512));
    b.tensor("blk.1.attn_k.weight", 15, {256, 64}, q8kBlocks(64, 7));
    b.tensor("blk.1.attn_v.weight", 18, {256, 64}, rnd(98 * 64));
    b.tensor("blk.1.attn_output.weight", 21, {512, 4}, rnd(110 * 2 * 4));
    b.tensor("blk.1.ffn_gate.weight", 10, {512, 8}, rnd(84 * 2 * 8));
    b.tensor("blk.1.ffn_up.weight", 16, {4096, 160}, rnd(66 * 16 * 160));  // 1.25 MiB of BF16
    b.tensor("blk.1.ffn_down.weight", 22, {256, 4, 2}, rnd(82 * 8));
    b.tensor("blk.2.attn_q.weight", 21, {256, 8}, rnd(110 * 8));  // decoded and rotary
    b.tensor("blk.2.ffn_norm.weight", 0, {64}, rnd(4 * 64));
    b.tensor("a.first", 0, {3, 2, 2, 2}, rnd(4 * 24));
    // Rows longer than a piece: plain rotary rows and decoded rows of 2 MiB.
    b.tensor("blk.3.attn_k.weight", 0, {300000, 4}, rnd(4 * 300000 * 4));
    b.tensor("blk.3.ffn_up.weight", 16, {1 << 20, 2}, rnd(66 * 4096 * 2));
    return b;
}

// A gemma4 file of copied tensors only: no rotary rows, no side file, a larger F32 tensor.
Builder gemmaFile() {
    Builder b;
    b.str("general.architecture", "gemma4").u32("general.file_type", 15);
    b.u32("gemma4.embedding_length", 256).u32("gemma4.block_count", 1);
    b.u32("gemma4.attention.head_count", 4);
    b.strs("tokenizer.ggml.tokens", {"a", "b", "c"}).str("tokenizer.ggml.model", "gpt2");
    b.strs("tokenizer.ggml.merges", {"a b"});
    uint64_t seed = 200;
    auto rnd = [&](size_t n) { return randomBytes(n, ++seed); };
    b.tensor("blk.0.attn_q.weight", 1, {256, 64}, rnd(2 * 256 * 64));
    b.tensor("blk.0.attn_k.weight", 12, {256, 32}, rnd(144 * 32));
    b.tensor("token_embd.weight", 0, {256, 2600}, rnd(4 * 256 * 2600));  // 2.5 MiB
    b.tensor("blk.0.ffn_up.weight", 8, {256, 3}, rnd(34 * 8 * 3));
    return b;
}

TEST(ConvertBytes, ContainersMatchTheKnownGoodConversion) {
    struct Case {
        const char* name;
        Builder file;
        uint64_t size;
        uint64_t digest;
        uint64_t tensorBytes;
        const char* quantization;
    } cases[] = {
        // The llama file states its BOS rule, which the container records, and its
        // SentencePiece vocabulary puts a marker before each text between special tokens.
        {"llama", llamaFile(), 12792704, 0x5f580f8016bd3ca7ull, 12787952, "dequant-bf16"},
        {"gemma4", gemmaFile(), 2701888, 0x2cb2ea034f885bdaull, 2700592, "Q4_K_M"},
    };
    qel::testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = dir.file(std::string(c.name) + ".gguf");
        const std::string dst = dir.file(std::string(c.name) + ".qel");
        ASSERT_TRUE(qel::fixtures::writeFile(src, c.file.build()));
        qor::QELConverter conv;
        const qor::Status st = conv.convert(src.c_str(), dst.c_str());
        ASSERT_TRUE(st.ok()) << st.message();
        const std::vector<uint8_t> out = qel::fixtures::readFile(dst);
        EXPECT_EQ(out.size(), c.size);
        EXPECT_EQ(fnv1a(out), c.digest) << std::hex << "0x" << fnv1a(out);
        EXPECT_EQ(conv.outputBytes, out.size());
        EXPECT_EQ(conv.tensorBytes, c.tensorBytes);
        EXPECT_EQ(conv.quantization, c.quantization);
    }
}

}  // namespace
