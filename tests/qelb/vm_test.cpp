// The machine: loading and guest memory, the run's results, calls, jumps, the slot check, the
// traps with their messages, the memory instructions and the debugging aids.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qelb_test_util.h"
#include "vm_impl.h"

namespace {

using namespace qelbtest;

// Slot 0 takes the constant 3, and system call 0 reads its argument from the slot that c names and
// ends the run with it. b=4294967295 stands for no result slot. Many tests use this as the
// smallest working program, and the step limit test relies on its being exactly two instructions
// long.
const char* kExit3 =
    "func 0 main params=0 rets=0 slots=2\n"
    "  const.i32 a=0 bits=3\n"
    "  syscall a=0 b=4294967295 c=0\n";

// Returns the error text with its "qelb trap: " prefix so callers can compare the whole message.
// The exit code is checked here, which makes a program that ends normally fail the test even
// before its text is compared; the streamed program text shows which one it was.
std::string trapOf(const std::string& text, VmConfig cfg = {}) {
    RunResult r = runText(text, std::move(cfg));
    EXPECT_EQ(r.code, -1) << text;
    return r.err;
}

// ---------------------------------------------------------------------------------------------
// Loading and guest memory

TEST(QelbLoader, InitialMemory) {
    // Declaring 0 pages still yields 131072 bytes, which is two pages of 65536; 3 pages yield
    // 196608.
    for (uint64_t pages : {0ull, 3ull}) {
        Module m = asmText(std::string("QELB mem=") + std::to_string(pages) + "\n" + kExit3);
        std::vector<uint8_t> b = writeModule(m);
        Vm vm;
        std::string err;
        ASSERT_TRUE(vm.load(b.data(), b.size(), VmConfig{}, err)) << err;
        EXPECT_EQ(vm.impl()->mem.size(), pages ? pages * 65536 : 131072);
        // A stride of 4099, three more than 4096, takes one sample from each 4 KiB block of these
        // small memories, at an offset that moves on by three bytes from block to block.
        for (uint64_t i = 0; i < vm.impl()->mem.size(); i += 4099)
            ASSERT_EQ(vm.impl()->mem.data()[i], 0);
    }
    VmConfig cfg;
    cfg.maxMemoryBytes = 65536;
    // With a limit of one page, 2 pages is simply too many. The second value is 2^48 pages, and
    // 2^48 * 65536 is 2^64, which wraps to 0 in 64 bits; a check that multiplied first and
    // compared afterwards would let it through.
    for (const char* mem : {"2", "0x1000000000000"}) {
        std::vector<uint8_t> b =
            writeModule(asmText(std::string("QELB mem=") + mem + "\n" + kExit3));
        std::string err;
        EXPECT_EQ(qor::qelb::runModule(b.data(), b.size(), cfg, err), -1);
        EXPECT_EQ(err, "qelb: initial memory exceeds the configured limit");
    }
    std::string err;
    uint8_t junk[10] = {};
    EXPECT_EQ(qor::qelb::runModule(junk, sizeof junk, VmConfig{}, err), -1);
    EXPECT_EQ(err, "qelb: too small");
}

// Works on its own copy of the module, so one base can serve several cases. Segments keep the
// order of the list, which matters because later ones overwrite earlier ones where they overlap.
Module withSegments(Module m, const std::vector<std::pair<uint64_t, std::string>>& segs) {
    for (const auto& [off, bytes] : segs) {
        // The third field is where the segment's bytes begin in the shared data array, so it has
        // to be taken before the bytes are appended. With "ABCD" first and "hello" second in an
        // empty array, the second segment begins at 4.
        m.segs.push_back(DataSeg{off, bytes.size(), m.data.size()});
        m.data.insert(m.data.end(), bytes.begin(), bytes.end());
    }
    return m;
}

TEST(QelbLoader, SegmentsGrowMemoryAndOverwriteInOrder) {
    // The first segment ends at 131070 + 4 = 131074, two bytes past the initial two pages, so
    // memory starts out with a size that is not a multiple of the page. The program then grows by
    // 0 pages and writes the answer out as eight bytes.
    Module m = withSegments(asmText("func 0 main params=0 rets=0 slots=8\n"
                                    "  const.i32 a=1 bits=0\n"
                                    "  mem_grow a=0 b=1\n"
                                    "  const.i32 a=3 bits=0\n  store.i64 a=3 b=0 c=0\n" +
                                    writeQword(4)),
                            {{131070, "ABCD"}, {10, "hello"}, {12, "LL"}});
    std::vector<uint8_t> b = writeModule(m);
    Vm vm;
    std::string err;
    ASSERT_TRUE(vm.load(b.data(), b.size(), VmConfig{}, err)) << err;
    Vm::Impl& s = *vm.impl();
    ASSERT_EQ(s.mem.size(), 131074u);
    EXPECT_EQ(std::memcmp(s.mem.data() + 131070, "ABCD", 4), 0);
    // "hello" covers 10 to 14 and "LL" lands on 12 and 13, giving "heLLo"; applied in the opposite
    // order the capitals would be lost.
    EXPECT_EQ(std::memcmp(s.mem.data() + 10, "heLLo", 5), 0);
    EXPECT_EQ(s.mem.data()[131074], 0);  // the zero byte past guest memory

    std::string out;
    // The callback is put in after loading, through the machine's own configuration, and holds a
    // reference to out, so out has to stay alive until the run is over.
    s.cfg.stdoutWrite = [&](const char* p, size_t n) { out.append(p, n); };
    EXPECT_EQ(vm.run(err), 0) << err;
    EXPECT_EQ(qword(out), 2u);         // growth by 0 answers the page count...
    EXPECT_EQ(s.mem.size(), 131072u);  // ...and cuts memory back to the page boundary
    // This byte held the 'C' of "ABCD" before the cut. Shrinking has to clear what it drops, or
    // the byte just past memory would no longer be zero and strings ending at the boundary would
    // run on.
    EXPECT_EQ(s.mem.data()[131072], 0);
}

// A segment past the initial memory may grow it only up to the configured limit.
TEST(QelbLoader, SegmentGrowthIsLimited) {
    const Module base = asmText(kExit3);
    VmConfig cfg;
    cfg.maxMemoryBytes = 1 << 20;
    // The first row ends exactly on the limit and is accepted; the second ends one byte past it.
    // UINT64_MAX - 1 plus 4 wraps round to 2, so adding offset and size without care would make it
    // look tiny. The last row shows that an offset beyond the limit is refused even when the
    // segment has no bytes.
    struct Case {
        uint64_t offset;
        size_t size;
        const char* err;
    } cases[] = {
        {(1 << 20) - 4, 4, ""},
        {(1 << 20) - 3, 4, "qelb: data segment exceeds the configured memory limit"},
        {1ull << 40, 1, "qelb: data segment exceeds the configured memory limit"},
        {UINT64_MAX - 1, 4, "qelb: data segment exceeds the configured memory limit"},
        {UINT64_MAX, 0, "qelb: data segment exceeds the configured memory limit"},
    };
    for (const Case& c : cases) {
        Module m = withSegments(base, {{c.offset, std::string(c.size, 'x')}});
        RunResult r = runMod(m, cfg);
        EXPECT_EQ(r.err, c.err) << c.offset;
        // An accepted segment lets the program run to its exit with 3; a refused one ends in -1.
        EXPECT_EQ(r.code, *c.err ? -1 : 3);
    }
    // The default limit of 4 GiB applies too.
    RunResult r = runMod(withSegments(base, {{1ull << 33, "x"}}));
    EXPECT_EQ(r.err, "qelb: data segment exceeds the configured memory limit");
}

// Resident memory of this process in bytes.
uint64_t residentBytes() {
    unsigned long long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%llu %llu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
}

// What a module declares costs address space, not memory: a data segment at 3 GiB and a growth
// to nearly the 4 GiB limit leave the resident size small, and the bytes are where they belong.
TEST(QelbLoader, DeclaredMemoryIsCommittedOnlyWhereTouched) {
    const uint64_t far = 3ull << 30;
    std::vector<uint8_t> b = writeModule(withSegments(asmText(kExit3), {{far, "far"}}));
    const uint64_t before = residentBytes();
    Vm vm;
    std::string err;
    ASSERT_TRUE(vm.load(b.data(), b.size(), VmConfig{}, err)) << err;
    Vm::Impl& s = *vm.impl();
    // Memory ends right behind the three bytes of the segment, again off the page boundary,
    // although nearly all of the 3 GiB below it has never been written.
    ASSERT_EQ(s.mem.size(), far + 3);
    EXPECT_EQ(std::memcmp(s.mem.data() + far, "far", 3), 0);
    EXPECT_EQ(s.mem.data()[far + 3], 0);
    EXPECT_EQ(s.mem.data()[far / 2], 0);
    EXPECT_LT(residentBytes() - before, 64ull << 20);

    // 3 GiB is 49152 guest pages, and growth answers with the page count from before the call.
    // Cutting back drops the three bytes of "far", so the next check reads zero where 'f' was.
    EXPECT_EQ(s.grow(0), far / 65536);  // cut back to the page boundary
    EXPECT_EQ(s.mem.data()[far], 0);
    // The growth asks for 65535 - 49152 = 16383 pages and again answers 49152. Memory is then one
    // page short of 4 GiB, and writing its last byte should commit little more than the host page
    // that holds it.
    EXPECT_EQ(s.grow(65535 - far / 65536), far / 65536);
    ASSERT_EQ(s.mem.size(), 65535ull * 65536);
    s.mem.data()[s.mem.size() - 1] = 7;
    EXPECT_EQ(s.mem.data()[s.mem.size() - 2], 0);
    EXPECT_LT(residentBytes() - before, 64ull << 20);
}

TEST(QelbLoader, GuestMemStringsStayInsideTheBuffer) {
    // The last three bytes of memory are text without a terminator.
    Module m = withSegments(asmText(kExit3), {{131069, "xyz"}});
    std::vector<uint8_t> b = writeModule(m);
    Vm vm;
    std::string err;
    ASSERT_TRUE(vm.load(b.data(), b.size(), VmConfig{}, err));
    GuestMem g = vm.impl()->guestMem();
    ASSERT_EQ(g.size, 131072u);
    // The text has no terminator of its own inside memory; the string ends because the byte after
    // the last guest byte is kept at zero. Offsets at or past the end, and a GuestMem with no
    // memory behind it, give an empty string rather than a null pointer.
    EXPECT_STREQ(g.str(131069), "xyz");
    EXPECT_STREQ(g.str(131072), "");
    EXPECT_STREQ(g.str(0xFFFFFFFF), "");
    EXPECT_STREQ(GuestMem{}.str(0), "");

    // The form that takes a length returns the bytes only if the whole range fits. Three bytes
    // from 131069 end exactly at 131072; asking for four gives an empty string, not a shortened
    // one.
    EXPECT_EQ(GuestMem::str(g, 131069, 3), "xyz");
    EXPECT_EQ(GuestMem::str(g, 131069, 4), "");
    EXPECT_EQ(GuestMem::str(g, 131072, 0), "");
    uint8_t buf[4] = {};
    EXPECT_TRUE(g.read(131069, buf, 3));
    EXPECT_FALSE(g.read(131070, buf, 3));
    // The value is stored in little-endian order, so 0x41424344 becomes the bytes 44 43 42 41,
    // read back below as "DCBA". It fills the last four bytes of memory, while the same write one
    // byte further on is refused.
    EXPECT_TRUE(g.writeU32(131068, 0x41424344));
    EXPECT_FALSE(g.writeU32(131069, 0));
    // In 32 bits 0xFFFFFFFF + 2 would wrap to 1 and seem to lie inside memory, so the end of the
    // range has to be worked out in a wider type or by subtraction.
    EXPECT_FALSE(g.write(0xFFFFFFFF, buf, 2));
    EXPECT_STREQ(g.str(131068), "DCBA");
    // Without any memory even a read of zero bytes reports failure.
    EXPECT_FALSE(GuestMem{}.read(0, buf, 0));
}

TEST(QelbLoader, BoundsCheck) {
    std::vector<uint8_t> b = writeModule(asmText(kExit3));
    Vm vm;
    std::string err;
    ASSERT_TRUE(vm.load(b.data(), b.size(), VmConfig{}, err));
    Vm::Impl& s = *vm.impl();
    const uint64_t size = s.mem.size();
    // An empty range is valid right at the end of memory and yields the one-past-the-end pointer
    // without recording a trap. One byte further, even an empty range fails.
    EXPECT_EQ(s.memPtr(size, 0, false), s.mem.data() + size);
    EXPECT_TRUE(s.trap.empty());
    EXPECT_EQ(s.memPtr(size, 1, false), nullptr);
    EXPECT_EQ(s.trap, "memory access out of bounds (addr=131072 len=1 size=131072)");
    EXPECT_EQ(s.memPtr(size + 1, 0, true), nullptr);
    EXPECT_EQ(s.memPtr(0, size + 1, false), nullptr);
    // Each message checked here belongs to the latest failure, so a new failure replaces the text
    // recorded by the one before.
    EXPECT_EQ(s.trap, "memory access out of bounds (addr=0 len=131073 size=131072)");
    // UINT64_MAX + 2 wraps to 1, which a plain comparison of the sum with the size would accept.
    EXPECT_EQ(s.memPtr(UINT64_MAX, 2, false), nullptr);
    EXPECT_EQ(s.trap, "memory access out of bounds (addr=18446744073709551615 len=2 size=131072)");

    // The message stays recorded until something clears it, and the next checks need to start
    // without one.
    s.trap.clear();
    // The four bytes are 01 00 00 80, so the last byte of memory is 0x80, which reads as -128 when
    // signed. The eight-byte load from the same address would pass the end by four bytes; it
    // returns 0 and records a trap, so a zero result alone doesn't tell whether a load worked.
    EXPECT_TRUE(s.store<uint32_t>(131068, 0x80000001u));
    EXPECT_EQ(s.load<int>(131068), static_cast<int>(0x80000001u));
    EXPECT_EQ(s.load<int8_t>(131071), -128);
    EXPECT_EQ(s.load<uint64_t>(131068), 0u);
    EXPECT_FALSE(s.trap.empty());
    EXPECT_FALSE(s.store<uint8_t>(131072, 1));
}

TEST(QelbLoader, RingSettingsFromTheEnvironment) {
    std::vector<uint8_t> b = writeModule(asmText(kExit3));
    struct Case {
        const char *ring, *func, *lo, *hi;
        bool on;
        uint32_t f, l, h;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, false, 0xFFFFFFFF, 0, 0xFFFFFFFF},
        {"", "-1", "12abc", " +7", true, 0xFFFFFFFF, 12, 7},
        {"1", "3", "abc", "", true, 3, 0, 0},
    };
    for (const Case& c : cases) {
        ScopedEnv e1("QEL_QELB_RING", c.ring), e2("QEL_QELB_RING_FUNC", c.func),
            e3("QEL_QELB_RING_LO", c.lo), e4("QEL_QELB_RING_HI", c.hi);
        Vm vm;
        std::string err;
        ASSERT_TRUE(vm.load(b.data(), b.size(), VmConfig{}, err));
        EXPECT_EQ(vm.impl()->ringOn, c.on);
        EXPECT_EQ(vm.impl()->ringFunc, c.f);
        EXPECT_EQ(vm.impl()->ringLo, c.l);
        EXPECT_EQ(vm.impl()->ringHi, c.h);
    }
}

