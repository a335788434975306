// The session of the Llama-family runtime: one opened container with its runtime and tokenizer,
// and the shared generation layer's session over them (sampling, limits, turns, statistics).
// The runtime plug-in's entry points translate the plug-in interface to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qor/container/mapping_guard.h"
#include "qor/container/qel_loader.h"
#include "qor/llama/llama_runtime.h"
#include "qor/session/session.h"
#include "qor/tokenizer/tokenizer.h"

namespace qor {

constexpr const char* kLlamaRuntimeId = "llama-cpu";

// The Llama family as the session layer sees it.
class LlamaFamily : public session::FamilyModel {
  public:
    LlamaFamily(LlamaRuntime& rt, const Tokenizer& tok, session::NoticeSink notice)
        : rt_(rt), tok_(tok), notice_(std::move(notice)) {}
    Status prefill(const std::vector<int32_t>& ids) override;
    Status step(int32_t token) override { return rt_.feed(token); }
    const float* logits() const override { return rt_.lastLogits().data(); }
    size_t vocab() const override { return rt_.config().vocab; }
    size_t length() const override { return rt_.length(); }
    size_t context() const override { return rt_.config().ctx; }
    void reset() override { rt_.reset(); }
    double lastStepMs() const override { return rt_.lastStepMs(); }
    // The system message opens a conversation in the turn format's own markers. A chat template
    // that matches no built-in format is said once, at the first turn.
    Status formatTurn(const std::string& user, const std::string& system, bool first,
                      std::string& text, int32_t& stop) const override;

  private:
    LlamaRuntime& rt_;
    const Tokenizer& tok_;
    session::NoticeSink notice_;
    mutable bool noticed_ = false;
};

// What sets this runtime's sessions apart: its sampling before any options, its draw and limits.
session::Traits llamaTraits();

// How a session is opened.
struct LlamaOpenOptions {
    uint64_t ctx = 0;         // context length asked for; 0: the model's, within the default
    uint64_t memoryRoom = 0;  // bytes free for the key/value cache; 0: unknown
    int threads = 1;          // threads of every decoder step
};

struct LlamaSession {
    std::unique_ptr<QELLoader> loader;  // the runtime's weights point into its mapping
    MappingGuard mapped;                // a truncated model file ends the process with a message
    std::unique_ptr<LlamaRuntime> runtime;
    std::unique_ptr<Tokenizer> tokenizer;
    std::unique_ptr<LlamaFamily> family;
    std::unique_ptr<session::Session> session;  // over `family`, made by openLlamaSession

    LlamaSession() = default;
    LlamaSession(const LlamaSession&) = delete;
    LlamaSession& operator=(const LlamaSession&) = delete;
    // The session, family, tokenizer and runtime go before the mapping they read.
    ~LlamaSession();
};

// Opens the container, loads the runtime (a context the caller asked for must fit in the
// memory room; the default one shrinks to what fits) and the tokenizer and starts the session,
// whose notices go to `notice`; false with the message in `why`.
bool openLlamaSession(LlamaSession& s, const char* path, const LlamaOpenOptions& o,
                      const session::NoticeSink& notice, std::string& why);

}  // namespace qor
