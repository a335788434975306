// The session layer over a made-up family whose scores name the next token outright: exact
// counts for the token limit, the context notices, the stop flag, greedy decoding and the
// output bias, for a family that feeds every token and for one that keeps the last one back.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "fixtures.h"
#include "qor/container/qel_loader.h"
#include "qor/session/session.h"
#include "qor/tokenizer/tokenizer.h"
#include "temp_dir.h"

namespace {

using qor::session::Draw;
using qor::session::Options;
using qor::session::Session;
using qor::session::Traits;

// The most likely next token is kFirst + (tokens in the context) % 5, by a margin of 1.
constexpr int32_t kFirst = 100;

class Counter : public qor::session::FamilyModel {
  public:
    explicit Counter(size_t vocab) : scores(vocab, 0.0f) { update(); }
    qor::Status prefill(const std::vector<int32_t>& ids) override {
        prefills.push_back(ids.size());
        fed.insert(fed.end(), ids.begin(), ids.end());
        update();
        return qor::Status::success();
    }
    qor::Status step(int32_t token) override {
        fed.push_back(token);
        update();
        return qor::Status::success();
    }
    const float* logits() const override { return scores.data(); }
    size_t vocab() const override { return scores.size(); }
    size_t length() const override { return fed.size(); }
    size_t context() const override { return ctx; }
    void reset() override {
        fed.clear();
        update();
    }
    double lastStepMs() const override { return 0.0; }
    qor::Status formatTurn(const std::string& user, const std::string& system, bool,
                           std::string& text, int32_t& stop) const override {
        text = system + "|" + user;
        stop = -1;
        return qor::Status::success();
    }

    size_t ctx = 64;
    std::vector<int32_t> fed;
    std::vector<size_t> prefills;  // the size of every prefill
    size_t longest = 0;            // the most tokens the context held

  private:
    void update() {
        longest = std::max(longest, fed.size());
        std::fill(scores.begin(), scores.end(), 0.0f);
        scores[size_t(kFirst) + fed.size() % 5] = 1.0f;
    }
    std::vector<float> scores;
};

class SessionLayer : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        const std::string path = dir.file("tiny.qel");
        ASSERT_TRUE(qel::fixtures::writeTinyLlama(path, qel::fixtures::TinyLlamaOptions()).ok());
        qor::QELLoader l;
        ASSERT_TRUE(l.open(path.c_str()).ok());
        ASSERT_TRUE(tok.load(l.tokenizer(), qor::readTokenizerModel(l)).ok());
        ASSERT_TRUE(tok.eos() != 42 && (tok.eos() < kFirst || tok.eos() > kFirst + 5));
        model = std::make_unique<Counter>(tok.data().tokens.size());
        traits.runtime = "rt";
        traits.feedsEveryToken = GetParam();
        traits.draw = GetParam() ? Draw::Penalised : Draw::TopKTopP;
        session = std::make_unique<Session>(*model, tok, traits,
                                            [this](const std::string& l) { notices += l + "\n"; });
    }
    // The ids of one chat turn's answer, one per piece.
    std::vector<int32_t> turn(const std::string& user, const volatile int* stop = nullptr) {
        std::vector<int32_t> pieces;
        EXPECT_TRUE(
            session
                ->chatTurn(
                    user, 0, nullptr, [&](const char*, size_t) { pieces.push_back(0); }, stop)
                .ok());
        return pieces;
    }
    // Ids of a text that begins the context.
    size_t encoded(const std::string& text) {
        std::vector<int32_t> ids;
        EXPECT_TRUE(tok.encodeInput(text, ids, true, false).ok());
        return ids.size();
    }
    size_t prompt(const std::string& user) { return encoded("|" + user); }

    qel::testing::TempDir dir;
    qor::Tokenizer tok;
    std::unique_ptr<Counter> model;
    Traits traits;
    std::unique_ptr<Session> session;
    std::string notices;
};

// -n gives exactly that many pieces; a family that keeps the last token back has fed one less.
TEST_P(SessionLayer, TokenLimit) {
    for (int32_t n : {1, 3, 7}) {
        session->reset();
        Options o;
        o.maxTokens = n;
        o.temperature = 0.0f;
        session->configure(o);
        EXPECT_EQ(turn("hi").size(), size_t(n)) << n;
        EXPECT_EQ(model->fed.size(), prompt("hi") + size_t(n) - (GetParam() ? 0 : 1)) << n;
    }
    EXPECT_EQ(notices, "");
}

