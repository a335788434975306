// The generation layer every model runtime shares: a conversation over a family's model, with
// prompt encoding, context limits and their notices, sampling, the token limit, the system
// prompt, the output bias, streaming, statistics and the decode benchmark. A family gives it a
// FamilyModel (feeding tokens, the scores they leave, its turn format); the runtime plug-ins
// translate their interface to these calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qor/base/status.h"
#include "qor/container/qel_loader.h"
#include "qor/tokenizer/tokenizer.h"

namespace qor::session {

// What a model family gives a session.
class FamilyModel {
  public:
    virtual ~FamilyModel() = default;
    // Feeds ids from the current position; the scores after the last one are then in logits().
    virtual Status prefill(const std::vector<int32_t>& ids) = 0;
    // Feeds one generated token.
    virtual Status step(int32_t token) = 0;
    virtual const float* logits() const = 0;
    virtual size_t vocab() const = 0;    // entries of logits()
    virtual size_t length() const = 0;   // tokens in the context
    virtual size_t context() const = 0;  // tokens the context holds
    virtual void reset() = 0;            // an empty context
    virtual double lastStepMs() const = 0;
    // One user message in the family's turn format, after the system text when `system` is not
    // empty; `first`: the turn begins the conversation. `stop` is the id that ends the answer
    // (-1: none).
    virtual Status formatTurn(const std::string& user, const std::string& system, bool first,
                              std::string& text, int32_t& stop) const = 0;
    // Text that closes an answer the model state leaves open, fed before the next turn.
    virtual std::string closeReply() const { return ""; }
    // A context length a user asked for once the model is open; a model whose context is fixed
    // when it opens keeps it.
    virtual void limitContext(uint64_t /*tokens*/) {}
};

// How a sampled token is drawn once temperature and cuts are in force.
enum class Draw {
    Penalised,  // the kernels' sampler: penalties, temperature, top-k, top-p; one generator output
    TopKTopP,   // temperature, top-k, top-p; 53 bits from two generator outputs
};

// What tells one runtime's sessions apart.
struct Traits {
    std::string runtime;  // the runtime's id: the first word of every notice
    Draw draw = Draw::Penalised;
    // Every sampled token is fed at once, the one that ends an answer too; otherwise the last
    // token shown waits until the model continues (the next turn feeds it first).
    bool feedsEveryToken = true;
    float temperature = 0.8f;
    int32_t topK = 40;
    float topP = 0.95f;
    int32_t maxTokens = 256;    // answer length without -n
    int32_t benchTokens = 100;  // timed benchmark steps without a count
    int32_t benchWarmup = 10;
};

// Settings from a command line; each field says when it leaves the current value.
struct Options {
    float temperature = -1.0f;     // below 0: kept; 0: the most likely token
    int32_t topK = 0;              // below 1: kept
    float topP = 0.0f;             // 0 or below: kept
    uint64_t seed = 0;             // 0: the generator goes on
    int32_t maxTokens = 0;         // below 1: kept
    const char* system = nullptr;  // null: kept
    uint64_t context = 0;  // a context length asked for (FamilyModel::limitContext); 0: kept
    // The cache type asked for: 0 f16 (the default), 1 q8_0, 2 q4_0. Sessions keep 32-bit
    // floats; another type is named once in one line.
    int32_t cacheType = 0;
};

// Receives each piece of an answer as it is decoded.
using PieceSink = std::function<void(const char* piece, size_t len)>;
// One line for the user.
using NoticeSink = std::function<void(const std::string& line)>;

struct Stats {
    uint64_t tokens = 0;  // in the context
    double generationMs = 0.0;
    double lastStepMs = 0.0;
};

struct BenchResult {
    double msPerToken = 0.0;
    uint64_t tokens = 0;
    // With a prompt before the decode steps: its tokens and milliseconds per token.
    uint64_t promptTokens = 0;
    double promptMsPerToken = 0.0;
};

// The "trainer.output_bias" of a container (one F32 per token, added to the scores), empty
// when it has none; an error for one that does not fit `vocab`.
Status readOutputBias(const QELLoader& loader, size_t vocab, std::vector<float>& bias);

class Session {
  public:
    Session(FamilyModel& model, const Tokenizer& tok, Traits traits, NoticeSink notice);

    void setOutputBias(std::vector<float> bias) { bias_ = std::move(bias); }
    // Keeps the settings of `o` for the calls that follow.
    void configure(const Options& o);
    // A completion of `prompt` from an empty context, with `once` in force for this call (a
    // reseed stays). The answer stops short of `cap` bytes (0: no cap).
    Status generate(const std::string& prompt, const Options* once, size_t cap,
                    std::string& answer);
    // One chat turn; pieces go to `sink` when set and to `answer` when not null. The turn ends
    // early once `*stop` is non-zero.
    Status chatTurn(const std::string& user, size_t cap, std::string* answer, const PieceSink& sink,
                    const volatile int* stop);
    // Times greedy decode steps after "Hi": `warmup` untimed, then up to `tokens`; below 1 the
    // runtime's counts. With `prompt` > 0 the steps follow a prompt of that many tokens ("Hi"
    // and then filler text), itself timed as one prefill. The context is empty afterwards.
    Status bench(int32_t tokens, int32_t warmup, BenchResult& result, size_t prompt = 0);
    void reset();
    Stats stats() const;

    // The next token by the current settings: the most likely one at temperature 0 or top-k 1.
    int32_t pick();

  private:
    struct End {
        bool byToken = false;
    };
    Status feedInput(const std::vector<int32_t>& ids);
    Status feedToken(int32_t token);
    // `startsText`: the answer begins a text of its own (a reply, a completion of nothing), so
    // its first piece drops the marker a space prefix stands for; a completion continues its
    // prompt and keeps every space.
    Status run(int32_t limit, int32_t stopToken, bool startsText, size_t cap, std::string* answer,
               const PieceSink& sink, const volatile int* stop);
    void contextFullNotice();

    FamilyModel& model_;
    const Tokenizer& tok_;
    Traits traits_;
    NoticeSink notice_;
    std::vector<float> bias_, scratch_;
    std::mt19937 rng_{42};
    std::vector<int> history_;  // tokens generated since the last reset
    float temperature_, topP_;
    int32_t topK_, maxTokens_;
    std::string system_;
    bool chatStarted_ = false;  // a conversation the next turn continues
    int32_t pending_ = -1;      // a token shown but not yet fed
    bool replyOpen_ = false;    // the last answer is not closed in the model state
    bool cacheTypeSaid_ = false;
    double genMs_ = 0.0;
};

}  // namespace qor::session
