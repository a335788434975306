// The disassembler. Every line is formatted in a 256-byte buffer, as the text format promises
// lines of at most 255 characters.
#include "qor/qelb/disassembler.h"

#include <cstdarg>
#include <cstdio>

namespace qor::qelb {

namespace {

// Formats one line on the stack and appends it to out, so a long function name cannot make a line
// grow without bound.
__attribute__((format(printf, 2, 3))) void appendLine(std::string& out, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // A negative count is a formatting error; nothing is appended and the listing goes on.
    if (n < 0) return;
    // vsnprintf returns the length the full text would have had. For n = 300 the buffer holds 255
    // characters and the terminator, so 255 are appended and the newline is lost.
    out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

std::string disassemble(const Module& m) {
    std::string out = moduleSummary(m.h, m.data.size());
    for (size_t fi = 0; fi < m.funcs.size(); ++fi) {
        const FuncMeta& f = m.funcs[fi];
        const uint32_t end = f.codeOff + f.codeLen;  // 32-bit sum, as recorded
        std::string name = m.name(static_cast<uint32_t>(fi));
        appendLine(out, "func %zu %s params=%u rets=%u slots=%u argBase=%u code=[%u,%u)\n", fi,
                   name.c_str(), f.paramCount, f.retCount, f.frameSlots, f.argBase, f.codeOff, end);
        // The range is cut to the code array: codeOff 10 and codeLen 5 with 12 instructions print
        // entries 10 and 11. An end that wrapped below codeOff prints none.
        for (uint64_t i = f.codeOff; i < end && i < m.code.size(); ++i) {
            const Insn& in = m.code[i];
            const unsigned idx = static_cast<unsigned>(i);
            const uint32_t op = opOf(in.op);
            const OpInfo* info = opInfo(op);
            const TextForm form = info ? info->form : F_PLAIN;
            if (form == F_CONST) {
                // The low half is in b and the high half in c: b=5, c=1 gives 0x100000005.
                unsigned long long k = (static_cast<unsigned long long>(in.c) << 32) | in.b;
                appendLine(out, "  %5u  const.%s a=%u bits=0x%llx\n", idx, typeName(typeOf(in.op)),
                           in.a, k);
            } else if (form == F_CONVERT) {
                appendLine(out, "  %5u  convert %s a=%u b=%u\n", idx, convName(in.c), in.a, in.b);
            } else if (form == F_TYPED) {
                appendLine(out, "  %5u  %s.%s a=%u b=%u c=%u\n", idx, opName(op),
                           typeName(typeOf(in.op)), in.a, in.b, in.c);
            } else {
                appendLine(out, "  %5u  %s a=%u b=%u c=%u\n", idx, opName(op), in.a, in.b, in.c);
            }
        }
    }
    return out;
}

}  // namespace qor::qelb
