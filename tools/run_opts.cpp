/*
 * Turns the options of the model commands into one RunOpts and renders that record as a log line
 * and as the hint string for creating a runtime. parseFlags hands parseCommandLine a callback, so
 * each option is stored by apply as it is met and a later one overwrites an earlier one. Device
 * specs are only collected at that stage; validatePlan checks and completes the list once the
 * whole line has been parsed. The log line and the hint therefore need a RunOpts that parseFlags
 * has accepted, or they would show an incomplete plan.
 */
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

// Shared by both readers below, with different results: readTextFile refuses a longer file, while
// systemFromArg keeps the first 1 MiB of it.
constexpr size_t kTextFileLimit = 1 << 20;

// Reads a text file of at most kTextFileLimit bytes; false with the reason otherwise.
bool readTextFile(const char* path, std::string& text, std::string& why) {
    bool notRegular = false;
    FILE* f = qor::openRegularFile(path, nullptr, &notRegular);
    if (!f) {
        // For a directory the system's own error text is used; the fixed text covers the other
        // things that are not regular files.
        why = notRegular && errno != EISDIR ? "not a regular file" : std::strerror(errno);
        return false;
    }
    text.clear();
    char buf[8192];
    size_t n;
    // The test is <= so that a file of exactly 1048576 bytes gets one more read. That read finds
    // either the end or an extra byte, and the extra byte pushes the size over the limit checked
    // below.
    while (text.size() <= kTextFileLimit && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    // Saved before fclose, which may change errno.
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

// Accepts at most one spec for each kind and makes sure that one of them is 'all', adding it if
// needed. The list must not be empty, because devs[0] is read near the end.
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
    // A plan with 'all' is complete as typed, even when it names a single device.
    if (anyAll) return true;
    // Two fixed counts leave no side to take the remaining layers, so they are refused.
    if (n == 2) {
        std::fputs(
            "qel: give one side 'all' when assigning both cpu and gpu layers (e.g. -g 0 20 -cpu 0 "
            "all)\n",
            stderr);
        return false;
    }
    // A single fixed count gets the other kind as its remainder: g 0 with 20 layers is followed by
    // c 0 with 'all', and c 1 with 8 layers by g 1 with 'all'.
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

bool addDevice(const Given& g, RunOpts& o) {
    const char* a = g.spelling.c_str();
    RunOpts::DevSpec d;
    d.kind = g.id == Opt::GpuLayers ? 'g' : 'c';
    long long index = -1;
    // The index is checked as a long long, so a value above INT32_MAX is refused before the
    // narrowing below.
    if (!wholeNumber(g.values[0].c_str(), index) || index < 0 || index > INT32_MAX) {
        std::fprintf(stderr, "qel: %s needs a non-negative device index\n", a);
        return false;
    }
    d.index = int32_t(index);
    if (!parseLayersArg(g.values[1].c_str(), d.layers, d.all)) {
        std::fprintf(stderr, "qel: %s layer count must be a positive number or 'all'\n", a);
        return false;
    }
    if (d.all) d.layers = 0;
    o.devices.push_back(d);
    return true;
}

// Stores one option that the table's checks have passed.
bool apply(const Given& g, bool readFiles, RunOpts& o) {
    // The two lists grow together, because givenOption uses one position for both.
    o.given.push_back(g.spelling);
    o.givenIds.push_back(g.id);
    // Options without values get an empty string, so values[0] is not read out of range.
    const char* v = g.values.empty() ? "" : g.values[0].c_str();
    switch (g.id) {
        case Opt::Gpu:
            o.useCpu = false;
            o.useGpu = true;
            break;
        case Opt::Cpu:
            o.useCpu = true;
            o.useGpu = false;
            break;
        case Opt::ChatForm:
            o.chat = true;
            break;
        case Opt::ViaPlugin:
            o.viaPlugin = true;
            break;
        case Opt::Perf:
            o.perf = true;
            break;
        case Opt::Temp:
            // The results of the number conversions are not tested here or in the cases below;
            // they rely on the table's checks having run first.
            finiteNumber(v, o.temp);
            break;
        case Opt::TopK:
            o.topK = int32_t(std::atoll(v));
            break;
        case Opt::TopP:
            finiteNumber(v, o.topP);
            break;
        case Opt::Seed:
            parseSeed(v, o.seed);
            break;
        case Opt::MaxNew:
            o.maxNew = std::atoll(v);
            break;
        case Opt::Warmup:
            o.warmup = std::atoll(v);
            break;
        case Opt::Tokens:
            o.tokens = std::atoll(v);
            break;
        case Opt::Runs:
            o.runs = std::atoll(v);
            break;
        case Opt::Prefill:
            o.prefill = std::atoll(v);
            break;
        case Opt::Prompt:
            o.prompt = v;
            break;
        case Opt::PromptFile:
            // The prompt is read here, so that -p and -f follow the later-one-wins rule; a
            // command that does not take -f refuses it before any file is read.
            if (readFiles && !promptFromFile(v, o.prompt)) return false;
            o.promptFile = v;
            break;
        case Opt::Context:
            o.ctxSet = true;
            o.ctx = size_t(std::atoll(v));
            break;
        case Opt::Kv:
            o.kvSet = true;
            o.kv = v;
            break;
        case Opt::System:
            o.systemSet = true;
            o.system = readFiles ? systemFromArg(v) : v;
            break;
        case Opt::GpuLayers:
        case Opt::CpuLayers:
            return addDevice(g, o);
        default:
            break;
    }
    return true;
}

}  // namespace

// Only the spellings "all" and "ALL" match. In that case, and on failure, `layers` keeps its old
// value.
bool parseLayersArg(const char* text, int32_t& layers, bool& all) {
    all = false;
    if (!text || !*text) return false;
    if (!std::strcmp(text, "all") || !std::strcmp(text, "ALL")) {
        all = true;
        return true;
    }
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // Text left after the number fails, so "20x" is refused, and so is 0. The range check must
    // come before the cast.
    if (*end || v < 1 || v > INT32_MAX) return false;
    layers = int32_t(v);
    return true;
}

// Names match by exact case; an unknown one leaves `type` unchanged.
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

// Reads into a local string first, so a failed read leaves `prompt` as it was.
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

// The result points into o.given and is valid only until that list changes or is destroyed.
const char* givenOption(const RunOpts& o, const std::function<bool(const OptionRow&)>& pick) {
    for (size_t i = 0; i < o.givenIds.size(); ++i)
        if (pick(optionRow(o.givenIds[i]))) return o.given[i].c_str();
    return nullptr;
}

const char* givenOption(const RunOpts& o, std::initializer_list<Opt> ids) {
    // Copying an initializer_list does not copy its elements; that is enough here because the
    // lambda is used only during this call.
    return givenOption(o, [ids](const OptionRow& r) {
        return std::find(ids.begin(), ids.end(), r.id) != ids.end();
    });
}

bool parseFlags(int argc, char** argv, int start, RunOpts& o) {
    ParseRules rules;
    rules.maxPositional = 0;
    rules.alsoTakes = bit(Command::Chat) | bit(Command::Bench);
    // The command word tells which options may read files (all of them for another word).
    const CommandRow* cmd = start > 1 ? findCommand(Program::Qel, argv[1]) : nullptr;
    // The lambda captures `cmd` and `o` by reference, so it must run before this function returns.
    rules.onGiven = [&](const Given& g) { return apply(g, !cmd || takes(cmd->id, g.id), o); };
    ParsedLine line;
    if (!parseCommandLine(Command::Run, argc, argv, start, rules, line)) return false;
    o.help = line.help;
    // Help skips the plan check, so it is shown even beside an incomplete plan. The plan is
    // checked after parsing because 'all' must be the last spec of the full list.
    return o.help || o.devices.empty() || validatePlan(o.devices);
}

// Prints only what was set, to stderr, which keeps stdout free for other output. The devices
// include the spec validatePlan added: -g 0 20 shows as "gpu0=20 cpu0=all".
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
        // The size is printed in place of the text, which may be as long as a whole file.
        std::snprintf(buf, sizeof buf, " system=%zu chars", o.system.size());
        line += buf;
    }
    line += "\n";
    std::fputs(line.c_str(), stderr);
}

// With backend "x", context 4096, devices g 0 20 and 8 threads the result is
// "x;ctx=4096;plan=g0:20,c0:all;threads=8;". With nothing set it is the bare backend name without
// a semicolon, or empty for a null backend. Defaults are left out: ctx holds 8192 from the start
// but appears only when ctxSet is true.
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

// A result of 0 makes makeCreateHint leave out the threads field.
int runThreads() {
    return qor::threadCountOf(std::getenv("OMP_NUM_THREADS"));
}

}  // namespace qel