// ---------------------------------------------------------------------------------------------
// How a run ends

TEST(QelbRun, Results) {
    // Only the exit system call decides the code. A main that returns 7, returns nothing or runs
    // off its end gives 0, and an exit value of -5 comes back signed. System call 114 ends the run
    // like call 0, so the trap placed after it is not reached.
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"func 0 main slots=1\n const.i32 a=0 bits=7\n ret a=0\n", 0},
        {"func 0 main slots=1\n ret a=4294967295\n", 0},
        {"func 0 main slots=1\n const.i32 a=0 bits=7\n", 0},
        {"func 0 main slots=1\n", 0},
        {kExit3, 3},
        {"func 0 main slots=2\n const.i32 a=0 bits=-5\n syscall a=0 b=4294967295 c=0\n", -5},
        {"func 0 main slots=2\n const.i32 a=0 bits=9\n syscall a=114 b=4294967295 c=0\n trap\n", 9},
    };
    for (const Case& c : cases) {
        VmConfig cfg;
        std::vector<uint8_t> b = writeModule(asmText(c.text));
        // The text is there before the run, so the test can tell that success leaves the caller's
        // string alone instead of clearing it.
        std::string err = "caller's";
        EXPECT_EQ(qor::qelb::runModule(b.data(), b.size(), cfg, err), c.code) << c.text;
        EXPECT_EQ(err, "caller's");
    }
}

