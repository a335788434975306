// A scripted runtime, importer and trainer that record what the host hands them.
// Every call appends one line to the file named by QEL_REC_LOG; QEL_REC_MODE holds
// comma-separated switches that make calls fail or behave in particular ways.
#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qel/runtime_api_v2.h"

// The handle type is the plug-in's own; it lives at global scope as the interface declares it.
struct QELRuntimeHandle {
    // Advances only while the turn-fail switch is on, because chatTurn increments it behind that
    // test.
    int turns = 0;
    // Index of the next bench run on this handle; a new handle starts again at the first item of
    // QEL_REC_BENCH.
    int benchRuns = 0;
};

namespace {

// Opens, appends and closes for each line, so a record has left the process before the next host
// call and lines from several processes collect in one file. Without QEL_REC_LOG it does nothing.
void logf(const char* fmt, ...) {
    const char* path = std::getenv("QEL_REC_LOG");
    if (!path) return;
    FILE* f = std::fopen(path, "a");
    if (!f) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fputc('\n', f);
    std::fclose(f);
}

// Commas around both the list and the word make this a whole-word match: with "gen-fail,interrupt"
// the word "gen-fail" is found but "gen" is not. The variable is read anew at each call.
bool mode(const char* word) {
    const char* m = std::getenv("QEL_REC_MODE");
    if (!m) return false;
    std::string s = std::string(",") + m + ",";
    return s.find(std::string(",") + word + ",") != std::string::npos;
}

bool endsWith(const char* s, const char* suffix) {
    size_t n = std::strlen(s), k = std::strlen(suffix);
    return n >= k && std::strcmp(s + n - k, suffix) == 0;
}

// Copies at most cap - 1 bytes and then ends the text, so cap 4 turns "echo" into "ech". The copy
// goes by length, which lets zero bytes inside a reply through for the nul-reply mode.
void put(char* out, size_t cap, const std::string& text) {
    if (!out || !cap) return;
    size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

// Logs before looking at the suffix, so declined files show up in the record too. Declining means
// returning QEL_OK with the result untouched.
int probe(const char* path, QELRuntimeProbe* p) {
    logf("probe %s", path);
    if (!endsWith(path, ".qel")) return QEL_OK;
    p->confidence = 5;
    p->architecture = "rec-arch";
    p->backend = mode("null-backend") ? nullptr : "recb";
    p->reason = "recorder claims .qel";
    return QEL_OK;
}

// The two failure modes differ on purpose: create-fail gives a message and an error status, while
// create-null reports success without setting the handle, so the status alone does not prove that
// a handle exists.
int create(const char* path, const char* hint, QELRuntimeHandle** h, char* err, size_t n) {
    logf("create %s hint=[%s]", path, hint);
    if (mode("create-fail")) {
        put(err, n, "recorder: refusing to create");
        return QEL_IO_ERROR;
    }
    if (mode("create-null")) return QEL_OK;
    *h = new QELRuntimeHandle;
    return QEL_OK;
}

// Passing a null new action makes sigaction a pure query. The line records whether the host still
// had its own SIGINT handling when it let the handle go; an ignored signal is also logged as
// "handler", since the test is against SIG_DFL alone.
void destroy(QELRuntimeHandle* h) {
    struct sigaction sa;
    sigaction(SIGINT, nullptr, &sa);
    logf("destroy sigint=%s", sa.sa_handler == SIG_DFL ? "default" : "handler");
    delete h;
}

// Shared by generateEx and configure, so both calls log the options in one format and can be
// compared field by field. A null system prompt is spelled out, as %s must not receive a null
// pointer.
void logOptions(const char* what, const QELSessionOptions* o) {
    logf(
        "%s size=%u temp=%.2f topk=%d topp=%.2f seed=%llu max=%d stop=%d flags=%u ctx=%u kv=%d "
        "system=%s",
        what, o->struct_size, o->temperature, o->top_k, o->top_p, (unsigned long long)o->seed,
        o->max_tokens, o->stop_token, o->flags, o->ctx_len, o->kv_cache_type,
        o->system_prompt ? o->system_prompt : "(null)");
}

int generateEx(QELRuntimeHandle*, const char* prompt, const QELSessionOptions* o, char* out,
               size_t cap) {
    logOptions("generate_ex", o);
    logf("prompt [%s] cap=%zu", prompt, cap);
    if (mode("gen-fail")) return QEL_CORRUPT;
    // The explicit length 6 keeps the zero byte after "echo:", where a plain C string would end;
    // prompt "hi" then gives 8 bytes. The gen-long text of 70000 bytes is cut by put when cap is
    // smaller.
    put(out, cap,
        mode("gen-long")    ? std::string(70000, 'x')
        : mode("nul-reply") ? std::string("echo:\0", 6) + prompt
                            : std::string("echo:") + prompt);
    return QEL_OK;
}

int configure(QELRuntimeHandle*, const QELSessionOptions* o) {
    logOptions("configure", o);
    return mode("configure-fail") ? QEL_UNSUPPORTED : QEL_OK;
}

int chatTurn(QELRuntimeHandle* h, const char* user, char* out, size_t cap) {
    logf("chat_turn [%s]", user);
    // With turn-fail on, the second turn of a handle fails and the others succeed, so a host can
    // be seen carrying on after one bad turn. The failing turn leaves out unwritten.
    if (mode("turn-fail") && ++h->turns == 2) return QEL_ERROR;
    // Both literals are nine bytes long, counting the zero byte in the first, so one length serves
    // for either; changing one text means changing the 9 as well.
    put(out, cap, std::string(mode("nul-reply") ? "reply\0to " : "reply to ", 9) + user);
    return QEL_OK;
}

int reset(QELRuntimeHandle*) {
    logf("reset");
    return QEL_OK;
}

int bench(QELRuntimeHandle* h, const QELBenchParams* p, QELBenchResult* r) {
    logf("bench size=%u tokens=%d warmup=%d max_new=%d flags=%u result_size=%u", p->struct_size,
         p->tokens, p->warmup, p->max_new, p->flags, r->struct_size);
    // QEL_REC_BENCH: comma-separated ms/token per run; "x" makes that run fail.
    const char* list = std::getenv("QEL_REC_BENCH");
    std::string s = list ? list : "10";
    int run = h->benchRuns++;
    size_t pos = 0;
    // Skips one comma for each earlier run. With "10,x,30", run 0 starts at position 0, run 1 at 3
    // and run 2 at 5; run 3 finds no further comma.
    for (int i = 0; i < run && pos != std::string::npos; ++i) {
        pos = s.find(',', pos);
        if (pos != std::string::npos) ++pos;
    }
    // Runs past the end of the list, and a trailing comma, fall back to the first item.
    if (pos == std::string::npos || pos >= s.size()) pos = 0;
    // For the last item find returns npos; the count is then huge and substr clips it to the end
    // of the string.
    std::string item = s.substr(pos, s.find(',', pos) - pos);
    if (item == "x") return QEL_UNSUPPORTED;
    r->ms_per_token = std::atof(item.c_str());
    // An item of 10 ms per token gives 100 tokens per second.
    r->tokens_per_sec = 1000.0 / r->ms_per_token;
    return QEL_OK;
}

// Sends the answer "pieces of " plus the user text in four parts, each with its byte length. Being
// stopped counts as success, so the host learns of it from its own flag and not from the status.
int chatStream(QELRuntimeHandle*, const char* user, QELChatTokenFn on, void* ud,
               volatile int* stop) {
    logf("stream [%s] user_data=%s", user, ud ? "set" : "null");
    if (mode("stream-fail")) return QEL_IO_ERROR;
    const char* pieces[] = {"pie", "ces ", "of ", user};
    for (int i = 0; i < 4; ++i) {
        // Checked before each piece, the first included. In interrupt mode the signal is raised
        // after piece 1, and raise returns once a handler has run, so a handler that sets the flag
        // gives "stopped before piece 2".
        if (stop && *stop) {
            logf("stopped before piece %d", i);
            return QEL_OK;
        }
        on(pieces[i], uint32_t(std::strlen(pieces[i])), ud);
        // An interrupt arriving in the middle of an answer.
        if (i == 1 && mode("interrupt")) raise(SIGINT);
    }
    return QEL_OK;
}

const QELRuntimeDescriptor kV1[] = {
    {1, "rec", "recording runtime", QEL_RT_CPU | QEL_RT_VULKAN | QEL_RT_STREAMING, probe, create,
     destroy, nullptr},
};
const QELRuntimeDescriptorV2 kV2[] = {
    {3, 112, "rec", "recording runtime", QEL_RT2_CHAT | QEL_RT2_SAMPLING | QEL_RT2_RESET, probe,
     create, destroy, nullptr, generateEx, bench, configure, chatTurn, reset, nullptr},
};
// Carries the same id as the rows in kV1 and kV2, which is what ties the stream function to that
// runtime.
const QELRuntimeDescriptorV2S kV2S[] = {{1, 24, "rec", chatStream}};

// Importer: claims *.recsrc; the source's first line decides what happens.
int importProbe(const char* path, QELProbeResult* r) {
    if (!path || !r) return QEL_INVALID_ARGUMENT;
    // Clearing first gives confidence 0 and null texts for files without the .recsrc suffix.
    std::memset(r, 0, sizeof *r);
    if (endsWith(path, ".recsrc")) {
        r->confidence = 4;
        r->format = "recfmt";
        r->reason = "recorder source";
    }
    return QEL_OK;
}

int importRun(const char* src, QELImportContext* ctx) {
    logf("import %s dst=%s size=%u err_size=%llu", src, ctx->dst_path, ctx->struct_size,
         (unsigned long long)ctx->error_size);
    // Takes at most 15 bytes, so the last one stays zero and the prefix tests see a terminated
    // string. A source that cannot be opened leaves it empty and ends in the default output below.
    char head[16] = {};
    if (FILE* f = std::fopen(src, "rb")) {
        size_t n = std::fread(head, 1, sizeof head - 1, f);
        head[n] = 0;
        std::fclose(f);
    }
    // Has to come before the "fail" test, which would match this word too and write a message.
    if (std::strncmp(head, "fail-silent", 11) == 0) return QEL_IO_ERROR;
    if (std::strncmp(head, "fail", 4) == 0) {
        put(ctx->error, ctx->error_size, "recorder: bad source");
        return QEL_CORRUPT;
    }
    if (std::strncmp(head, "quiet", 5) == 0) return QEL_OK;  // counters untouched
    // Opened after the early returns, so the failing and quiet sources leave the destination
    // untouched.
    FILE* out = std::fopen(ctx->dst_path, "wb");
    if (!out) return QEL_IO_ERROR;
    if (std::strncmp(head, "copy ", 5) == 0) {
        // "copy PATH": the output is the file at PATH (a container the test wrote).
        std::string path;
        if (FILE* f = std::fopen(src, "rb")) {
            // Reads the source again because head holds just its start. Every byte after "copy "
            // belongs to the path, so a trailing newline would become part of it. The int keeps
            // EOF distinct from byte 0xFF.
            for (int c; (c = std::fgetc(f)) != EOF;) path += char(c);
            std::fclose(f);
        }
        // If the named file cannot be opened, the output stays empty and the import still reports
        // success.
        if (FILE* in = std::fopen(path.c_str() + 5, "rb")) {
            for (int c; (c = std::fgetc(in)) != EOF;) std::fputc(c, out);
            std::fclose(in);
        }
    } else {
        // Three blocks of 1 MiB make 3145728 bytes, the figure reported in out_bytes; the copy
        // branch reports that same figure whatever it wrote.
        std::string block(1 << 20, 'q');
        for (int i = 0; i < 3; ++i) std::fwrite(block.data(), 1, block.size(), out);
    }
    std::fclose(out);
    if (ctx->out_tensors) *ctx->out_tensors = 7;
    if (ctx->out_bytes) *ctx->out_bytes = 3u << 20;
    return QEL_OK;
}

const QELImporterDescriptor kImporters[] = {
    {1, "rec-imp", "recording importer", 0, "recsrc", importProbe, nullptr, importRun},
};

int trainerProbe(const char* path, QELTrainerProbe* p) {
    std::memset(p, 0, sizeof *p);
    if (endsWith(path, ".qel")) {
        p->confidence = 2;
        p->kind = "lora";
        p->reason = "recorder trainer";
    }
    return QEL_OK;
}
// Confidence stays 0 for each path, so choosing by probe passes this trainer over and it has to be
// asked for by id.
int idOnlyProbe(const char*, QELTrainerProbe* p) {
    std::memset(p, 0, sizeof *p);
    return QEL_OK;
}
// Writes no output file: success means just the log line and a tensor count of 3.
int tune(QELTuneContext* ctx) {
    logf("tune %s %s %s size=%u force_cpu=%u", ctx->model_path, ctx->data_path, ctx->out_path,
         ctx->struct_size, ctx->force_cpu);
    if (mode("tune-fail")) {
        put(ctx->error, ctx->error_size, "recorder: cannot tune");
        return QEL_ERROR;
    }
    if (ctx->out_tensors) *ctx->out_tensors = 3;
    return QEL_OK;
}

const QELTrainerDescriptor kTrainers[] = {
    {1, 48, "rec-trn", "recording trainer", 0, trainerProbe, tune},
    {1, 48, "id-only", "only when named", 0, idOnlyProbe, tune},
};

const QELPluginDescriptor kDesc = {1, 1, "recorder", "records host calls", nullptr, 0};

}  // namespace

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    return &kDesc;
}
extern "C" QEL_EXPORT const QELRuntimeDescriptor* qel_plugin_runtimes(uint32_t* count) {
    *count = 1;
    return kV1;
}
extern "C" QEL_EXPORT const QELRuntimeDescriptorV2* qel_plugin_runtimes_v2(uint32_t* count) {
    *count = 1;
    return kV2;
}
extern "C" QEL_EXPORT const QELRuntimeDescriptorV2S* qel_plugin_runtimes_v2s(uint32_t* count) {
    // Leaves the count as the caller set it, so the null table is the sign that there is no
    // streaming.
    if (mode("no-stream")) return nullptr;
    *count = 1;
    return kV2S;
}
extern "C" QEL_EXPORT const QELImporterDescriptor* qel_plugin_importers(uint32_t* count) {
    *count = 1;
    return kImporters;
}
extern "C" QEL_EXPORT const QELTrainerDescriptor* qel_plugin_trainers(uint32_t* count) {
    *count = 2;
    return kTrainers;
}
