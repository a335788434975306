// The session of a Qwen3.5 runtime: one opened container with its tokenizer and bound model,
// sampling settings, one conversation held in the model state, and the counters that stats
// report. The runtime entry points of the plug-in are thin wrappers over the functions here;
// status results are the plug-in interface's codes (QEL_OK, QEL_ERROR, QEL_INVALID_ARGUMENT).
//
// Both Qwen3.5 runtimes compile these sources, each into its own plug-in: the CPU runtime as
// they stand, the Vulkan runtime with QWEN35_VULKAN_RUNTIME=1, which adds the GPU members and
// its policy: a per-session context cap, configure from 40-byte options (with the context,
// cache-type and system-prompt fields from 56 bytes) and a system prompt for fresh
// conversations.
#pragma once

#ifndef QWEN35_VULKAN_RUNTIME
#define QWEN35_VULKAN_RUNTIME 0
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qel/runtime_api_v2.h"
#include "qor/container/qel_loader.h"
#include "qor/tokenizer/tokenizer.h"
#include "qwen35_model.h"
#if QWEN35_VULKAN_RUNTIME
#include "qor/vulkan/gpu_model_loader.h"
#include "qwen35_gpu_gemv.h"
#endif

namespace qwen35 {

constexpr bool kVulkanRuntime = QWEN35_VULKAN_RUNTIME != 0;
// Options of at least this size carry the sampling fields this runtime reads.
constexpr uint32_t kSamplingOptionsSize = kVulkanRuntime ? 40 : sizeof(QELSessionOptions);

constexpr const char* kArchQwen35 = "qwen35";
constexpr const char* kArchQwen35Moe = "qwen35moe";
constexpr size_t kMaxNew = 96;  // pieces per generation call or chat turn

struct Qwen35Session {
    std::unique_ptr<qor::QELLoader> loader;  // every weight view of `model` points into it
    Model model;
    bool modelReady = false;
    std::unique_ptr<qor::Tokenizer> tok;
    std::string modelPath;
#if QWEN35_VULKAN_RUNTIME
    // The device-resident weights and the products on them; gv goes before the loader whose
    // context it uses. Both absent when the session runs on the CPU only.
    std::unique_ptr<qor::GPUModelLoader> gpu;
    std::unique_ptr<qwen35gpu::GpuGemv> gv;
    bool gpuUp = false;
#endif
    size_t ctxCap = kKvCap;  // position limit: the cache capacity, or the Vulkan runtime's cap
    std::string sysText;     // system prompt of the next fresh conversation (Vulkan runtime)
    int kvType = 0;          // the last cache type other than f16 asked for (Vulkan runtime)
    bool kvWarned = false;
    float temperature = 0.0f;  // 0: greedy
    int32_t topK = 0;          // 0: no cut
    float topP = 0.0f;         // 0: no cut
    uint64_t seed = 42;        // the generator's first seed
    std::mt19937 rng{42};
    size_t pos = 0;          // tokens fed since the last reset: the next token's position
    uint64_t genTokens = 0;  // tokens sampled since the last reset
    double genMs = 0.0;      // milliseconds of forward steps since the last reset
    double lastStepMs = 0.0;
    bool chatStarted = false;  // the model state holds a conversation the next turn continues
    // The last turn's reply is not closed in the model state: its end-of-turn marker and line
    // feed, and a token that was shown but not fed (pendingTok, -1 when none), go in first.
    bool replyOpen = false;
    int32_t pendingTok = -1;
    std::vector<float> x, logits, hid;  // embedding, scores and hidden state of the latest step
};

// Opens, checks and binds the container; false with the message in `why`.
bool openSession(Qwen35Session& s, const char* path, std::string& why);
// The model state and counters back to a fresh sequence (lastStepMs is kept).
void clearState(Qwen35Session& s);

// Feeds ids from the current position: all but the last through the hidden-only pass, the last
// through the full pass into s.logits. False when a token would sit at kvCap or beyond, an id
// is past the embedding, or a checked value is not finite.
bool prefill(Qwen35Session& s, const std::vector<int>& ids);
// Feeds one sampled token; false for an id past the embedding or non-finite scores.
bool decodeStep(Qwen35Session& s, int token);
// The next token: greedy for temp <= 0 or topK 1 (no generator use), else temperature, top-k,
// top-p and a draw of two 32-bit generator outputs.
int sampleNext(const float* logits, size_t V, float temp, int topK, float topP, std::mt19937& gen);

// Receives each decoded piece of a generation (the streaming turn).
using PieceFn = void (*)(const char* piece, uint32_t len, void* ud);

// How a generation ended.
struct GenEnd {
    bool ok = true;        // false: a forward step gave non-finite scores
    bool byToken = false;  // ended on a stop token or the end-of-sequence id
    int32_t unfed = -1;    // the last token shown but not fed, or -1
};

// Samples, decodes and feeds until a stop token, maxNew pieces, the context end, a failed
// decode, a text guard (when `text` is not null) or the stop flag; pieces go to `text` and to
// `onPiece` when set.
GenEnd generate(Qwen35Session& s, size_t maxNew, int stopTok, std::string* text, PieceFn onPiece,
                void* ud, volatile int* stop);

// text into a caller's buffer of outsz > 0 bytes: cut to outsz - 1 bytes and terminated.
void putText(char* out, size_t outsz, const std::string& text);

// The cache-type warning of the Vulkan runtime, at most once per session (for s.kvType).
void warnKvType(Qwen35Session& s);

// The runtime operations.
int sessionConfigure(Qwen35Session* s, const QELSessionOptions* o);
int sessionReset(Qwen35Session* s);
int sessionStats(Qwen35Session* s, QELRuntimeStats* out);
int sessionGenerate(Qwen35Session* s, const char* prompt, char* out, size_t outsz, size_t maxNew);
int sessionGenerateEx(Qwen35Session* s, const char* prompt, const QELSessionOptions* o, char* out,
                      size_t outsz);
int sessionChatTurn(Qwen35Session* s, const char* user, char* out, size_t outsz);
int sessionChatTurnStream(Qwen35Session* s, const char* user, QELChatTokenFn onToken, void* ud,
                          volatile int* stop);
int sessionBench(Qwen35Session* s, const QELBenchParams* p, QELBenchResult* r);

}  // namespace qwen35