// The first two failures carry the prefix "qelb:", the last one "qelb trap:", because a bad code
// range is noticed during the run, when the function concerned is called.
TEST(QelbRun, ModuleLevelFailures) {
    Module none;
    EXPECT_EQ(runMod(none).err, "qelb: module has no functions");
    Module m = asmText("QELB entry=1\nfunc 0 main slots=1\n");
    EXPECT_EQ(runMod(m).err, "qelb: entry function out of range");
    // A function whose code range runs past the instruction array.
    m = asmText("func 0 main slots=2\n call a=0 b=1 c=0\nfunc 1 f slots=1\n nop.i32\n");
    // The module holds two instructions and function 1 starts at index 1, so a length of 2 makes
    // its range end at 3.
    m.funcs[1].codeLen = 2;
    RunResult r = runMod(m);
    EXPECT_EQ(r.err, "qelb trap: function 1 code out of range");
}

TEST(QelbRun, StepLimit) {
    const std::string loop = "func 0 main slots=1\n nop.i32\n jmp a=0\n";
    // The same limits are tried with the instruction ring off and on, since recording must not
    // change how steps are counted.
    for (const char* ring : {(const char*)nullptr, "1"}) {
        ScopedEnv e("QEL_QELB_RING", ring);
        VmConfig cfg;
        cfg.stepLimit = 10;
        RunResult r = runText(loop, cfg);
        EXPECT_EQ(r.code, -1);
        EXPECT_EQ(r.err, "qelb trap: step limit reached");
        // The instruction that trips the limit is counted although it doesn't run, so a limit of
        // 10 leaves the counter at 11.
        EXPECT_EQ(r.steps, 11u);
        // A limit of N lets exactly N instructions run.
        cfg.stepLimit = 2;
        EXPECT_EQ(runText(kExit3, cfg).code, 3);
        cfg.stepLimit = 1;
        EXPECT_EQ(runText(kExit3, cfg).err, "qelb trap: step limit reached");
    }
    // Without a limit nothing is counted.
    EXPECT_EQ(runText(kExit3).steps, 0u);
}

