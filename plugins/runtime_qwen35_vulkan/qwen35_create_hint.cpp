// Parsing the create hint.
#include "qwen35_create_hint.h"

#include <cstdlib>
#include <cstring>

namespace qwen35gpu {

CreateHintOpts parseCreateHint(const char* hint) {
    CreateHintOpts o;
    if (!hint) return o;
    const char* p = std::strchr(hint, ';');
    while (p) {
        const char* start = p + 1;
        p = std::strchr(start, ';');
        const std::string piece = p ? std::string(start, size_t(p - start)) : std::string(start);
        auto value = [&](const char* key) -> const char* {
            const size_t n = std::strlen(key);
            return piece.compare(0, n, key) == 0 ? piece.c_str() + n : nullptr;
        };
        if (const char* v = value("ctx=")) {
            const long n = std::atol(v);
            if (n >= 1) o.ctx = size_t(n);
        } else if (const char* v = value("kv=")) {
            static const char* const kNames[] = {"f16", "q8_0", "q4_0"};
            for (int code = 0; code < 3; ++code)
                if (std::strcmp(v, kNames[code]) == 0) {
                    o.kv = code;
                    o.kvSet = true;
                }
        } else if (const char* v = value("plan=")) {
            o.plan = v;
        }
    }
    return o;
}

}  // namespace qwen35gpu
