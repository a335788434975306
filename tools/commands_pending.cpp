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
