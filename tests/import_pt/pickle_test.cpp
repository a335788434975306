// The pickle machine: the values it builds, hostile and malformed pickles with their messages,
// and bombs that must be refused quickly under an address-space limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pt_file.h"
#include "qor/import/pickle_vm.h"

namespace {

using pttest::Bytes;
using pttest::Pickle;
using qor::PickleValue;
using qor::PickleVM;
using qor::StatusCode;
using Kind = PickleValue::Kind;

// Copies the machine's value out before the machine goes out of scope. *out is written only when
// the run succeeds and leaves a result, so after a refusal it keeps what it held before.
qor::Status run(const Bytes& b, PickleValue* out = nullptr) {
    PickleVM vm(b.data(), b.size());
    qor::Status s = vm.run();
    if (s.ok() && out && vm.result()) *out = *vm.result();
    return s;
}

TEST(PickleVM, BuildsTheValues) {
    PickleValue v;
    // A list of: LONG1 FF (-1), LONG1 FF 7F (32767), LONG1 of no bytes, the text LONG 12345,
    // BININT -2, BININT2 65535, BINFLOAT 1.5, NEWTRUE, NONE, bytes, a string.
    Pickle p;
    // PROTO 2, an empty list, then MARK. The values that follow pile up above the mark until 'e'
    // (APPENDS) moves them into the list in one step.
    p.op(0x80).op(2).op(']').op('(');
    // LONG1 carries a length byte and then little-endian two's complement, so the single byte FF
    // is -1, FF 7F is 0x7FFF = 32767, and a length of zero means 0.
    p.op(0x8A).op(1).op(0xFF).op(0x8A).op(2).op(0xFF).op(0x7F).op(0x8A).op(0);
    // 'M' is unsigned: FF FF has to come out as 65535, while the signed BININT before it keeps its
    // -2.
    p.raw("L12345L\n").bigInt(-2).op('M').op(0xFF).op(0xFF);
    // BINFLOAT is big-endian, unlike the integers: 3F F8 followed by six zero bytes is the double
    // 1.5.
    p.op('G').op(0x3F).op(0xF8).op(0).op(0).op(0).op(0).op(0).op(0);
    // BINBYTES takes a four-byte little-endian length, while the string after it (0x8C) has a
    // one-byte length. The two must keep different kinds although both store their text in str.
    p.op(0x88).op('N').op('B').op(2).op(0).op(0).op(0).raw("ab");
    p.op(0x8C).op(2).raw("hi").op('e').op('.');
    ASSERT_TRUE(run(p.b, &v).ok());
    ASSERT_EQ(v.kind, Kind::List);
    // Fatal on a mismatch, because the checks below index up to items[10].
    ASSERT_EQ(v.items.size(), 11u);
    const int64_t ints[] = {-1, 32767, 0, 12345, -2, 65535};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(v.items[i].kind, Kind::Int) << i;
        EXPECT_EQ(v.items[i].intValue, ints[i]) << i;
    }
    EXPECT_EQ(v.items[6].floatValue, 1.5);
    // NEWTRUE is read back through intValue, where true is 1.
    EXPECT_EQ(v.items[7].intValue, 1);
    EXPECT_EQ(v.items[8].kind, Kind::None);
    EXPECT_EQ(v.items[9].kind, Kind::Bytes);
    EXPECT_EQ(v.items[9].str, "ab");
    EXPECT_EQ(v.items[10].kind, Kind::String);
    EXPECT_EQ(v.items[10].str, "hi");
    // The count includes the container: eleven items and the list itself. Depth counts levels the
    // same way, the list being one and its scalars the second.
    EXPECT_EQ(v.nodes, 12u);
    EXPECT_EQ(v.depth, 2);

    // Memo slots are snapshots: the dict put before its item was set comes back empty.
    Pickle m;
    // The steps are: empty dict, store it in slot 0, set "k" to 1, pop the dict, fetch slot 0,
    // STOP. Python's own unpickler shares the object and would return {"k": 1}; here the slot
    // keeps the copy made at the store.
    m.op('}').op('q').op(0).str("k").int1(1).op('s').op('0').op('h').op(0).op('.');
    ASSERT_TRUE(run(m.b, &v).ok());
    EXPECT_EQ(v.kind, Kind::Dict);
    EXPECT_TRUE(v.entries.empty());
    // Bytes after STOP are never read.
    ASSERT_TRUE(run({'N', '.', 0xFF, 0xFF}, &v).ok());
    EXPECT_EQ(v.kind, Kind::None);
}

// One row of the refusal table. The label also becomes the test's name, so two labels must still
// differ once their punctuation and spaces are replaced by underscores.
struct Hostile {
    const char* label;
    Bytes pickle;
    StatusCode code;
    const char* reason;  // after "torch: pickle "
};

