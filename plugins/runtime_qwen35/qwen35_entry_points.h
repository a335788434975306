// The runtime entry points over a Qwen3.5 session (qwen35_session.h), shared by the CPU and the
// Vulkan runtime plug-ins: a handle is the address of a Qwen35Session. Each plug-in adds its
// own probe, create and destroy and builds its tables from these.
#pragma once

#include <string>

#include "qel/runtime_api_v2.h"
#include "qwen35_session.h"

namespace qwen35::entry {

inline Qwen35Session* sessionOf(QELRuntimeHandle* h) {
    return reinterpret_cast<Qwen35Session*>(h);
}

inline void writeError(char* err, size_t errsz, const std::string& msg) {
    if (err && errsz) putText(err, errsz, msg);
}

inline int generate(QELRuntimeHandle* h, const char* prompt, char* out, size_t outsz) {
    return sessionGenerate(sessionOf(h), prompt, out, outsz, kMaxNew);
}

inline int generateEx(QELRuntimeHandle* h, const char* prompt, const QELSessionOptions* o,
                      char* out, size_t outsz) {
    return sessionGenerateEx(sessionOf(h), prompt, o, out, outsz);
}

inline int bench(QELRuntimeHandle* h, const QELBenchParams* p, QELBenchResult* r) {
    return sessionBench(sessionOf(h), p, r);
}

inline int configure(QELRuntimeHandle* h, const QELSessionOptions* o) {
    return sessionConfigure(sessionOf(h), o);
}

inline int chatTurn(QELRuntimeHandle* h, const char* user, char* out, size_t outsz) {
    return sessionChatTurn(sessionOf(h), user, out, outsz);
}

inline int chatTurnStream(QELRuntimeHandle* h, const char* user, QELChatTokenFn onToken, void* ud,
                          volatile int* stop) {
    return sessionChatTurnStream(sessionOf(h), user, onToken, ud, stop);
}

inline int reset(QELRuntimeHandle* h) {
    return sessionReset(sessionOf(h));
}

inline int stats(QELRuntimeHandle* h, QELRuntimeStats* out) {
    return sessionStats(sessionOf(h), out);
}

// The version-2 tables of a runtime over these entry points and the plug-in's own probe,
// create and destroy.
constexpr QELRuntimeDescriptorV2 runtimeV2(const char* id, const char* name,
                                           QELRuntimeProbeFn probe, QELRuntimeCreateFn create,
                                           QELRuntimeDestroyFn destroy) {
    return {3,
            sizeof(QELRuntimeDescriptorV2),
            id,
            name,
            QEL_RT2_CHAT | QEL_RT2_SAMPLING | QEL_RT2_RESET | QEL_RT2_STATS,
            probe,
            create,
            destroy,
            generate,
            generateEx,
            bench,
            configure,
            chatTurn,
            reset,
            stats};
}

constexpr QELRuntimeDescriptorV2S runtimeV2S(const char* id) {
    return {1, sizeof(QELRuntimeDescriptorV2S), id, chatTurnStream};
}

}  // namespace qwen35::entry
