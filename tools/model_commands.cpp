// The model commands through runtime plug-ins: one-shot generation, the chat loop and the
// decode benchmark. Each probes the runtimes, creates one handle, drives it and destroys it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "model_files.h"
#include "qel/runtime_api_v2.h"
#include "qor/base/text.h"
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

// Writes a reply to standard output. On a terminal, bytes that would drive it (escape sequences,
// C0 controls but TAB and LF, C1 controls, bytes that are no UTF-8) are shown escaped, and a
// character cut between two streamed pieces waits for its rest; elsewhere the bytes pass as they
// are.
class ReplyWriter {
  public:
    void write(const std::string& piece) {
        if (!terminal_) {
            std::fwrite(piece.data(), 1, piece.size(), stdout);
            return;
        }
        held_ += piece;
        const size_t keep = cutTail(held_);
        const std::string ready = held_.substr(0, held_.size() - keep);
        held_.erase(0, ready.size());
        std::fputs(qor::printableLines(ready).c_str(), stdout);
    }
    // Ends the reply: what was held back is shown as it is (escaped).
    void finish() {
        if (!held_.empty()) std::fputs(qor::printableLines(held_).c_str(), stdout);
        held_.clear();
    }

  private:
    // Bytes at the end of `s` that begin a UTF-8 sequence and may be completed by the next piece.
    static size_t cutTail(const std::string& s) {
        for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
            const unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
            if ((c & 0xc0) == 0x80) continue;  // a continuation byte: look further back
            if (c < 0xc0) return 0;            // ASCII: nothing is cut
            const size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            const size_t at = s.size() - back;
            return back < need && qor::utf8BadLength(s, at) == back ? back : 0;
        }
        return 0;
    }

    bool terminal_ = isatty(fileno(stdout)) == 1;
    std::string held_;
};

ReplyWriter* gReply = nullptr;  // the reply a streamed chat turn writes into

void chatOnToken(const char* piece, uint32_t len, void*) {
    gReply->write(std::string(piece, len));
    std::fflush(stdout);
}

using Cmd = Command;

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
        default:
            return false;
    }
}

const uint64_t kGpuCaps = QEL_RT_VULKAN | QEL_RT_ROCM | QEL_RT_CUDA;

// Options that belong to another command than `cmd`: one line naming the first, and false.
bool optionsFitCommand(const RunOpts& o, Cmd cmd) {
    const char* other =
        givenOption(o, [cmd](const OptionRow& r) { return !(r.commands & bit(cmd)); });
    if (!other) return true;
    std::fprintf(stderr, "qel: %s does not take %s\n", commandRow(cmd).names[0], other);
    return false;
}

// The first option given that needs what `needs` names.
const char* givenNeeding(const RunOpts& o, Needs needs) {
    return givenOption(o, [needs](const OptionRow& r) { return r.needs == needs; });
}

// What the chosen runtime cannot honour, judged from its tables: one line naming the option and
// the runtime, and false.
bool runtimeTakesOptions(const RunOpts& o, const QELRuntimeDescriptor* v1,
                         const QELRuntimeDescriptorV2* v2, Cmd cmd) {
    const char* id = v1->id ? v1->id : "";
    const char* opt = nullptr;
    const char* why = "";
    bool gpuLayers = false;
    for (const RunOpts::DevSpec& d : o.devices) gpuLayers = gpuLayers || d.kind == 'g';
    if (!(v2->caps_v2 & QEL_RT2_SAMPLING) && (opt = givenNeeding(o, Needs::Sampling))) {
        why = "it has no sampling settings";
    } else if (gpuLayers && !(v1->capabilities & kGpuCaps)) {
        opt = givenNeeding(o, Needs::GpuPlacement);
        why = "it places no layers on a GPU";
    } else if (cmd == Cmd::Bench && (opt = givenNeeding(o, Needs::BenchSetting))) {
        why = "its benchmark has no such setting";
    } else if (cmd == Cmd::Bench && !(v2->caps_v2 & QEL_RT2_BENCH_PROMPT) &&
               (opt = givenNeeding(o, Needs::BenchPrompt))) {
        why = "its benchmark has no such setting";
    }
    if (!opt) return true;
    std::fprintf(stderr, "qel: runtime '%s' does not take %s (%s)\n", id, opt, why);
    return false;
}

