// The simple trainer: counts the tokens of a training text with the model's own tokenizer and
// adds one log-probability bias per token ("trainer.output_bias", F32) to a copy of the model.
// No iteration and no randomness: the same model and text always give the same output.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "qel/plugin_api.h"
#include "qor/base/file_io.h"
#include "qor/container/qel2_writer.h"
#include "qor/container/qel_loader.h"
#include "qor/tokenizer/tokenizer.h"
#include "trainer_common.h"

namespace {

using qor::trainer::putText;

constexpr const char* kBiasTensor = "trainer.output_bias";

int simpleProbe(const char* modelPath, QELTrainerProbe* probe) {
    if (!modelPath || !probe) return QEL_INVALID_ARGUMENT;
    probe->confidence = 0;
    probe->kind = "simple";
    probe->reason = nullptr;
    qor::QELLoader in;
    if (!in.open(modelPath).ok()) {
        probe->reason = "cannot open as QEL v2";
    } else if (in.modelInfo().vocabSize == 0 || in.tokenizer().tokens.empty()) {
        probe->reason = "no tokenizer/vocab (simple trainer needs both)";
    } else {
        probe->confidence = 100;
        probe->reason = "QEL v2 with tokenizer + vocab";
    }
    return QEL_OK;
}

// ln((count + 1) / (N + V)) - ln(1 / V): the add-one smoothed frequency against the uniform one.
void computeBias(const std::vector<uint64_t>& counts, uint64_t n, std::vector<float>& bias) {
    const double v = double(counts.size()), den = double(n) + v;
    const double logUniform = std::log(1.0 / v);
    bias.resize(counts.size());
    for (size_t i = 0; i < counts.size(); ++i)
        bias[i] = float(std::log((double(counts[i]) + 1.0) / den) - logUniform);
}

int tuneImpl(const QELTuneContext& c) {
    auto fail = [&](const char* msg) {
        putText(c.error, c.error_size, msg);
        return QEL_ERROR;
    };
    // Every field read below lies inside the structure the host passes (64 bytes).
    if (c.struct_size < sizeof(QELTuneContext)) return fail("simple: bad context struct");

    qor::QELLoader in;
    const qor::Status opened = in.open(c.model_path);
    if (!opened.ok())
        return fail(
            ("simple: cannot open model " + std::string(c.model_path) + ": " + opened.message())
                .c_str());
    const size_t vocab = in.tokenizer().tokens.size();
    if (vocab == 0 || in.modelInfo().vocabSize == 0) return fail("simple: model has no tokenizer");

    bool notRegular = false;
    FILE* data = qor::openRegularFile(c.data_path, nullptr, &notRegular);
    if (!data)
        return fail(("simple: " + qor::cannotOpen("data file", c.data_path, notRegular)).c_str());
    qor::Tokenizer tok;
    if (qor::Status t = qor::trainer::loadTokenizer(in, tok); !t.ok()) {
        std::fclose(data);
        return fail((std::string("simple: tokenizer load failed: ") + t.message()).c_str());
    }

    std::vector<uint64_t> counts(vocab, 0);
    uint64_t total = 0;
    std::vector<int32_t> ids;
    bool encoded = true;
    const qor::trainer::LineRead read = qor::trainer::forEachLine(data, [&](const std::string& l) {
        if (!tok.encode(l, ids, false).ok()) return encoded = false;
        for (int32_t id : ids) {
            if (id < 0 || size_t(id) >= vocab) continue;
            ++counts[size_t(id)];
            ++total;
        }
        return true;
    });
    std::fclose(data);
    if (!encoded) return fail("simple: encode failed");
    if (read == qor::trainer::LineRead::ReadError) return fail("simple: cannot read data file");
    if (total == 0) return fail("simple: data.txt produced no tokens");

    qor::QEL2Writer w;
    qor::trainer::startFrom(in, w);
    // A model tuned before keeps one bias and one set of entries: the new ones.
    if (!qor::trainer::copyMeta(in, w, {"trainer", "trainer.token_count"}))
        return fail("simple: meta copy failed");
    uint64_t written = 0;
    for (size_t i = 0; i < in.tensorCount(); ++i) {
        const qor::TensorView& t = *in.tensorView(i);
        if (t.name == kBiasTensor) continue;
        if (!w.addTensorFromMem(t.data, t.name.c_str(), uint16_t(t.dtype), t.shape, t.ndim, t.size)
                 .ok())
            return fail("simple: tensor copy failed");
        ++written;
    }

    std::vector<float> bias;
    computeBias(counts, total, bias);
    const uint64_t shape[1] = {vocab};
    if (!w.addTensorFromMem(bias.data(), kBiasTensor, uint16_t(qor::DType::F32), shape, 1,
                            4ull * vocab)
             .ok())
        return fail("simple: bias write failed");
    ++written;
    if (!w.addMetaStr("trainer", "simple-v1").ok() ||
        !w.addMetaU64("trainer.token_count", total).ok())
        return fail("simple: meta failed");

    switch (qor::trainer::commitOutput(w, c.out_path)) {
        case qor::trainer::Commit::WriteFailed:
            return fail("simple: write failed");
        case qor::trainer::Commit::RenameFailed:
            return fail("simple: atomic rename failed");
        case qor::trainer::Commit::Ok:
            break;
    }
    if (c.out_tensors) *c.out_tensors = written;
    return QEL_OK;
}

int simpleTune(QELTuneContext* ctx) {
    if (!ctx || !ctx->model_path || !ctx->data_path || !ctx->out_path) return QEL_INVALID_ARGUMENT;
    return tuneImpl(*ctx);
}

const QELPluginDescriptor kDescriptor = {
    1, 1, "trainer_simple", "Real Simple Trainer plugin (S23-3)", nullptr, 0,
};

const QELTrainerDescriptor kDesc = {
    1, 48,          "simple",   "Simple deterministic trainer (token-prior bias, simple-v1)",
    1, simpleProbe, simpleTune,
};

}  // namespace

extern "C" {

QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI* /*host*/) {
    return &kDescriptor;
}

QEL_EXPORT const QELTrainerDescriptor* qel_plugin_trainers(uint32_t* count) {
    if (count) *count = 1;
    return &kDesc;
}

}  // extern "C"
