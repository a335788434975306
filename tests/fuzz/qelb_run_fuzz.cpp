// libFuzzer target that runs valid-looking bytecode modules. The input is turned into a module
// of a few functions with mostly sensible frames and code ranges, a few globals and data
// segments, and instructions whose opcodes, types and operands lean towards values that pass
// the slot check (small slot numbers, jump targets and function indices in range), so that
// runs get past the first instruction. Each module runs under a small step and memory limit,
// once plainly and once with the instruction ring on: both runs must end the same way, with
// the same output, and only in the ways a run can end.
//
// System calls: the first input byte picks whether runs have a host (a fixed-answer host that
// reads and writes guest memory only through GuestMem) and whether the calls whose results
// differ between runs (clock, random bytes) and the vector write (which prints the ring) are in
// the mix; with them the module runs once and only the endings are checked.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qor/qelb/module_io.h"
#include "qor/qelb/syscall.h"
#include "qor/qelb/ui_host.h"
#include "qor/qelb/vm.h"

namespace {

using namespace qor::qelb;

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t u8() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint32_t u32() {
        return u8() | uint32_t(u8()) << 8 | uint32_t(u8()) << 16 | uint32_t(u8()) << 24;
    }
    uint64_t u64() { return u32() | uint64_t(u32()) << 32; }
};

// Values that matter at the edges of the instructions' arithmetic.
uint64_t interesting(Input& in) {
    static const uint64_t kValues[] = {
        0,
        1,
        2,
        3,
        7,
        8,
        31,
        32,
        33,
        63,
        64,
        65,
        0x7F,
        0x80,
        0xFF,
        0x8000,
        0xFFFF,
        0x7FFFFFFF,
        0x80000000,
        0xFFFFFFFF,
        0x100000000ull,
        0x7FFFFFFFFFFFFFFFull,
        0x8000000000000000ull,
        0xFFFFFFFFFFFFFFFFull,
        0x3FF0000000000000ull,  // 1.0
        0x7FF8000000000000ull,  // NaN
        0x7FF0000000000000ull,  // +inf
        0x43E0000000000000ull,  // 2^63
        0x41EFFFFFFFE00000ull,  // 4294967295.0
        0x7FC00000,
        0x4F800000,
        0x5F000000,
        0xBF800000,  // f32: NaN, 2^32, 2^63, -1
        131068,
        131072,
        65536,
    };
    uint8_t k = in.u8();
    if (k < 2 * (sizeof kValues / sizeof kValues[0])) return kValues[k / 2];
    return in.u64();
}

uint32_t operand(Input& in, uint32_t slots) {
    uint8_t b = in.u8();
    if (b >= 0xF8) return 0xFFFFFFFF;
    if (b >= 0xF0) return in.u32();
    return slots ? b % (slots + 1) : b & 3;  // sometimes one past the frame
}

// Answers every host call with a fixed value; the UI calls touch guest memory through the view.
struct FuzzHost : UiHost {
    uint32_t sink = 0;
    bool winOpen(const std::string& t, int, int, int) override { return t.size() & 1; }
    bool winPump() override { return true; }
    void present() override {}
    void clear(uint32_t) override {}
    void fillRect(int, int, int, int, uint32_t) override {}
    void line(int, int, int, int, uint32_t, int) override {}
    void circle(int, int, int, uint32_t) override {}
    void text(int, int, const std::string& t, uint32_t, int) override { sink += t.size(); }
    int pollEvent(int& x, int& y) override {
        x = -1, y = 2;
        return -1;
    }
    void sleepMs(int) override {}
    void uiCmd(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const GuestMem& mem,
               int32_t s1) override {
        sink += std::strlen(mem.str(static_cast<uint32_t>(s1)));
    }
    uint32_t uiPresent(const GuestMem& mem, uint32_t at) override {
        uint32_t w0 = 0;
        mem.read(at, &w0, 4);
        mem.writeU32(at, w0 + 1);
        mem.writeU32(at + 4 * 29, 1500);
        return w0;
    }
    uint32_t uiResultWord(uint32_t w) const override { return w; }
    void fetchPump() override {}
    void storePump() override {}
    std::string fetchFile(int job) const override { return std::string(job & 15, 'f'); }
    std::string storeText(int, int index, uint32_t) const override {
        return std::string(index & 63, 't');
    }
    std::string storeReport(int job) const override { return std::string(job & 7, 'r'); }
    int dataRead(const std::string& n, std::string* out) override {
        *out = n + n;
        return 1;
    }
};

