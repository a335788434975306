// The LoRA tuning trainer plug-in "tune_vulkan": its descriptors, the host's tune callback and
// the exported job entry tvk_tune_entry (model, backend choice, data, epochs, merged output).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../common/caller_text.h"
#include "qel/plugin_api.h"
#include "qor/container/qel_loader.h"
#include "qor/tokenizer/tokenizer.h"
#include "ref_llama_train.h"
#include "vk_gemm.h"

namespace {

using tune_vulkan::Lin;
using tune_vulkan::Model;

// Longer training sequences are cut to their first 48 token ids; shorter ones keep their length.
constexpr size_t kMaxTrainTokens = 48;
// Every field of QELTuneContext is read, force_cpu last.
constexpr uint32_t kMinContextSize = sizeof(QELTuneContext);
// The fields up to error_size: enough to report a refused context.
constexpr uint32_t kErrorFieldsSize = offsetof(QELTuneContext, error_size) + sizeof(uint64_t);

// Plain gradient descent: with p = 1.0, g = 0.5 and lr = 0.01 the new value is 0.995. The gradient
// must be at least as long as p, since p alone sets the loop bound.
void sgdStep(std::vector<float>& p, const std::vector<float>& g, double lr) {
    for (size_t i = 0; i < p.size(); ++i) p[i] = p[i] - float(double(g[i]) * lr);
}

// One Adam update. m and v carry the running averages from step to step, so they must belong to
// this p alone. c1 and c2 undo the bias of averages that start at zero. On step 1 with g = 0.5, m
// becomes 0.05 and v 0.00025; divided by c1 = 0.1 and c2 = 0.001 they give 0.5 and 0.25, so p
// moves by about lr.
void adamStep(std::vector<float>& p, const std::vector<float>& g, std::vector<float>& m,
              std::vector<float>& v, double lr, double c1, double c2) {
    // These decay rates must match the 0.9 and 0.999 that tuneJob raises to the step count for c1
    // and c2.
    const double b1 = 0.9, b2 = 0.999, eps = 1e-8;
    for (size_t i = 0; i < p.size(); ++i) {
        const double gi = g[i];
        m[i] = float(b1 * double(m[i]) + (1.0 - b1) * gi);
        v[i] = float(b2 * double(v[i]) + (gi * (1.0 - b2)) * gi);
        // eps keeps the divisor above zero: a weight whose gradients have all been zero has m = v
        // = 0 and stays where it is.
        p[i] = p[i] - float(lr * (double(m[i]) / c1) / (std::sqrt(double(v[i]) / c2) + eps));
    }
}

// Returns 0, or -1 with a message in err. The three result pointers are written only on success,
// after the merged file is out. Exceptions pass through, so callers go by way of tuneEntryGuarded.
int tuneJob(const char* modelPath, const char* dataPath, const char* outPath, int epochs, double lr,
            const char* optimizer, int forceCpu, char* err, int errSize, uint64_t* outTensors,
            double* firstLoss, double* lastLoss) {
    if (!modelPath || !dataPath || !outPath) {
        // A negative errSize is turned into 0 first; cast directly to uint64_t it would become a
        // huge buffer size.
        qel_plugin::putText(err, errSize > 0 ? uint64_t(errSize) : 0,
                            "tune_vulkan: missing model, data or output path");
        return -1;
    }
    qor::QELLoader loader;
    const qor::Status opened = loader.open(modelPath);
    if (!opened.ok()) {
        qel_plugin::putText(
            err, errSize > 0 ? uint64_t(errSize) : 0,
            "cannot open model " + std::string(modelPath) + ": " + opened.message());
        return -1;
    }
    Model model;
    if (!tune_vulkan::loadModel(loader, model)) {
        qel_plugin::putText(err, errSize > 0 ? uint64_t(errSize) : 0,
                            "loadModel failed (llama-family model expected)");
        return -1;
    }

    // The model keeps a plain pointer to this object, so it has to stay alive until training and
    // the merged write are done. It stays null when the CPU is chosen.
    std::unique_ptr<tune_vulkan::VkGemm> gemm;
    bool cpu = forceCpu != 0;
    if (!cpu) {
        // The variable is looked at only when the caller did not force the CPU. Its first
        // character decides: "0" selects the CPU, while an unset or empty value leaves the GPU in
        // play.
        const char* env = std::getenv("QEL_TUNE_GPU");
        cpu = env && env[0] == '0';
    }
    if (!cpu) {
        gemm = std::make_unique<tune_vulkan::VkGemm>();
        // A device that cannot be opened is not an error; the job goes on with the CPU.
        if (!gemm->init(~uint64_t(0))) {
            gemm.reset();
        } else {
            model.gemm = gemm.get();
            model.useGpu = true;
            std::fprintf(stderr, "tune backend: Vulkan (%s)\n", gemm->deviceName());
            if (!tune_vulkan::uploadWeights(model, *gemm)) {
                model.useGpu = false;
                std::fputs("tune backend: VRAM weight upload failed - falling back to CPU\n",
                           stderr);
            }
        }
    }

    tune_vulkan::TrainData data;
    std::string error;
    if (!tune_vulkan::readTrainData(loader.tokenizer(), qor::readTokenizerModel(loader), dataPath,
                                    data, error) ||
        !tune_vulkan::checkTokenIds(data, model, error)) {
        qel_plugin::putText(err, errSize > 0 ? uint64_t(errSize) : 0, error);
        return -1;
    }
    std::vector<std::vector<int32_t>> copies;
    copies.reserve(data.seqs.size());
    // The ids are copied in shortened form: a sequence of 60 becomes 48 and one of 10 stays at 10.
    // The full data is then dropped before training starts.
    for (const auto& s : data.seqs)
        copies.emplace_back(s.begin(), s.begin() + std::min(s.size(), kMaxTrainTokens));
    data = tune_vulkan::TrainData();
    // The match is exact and case-sensitive; a null or different name means plain gradient
    // descent.
    const bool adam = optimizer && std::strcmp(optimizer, "adam") == 0;
    const bool timed = std::getenv("QEL_TUNE_TIME") != nullptr;

    double first = 0.0, last = 0.0;
    // Counts updates over the whole job and is not reset per epoch, because the Adam corrections
    // depend on how many updates the averages have seen.
    uint64_t step = 0;
    bool fallbackSaid = false;
    // A zero or negative count skips training but still writes the output, with both losses
    // reported as 0.
    const int runEpochs = epochs > 0 ? epochs : 0;
    for (int e = 0; e < runEpochs; ++e) {
        const auto start = std::chrono::steady_clock::now();
        double sum = 0.0;
        for (const auto& ids : copies) {
            const float loss = tune_vulkan::stepLossAndGrads(model, ids, fallbackSaid);
            // Counted before the corrections are computed: at step 0 both would be 0 and adamStep
            // would divide by them. At step 2, c1 is 1 - 0.81 = 0.19.
            ++step;
            const double c1 = 1.0 - std::pow(0.9, double(step));
            const double c2 = 1.0 - std::pow(0.999, double(step));
            // The weights change after every sequence, not once per epoch. Both factors of a layer
            // use gradients taken before either was changed.
            tune_vulkan::forEachLin(model, [&](Lin& lin) {
                if (adam) {
                    adamStep(lin.loraB, lin.gradB, lin.mB, lin.vB, lr, c1, c2);
                    adamStep(lin.loraA, lin.gradA, lin.mA, lin.vA, lr, c1, c2);
                } else {
                    sgdStep(lin.loraB, lin.gradB, lr);
                    sgdStep(lin.loraA, lin.gradA, lr);
                }
            });
            // This loss was measured before the update above, so the first epoch's average
            // includes the untrained starting point.
            sum += loss;
        }
        if (timed) {
            const double ms = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()) /
                              1e6;
            // The label shows useGpu as it stands at the end of the epoch.
            std::fprintf(stderr, "tune epoch %d: %.1f ms (%s)\n", e + 1, ms,
                         model.useGpu ? "vulkan" : "cpu");
        }
        // Each sequence weighs the same, whatever its length. With a single epoch the first and
        // last loss are equal.
        const double avg = sum / double(copies.size());
        if (e == 0) first = avg;
        last = avg;
    }

