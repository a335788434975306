// Runtime classes: an opened model container that can be fed tokens and asked for the next.
// LlamaRuntimeBase implements everything for the Llama family on the decoder; the family
// classes add their name and their chat turn format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qor/base/status.h"
#include "qor/container/qel_loader.h"
#include "qor/kernels/sampler.h"
#include "qor/llama/llama_decoder.h"
#include "qor/llama/model_detect.h"
#include "qor/tokenizer/tokenizer.h"

namespace qor {

class LLMRuntime {
  public:
    virtual ~LLMRuntime() = default;
    virtual Status load(QELLoader& loader) = 0;
    virtual Status prefill(const std::vector<int>& tokens) = 0;
    virtual Status decode(const SamplerConfig& cfg, int& token) = 0;
    virtual void reset() = 0;
    virtual size_t length() const = 0;
    virtual const std::vector<float>& lastLogits() const = 0;
    virtual size_t kvBytes() const = 0;
    virtual double lastStepMs() const = 0;
    virtual ModelArch arch() const = 0;
    virtual std::string describe() const = 0;
    // Wraps one user message in the family's turn format; stopToken ends the answer (-1: none).
    virtual Status formatTurn(const Tokenizer& tok, const std::string& user, bool first,
                              std::string& out, int& stopToken) const = 0;
};

// What the key/value cache may take at a load. A context that needs more fails the load, or,
// with `shrink`, is lowered to the longest that fits (whole multiples of 256 tokens when there
// is room for one).
struct KvBudget {
    uint64_t bytes = 0;  // 0: no limit
    bool shrink = false;
    bool exceeded = false;  // set by the load: it failed because the context does not fit
};

class LlamaRuntimeBase : public LLMRuntime {
  public:
    LlamaRuntimeBase();

    Status load(QELLoader& loader) override { return loadCtx(loader, 0); }
    // maxCtx > 0 caps the context length; ctxOverride > 0 replaces the one of the metadata
    // (a context length the caller asked for). With a budget, the cache must fit in it.
    Status loadCtx(QELLoader& loader, uint64_t maxCtx, uint64_t ctxOverride = 0,
                   KvBudget* budget = nullptr);
    Status prefill(const std::vector<int>& tokens) override;
    Status decode(const SamplerConfig& cfg, int& token) override;
    // Feeds one token the caller chose: decode without its sampler.
    Status feed(int token);
    void reset() override;
    size_t length() const override { return decoder_.kv().length(); }
    const std::vector<float>& lastLogits() const override { return logits_; }
    size_t kvBytes() const override { return decoder_.kv().memoryBytes(); }
    double lastStepMs() const override { return decoder_.lastStepMs(); }
    std::string describe() const override;

    const LlamaConfig& config() const { return cfg_; }
    // The context length the model states (metadata, or QOR_KV_TOKENS) before the last load's
    // caps; 0 before a load.
    uint64_t modelContext() const { return modelCtx_; }
    // Bytes of the key/value cache per token of context, once the weights are bound.
    uint64_t kvBytesPerToken() const;
    // Restarts the sampler's random generator (seeded with 42 at construction).
    void reseed(uint32_t seed) { rng_.seed(seed); }
    const LlamaWeights& weights() const { return weights_; }

    Status parseConfig(QELLoader& loader);
    Status bindWeights(QELLoader& loader);
    // The rotary scaling of the container's record (plain without one), for the bound head size.
    Status bindRopeScaling(QELLoader& loader);
    uint64_t metaU(const QELLoader& loader, const char* key, const char* fallbackKey,
                   uint64_t def) const;
    float metaF(const QELLoader& loader, const char* key, const char* fallbackKey, float def) const;

  protected:
    virtual void applyFamilyDefaults() {}

    LlamaConfig cfg_;
    LlamaWeights weights_;
    LlamaDecoder decoder_;
    std::vector<float> logits_;
    std::vector<float> f32Arena_;
    std::mt19937 rng_;
    std::vector<int> history_;
    uint64_t pos_ = 0;
    uint64_t modelCtx_ = 0;
};

class LlamaRuntime : public LlamaRuntimeBase {
  public:
    ModelArch arch() const override { return ModelArch::Llama; }
    Status formatTurn(const Tokenizer& tok, const std::string& user, bool first, std::string& out,
                      int& stopToken) const override;
};

class QwenRuntime : public LlamaRuntimeBase {
  public:
    ModelArch arch() const override { return ModelArch::Qwen2; }
    Status formatTurn(const Tokenizer& tok, const std::string& user, bool first, std::string& out,
                      int& stopToken) const override;
};

class Qwen1Runtime : public LlamaRuntimeBase {
  public:
    ModelArch arch() const override { return ModelArch::Qwen1; }
    Status formatTurn(const Tokenizer& tok, const std::string& user, bool first, std::string& out,
                      int& stopToken) const override;
};

class MistralRuntime : public LlamaRuntimeBase {
  public:
    ModelArch arch() const override { return ModelArch::Mistral; }
    Status formatTurn(const Tokenizer& tok, const std::string& user, bool first, std::string& out,
                      int& stopToken) const override;
};

}  // namespace qor
