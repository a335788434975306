// Runtime classes of the Llama family: configuration from the container metadata, the load
// sequence and the token-level operations.
#include "qor/llama/llama_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qor/container/arch_table.h"
#include "qor/kernels/rope_scaling.h"

namespace qor {

LlamaRuntimeBase::LlamaRuntimeBase() : rng_(42) {}

uint64_t LlamaRuntimeBase::metaU(const QELLoader& loader, const char* key, const char* fallbackKey,
                                 uint64_t def) const {
    uint32_t u32;
    if (key && loader.getMetaU32(key, u32)) return u32;
    uint64_t u64;
    if (fallbackKey && loader.getMetaU64(fallbackKey, u64)) return u64;
    return def;
}

float LlamaRuntimeBase::metaF(const QELLoader& loader, const char* key, const char* fallbackKey,
                              float def) const {
    float f;
    if (key && loader.getMetaF32(key, f)) return f;
    if (fallbackKey && loader.getMetaF32(fallbackKey, f)) return f;
    return def;
}

namespace {

// The metadata keys "<prefix>.<suffix>" of every family the Llama runtime runs, in table order.
std::vector<std::string> familyKeys(const char* suffix) {
    size_t n = 0;
    const ArchRow* rows = archRows(n);
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i)
        if (rows[i].runtime == ArchRuntime::Llama)
            keys.push_back(std::string(rows[i].metaPrefix) + "." + suffix);
    return keys;
}

// The first family key with a non-zero value, else the shared key, else the default. Every
// family's own key is consulted before the shared one.
uint64_t chainU(const QELLoader& l, const char* suffix, const char* shared, uint64_t def) {
    uint32_t u32;
    for (const std::string& k : familyKeys(suffix))
        if (l.getMetaU32(k.c_str(), u32) && u32 != 0) return u32;
    uint64_t u64;
    if (l.getMetaU64(shared, u64) && u64 != 0) return u64;
    return def;
}

float chainF(const QELLoader& l, const char* suffix, const char* shared, bool& familyKeySeen) {
    familyKeySeen = false;
    float f;
    for (const std::string& k : familyKeys(suffix)) {
        if (l.getMetaF32(k.c_str(), f)) {
            familyKeySeen = true;
            if (f > 0) return f;
        }
    }
    if (l.getMetaF32(shared, f) && f > 0) return f;
    return 0.0f;
}

}  // namespace

Status LlamaRuntimeBase::parseConfig(QELLoader& loader) {
    std::string stated;
    row_ = archOf(loader, &stated);
    if (row_ && row_->runtime != ArchRuntime::Llama)
        return Status::unsupported(
            ("runtime: architecture '" + stated + "' is not a Llama-family model").c_str());
    LlamaConfig& c = cfg_;
    c.layers = chainU(loader, "block_count", "model.num_layers", 0);
    c.hidden = chainU(loader, "embedding_length", "model.hidden_size", 0);
    c.heads = chainU(loader, "attention.head_count", "model.num_heads", 0);
    c.kvHeads = chainU(loader, "attention.head_count_kv", "model.num_kv_heads", c.heads);
    c.ffn = chainU(loader, "feed_forward_length", "model.intermediate_size", 0);
    // Context: a family value of exactly 4096 may be the converter's default, so the other
    // families' keys and then the shared key still get their say.
    uint64_t ctx = 0;
    uint32_t u32 = 0;
    for (const std::string& k : familyKeys("context_length")) {
        if (!loader.getMetaU32(k.c_str(), u32) || u32 == 0) continue;
        if (ctx == 0 || u32 != 4096) ctx = u32;
        if (ctx != 4096) break;
    }
    if (ctx == 0 || ctx == 4096) {
        uint64_t shared;
        if (loader.getMetaU64("model.context_length", shared) && shared != 0) ctx = shared;
    }
    c.ctx = ctx ? ctx : 4096;
    c.slidingWindow = chainU(loader, "attention.sliding_window", "model.swa_window", 0);
    bool seen = false;
    c.ropeTheta = chainF(loader, "rope.freq_base", "model.rope_theta", seen);
    if (c.ropeTheta <= 0) c.ropeTheta = 10000.0f;
    c.rmsEps = chainF(loader, "attention.layer_norm_rms_epsilon", "model.rms_norm_eps", seen);
    // A stored epsilon of zero asks for the smaller of the two customary defaults.
    if (c.rmsEps <= 0) c.rmsEps = seen ? 1e-6f : 1e-5f;

    c.vocab = loader.modelInfo().vocabSize;
    if (c.vocab == 0) c.vocab = metaU(loader, "model.vocab_size", "model.vocab_size", 0);

    if (const char* env = std::getenv("QOR_KV_TOKENS")) {
        const int32_t v = int32_t(std::strtol(env, nullptr, 10));
        if (v > 0) c.ctx = uint64_t(v);
    }
    applyFamilyDefaults();
    if (!c.layers || !c.hidden || !c.heads || !c.kvHeads || !c.ffn || !c.vocab)
        return Status::invalidFormat(
            "runtime: incomplete model config in META (need layer/hidden/head/ffn/vocab dims)");
    return Status::success();
}