    uint64_t tensors = 0;
    if (!tune_vulkan::writeMerged(loader, model, outPath, uint32_t(runEpochs), error, tensors)) {
        qel_plugin::putText(err, errSize > 0 ? uint64_t(errSize) : 0,
                            "merge write failed: " + error);
        return -1;
    }
    if (outTensors) *outTensors = tensors;
    if (firstLoss) *firstLoss = first;
    if (lastLoss) *lastLoss = last;
    return 0;
}

// The path is not examined: each file gets the same answer, with confidence 0.
int vkProbe(const char*, QELTrainerProbe* probe) {
    if (probe) {
        probe->confidence = 0;
        probe->kind = "vk-lora";
        probe->reason = "multi-layer LoRA (q/k/v/o+ffn, rank 8, Adam, BF16 merge)";
    }
    return QEL_OK;
}

int tuneEntryGuarded(const char* modelPath, const char* dataPath, const char* outPath, int epochs,
                     double lr, const char* optimizer, int forceCpu, char* err, int errSize,
                     uint64_t* outTensors, double* firstLoss, double* lastLoss);

// The host's route into the job, with fixed settings: 3 epochs, rate 0.01 and plain gradient
// descent. The losses are not passed on.
int vkTune(QELTuneContext* ctx) {
    if (!ctx) return QEL_ERROR;
    std::string msg;
    // The size comes before the path checks, since a shorter struct may end before the fields they
    // read.
    if (ctx->struct_size < kMinContextSize) {
        msg = "tune_vulkan: bad context struct";
    } else if (!ctx->model_path || !ctx->data_path || !ctx->out_path) {
        msg = "tune_vulkan: bad context";
    } else {
        char err[512] = {};
        uint64_t tensors = 0;
        double first = 0.0, last = 0.0;
        const int rc = tuneEntryGuarded(ctx->model_path, ctx->data_path, ctx->out_path, 3, 0.01,
                                        "sgd", int(ctx->force_cpu & 1u), err, int(sizeof err),
                                        &tensors, &first, &last);
        if (rc == 0) {
            if (ctx->out_tensors) *ctx->out_tensors = tensors;
            return QEL_OK;
        }
        // err starts zero-filled, so an empty first byte means the job left no message and the
        // general one is used.
        msg = err[0] ? err : "tune_vulkan: tune failed";
    }
    // A context too short to hold the error fields gets no text.
    if (ctx->struct_size >= kErrorFieldsSize) qel_plugin::putText(ctx->error, ctx->error_size, msg);
    return QEL_ERROR;
}

