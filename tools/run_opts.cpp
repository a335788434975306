#include "run_opts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qel {

namespace {

// Lenient numbers: the longest leading number, 0 when there is none.
int32_t toI32(const char* s) {
    return int32_t(std::strtol(s, nullptr, 10));
}
int64_t toCount(const char* s) {
    return int64_t(toI32(s));
}

bool is(const char* a, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (!std::strcmp(a, n)) return true;
    return false;
}

bool missing(const char* opt) {
    std::fprintf(stderr, "qel: missing value for %s\n", opt);
    return false;
}

bool validatePlan(std::vector<RunOpts::DevSpec>& devs) {
    bool seenG = false, seenC = false, anyAll = false;
    const size_t n = devs.size();
    for (size_t i = 0; i < n; ++i) {
        const RunOpts::DevSpec& d = devs[i];
        if (d.kind != 'g' && d.kind != 'c') {
            std::fputs("qel: bad device spec kind\n", stderr);
            return false;
        }
        bool& seen = d.kind == 'g' ? seenG : seenC;
        if (seen) {
            std::fputs(
                "qel: multiple specs for the same device kind - combine them or use 'all' once\n",
                stderr);
            return false;
        }
        seen = true;
        if (d.all) {
            if (i + 1 != n) {
                std::fputs("qel: 'all' may appear only once and must be the last device spec\n",
                           stderr);
                return false;
            }
            anyAll = true;
        }
    }
    if (anyAll) return true;
    if (n == 2) {
        std::fputs(
            "qel: give one side 'all' when assigning both cpu and gpu layers (e.g. -g 0 20 -cpu 0 "
            "all)\n",
            stderr);
        return false;
    }
    RunOpts::DevSpec rest;
    rest.all = true;
    if (devs[0].kind == 'g') {
        rest.kind = 'c';
        rest.index = 0;
    } else {
        rest.kind = 'g';
        rest.index = devs[0].index;
    }
    devs.push_back(rest);
    return true;
}

}  // namespace

bool parseLayersArg(const char* text, int32_t& layers, bool& all) {
    all = false;
    if (!text || !*text) return false;
    if (!std::strcmp(text, "all") || !std::strcmp(text, "ALL")) {
        all = true;
        return true;
    }
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*end || v < 1 || v > INT32_MAX) return false;
    layers = int32_t(v);
    return true;
}

bool kvNameToType(const std::string& name, int32_t& type) {
    if (name == "f16")
        type = 0;
    else if (name == "q8_0")
        type = 1;
    else if (name == "q4_0")
        type = 2;
    else
        return false;
    return true;
}

