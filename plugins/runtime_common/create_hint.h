// The create hint a host hands a runtime: the back-end word, then ";"-separated items
// "ctx=N", "kv=f16|q8_0|q4_0", "plan=PLAN" and "threads=N". Keys are compared exactly; a number
// is its leading decimal digits and must be at least 1. An item given more than once counts as
// its last readable occurrence; empty, unknown and unreadable items are ignored. Header-only,
// for the runtime plug-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace qel_edge {

struct CreateHint {
    std::string backend;  // the text before the first ';'
    uint64_t ctx = 0;     // context length asked for; 0: none
    int32_t kv = 0;       // cache type: f16 0, q8_0 1, q4_0 2
    bool kvSet = false;
    std::string plan;  // layer plan text; empty: none
    int threads = 0;   // threads asked for; 0: none (the runtime's default)
};

// The cache-type code of a name as the host writes it (the codes of kv_cache_type); -1 for any
// other text.
inline int32_t cacheTypeCode(std::string_view name) {
    static constexpr std::string_view kNames[] = {"f16", "q8_0", "q4_0"};
    for (int32_t code = 0; code < 3; ++code)
        if (name == kNames[code]) return code;
    return -1;
}

// A count of at least 1 from its leading decimal digits; 0 when there is none.
inline uint64_t hintCount(std::string_view v) {
    uint64_t n = 0;
    size_t i = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        const uint64_t d = uint64_t(v[i] - '0');
        n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
    }
    return n;
}

inline CreateHint parseCreateHint(const char* hint) {
    CreateHint h;
    if (!hint) return h;
    const std::string_view all(hint);
    size_t at = all.find(';');
    h.backend = std::string(all.substr(0, at));
    while (at != std::string_view::npos) {
        const size_t start = at + 1;
        at = all.find(';', start);
        const std::string_view item =
            all.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "ctx") {
            if (const uint64_t n = hintCount(value)) h.ctx = n;
        } else if (key == "kv") {
            if (const int32_t code = cacheTypeCode(value); code >= 0) {
                h.kv = code;
                h.kvSet = true;
            }
        } else if (key == "plan") {
            h.plan = std::string(value);
        } else if (key == "threads") {
            if (const uint64_t n = hintCount(value)) h.threads = n > 1024 ? 1024 : int(n);
        }
    }
    return h;
}

}  // namespace qel_edge