const QELPluginDescriptor kPlugin = {
    1,                                                     // abi_version
    1,                                                     // plugin_version
    "tune_vulkan",                                         // name
    "tune_vulkan v1.1.1 - Vulkan LoRA fine-tune trainer",  // description
    nullptr,                                               // commands
    0,                                                     // command_count
};

const QELTrainerDescriptor kDescriptor = {
    1,              // abi_version
    48,             // struct_size
    "tune_vulkan",  // id
    "tune_vulkan v1.1.1 - Vulkan LoRA fine-tune trainer (GPU-batched fwd/bwd projections on "
    "Vulkan, text or token-id data)",
    2,  // capabilities
    vkProbe,
    vkTune,
};

int tuneEntryGuarded(const char* modelPath, const char* dataPath, const char* outPath, int epochs,
                     double lr, const char* optimizer, int forceCpu, char* err, int errSize,
                     uint64_t* outTensors, double* firstLoss, double* lastLoss) {
    // Nothing is thrown across the interface.
    try {
        return tuneJob(modelPath, dataPath, outPath, epochs, lr, optimizer, forceCpu, err, errSize,
                       outTensors, firstLoss, lastLoss);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler has to come first to be reached.
        qel_plugin::putText(err, errSize > 0 ? uint64_t(errSize) : 0, "tune_vulkan: out of memory");
    } catch (const std::exception& e) {
        qel_plugin::putText(err, errSize > 0 ? uint64_t(errSize) : 0,
                            std::string("tune_vulkan: ") + e.what());
    }
    return -1;
}

}  // namespace

// The descriptor is a static object: the caller must not free it.
extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    return &kPlugin;
}

extern "C" QEL_EXPORT const QELTrainerDescriptor* qel_plugin_trainers(uint32_t* count) {
    if (count) *count = 1;
    return &kDescriptor;
}

// Unlike vkTune, this entry lets the caller choose epochs, rate and optimizer, and it returns 0 or
// -1 rather than the QEL codes.
extern "C" QEL_EXPORT int tvk_tune_entry(const char* modelPath, const char* dataPath,
                                         const char* outPath, int epochs, double learningRate,
                                         const char* optimizer, int forceCpu, char* error,
                                         int errorSize, uint64_t* tensorCount, double* firstLoss,
                                         double* lastLoss) {
    return tuneEntryGuarded(modelPath, dataPath, outPath, epochs, learningRate, optimizer, forceCpu,
                            error, errorSize, tensorCount, firstLoss, lastLoss);
}
