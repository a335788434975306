// A conversation over a family's model: input, context limits, sampling and the answer loop.
#include "qor/session/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "qor/kernels/sampler.h"

namespace qor::session {

namespace {

constexpr const char* kBiasTensor = "trainer.output_bias";
constexpr size_t kMargin = 64;     // an answer stops with fewer bytes than this left
constexpr size_t kStepCap = 4096;  // decode steps of one benchmark stay below this
// Text whose tokens, repeated, make up a benchmark's prompt.
constexpr const char* kBenchFiller =
    " The river runs past the old mill, under two bridges and along the market square, where"
    " the town keeps its clock, its bakers and a long row of houses painted in every colour.";

double msSince(std::chrono::steady_clock::time_point t0) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count()) /
           1e6;
}

unsigned long long ull(size_t v) {
    return static_cast<unsigned long long>(v);
}

}  // namespace

Status readOutputBias(const QELLoader& loader, size_t vocab, std::vector<float>& bias) {
    bias.clear();
    const TensorView* t = loader.findTensor(kBiasTensor);
    if (!t) return Status::success();
    const uint64_t n = t->shape[0];
    if (t->dtype != DType::F32 || t->ndim != 1 || n == 0 || t->size < 4 * n || !t->data)
        return Status(StatusCode::InvalidFormat,
                      std::string(kBiasTensor) + ": not one F32 value per token");
    if (n > vocab)
        return Status(StatusCode::InvalidFormat,
                      std::string(kBiasTensor) + ": " + std::to_string(n) +
                          " values for a vocabulary of " + std::to_string(vocab));
    const float* v = static_cast<const float*>(t->data);
    bias.assign(v, v + n);
    return Status::success();
}

Session::Session(FamilyModel& model, const Tokenizer& tok, Traits traits, NoticeSink notice)
    : model_(model),
      tok_(tok),
      traits_(std::move(traits)),
      notice_(std::move(notice)),
      temperature_(traits_.temperature),
      topP_(traits_.topP),
      topK_(traits_.topK),
      maxTokens_(traits_.maxTokens) {}

void Session::configure(const Options& o) {
    if (o.context) model_.limitContext(o.context);
    if (o.temperature >= 0.0f) temperature_ = o.temperature;
    if (o.topK > 0) topK_ = o.topK;
    if (o.topP > 0.0f) topP_ = o.topP;
    // Seeds beyond 32 bits fold their high half in, so that every 32-bit seed keeps its own
    // sequence.
    if (o.seed) rng_.seed(uint32_t(o.seed ^ (o.seed >> 32)));
    if (o.maxTokens > 0) maxTokens_ = o.maxTokens;
    if ((o.cacheType == 1 || o.cacheType == 2) && !cacheTypeSaid_) {
        cacheTypeSaid_ = true;
        notice_(traits_.runtime + ": -kv " + (o.cacheType == 1 ? "q8_0" : "q4_0") +
                " is not supported; the key/value cache stays f32");
    }
    if (o.system && *o.system) {
        if (chatStarted_ && system_ != o.system)
            notice_(traits_.runtime +
                    ": the system prompt applies to a fresh conversation; /clear starts one");
        else
            system_ = o.system;
    }
}

int32_t Session::pick() {
    const float* l = model_.logits();
    const size_t V = model_.vocab();
    if (!bias_.empty()) {
        scratch_.assign(l, l + V);
        const size_t n = std::min(V, bias_.size());
        for (size_t i = 0; i < n; ++i) scratch_[i] += bias_[i];
        l = scratch_.data();
    }
    if (temperature_ <= 0.0f || topK_ == 1) return Sampler::greedy(l, V);
    if (traits_.draw == Draw::TopKTopP)
        return sampleTopKTopP(l, V, temperature_, topK_, topP_, rng_);
    SamplerConfig c;
    c.temperature = temperature_;
    c.topK = topK_;
    c.topP = topP_;
    c.repeatPenalty = 1.0f;
    c.repeatLastN = 64;
    c.presencePenalty = 0.0f;
    c.frequencyPenalty = 0.0f;
    c.minP = 0.0f;
    Sampler s(rng_);
    s.setConfig(c);
    return s.sample(l, V, history_);
}

void Session::contextFullNotice() {
    notice_(traits_.runtime + ": the context of " + std::to_string(model_.context()) +
            " tokens is full; the answer ends here");
}

