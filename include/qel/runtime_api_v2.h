/* qel runtime plug-in interface, second revision (sessions, chat, benchmarks, statistics)
 * and the streaming chat extension. */
#ifndef QEL_RUNTIME_API_V2_H
#define QEL_RUNTIME_API_V2_H

#include "qel/runtime_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Capability bits of QELRuntimeDescriptorV2.caps_v2. */
enum {
    QEL_RT2_CHAT = 1,         /* configure and chat_turn work */
    QEL_RT2_SAMPLING = 2,     /* honours the sampling fields of QELSessionOptions */
    QEL_RT2_RESET = 4,        /* reset works */
    QEL_RT2_STATS = 8,        /* stats works */
    QEL_RT2_BENCH_PROMPT = 16 /* bench takes prompt_tokens (QELBenchParams of 24 bytes) */
};

typedef struct QELSessionOptions {
    uint32_t struct_size; /* 56 */
    float temperature;
    int32_t top_k;
    float top_p;
    uint64_t seed;
    int32_t max_tokens;
    int32_t stop_token;        /* -1: none */
    uint32_t flags;            /* 0 */
    uint32_t ctx_len;          /* 0: the runtime's own */
    int32_t kv_cache_type;     /* 0 f16, 1 q8_0, 2 q4_0 */
    const char* system_prompt; /* or NULL */
} QELSessionOptions;

typedef struct QELBenchParams {
    uint32_t struct_size; /* 20, or 24 with prompt_tokens */
    int32_t tokens;       /* decoded per measured run; below 1: the runtime's default */
    int32_t warmup;       /* warm-up tokens; below 1: the runtime's default */
    int32_t max_new;
    uint32_t flags;        /* 0 */
    int32_t prompt_tokens; /* struct_size 24: a prompt of this many tokens first (0: none) */
} QELBenchParams;

/* A host that sends QELBenchParams of 24 bytes passes a QELBenchResult of 48; a runtime that
 * takes the prompt sets struct_size 48 and the two prompt fields, any other leaves them 0. */
typedef struct QELBenchResult {
    uint32_t struct_size;
    double ms_per_token;
    double tokens_per_sec;
    uint64_t tokens;
    double prompt_ms_per_token; /* the prompt, fed as one prefill */
    uint64_t prompt_tokens;
} QELBenchResult;

typedef struct QELRuntimeStats {
    uint32_t struct_size; /* 32 */
    uint64_t tokens;
    double generation_ms;
    double last_step_ms;
} QELRuntimeStats;

typedef struct QELRuntimeDescriptorV2 {
    uint32_t abi_version; /* 3 */
    uint32_t struct_size; /* 112 */
    const char* id;
    const char* name;
    uint64_t caps_v2; /* QEL_RT2_* */
    QELRuntimeProbeFn probe;
    QELRuntimeCreateFn create;
    QELRuntimeDestroyFn destroy;
    QELRuntimeGenerateFn generate;
    int (*generate_ex)(QELRuntimeHandle* handle, const char* prompt,
                       const QELSessionOptions* options, char* out, size_t out_size);
    int (*bench)(QELRuntimeHandle* handle, const QELBenchParams* params, QELBenchResult* result);
    int (*configure)(QELRuntimeHandle* handle, const QELSessionOptions* options);
    int (*chat_turn)(QELRuntimeHandle* handle, const char* user, char* out,
                     size_t out_size);      /* required */
    int (*reset)(QELRuntimeHandle* handle); /* required */
    int (*stats)(QELRuntimeHandle* handle, QELRuntimeStats* stats);
} QELRuntimeDescriptorV2;

/* Receives one piece of decoded text: len bytes, not terminated, valid during the call. */
typedef void (*QELChatTokenFn)(const char* piece, uint32_t len, void* user_data);

