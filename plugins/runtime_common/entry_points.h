// The entry points every runtime plug-in publishes, over the shared generation layer: a handle
// is a QELRuntimeHandle (below) that holds a family's session, and each entry point translates
// the plug-in interface to the session's calls. A plug-in supplies its probe and create (through
// `create` below) and an edge type naming what sets it apart:
//
//   struct Edge {
//       static constexpr const char* kReportPrefix;    // first words of an exception's line
//       static constexpr uint32_t kMinOptionsSize;     // options shorter than this are refused
//       static qor::session::Options plainGenerate();  // the settings of the first-revision
//                                                      // generate
//   };
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "../common/caller_text.h"
#include "create_hint.h"
#include "entry_guard.h"
#include "qel/runtime_api_v2.h"
#include "qor/kernels/worker_pool.h"
#include "qor/session/session.h"
#include "session_edge.h"

// One open model of a runtime plug-in. The plug-in's own handle derives from it and sets
// `session` once its session is ready; the destroy entry deletes it.
struct QELRuntimeHandle {
    virtual ~QELRuntimeHandle() = default;
    // What a reset of the conversation clears beyond the session's state.
    virtual void afterReset() {}
    qor::session::Session* session = nullptr;
};

namespace qel_edge {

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

// Fills a probe's answer (when there is one) with "cannot run" on `backend`; true when `path`
// names a .qel file, the only files a runtime looks into.
inline bool probeStart(const char* path, QELRuntimeProbe* probe, const char* backend) {
    if (probe) {
        probe->confidence = 0;
        probe->architecture = "";
        probe->backend = backend;
        probe->reason = "";
    }
    const size_t n = path ? std::strlen(path) : 0;
    return n >= 4 && std::strcmp(path + n - 4, ".qel") == 0;
}

// Threads of a runtime: those the create hint asks for, else the default of every program
// (OMP_NUM_THREADS, else one per hardware thread, at most 16), which a host that names no count
// leaves to the runtime.
inline int threadsOf(const CreateHint& h) {
    if (h.threads > 0) return qor::ops::WorkerPool::usable(h.threads);
    return qor::ops::WorkerPool::threadsFor(std::getenv("OMP_NUM_THREADS"),
                                            std::thread::hardware_concurrency());
}

// The settings a create hint carries into a new session: the context length and cache type.
inline qor::session::Options hintOptions(const CreateHint& h) {
    qor::session::Options o;
    o.context = h.ctx;
    o.cacheType = h.kv;
    return o;
}

// The create entry of a runtime: a new Handle that `open(handle, path, hint, why)` opens (false
// with the reason in `why`), then the hint's session settings in force; on failure the reason
// goes into the caller's buffer and the handle is deleted.
template <class Handle, class Open>
int create(const char* path, const char* hintText, QELRuntimeHandle** out, char* err,
           size_t errSize, const Open& open) {
    if (!out) return QEL_INVALID_ARGUMENT;
    *out = nullptr;
    const CreateHint hint = parseCreateHint(hintText);
    auto* h = new Handle;
    std::string why;
    if (!open(*h, path, hint, why) || !h->session) {
        qel_plugin::putText(err, errSize, why);
        delete h;
        return QEL_ERROR;
    }
    h->session->configure(hintOptions(hint));
    *out = h;
    return QEL_OK;
}

template <class Edge>
struct Entries {
    static bool ready(const QELRuntimeHandle* h) { return h && h->session; }

    // The plug-in's handle goes with everything it owns.
    static void destroy(QELRuntimeHandle* h) { delete h; }

    // Writes a finished answer; a failed one leaves the buffer empty.
    static int answerTo(const qor::Status& st, const std::string& answer, char* out, size_t cap) {
        if (!st.ok()) return QEL_ERROR;
        qel_plugin::putText(out, cap, answer);
        return QEL_OK;
    }

    static int generate(QELRuntimeHandle* h, const char* prompt, char* out, size_t cap) {
        if (!ready(h) || !out || !cap) return QEL_INVALID_ARGUMENT;
        out[0] = 0;
        const qor::session::Options once = Edge::plainGenerate();
        std::string answer;
        return answerTo(h->session->generate(prompt ? prompt : "", &once, cap, answer), answer, out,
                        cap);
    }

    // The options' sampling settings and token limit hold for this call only; a reseed stays.
    static int generateEx(QELRuntimeHandle* h, const char* prompt, const QELSessionOptions* o,
                          char* out, size_t cap) {
        if (!ready(h) || !out || !cap) return QEL_INVALID_ARGUMENT;
        out[0] = 0;
        qor::session::Options so;
        if (o && o->struct_size >= Edge::kMinOptionsSize) so = sessionOptions(*o);
        std::string answer;
        return answerTo(h->session->generate(prompt ? prompt : "", &so, cap, answer), answer, out,
                        cap);
    }