// The runtime for the model: the best probe, among the GPU runtimes with --gpu and the processor
// runtimes with --cpu. A software Vulkan device bids below the CPU runtimes unless asked for.
// `refused` tells a model that only runtimes of the other kind take (said in one line).
const QELRuntimeDescriptor* chooseRuntime(const RunOpts& o, QELRuntimeProbe& probe, bool& refused,
                                          std::string& why) {
    refused = false;
    qor::PluginManager& pm = qor::PluginManager::instance();
    std::memset(&probe, 0, sizeof probe);
    if (!o.useGpu && !o.useCpu) return pm.probeModel(o.model.c_str(), &probe, &why);
    const QELRuntimeDescriptor* w =
        pm.probeModel(o.model.c_str(), &probe, o.useGpu ? kGpuCaps : uint64_t(QEL_RT_CPU));
    if (w) return w;
    QELRuntimeProbe any;
    std::memset(&any, 0, sizeof any);
    if (const QELRuntimeDescriptor* other = pm.probeModel(o.model.c_str(), &any)) {
        std::fprintf(stderr, "qel: runtime '%s' does not take %s (no runtime runs %s on %s)\n",
                     other->id ? other->id : "", o.useGpu ? "--gpu" : "--cpu", o.model.c_str(),
                     o.useGpu ? "a GPU" : "the processor");
        refused = true;
    }
    return nullptr;
}