typedef struct QELRuntimeDescriptorV2S {
    uint32_t abi_version; /* 1 */
    uint32_t struct_size; /* at least 24 */
    const char* id;       /* the runtime's id */
    /* The runtime reads *stop before the first token and after every token (when stop is not
     * NULL) and ends the turn with QEL_OK once it is non-zero. */
    int (*chat_turn_stream)(QELRuntimeHandle* handle, const char* user, QELChatTokenFn on_token,
                            void* user_data, volatile int* stop);
} QELRuntimeDescriptorV2S;

QEL_STATIC_ASSERT(
    sizeof(QELSessionOptions) == 56 && offsetof(QELSessionOptions, temperature) == 4 &&
        offsetof(QELSessionOptions, top_k) == 8 && offsetof(QELSessionOptions, top_p) == 12 &&
        offsetof(QELSessionOptions, seed) == 16 && offsetof(QELSessionOptions, max_tokens) == 24 &&
        offsetof(QELSessionOptions, stop_token) == 28 && offsetof(QELSessionOptions, flags) == 32 &&
        offsetof(QELSessionOptions, ctx_len) == 36 &&
        offsetof(QELSessionOptions, kv_cache_type) == 40 &&
        offsetof(QELSessionOptions, system_prompt) == 48,
    "QELSessionOptions");
QEL_STATIC_ASSERT(sizeof(QELBenchParams) == 24 && offsetof(QELBenchParams, tokens) == 4 &&
                      offsetof(QELBenchParams, warmup) == 8 &&
                      offsetof(QELBenchParams, max_new) == 12 &&
                      offsetof(QELBenchParams, flags) == 16 &&
                      offsetof(QELBenchParams, prompt_tokens) == 20,
                  "QELBenchParams");
QEL_STATIC_ASSERT(sizeof(QELBenchResult) == 48 && offsetof(QELBenchResult, ms_per_token) == 8 &&
                      offsetof(QELBenchResult, tokens_per_sec) == 16 &&
                      offsetof(QELBenchResult, tokens) == 24 &&
                      offsetof(QELBenchResult, prompt_ms_per_token) == 32 &&
                      offsetof(QELBenchResult, prompt_tokens) == 40,
                  "QELBenchResult");
/* The first revision of both, which hosts and runtimes still pass. */
#define QEL_BENCH_PARAMS_V1_SIZE 20u
#define QEL_BENCH_RESULT_V1_SIZE 32u
QEL_STATIC_ASSERT(sizeof(QELRuntimeStats) == 32 && offsetof(QELRuntimeStats, tokens) == 8 &&
                      offsetof(QELRuntimeStats, generation_ms) == 16 &&
                      offsetof(QELRuntimeStats, last_step_ms) == 24,
                  "QELRuntimeStats");
QEL_STATIC_ASSERT(sizeof(QELRuntimeDescriptorV2) == 112 &&
                      offsetof(QELRuntimeDescriptorV2, caps_v2) == 24 &&
                      offsetof(QELRuntimeDescriptorV2, probe) == 32 &&
                      offsetof(QELRuntimeDescriptorV2, generate) == 56 &&
                      offsetof(QELRuntimeDescriptorV2, generate_ex) == 64 &&
                      offsetof(QELRuntimeDescriptorV2, bench) == 72 &&
                      offsetof(QELRuntimeDescriptorV2, configure) == 80 &&
                      offsetof(QELRuntimeDescriptorV2, chat_turn) == 88 &&
                      offsetof(QELRuntimeDescriptorV2, reset) == 96 &&
                      offsetof(QELRuntimeDescriptorV2, stats) == 104,
                  "QELRuntimeDescriptorV2");
QEL_STATIC_ASSERT(sizeof(QELRuntimeDescriptorV2S) == 24 &&
                      offsetof(QELRuntimeDescriptorV2S, id) == 8 &&
                      offsetof(QELRuntimeDescriptorV2S, chat_turn_stream) == 16,
                  "QELRuntimeDescriptorV2S");

#ifdef __cplusplus
}
#endif

#endif /* QEL_RUNTIME_API_V2_H */
