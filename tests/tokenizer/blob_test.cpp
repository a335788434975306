/*
 * Builds tokenizer blobs byte by byte and checks how decodeBlob reads them. A chainable builder
 * appends fields in the order the decoder expects, so the order of calls is the layout: version,
 * tokens, scores, token types, merges, then the tail. Good blobs are compared field by field,
 * while bad ones must make the decoder return false.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "qor/tokenizer/tokenizer.h"

namespace {

using qor::TokenizerData;
using qor::tokcodec::decodeBlob;

// Writes the blob fields one after another.
struct Blob {
    std::vector<uint8_t> b;
    Blob& u32(uint32_t v) {
        // Least significant byte first: 0x01020304 is stored as 04 03 02 01.
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Blob& str(const std::string& s) {
        // The prefix counts bytes and no terminator follows, so "abc" takes 4 + 3 = 7 bytes.
        u32(uint32_t(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Blob& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // The fields after the counts: template, four ids, flag.
    Blob& tail(const std::string& tmpl = "", uint8_t flag = 1) {
        // ~0u has the bits of -1 as int32_t, which is how an absent id is written.
        str(tmpl).u32(0).u32(1).u32(~0u).u32(~0u);
        return u8(flag);
    }
};

Blob smallest() {
    // Version 1 and four zero counts take 20 bytes; the tail adds 4 + 16 + 1, giving 41. The chain
    // yields an lvalue reference, so std::move avoids a copy.
    return std::move(Blob().u32(1).u32(0).u32(0).u32(0).u32(0).tail());
}

bool decodes(const Blob& b, TokenizerData* out = nullptr) {
    TokenizerData d;
    bool ok = decodeBlob(b.b.data(), b.b.size(), d);
    // Copied even when decoding fails, so callers must check the result first.
    if (out) *out = d;
    return ok;
}

TEST(TokenizerBlob, WellFormed) {
    EXPECT_EQ(smallest().b.size(), 41u);
    EXPECT_TRUE(decodes(smallest()));

    Blob full;
    full.u32(1).u32(2).str("a").str("").u32(2);
    float sc[2] = {0.5f, -1.0f};
    for (float f : sc) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        full.u32(bits);
    }
    full.u32(2).u32(1).u32(3).u32(1).str("a b").tail("{{x}}", 2);
    full.u8(0xEE);  // trailing bytes are ignored
    TokenizerData d;
    ASSERT_TRUE(decodes(full, &d));
    EXPECT_EQ(d.tokens, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(d.scores, (std::vector<float>{0.5f, -1.0f}));
    EXPECT_EQ(d.tokenTypes, (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(d.merges, std::vector<std::string>{"a b"});
    EXPECT_EQ(d.chatTemplate, "{{x}}");
    EXPECT_EQ(d.bosId, 0);
    EXPECT_EQ(d.eosId, 1);
    EXPECT_EQ(d.unkId, -1);
    EXPECT_TRUE(d.addBos) << "any non-zero flag is true";
}

TEST(TokenizerBlob, Malformed) {
    // Counts and lengths here promise more than follows: 50 scores need 200 bytes, but only 4
    // remain.
    struct Row {
        const char* name;
        Blob blob;
    } rows[] = {
        {"version and token count only", std::move(Blob().u32(1).u32(0))},
        {"version 2", std::move(Blob().u32(2).u32(0).u32(0).u32(0).u32(0).tail())},
        {"shorter than 8 bytes", std::move(Blob().u32(1))},
        {"huge token count", std::move(Blob().u32(1).u32(0xFFFFFFFF).u32(0))},
        {"string past the end", std::move(Blob().u32(1).u32(1).u32(100).u32(0))},
        {"scores past the end", std::move(Blob().u32(1).u32(0).u32(50).u32(0))},
        {"missing flag",
         [] {
             Blob b = smallest();
             b.b.pop_back();
             return b;
         }()},
        {"missing pad id",
         [] {
             Blob b = smallest();
             // Drops the flag byte and the 4-byte id before it.
             b.b.resize(b.b.size() - 5);
             return b;
         }()},
    };
    for (const Row& r : rows) EXPECT_FALSE(decodes(r.blob)) << r.name;
}

TEST(TokenizerBlob, GetStr) {
    Blob b;
    // The 9 is a length with no bytes behind it, so the second read, starting at offset 7, must
    // fail.
    b.str("abc").u32(9);
    std::string s;
    size_t pos = 0;
    EXPECT_TRUE(qor::tokcodec::getStr(b.b.data(), b.b.size(), pos, s));
    EXPECT_EQ(s, "abc");
    EXPECT_EQ(pos, 7u);
    EXPECT_FALSE(qor::tokcodec::getStr(b.b.data(), b.b.size(), pos, s));
    EXPECT_EQ(std::string(qor::kTokenizerBlobFormat), "qel-tokenizer-v1");
}

}  // namespace
