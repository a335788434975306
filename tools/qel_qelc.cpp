// qel_qelc: turns a binary module, assembly text or app source into a bytecode module, and
// writes it (-o), prints its disassembly (-v, --disasm) and runs it (--run, or by default).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"
#include "qor/base/file_io.h"
#include "qor/host/ui_host_seam.h"
#include "qor/qelb/assembler.h"
#include "qor/qelb/disassembler.h"
#include "qor/qelb/module_io.h"
#include "qor/qels/compiler.h"

namespace {

// QEL_STEPS as a step limit: a number above 0, capped at the largest limit; else none.
uint32_t stepLimit() {
    const char* v = std::getenv("QEL_STEPS");
    if (!v) return 0;
    errno = 0;
    const long long n = std::strtoll(v, nullptr, 10);
    if (n <= 0) return 0;
    if (errno == ERANGE || n > static_cast<long long>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
    using qel::Opt;
    if (argc < 2) {
        std::fputs(qel::programUsage(qel::Program::Qelc, false).c_str(), stderr);
        return 2;
    }
    // Options are taken anywhere; after the input, other words are the module's arguments.
    qel::ParseRules rules;
    rules.restAfterPositional = true;
    rules.inlineValues = false;
    qel::ParsedLine line;
    if (!qel::parseCommandLine(qel::Command::Qelc, argc, argv, 1, rules, line)) return 2;
    if (line.help) {
        std::fputs(qel::helpAsked(qel::Command::Qelc, argc, argv, 1).c_str(), stdout);
        return 0;
    }
    std::string input, output, runName;
    bool verbose = false, disasm = false, run = false;
    for (const qel::Given& g : line.given) {
        if (g.id == Opt::QelcOut) output = g.values[0];
        if (g.id == Opt::Verbose) verbose = true;
        if (g.id == Opt::Disasm) disasm = true;
        if (g.id == Opt::RunFunction) {
            run = true;
            runName = g.values[0];
        }
    }
    if (line.positional.empty()) return 2;
    input = line.positional[0];
    const std::vector<std::string>& guestArgs = line.rest;

    std::vector<uint8_t> bytes;
    bool notRegular = false;
    if (!qor::readWholeFile(input, bytes, UINT64_MAX, &notRegular)) {
        std::fprintf(stderr, "qel_qelc: cannot read %s%s\n", input.c_str(),
                     notRegular && errno != EISDIR ? " (not a regular file)" : "");
        return 1;
    }
    const bool binary = bytes.size() >= sizeof(qor::qelb::Header) &&
                        std::memcmp(bytes.data(), qor::qelb::kMagic, 4) == 0 && bytes[4] == 1 &&
                        bytes[5] == 0 && bytes[6] == 0 && bytes[7] == 0;
    std::vector<uint8_t> image;
    if (binary) {
        image = std::move(bytes);
    } else {
        const std::string text(bytes.begin(), bytes.end());
        const bool assembly = text.size() >= 4 && text.compare(0, 4, "QELB") == 0;
        qor::qelb::Module m;
        std::string err;
        const bool ok =
            assembly ? qor::qelb::assemble(text, m, err) : qor::qels::compile(text, m, err);
        if (!ok) {
            std::fprintf(stderr, "qel_qelc: %s\n", err.c_str());
            return 1;
        }
        image = qor::qelb::writeModule(m.h, m.funcs, m.globals, m.segs, m.names, m.data, m.code);
        std::fprintf(stderr, "qel_qelc: %s -> %zu bytes QELB (assembled)\n", input.c_str(),
                     image.size());
    }
    if (!output.empty()) {
        // Written beside the destination and renamed into place: a failed write leaves neither
        // a partial module nor a changed destination.
        const qor::Status st = qor::writeBytesReplacing(output, image.data(), image.size());
        if (!st.ok()) {
            std::fprintf(stderr, "qel_qelc: cannot write %s\n", output.c_str());
            return 1;
        }
    }
    qor::qelb::Module decoded;
    std::string err;
    if (!qor::qelb::readModule(image.data(), image.size(), decoded, err)) {
        std::fprintf(stderr, "qel_qelc: %s\n", err.c_str());
        return 1;
    }
    if (verbose || disasm) {
        const std::string text = qor::qelb::disassemble(decoded);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    if (!run && (disasm || !output.empty())) return 0;

    std::vector<std::string> args{run ? runName : input};
    args.insert(args.end(), guestArgs.begin(), guestArgs.end());
    const qor::ModuleRun r = qor::runModuleImage(image, args, stepLimit());
    if (!r.ok) {
        std::fprintf(stderr, "qel_qelc: %s\n", r.err.c_str());
        return 1;
    }
    std::fprintf(stderr, "[exit %d]\n", r.code);
    if (r.code < 0 || r.code > 255) {
        // A process exit status holds 0..255 only: 256 would read as success.
        std::fprintf(stderr, "qel_qelc: exit code %d is outside 0..255\n", r.code);
        return 1;
    }
    return r.code;
}
