// The create hint every runtime reads: the back-end word, the items after it, the last readable
// occurrence of a repeated item; and the texts the plug-ins write into callers' buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/caller_text.h"
#include "runtime_common/create_hint.h"

namespace {

// Each row runs one hint through parseCreateHint and compares every field, so a row also shows
// that a bad item leaves the other fields at their defaults.
TEST(CreateHint, ItemsAfterTheBackEndWord) {
    const struct {
        const char* hint;
        // The first piece is taken whatever it holds; when it is empty the name stays empty, yet
        // the items after it still count.
        const char* backend;
        // 0 when no size could be read, as for "abc", "-5" or 0 itself. Leading digits are enough
        // ("77tokens" gives 77), and a number too large for 64 bits becomes UINT64_MAX.
        uint64_t ctx;
        // 0 for f16, 1 for q8_0, 2 for q4_0; the match is case-sensitive, so "Q8_0" is not read.
        int kv;
        // Tells a requested f16 from no readable kv item, since both leave kv at 0.
        bool kvSet;
        // Kept whole up to the next ';', commas and colons included.
        const char* plan;
        // 0 when none is readable; larger requests are capped, so 99999 gives 1024.
        int threads;
    } cases[] = {
        {"vulkan;ctx=4096;kv=q8_0;plan=g0:all", "vulkan", 4096, 1, true, "g0:all", 0},
        {"vulkan", "vulkan", 0, 0, false, "", 0},
        {"", "", 0, 0, false, "", 0},
        {"ctx=512", "ctx=512", 0, 0, false, "", 0},  // the first piece names the back end
        {";plan=g0:all;", "", 0, 0, false, "g0:all", 0},
        {"vulkan;ctx=0;", "vulkan", 0, 0, false, "", 0},
        {"vulkan;ctx=abc;", "vulkan", 0, 0, false, "", 0},
        {"vulkan;ctx=-5;", "vulkan", 0, 0, false, "", 0},
        {"vulkan;ctx=100000;", "vulkan", 100000, 0, false, "", 0},
        {"vulkan;ctx=77tokens;", "vulkan", 77, 0, false, "", 0},
        {"cpu;ctx=99999999999999999999999;", "cpu", UINT64_MAX, 0, false, "", 0},
        {"vulkan;kv=f16;", "vulkan", 0, 0, true, "", 0},
        {"cpu;kv=q4_0;", "cpu", 0, 2, true, "", 0},
        {"vulkan;kv=bf16;", "vulkan", 0, 0, false, "", 0},
        {"cpu;kv=Q8_0;", "cpu", 0, 0, false, "", 0},
        {"vulkan;;Ctx=9;plan=c0:2,g0:all;bogus;", "vulkan", 0, 0, false, "c0:2,g0:all", 0},
        {"cpu;threads=4;", "cpu", 0, 0, false, "", 4},
        {"cpu;threads=0;threads=x;", "cpu", 0, 0, false, "", 0},
        {"cpu;threads=99999;", "cpu", 0, 0, false, "", 1024},
        {"cpu;ctx=64;kv=q8_0;threads=2;unknown=1", "cpu", 64, 1, true, "", 2},
    };
    for (const auto& c : cases) {
        const qel_edge::CreateHint h = qel_edge::parseCreateHint(c.hint);
        EXPECT_EQ(h.backend, c.backend) << c.hint;
        EXPECT_EQ(h.ctx, c.ctx) << c.hint;
        EXPECT_EQ(h.kv, c.kv) << c.hint;
        EXPECT_EQ(h.kvSet, c.kvSet) << c.hint;
        EXPECT_EQ(h.plan, c.plan) << c.hint;
        EXPECT_EQ(h.threads, c.threads) << c.hint;
    }
    // A null hint reads like an empty one.
    const qel_edge::CreateHint none = qel_edge::parseCreateHint(nullptr);
    EXPECT_EQ(none.ctx, 0u);
    EXPECT_EQ(none.backend, "");
}

// An item given more than once counts as its last occurrence that can be read; one that cannot
// be read leaves the earlier value.
TEST(CreateHint, RepeatedItemsTakeTheLastReadableOne) {
    const struct {
        const char* hint;
        uint64_t ctx;
        // In the q4_0 then f16 row, 0 is the later value replacing 2, not a default; bf16 cannot
        // be read, so the 1 from q8_0 stays.
        int kv;
        const char* plan;
        int threads;
    } cases[] = {
        {"cpu;ctx=100;ctx=200;", 200, 0, "", 0},
        {"cpu;ctx=100;ctx=0;", 100, 0, "", 0},
        {"cpu;ctx=100;ctx=abc;", 100, 0, "", 0},
        {"vulkan;kv=q4_0;kv=f16;", 0, 0, "", 0},
        {"cpu;kv=q8_0;kv=bf16;", 0, 1, "", 0},
        {"vulkan;plan=g0:1;plan=c0:all", 0, 0, "c0:all", 0},
        {"cpu;threads=8;threads=3;", 0, 0, "", 3},
        {"cpu;threads=8;threads=0;", 0, 0, "", 8},
    };
    for (const auto& c : cases) {
        const qel_edge::CreateHint h = qel_edge::parseCreateHint(c.hint);
        EXPECT_EQ(h.ctx, c.ctx) << c.hint;
        EXPECT_EQ(h.kv, c.kv) << c.hint;
        EXPECT_EQ(h.plan, c.plan) << c.hint;
        EXPECT_EQ(h.threads, c.threads) << c.hint;
    }
}

TEST(CallerText, CutToTheCapacityAndTerminated) {
    const struct {
        // A std::string with an explicit length, so that text after an embedded NUL is part of the
        // case.
        std::string text;
        // Counts the terminator: 5 leaves room for "hell". It must not exceed the 16 bytes of buf
        // below.
        size_t cap;
        std::string want;  // the buffer's bytes up to and with its terminator
    } cases[] = {
        {"hello", 16, std::string("hello\0", 6)},
        {"hello", 6, std::string("hello\0", 6)},
        {"hello", 5, std::string("hell\0", 5)},
        {"hello", 1, std::string("\0", 1)},
        {std::string("a\0b", 3), 8, std::string("a\0b\0", 4)},
    };
    for (const auto& c : cases) {
        char buf[16];
        // The filler makes a missing terminator show up as an 'x' in the comparison.
        std::memset(buf, 'x', sizeof buf);
        qel_plugin::putText(buf, c.cap, c.text);
        EXPECT_EQ(std::string(buf, c.want.size()), c.want) << c.text << " in " << c.cap;
    }
    char untouched[4] = {'x', 'x', 'x', 'x'};
    // With capacity 0 there is no room even for a terminator, so nothing may be written; a null
    // buffer must be tolerated too.
    qel_plugin::putText(untouched, 0, "abc");
    qel_plugin::putText(nullptr, 4, "abc");
    EXPECT_EQ(untouched[0], 'x');
    char f[12];
    qel_plugin::putTextf(f, sizeof f, "dev %u of %u", 7u, 2u);
    EXPECT_STREQ(f, "dev 7 of 2");
    // The capacity passed is smaller than f: "abcdef-1" is cut to five characters and a
    // terminator.
    qel_plugin::putTextf(f, 6, "%s-%d", "abcdef", 1);
    EXPECT_STREQ(f, "abcde");
}

}  // namespace