Status LlamaRuntimeBase::bindRopeScaling(QELLoader& loader) {
    ops::RopeScalingParams p;
    std::string why;
    if (!ops::readRopeScaling(loader, p, &why))
        return Status::unsupported(("runtime: " + why).c_str());
    const float* given = nullptr;
    size_t count = 0;
    if (p.kind == ops::RopeScalingParams::Kind::Factors) {
        const TensorView* t = loader.findTensor(ops::kRopeFactorsTensor);
        if (!t) return Status::invalidFormat("runtime: rotary factors need rope_freqs.weight");
        if (!ops::checkRopeFactors(t->dtype == DType::F32, t->size / sizeof(float), 0, nullptr,
                                   why))
            return Status::invalidFormat(("runtime: " + why).c_str());
        given = static_cast<const float*>(t->data);
        count = size_t(t->size / sizeof(float));
    }
    if (!ops::ropeScalingFor(p, size_t(cfg_.headDim), cfg_.ropeTheta, given, count,
                             cfg_.ropeScaling, &why))
        return Status::invalidFormat(("runtime: " + why).c_str());
    return Status::success();
}

uint64_t LlamaRuntimeBase::kvBytesPerToken() const {
    // Keys and values of every layer, 32-bit floats (the cache mode of loadCtx).
    return 2 * sizeof(float) * cfg_.layers * cfg_.kvHeads * cfg_.headDim;
}

namespace {

std::string sizeText(double bytes) {
    char buf[32];
    if (bytes >= double(1ull << 30))
        std::snprintf(buf, sizeof buf, "%.1f GiB", bytes / double(1ull << 30));
    else if (bytes >= double(1ull << 20))
        std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / double(1ull << 20));
    else
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
    return buf;
}

}  // namespace

Status LlamaRuntimeBase::loadCtx(QELLoader& loader, uint64_t maxCtx, uint64_t ctxOverride,
                                 KvBudget* budget) {
    cfg_ = LlamaConfig();
    modelCtx_ = 0;
    if (budget) budget->exceeded = false;
    Status st = parseConfig(loader);
    if (!st.ok()) return st;
    modelCtx_ = cfg_.ctx;
    if (ctxOverride > 0) cfg_.ctx = ctxOverride;
    if (maxCtx > 0 && maxCtx < cfg_.ctx) cfg_.ctx = maxCtx;
    st = bindWeights(loader);
    if (!st.ok()) return st;
    st = bindRopeScaling(loader);
    if (!st.ok()) return st;
    // The cache is written in full when it is set up: one that does not fit in memory must be
    // refused here, or the system ends the process while it is filled.
    const uint64_t perToken = kvBytesPerToken();
    if (budget && budget->bytes > 0 && perToken > 0 && cfg_.ctx > budget->bytes / perToken) {
        const uint64_t fit = budget->bytes / perToken;
        if (!budget->shrink || fit == 0) {
            budget->exceeded = true;
            const std::string msg = "runtime: a context of " + std::to_string(cfg_.ctx) +
                                    " tokens needs " +
                                    sizeText(double(cfg_.ctx) * double(perToken)) +
                                    " for its key/value cache, but only " +
                                    sizeText(double(budget->bytes)) + " of memory is free for it";
            return Status::unsupported(msg.c_str());
        }
        cfg_.ctx = fit >= 256 ? fit / 256 * 256 : fit;
    }
    st = decoder_.init(cfg_, weights_, KVCacheMode::F32);
    if (!st.ok()) return st;
    logits_.assign(cfg_.vocab, 0.0f);
    pos_ = 0;
    history_.clear();
    return Status::success();
}

Status LlamaRuntimeBase::prefill(const std::vector<int>& tokens) {
    // The tokens before the first one the decoder refuses go through the layers in batches;
    // from that one on, token by token, which fails where feeding them one at a time would.
    size_t run = 0;
    while (run < tokens.size() && tokens[run] >= 0 && uint64_t(tokens[run]) < cfg_.vocab &&
           pos_ + run < cfg_.ctx) {
        ++run;
    }
    if (run > 0) {
        Status st = decoder_.prefill(tokens.data(), run, pos_, logits_.data());
        if (!st.ok()) return st;
        pos_ += run;
    }
    for (size_t i = run; i < tokens.size(); ++i) {
        Status st = decoder_.decodeStep(tokens[i], pos_, logits_.data());
        if (!st.ok()) return st;
        ++pos_;
    }
    return Status::success();
}

Status LlamaRuntimeBase::decode(const SamplerConfig& cfg, int& token) {
    if (pos_ >= cfg_.ctx) return Status::invalidFormat("runtime: context exhausted");
    Sampler sampler(rng_);
    sampler.setConfig(cfg);
    token = sampler.sample(logits_.data(), cfg_.vocab, history_);
    Status st = decoder_.decodeStep(token, pos_, logits_.data());
    if (!st.ok()) return st;
    ++pos_;
    history_.push_back(token);
    return Status::success();
}

Status LlamaRuntimeBase::feed(int token) {
    if (pos_ >= cfg_.ctx) return Status::invalidFormat("runtime: context exhausted");
    Status st = decoder_.decodeStep(token, pos_, logits_.data());
    if (!st.ok()) return st;
    ++pos_;
    history_.push_back(token);
    return Status::success();
}

void LlamaRuntimeBase::reset() {
    decoder_.reset();
    pos_ = 0;
    history_.clear();
}

std::string LlamaRuntimeBase::describe() const {
    std::string s = archName(arch());
    s += " " + std::to_string(cfg_.layers) + "L h" + std::to_string(cfg_.hidden);
    s += " v" + std::to_string(cfg_.vocab);
    s += " ctx" + std::to_string(cfg_.ctx);
    if (cfg_.slidingWindow) s += " swa" + std::to_string(cfg_.slidingWindow);
    return s;
}

}  // namespace qor
