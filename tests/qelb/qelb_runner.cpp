// Test-only driver of the bytecode machine (never installed):
//   qelb_runner asm IN.qela OUT.qelb      assemble text into a module file
//   qelb_runner dis FILE                  print the disassembly of a module or text file
//   qelb_runner run [options] FILE [ARG...]
//       --steps N     step limit          --mem BYTES   memory limit
//       --env K=V     one environment string (repeatable)
//       --show-steps  print "steps=N" to stderr after the run
//       --record-ui   run with a host that prints every call it receives to stdout ("ui: ...")
//                     and answers with fixed values (see RecordingHost)
// FILE is taken as assembly text when it ends in ".qela", else as a module. The exit status of
// "run" is the program's result modulo 256 (255 for a failure, whose message goes to stderr).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qor/qelb/assembler.h"
#include "qor/qelb/disassembler.h"
#include "qor/qelb/module_io.h"
#include "qor/qelb/ui_host.h"
#include "qor/qelb/vm.h"

namespace {

using qor::qelb::GuestMem;

// Prints every call; answers true, 1 or "rec", pollEvent type 5 at (-3, 4) for the following
// eventX/eventY, and a present block with 7 in word 0 and 1280, 720, 1500 in words 27-29.
struct RecordingHost : qor::qelb::UiHost {
    int ex = 0, ey = 0;
    static void say(const char* fmt, ...) __attribute__((format(printf, 1, 2))) {
        va_list ap;
        va_start(ap, fmt);
        std::fputs("ui: ", stdout);
        std::vfprintf(stdout, fmt, ap);
        std::fputc('\n', stdout);
        va_end(ap);
    }
    bool winOpen(const std::string& t, int w, int h, int f) override {
        say("winOpen '%s' %d %d %d", t.c_str(), w, h, f);
        return true;
    }
    bool winPump() override { return say("winPump"), true; }
    void present() override { say("present"); }
    void clear(uint32_t c) override { say("clear %08x", c); }
    void fillRect(int x, int y, int w, int h, uint32_t c) override {
        say("fillRect %d %d %d %d %08x", x, y, w, h, c);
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
    int pollEvent(int& x, int& y) override {
        say("pollEvent");
        x = ex = -3, y = ey = 4;
        return 5;
    }
    int eventX() const override { return say("eventX"), ex; }
    int eventY() const override { return say("eventY"), ey; }
    void sleepMs(int ms) override { say("sleepMs %d", ms); }
    void uiOpen(const std::string& t, int w, int h) override {
        say("uiOpen '%s' %d %d", t.c_str(), w, h);
    }
    void uiCmd(uint32_t op, uint32_t a, uint32_t b, uint32_t c, uint32_t d, const GuestMem& mem,
               int32_t s1) override {
        say("uiCmd %u %u %u %u %u '%s'", op, a, b, c, d, mem.str(static_cast<uint32_t>(s1)));
    }
    uint32_t uiPresent(const GuestMem& mem, uint32_t at) override {
        uint32_t w[30] = {};
        mem.read(at, w, sizeof w);
        std::string words;
        for (uint32_t v : w) words += " " + std::to_string(v);
        say("uiPresent at=%u%s", at, words.c_str());
        mem.writeU32(at, 7);
        mem.writeU32(at + 4 * 27, 1280);
        mem.writeU32(at + 4 * 28, 720);
        mem.writeU32(at + 4 * 29, 1500);
        return 0;
    }
    uint32_t uiResultWord(uint32_t i) const override { return say("uiResultWord %u", i), i; }
    void fetchPump() override {}
    void storePump() override {}
    std::string fetchFile(int job) const override { return say("fetchFile %d", job), "rec"; }
    int dataRead(const std::string& n, std::string* out) override {
        say("dataRead '%s'", n.c_str());
        *out = "rec";
        return 1;
    }
};

int usage() {
    std::fprintf(stderr,
                 "usage: qelb_runner asm IN OUT | dis FILE | run [--steps N] [--mem BYTES] "
                 "[--env K=V]... [--show-steps] [--record-ui] FILE [ARG...]\n");
    return 2;
}

bool readAll(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

bool endsWith(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The module bytes of FILE: assembled when it is text.
bool moduleBytes(const std::string& path, std::vector<uint8_t>& bytes) {
    std::string content;
    if (!readAll(path, content)) {
        std::fprintf(stderr, "qelb_runner: cannot read %s\n", path.c_str());
        return false;
    }
    if (endsWith(path, ".qela")) {
        qor::qelb::Module m;
        std::string err;
        if (!qor::qelb::assemble(content, m, err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return false;
        }
        bytes = qor::qelb::writeModule(m);
    } else {
        bytes.assign(content.begin(), content.end());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    if (cmd == "asm") {
        if (argc != 4) return usage();
        std::string text, err;
        if (!readAll(argv[2], text)) {
            std::fprintf(stderr, "qelb_runner: cannot read %s\n", argv[2]);
            return 1;
        }
        qor::qelb::Module m;
        if (!qor::qelb::assemble(text, m, err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        std::vector<uint8_t> bytes = qor::qelb::writeModule(m);
        std::ofstream f(argv[3], std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return f ? 0 : 1;
    }
    if (cmd == "dis") {
        if (argc != 3) return usage();
        std::vector<uint8_t> bytes;
        if (!moduleBytes(argv[2], bytes)) return 1;
        qor::qelb::Module m;
        std::string err;
        if (!qor::qelb::readModule(bytes.data(), bytes.size(), m, err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        std::fputs(qor::qelb::disassemble(m).c_str(), stdout);
        return 0;
    }
    if (cmd != "run") return usage();

    qor::qelb::VmConfig cfg;
    bool showSteps = false;
    RecordingHost host;
    int i = 2;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        const std::string opt = argv[i];
        if (opt == "--show-steps") {
            showSteps = true;
        } else if (opt == "--record-ui") {
            cfg.ui = &host;
        } else if (i + 1 < argc && opt == "--steps") {
            cfg.stepLimit = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (i + 1 < argc && opt == "--mem") {
            cfg.maxMemoryBytes = std::strtoull(argv[++i], nullptr, 0);
        } else if (i + 1 < argc && opt == "--env") {
            cfg.env.push_back(argv[++i]);
        } else {
            return usage();
        }
    }
    if (i >= argc) return usage();
    std::vector<uint8_t> bytes;
    if (!moduleBytes(argv[i], bytes)) return 255;
    for (++i; i < argc; ++i) cfg.args.push_back(argv[i]);

    qor::qelb::Vm vm;
    std::string err;
    int rc = vm.load(bytes.data(), bytes.size(), cfg, err) ? vm.run(err) : -1;
    std::fflush(stdout);
    if (!err.empty()) std::fprintf(stderr, "%s\n", err.c_str());
    if (showSteps)
        std::fprintf(stderr, "steps=%llu\n", static_cast<unsigned long long>(vm.steps()));
    return rc & 0xFF;
}