// ---------------------------------------------------------------------------------------------
// The slot check

TEST(QelbRun, SlotCheckRunsBeforeAFunctionsFirstFrame) {
    // The function has slots 0 to 3, so c=4 is the first bad one. Its nop sits at index 1 behind
    // main's single call, which puts the add at pc 2: instruction indices count through the whole
    // module, not from the start of each function.
    const std::string f1 = "func 1 bad params=0 rets=0 slots=4\n nop.i32\n add.i32 a=0 b=1 c=4\n";
    EXPECT_EQ(trapOf("func 0 main slots=1\n call a=0 b=1 c=0\n" + f1),
              "qelb trap: slot out of range: pc 2 op 7 a=0 b=1 c=4 frameSlots=4");
    EXPECT_EQ(runText("func 0 main slots=1\n ret a=4294967295\n" + f1).code, 0);  // never called
    // The entry function is checked before its first instruction.
    RunResult r = runText("func 0 main slots=1\n syscall a=0 b=0 c=0\n ret a=1\n");
    // Had main started to run, the system call would have ended it with code 0 before the bad ret
    // was reached. The trap therefore shows that the whole function is checked first.
    EXPECT_EQ(r.err, "qelb trap: slot out of range: pc 1 op 61 a=1 b=0 c=0 frameSlots=1");
}

// With four slots, 3 is the last valid operand and 4 the first bad one, while 99 is put where an
// operand is not a slot, such as a jump target or a global index. The value 4294967295 is accepted
// in ret's a and syscall's b, where it means that there is no slot.
TEST(QelbRun, SlotCheckOperands) {
    struct Case {
        const char* insn;
        bool fails;
    } cases[] = {
        {"const.i32 a=3 b=99 c=99", false},
        {"const.i32 a=4", true},
        {"jmp a=99 b=99 c=99", false},
        {"getg.i32 a=3 b=99 c=99", false},
        {"getg.i32 a=4", true},
        {"setg.i32 a=99 b=3 c=99", false},
        {"setg.i32 b=4", true},
        {"load.i32 a=3 b=3 c=99", false},
        {"store8.i32 a=3 b=4", true},
        {"jz a=99 b=3 c=99", false},
        {"jnz b=4", true},
        {"call a=3 b=99 c=3", false},
        {"call c=4", true},
        {"calli a=3 b=3 c=3", false},
        {"calli b=4", true},
        {"ret a=4294967295 b=99 c=99", false},
        {"ret a=4", true},
        {"convert i32.wrap_i64 a=3 b=3 c=99", false},
        {"convert i32.wrap_i64 b=4", true},
        {"syscall a=99 b=4294967295 c=3", false},
        {"syscall b=4", true},
        {"syscall b=4294967295 c=4", true},
        {"trap a=99 b=3 c=3", false},
        {"trap c=4", true},
        {"add.i32 a=4", true},
        {"mem_init a=0 b=0 c=4", true},
        {"select c=4", true},
        {"mem_size a=3 b=3 c=3", false},
    };
    for (const Case& c : cases) {
        std::string err = runText(std::string("func 0 main slots=4\n ") + c.insn + "\n").err;
        // This is a test for a prefix. Programs that pass the slot check may still trap for
        // another reason, such as a call to function 99, so the exit code could not tell the two
        // outcomes apart.
        EXPECT_EQ(err.rfind("qelb trap: slot out of range", 0) == 0, c.fails)
            << c.insn << ": " << err;
    }
    // Unknown opcodes have all three operands checked; with small operands they trap on their own.
    Module m = asmText("func 0 main slots=4\n nop.i32 a=0 b=0 c=3\n nop.i32\n");
    // The opcode is written in by hand after assembly. Its operands 0, 0 and 3 fit the frame, so
    // the program gets past the slot check and traps when the instruction is executed.
    m.code[0].op = 200;
    EXPECT_EQ(runMod(m).err, "qelb trap: unknown opcode 200 at pc 0");
    // The unknown opcode at index 0 is still there, yet the message names pc 1, because the check
    // goes over the whole function before anything is executed.
    m.code[1] = Insn{200, 4, 0, 0};
    EXPECT_EQ(runMod(m).err, "qelb trap: slot out of range: pc 1 op 200 a=4 b=0 c=0 frameSlots=4");
}

// ---------------------------------------------------------------------------------------------
// Calls, returns and jumps

TEST(QelbRun, CallPassesArgumentsAndResults) {
    // The argument base is slot 5, so the callee receives slots 5 and 6. Slot 7 holds 0x5555 to
    // show that a third value does not leak into the callee's slot 2, and slot 1 starts at 99 to
    // show that a missing return value overwrites it with 0. The callee fills bytes 0 to 23, main
    // adds its two results at 24 and 32, and the 40 bytes are written out together.
    RunResult r = runText(
        "func 0 main slots=10\n"
        "  const.i64 a=5 bits=0x1111111122222222\n"
        "  const.i64 a=6 bits=0x3333333344444444\n"
        "  const.i64 a=7 bits=0x5555\n"
        "  const.i32 a=1 bits=99\n"
        "  call a=1 b=1 c=5\n"  // falls off its end: 0 into slot 1
        "  const.i32 a=0 bits=24\n"
        "  store.i64 a=0 b=1 c=0\n"
        "  call a=2 b=2 c=9\n"  // returns 42 into slot 2
        "  store.i64 a=0 b=2 c=8\n"
        "  const.i32 a=7 bits=1\n  const.i32 a=8 bits=0\n  const.i32 a=9 bits=40\n"
        "  syscall a=1 b=4294967295 c=7\n"
        "func 1 callee params=2 rets=1 slots=4\n"
        "  const.i32 a=3 bits=0\n"
        "  store.i64 a=3 b=0 c=0\n"
        "  store.i64 a=3 b=1 c=8\n"
        "  store.i64 a=3 b=2 c=16\n"
        "func 2 other params=1 rets=1 slots=1\n"
        "  const.i32 a=0 bits=42\n"
        "  ret a=0\n");
    ASSERT_EQ(r.err, "");
    ASSERT_EQ(r.out.size(), 40u);
    EXPECT_EQ(qword(r.out.substr(0, 8)), 0x1111111122222222ull);
    EXPECT_EQ(qword(r.out.substr(8, 8)), 0x3333333344444444ull);
    EXPECT_EQ(qword(r.out.substr(16, 8)), 0u);  // slot 2 of the callee starts at zero
    EXPECT_EQ(qword(r.out.substr(24, 8)), 0u);
    EXPECT_EQ(qword(r.out.substr(32, 8)), 42u);
}