// Calls whose runs repeat exactly, and the rest (clock, random bytes, vector write).
const uint32_t kSteadyCalls[] = {
    0,   1,   2,   3,   6,   7,   8,   9,   10,  11,  12,  13,  14, 15, 16, 17, 18, 19,  20,
    21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33, 34, 35, 36, 37, 38,  39,
    40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  52, 53, 54, 55, 56, 101, 102,
    103, 104, 105, 108, 109, 110, 111, 112, 113, 114, 115, 116, 1,  1,  3,  24, 24};
const uint32_t kVaryingCalls[] = {4, 5, 100, 106, 107, 100};
bool gVarying = false;

Module build(Input& in) {
    Module m;
    std::memcpy(m.h.magic, kMagic, 4);
    m.h.version = kVersion;
    const uint32_t nf = 1 + (in.u8() & 3);
    const uint32_t ng = in.u8() & 3;
    const uint32_t ns = in.u8() & 3;
    m.h.memInitPages = in.u8() % 3;
    m.h.memMaxPages = in.u8() % 5;
    const uint8_t e = in.u8();
    m.h.entryFunc = e == 0xFF ? nf : e % nf;

    for (uint32_t i = 0; i < ng; ++i) m.globals.push_back(Global{in.u8() & 3u, 0, interesting(in)});
    for (uint32_t i = 0; i < ns; ++i) {
        const uint64_t size = in.u8() & 15;
        const uint8_t where = in.u8();
        const uint64_t offset = where == 0xFF ? 131070 : uint64_t(where) * 97;
        m.segs.push_back(DataSeg{offset, size, m.data.size()});
        for (uint64_t k = 0; k < size; ++k) m.data.push_back(in.u8());
    }

    std::vector<uint32_t> slots(nf);
    for (uint32_t i = 0; i < nf; ++i) {
        FuncMeta f{};
        f.paramCount = in.u8() & 3;
        const uint8_t s = in.u8();
        f.frameSlots = s == 0xFF   ? (in.u8() & 1 ? 0x10000 : f.paramCount / 2)
                       : s == 0xFE ? 40  // room for the 30 words of a present call
                                   : f.paramCount + (s & 7);
        slots[i] = f.frameSlots > 16 ? 16 : f.frameSlots;
        m.funcs.push_back(f);
    }

    // The rest of the input is code: six bytes per instruction.
    const size_t nc = in.n / 6;
    for (size_t i = 0; i < nc; ++i) {
        const uint32_t owner = static_cast<uint32_t>(i * nf / (nc ? nc : 1));
        const uint32_t fs = slots[owner < nf ? owner : nf - 1];
        uint8_t opb = in.u8();
        uint32_t op = opb % 76;  // 72-75: unknown opcodes
        if (opb >= 0xFC) op = opb;
        const uint8_t tb = in.u8();
        const uint32_t type = tb >= 0xF0 ? (tb & 15) : tb % 4;
        Insn x{op | type << 8, operand(in, fs), operand(in, fs), operand(in, fs)};
        switch (op) {
            case O_CONST: {
                const uint64_t k = interesting(in);
                x.b = static_cast<uint32_t>(k);
                x.c = static_cast<uint32_t>(k >> 32);
                break;
            }
            case O_JMP:
            case O_JZ:
            case O_JNZ:
                x.a = in.u8() % (nc + 2);
                break;
            case O_CALL:
                x.b = in.u8() % (nf + 1);
                break;
            case O_CONVERT:
                x.c = in.u8() % 28;
                break;
            case O_SYSCALL: {
                const uint8_t k = in.u8();
                constexpr size_t ns = sizeof kSteadyCalls / sizeof kSteadyCalls[0];
                constexpr size_t nv = sizeof kVaryingCalls / sizeof kVaryingCalls[0];
                x.a = gVarying && k >= 0xE0 ? kVaryingCalls[k % nv] : kSteadyCalls[k % ns];
                const uint32_t real = m.funcs[owner < nf ? owner : nf - 1].frameSlots;
                if (x.a == 24 && real >= 30 && real <= 40) x.c = in.u8() % (real - 29);
                break;
            }
            case O_MEM_GROW:
            case O_MEM_INIT:
                break;
            default:
                break;
        }
        m.code.push_back(x);
    }

    // Code ranges: back to back by default, sometimes overlapping or past the array.
    for (uint32_t i = 0; i < nf; ++i) {
        FuncMeta& f = m.funcs[i];
        f.codeOff = static_cast<uint32_t>(i * nc / nf);
        f.codeLen = static_cast<uint32_t>((i + 1) * nc / nf) - f.codeOff;
        const uint8_t r = in.u8();
        if (r == 0xFF) f.codeLen += 1;
        if (r == 0xFE) f.codeOff = 0, f.codeLen = static_cast<uint32_t>(nc);
    }
    m.h.funcCount = nf;
    m.h.globalCount = ng;
    m.h.dataSegCount = ns;
    m.h.codeCount = m.code.size();
    return m;
}

