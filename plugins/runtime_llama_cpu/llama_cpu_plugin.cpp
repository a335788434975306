// The Llama-family CPU runtime plug-in: one handle is one opened model with its tokenizer, its
// runtime and one conversation (a session of the shared generation layer) that every entry
// continues. The entry points translate the plug-in interface to the session's calls.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../runtime_common/entry_guard.h"
#include "../runtime_common/session_edge.h"
#include "qel/runtime_api_v2.h"
#include "qor/container/arch_table.h"
#include "qor/container/mapping_guard.h"
#include "qor/kernels/ops.h"
#include "qor/llama/llama_runtime.h"
#include "qor/llama/model_check.h"
#include "qor/session/session.h"

namespace {

void notice(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The Llama family as the session layer sees it.
class LlamaFamily : public qor::session::FamilyModel {
  public:
    LlamaFamily(qor::LlamaRuntime& rt, const qor::Tokenizer& tok) : rt_(rt), tok_(tok) {}
    qor::Status prefill(const std::vector<int32_t>& ids) override {
        return rt_.prefill(std::vector<int>(ids.begin(), ids.end()));
    }
    qor::Status step(int32_t token) override { return rt_.feed(token); }
    const float* logits() const override { return rt_.lastLogits().data(); }
    size_t vocab() const override { return rt_.config().vocab; }
    size_t length() const override { return rt_.length(); }
    size_t context() const override { return rt_.config().ctx; }
    void reset() override { rt_.reset(); }
    double lastStepMs() const override { return rt_.lastStepMs(); }
    // The system message opens a conversation in the turn format's own markers. A chat template
    // that matches no built-in format is said once, at the first turn.
    qor::Status formatTurn(const std::string& user, const std::string& system, bool first,
                           std::string& text, int32_t& stop) const override {
        if (first && !noticed_) {
            noticed_ = true;
            if (const std::string n = rt_.turnNotice(tok_); !n.empty()) notice("%s", n.c_str());
        }
        rt_.setSystemPrompt(first ? system : std::string());
        int s = -1;
        qor::Status st = rt_.formatTurn(tok_, user, first, text, s);
        stop = s;
        return st;
    }

  private:
    qor::LlamaRuntime& rt_;
    const qor::Tokenizer& tok_;
    mutable bool noticed_ = false;
};

}  // namespace

struct QELRuntimeHandle {
    std::unique_ptr<qor::QELLoader> loader;
    qor::MappingGuard mapped;  // a truncated model file ends the process with a message
    std::unique_ptr<qor::LlamaRuntimeBase> runtime;
    std::unique_ptr<qor::Tokenizer> tokenizer;
    std::unique_ptr<LlamaFamily> family;
    std::unique_ptr<qor::session::Session> session;
};

namespace {

const QELHostAPI* gHost = nullptr;

// One line for the user on standard error, through the host when it gave us its services.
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

// What sets this runtime's sessions apart: its sampling before any options, its draw and limits.
qor::session::Traits llamaTraits() {
    qor::session::Traits t;
    t.runtime = "llama-cpu";
    t.draw = qor::session::Draw::Penalised;
    t.feedsEveryToken = true;
    t.temperature = 0.8f;
    t.topK = 40;
    t.topP = 0.95f;
    t.maxTokens = 256;
    t.benchTokens = 100;
    t.benchWarmup = 10;
    return t;
}

using qel_edge::putText;
using qel_edge::sessionOptions;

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

// The cache type of the last kv item of a create hint (1 q8_0, 2 q4_0), 0 when there is none.
int32_t hintCacheType(const char* hint) {
    int32_t type = 0;
    if (!hint) return type;
    for (const char* p = std::strchr(hint, ';'); p; p = std::strchr(p + 1, ';')) {
        if (std::strncmp(p + 1, "kv=", 3) != 0) continue;
        const char* v = p + 4;
        const size_t n = std::strcspn(v, ";");
        type = n == 4 && std::strncmp(v, "q8_0", 4) == 0   ? 1
               : n == 4 && std::strncmp(v, "q4_0", 4) == 0 ? 2
                                                           : 0;
    }
    return type;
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
    h->session.reset();
    h->family.reset();
    h->tokenizer.reset();
    h->runtime.reset();
    h->mapped.release();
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
    h->loader = std::make_unique<qor::QELLoader>();
    if (!path) return fail(h, "qel open failed");
    qor::Status opened = h->loader->open(path);
    if (!opened.ok()) return fail(h, openFailure(path, opened));
    h->mapped.watch(h->loader->mapping(), h->loader->mappingSize(), path);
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
                    // A tensor type without a kernel is no sign of another family.
                    std::string(budget.exceeded || st.code() == qor::StatusCode::Unsupported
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
    if (qor::Status t =
            h->tokenizer->load(h->loader->tokenizer(), qor::readTokenizerModel(*h->loader));
        !t.ok())
        return fail(h, std::string("tokenizer load failed: ") + t.message());
    std::vector<float> bias;
    if (qor::Status b = qor::session::readOutputBias(*h->loader, h->runtime->config().vocab, bias);
        !b.ok())
        return fail(h, std::string("llama-cpu: ") + b.message());
    // The runtime made above is the Llama one.
    h->family =
        std::make_unique<LlamaFamily>(static_cast<qor::LlamaRuntime&>(*h->runtime), *h->tokenizer);
    h->session = std::make_unique<qor::session::Session>(
        *h->family, *h->tokenizer, llamaTraits(),
        [](const std::string& line) { notice("%s", line.c_str()); });
    h->session->setOutputBias(std::move(bias));
    qor::session::Options kv;
    kv.cacheType = hintCacheType(hint);
    h->session->configure(kv);
    *handle = h;
    return QEL_OK;
}

void llamaDestroy(QELRuntimeHandle* h) {
    destroyHandle(h);
}

bool ready(const QELRuntimeHandle* h) {
    return h && h->session;
}

// Writes a finished answer; a failed one leaves the buffer empty.
int answerTo(const qor::Status& st, const std::string& answer, char* out, size_t cap) {
    if (!st.ok()) return QEL_ERROR;
    putText(out, cap, answer);
    return QEL_OK;
}

int llamaGenerate(QELRuntimeHandle* h, const char* prompt, char* out, size_t cap) {
    if (!ready(h) || !out || !cap) return QEL_INVALID_ARGUMENT;
    out[0] = 0;
    qor::session::Options greedy;
    greedy.temperature = 0.0f;
    greedy.maxTokens = 256;
    std::string answer;
    return answerTo(h->session->generate(prompt ? prompt : "", &greedy, cap, answer), answer, out,
                    cap);
}

int llamaV2GenerateEx(QELRuntimeHandle* h, const char* prompt, const QELSessionOptions* o,
                      char* out, size_t cap) {
    if (!out || !cap || !ready(h)) return QEL_INVALID_ARGUMENT;
    out[0] = 0;
    const bool useOpts = o && o->struct_size >= sizeof(QELSessionOptions);
    qor::session::Options so;
    if (useOpts) so = sessionOptions(*o);
    std::string answer;
    return answerTo(h->session->generate(prompt ? prompt : "", &so, cap, answer), answer, out, cap);
}

int llamaV2Configure(QELRuntimeHandle* h, const QELSessionOptions* o) {
    if (!ready(h) || !o || o->struct_size < sizeof(QELSessionOptions)) return QEL_INVALID_ARGUMENT;
    h->session->configure(sessionOptions(*o));
    return QEL_OK;
}

int llamaV2ChatTurn(QELRuntimeHandle* h, const char* user, char* out, size_t cap) {
    if (!ready(h) || !out || !cap) return QEL_INVALID_ARGUMENT;
    out[0] = 0;
    std::string answer;
    return answerTo(h->session->chatTurn(user ? user : "", cap, &answer, nullptr, nullptr), answer,
                    out, cap);
}

int llamaV2ChatTurnStream(QELRuntimeHandle* h, const char* user, QELChatTokenFn onToken, void* ud,
                          volatile int* stop) {
    if (!ready(h)) return QEL_INVALID_ARGUMENT;
    qor::session::PieceSink sink;
    if (onToken)
        sink = [onToken, ud](const char* piece, size_t len) { onToken(piece, uint32_t(len), ud); };
    return h->session->chatTurn(user ? user : "", 0, nullptr, sink, stop).ok() ? QEL_OK : QEL_ERROR;
}

int llamaV2Reset(QELRuntimeHandle* h) {
    if (!ready(h)) return QEL_INVALID_ARGUMENT;
    h->session->reset();
    return QEL_OK;
}

int llamaV2Bench(QELRuntimeHandle* h, const QELBenchParams* p, QELBenchResult* r) {
    if (!ready(h) || !r) return QEL_INVALID_ARGUMENT;
    return qel_edge::runBench(*h->session, p, *r);
}

int llamaV2Stats(QELRuntimeHandle* h, QELRuntimeStats* s) {
    if (!h || !s) return QEL_INVALID_ARGUMENT;
    const qor::session::Stats st = h->session ? h->session->stats() : qor::session::Stats();
    s->struct_size = sizeof(QELRuntimeStats);
    s->tokens = st.tokens;
    s->generation_ms = st.generationMs;
    s->last_step_ms = st.lastStepMs;
    return QEL_OK;
}

// An exception that reached an entry point, as one line.
void reportException(const char* why) {
    notice("llama-cpu: %s", why);
}

template <auto Fn, auto Report>
using Guarded = qel_edge::Guarded<Fn, Report>;

const QELPluginDescriptor kDescriptor = {
    1, 1, "runtime-llama-cpu", "Real llama-family CPU runtime (TinyLlama)", nullptr, 0};

const QELRuntimeDescriptor kRuntime = {1,
                                       "llama-cpu",
                                       "Llama family CPU runtime (real)",
                                       0xE1,
                                       Guarded<llamaProbe, reportException>::call,
                                       Guarded<llamaCreate, reportException>::call,
                                       Guarded<llamaDestroy, reportException>::call,
                                       Guarded<llamaGenerate, reportException>::call};

const QELRuntimeDescriptorV2 kRuntimeV2 = {3,
                                           112,
                                           "llama-cpu",
                                           "Llama family CPU runtime (real, v2 chat)",
                                           0xF | QEL_RT2_BENCH_PROMPT,
                                           Guarded<llamaProbe, reportException>::call,
                                           Guarded<llamaCreate, reportException>::call,
                                           Guarded<llamaDestroy, reportException>::call,
                                           Guarded<llamaGenerate, reportException>::call,
                                           Guarded<llamaV2GenerateEx, reportException>::call,
                                           Guarded<llamaV2Bench, reportException>::call,
                                           Guarded<llamaV2Configure, reportException>::call,
                                           Guarded<llamaV2ChatTurn, reportException>::call,
                                           Guarded<llamaV2Reset, reportException>::call,
                                           Guarded<llamaV2Stats, reportException>::call};

const QELRuntimeDescriptorV2S kRuntimeV2S = {1, sizeof(QELRuntimeDescriptorV2S), "llama-cpu",
                                             Guarded<llamaV2ChatTurnStream, reportException>::call};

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
extern "C" QEL_EXPORT const QELRuntimeDescriptorV2S* qel_plugin_runtimes_v2s(uint32_t* count) {
    if (count) *count = 1;
    return &kRuntimeV2S;
}
