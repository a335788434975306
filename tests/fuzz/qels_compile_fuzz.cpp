// libFuzzer target for the app language compiler.
//
// Every input is compiled as source text. A failure is one line: "line N: " and a reason, or
// "no func in the source". A success is a module that the reader accepts, that writes back to
// the same bytes, whose disassembly assembles to the same bytes (with the data segment put
// back, as the text does not carry it), and that loads and runs under small limits (steps,
// memory) with a host that answers every call, ending normally or with one of the traps that
// compiled code may meet (the step limit, an access outside memory, a call stack too deep) --
// never with a trap that means a wrong instruction (a slot outside the frame, an unknown
// opcode or conversion, a jump out of its function).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qor/qelb/assembler.h"
#include "qor/qelb/disassembler.h"
#include "qor/qelb/module_io.h"
#include "qor/qelb/ui_host.h"
#include "qor/qelb/vm.h"
#include "qor/qels/compiler.h"

namespace {

using namespace qor::qelb;

void check(bool ok, const char* what, const std::string& detail = "") {
    if (!ok) {
        std::fprintf(stderr, "qels_compile_fuzz: invariant broken: %s %s\n", what, detail.c_str());
        std::abort();
    }
}

bool startsWith(const std::string& s, const char* p) {
    return s.rfind(p, 0) == 0;
}

bool oneErrorLine(const std::string& e) {
    if (e == "no func in the source") return true;
    if (!startsWith(e, "line ") || e.find('\n') != std::string::npos) return false;
    size_t i = 5;
    while (i < e.size() && e[i] >= '0' && e[i] <= '9') ++i;
    return i > 5 && e.compare(i, 2, ": ") == 0 && e.size() > i + 2;
}

// Answers every call: a window that is open for a few pumps, events, a present block.
struct Host : UiHost {
    int pumps = 0;
    bool winOpen(const std::string&, int, int, int) override { return true; }
    bool winPump() override { return ++pumps < 4; }
    void present() override {}
    void clear(uint32_t) override {}
    void fillRect(int, int, int, int, uint32_t) override {}
    void line(int, int, int, int, uint32_t, int) override {}
    void circle(int, int, int, uint32_t) override {}
    void text(int, int, const std::string&, uint32_t, int) override {}
    int pollEvent(int& x, int& y) override {
        x = y = 1;
        return 1;
    }
    void sleepMs(int) override {}
    uint32_t uiPresent(const GuestMem& mem, uint32_t at) override {
        for (uint32_t i = 0; i < 30; ++i) mem.writeU32(at + 4 * i, i);
        return 1;
    }
    uint32_t uiResultWord(uint32_t w) const override { return w; }
    void fetchPump() override {}
    void storePump() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string src(reinterpret_cast<const char*>(data), size);
    Module m;
    std::string err;
    if (!qor::qels::compile(src, m, err)) {
        check(oneErrorLine(err), "not one error line", err);
        return 0;
    }
    check(err.empty(), "a message on success", err);

    const std::vector<uint8_t> image = writeModule(m);
    Module read;
    check(readModule(image.data(), image.size(), read, err), "the reader refuses it", err);
    check(writeModule(read) == image, "read and written again differs");
    const std::string text = disassemble(read);
    Module back;
    check(assemble(text, back, err), "the disassembly does not assemble", err);
    back.segs = read.segs;
    back.data = read.data;
    check(writeModule(back) == image, "the disassembly assembles to other bytes", text);

    Host host;
    VmConfig cfg;
    cfg.ui = &host;
    cfg.args = {"fuzz"};
    cfg.stepLimit = 20000;
    cfg.maxMemoryBytes = 8u << 20;
    cfg.stdoutWrite = [](const char*, size_t) {};
    cfg.stderrWrite = [](const char*, size_t) {};
    Vm vm;
    err.clear();
    if (!vm.load(image.data(), image.size(), cfg, err)) {
        check(err == "qelb: initial memory exceeds the configured limit", "load failed", err);
        return 0;
    }
    vm.run(err);
    check(err.empty() || err == "qelb trap: step limit reached" ||
              err == "qelb trap: call stack overflow" ||
              startsWith(err, "qelb trap: memory access out of bounds"),
          "the run ended in a trap compiled code must not meet", err);
    return 0;
}