// Input that does not fit is refused whole rather than fed up to the end of the context.
Status Session::feedInput(const std::vector<int32_t>& ids) {
    if (std::getenv("QOR_PROMPT_IDS")) {
        std::string line = "  [prompt] ids=";
        for (size_t i = 0; i < ids.size(); ++i) line += (i ? " " : "") + std::to_string(ids[i]);
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    const size_t used = model_.length(), ctx = model_.context();
    if (used + ids.size() > ctx) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "%zu tokens of input do not fit in the context (%llu of %llu in use)",
                      ids.size(), ull(used), ull(ctx));
        notice_(traits_.runtime + ": " + line);
        return Status(StatusCode::InvalidFormat, line);
    }
    if (ids.empty()) return Status::success();
    const auto t0 = std::chrono::steady_clock::now();
    Status st = model_.prefill(ids);
    genMs_ += msSince(t0);
    return st;
}

Status Session::feedToken(int32_t token) {
    const auto t0 = std::chrono::steady_clock::now();
    Status st = model_.step(token);
    genMs_ += msSince(t0);
    return st;
}

Status Session::run(int32_t limit, int32_t stopToken, bool startsText, size_t cap,
                    std::string* answer, const PieceSink& sink, const volatile int* stop) {
    const int32_t eos = tok_.eos();
    const bool eager = traits_.feedsEveryToken;
    std::string piece;
    for (int32_t i = 0; i < limit; ++i) {
        if (stop && *stop) break;
        // A token is sampled only where the one before it has found a place.
        if (pending_ >= 0 || eager) {
            if (model_.length() >= model_.context()) {
                // The answer so far stands; the conversation needs a reset to go on.
                contextFullNotice();
                break;
            }
            if (pending_ >= 0) {
                if (Status st = feedToken(pending_); !st.ok()) return st;
                pending_ = -1;
            }
        }
        const int32_t tok = pick();
        history_.push_back(tok);
        if (eager)
            if (Status st = feedToken(tok); !st.ok()) return st;
        if (tok < 0 || tok == eos || (stopToken >= 0 && tok == stopToken)) break;
        // Only the first token of a text of its own may carry the prefix's marker. A token
        // without a text (an embedding row past the vocabulary) ends the answer.
        if (!tok_.decode({tok}, piece, startsText && i == 0).ok()) break;
        if (!eager) pending_ = tok;
        if (sink) sink(piece.data(), piece.size());
        if (answer) {
            *answer += piece;
            if (cap && answer->size() + kMargin > cap) break;
        }
    }
    return Status::success();
}

Status Session::generate(const std::string& prompt, const Options* once, size_t cap,
                         std::string& answer) {
    answer.clear();
    if (once && once->system && *once->system) {
        const std::string line = traits_.runtime +
                                 ": -s (system prompt) applies to chat turns (qel chat, qel run "
                                 "--chat), not to a plain completion";
        notice_(line);
        return Status(StatusCode::Unsupported, line);
    }
    const float temperature = temperature_, topP = topP_;
    const int32_t topK = topK_, maxTokens = maxTokens_;
    if (once) {
        Options o = *once;
        o.system = nullptr;
        configure(o);
    }
    reset();
    std::vector<int32_t> ids;
    Status st = tok_.encodeInput(prompt, ids, true, true);
    if (st.ok()) st = feedInput(ids);
    if (st.ok()) st = run(maxTokens_, -1, prompt.empty(), cap, &answer, nullptr, nullptr);
    temperature_ = temperature;
    topP_ = topP;
    topK_ = topK;
    maxTokens_ = maxTokens;
    if (!st.ok()) answer.clear();
    return st;
}

