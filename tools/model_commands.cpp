// The model commands through runtime plug-ins: one-shot generation, the chat loop and the
// decode benchmark. Each probes the runtimes, creates one handle, drives it and destroys it.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "qel/runtime_api_v2.h"
#include "qor/host/plugin_manager.h"
#include "run_opts.h"

namespace qel {

namespace {

constexpr size_t kErrSize = 512;
constexpr size_t kOutSize = 65536;

volatile int* gChatStop = nullptr;

void chatSigint(int) {
    if (gChatStop) *gChatStop = 1;
}

void chatOnToken(const char* piece, uint32_t len, void*) {
    std::fwrite(piece, 1, len, stdout);
    std::fflush(stdout);
}

enum class Cmd { Run, Chat, Bench };

struct Session {
    const QELRuntimeDescriptorV2* rt = nullptr;
    QELRuntimeHandle* handle = nullptr;
};

bool hasNeeds(const QELRuntimeDescriptorV2* v2, Cmd cmd, bool chatForm) {
    // create and destroy are needed by every command: a handle we could not release would leak.
    if (!v2 || !v2->create || !v2->destroy) return false;
    switch (cmd) {
        case Cmd::Run:
            return v2->generate_ex && (!chatForm || (v2->chat_turn && v2->configure));
        case Cmd::Chat:
            return v2->configure != nullptr;
        case Cmd::Bench:
            return v2->bench != nullptr;
    }
    return false;
}

// Probes, looks up the runtime, prints its line, builds the hint and creates the handle.
// Returns 0 with the session filled, or the exit code.
int openSession(const RunOpts& o, Cmd cmd, Session& s) {
    qor::PluginManager& pm = qor::PluginManager::instance();
    pm.loadAll();
    QELRuntimeProbe probe;
    std::memset(&probe, 0, sizeof probe);
    const QELRuntimeDescriptor* winner = pm.probeModel(o.model.c_str(), &probe);
    if (!winner) {
        std::fprintf(stderr, "runtime unavailable for %s (no runtime plugin matched)\n",
                     o.model.c_str());
        return 2;
    }
    // Copy what we need of the probe before any further call into the plug-in.
    const std::string backend = probe.backend ? probe.backend : "";
    const char* id = winner->id ? winner->id : "";
    s.rt = pm.findRuntimeV2(winner->id);
    if (!hasNeeds(s.rt, cmd, o.chat)) {
        const char* fmt =
            cmd == Cmd::Run ? "runtime '%s' lacks the required v2 capability - legacy path is the "
                              "fallback\n"
            : cmd == Cmd::Chat
                ? "runtime '%s' has no chat capability (ABI v2) - legacy chat is the fallback\n"
                : "runtime '%s' lacks bench capability\n";
        std::fprintf(stderr, fmt, id);
        return 2;
    }
    if (cmd != Cmd::Chat) std::fprintf(stderr, "[plugin-runtime] %s (%s)\n", id, backend.c_str());
    const std::string hint = makeCreateHint(probe.backend ? backend.c_str() : nullptr, o);
    char err[kErrSize] = {};
    int rc = s.rt->create(o.model.c_str(), hint.c_str(), &s.handle, err, sizeof err);
    if (rc != QEL_OK || !s.handle) {
        err[kErrSize - 1] = 0;
        std::fprintf(stderr, "qel: runtime create failed: %s\n", err);
        s.handle = nullptr;
        return 1;
    }
    printRunCfg(o);
    return 0;
}

QELSessionOptions sessionOptions(const RunOpts& o, Cmd) {
    QELSessionOptions so;
    std::memset(&so, 0, sizeof so);
    so.struct_size = sizeof so;
    so.temperature = o.temp;
    so.top_k = o.topK;
    so.top_p = o.topP;
    so.seed = o.seed;
    so.max_tokens = int32_t(o.maxNew);
    so.stop_token = -1;
    so.flags = 0;
    so.ctx_len = o.ctxSet ? uint32_t(o.ctx) : 0;
    int32_t kv = 0;
    kvNameToType(o.kv, kv);
    so.kv_cache_type = kv;
    so.system_prompt = o.systemSet ? o.system.c_str() : nullptr;
    return so;
}

// Reads one line without its line feed; false at end of input with nothing read.
bool readLine(std::string& line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(stdin)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line += char(c);
    }
    return any && !line.empty();
}

int cmdRunViaPlugin(const RunOpts& o, const std::string& prompt) {
    Session s;
    if (int rc = openSession(o, Cmd::Run, s)) return rc;
    QELSessionOptions so = sessionOptions(o, Cmd::Run);
    std::vector<char> out(kOutSize, 0);
    int rc;
    if (o.chat) {
        s.rt->configure(s.handle, &so);
        rc = s.rt->chat_turn(s.handle, prompt.c_str(), out.data(), out.size());
    } else {
        rc = s.rt->generate_ex(s.handle, prompt.c_str(), &so, out.data(), out.size());
    }
    s.rt->destroy(s.handle);
    if (rc != QEL_OK) {
        std::fprintf(stderr, "qel: generation failed (%d)\n", rc);
        return 1;
    }
    out.back() = 0;
    std::fputs(out.data(), stdout);
    std::fputc('\n', stdout);
    return 0;
}

int cmdChatViaPlugin(const RunOpts& o) {
    Session s;
    if (int rc = openSession(o, Cmd::Chat, s)) return rc;
    const char* id = s.rt->id ? s.rt->id : "";
    QELSessionOptions so = sessionOptions(o, Cmd::Chat);
    s.rt->configure(s.handle, &so);
    std::printf("Morvane chat (plugin runtime %s)\n", id);
    std::printf("commands: /exit /quit, /clear\n");
    std::fflush(stdout);
    std::vector<char> out(kOutSize, 0);
    std::string line;
    qor::PluginManager& pm = qor::PluginManager::instance();
    // A turn that fails ends the chat, and the exit code says so.
    bool failed = false;
    for (;;) {
        std::fputs("User: ", stdout);
        std::fflush(stdout);
        if (!readLine(line)) break;
        if (line == "/exit" || line == "/quit") break;
        if (line == "/clear") {
            s.rt->reset(s.handle);
            std::fflush(stdout);
            continue;
        }
        std::fputs("\nModel: ", stdout);
        std::fflush(stdout);
        const QELRuntimeDescriptorV2S* st = pm.findRuntimeV2S(s.rt->id);
        if (st && st->chat_turn_stream) {
            std::fprintf(stderr, "[qel chat] streaming via %s (v2s)\n", st->id ? st->id : "");
            volatile int stop = 0;
            struct sigaction sa, prev;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = chatSigint;
            sigemptyset(&sa.sa_mask);
            const bool installed = sigaction(SIGINT, &sa, &prev) == 0;
            gChatStop = &stop;
            int rc = st->chat_turn_stream(s.handle, line.c_str(), chatOnToken, nullptr, &stop);
            gChatStop = nullptr;
            // Put the previous disposition back after every answer, so that an interrupt at
            // the prompt acts as it did before the chat began.
            if (installed) sigaction(SIGINT, &prev, nullptr);
            if (rc != QEL_OK) {
                std::fprintf(stderr, "\nqel: chat stream failed (%d)\n", rc);
                failed = true;
                break;
            }
            std::fputs("\n", stdout);
        } else {
            out[0] = 0;
            int rc = s.rt->chat_turn(s.handle, line.c_str(), out.data(), out.size());
            if (rc != QEL_OK) {
                std::fprintf(stderr, "qel: chat_turn failed (%d)\n", rc);
                failed = true;
                break;
            }
            out.back() = 0;
            std::fputs(out.data(), stdout);
            std::fputs("\n", stdout);
        }
    }
    s.rt->destroy(s.handle);
    return failed ? 1 : 0;
}

int cmdBenchViaPlugin(const RunOpts& o) {
    Session s;
    if (int rc = openSession(o, Cmd::Bench, s)) return rc;
    std::vector<double> ms;
    // A negative count (sign-extended from the option) makes no runs rather than endless ones.
    const uint64_t runs = o.runs > 0 ? uint64_t(o.runs) : 0;
    for (uint64_t i = 1; i <= runs; ++i) {
        QELBenchParams p;
        std::memset(&p, 0, sizeof p);
        p.struct_size = sizeof p;
        p.tokens = int32_t(o.tokens);
        p.warmup = int32_t(o.warmup);
        p.max_new = int32_t(o.maxNew);
        QELBenchResult r;
        std::memset(&r, 0, sizeof r);
        int rc = s.rt->bench(s.handle, &p, &r);
        if (rc != QEL_OK) {
            std::fprintf(stderr, "qel: bench failed (%d)\n", rc);
            break;
        }
        ms.push_back(r.ms_per_token);
        std::printf("run %zu: %.2f ms/token (%.2f tok/s)\n", size_t(i), r.ms_per_token,
                    r.tokens_per_sec);
    }
    s.rt->destroy(s.handle);
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        double sum = 0;
        for (double v : ms) sum += v;
        const double mean = sum / double(ms.size());
        std::printf("mean %.2f ms | p50 %.2f | min %.2f | max %.2f | %.2f tok/s\n", mean,
                    ms[ms.size() / 2], ms.front(), ms.back(), 1000.0 / mean);
    }
    return 0;
}