TEST(QelbRun, CallTraps) {
    EXPECT_EQ(trapOf("func 0 main slots=2\n call a=0 b=7 c=0\n"), "qelb trap: call index");
    // Two parameters from base 2 need slots 2 and 3, but the caller has only 0 to 2. Base 1 uses
    // slots 1 and 2, so the next program succeeds.
    EXPECT_EQ(trapOf("func 0 main slots=3\n call a=0 b=1 c=2\nfunc 1 f params=2 slots=2\n"),
              "qelb trap: call argument base out of frame");
    EXPECT_EQ(runText("func 0 main slots=3\n call a=0 b=1 c=1\nfunc 1 f params=2 slots=2\n").code,
              0);
    EXPECT_EQ(trapOf("func 0 main slots=3\n call a=0 b=1 c=0\nfunc 1 f params=2 slots=1\n"),
              "qelb trap: call of function 1 passes more parameters than its frame holds");
    // Main calls itself without end; the machine's own limit has to stop this with a trap.
    EXPECT_EQ(trapOf("func 0 main slots=1\n call a=0 b=0 c=0\n"), "qelb trap: call stack overflow");
    // Frames that together would exceed the stack's slots.
    EXPECT_EQ(trapOf("func 0 main slots=1\n call a=0 b=1 c=0\nfunc 1 big slots=4294967295\n"),
              "qelb trap: call stack overflow");
    // The entry function's frame goes through the same size check as that of a called function.
    EXPECT_EQ(trapOf("func 0 main slots=4294967295\n"), "qelb trap: call stack overflow");
    EXPECT_EQ(trapOf("func 0 main slots=3\n calli a=0 b=1 c=2\n"),
              "qelb trap: indirect calls are not implemented yet");
}

// Jump targets are indices into the module, so a=5 leads to the third instruction of count, just
// past its ret. Slot 2 first carries n - 1 to the inner call and then receives its result, to
// which the 1 in slot 1 is added.
TEST(QelbRun, DeepRecursionReturns) {
    // count(n) = n == 0 ? 0 : 1 + count(n - 1), 100000 frames deep.
    RunResult r = runText(
        "func 0 main slots=4\n"
        "  const.i32 a=0 bits=100000\n"
        "  call a=1 b=1 c=0\n"
        "  syscall a=0 b=4294967295 c=1\n"
        "func 1 count params=1 slots=3\n"
        "  jnz a=5 b=0\n"
        "  ret a=0\n"
        "  const.i32 a=1 bits=1\n"
        "  sub.i32 a=2 b=0 c=1\n"
        "  call a=2 b=1 c=2\n"
        "  add.i32 a=2 b=2 c=1\n"
        "  ret a=2\n");
    EXPECT_EQ(r.err, "");
    // The code comes back whole. Cut to the low byte, as a process exit status is, 100000 would
    // turn into 160.
    EXPECT_EQ(r.code, 100000 & 0xFFFFFFFF);
}

// The argument is 5, so if the jump to 99 simply went on to the ret, the code would be 5 instead
// of 0. A target before the function's start is treated differently: function 1 begins at index 1,
// so jumping to 0 traps.
TEST(QelbRun, Jumps) {
    // A jump at or past the function's end returns 0, like running off the end.
    EXPECT_EQ(runText("func 0 main slots=2\n const.i32 a=0 bits=5\n call a=1 b=1 c=0\n"
                      " syscall a=0 b=4294967295 c=1\n"
                      "func 1 f params=1 slots=1\n jmp a=99\n ret a=0\n")
                  .code,
              0);
    EXPECT_EQ(
        trapOf("func 0 main slots=1\n call a=0 b=1 c=0\nfunc 1 f slots=1\n nop.i32\n jmp a=0\n"),
        "qelb trap: jump out of function: pc 2 target 0");
    // Conditions read the low 32 bits only: 2^32 counts as zero.
    RunResult r = runText(
        "func 0 main slots=2\n"
        "  const.i64 a=0 bits=0x100000000\n"
        "  jnz a=4 b=0\n"
        "  jz a=5 b=0\n"
        "  trap a=1\n"
        "  trap a=2\n"
        "  const.i32 a=0 bits=7\n"
        "  syscall a=0 b=4294967295 c=0\n");
    EXPECT_EQ(r.code, 7) << r.err;
}

TEST(QelbRun, FunctionsSharingCode) {
    // inner covers [6, 8) and outer [6, 10): inner's end is inside outer, so outer runs past
    // it while inner returns there (0, by running off its end). empty has no instructions.
    Module m = asmText(
        "func 0 main slots=3\n"
        "  call a=0 b=1 c=0\n"
        "  call a=1 b=2 c=0\n"
        "  call a=2 b=3 c=0\n"
        "  add.i32 a=0 b=0 c=1\n"
        "  add.i32 a=0 b=0 c=2\n"
        "  syscall a=0 b=4294967295 c=0\n"
        "func 1 inner slots=2\n"
        "  const.i32 a=0 bits=5\n"
        "  const.i32 a=1 bits=100\n"
        "  add.i32 a=0 b=0 c=1\n"
        "  ret a=0\n"
        "func 2 outer slots=2\n"
        "func 3 empty slots=1\n");
    // Main has six instructions, so the shared code starts at index 6. inner is cut to its two
    // constants and returns 0, outer computes 5 + 100 and returns 105, and empty returns 0. The
    // sum that main exits with is 105.
    m.funcs[1].codeLen = 2;
    m.funcs[2].codeOff = 6;
    m.funcs[2].codeLen = 4;
    ASSERT_EQ(m.funcs[3].codeOff, 10u);
    RunResult r = runMod(m);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 105);
    // A jump inside outer to an index past inner's end is fine for outer...
    m.code.push_back(Insn{O_JMP, 8, 0, 0});
    m.funcs[2].codeOff = 10, m.funcs[2].codeLen = 1;  // ...but not from a function at [10, 11)
    // The jump was added after assembly, so the header's instruction count has to be brought into
    // line with the array.
    m.h.codeCount = m.code.size();
    EXPECT_EQ(runMod(m).err, "qelb trap: jump out of function: pc 10 target 8");
}

