// Options shared by the model commands (chat, run, bench), their parser and the create hint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "options.h"
#include "qor/base/sampling_defaults.h"

namespace qel {

struct RunOpts {
    struct DevSpec {
        char kind = 'g';  // 'g' GPU, 'c' CPU
        int32_t index = 0;
        int32_t layers = 0;
        bool all = false;
    };

    std::string model;
    std::string prompt;
    std::string promptFile;
    bool chat = false;
    bool useCpu = false;  // --cpu: a runtime that runs on the processor
    bool useGpu = false;  // --gpu: a runtime that runs on a GPU, a software device included
    float temp = qor::kDefaultTemperature;
    int32_t topK = qor::kDefaultTopK;
    float topP = qor::kDefaultTopP;
    uint64_t seed = qor::kDefaultSeed;
    int64_t maxNew = qor::kDefaultMaxTokens;
    int64_t warmup = qor::kDefaultBenchWarmup;
    int64_t tokens = qor::kDefaultBenchTokens;
    int64_t runs = 1;
    int64_t prefill = 0;
    bool perf = false;
    bool viaPlugin = false;
    bool ctxSet = false;
    size_t ctx = 8192;
    bool kvSet = false;
    std::string kv = "f16";
    bool systemSet = false;
    std::string system;
    std::vector<DevSpec> devices;
    std::vector<std::string> given;  // the options as typed (without any "=value"), in order
    std::vector<Opt> givenIds;       // their rows, in the same order
    bool help = false;               // -h or --help: the command prints its help
};

// The first option the command line gave (as typed) whose row is one of `ids`, or null.
const char* givenOption(const RunOpts& opts, std::initializer_list<Opt> ids);
// The first option given whose row `pick` chooses, or null.
const char* givenOption(const RunOpts& opts, const std::function<bool(const OptionRow&)>& pick);

// Parses argv[start..argc-1] into opts with the rows of the model commands; prints the first
// error and returns false. An option that takes one value also takes it as "--name=value"; an
// unknown option is an error. What fits which command is checked when the command runs.
bool parseFlags(int argc, char** argv, int start, RunOpts& opts);
bool parseLayersArg(const char* text, int32_t& layers, bool& all);
bool kvNameToType(const std::string& name, int32_t& type);
// The option's value as a file's content (up to 1 MiB, trailing line ends removed), or the
// value itself when no such file opens.
std::string systemFromArg(const char* arg);
// The content of a prompt file (up to 1 MiB, trailing line ends removed) into `prompt`; prints
// the reason and returns false when the file cannot be read.
bool promptFromFile(const char* path, std::string& prompt);
void printRunCfg(const RunOpts& opts);
// The hint a runtime's create takes; `threads` > 0 hands it that thread count.
std::string makeCreateHint(const char* backend, const RunOpts& opts, int threads = 0);
// The thread count the runtimes get: OMP_NUM_THREADS when it names one, else 0 (the runtime's
// default, one per hardware thread).
int runThreads();

}  // namespace qel
