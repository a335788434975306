// The runtime plug-ins' edge to the session layer: the interface's option and result structures
// to and from the session's own. Header-only, for the runtime plug-ins (no CMakeLists.txt: not a
// plug-in of its own).
#pragma once

#include "qel/runtime_api_v2.h"
#include "qor/session/session.h"

namespace qel_edge {

// The option fields the session takes (those that mean "keep" stay so); the fields after the
// sampling ones only from a structure that has them.
inline qor::session::Options sessionOptions(const QELSessionOptions& o) {
    qor::session::Options so;
    so.temperature = o.temperature;
    so.topK = o.top_k;
    so.topP = o.top_p;
    so.seed = o.seed;
    if (o.struct_size < sizeof(QELSessionOptions)) return so;
    so.maxTokens = o.max_tokens;
    so.system = o.system_prompt;
    so.context = o.ctx_len;
    so.cacheType = o.kv_cache_type;
    return so;
}

inline void benchResultOf(const qor::session::BenchResult& b, QELBenchResult& r) {
    r.struct_size = QEL_BENCH_RESULT_V1_SIZE;
    r.ms_per_token = b.msPerToken;
    r.tokens_per_sec = 1000.0 / b.msPerToken;
    r.tokens = b.tokens;
}

// The `bench` entry of a session's plug-in: the parameters of either revision (null: the
// defaults); the result's prompt fields only for a host that sent the prompt's revision, whose
// result has room for them.
inline int runBench(qor::session::Session& s, const QELBenchParams* p, QELBenchResult& r) {
    const bool withPrompt = p && p->struct_size >= sizeof(QELBenchParams);
    const size_t prompt = withPrompt && p->prompt_tokens > 0 ? size_t(p->prompt_tokens) : 0;
    qor::session::BenchResult b;
    if (!s.bench(p ? p->tokens : 0, p ? p->warmup : 0, b, prompt).ok()) return QEL_ERROR;
    benchResultOf(b, r);
    if (withPrompt) {
        r.struct_size = sizeof(QELBenchResult);
        r.prompt_ms_per_token = b.promptMsPerToken;
        r.prompt_tokens = b.promptTokens;
    }
    return QEL_OK;
}

}  // namespace qel_edge