// Common front of the three commands: the usage check, the options and the model path.
bool prepare(int argc, char** argv, const char* usage, RunOpts& o, int& rc) {
    if (argc == 2) {
        if (usage) std::fputs(usage, stderr);
        rc = 2;
        return false;
    }
    if (usage && commandHelpAsked(argc, argv)) {
        std::fputs(usage, stdout);
        rc = 0;
        return false;
    }
    if (!parseFlags(argc, argv, 3, o)) {
        rc = 2;
        return false;
    }
    o.model = argv[2];
    return true;
}

}  // namespace

int cmdChat(int argc, char** argv) {
    RunOpts o;
    int rc = 0;
    if (!prepare(argc, argv, "usage: qel chat <model.qel> [options]\n", o, rc)) return rc;
    return cmdChatViaPlugin(o);
}

int cmdBench(int argc, char** argv) {
    RunOpts o;
    int rc = 0;
    if (!prepare(argc, argv, "usage: qel bench <model.qel> [options]\n", o, rc)) return rc;
    return cmdBenchViaPlugin(o);
}

int cmdRunModel(int argc, char** argv) {
    RunOpts o;
    int rc = 0;
    if (!prepare(argc, argv, nullptr, o, rc)) return rc;
    return cmdRunViaPlugin(o, o.prompt);
}

}  // namespace qel
