// The yes/no question of the package commands.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor/pkg/package_manager.h"

namespace qor::pkg {

bool confirmWanted(bool yes) {
    return !yes && (isatty(0) || std::getenv("QEL_CONFIRM") != nullptr);
}

bool readYes() {
    char line[256];
    if (!std::fgets(line, sizeof line, stdin)) return false;
    // Consume the rest of an over-long line so that a later question reads the next one.
    if (!std::strchr(line, '\n')) {
        int c;
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
        }
    }
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    return *p == 'y' || *p == 'Y';
}

}  // namespace qor::pkg
