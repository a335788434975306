#include "run_opts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor/base/file_io.h"
#include "qor/base/text.h"

namespace qel {

namespace {

constexpr size_t kTextFileLimit = 1 << 20;

// The whole text is one decimal integer (an optional sign, then digits) that fits.
bool wholeNumber(const char* s, long long& out) {
    if (!*s || !(std::isdigit(static_cast<unsigned char>(*s)) || *s == '-' || *s == '+'))
        return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s, &end, 10);
    if (end == s || *end || errno == ERANGE) return false;
    out = v;
    return true;
}

// A count option: a whole number from `lo` to the largest 32-bit value.
bool countArg(const char* opt, const char* v, long long lo, int64_t& out) {
    long long n = 0;
    if (!wholeNumber(v, n) || n < lo || n > INT32_MAX) {
        std::fprintf(stderr, "qel: %s needs a whole number from %lld to %d (got '%s')\n", opt, lo,
                     INT32_MAX, v);
        return false;
    }
    out = int64_t(n);
    return true;
}

// The whole text is one finite decimal number.
bool finiteNumber(const char* s, float& out) {
    if (!*s || std::isspace(static_cast<unsigned char>(*s))) return false;
    errno = 0;
    char* end = nullptr;
    const float v = std::strtof(s, &end);
    if (end == s || *end || errno == ERANGE || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// A seed: unsigned decimal; a leading minus wraps modulo 2^64.
bool seedArg(const char* opt, const char* v, uint64_t& out) {
    const char* digits = *v == '-' ? v + 1 : v;
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (!std::isdigit(static_cast<unsigned char>(*digits)) || *end || errno == ERANGE) {
        std::fprintf(stderr, "qel: %s needs a whole number from 0 to %llu (got '%s')\n", opt,
                     ULLONG_MAX, v);
        return false;
    }
    out = n;
    return true;
}

// Reads a text file of at most kTextFileLimit bytes; false with the reason otherwise.
bool readTextFile(const char* path, std::string& text, std::string& why) {
    bool notRegular = false;
    FILE* f = qor::openRegularFile(path, nullptr, &notRegular);
    if (!f) {
        why = notRegular && errno != EISDIR ? "not a regular file" : std::strerror(errno);
        return false;
    }
    text.clear();
    char buf[8192];
    size_t n;
    while (text.size() <= kTextFileLimit && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) {
        why = std::strerror(err);
        return false;
    }
    if (text.size() > kTextFileLimit) {
        why = "larger than 1 MiB";
        return false;
    }
    return true;
}

void trimLineEnds(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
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
    FILE* f = qor::openRegularFile(arg);
    if (!f) return arg;
    std::string text;
    char buf[8192];
    size_t n;
    while (text.size() < kTextFileLimit && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, std::min(n, kTextFileLimit - text.size()));
    std::fclose(f);
    trimLineEnds(text);
    return text;
}

bool promptFromFile(const char* path, std::string& prompt) {
    std::string text, why;
    if (!readTextFile(path, text, why)) {
        std::fprintf(stderr, "qel: cannot read prompt file '%s': %s\n", path, why.c_str());
        return false;
    }
    trimLineEnds(text);
    prompt = std::move(text);
    return true;
}

const char* givenOption(const RunOpts& o, std::initializer_list<const char*> names) {
    for (const std::string& g : o.given)
        for (const char* n : names)
            if (g == n) return n;
    return nullptr;
}

bool parseFlags(int argc, char** argv, int start, RunOpts& o) {
    static const std::initializer_list<const char*> kFlags = {"--gpu", "--cpu", "--chat",
                                                              "--via-plugin", "--perf"};
    static const std::initializer_list<const char*> kOneValue = {
        "--temp",   "--top-k",  "--top-p",  "--seed",    "--max-new", "-n",
        "--warmup", "--tokens", "--runs",   "--prefill", "-p",        "--prompt",
        "-f",       "-c",       "-context", "--context", "-kv",       "-v",
        "--kv",     "-s",       "-system",  "--system"};
    static const std::initializer_list<const char*> kTwoValues = {"-g", "-gpu", "-cpu"};
    for (int i = start; i < argc; ++i) {
        // "--name=value" is "--name value" for an option that takes one value.
        std::string name = argv[i];
        const char* inlineValue = nullptr;
        const size_t eq = name.find('=');
        if (name.size() > 1 && name[0] == '-' && eq != std::string::npos) {
            inlineValue = argv[i] + eq + 1;
            name.resize(eq);
        }
        const char* a = name.c_str();
        if (!is(a, kFlags) && !is(a, kOneValue) && !is(a, kTwoValues)) {
            std::fprintf(stderr, "qel: unknown option '%s'\n", argv[i]);
            return false;
        }
        if (inlineValue && !is(a, kOneValue)) {
            if (is(a, kFlags))
                std::fprintf(stderr, "qel: %s takes no value (got '%s')\n", a, argv[i]);
            else
                std::fprintf(stderr, "qel: %s takes two values: %s ID LAYERS (got '%s')\n", a, a,
                             argv[i]);
            return false;
        }
        o.given.push_back(name);
        const bool hasValue = inlineValue || i + 1 < argc;
        auto value = [&]() { return inlineValue ? inlineValue : argv[++i]; };
        if (is(a, {"--gpu"})) {
            o.useCpu = false;
            o.useGpu = true;
        } else if (is(a, {"--cpu"})) {
            o.useCpu = true;
            o.useGpu = false;
        } else if (is(a, {"--chat"})) {
            o.chat = true;
        } else if (is(a, {"--via-plugin"})) {
            o.viaPlugin = true;
        } else if (is(a, {"--perf"})) {
            o.perf = true;
        } else if (is(a, kOneValue)) {
            if (!hasValue) return missing(a);
            const char* v = value();
            if (is(a, {"--temp"})) {
                float t = 0;
                if (!finiteNumber(v, t) || t < 0) {
                    std::fprintf(stderr,
                                 "qel: %s needs a number of at least 0, such as 0.7 (got '%s')\n",
                                 a, v);
                    return false;
                }
                o.temp = t;
            } else if (is(a, {"--top-k"})) {
                int64_t k = 0;
                if (!countArg(a, v, 1, k)) return false;
                o.topK = int32_t(k);
            } else if (is(a, {"--top-p"})) {
                float p = 0;
                if (!finiteNumber(v, p) || p <= 0 || p > 1) {
                    std::fprintf(stderr,
                                 "qel: %s needs a number above 0 and at most 1, such as 0.9 (got "
                                 "'%s')\n",
                                 a, v);
                    return false;
                }
                o.topP = p;
            } else if (is(a, {"--seed"})) {
                if (!seedArg(a, v, o.seed)) return false;
            } else if (is(a, {"--max-new", "-n"})) {
                if (!countArg(a, v, 1, o.maxNew)) return false;
            } else if (is(a, {"--warmup"})) {
                if (!countArg(a, v, 0, o.warmup)) return false;
            } else if (is(a, {"--tokens"})) {
                if (!countArg(a, v, 1, o.tokens)) return false;
            } else if (is(a, {"--runs"})) {
                if (!countArg(a, v, 0, o.runs)) return false;
            } else if (is(a, {"--prefill"})) {
                if (!countArg(a, v, 0, o.prefill)) return false;
            } else if (is(a, {"-p", "--prompt"})) {
                o.prompt = v;
            } else if (is(a, {"-f"})) {
                // The prompt is read here, so that -p and -f follow the later-one-wins rule.
                if (!promptFromFile(v, o.prompt)) return false;
                o.promptFile = v;
            } else if (is(a, {"-c", "-context", "--context"})) {
                long long n = 0;
                if (!wholeNumber(v, n) || n < 1 || n > INT32_MAX) {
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
        } else {
            if (i + 2 >= argc) return missing(a);
            const char* id = argv[++i];
            const char* layers = argv[++i];
            const bool gpu = a[1] == 'g';
            RunOpts::DevSpec d;
            d.kind = gpu ? 'g' : 'c';
            long long index = -1;
            if (!wholeNumber(id, index) || index < 0 || index > INT32_MAX) {
                std::fprintf(stderr, "qel: %s needs a non-negative device index\n", a);
                return false;
            }
            d.index = int32_t(index);
            if (!parseLayersArg(layers, d.layers, d.all)) {
                std::fprintf(stderr, "qel: %s layer count must be a positive number or 'all'\n", a);
                return false;
            }
            if (d.all) d.layers = 0;
            o.devices.push_back(d);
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

std::string makeCreateHint(const char* backend, const RunOpts& o, int threads) {
    std::string hint = backend ? backend : "";
    if (!o.ctxSet && !o.kvSet && o.devices.empty() && threads <= 0) return hint;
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
    if (threads > 0) hint += "threads=" + std::to_string(threads) + ";";
    return hint;
}

int runThreads() {
    return qor::threadCountOf(std::getenv("OMP_NUM_THREADS"));
}

}  // namespace qel