    static int bench(QELRuntimeHandle* h, const QELBenchParams* p, QELBenchResult* r) {
        if (!ready(h) || !r) return QEL_INVALID_ARGUMENT;
        return runBench(*h->session, p, *r);
    }

    static int configure(QELRuntimeHandle* h, const QELSessionOptions* o) {
        if (!ready(h) || !o || o->struct_size < Edge::kMinOptionsSize) return QEL_INVALID_ARGUMENT;
        h->session->configure(sessionOptions(*o));
        return QEL_OK;
    }

    static int chatTurn(QELRuntimeHandle* h, const char* user, char* out, size_t cap) {
        if (!ready(h) || !out || !cap) return QEL_INVALID_ARGUMENT;
        out[0] = 0;
        std::string answer;
        return answerTo(h->session->chatTurn(user ? user : "", cap, &answer, nullptr, nullptr),
                        answer, out, cap);
    }

    static int chatTurnStream(QELRuntimeHandle* h, const char* user, QELChatTokenFn onToken,
                              void* ud, volatile int* stop) {
        if (!ready(h)) return QEL_INVALID_ARGUMENT;
        qor::session::PieceSink sink;
        if (onToken)
            sink = [onToken, ud](const char* piece, size_t len) {
                onToken(piece, uint32_t(len), ud);
            };
        return h->session->chatTurn(user ? user : "", 0, nullptr, sink, stop).ok() ? QEL_OK
                                                                                   : QEL_ERROR;
    }

    static int reset(QELRuntimeHandle* h) {
        if (!ready(h)) return QEL_INVALID_ARGUMENT;
        h->session->reset();
        h->afterReset();
        return QEL_OK;
    }

    static int stats(QELRuntimeHandle* h, QELRuntimeStats* out) {
        if (!h || !out) return QEL_INVALID_ARGUMENT;
        const qor::session::Stats st = h->session ? h->session->stats() : qor::session::Stats();
        out->struct_size = sizeof(QELRuntimeStats);
        out->tokens = st.tokens;
        out->generation_ms = st.generationMs;
        out->last_step_ms = st.lastStepMs;
        return QEL_OK;
    }

    // An exception that reached an entry point, as one line.
    static void reportException(const char* why) { notice(std::string(Edge::kReportPrefix) + why); }

    // `Fn` wrapped so that no exception leaves it.
    template <auto Fn>
    static constexpr auto guarded = Guarded<Fn, reportException>::call;

    // The tables over these entry points and the plug-in's own probe and create.
    template <QELRuntimeProbeFn Probe, QELRuntimeCreateFn Create>
    static constexpr QELRuntimeDescriptor runtimeV1(const char* id, const char* name,
                                                    uint64_t caps) {
        return {1,
                id,
                name,
                caps,
                guarded<Probe>,
                guarded<Create>,
                guarded<destroy>,
                guarded<generate>};
    }

    template <QELRuntimeProbeFn Probe, QELRuntimeCreateFn Create>
    static constexpr QELRuntimeDescriptorV2 runtimeV2(const char* id, const char* name) {
        return {
            3,
            sizeof(QELRuntimeDescriptorV2),
            id,
            name,
            QEL_RT2_CHAT | QEL_RT2_SAMPLING | QEL_RT2_RESET | QEL_RT2_STATS | QEL_RT2_BENCH_PROMPT,
            guarded<Probe>,
            guarded<Create>,
            guarded<destroy>,
            guarded<generate>,
            guarded<generateEx>,
            guarded<bench>,
            guarded<configure>,
            guarded<chatTurn>,
            guarded<reset>,
            guarded<stats>};
    }

    static constexpr QELRuntimeDescriptorV2S runtimeV2S(const char* id) {
        return {1, sizeof(QELRuntimeDescriptorV2S), id, guarded<chatTurnStream>};
    }
};

}  // namespace qel_edge

// The plug-in's exports: its descriptor (`qel_plugin_init` keeps the host's services for the
// notices) and its one runtime in each of the three tables.
#define QEL_RUNTIME_PLUGIN_EXPORTS(descriptor, v1, v2, v2s)                                       \
    extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI* host) {    \
        qel_edge::host() = host && host->abi_version == 1 ? host : nullptr;                       \
        return &(descriptor);                                                                     \
    }                                                                                             \
    extern "C" QEL_EXPORT const QELRuntimeDescriptor* qel_plugin_runtimes(uint32_t* count) {      \
        if (count) *count = 1;                                                                    \
        return &(v1);                                                                             \
    }                                                                                             \
    extern "C" QEL_EXPORT const QELRuntimeDescriptorV2* qel_plugin_runtimes_v2(uint32_t* count) { \
        if (count) *count = 1;                                                                    \
        return &(v2);                                                                             \
    }                                                                                             \
    extern "C" QEL_EXPORT const QELRuntimeDescriptorV2S* qel_plugin_runtimes_v2s(                 \
        uint32_t* count) {                                                                        \
        if (count) *count = 1;                                                                    \
        return &(v2s);                                                                            \
    }
