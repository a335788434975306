// The Llama-family CPU runtime plug-in: one handle is one opened model with its tokenizer,
// its runtime and its sampling settings, and one conversation that every entry continues.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qel/runtime_api_v2.h"
#include "qor/kernels/ops.h"
#include "qor/container/arch_table.h"
#include "qor/llama/llama_runtime.h"
#include "qor/llama/model_check.h"

struct QELRuntimeHandle {
    std::unique_ptr<qor::QELLoader> loader;
    std::unique_ptr<qor::LlamaRuntimeBase> runtime;
    std::unique_ptr<qor::Tokenizer> tokenizer;
    qor::SamplerConfig sampling;
    uint64_t turns = 0;
};

namespace {

const QELHostAPI* gHost = nullptr;

// One line for the user on standard error, through the host when it gave us its services.
void notice(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void notice(const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (gHost && gHost->log)
        gHost->log(0, line);
    else
        std::fprintf(stderr, "%s\n", line);
}

// The options' seed restarts the generator; 0 leaves it as it is. Seeds beyond 32 bits fold
// their high half in, so that every 32-bit seed keeps its own sequence.
void applySeed(QELRuntimeHandle* h, uint64_t seed) {
    if (seed) h->runtime->reseed(uint32_t(seed ^ (seed >> 32)));
}

bool contextFull(const QELRuntimeHandle* h) {
    return h->runtime->length() >= h->runtime->config().ctx;
}

qor::SamplerConfig defaultSampling() {
    qor::SamplerConfig c;
    c.temperature = 0.8f;
    c.topK = 40;
    c.topP = 0.95f;
    c.repeatPenalty = 1.0f;
    c.repeatLastN = 64;
    c.presencePenalty = 0.0f;
    c.frequencyPenalty = 0.0f;
    c.minP = 0.0f;
    return c;
}

qor::SamplerConfig greedySampling() {
    qor::SamplerConfig c = defaultSampling();
    c.temperature = 0.0f;
    c.topK = 1;
    return c;
}

void putText(char* out, size_t cap, const std::string& text) {
    if (!out || !cap) return;
    const size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

// Without a context length from the user, a model's own (131,072 tokens for current Llama
// models) is capped here: its cache alone would take tens of GiB.
constexpr uint64_t kDefaultContext = 8192;

#ifdef __linux__
// The first number in a file (a /proc or /sys value), with its unit suffix "kB" applied.
bool readNumber(const char* path, const char* key, uint64_t& value) {
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char line[256];
    bool found = false;
    const size_t keyLen = key ? std::strlen(key) : 0;
    while (!found && std::fgets(line, sizeof line, f)) {
        if (key && std::strncmp(line, key, keyLen) != 0) continue;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(line + keyLen, &end, 10);
        if (end == line + keyLen) break;  // "max" or no number
        value = v;
        while (*end == ' ') ++end;
        if (std::strncmp(end, "kB", 2) == 0) value *= 1024;
        found = true;
    }
    std::fclose(f);
    return found;
}

// What the control group of this process still allows, when it sets a limit.
bool cgroupRoom(uint64_t& room) {
    std::string dir = "/sys/fs/cgroup";
    if (FILE* f = std::fopen("/proc/self/cgroup", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "0::", 3) != 0) continue;
            std::string p = line + 3;
            while (!p.empty() && (p.back() == '\n' || p.back() == '/')) p.pop_back();
            dir += p;
        }
        std::fclose(f);
    }
    uint64_t limit = 0, used = 0;
    if (readNumber((dir + "/memory.max").c_str(), nullptr, limit) &&
        readNumber((dir + "/memory.current").c_str(), nullptr, used)) {
        room = limit > used ? limit - used : 0;
        return true;
    }
    if (readNumber("/sys/fs/cgroup/memory/memory.limit_in_bytes", nullptr, limit) &&
        readNumber("/sys/fs/cgroup/memory/memory.usage_in_bytes", nullptr, used) &&
        limit < (1ull << 60)) {
        room = limit > used ? limit - used : 0;
        return true;
    }
    return false;
}
#endif

// Memory a new allocation can take without the system running out: the smaller of what the
// kernel reports available and what the control group leaves; 0 when unknown.
uint64_t availableMemory() {
    uint64_t avail = 0;
#ifdef __linux__
    if (!readNumber("/proc/meminfo", "MemAvailable:", avail)) return 0;
    uint64_t room = 0;
    if (cgroupRoom(room) && room < avail) avail = room;
#endif
    return avail;
}

// The context length item of a create hint ("...;ctx=N;..."), 0 when there is none.
uint64_t hintContext(const char* hint) {
    if (!hint) return 0;
    for (const char* p = std::strchr(hint, ';'); p; p = std::strchr(p + 1, ';')) {
        if (std::strncmp(p + 1, "ctx=", 4) == 0) {
            char* end = nullptr;
            const unsigned long long v = std::strtoull(p + 5, &end, 10);
            if (end != p + 5 && (*end == ';' || *end == 0)) return v;
        }
    }
    return 0;
}

// Why a container did not open: the path, the reader's message and, where the file itself
// is the problem, the system's word for it.
std::string openFailure(const char* path, const qor::Status& st) {
    std::string msg = std::string("qel open failed: ") + path + ": " + st.message();
    struct stat fs;
    if (stat(path, &fs) != 0)
        msg += std::string(" (") + std::strerror(errno) + ")";
    else if (S_ISDIR(fs.st_mode))
        msg += " (a directory)";
    else if (fs.st_size == 0)
        msg += " (the file is empty)";
    return msg;
}

void destroyHandle(QELRuntimeHandle* h) {
    if (!h) return;
    // The runtime's weights point into the loader's mapping: the runtime goes first.
    h->tokenizer.reset();
    h->runtime.reset();
    h->loader.reset();
    delete h;
}

// Containers of a Llama-shaped family (or of none stated) whose settings and matrices agree;
// any other container is refused, with the reason when the architecture is one of ours.
int llamaProbe(const char* path, QELRuntimeProbe* probe) {
    if (!probe) return QEL_OK;
    probe->confidence = 0;
    probe->architecture = "";
    probe->backend = "cpu";
    probe->reason = "";
    const size_t n = path ? std::strlen(path) : 0;
    if (n < 4 || std::strcmp(path + n - 4, ".qel") != 0) return QEL_OK;
    qor::QELLoader loader;
    if (!loader.open(path).ok()) {
        // A file the reader refuses is taken, so that create reports the reader's reason.
        probe->confidence = 40;
        probe->architecture = "any";
        probe->reason = ".qel file the reader refuses";
        return QEL_OK;
    }
    thread_local std::string arch, reason;
    const qor::ArchRow* row = qor::archOf(loader, &arch);
    if (!arch.empty() && (!row || row->runtime != qor::ArchRuntime::Llama)) return QEL_OK;
    probe->architecture = arch.c_str();
    const qor::Status st = qor::checkLlamaModel(loader);
    if (!st.ok()) {
        reason = st.message();
        probe->reason = reason.c_str();
        return QEL_OK;
    }
    probe->confidence = 40;
    probe->reason = "Llama-family model, cpu runtime";
    return QEL_OK;
}

int llamaCreate(const char* path, const char* hint, QELRuntimeHandle** handle, char* err,
                size_t errSize) {
    if (!handle) return QEL_INVALID_ARGUMENT;
    *handle = nullptr;
    auto fail = [&](QELRuntimeHandle* h, const std::string& msg) {
        putText(err, errSize, msg);
        destroyHandle(h);
        return QEL_ERROR;
    };
    std::string why;
    if (!qor::ops::cpuSupportsKernels(&why)) return fail(nullptr, why);
    auto* h = new QELRuntimeHandle;
    h->sampling = defaultSampling();
    h->loader = std::make_unique<qor::QELLoader>();
    if (!path) return fail(h, "qel open failed");
    qor::Status opened = h->loader->open(path);
    if (!opened.ok()) return fail(h, openFailure(path, opened));
    // A context the user asked for must fit; the default one shrinks to what fits, leaving
    // half of the free memory to everything else.
    auto rt = std::make_unique<qor::LlamaRuntime>();
    const uint64_t asked = hintContext(hint), room = availableMemory();
    qor::KvBudget budget;
    budget.shrink = asked == 0;
    budget.bytes = asked ? room / 10 * 9 : room / 2;
    qor::Status st = rt->loadCtx(*h->loader, asked ? 0 : kDefaultContext, asked, &budget);
    if (!st.ok())
        return fail(h,
                    std::string(budget.exceeded
                                    ? "llama runtime load failed: "
                                    : "llama runtime load failed (not a llama-family model?): ") +
                        st.message());
    const uint64_t ctx = rt->config().ctx, model = rt->modelContext();
    if (!asked && ctx < model)
        notice(
            "llama-cpu: context limited to %llu tokens%s (the model allows %llu); -c N "
            "chooses another length",
            static_cast<unsigned long long>(ctx),
            ctx < kDefaultContext ? " by the memory available" : "",
            static_cast<unsigned long long>(model));
    h->runtime = std::move(rt);
    h->tokenizer = std::make_unique<qor::Tokenizer>();
    if (!h->tokenizer->load(h->loader->tokenizer(), qor::readTokenizerModel(*h->loader)).ok())
        return fail(h, "tokenizer load failed");
    *handle = h;
    return QEL_OK;
}

void llamaDestroy(QELRuntimeHandle* h) {
    destroyHandle(h);
}

// Generates up to `limit` tokens after what the cache holds; stops on a negative token, on
// `stop` (when not negative), on the end-of-sequence id and near the end of the buffer.
int generate(QELRuntimeHandle* h, const qor::SamplerConfig& cfg, int limit, int stop, size_t cap,
             std::string& answer, bool cacheGuard) {
    const int eos = h->tokenizer->eos();
    std::string piece;
    for (int i = 0; i < limit; ++i) {
        if (cacheGuard && h->runtime->length() > 2047) break;
        if (contextFull(h)) {
            // The answer so far stands; the conversation needs a reset to go on.
            notice("llama-cpu: the context of %llu tokens is full; the answer ends here",
                   static_cast<unsigned long long>(h->runtime->config().ctx));
            break;
        }
        int tok = -1;
        if (!h->runtime->decode(cfg, tok).ok()) return QEL_ERROR;
        if (tok < 0 || tok == eos || (stop >= 0 && tok == stop)) break;
        // The reply is a text of its own: its first token may carry the prefix's marker.
        if (!h->tokenizer->decode({tok}, piece, i == 0).ok()) return QEL_ERROR;
        answer += piece;
        if (answer.size() + 64 > cap) break;
    }
    return QEL_OK;
}

// Feeds a text. A BOS id goes first, as the model's record says, only when the text begins the
// context; an EOS id last, when the record asks for one, only after a whole prompt (`prompt`).
int prefillText(QELRuntimeHandle* h, const std::string& text, bool prompt) {
    std::vector<int32_t> ids;
    if (!h->tokenizer->encodeInput(text, ids, h->runtime->length() == 0, prompt).ok())
        return QEL_ERROR;
    if (std::getenv("QOR_PROMPT_IDS")) {
        std::string line = "  [prompt] ids=";
        for (size_t i = 0; i < ids.size(); ++i) line += (i ? " " : "") + std::to_string(ids[i]);
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    // Input that does not fit is refused whole rather than fed up to the end of the cache.
    const uint64_t used = h->runtime->length(), ctx = h->runtime->config().ctx;
    if (used + ids.size() > ctx) {
        notice("llama-cpu: %zu tokens of input do not fit in the context (%llu of %llu in use)",
               ids.size(), static_cast<unsigned long long>(used),
               static_cast<unsigned long long>(ctx));
        return QEL_ERROR;
    }
    std::vector<int> in(ids.begin(), ids.end());
    return h->runtime->prefill(in).ok() ? QEL_OK : QEL_ERROR;
}

int llamaGenerate(QELRuntimeHandle* h, const char* prompt, char* out, size_t cap) {
    if (!h || !h->runtime || !out || !cap) return QEL_INVALID_ARGUMENT;
    out[0] = 0;
    if (prefillText(h, prompt ? prompt : "", true) != QEL_OK) return QEL_ERROR;
    std::string answer;
    if (generate(h, greedySampling(), 256, -1, cap, answer, true) != QEL_OK) return QEL_ERROR;
    putText(out, cap, answer);
    return QEL_OK;
}

int llamaV2GenerateEx(QELRuntimeHandle* h, const char* prompt, const QELSessionOptions* o,
                      char* out, size_t cap) {
    if (!out || !cap || !h) return QEL_INVALID_ARGUMENT;
    out[0] = 0;
    if (!h->runtime) return QEL_INVALID_ARGUMENT;
    qor::SamplerConfig cfg = h->sampling;
    const bool useOpts = o && o->struct_size >= sizeof(QELSessionOptions);
    if (useOpts) {
        if (o->temperature >= 0) cfg.temperature = o->temperature;
        if (o->top_k > 0) cfg.topK = o->top_k;
        if (o->top_p > 0) cfg.topP = o->top_p;
        applySeed(h, o->seed);
    }
    if (prefillText(h, prompt ? prompt : "", true) != QEL_OK) return QEL_ERROR;
    int limit = cfg.temperature > 0 ? 512 : 256;
    if (useOpts && o->max_tokens >= 1 && o->max_tokens <= limit) limit = o->max_tokens;
    std::string answer;
    if (generate(h, cfg, limit, -1, cap, answer, false) != QEL_OK) return QEL_ERROR;
    putText(out, cap, answer);
    return QEL_OK;
}

int llamaV2Configure(QELRuntimeHandle* h, const QELSessionOptions* o) {
    if (!h || !o || o->struct_size < sizeof(QELSessionOptions)) return QEL_INVALID_ARGUMENT;
    if (o->temperature >= 0) h->sampling.temperature = o->temperature;
    if (o->top_k > 0) h->sampling.topK = o->top_k;
    if (o->top_p > 0) h->sampling.topP = o->top_p;
    if (h->runtime) applySeed(h, o->seed);
    return QEL_OK;
}

int llamaV2ChatTurn(QELRuntimeHandle* h, const char* user, char* out, size_t cap) {
    if (!h || !h->runtime || !out || !cap) return QEL_INVALID_ARGUMENT;
    out[0] = 0;
    const bool first = h->runtime->length() == 0 && h->turns == 0;
    std::string text;
    int stop = -1;
    if (!h->runtime->formatTurn(*h->tokenizer, user ? user : "", first, text, stop).ok())
        return QEL_ERROR;
    if (prefillText(h, text, false) != QEL_OK) return QEL_ERROR;
    h->turns += 1;
    const int limit = h->sampling.temperature > 0 ? 512 : 256;
    std::string answer;
    if (generate(h, h->sampling, limit, stop, cap, answer, false) != QEL_OK) return QEL_ERROR;
    putText(out, cap, answer);
    return QEL_OK;
}

int llamaV2Reset(QELRuntimeHandle* h) {
    if (!h) return QEL_INVALID_ARGUMENT;
    if (h->runtime) h->runtime->reset();
    h->turns = 0;
    return QEL_OK;
}

int llamaV2Bench(QELRuntimeHandle* h, const QELBenchParams* p, QELBenchResult* r) {
    if (!h || !r || !h->runtime) return QEL_INVALID_ARGUMENT;
    const int n = p && p->tokens > 0 ? p->tokens : 100;
    const int w = p && p->warmup > 0 ? p->warmup : 10;
    if (prefillText(h, "Hi", false) != QEL_OK) return QEL_ERROR;
    const qor::SamplerConfig greedy = greedySampling();
    const int eos = h->tokenizer->eos();
    // Warm-up steps are not timed, and the figure is per step that actually ran.
    int tok = -1;
    bool ended = false;
    // A full context ends the measurement like an end of sequence.
    for (int i = 0; i < w && !ended; ++i) {
        if (!h->runtime->decode(greedy, tok).ok()) return QEL_ERROR;
        ended = tok == eos || contextFull(h);
    }
    int counted = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (; counted < n && !ended && !contextFull(h); ++counted) {
        if (!h->runtime->decode(greedy, tok).ok()) return QEL_ERROR;
        ended = tok == eos;
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (counted == 0) {
        // The model ended during the warm-up: time one step so the figure means something,
        // after a fresh "Hi" when the warm-up filled the context.
        if (contextFull(h)) {
            h->runtime->reset();
            if (prefillText(h, "Hi", false) != QEL_OK) return QEL_ERROR;
        }
        const auto s = std::chrono::steady_clock::now();
        if (!h->runtime->decode(greedy, tok).ok()) return QEL_ERROR;
        counted = 1;
        const double e = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - s)
                                    .count()) /
                         1e6;
        r->struct_size = sizeof(QELBenchResult);
        r->ms_per_token = e;
        r->tokens_per_sec = 1000.0 / e;
        r->tokens = 1;
        h->runtime->reset();
        return QEL_OK;
    }
    const double e =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
    r->struct_size = sizeof(QELBenchResult);
    r->ms_per_token = e / counted;
    r->tokens_per_sec = 1000.0 / (e / counted);
    r->tokens = uint64_t(counted);
    h->runtime->reset();
    return QEL_OK;
}

int llamaV2Stats(QELRuntimeHandle* h, QELRuntimeStats* s) {
    if (!h || !s) return QEL_INVALID_ARGUMENT;
    s->struct_size = sizeof(QELRuntimeStats);
    s->tokens = h->runtime ? h->runtime->length() : 0;
    s->generation_ms = 0;
    s->last_step_ms = h->runtime ? h->runtime->lastStepMs() : 0;
    return QEL_OK;
}

const QELPluginDescriptor kDescriptor = {
    1, 1, "runtime-llama-cpu", "Real llama-family CPU runtime (TinyLlama)", nullptr, 0};

const QELRuntimeDescriptor kRuntime = {1,
                                       "llama-cpu",
                                       "Llama family CPU runtime (real)",
                                       0xE1,
                                       llamaProbe,
                                       llamaCreate,
                                       llamaDestroy,
                                       llamaGenerate};

const QELRuntimeDescriptorV2 kRuntimeV2 = {3,
                                           112,
                                           "llama-cpu",
                                           "Llama family CPU runtime (real, v2 chat)",
                                           0xF,
                                           llamaProbe,
                                           llamaCreate,
                                           llamaDestroy,
                                           llamaGenerate,
                                           llamaV2GenerateEx,
                                           llamaV2Bench,
                                           llamaV2Configure,
                                           llamaV2ChatTurn,
                                           llamaV2Reset,
                                           llamaV2Stats};

}  // namespace

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI* host) {
    gHost = host && host->abi_version == 1 ? host : nullptr;
    return &kDescriptor;
}
extern "C" QEL_EXPORT const QELRuntimeDescriptor* qel_plugin_runtimes(uint32_t* count) {
    if (count) *count = 1;
    return &kRuntime;
}
extern "C" QEL_EXPORT const QELRuntimeDescriptorV2* qel_plugin_runtimes_v2(uint32_t* count) {
    if (count) *count = 1;
    return &kRuntimeV2;
}
