// Commands whose implementation lands next; each reports that it is not available yet.
#include <cstdio>

#include "commands.h"

namespace qel {

namespace {

int pending(const char* cmd) {
    std::fprintf(stderr, "qel %s: not available in this build\n", cmd);
    return 1;
}

}  // namespace

int cmdChat(int argc, char** /*argv*/) {
    if (argc == 2) {
        std::fputs("usage: qel chat <model.qel> [options]\n", stderr);
        return 2;
    }
    return pending("chat");
}
int cmdRunModel(int, char**) {
    return pending("run");
}
int cmdBench(int argc, char** /*argv*/) {
    if (argc == 2) {
        std::fputs("usage: qel bench <model.qel> [options]\n", stderr);
        return 2;
    }
    return pending("bench");
}
int cmdConvert(int, char**) {
    return pending("convert");
}
int cmdTune(int, char**) {
    return pending("tune");
}
int cmdListing(int, char** argv) {
    return pending(argv[1]);
}
int cmdLs(int, char**) {
    return pending("ls");
}
int cmdPlugins(int, char**) {
    return pending("plugins");
}
int cmdInfo(int, char**) {
    return pending("info");
}
int cmdType(int, char**) {
    return pending("type");
}
int cmdPackage(int, char** argv) {
    return pending(argv[1]);
}
int cmdUpgrade(int, char**) {
    return pending("upgrade");
}

}  // namespace qel