// Temperature 0 and top-k 1 take the most likely token whatever the seed; the bias moves it.
TEST_P(SessionLayer, GreedyAndBias) {
    for (uint64_t seed : {1u, 2u, 99u}) {
        for (const auto& [temp, topK] : {std::pair{0.0f, 40}, std::pair{1.5f, 1}}) {
            session->reset();
            Options o;
            o.temperature = temp;
            o.topK = topK;
            o.seed = seed;
            o.maxTokens = 6;
            session->configure(o);
            std::string answer;
            ASSERT_TRUE(session->generate("x", &o, 0, answer).ok());
            const size_t p = model->fed.size() - (GetParam() ? 6 : 5);
            for (size_t i = p; i < model->fed.size(); ++i)
                EXPECT_EQ(model->fed[i], kFirst + int32_t(i % 5)) << seed << " " << i;
        }
    }
    std::vector<float> bias(model->vocab(), 0.0f);
    bias[42] = 2.0f;
    session->setOutputBias(bias);
    std::string answer;
    Options o;
    o.maxTokens = 4;
    o.temperature = 0.0f;
    ASSERT_TRUE(session->generate("x", &o, 0, answer).ok());
    const size_t fedAnswer = GetParam() ? 4 : 3;
    for (size_t i = model->fed.size() - fedAnswer; i < model->fed.size(); ++i)
        EXPECT_EQ(model->fed[i], 42) << i;
}

// A full context ends the answer with one notice; input that does not fit is refused whole.
TEST_P(SessionLayer, ContextLimits) {
    Options o;
    o.maxTokens = 100;
    o.temperature = 0.0f;
    session->configure(o);
    model->ctx = prompt("hi") + 4;
    // Each token is sampled where the one before it has a place: four fit, and a family that
    // keeps the last one back shows a fifth.
    EXPECT_EQ(turn("hi").size(), GetParam() ? 4u : 5u);
    EXPECT_EQ(model->fed.size(), model->ctx);
    EXPECT_EQ(notices, "rt: the context of " + std::to_string(model->ctx) +
                           " tokens is full; the answer ends here\n");
    notices.clear();
    const size_t fed = model->fed.size();
    EXPECT_FALSE(session->chatTurn("again", 0, nullptr, nullptr, nullptr).ok());
    EXPECT_EQ(model->fed.size(), fed);
    EXPECT_NE(notices.find("rt: "), std::string::npos);
    EXPECT_NE(notices.find(" tokens of input do not fit in the context (" + std::to_string(fed) +
                           " of " + std::to_string(fed) + " in use)\n"),
              std::string::npos)
        << notices;
}

// The stop flag ends the answer after the piece that set it, or before the first.
TEST_P(SessionLayer, StopFlag) {
    Options o;
    o.maxTokens = 50;
    session->configure(o);
    volatile int stop = 1;
    EXPECT_EQ(turn("hi", &stop).size(), 0u);
    session->reset();
    stop = 0;
    int pieces = 0;
    ASSERT_TRUE(session
                    ->chatTurn(
                        "hi", 0, nullptr,
                        [&](const char*, size_t) {
                            if (++pieces == 2) stop = 1;
                        },
                        &stop)
                    .ok());
    EXPECT_EQ(pieces, 2);
}

// The system prompt opens every fresh conversation and no later turn.
TEST_P(SessionLayer, SystemPrompt) {
    Options o;
    o.system = "Be brief.";
    o.maxTokens = 1;
    session->configure(o);
    turn("hi");
    const size_t first = model->fed.size();
    EXPECT_EQ(first, encoded("Be brief.|hi") + (GetParam() ? 1 : 0));
    session->reset();
    turn("hi");
    EXPECT_EQ(model->fed.size(), first);
    std::string answer;
    EXPECT_FALSE(session->generate("x", &o, 0, answer).ok());
    EXPECT_NE(notices.find("rt: -s (system prompt) applies to chat turns"), std::string::npos);
}

// A benchmark with a prompt feeds it as one prefill of exactly that many tokens and decodes
// after it; a prompt that leaves no room to decode is refused; without one the prompt fields
// stay 0.
TEST_P(SessionLayer, BenchAfterAPrompt) {
    qor::session::BenchResult r;
    ASSERT_TRUE(session->bench(3, 2, r, 40).ok());
    EXPECT_EQ(r.promptTokens, 40u);
    EXPECT_GT(r.promptMsPerToken, 0.0);
    EXPECT_EQ(r.tokens, 3u);
    EXPECT_EQ(model->prefills, std::vector<size_t>{40});
    EXPECT_EQ(model->longest, 40u + 2 + 3);
    EXPECT_EQ(model->length(), 0u);
    EXPECT_FALSE(session->bench(3, 2, r, model->ctx).ok());
    qor::session::BenchResult plain;
    ASSERT_TRUE(session->bench(3, 2, plain).ok());
    EXPECT_EQ(plain.promptTokens, 0u);
    EXPECT_EQ(plain.tokens, 3u);
}

INSTANTIATE_TEST_SUITE_P(Families, SessionLayer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "FeedsEveryToken" : "KeepsTheLastBack";
                         });

}  // namespace
