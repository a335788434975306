// A plug-in that adds commands to the command line.
#include <cstdio>
#include <cstdlib>

#include "qel/plugin_api.h"

namespace {

const QELHostAPI* gHost = nullptr;

// Prints its arguments; returns the number given as its first argument.
int hello(void*, int argc, const char** argv) {
    std::printf("hello argc=%d", argc);
    for (int i = 0; i < argc; ++i) std::printf(" [%s]", argv[i]);
    std::printf(" last=%s\n", argv[argc] ? "set" : "null");
    if (gHost) gHost->log(-5, "hello ran");
    return argc > 1 ? std::atoi(argv[1]) : QEL_OK;
}
int notFound(void*, int, const char**) {
    return QEL_NOT_FOUND;
}

const QELCommandDescriptor kCommands[] = {
    {"hello", "prints its arguments", hello},
    {"no-exec", "has no execute function", nullptr},
    {"not-found", "answers not found", notFound},
    {"tune", "shadowed by the built-in command", hello},
};
const QELPluginDescriptor kDesc = {1, 1, "commands", "test commands", kCommands, 4};

}  // namespace

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI* host) {
    gHost = host;
    // Lets tests see whether a command loaded the plug-ins at all.
    if (const char* mark = std::getenv("QEL_TEST_INIT_MARK")) {
        if (FILE* f = std::fopen(mark, "a")) {
            std::fputs("init\n", f);
            std::fclose(f);
        }
    }
    return &kDesc;
}
