// libFuzzer target for the bytecode module reader, the loader and the assembly text.
//
// Every input is read as a module. A module that reads must write back to bytes that read
// again to the same bytes, disassemble into lines of at most 255 characters, and load (under
// an 8 MiB memory limit) or fail with one of the loader's messages; a loaded module runs under
// a small step limit and may end only in the ways a run ends.
//
// Every input is also assembled as text: a failure carries one of the assembler's messages;
// a success disassembles into text that assembles to the same bytes, unless the module holds
// what the text cannot show: a function name carrying one of the function line's keys, a NUL
// byte (the line is formatted as a C string) or too long for the line, a type on an opcode written
// without one, or a page count past the signed 64-bit range (the text reads numbers as signed and
// clamps them).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qor/qelb/assembler.h"
#include "qor/qelb/disassembler.h"
#include "qor/qelb/module_io.h"
#include "qor/qelb/vm.h"

namespace {

using namespace qor::qelb;

void check(bool ok, const char* what, const std::string& detail = "") {
    if (!ok) {
        std::fprintf(stderr, "qelb_module_fuzz: invariant broken: %s %s\n", what, detail.c_str());
        std::abort();
    }
}

bool startsWith(const std::string& s, const char* p) {
    return s.rfind(p, 0) == 0;
}

bool readerMessage(const std::string& e) {
    return e == "qelb: too small" || e == "qelb: bad magic" || e == "qelb: truncated module" ||
           startsWith(e, "qelb: unsupported version ");
}

bool loaderMessage(const std::string& e) {
    return readerMessage(e) || e == "qelb: initial memory exceeds the configured limit" ||
           e == "qelb: data segment out of bounds" ||
           e == "qelb: data segment exceeds the configured memory limit" ||
           e == "qelb: cannot allocate guest memory";
}

bool assemblerMessage(const std::string& e) {
    if (e == "no functions in input") return true;
    if (!startsWith(e, "line ")) return false;
    size_t i = 5;
    while (i < e.size() && e[i] >= '0' && e[i] <= '9') ++i;
    if (i == 5) return false;
    const std::string rest = e.substr(i);
    return rest == ": bad func line" || rest == ": instruction outside a func" ||
           rest == ": const needs a type" || rest == ": convert needs a kind" ||
           rest == ": unknown conversion" ||
           (startsWith(rest, ": bad type '") && rest.back() == '\'') ||
           (startsWith(rest, ": unknown op '") && rest.back() == '\'');
}

void checkLines(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        check(end - start <= 255, "disassembly line longer than 255 characters");
        start = end;
    }
}

void fuzzBinary(const uint8_t* data, size_t size) {
    Module m;
    std::string err;
    if (!readModule(data, size, m, err)) {
        check(readerMessage(err), "unknown reader message", err);
        return;
    }
    const std::vector<uint8_t> w = writeModule(m);
    Module again;
    check(readModule(w.data(), w.size(), again, err), "written module does not read", err);
    check(writeModule(again) == w, "written module does not read back to the same bytes");
    const std::string text = disassemble(m);
    check(startsWith(text, "QELB v"), "disassembly without its summary line");
    checkLines(text);

    VmConfig cfg;
    cfg.maxMemoryBytes = 8u << 20;
    cfg.stepLimit = 2000;
    cfg.stdoutWrite = [](const char*, size_t) {};
    cfg.stderrWrite = [](const char*, size_t) {};
    Vm vm;
    err.clear();
    if (!vm.load(data, size, cfg, err)) {
        check(loaderMessage(err), "unknown loader message", err);
        return;
    }
    const int rc = vm.run(err);
    if (rc == -1 && !err.empty())
        check(startsWith(err, "qelb trap: ") || err == "qelb: module has no functions" ||
                  err == "qelb: entry function out of range",
              "unknown run message", err);
    else
        check(err.empty(), "a run that did not fail left a message", err);
}

void fuzzText(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Module m;
    std::string err;
    if (!assemble(text, m, err)) {
        check(assemblerMessage(err), "unknown assembler message", err);
        return;
    }
    check(err.empty(), "assembler set a message on success", err);
    const std::vector<uint8_t> bytes = writeModule(m);
    if (m.h.memInitPages > uint64_t(INT64_MAX) || m.h.memMaxPages > uint64_t(INT64_MAX)) return;
    for (const Insn& in : m.code) {
        const uint32_t op = opOf(in.op);
        const bool typed = op <= O_STORE32 || op == O_REINTERPRET;
        if (!typed && typeOf(in.op) != 0) return;
    }
    for (size_t i = 0; i < m.funcs.size(); ++i) {
        const std::string name = m.name(static_cast<uint32_t>(i));
        if (name.size() > 150 || name.find('\0') != std::string::npos) return;
        for (const char* key : {"params=", "rets=", "slots=", "argBase="})
            if (name.find(key) != std::string::npos) return;
    }
    const std::string dis = disassemble(m);
    Module back;
    check(assemble(dis, back, err), "disassembly does not assemble", err + "\n" + dis);
    check(writeModule(back) == bytes, "round trip changed the module", dis);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzBinary(data, size);
    fuzzText(data, size);
    return 0;
}
