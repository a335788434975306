// Runtime classes: an opened model container that can be fed tokens and asked for the next.
// LlamaRuntimeBase implements everything for the Llama family on the decoder; LlamaRuntime adds
// its name and the chat turn formats of the Llama-shaped families.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qor/base/status.h"
#include "qor/container/arch_table.h"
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
    // Threads of every decoder step (1 at construction); the logits do not depend on them.
    void setThreads(int threads) { decoder_.setThreads(threads); }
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
    const ArchRow* row_ = nullptr;  // the container's family; null when it states none known
};

// The turn format of a chat: the one a non-empty chat template names by its markers (plain
// turns, and `unknownTemplate` set, when it names none), else the family's (`row`, null for
// none) — either only when the vocabulary has the special tokens the format is made of; else
// the first such of the header and turn-marker formats, else plain turns.
TurnFormat chooseTurnFormat(const ArchRow* row, const Tokenizer& tok,
                            bool* unknownTemplate = nullptr);
// One user message in `format` and the opening of the answer; `stopToken` ends the answer (-1:
// none). A first turn begins with the system message in the format's own markers, when there is
// one, and with the BOS text only when the encoding does not add the BOS id.
void formatTurnText(TurnFormat format, const Tokenizer& tok, const std::string& user, bool first,
                    std::string& out, int& stopToken, const std::string& system = std::string());

class LlamaRuntime : public LlamaRuntimeBase {
  public:
    ModelArch arch() const override { return ModelArch::Llama; }
    // The turn format of the container's family (its row of the architecture table) or of its
    // chat template, with the markers its vocabulary has.
    Status formatTurn(const Tokenizer& tok, const std::string& user, bool first, std::string& out,
                      int& stopToken) const override;
    // The one-line notice for a chat template that matches no built-in format; "" otherwise.
    std::string turnNotice(const Tokenizer& tok) const;
    // The system message the first turn of every conversation opens with ("" for none).
    void setSystemPrompt(const std::string& text) { system_ = text; }

  private:
    std::string system_;
};

}  // namespace qor
