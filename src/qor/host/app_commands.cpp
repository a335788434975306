// The app commands that run apps and launch the store. Bare modules run on the virtual machine
// with the host of ui_host_seam.h; app containers and the store are not part of this build yet:
// those commands check what they can of their input and then report plainly that they cannot
// run. Packing and inspecting live in app_pack_commands.cpp.
#include "qor/host/app_commands.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qor/host/ui_host_seam.h"
#include "qor/qelb/assembler.h"
#include "qor/qelb/module_io.h"

namespace qor {

namespace {

int unavailable(const char* cmd) {
    std::fprintf(stderr, "qel %s: not available in this build\n", cmd);
    return 1;
}

}  // namespace

namespace {

// A module image rather than assembly text, whose header line begins with the magic too: the
// magic followed by version 1 in a file that can hold a header.
bool isBinaryModule(const std::vector<uint8_t>& b) {
    return b.size() >= sizeof(qelb::Header) && std::memcmp(b.data(), qelb::kMagic, 4) == 0 &&
           b[4] == 1 && b[5] == 0 && b[6] == 0 && b[7] == 0;
}

// Runs one module image with the run command's messages; the guest's exit code, or 1.
int runQelbBlob(const std::vector<uint8_t>& image, const std::vector<std::string>& args,
                const char* label) {
    const ModuleRun r = runModuleImage(image, args, 0);
    if (!r.ok) {
        std::fprintf(stderr, "qel run: %s: %s\n", label, r.err.c_str());
        return 1;
    }
    if (r.code < 0 || r.code > 255) {
        // A process exit status holds 0..255 only: 256 would read as success.
        std::fprintf(stderr, "qel run: %s: exit code %d is outside 0..255\n", label, r.code);
        return 1;
    }
    return r.code;
}

}  // namespace

int cmdRunModuleFile(const char* path, int argc, char** argv, int first) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "qel run: cannot open %s\n", path);
        return 1;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    const bool readFailed = std::ferror(f) != 0;
    std::fclose(f);
    if (readFailed) {
        std::fprintf(stderr, "qel run: cannot read %s\n", path);
        return 1;
    }
    std::vector<std::string> args{path};
    for (int i = first; i < argc; ++i) args.emplace_back(argv[i]);
    if (isBinaryModule(bytes)) return runQelbBlob(bytes, args, path);
    qelb::Module m;
    std::string err;
    if (!qelb::assemble(std::string(bytes.begin(), bytes.end()), m, err)) {
        std::fprintf(stderr, "qel run: %s is neither QELB bytecode nor QELA text\n", path);
        return 2;
    }
    return runQelbBlob(qelb::writeModule(m), args, path);
}

int cmdRunAppContainer(const char* path, int /*argc*/, char** /*argv*/, int /*first*/) {
    std::fprintf(stderr, "qel run: %s: %s\n", path, "the app runner is not available");
    return 1;
}

int cmdStore(int /*argc*/, char** /*argv*/) {
    return unavailable("store");
}

}  // namespace qor
