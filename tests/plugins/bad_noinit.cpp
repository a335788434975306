// A shared library that is no plug-in: it has no init symbol.
#include "qel/plugin_api.h"

extern "C" QEL_EXPORT int qel_not_a_plugin(void) {
    return 1;
}
