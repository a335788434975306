/* A third-party plug-in, written in C against the installed interface headers alone. */
#include <qel/plugin_api.h>
#include <qel/runtime_api_v2.h>
#include <stdio.h>
#include <string.h>

/* Exports one command, ext-greet, through static descriptor tables. qel_plugin_init saves the
   host's function table here and greet logs through it, so init has to run before the command. */
static const QELHostAPI* host;

static int greet(void* ctx, int argc, const char** argv) {
    (void)ctx;
    /* The name is read from argv[1], so a count below 2 has nothing to greet. */
    if (argc < 2) return QEL_INVALID_ARGUMENT;
    if (strcmp(argv[1], "fail") == 0) return QEL_IO_ERROR;
    printf("external: hello %s\n", argv[1]);
    host->log(0, "external plug-in says hi");
    return QEL_OK;
}

static const QELCommandDescriptor commands[] = {
    {"ext-greet", "greets its first argument", greet},
};
static const QELPluginDescriptor descriptor = {1,        7, "external", "built outside the project",
                                               commands, 1};

QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI* h) {
    host = h;
    return &descriptor;
}
