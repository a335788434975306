// Test-only driver of the bytecode machine (never installed):
//   qelb_runner asm IN.qela OUT.qelb      assemble text into a module file
//   qelb_runner dis FILE                  print the disassembly of a module or text file
//   qelb_runner run [options] FILE [ARG...]
//       --steps N     step limit          --mem BYTES   memory limit
//       --env K=V     one environment string (repeatable)
//       --show-steps  print "steps=N" to stderr after the run
// FILE is taken as assembly text when it ends in ".qela", else as a module. The exit status of
// "run" is the program's result modulo 256 (255 for a failure, whose message goes to stderr).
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
#include "qor/qelb/vm.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: qelb_runner asm IN OUT | dis FILE | run [--steps N] [--mem BYTES] "
                 "[--env K=V]... [--show-steps] FILE [ARG...]\n");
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
    int i = 2;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        const std::string opt = argv[i];
        if (opt == "--show-steps") {
            showSteps = true;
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
