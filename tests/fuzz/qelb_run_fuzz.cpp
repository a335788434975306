// libFuzzer target that runs valid-looking bytecode modules. The input is turned into a module
// of a few functions with mostly sensible frames and code ranges, a few globals and data
// segments, and instructions whose opcodes, types and operands lean towards values that pass
// the slot check (small slot numbers, jump targets and function indices in range), so that
// runs get past the first instruction. Each module runs under a small step and memory limit,
// once plainly and once with the instruction ring on: both runs must end the same way, with
// the same output, and only in the ways a run can end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qor/qelb/module_io.h"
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
        f.frameSlots =
            s == 0xFF ? (in.u8() & 1 ? 0x10000 : f.paramCount / 2) : f.paramCount + (s & 7);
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
                static const uint32_t kCalls[] = {0, 1, 2, 3, 4, 7, 9, 114, 116, 1, 1, 3};
                x.a = kCalls[in.u8() % (sizeof kCalls / sizeof kCalls[0])];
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

Outcome runOnce(const std::vector<uint8_t>& bytes) {
    Outcome o;
    VmConfig cfg;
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
    const Module m = build(in);
    const std::vector<uint8_t> bytes = writeModule(m);

    unsetenv("QEL_QELB_RING");
    const Outcome plain = runOnce(bytes);
    setenv("QEL_QELB_RING", "", 1);
    const Outcome ringed = runOnce(bytes);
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
