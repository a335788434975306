// Helpers for the compiler tests: compile with the checks every compiled module must pass, run
// on the virtual machine, record what a UI host receives.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "qor/qelb/assembler.h"
#include "qor/qelb/disassembler.h"
#include "qor/qelb/module_io.h"
#include "qor/qelb/syscall.h"
#include "qor/qelb/ui_host.h"
#include "qor/qelb/ui_ops.h"
#include "qor/qelb/vm.h"
#include "qor/qels/compiler.h"

namespace qelstest {

using namespace qor::qelb;

// What the machine needs of every instruction the compiler emits: a known opcode with its type
// only where the opcode takes one, slot operands inside the frame, jumps inside the function,
// calls of existing functions, known conversions and system calls.
inline std::string checkInstructions(const Module& m) {
    // The longest prefix has 28 fixed characters, 20 digits for the function index and five
    // numbers of 10 digits, 98 in all, so it is not cut.
    char buf[160];
    for (size_t fi = 0; fi < m.funcs.size(); ++fi) {
        const FuncMeta& f = m.funcs[fi];
        // Added in 64 bits so that a huge offset plus length cannot wrap round and pass. This has
        // to come before the loop, which indexes m.code without a check of its own.
        if (uint64_t(f.codeOff) + f.codeLen > m.code.size()) return "function code out of range";
        for (uint32_t i = f.codeOff; i < f.codeOff + f.codeLen; ++i) {
            const Insn& in = m.code[i];
            const uint32_t op = opOf(in.op), ty = typeOf(in.op);
            std::snprintf(buf, sizeof buf, "func %zu insn %u (op %u a=%u b=%u c=%u): ", fi, i, op,
                          in.a, in.b, in.c);
            const std::string at = buf;
            if (in.op >> 12) return at + "bits above the type";
            // All three start as slots and each case clears those that hold something else. The
            // check after the switch then covers every operand still marked, so a new case that
            // forgets to clear one fails on large values.
            bool a = true, b = true, c = true;  // which operands name slots
            switch (op) {
                // Only a names a slot; the rest of the instruction carries the constant's value,
                // which may be any number.
                case O_CONST:
                    b = c = false;
                    if (ty != T_I32 && ty != T_F64) return at + "constant type";
                    break;
                // c stays marked even for moves and one-operand operations such as O_ABS, so the
                // compiler has to leave a number below frameSlots in it.
                case O_MOV:
                case O_ADD:
                case O_SUB:
                case O_MUL:
                case O_DIV_S:
                case O_EQ:
                case O_NE:
                case O_LT_S:
                case O_GT_S:
                case O_LE_S:
                case O_GE_S:
                case O_ABS:
                case O_FLOOR:
                case O_TRUNC:
                    if (ty != T_I32 && ty != T_F64) return at + "type";
                    break;
                case O_AND:
                case O_OR:
                case O_SHL:
                    if (ty != T_I32) return at + "integer operation on another type";
                    break;
                // a and b are slots, while c is an offset added to the address and has no limit
                // here. The type is not restricted either.
                case O_LOAD:
                case O_STORE:
                    c = false;
                    break;
                case O_JMP:
                case O_JZ:
                case O_JNZ:
                    if (ty) return at + "typed jump";
                    // Targets are indexes into the whole code array. The index just past the
                    // function's last instruction is still accepted, as a label at the very end
                    // would give.
                    if (in.a < f.codeOff || in.a > f.codeOff + f.codeLen)
                        return at + "jump out of its function";
                    a = false;
                    c = false;
                    // A plain jump reads no condition, so b is a slot only for O_JZ and O_JNZ.
                    b = op != O_JMP;
                    break;
                case O_CALL:
                    if (ty) return at + "typed call";
                    if (in.b >= m.funcs.size()) return at + "call of a missing function";
                    b = false;
                    // Arguments lie in consecutive slots from c on: with c = 9 and three
                    // parameters they fill 9 to 11, so the frame needs at least 12 slots. Without
                    // parameters c itself must still be inside the frame.
                    if (uint64_t(in.c) + m.funcs[in.b].paramCount > f.frameSlots)
                        return at + "arguments past the frame";
                    break;
                case O_RET:
                    if (ty) return at + "typed return";
                    // All bits set means that no value is returned, so only other values of a are
                    // checked as slots.
                    a = in.a != 0xFFFFFFFF;
                    b = c = false;
                    break;
                case O_CONVERT:
                    if (ty) return at + "typed conversion (the text form has no type)";
                    if (in.c != C_F64_CONVERT_I32_S && in.c != C_I32_TRUNC_F64_S &&
                        in.c != C_I32_TRUNC_F64_U)
                        return at + "conversion kind";
                    // c selects the kind of conversion, tested just above; a and b remain slots.
                    c = false;
                    break;
                case O_SYSCALL:
                    if (ty) return at + "typed system call";
                    if (!(in.a <= SYS_EXIT + 1 || (in.a >= SYS_WIN_OPEN && in.a <= SYS_SCROLL_POS)))
                        return at + "system call number";
                    // a is the call number, and b is a result slot unless all its bits are set. c
                    // is left out of the shared check because the range test below is stricter: c
                    // = 10 needs a frame of 16 slots, or 40 for the present call.
                    a = c = false;
                    b = in.b != 0xFFFFFFFF;
                    // Every call reads at most 6 argument words, the present call 30.
                    if (uint64_t(in.c) + (in.a == SYS_UI_PRESENT ? kPresentResultWords : 6) >
                        f.frameSlots)
                        return at + "argument words past the frame";
                    break;
                // An opcode without a case fails, so one that the compiler starts to emit must
                // first be described here.
                default:
                    return at + "an opcode the compiler has no use for";
            }
            if ((a && in.a >= f.frameSlots) || (b && in.b >= f.frameSlots) ||
                (c && in.c >= f.frameSlots))
                return at + "slot out of the frame";
        }
    }
    return "";
}

// The module's bytes survive the disassembler and the assembler (the text carries no data, so
// the data segment is put back), and read back unchanged.
inline std::string checkRoundTrip(const Module& m) {
    // Works on written bytes instead of fields, so that whatever the writer stores is compared.
    // The text is made from the module read back, which ties the second half of the check to the
    // image. An empty result means that both trips agree.
    const std::vector<uint8_t> image = writeModule(m);
    Module read;
    std::string err;
    if (!readModule(image.data(), image.size(), read, err)) return "reader: " + err;
    if (writeModule(read) != image) return "read and written again differs";
    const std::string text = disassemble(read);
    Module back;
    if (!assemble(text, back, err)) return "assembler: " + err + "\n" + text;
    back.segs = read.segs;
    back.data = read.data;
    if (writeModule(back) != image) return "the disassembly assembles to other bytes\n" + text;
    return "";
}

// On failure err holds the message and image stays empty; m should be used only when ok is set.
struct Compiled {
    bool ok = false;
    std::string err;
    Module m;
    std::vector<uint8_t> image;
};

// Compiles; a module that compiles must pass both checks above.
inline Compiled compileSrc(const std::string& src) {
    Compiled c;
    c.ok = qor::qels::compile(src, c.m, c.err);
    if (!c.ok) return c;
    // A module that fails a check is still returned with ok set, so the test goes on and may
    // report a wrong run as well.
    EXPECT_EQ(checkInstructions(c.m), "") << src;
    EXPECT_EQ(checkRoundTrip(c.m), "") << src;
    c.image = writeModule(c.m);
    return c;
}

// code stays 0 when the compile fails, so a test has to look at compiled before it trusts the exit
// code. After a trap, code is -1 and trap holds the text.
struct Ran {
    bool compiled = false;
    std::string compileErr;
    int code = 0;
    std::string trap;    // the machine's message
    std::string out;     // standard output of the program
    std::string errOut;  // its standard error
};

// Runs the written image, not the module in memory, so the reader takes part in each run. The step
// limit turns an endless program into a trap instead of a hanging test; the default memory limit
// is the full 32-bit range of 4 GiB.
inline Ran runSrc(const std::string& src, UiHost* host = nullptr, uint32_t steps = 50000000,
                  uint64_t memLimit = 4294967296ull) {
    Ran r;
    Compiled c = compileSrc(src);
    r.compiled = c.ok;
    r.compileErr = c.err;
    if (!c.ok) return r;
    VmConfig cfg;
    cfg.ui = host;
    cfg.args = {"test"};
    cfg.stepLimit = steps;
    cfg.maxMemoryBytes = memLimit;
    // Both callbacks append by length, which keeps zero bytes, and hold a reference to r, which
    // outlives the run.
    cfg.stdoutWrite = [&r](const char* p, size_t n) { r.out.append(p, n); };
    cfg.stderrWrite = [&r](const char* p, size_t n) { r.errOut.append(p, n); };
    r.code = runModule(c.image.data(), c.image.size(), cfg, r.trap);
    return r;
}

// A host that records every call it receives, one line each, and answers with fixed values:
// a present block filled with `fill` (word 0 = 7) and geometry words 1280, 720, 1500.
struct RecordingHost : UiHost {
    std::string log;
    uint32_t fill = 0;
    // The format positions are 2 and 3 because the hidden object pointer counts as argument 1. A
    // line longer than 511 characters is cut.
    void say(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        log += buf;
        log += '\n';
    }
    bool winOpen(const std::string& t, int w, int h, int f) override {
        say("winOpen '%s' %d %d %d", t.c_str(), w, h, f);
        return true;
    }
    bool winPump() override { return say("winPump"), true; }
    void present() override { say("present"); }
    void clear(uint32_t c) override { say("clear %08x", c); }
    void fillRect(int x, int y, int w, int h, uint32_t c) override {
        say("rect %d %d %d %d %08x", x, y, w, h, c);
    }
    void line(int x0, int y0, int x1, int y1, uint32_t c, int w) override {
        say("line %d %d %d %d %08x %d", x0, y0, x1, y1, c, w);
    }
    void circle(int x, int y, int r, uint32_t c) override {
        say("circle %d %d %d %08x", x, y, r, c);
    }
    void text(int x, int y, const std::string& t, uint32_t c, int s) override {
        say("text %d %d '%s' %08x %d", x, y, t.c_str(), c, s);
    }
    // The fixed answer leaves no line in the log.
    int pollEvent(int& x, int& y) override {
        x = 3, y = 4;
        return 5;
    }
    void sleepMs(int ms) override { say("sleep %d", ms); }
    void uiOpen(const std::string& t, int w, int h) override {
        say("uiOpen '%s' %d %d", t.c_str(), w, h);
    }
    void uiTheme(uint32_t m) override { say("theme %u", m); }
    // The words of a command (from 0x10000 on in hex); words that carry a text address (per
    // command code) show the text instead, as "text".
    void uiCmd(uint32_t op, uint32_t a, uint32_t b, uint32_t c, uint32_t d, const GuestMem& mem,
               int32_t s) override {
        // Indexed by command code; each letter names a word that holds a text address. For code
        // 12, "cd" shows the third and fourth words as text. Codes from 28 on show numbers only.
        static const char* const kStrWords[28] = {"",  "", "",   "",  "", "", "",  "",  "", "a",
                                                  "c", "", "cd", "c", "", "", "",  "b", "", "",
                                                  "",  "", "",   "s", "", "", "s", ""};
        const uint32_t w[5] = {a, b, c, d, static_cast<uint32_t>(s)};
        const char* names = op < 28 ? kStrWords[op] : "";
        std::string line = "cmd " + std::to_string(op);
        for (int i = 0; i < 5; ++i) {
            const char key = "abcds"[i];
            bool str = false;
            for (const char* n = names; *n; ++n) str |= *n == key;
            char num[16];
            // 65535 prints as 65535 and 65536 as 0x00010000, so colours and addresses stand out. A
            // negative s, converted to unsigned above, prints in hex too.
            std::snprintf(num, sizeof num, w[i] < 0x10000 ? " %u" : " 0x%08x", w[i]);
            // Address 0 stands for no text and prints as the number 0.
            if (str && w[i] != 0)
                line += std::string(" \"") + mem.str(w[i]) + "\"";
            else
                line += num;
        }
        // Appended directly because the fixed buffer in say would cut a long text.
        log += line + "\n";
    }
    uint32_t uiPresent(const GuestMem& mem, uint32_t at) override {
        say("uiPresent");
        // The whole block is filled first and word 0 set afterwards; in the other order the 7
        // would be lost.
        for (uint32_t i = 0; i < kPresentResultWords; ++i) mem.writeU32(at + 4 * i, fill);
        mem.writeU32(at, 7);
        return 7;
    }
    // Words other than the three geometry words answer with their own index, so a test can tell
    // from a printed value which word the program asked for.
    uint32_t uiResultWord(uint32_t w) const override {
        return w == kShowCanvasWWord    ? 1280
               : w == kShowCanvasHWord  ? 720
               : w == kShowDprMilliWord ? 1500
                                        : w;
    }
    void fetchPump() override {}
    void storePump() override {}
};

}  // namespace qelstest