// ---------------------------------------------------------------------------------------------
// Traps

TEST(QelbRun, TrapMessages) {
    // The programs lean on fresh slots being zero: the divisor in slot 2 needs no setup, and
    // neither does an address or length that is meant to be 0. The divisor 0x100000000 still
    // counts as zero for i32, which looks at the low half only. In the memory rows the address in
    // the message includes the instruction's own offset, as in 131064 + 1 = 131065, and 4294967295
    // is taken as unsigned.
    struct Case {
        std::string text;
        const char* err;
    } cases[] = {
        {"func 0 main slots=3\n trap a=42\n", "qelb trap: explicit trap 42"},
        {"func 0 main slots=3\n getg.i32 a=0 b=0\n", "qelb trap: global index"},
        {"func 0 main slots=3\n setg.i64 a=0 b=0\n", "qelb trap: global index"},
        {"func 0 main slots=3\n div_s.i32 a=0 b=1 c=2\n", "qelb trap: i32 divide by zero"},
        {"func 0 main slots=3\n div_u.i32 a=0 b=1 c=2\n", "qelb trap: i32 divide by zero"},
        {"func 0 main slots=3\n rem_s.i32 a=0 b=1 c=2\n", "qelb trap: i32 remainder by zero"},
        {"func 0 main slots=3\n rem_u.i32 a=0 b=1 c=2\n", "qelb trap: i32 remainder by zero"},
        {"func 0 main slots=3\n div_s.i64 a=0 b=1 c=2\n", "qelb trap: i64 divide by zero"},
        {"func 0 main slots=3\n div_u.i64 a=0 b=1 c=2\n", "qelb trap: i64 divide by zero"},
        {"func 0 main slots=3\n rem_s.i64 a=0 b=1 c=2\n", "qelb trap: i64 remainder by zero"},
        {"func 0 main slots=3\n rem_u.i64 a=0 b=1 c=2\n", "qelb trap: i64 remainder by zero"},
        {"func 0 main slots=3\n const.i64 a=2 bits=0x100000000\n div_u.i32 a=0 b=1 c=2\n",
         "qelb trap: i32 divide by zero"},
        {"func 0 main slots=3\n nop.i32\n min.f64 a=0 b=1 c=2\n",
         "qelb trap: unknown opcode 42 at pc 1"},
        {"func 0 main slots=3\n max.i32 a=0 b=1 c=2\n", "qelb trap: unknown opcode 43 at pc 0"},
        {"func 0 main slots=3\n copysign.f32\n", "qelb trap: unknown opcode 44 at pc 0"},
        {"func 0 main slots=3\n mem_init a=0 b=1 c=2\n", "qelb trap: data segment index"},
        {"func 0 main slots=3\n syscall a=39 b=0 c=1\n", "qelb trap: syscall args out of frame"},
        {"func 0 main slots=3\n syscall a=9 b=0 c=1\n", "qelb trap: unknown syscall 9"},
        {"func 0 main slots=3\n syscall a=116 b=0 c=2\n", "qelb trap: unknown syscall 116"},
        {"func 0 main slots=3\n const.i32 a=1 bits=131069\n load.i32 a=0 b=1 c=0\n",
         "qelb trap: memory access out of bounds (addr=131069 len=4 size=131072)"},
        {"func 0 main slots=3\n const.i32 a=1 bits=131064\n load.i64 a=0 b=1 c=1\n",
         "qelb trap: memory access out of bounds (addr=131065 len=8 size=131072)"},
        {"func 0 main slots=3\n const.i32 a=1 bits=4294967295\n load8_u.i32 a=0 b=1 c=0\n",
         "qelb trap: memory access out of bounds (addr=4294967295 len=1 size=131072)"},
        {"func 0 main slots=3\n const.i32 a=1 bits=131071\n store16.i32 a=1 b=0 c=0\n",
         "qelb trap: memory access out of bounds (addr=131071 len=2 size=131072)"},
        {"func 0 main slots=3\n const.i32 a=1 bits=131072\n store.f64 a=1 b=0 c=0\n",
         "qelb trap: memory access out of bounds (addr=131072 len=8 size=131072)"},
        {"func 0 main slots=3\n const.i32 a=2 bits=2\n const.i32 a=0 bits=131071\n"
         " mem_fill a=0 b=1 c=2\n",
         "qelb trap: memory access out of bounds (addr=131071 len=2 size=131072)"},
        // Both ranges fail: the source's message, recorded last, ends the run.
        {"func 0 main slots=3\n const.i32 a=2 bits=9\n const.i32 a=0 bits=131070\n"
         " const.i32 a=1 bits=131068\n mem_copy a=0 b=1 c=2\n",
         "qelb trap: memory access out of bounds (addr=131068 len=9 size=131072)"},
        {"func 0 main slots=3\n const.i32 a=2 bits=9\n const.i32 a=1 bits=131070\n"
         " mem_copy a=0 b=1 c=2\n",
         "qelb trap: memory access out of bounds (addr=131070 len=9 size=131072)"},
    };
    for (const Case& c : cases) EXPECT_EQ(trapOf(c.text), c.err) << c.text;

    Module m = asmText("func 0 main slots=3\n convert i32.wrap_i64 a=0 b=1\n");
    // The conversion kind sits in operand c, which the slot check skips for convert, so a bad
    // number gets as far as execution. It is set by hand to 26 and to the largest value, and both
    // are refused.
    m.code[0].c = 26;
    EXPECT_EQ(runMod(m).err, "qelb trap: convert kind");
    m.code[0].c = 0xFFFFFFFF;
    EXPECT_EQ(runMod(m).err, "qelb trap: convert kind");
}