// Each row stops at one particular check, so the bytes before it have to be acceptable. The GLOBAL
// of os.system gets through by itself, for instance, and the refusal comes at REDUCE. In the row
// about values below a mark, the integer is on the stack, but the mark hides it from TUPLE1.
// Integer overflow has two outcomes: a nine-byte LONG1 is Unsupported, while a text LONG past 64
// bits is Corrupted.
std::vector<Hostile> hostile() {
    const StatusCode C = StatusCode::Corrupted, U = StatusCode::Unsupported;
    // Gives each row a fresh builder. The chained calls return references to that temporary, and
    // .b is copied into the row before it is destroyed.
    auto p = [] { return Pickle(); };
    return {
        {"empty", {}, C, "unterminated pickle"},
        {"no STOP", p().op('N').b, C, "unterminated pickle"},
        {"os.system", p().global("os", "system").str("sh").op(0x85).op('R').op('.').b, U,
         "REDUCE on foreign object"},
        {"builtins.eval via STACK_GLOBAL",
         p().str("builtins").str("eval").op(0x93).str("1").op(0x85).op('R').op('.').b, U,
         "REDUCE on foreign object"},
        {"OrderedDict with items",
         p().global("collections", "OrderedDict").op(']').op(0x85).op('R').op('.').b, U,
         "OrderedDict with arguments"},
        {"foreign class", p().global("subprocess", "Popen").op(')').op(0x81).op('.').b, U,
         "NEWOBJ on foreign class"},
        {"arbitrary persistent id", p().str("x").op(0x85).op('Q').op('.').b, U,
         "persistent id (arbitrary python object)"},
        {"storage id of another module",
         p().op('(')
             .str("storage")
             .global("os", "FloatStorage")
             .str("0")
             .str("cpu")
             .int1(1)
             .op('t')
             .op('Q')
             .op('.')
             .b,
         U, "persistent id (arbitrary python object)"},
        {"text persistent id", p().raw("P0\n").op('.').b, U,
         "persistent id (arbitrary python object)"},
        {"INST", p().raw("ios\nsystem\n").op('.').b, U, "unknown pickle opcode"},
        {"OBJ", p().op('(').global("os", "system").op('o').op('.').b, U, "unknown pickle opcode"},
        {"EXT1", p().op(0x82).op(1).op('.').b, U, "unknown pickle opcode"},
        {"BUILD on a list", p().op(']').op('}').op('b').op('.').b, U,
         "BUILD on unsupported object"},
        {"REDUCE on a string", p().str("f").op(')').op('R').op('.').b, U, "REDUCE on non-global"},
        {"rebuild with three arguments",
         p().global("torch._utils", "_rebuild_tensor_v2")
             .op('(')
             .int1(0)
             .int1(0)
             .int1(0)
             .op('t')
             .op('R')
             .op('.')
             .b,
         C, "_rebuild_tensor_v2 args"},
        {"rebuild with arguments out of order",
         p().global("torch._utils", "_rebuild_tensor_v2")
             .op('(')
             .int1(0)
             .op(')')
             .op(')')
             .op(')')
             .op('t')
             .op('R')
             .op('.')
             .b,
         C, "bad tensor args"},
        {"odd dict", p().op('(').str("a").int1(1).str("b").op('d').op('.').b, C, "odd dict"},
        {"int key", p().op('}').int1(1).int1(2).op('s').op('.').b, U, "non-string dict key"},
        {"setitem on a list", p().op(']').str("a").int1(2).op('s').op('.').b, C,
         "setitem on non-dict"},
        {"appends on a dict", p().op('}').op('(').int1(1).op('e').op('.').b, C,
         "appends on non-list"},
        {"tuple underflow", p().int1(1).op(0x86).op('.').b, C, "tuple stack underflow"},
        {"values below a mark are out of reach", p().int1(1).op('(').op(0x85).op('.').b, C,
         "tuple stack underflow"},
        {"pop underflow", p().op('0').op('.').b, C, "pop underflow"},
        {"dup underflow", p().op('2').op('.').b, C, "dup underflow"},
        {"get before put", p().op('h').op(0).op('.').b, C, "memo index"},
        {"memoize an empty stack", p().op(0x94).op('.').b, C, "memoize underflow"},
        {"huge memo index", p().op('N').op('r').op(0xFF).op(0xFF).op(0xFF).op(0xFF).op('.').b, U,
         "memo index 4294967295 beyond 1048576 slots"},
        {"LONG1 of nine bytes", p().op(0x8A).op(9).raw(std::string(9, '\1')).op('.').b, U,
         "integer wider than 64 bits"},
        {"LONG4 of negative length", p().op(0x8B).op(0xFF).op(0xFF).op(0xFF).op(0xFF).op('.').b, C,
         "bad LONG4 length"},
        {"LONG with a sign", p().raw("L-5L\n").op('.').b, C, "bad LONG digits"},
        {"LONG past 64 bits", p().raw("L99999999999999999999L\n").op('.').b, C, "bad LONG digits"},
        {"LONG without newline", p().raw("L5L").b, C, "bad LONG"},
        {"truncated unicode", p().op('X').op(9).op(0).op(0).op(0).raw("abc").b, C,
         "unicode too long"},
        {"bytes past the end", p().op(0x8E).raw(std::string(8, '\xFF')).op('.').b, C,
         "bytes too long"},
        {"truncated int", p().op('J').op(1).b, C, "truncated int"},
        {"GLOBAL without newline", p().raw("cos\nsystem").b, C, "bad GLOBAL"},
    };
}

