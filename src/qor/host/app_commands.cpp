// The app commands that run apps and launch the store. The window host is not part of this
// build yet: each command checks what it can of its input and then reports plainly that it
// cannot run. Packing and inspecting live in app_pack_commands.cpp.
#include "qor/host/app_commands.h"

#include <cstdio>
#include <cstring>

namespace qor {

namespace {

int unavailable(const char* cmd) {
    std::fprintf(stderr, "qel %s: not available in this build\n", cmd);
    return 1;
}

}  // namespace

int cmdRunModuleFile(const char* path, int /*argc*/, char** /*argv*/, int /*first*/) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "qel run: cannot open %s\n", path);
        return 1;
    }
    char head[4] = {};
    size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    const bool bytecode = n == 4 && std::memcmp(head, "QELB", 4) == 0;
    const char* ext = std::strrchr(path, '.');
    const bool text = ext && std::strcmp(ext, ".qela") == 0;
    if (!bytecode && !text) {
        std::fprintf(stderr, "qel run: %s is neither QELB bytecode nor QELA text\n", path);
        return 1;
    }
    std::fprintf(stderr, "qel run: %s: %s\n", path, "the bytecode runner is not available");
    return 1;
}

int cmdRunAppContainer(const char* path, int /*argc*/, char** /*argv*/, int /*first*/) {
    std::fprintf(stderr, "qel run: %s: %s\n", path, "the app runner is not available");
    return 1;
}

int cmdStore(int /*argc*/, char** /*argv*/) {
    return unavailable("store");
}

}  // namespace qor
