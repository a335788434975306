// Options shared by the model commands (chat, run, bench), their parser and the create hint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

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
    float temp = 0.8f;
    int32_t topK = 40;
    float topP = 0.95f;
    uint64_t seed = 42;
    int64_t maxNew = 256;
    int64_t warmup = 10;
    int64_t tokens = 100;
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
};

// The first of `names` that the command line gave, or null.
const char* givenOption(const RunOpts& opts, std::initializer_list<const char*> names);

// Parses argv[start..argc-1] into opts; prints the first error and returns false. An option
// that takes one value also takes it as "--name=value"; an unknown option is an error.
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
