// Chat turns, blocking and streamed, and the decode benchmark of a session.
#include <chrono>

#include "qwen35_session.h"

namespace qwen35 {

namespace {

constexpr const char* kSystemOpening = "<|im_start|>system\n";
constexpr const char* kOpening = "<|im_start|>user\n";
constexpr const char* kClosing = "<|im_end|>\n<|im_start|>assistant\n";
constexpr const char* kEndOfTurn = "<|im_end|>";
constexpr const char* kReplyEnd = "<|im_end|>\n";
constexpr size_t kStepCap = 4096;  // decode steps of one benchmark stay below this

// `starts`: the text begins the conversation (a BOS id first, as the model's record says).
bool append(const qor::Tokenizer& tok, const std::string& text, bool starts,
            std::vector<int>& ids) {
    std::vector<int32_t> part;
    if (!tok.encodeInput(text, part, starts, false).ok()) return false;
    ids.insert(ids.end(), part.begin(), part.end());
    return true;
}

// Starts a turn: a fresh state for the first turn of a conversation; otherwise the previous
// reply is closed as the turn format shows it (its last shown token, the end-of-turn marker
// and a line feed), then the framed user text is fed.
int startTurn(Qwen35Session& s, const char* user) {
    if (!s.chatStarted) clearState(s);
    std::vector<int> ids;
    if (s.replyOpen) {
        if (s.pendingTok >= 0) ids.push_back(s.pendingTok);
        if (!append(*s.tok, kReplyEnd, false, ids)) return QEL_ERROR;
    }
    std::string text;
    // A fresh conversation opens with the system prompt, when the session has one.
    if (!s.chatStarted && !s.sysText.empty())
        text = std::string(kSystemOpening) + s.sysText + kReplyEnd;
    text += std::string(kOpening) + (user ? user : "") + kClosing;
    if (!append(*s.tok, text, !s.chatStarted, ids)) return QEL_ERROR;
    s.replyOpen = false;
    s.pendingTok = -1;
    if (!prefill(s, ids)) return QEL_ERROR;
    s.chatStarted = true;
    s.replyOpen = true;
    return QEL_OK;
}

size_t greedy(const std::vector<float>& logits) {
    size_t best = 0;
    for (size_t i = 1; i < logits.size(); ++i)
        if (logits[i] > logits[best]) best = i;
    return best;
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count()) /
           1e6;
}

}  // namespace

int sessionChatTurn(Qwen35Session* s, const char* user, char* out, size_t outsz) {
    if (!s || !s->modelReady || !out || !outsz) return QEL_INVALID_ARGUMENT;
    out[0] = 0;
    if (int rc = startTurn(*s, user)) return rc;
    std::string text;
    const GenEnd end =
        generate(*s, kMaxNew, s->tok->tokenToId(kEndOfTurn), &text, nullptr, nullptr, nullptr);
    s->pendingTok = end.unfed;
    if (!end.ok) return QEL_ERROR;
    putText(out, outsz, text);
    return QEL_OK;
}

int sessionChatTurnStream(Qwen35Session* s, const char* user, QELChatTokenFn onToken, void* ud,
                          volatile int* stop) {
    if (!s || !s->modelReady) return QEL_INVALID_ARGUMENT;
    if (int rc = startTurn(*s, user)) return rc;
    if (stop && *stop) return QEL_OK;
    const GenEnd end =
        generate(*s, kMaxNew, s->tok->tokenToId(kEndOfTurn), nullptr, onToken, ud, stop);
    s->pendingTok = end.unfed;
    return end.ok ? QEL_OK : QEL_ERROR;
}

int sessionBench(Qwen35Session* s, const QELBenchParams* p, QELBenchResult* r) {
    if (!s || !s->modelReady || !r) return QEL_INVALID_ARGUMENT;
    const size_t tokens = p && p->tokens >= 1 ? size_t(p->tokens) : 64;
    const size_t warmup = p && p->warmup >= 1 ? size_t(p->warmup) : 8;
    std::vector<int> ids;
    if (!append(*s->tok, "Hi", true, ids)) return QEL_ERROR;
    clearState(*s);
    if (!prefill(*s, ids)) return QEL_ERROR;
    const int eos = s->tok->eos();
    size_t steps = 0;
    // One greedy decode step: 1 when it ran, 0 when decoding ends here, -1 on non-finite scores.
    auto step = [&](bool evenAtEnd) {
        const int cur = int(greedy(s->logits));
        if (!evenAtEnd && (cur == eos || steps + 1 >= kStepCap)) return 0;
        if (s->pos >= s->ctxCap) return 0;
        if (!decodeStep(*s, cur)) return -1;
        ++steps;
        return 1;
    };
    int k = 1;
    for (size_t i = 0; i < warmup && k == 1; ++i) k = step(false);
    // Only the steps after the warm-up are timed, and the time is divided by those that ran.
    size_t counted = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (k == 1 && counted < tokens)
        if ((k = step(false)) == 1) ++counted;
    double ms = msSince(t0);
    if (k >= 0 && counted == 0) {
        // Decoding ended before a timed step: time one step so that the figure means something.
        t0 = std::chrono::steady_clock::now();
        if ((k = step(true)) == 1) counted = 1;
        ms = msSince(t0);
    }
    const bool failed = k < 0 || counted == 0;
    clearState(*s);
    if (failed) return QEL_ERROR;
    r->struct_size = sizeof(QELBenchResult);
    r->ms_per_token = ms / double(counted);
    r->tokens_per_sec = 1000.0 / r->ms_per_token;
    r->tokens = counted;
    return QEL_OK;
}

}  // namespace qwen35
