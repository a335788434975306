// The session of a Qwen3.5 runtime: one opened container with its tokenizer and bound model, the
// model state of one conversation, and the shared generation layer's session over it (sampling,
// limits, turns, statistics). The plug-in entry points
// (plugins/runtime_common/entry_points.h) translate the plug-in interface to it; a
// runtime that moves products to a device keeps what it needs for them in the session's GPU
// adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qor/container/mapping_guard.h"
#include "qor/container/qel_loader.h"
#include "qor/qwen35/qwen35_model.h"
#include "qor/session/session.h"
#include "qor/tokenizer/tokenizer.h"

namespace qwen35 {

constexpr const char* kCpuRuntimeId = "qwen35-cpu";

constexpr const char* kArchQwen35 = "qwen35";
constexpr const char* kArchQwen35Moe = "qwen35moe";
constexpr size_t kMaxNew = 96;  // pieces per generation call or chat turn without a limit

struct Qwen35Session;

// The Qwen3.5 model as the generation layer sees it.
class Qwen35Family : public qor::session::FamilyModel {
  public:
    explicit Qwen35Family(Qwen35Session& s) : s_(s) {}
    qor::Status prefill(const std::vector<int32_t>& ids) override;
    qor::Status step(int32_t token) override;
    const float* logits() const override;
    size_t vocab() const override;
    size_t length() const override;
    size_t context() const override;
    void reset() override;
    double lastStepMs() const override;
    qor::Status formatTurn(const std::string& user, const std::string& system, bool first,
                           std::string& text, int32_t& stop) const override;
    std::string closeReply() const override;
    // Within the cache this runtime has; one line when the length asked for is cut.
    void limitContext(uint64_t tokens) override;

  private:
    Qwen35Session& s_;
};

// What a runtime keeps for the products it runs on a device (the device, its copies of the
// weights, its kernels); released before the container they were made from.
struct GpuAdapter {
    virtual ~GpuAdapter() = default;
};

struct Qwen35Session {
    const char* runtimeId = kCpuRuntimeId;   // the runtime's name in messages and statistics
    std::unique_ptr<qor::QELLoader> loader;  // every weight view of `model` points into it
    qor::MappingGuard mapped;  // a truncated model file ends the process with a message
    Model model;
    std::unique_ptr<qor::Tokenizer> tok;
    std::string modelPath;
    // The device side of the products, absent when the session runs on the CPU only; declared
    // after the loader, so it goes first.
    std::unique_ptr<GpuAdapter> gpu;
    size_t ctxCap = kKvCap;  // position limit: the cache capacity, or the context asked for
    size_t pos = 0;          // tokens fed since the last reset: the next token's position
    double genMs = 0.0;      // milliseconds of forward steps since the last reset
    double lastStepMs = 0.0;
    qor::session::NoticeSink notice;  // one line for the user (standard error when not given)
    std::unique_ptr<Qwen35Family> family;
    std::unique_ptr<qor::session::Session> session;  // over `family`, made by openSession
    std::vector<float> x, logits, hid;  // embedding, scores and hidden state of the latest step
};

// Opens, checks and binds the container and starts the generation session over it, whose notices
// go to `notice` (standard error when it is empty); false with the message in `why`.
bool openSession(Qwen35Session& s, const char* path, std::string& why,
                 qor::session::NoticeSink notice = {});
// The model state and counters back to a fresh sequence (lastStepMs is kept).
void clearState(Qwen35Session& s);

// Feeds ids from the current position: all but the last through the hidden-only pass, the last
// through the full pass into s.logits. False when a token would sit at the context cap or
// beyond, an id is past the embedding, or a checked value is not finite.
bool prefill(Qwen35Session& s, const std::vector<int>& ids);
// Feeds one sampled token; false for an id past the embedding or non-finite scores.
bool decodeStep(Qwen35Session& s, int token);

// The generation settings of a Qwen3.5 runtime's session, under the runtime's name.
qor::session::Traits traits(const char* runtimeId = kCpuRuntimeId);

}  // namespace qwen35