// Probes, looks up the runtime, prints its line, builds the hint and creates the handle.
// Returns 0 with the session filled, or the exit code.
int openSession(const RunOpts& o, Cmd cmd, Session& s) {
    if (!optionsFitCommand(o, cmd)) return 2;
    qor::PluginManager& pm = qor::PluginManager::instance();
    pm.loadAll();
    QELRuntimeProbe probe;
    bool refused = false;
    std::string why;
    const QELRuntimeDescriptor* winner = chooseRuntime(o, probe, refused, why);
    if (!winner) {
        if (refused) return 2;
        if (saidNoPlugins(commandRow(cmd).names[0]) ||
            saidForeignModel(commandRow(cmd).names[0], o.model))
            return 2;
        if (why.empty())
            std::fprintf(stderr, "runtime unavailable for %s (no runtime plugin matched)\n",
                         o.model.c_str());
        else
            std::fprintf(stderr, "runtime unavailable for %s (%s)\n", o.model.c_str(),
                         qor::printable(why).c_str());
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
    if (!runtimeTakesOptions(o, winner, s.rt, cmd)) return 2;
    if (cmd != Cmd::Chat) std::fprintf(stderr, "[plugin-runtime] %s (%s)\n", id, backend.c_str());
    const std::string hint =
        makeCreateHint(probe.backend ? backend.c_str() : nullptr, o, runThreads());
    char err[kErrSize] = {};
    int rc = s.rt->create(o.model.c_str(), hint.c_str(), &s.handle, err, sizeof err);
    if (rc != QEL_OK || !s.handle) {
        err[kErrSize - 1] = 0;
        std::fprintf(stderr, "qel: runtime create failed: %s\n", err);
        s.handle = nullptr;
        return 1;
    }
    // A run prints the settings with its answer, so that a refusal stays one line.
    if (cmd != Cmd::Run) printRunCfg(o);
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

// Whether a plug-in has written a line since the count was `before`: a runtime that refuses says
// why itself, and the refusal stays that one line.
bool saidWhy(uint64_t before) {
    return qor::pluginLogLines() != before;
}

// Hands the options to the session; a runtime that refuses them has said why. The handle is
// destroyed then.
bool configured(Session& s, const QELSessionOptions& so) {
    const uint64_t said = qor::pluginLogLines();
    const int rc = s.rt->configure(s.handle, &so);
    if (rc == QEL_OK) return true;
    if (!saidWhy(said))
        std::fprintf(stderr, "qel: runtime '%s' refused the session options\n",
                     s.rt->id ? s.rt->id : "");
    s.rt->destroy(s.handle);
    return false;
}

// The text a runtime left in `out`, NUL bytes included: the buffer was zero-filled before the
// call, so the text ends at its last non-zero byte.
std::string replyText(const std::vector<char>& out) {
    size_t n = out.size() - 1;  // the last byte is the terminator the runtime must leave room for
    while (n > 0 && out[n - 1] == 0) --n;
    return std::string(out.data(), n);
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
    const uint64_t said = qor::pluginLogLines();
    if (o.chat) {
        if (!configured(s, so)) return 2;
        rc = s.rt->chat_turn(s.handle, prompt.c_str(), out.data(), out.size());
    } else {
        rc = s.rt->generate_ex(s.handle, prompt.c_str(), &so, out.data(), out.size());
    }
    s.rt->destroy(s.handle);
    if (rc != QEL_OK) {
        if (!saidWhy(said))
            std::fprintf(stderr, "qel run: runtime '%s' gave no answer and no reason\n",
                         s.rt->id ? s.rt->id : "");
        return 1;
    }
    printRunCfg(o);
    ReplyWriter reply;
    reply.write(replyText(out));
    reply.finish();
    std::fputc('\n', stdout);
    return 0;
}

int cmdChatViaPlugin(const RunOpts& o) {
    Session s;
    if (int rc = openSession(o, Cmd::Chat, s)) return rc;
    const char* id = s.rt->id ? s.rt->id : "";
    QELSessionOptions so = sessionOptions(o, Cmd::Chat);
    if (!configured(s, so)) return 2;
    std::printf("Morvane chat (plugin runtime %s)\n", id);
    std::printf("commands: /exit /quit, /clear\n");
    std::fflush(stdout);
    // How the answers come is said once, before the first turn, not between a turn's lines.
    const QELRuntimeDescriptorV2S* st = qor::PluginManager::instance().findRuntimeV2S(s.rt->id);
    if (st && !st->chat_turn_stream) st = nullptr;
    if (st)
        std::fprintf(stderr, "[qel chat] streaming via %s (v2s)\n", st->id ? st->id : "");
    else
        std::fprintf(stderr, "[qel chat] runtime %s has no v2s - blocking chat_turn fallback\n",
                     id);
    std::vector<char> out(kOutSize, 0);
    std::string line;
    ReplyWriter reply;
    gReply = &reply;
    // A turn that fails ends the chat, and the exit code says so.
    bool failed = false;
    for (;;) {
        std::fputs("User: ", stdout);
        std::fflush(stdout);
        if (!readLine(line)) {
            // End of input: the shell's prompt starts on a line of its own.
            std::fputs("\n", stdout);
            break;
        }
        if (line == "/exit" || line == "/quit") break;
        if (line == "/clear") {
            s.rt->reset(s.handle);
            std::fflush(stdout);
            continue;
        }
        std::fputs("\nModel: ", stdout);
        std::fflush(stdout);
        const uint64_t said = qor::pluginLogLines();
        int rc;
        if (st) {
            volatile int stop = 0;
            struct sigaction sa, prev;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = chatSigint;
            sigemptyset(&sa.sa_mask);
            const bool installed = sigaction(SIGINT, &sa, &prev) == 0;
            gChatStop = &stop;
            rc = st->chat_turn_stream(s.handle, line.c_str(), chatOnToken, nullptr, &stop);
            gChatStop = nullptr;
            // Put the previous disposition back after every answer, so that an interrupt at
            // the prompt acts as it did before the chat began.
            if (installed) sigaction(SIGINT, &prev, nullptr);
        } else {
            std::fill(out.begin(), out.end(), 0);
            rc = s.rt->chat_turn(s.handle, line.c_str(), out.data(), out.size());
            if (rc == QEL_OK) reply.write(replyText(out));
        }
        reply.finish();
        std::fputs("\n", stdout);
        std::fflush(stdout);
        if (rc != QEL_OK) {
            if (!saidWhy(said))
                std::fprintf(stderr, "qel chat: runtime '%s' gave no answer and no reason\n", id);
            failed = true;
            break;
        }
    }
    gReply = nullptr;
    s.rt->destroy(s.handle);
    return failed ? 1 : 0;
}

int cmdBenchViaPlugin(const RunOpts& o) {
    Session s;
    if (int rc = openSession(o, Cmd::Bench, s)) return rc;
    std::vector<double> ms;
    // A negative count (sign-extended from the option) makes no runs rather than endless ones.
    const uint64_t runs = o.runs > 0 ? uint64_t(o.runs) : 0;
    // --prefill N: each run decodes after a prompt of N tokens, itself timed.
    const int32_t prompt =
        o.prefill > INT32_MAX ? INT32_MAX : int32_t(o.prefill > 0 ? o.prefill : 0);
    std::vector<double> promptMs;
    for (uint64_t i = 1; i <= runs; ++i) {
        QELBenchParams p;
        std::memset(&p, 0, sizeof p);
        p.struct_size = prompt > 0 ? uint32_t(sizeof p) : QEL_BENCH_PARAMS_V1_SIZE;
        p.tokens = int32_t(o.tokens);
        p.warmup = int32_t(o.warmup);
        p.max_new = int32_t(o.maxNew);
        p.prompt_tokens = prompt;
        QELBenchResult r;
        std::memset(&r, 0, sizeof r);
        const uint64_t said = qor::pluginLogLines();
        int rc = s.rt->bench(s.handle, &p, &r);
        if (rc != QEL_OK) {
            if (!saidWhy(said))
                std::fprintf(stderr, "qel bench: runtime '%s' stopped the run and gave no reason\n",
                             s.rt->id ? s.rt->id : "");
            break;
        }
        if (prompt > 0) {
            promptMs.push_back(r.prompt_ms_per_token);
            std::printf("run %zu: prompt of %llu tokens: %.2f ms/token (%.2f tok/s)\n", size_t(i),
                        static_cast<unsigned long long>(r.prompt_tokens), r.prompt_ms_per_token,
                        1000.0 / r.prompt_ms_per_token);
        }
        ms.push_back(r.ms_per_token);
        std::printf("run %zu: %.2f ms/token (%.2f tok/s)\n", size_t(i), r.ms_per_token,
                    r.tokens_per_sec);
    }
    s.rt->destroy(s.handle);
    // Sorts v and returns its mean.
    auto sortedMean = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        double sum = 0;
        for (double x : v) sum += x;
        return sum / double(v.size());
    };
    if (!ms.empty()) {
        const double mean = sortedMean(ms);
        std::printf("mean %.2f ms | p50 %.2f | min %.2f | max %.2f | %.2f tok/s\n", mean,
                    ms[ms.size() / 2], ms.front(), ms.back(), 1000.0 / mean);
        if (!promptMs.empty()) {
            const double pmean = sortedMean(promptMs);
            std::printf("prompt mean %.2f ms/token | p50 %.2f | %.2f tok/s\n", pmean,
                        promptMs[promptMs.size() / 2], 1000.0 / pmean);
        }
    }
    return 0;
}

// Common front of the three commands: the usage check, the help, the options and the model
// path.
bool prepare(int argc, char** argv, Cmd cmd, RunOpts& o, int& rc) {
    rc = 2;
    if (argc == 2) {
        std::fputs(commandRow(cmd).usageEn, stderr);
        return false;
    }
    if (commandHelpAsked(argc, argv)) {
        rc = showHelp(cmd, argc, argv);
        return false;
    }
    if (!parseFlags(argc, argv, 3, o)) return false;
    if (o.help) {
        rc = showHelp(cmd, argc, argv);
        return false;
    }
    o.model = argv[2];
    return true;
}

}  // namespace

int cmdChat(int argc, char** argv) {
    RunOpts o;
    int rc = 0;
    if (!prepare(argc, argv, Cmd::Chat, o, rc)) return rc;
    return cmdChatViaPlugin(o);
}

int cmdBench(int argc, char** argv) {
    RunOpts o;
    int rc = 0;
    if (!prepare(argc, argv, Cmd::Bench, o, rc)) return rc;
    return cmdBenchViaPlugin(o);
}

int cmdRunModel(int argc, char** argv) {
    RunOpts o;
    int rc = 0;
    if (!prepare(argc, argv, Cmd::Run, o, rc)) return rc;
    if (!givenOption(o, {Opt::Prompt, Opt::PromptFile})) {
        std::fputs("qel: run needs a prompt: -p TEXT or -f FILE\n", stderr);
        return 2;
    }
    return cmdRunViaPlugin(o, o.prompt);
}

}  // namespace qel