std::string systemFromArg(const char* arg) {
    FILE* f = std::fopen(arg, "rb");
    if (!f) return arg;
    std::string text;
    constexpr size_t kLimit = 1 << 20;
    char buf[8192];
    size_t n;
    while (text.size() < kLimit && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, std::min(n, kLimit - text.size()));
    std::fclose(f);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

bool parseFlags(int argc, char** argv, int start, RunOpts& o) {
    for (int i = start; i < argc; ++i) {
        const char* a = argv[i];
        const bool hasValue = i + 1 < argc;
        auto value = [&]() { return argv[++i]; };
        if (is(a, {"--gpu"})) {
            o.useCpu = false;
        } else if (is(a, {"--cpu"})) {
            o.useCpu = true;
        } else if (is(a, {"--chat"})) {
            o.chat = true;
        } else if (is(a, {"--via-plugin"})) {
            o.viaPlugin = true;
        } else if (is(a, {"--perf"})) {
            o.perf = true;
        } else if (is(a, {"--temp",   "--top-k",  "--top-p",  "--seed",    "--max-new", "-n",
                          "--warmup", "--tokens", "--runs",   "--prefill", "-p",        "--prompt",
                          "-f",       "-c",       "-context", "--context", "-kv",       "-v",
                          "--kv",     "-s",       "-system",  "--system"})) {
            if (!hasValue) return missing(a);
            const char* v = value();
            if (is(a, {"--temp"}))
                o.temp = std::strtof(v, nullptr);
            else if (is(a, {"--top-k"}))
                o.topK = toI32(v);
            else if (is(a, {"--top-p"}))
                o.topP = std::strtof(v, nullptr);
            else if (is(a, {"--seed"}))
                o.seed = std::strtoull(v, nullptr, 10);
            else if (is(a, {"--max-new", "-n"}))
                o.maxNew = toCount(v);
            else if (is(a, {"--warmup"}))
                o.warmup = toCount(v);
            else if (is(a, {"--tokens"}))
                o.tokens = toCount(v);
            else if (is(a, {"--runs"}))
                o.runs = toCount(v);
            else if (is(a, {"--prefill"}))
                o.prefill = toCount(v);
            else if (is(a, {"-p", "--prompt"}))
                o.prompt = v;
            else if (is(a, {"-f"}))
                o.promptFile = v;
            else if (is(a, {"-c", "-context", "--context"})) {
                long n = std::strtol(v, nullptr, 10);
                if (n < 1) {
                    std::fputs("qel: -context needs a positive token count\n", stderr);
                    return false;
                }
                o.ctxSet = true;
                o.ctx = size_t(n);
            } else if (is(a, {"-kv", "-v", "--kv"})) {
                int32_t t;
                if (!kvNameToType(v, t)) {
                    std::fprintf(stderr, "qel: -kv value must be f16, q8_0 or q4_0 (got '%s')\n",
                                 v);
                    return false;
                }
                o.kvSet = true;
                o.kv = v;
            } else {
                o.systemSet = true;
                o.system = systemFromArg(v);
            }
        } else if (is(a, {"-g", "-gpu", "-cpu"})) {
            if (i + 2 >= argc) return missing(a);
            const char* id = argv[++i];
            const char* layers = argv[++i];
            const bool gpu = a[1] == 'g';
            RunOpts::DevSpec d;
            d.kind = gpu ? 'g' : 'c';
            d.index = toI32(id);
            if (d.index < 0) {
                std::fprintf(stderr, "qel: %s needs a non-negative device index\n", a);
                return false;
            }
            if (!parseLayersArg(layers, d.layers, d.all)) {
                std::fprintf(stderr, "qel: %s layer count must be a positive number or 'all'\n", a);
                return false;
            }
            if (d.all) d.layers = 0;
            o.devices.push_back(d);
        } else {
            std::fprintf(stderr, "qel: ignoring unknown option '%s'\n", a);
        }
    }
    return o.devices.empty() || validatePlan(o.devices);
}

void printRunCfg(const RunOpts& o) {
    if (!o.ctxSet && !o.kvSet && !o.systemSet && o.devices.empty()) return;
    std::string line = "[cfg]";
    char buf[64];
    if (o.ctxSet) {
        std::snprintf(buf, sizeof buf, " ctx=%zu", o.ctx);
        line += buf;
    }
    if (o.kvSet) line += " kv=" + o.kv;
    if (!o.devices.empty()) {
        line += " devices:";
        for (const RunOpts::DevSpec& d : o.devices) {
            std::snprintf(buf, sizeof buf, " %s%d=", d.kind == 'g' ? "gpu" : "cpu", d.index);
            line += buf;
            line += d.all ? "all" : std::to_string(d.layers);
        }
    }
    if (o.systemSet) {
        std::snprintf(buf, sizeof buf, " system=%zu chars", o.system.size());
        line += buf;
    }
    line += "\n";
    std::fputs(line.c_str(), stderr);
}

std::string makeCreateHint(const char* backend, const RunOpts& o) {
    std::string hint = backend ? backend : "";
    if (!o.ctxSet && !o.kvSet && o.devices.empty()) return hint;
    hint += ";";
    if (o.ctxSet) hint += "ctx=" + std::to_string(o.ctx) + ";";
    if (o.kvSet) hint += "kv=" + o.kv + ";";
    if (!o.devices.empty()) {
        hint += "plan=";
        for (size_t i = 0; i < o.devices.size(); ++i) {
            const RunOpts::DevSpec& d = o.devices[i];
            if (i) hint += ",";
            hint += d.kind;
            hint += std::to_string(d.index) + ":" + (d.all ? "all" : std::to_string(d.layers));
        }
        hint += ";";
    }
    return hint;
}

}  // namespace qel