// A system call that survives a failed access leaves its message recorded: stores go on, the
// next load ends the run with it (or with its own message when it fails itself).
TEST(QelbRun, MessageRecordedBySystemCall) {
    // The range ends at 131000 + 100 = 131100, past the 131072 bytes of memory. The store after it
    // uses address 0 and succeeds. In the first run the load is valid too, so the message it ends
    // with can only be the one left by the system call.
    const std::string head =
        "func 0 main slots=6\n"
        "  const.i32 a=0 bits=1\n  const.i32 a=1 bits=131000\n  const.i32 a=2 bits=100\n"
        "  syscall a=1 b=3 c=0\n"  // write of 100 bytes at 131000: fails, goes on
        "  store.i32 a=4 b=3 c=0\n";
    RunResult r = runText(head + "  load.i32 a=5 b=4 c=0\n");
    EXPECT_EQ(r.err, "qelb trap: memory access out of bounds (addr=131000 len=100 size=131072)");
    EXPECT_EQ(r.out, "");
    r = runText(head + "  const.i32 a=4 bits=131070\n  load.i32 a=5 b=4 c=0\n");
    EXPECT_EQ(r.err, "qelb trap: memory access out of bounds (addr=131070 len=4 size=131072)");
    r = runText(head + "  syscall a=0 b=4294967295 c=3\n");
    EXPECT_EQ(r.code, 100);  // the write yielded its length; the exit call needs no load
}

// ---------------------------------------------------------------------------------------------
// Memory instructions and globals