class HostilePickle : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostilePickle, IsRefused) {
    const Hostile& h = GetParam();
    qor::Status s = run(h.pickle);
    EXPECT_EQ(s.code(), h.code);
    // The whole message is compared, so a pickle refused by a different check than the intended
    // one fails the test even if the code agrees.
    EXPECT_EQ(std::string(s.message()), std::string("torch: pickle ") + h.reason);
}

INSTANTIATE_TEST_SUITE_P(Table, HostilePickle, ::testing::ValuesIn(hostile()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names. The cast to unsigned char matters because isalnum is
                             // undefined for negative values.
                             std::string n = info.param.label;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// Runs the pickle in a child process limited to 4 GiB of address space (not under the address
// sanitizer, whose shadow memory needs far more); the child reports the message it got.
std::string refusedUnderLimit(const Bytes& pickle) {
    // The child writes its message to fds[1] and the parent reads it from fds[0]. A separate
    // process is needed because the limit would otherwise stay on the test program, and running
    // out of memory would end it.
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
#if !defined(__SANITIZE_ADDRESS__)
        // The shift is done in 64 bits, since 4 << 30 does not fit a 32-bit int. The limit has to
        // be in place before the pickle runs.
        struct rlimit lim = {uint64_t(4) << 30, uint64_t(4) << 30};
        setrlimit(RLIMIT_AS, &lim);
#endif
        const qor::Status s = run(pickle);
        const std::string m = s.ok() ? "accepted" : s.message();
        // A failed write exits with 2, which the parent reports as "child died". _exit skips the
        // exit handlers and the flushing of output buffers inherited from the parent, which could
        // otherwise print twice.
        if (write(fds[1], m.data(), m.size()) < 0) _exit(2);
        _exit(0);
    }
    // The parent has to drop its own copy of the write end: while it stays open, read never sees
    // the end of the stream and the loop below would hang.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so the child cannot be stuck on a full pipe while
    // the parent waits for it.
    waitpid(pid, &status, 0);
    // Covers death by signal as well as a nonzero exit, so an uncaught allocation failure shows up
    // as a mismatch with the expected message.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child died";
    return out;
}

TEST(PickleVM, BombsAreRefused) {
    // Sixty bytes that would double one list thirty times.
    Pickle dup;
    dup.op(']');
    // DUP then APPEND puts a copy of the list inside itself, doubling its values: 1, 2, 4 and so
    // on, up to 2^29 after 29 rounds. The limit, 4194304, is 2^22, and nesting grows by only one
    // level a round, so the value limit is met before the depth limit of 64.
    for (int i = 0; i < 29; ++i) dup.op('2').op('a');
    dup.op('.');
    ASSERT_EQ(dup.b.size(), 60u);
    EXPECT_EQ(refusedUnderLimit(dup.b), "torch: pickle holds more than 4194304 values");

    // The same through the memo.
    Pickle memo;
    memo.op(']');
    // Slot 0 is overwritten in each round with the current list, and the fetch copies it back for
    // APPEND, so the doubling is the same as above without any DUP.
    for (int i = 0; i < 29; ++i) memo.op('q').op(0).op('h').op(0).op('a');
    memo.op('.');
    EXPECT_EQ(refusedUnderLimit(memo.b), "torch: pickle holds more than 4194304 values");

    // One long text fetched from the memo again and again.
    Pickle text;
    text.str(std::string(1 << 20, 't')).op('q').op(0);
    // Each fetched copy is popped at once, so little text is alive at any moment. What trips the
    // limit is the running total: 300 copies of 1 MiB against 268435456 bytes, which is 256 MiB.
    for (int i = 0; i < 300; ++i) text.op('h').op(0).op('0');
    text.op('.');
    EXPECT_EQ(refusedUnderLimit(text.b), "torch: pickle copies more than 268435456 bytes of text");

    // 100,000 nested one-tuples.
    Pickle deep;
    deep.op('N');
    // Each byte wraps the top of the stack in one more tuple. That makes only 100,001 values, far
    // below the value limit, so depth needs a limit of its own.
    for (int i = 0; i < 100000; ++i) deep.op(0x85);
    deep.op('.');
    EXPECT_EQ(refusedUnderLimit(deep.b), "torch: pickle nests deeper than 64 levels");

    // A wide flat list is fine up to the limits.
    Pickle wide;
    wide.op(']').op('(');
    // Has 100,001 values like the nest above but just two levels, which shows that the depth limit
    // does not catch plain size. "accepted" is the child's word for a run that succeeded.
    for (int i = 0; i < 100000; ++i) wide.op('N');
    wide.op('e').op('.');
    EXPECT_EQ(refusedUnderLimit(wide.b), "accepted");
}

}  // namespace