struct Outcome {
    int rc;
    std::string err, out;
    uint64_t steps;
};

Outcome runOnce(const std::vector<uint8_t>& bytes, UiHost* host) {
    Outcome o;
    VmConfig cfg;
    cfg.ui = host;
    cfg.maxMemoryBytes = 1u << 20;
    cfg.stepLimit = 5000;
    cfg.args = {"prog", "arg"};
    cfg.env = {"A=1"};
    cfg.stdoutWrite = [&o](const char* p, size_t n) { o.out.append(p, n); };
    cfg.stderrWrite = [&o](const char* p, size_t n) { o.out.append(p, n); };
    Vm vm;
    o.rc = vm.load(bytes.data(), bytes.size(), cfg, o.err) ? vm.run(o.err) : -1;
    o.steps = vm.steps();
    return o;
}

void check(bool ok, const char* what, const std::string& detail = "") {
    if (!ok) {
        std::fprintf(stderr, "qelb_run_fuzz: invariant broken: %s %s\n", what, detail.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const uint8_t mode = in.u8();
    gVarying = mode & 2;
    const Module m = build(in);
    const std::vector<uint8_t> bytes = writeModule(m);
    FuzzHost host;
    UiHost* ui = mode & 1 ? &host : nullptr;

    unsetenv("QEL_QELB_RING");
    const Outcome plain = runOnce(bytes, ui);
    check(plain.steps <= 5001, "ran past the step limit");
    if (gVarying) {
        check(plain.err.empty() || plain.err.rfind("qelb trap: ", 0) == 0 ||
                  plain.err.rfind("qelb: ", 0) == 0,
              "unknown message", plain.err);
        return 0;
    }
    setenv("QEL_QELB_RING", "", 1);
    const Outcome ringed = runOnce(bytes, ui);
    unsetenv("QEL_QELB_RING");

    if (!plain.err.empty()) {
        check(plain.err.rfind("qelb trap: ", 0) == 0 || plain.err.rfind("qelb: ", 0) == 0,
              "unknown message", plain.err);
    }
    check(plain.rc == ringed.rc && plain.err == ringed.err && plain.out == ringed.out &&
              plain.steps == ringed.steps,
          "the ring changed the run", plain.err + " / " + ringed.err);
    check(plain.steps <= 5001, "ran past the step limit");
    return 0;
}
