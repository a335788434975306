// The runtime entry points over a Qwen3.5 session (qwen35_session.h), shared by the CPU and the
// Vulkan runtime plug-ins: a handle is the address of a Qwen35Session, and each entry point
// translates the plug-in interface to the session's calls. Each plug-in adds its own probe,
// create and destroy and builds its tables from these.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entry_guard.h"
#include "qel/runtime_api_v2.h"
#include "qor/qwen35/qwen35_session.h"
#include "session_edge.h"

#ifndef QWEN35_VULKAN_RUNTIME
#define QWEN35_VULKAN_RUNTIME 0
#endif

namespace qwen35::entry {

// The Vulkan runtime's plug-in is built with QWEN35_VULKAN_RUNTIME=1.
constexpr bool kVulkanRuntime = QWEN35_VULKAN_RUNTIME != 0;

// Options of at least this size carry the sampling fields this runtime reads; the context,
// cache-type, token-limit and system-prompt fields need the whole structure.
constexpr uint32_t kSamplingOptionsSize = kVulkanRuntime ? 40 : sizeof(QELSessionOptions);

// The host's services, when it gave them at initialisation.
inline const QELHostAPI*& host() {
    static const QELHostAPI* h = nullptr;
    return h;
}

// One line for the user on standard error, through the host when it gave us its services.
inline void notice(const std::string& line) {
    if (host() && host()->log)
        host()->log(0, line.c_str());
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

inline Qwen35Session* sessionOf(QELRuntimeHandle* h) {
    return reinterpret_cast<Qwen35Session*>(h);
}

inline bool ready(Qwen35Session* s) {
    return s && s->modelReady && s->session;
}

using qel_edge::putText;

inline void writeError(char* err, size_t errsz, const std::string& msg) {
    if (err && errsz) putText(err, errsz, msg);
}

// The value of the last `key` item of a create hint ("BACKEND;key=value;..."), empty when
// there is none.
inline std::string hintItem(const char* hint, const std::string& key) {
    std::string value;
    if (!hint) return value;
    for (const char* p = std::strchr(hint, ';'); p; p = std::strchr(p + 1, ';')) {
        if (std::strncmp(p + 1, key.c_str(), key.size()) != 0 || p[1 + key.size()] != '=') continue;
        const char* v = p + 2 + key.size();
        const char* end = std::strchr(v, ';');
        value.assign(v, end ? size_t(end - v) : std::strlen(v));
    }
    return value;
}

// The context item of a create hint, 0 when there is none or it is no number.
inline size_t hintContext(const char* hint) {
    const std::string v = hintItem(hint, "ctx");
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    return !v.empty() && *end == 0 ? size_t(n) : 0;
}

// The cache type of a create hint's kv item (1 q8_0, 2 q4_0), 0 otherwise.
inline int32_t hintCacheType(const char* hint) {
    const std::string v = hintItem(hint, "kv");
    return v == "q8_0" ? 1 : v == "q4_0" ? 2 : 0;
}

// The context a user asked for (0: none), within the cache this runtime has; one line when it
// is cut.
inline void applyContext(Qwen35Session& s, size_t asked) {
    if (!asked) return;
    const size_t cap = std::min(s.model.kvCap ? s.model.kvCap : kKvCap, kKvCap);
    if (asked > cap)
        notice(std::string(s.runtimeId) + ": -c " + std::to_string(asked) +
               " is more than this runtime's cache of " + std::to_string(cap) +
               " tokens; the context is " + std::to_string(cap) + " tokens");
    s.ctxCap = std::min(asked, cap);
}

// The session's options; a context length asked for caps the context first.
inline qor::session::Options optionsOf(Qwen35Session& s, const QELSessionOptions& o) {
    if (o.struct_size >= sizeof(QELSessionOptions) && o.ctx_len && o.ctx_len != s.ctxCap)
        applyContext(s, o.ctx_len);
    return qel_edge::sessionOptions(o);
}

inline int answerTo(const qor::Status& st, const std::string& answer, char* out, size_t outsz) {
    if (!st.ok()) return QEL_ERROR;
    putText(out, outsz, answer);
    return QEL_OK;
}

inline int generate(QELRuntimeHandle* h, const char* prompt, char* out, size_t outsz) {
    Qwen35Session* s = sessionOf(h);
    if (!ready(s) || !out || !outsz) return QEL_INVALID_ARGUMENT;
    out[0] = 0;
    std::string answer;
    return answerTo(s->session->generate(prompt ? prompt : "", nullptr, outsz, answer), answer, out,
                    outsz);
}

// The options' sampling settings and token limit hold for this call only; a reseed stays.
inline int generateEx(QELRuntimeHandle* h, const char* prompt, const QELSessionOptions* o,
                      char* out, size_t outsz) {
    Qwen35Session* s = sessionOf(h);
    if (!ready(s) || !out || !outsz) return QEL_INVALID_ARGUMENT;
    out[0] = 0;
    qor::session::Options so;
    if (o && o->struct_size >= kSamplingOptionsSize) so = optionsOf(*s, *o);
    std::string answer;
    return answerTo(s->session->generate(prompt ? prompt : "", &so, outsz, answer), answer, out,
                    outsz);
}

inline int bench(QELRuntimeHandle* h, const QELBenchParams* p, QELBenchResult* r) {
    Qwen35Session* s = sessionOf(h);
    if (!ready(s) || !r) return QEL_INVALID_ARGUMENT;
    return qel_edge::runBench(*s->session, p, *r);
}

inline int configure(QELRuntimeHandle* h, const QELSessionOptions* o) {
    Qwen35Session* s = sessionOf(h);
    if (!ready(s) || !o || o->struct_size < kSamplingOptionsSize) return QEL_INVALID_ARGUMENT;
    s->session->configure(optionsOf(*s, *o));
    return QEL_OK;
}

inline int chatTurn(QELRuntimeHandle* h, const char* user, char* out, size_t outsz) {
    Qwen35Session* s = sessionOf(h);
    if (!ready(s) || !out || !outsz) return QEL_INVALID_ARGUMENT;
    out[0] = 0;
    std::string answer;
    return answerTo(s->session->chatTurn(user ? user : "", outsz, &answer, nullptr, nullptr),
                    answer, out, outsz);
}

inline int chatTurnStream(QELRuntimeHandle* h, const char* user, QELChatTokenFn onToken, void* ud,
                          volatile int* stop) {
    Qwen35Session* s = sessionOf(h);
    if (!ready(s)) return QEL_INVALID_ARGUMENT;
    qor::session::PieceSink sink;
    if (onToken)
        sink = [onToken, ud](const char* piece, size_t len) { onToken(piece, uint32_t(len), ud); };
    return s->session->chatTurn(user ? user : "", 0, nullptr, sink, stop).ok() ? QEL_OK : QEL_ERROR;
}

inline int reset(QELRuntimeHandle* h) {
    Qwen35Session* s = sessionOf(h);
    if (!s) return QEL_INVALID_ARGUMENT;
    if (s->session) s->session->reset();
    s->lastStepMs = 0.0;
    return QEL_OK;
}

inline int stats(QELRuntimeHandle* h, QELRuntimeStats* out) {
    Qwen35Session* s = sessionOf(h);
    if (!s || !out) return QEL_INVALID_ARGUMENT;
    const qor::session::Stats st = s->session ? s->session->stats() : qor::session::Stats();
    out->struct_size = sizeof(QELRuntimeStats);
    out->tokens = st.tokens;
    out->generation_ms = st.generationMs;
    out->last_step_ms = st.lastStepMs;
    return QEL_OK;
}

// The version-2 tables of a runtime over these entry points and the plug-in's own probe,
// create and destroy.
// An exception that reached an entry point, as one line.
inline void reportException(const char* why) {
    notice(std::string("qwen35: ") + why);
}

// `Fn` wrapped so that no exception leaves it.
template <auto Fn>
constexpr auto guarded = qel_edge::Guarded<Fn, reportException>::call;

// The tables take the plug-in's own probe, create and destroy already guarded.
constexpr QELRuntimeDescriptorV2 runtimeV2(const char* id, const char* name,
                                           QELRuntimeProbeFn probe, QELRuntimeCreateFn create,
                                           QELRuntimeDestroyFn destroy) {
    return {3,
            sizeof(QELRuntimeDescriptorV2),
            id,
            name,
            QEL_RT2_CHAT | QEL_RT2_SAMPLING | QEL_RT2_RESET | QEL_RT2_STATS | QEL_RT2_BENCH_PROMPT,
            probe,
            create,
            destroy,
            guarded<generate>,
            guarded<generateEx>,
            guarded<bench>,
            guarded<configure>,
            guarded<chatTurn>,
            guarded<reset>,
            guarded<stats>};
}

constexpr QELRuntimeDescriptorV2S runtimeV2S(const char* id) {
    return {1, sizeof(QELRuntimeDescriptorV2S), id, guarded<chatTurnStream>};
}

}  // namespace qwen35::entry