TEST(QelbRun, MemoryGrowth) {
    // want is what mem_grow answers: the old page count, or all 64 bits set when it refuses, in
    // which case the size stays as it was. A max of 0 sets no bound. In the sixth row 1 + 3 pages
    // exceed a limit of three pages and 100 bytes. In the last row 2 + 0xFFFFFFFF would wrap to 1
    // in 32 bits and has to be refused as too large.
    struct Case {
        uint64_t init, max, limit;
        uint32_t delta;
        uint64_t want, pagesAfter;
    } cases[] = {
        {2, 0, 4294967296ull, 0, 2, 2},
        {2, 0, 4294967296ull, 3, 2, 5},
        {2, 4, 4294967296ull, 2, 2, 4},
        {2, 4, 4294967296ull, 3, UINT64_MAX, 2},
        {1, 0, 3 * 65536, 2, 1, 3},
        {1, 0, 3 * 65536 + 100, 3, UINT64_MAX, 1},
        {2, 0, 4294967296ull, 0xFFFFFFFF, UINT64_MAX, 2},
    };
    for (const Case& c : cases) {
        std::string t = "QELB mem=" + std::to_string(c.init) + ".." + std::to_string(c.max) +
                        "\nfunc 0 main slots=8\n"
                        "  const.i32 a=1 bits=" +
                        std::to_string(c.delta) +
                        "\n  mem_grow a=0 b=1\n"
                        "  mem_size a=2\n"
                        "  const.i32 a=3 bits=0\n  store.i64 a=3 b=0 c=0\n"
                        "  store.i64 a=3 b=2 c=8\n"
                        "  const.i32 a=4 bits=1\n  const.i32 a=5 bits=0\n  const.i32 a=6 bits=16\n"
                        "  syscall a=1 b=4294967295 c=4\n";
        VmConfig cfg;
        cfg.maxMemoryBytes = c.limit;
        RunResult r = runText(t, cfg);
        ASSERT_EQ(r.err, "") << t;
        EXPECT_EQ(qword(r.out.substr(0, 8)), c.want) << t;
        EXPECT_EQ(qword(r.out.substr(8, 8)), c.pagesAfter) << t;
    }
    // New pages are zero and usable.
    RunResult r = runText(
        "func 0 main slots=4\n const.i32 a=1 bits=1\n mem_grow a=0 b=1\n"
        " const.i32 a=1 bits=196600\n load.i64 a=2 b=1 c=0\n store.i64 a=1 b=1 c=0\n"
        " syscall a=0 b=4294967295 c=2\n");
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(QelbRun, MemoryCopyFillInit) {
    // Operand c of mem_init serves as both the slot holding the length and the segment index,
    // which is why three one-byte segments come first and put the digits at index 3.
    Module m = withSegments(asmText("func 0 main slots=8\n"
                                    "  const.i32 a=0 bits=0\n  const.i32 a=1 bits=2\n"
                                    "  const.i32 a=3 bits=6\n"
                                    "  mem_init a=0 b=1 c=3\n"  // segment 3, 6 bytes from offset 2
                                    "  const.i32 a=0 bits=2\n  const.i32 a=1 bits=0\n"
                                    "  const.i32 a=2 bits=6\n"
                                    "  mem_copy a=0 b=1 c=2\n"  // overlapping: [0,6) -> [2,8)
                                    "  const.i32 a=0 bits=8\n  const.i32 a=1 bits=0x12d\n"
                                    "  const.i32 a=2 bits=3\n"
                                    "  mem_fill a=0 b=1 c=2\n"  // 3 bytes of 0x2d at 8
                                    "  const.i32 a=0 bits=4294967295\n  const.i32 a=2 bits=0\n"
                                    "  mem_copy a=0 b=0 c=2\n"  // nothing, tests nothing
                                    "  mem_fill a=0 b=0 c=2\n"
                                    "  mem_init a=0 b=0 c=2\n"  // length 0: nothing after the index
                                    "  const.i32 a=4 bits=1\n  const.i32 a=5 bits=0\n"
                                    "  const.i32 a=6 bits=12\n"
                                    "  syscall a=1 b=4294967295 c=4\n"),
                            {{1000, "a"}, {1001, "b"}, {1002, "c"}, {2000, "0123456789"}});
    RunResult r = runMod(m);
    ASSERT_EQ(r.err, "");
    // mem_init puts "234567" at 0. Copying those six bytes to 2 has to behave like memmove and
    // gives "23234567"; a simple forward copy would repeat "23". The fill uses the low byte of
    // 0x12d, a '-', for bytes 8 to 10, and byte 11 is still zero. The explicit length 12 keeps
    // that zero in the expected string.
    EXPECT_EQ(r.out, std::string("23234567---\0", 12));

    // The digits are ten bytes long, so 8 + 3 and 10 + 1 both end one past them. 4294967295 + 2
    // would wrap to 1 in 32 bits and must fail as well. In the last row the source is fine and the
    // destination leaves memory, which gives the general memory message.
    struct Case {
        const char* ops;
        const char* err;
    } cases[] = {
        {"const.i32 a=1 bits=8\n const.i32 a=3 bits=3\n", "qelb trap: data segment out of bounds"},
        {"const.i32 a=1 bits=10\n const.i32 a=3 bits=1\n", "qelb trap: data segment out of bounds"},
        {"const.i32 a=1 bits=4294967295\n const.i32 a=3 bits=2\n",
         "qelb trap: data segment out of bounds"},
        {"const.i32 a=0 bits=131071\n const.i32 a=3 bits=2\n",
         "qelb trap: memory access out of bounds (addr=131071 len=2 size=131072)"},
    };
    for (const Case& c : cases) {
        Module t = withSegments(
            asmText(std::string("func 0 main slots=4\n ") + c.ops + " mem_init a=0 b=1 c=3\n"),
            {{0, "a"}, {0, "b"}, {0, "c"}, {0, "0123456789"}});
        EXPECT_EQ(runMod(t).err, c.err) << c.ops;
    }
}

// The 64-bit value moves from global 1 to global 0, which is declared i32 and starts at 5, and is
// read back through getg.i32. It arrives with its upper half intact, so neither the declared type
// nor the type in the instruction narrows what is moved.
TEST(QelbRun, Globals) {
    Module m = asmText(
        "func 0 main slots=8\n"
        "  getg.i64 a=1 b=1\n"
        "  setg.f64 a=0 b=1\n"
        "  getg.i32 a=2 b=0\n"
        "  const.i32 a=3 bits=0\n  store.i64 a=3 b=2 c=0\n" +
        writeQword(4));
    m.globals = {Global{T_I32, 0, 5}, Global{T_I64, 0, 0xFEDCBA9876543210ull}};
    // The globals are assigned after assembly, so their count in the header is set here too.
    m.h.globalCount = 2;
    RunResult r = runMod(m);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(qword(r.out), 0xFEDCBA9876543210ull);
}

// ---------------------------------------------------------------------------------------------
// Debugging aids

TEST(QelbDebug, InstructionAndCallTraces) {
    const std::string text =
        "func 0 main slots=3\n"
        "  const.i32 a=1 bits=0x10005\n"
        "  call a=0 b=1 c=1\n"
        "func 1 f params=2 rets=1 slots=2\n"
        "  ret a=1\n";
    {
        // An empty value is enough to switch the instruction trace on. The expected lines use
        // module-wide indices, so the callee starts at pc=2, and 0x10005 appears in decimal as
        // 65541 in the b field, where a constant's low bits are kept.
        ScopedEnv e("QEL_QELB_PCTRACE", "");
        testing::internal::CaptureStderr();
        EXPECT_EQ(runText(text).code, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "f0 pc=0 op=1 a=1 b=65541 c=0\n"
                  "f0 pc=1 op=59 a=0 b=1 c=1\n"
                  "f1 pc=2 op=61 a=1 b=0 c=0\n");
    }
    {
        ScopedEnv e("QEL_QELB_TRACE", "1");
        testing::internal::CaptureStderr();
        EXPECT_EQ(runText(text).code, 0);
        // The call trace prints one line per call, with the parameter count, the first argument
        // slot and the leading argument values.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[call f1 argc=2 base=1 a0=65541 a1=0 a2=0]\n");
    }
}

TEST(QelbDebug, RingKeepsTheLastInstructions) {
    // 5000 instructions: 2 + 2499 * 2 (the loop), then the exit call.
    const std::string text =
        "func 0 main slots=3\n"
        "  const.i32 a=0 bits=2499\n"
        "  const.i32 a=1 bits=1\n"
        "  sub.i32 a=0 b=0 c=1\n"
        "  jnz a=2 b=0\n"
        "  syscall a=0 b=4294967295 c=0\n";
    ScopedEnv e("QEL_QELB_RING", "");
    std::vector<uint8_t> b = writeModule(asmText(text));
    Vm vm;
    std::string err;
    ASSERT_TRUE(vm.load(b.data(), b.size(), VmConfig{}, err));
    EXPECT_EQ(vm.run(err), 0);
    // The position is a running total of recorded instructions and does not wrap at the ring's
    // 4096 entries: 2 constants, 2499 rounds of two instructions and the exit make 5001.
    EXPECT_EQ(vm.impl()->ringPos, 5001u);
    testing::internal::CaptureStderr();
    vm.impl()->ringDump();
    std::string dump = testing::internal::GetCapturedStderr();
    ASSERT_EQ(dump.rfind("--- last 4096 instructions ---\n", 0), 0u);
    size_t lines = 0;
    for (char ch : dump) lines += ch == '\n';
    // One heading and 4096 records.
    EXPECT_EQ(lines, 4097u);
    // Oldest first; the newest is the exit call with its whole instruction word.
    const std::string newest = "  f0 pc=4 op=70 a=0 b=4294967295 c=0\n";
    EXPECT_EQ(dump.substr(dump.size() - newest.size()), newest);
    // Record 905 (of 0..5000) is the oldest held: a jnz.
    const std::string oldest =
        "--- last 4096 instructions ---\n  f0 pc=3 op=58 a=2 b=0 c=0\n  f0 pc=2 op=8 a=0 b=0 c=1\n";
    // 5001 - 4096 = 905 records have been overwritten, so the dump starts at record 905. From
    // record 2 on, the even ones are the sub and the odd ones the jnz, until the final exit call.
    EXPECT_EQ(dump.substr(0, oldest.size()), oldest);

    // Filters: one function, an index range.
    ScopedEnv f("QEL_QELB_RING_FUNC", "1"), lo("QEL_QELB_RING_LO", "3"),
        hi("QEL_QELB_RING_HI", "3");
    Vm vm2;
    ASSERT_TRUE(vm2.load(b.data(), b.size(), VmConfig{}, err));
    EXPECT_EQ(vm2.run(err), 0);
    EXPECT_EQ(vm2.impl()->ringPos, 0u);
    ScopedEnv f2("QEL_QELB_RING_FUNC", "0");
    Vm vm3;
    ASSERT_TRUE(vm3.load(b.data(), b.size(), VmConfig{}, err));
    EXPECT_EQ(vm3.run(err), 0);
    EXPECT_EQ(vm3.impl()->ringPos, 2499u);
    testing::internal::CaptureStderr();
    // A machine that has never loaded a module can still be dumped, and prints just the heading.
    Vm empty;
    empty.impl()->ringDump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "--- last 0 instructions ---\n");
}

}  // namespace