Status Session::chatTurn(const std::string& user, size_t cap, std::string* answer,
                         const PieceSink& sink, const volatile int* stop) {
    if (answer) answer->clear();
    if (!chatStarted_) reset();
    std::vector<int32_t> ids, part;
    // The previous answer is closed as the turn format shows it: its last shown token, then the
    // family's closing text.
    if (replyOpen_) {
        if (pending_ >= 0) ids.push_back(pending_);
        const std::string close = model_.closeReply();
        if (!close.empty()) {
            if (Status st = tok_.encodeInput(close, part, false, false); !st.ok()) return st;
            ids.insert(ids.end(), part.begin(), part.end());
        }
    }
    std::string text;
    int32_t stopToken = -1;
    if (Status st = model_.formatTurn(user, chatStarted_ ? std::string() : system_, !chatStarted_,
                                      text, stopToken);
        !st.ok())
        return st;
    part.clear();
    if (Status st = tok_.encodeInput(text, part, model_.length() == 0 && ids.empty(), false);
        !st.ok())
        return st;
    ids.insert(ids.end(), part.begin(), part.end());
    if (Status st = feedInput(ids); !st.ok()) return st;
    pending_ = -1;
    chatStarted_ = true;
    replyOpen_ = true;
    Status st = run(maxTokens_, stopToken, true, cap, answer, sink, stop);
    if (!st.ok() && answer) answer->clear();
    return st;
}

Status Session::bench(int32_t tokens, int32_t warmup, BenchResult& result, size_t prompt) {
    const size_t n = size_t(tokens >= 1 ? tokens : traits_.benchTokens);
    const size_t w = size_t(warmup >= 1 ? warmup : traits_.benchWarmup);
    if (prompt >= model_.context()) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "a prompt of %llu tokens leaves no room to decode in the context of %llu",
                      ull(prompt), ull(model_.context()));
        return Status(StatusCode::InvalidFormat, line);
    }
    std::vector<int32_t> hi;
    auto start = [&]() {
        reset();
        hi.clear();
        Status st = tok_.encodeInput("Hi", hi, true, false);
        return st.ok() ? feedInput(hi) : st;
    };
    if (prompt > 0) {
        reset();
        Status st = tok_.encodeInput("Hi", hi, true, false);
        std::vector<int32_t> filler;
        if (st.ok()) st = tok_.encodeInput(kBenchFiller, filler, false, false);
        if (!st.ok()) return st;
        if (filler.empty()) filler = hi;
        for (size_t i = 0; hi.size() < prompt && !filler.empty(); ++i)
            hi.push_back(filler[i % filler.size()]);
        if (hi.size() > prompt) hi.resize(prompt);
        const auto t0 = std::chrono::steady_clock::now();
        if (st = feedInput(hi); !st.ok()) return st;
        result.promptMsPerToken = msSince(t0) / double(hi.size());
        result.promptTokens = hi.size();
    } else if (Status st = start(); !st.ok()) {
        return st;
    }
    const int32_t eos = tok_.eos();
    size_t steps = 0;
    Status failure;
    // One greedy step: 1 when it ran, 0 when decoding ends here, -1 when feeding failed.
    auto step = [&](bool evenAtEnd) {
        const int32_t tok = Sampler::greedy(model_.logits(), model_.vocab());
        if (!evenAtEnd && (tok == eos || steps + 1 >= kStepCap)) return 0;
        if (model_.length() >= model_.context()) return 0;
        failure = feedToken(tok);
        if (!failure.ok()) return -1;
        ++steps;
        return 1;
    };
    int k = 1;
    for (size_t i = 0; i < w && k == 1; ++i) k = step(false);
    // Only the steps after the warm-up are timed, and the time is divided by those that ran.
    size_t counted = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (k == 1 && counted < n)
        if ((k = step(false)) == 1) ++counted;
    double ms = msSince(t0);
    if (k >= 0 && counted == 0) {
        // Decoding ended before a timed step: time one step so that the figure means something,
        // after a fresh "Hi" when the warm-up filled the context (a prompt's depth is kept).
        if (model_.length() >= model_.context() && prompt == 0)
            if (Status st = start(); !st.ok()) return st;
        t0 = std::chrono::steady_clock::now();
        if ((k = step(true)) == 1) counted = 1;
        ms = msSince(t0);
    }
    reset();
    if (k < 0) return failure;
    if (counted == 0) return Status(StatusCode::InvalidFormat, "no decode step fits the context");
    result.msPerToken = ms / double(counted);
    result.tokens = counted;
    return Status::success();
}

void Session::reset() {
    model_.reset();
    history_.clear();
    chatStarted_ = false;
    pending_ = -1;
    replyOpen_ = false;
    genMs_ = 0.0;
}

Stats Session::stats() const {
    Stats s;
    s.tokens = model_.length();
    s.generationMs = genMs_;
    s.lastStepMs = model_.lastStepMs();
    return s;
}

}  // namespace qor::session
