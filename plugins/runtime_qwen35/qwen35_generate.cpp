// Prefill, the decode step, sampling and the generation loop of a session, and raw completion.
#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "qwen35_session.h"

namespace qwen35 {

namespace {

constexpr size_t kTextGuard = size_t(1) << 30;  // a reply stops before it could exceed this
constexpr size_t kCheckStride = 4096;           // scores checked for finiteness at this stride

inline bool finite(float v) {
    return std::fabs(v) <= FLT_MAX;
}

bool scoresFinite(const std::vector<float>& logits) {
    for (size_t i = 0; i < logits.size(); i += kCheckStride)
        if (!finite(logits[i])) return false;
    return true;
}

// A forward pass at s.pos with the session's timing: the clock around the pass, pos + 1.
template <class Pass>
void timed(Qwen35Session& s, Pass&& pass) {
    const auto t0 = std::chrono::steady_clock::now();
    pass();
    const auto t1 = std::chrono::steady_clock::now();
    const double ms =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
    s.genMs += ms;
    s.lastStepMs = ms;
    s.pos += 1;
}

}  // namespace

void putText(char* out, size_t outsz, const std::string& text) {
    const size_t n = std::min(text.size(), outsz - 1);
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

namespace {

// The tokens before the first one a one-token pass would refuse (past the context cap or the
// embedding),
// kPrefillBatch at a time; the number fed, or -1 when a checked value is not finite.
long prefillBatches(Qwen35Session& s, const std::vector<int>& ids) {
    Model& m = s.model;
    const size_t e = m.nEmb;
    std::vector<float> emb(kPrefillBatch * e), hid(kPrefillBatch * e);
    size_t done = 0;
    while (done < ids.size()) {
        size_t n = 0;
        while (n < kPrefillBatch && done + n < ids.size() && s.pos + n < s.ctxCap &&
               ids[done + n] >= 0 && embedRow(m, size_t(ids[done + n]), emb.data() + n * e))
            ++n;
        if (n == 0) break;
        const bool last = done + n == ids.size();
        const auto t0 = std::chrono::steady_clock::now();
        if (!forwardTokens(m, emb.data(), n, s.pos, hid.data(), last ? s.logits.data() : nullptr))
            break;
        const double ms = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - t0)
                                     .count()) /
                          1e6;
        s.genMs += ms;
        s.lastStepMs = ms / double(n);
        s.pos += n;
        done += n;
        // The final state of every token but the prompt's last is checked, its scores instead.
        for (size_t i = 0; i < (last ? n - 1 : n) * e; ++i)
            if (!finite(hid[i])) return -1;
        if (last && !scoresFinite(s.logits)) return -1;
    }
    return long(done);
}

}  // namespace

bool prefill(Qwen35Session& s, const std::vector<int>& ids) {
    Model& m = s.model;
    size_t from = 0;
    if (ids.size() > 1 && tokensBatchable(m)) {
        const long fed = prefillBatches(s, ids);
        if (fed < 0) return false;
        from = size_t(fed);
    }
    for (size_t i = from; i < ids.size(); ++i) {
        if (s.pos >= s.ctxCap || ids[i] < 0 || !embedRow(m, size_t(ids[i]), s.x.data()))
            return false;
        if (i + 1 < ids.size()) {
            timed(s, [&] { forwardTokenHidden(m, s.x.data(), s.pos, s.hid.data()); });
            for (float v : s.hid)
                if (!finite(v)) return false;
        } else {
            timed(s, [&] { forwardToken(m, s.x.data(), s.pos, s.logits.data()); });
            if (!scoresFinite(s.logits)) return false;
        }
    }
    return true;
}

bool decodeStep(Qwen35Session& s, int token) {
    if (token < 0 || !embedRow(s.model, size_t(token), s.x.data())) return false;
    timed(s, [&] { forwardToken(s.model, s.x.data(), s.pos, s.logits.data()); });
    return scoresFinite(s.logits);
}

int sampleNext(const float* logits, size_t V, float temp, int topK, float topP, std::mt19937& gen) {
    if (temp <= 0.0f || topK == 1) {
        size_t best = 0;
        for (size_t i = 1; i < V; ++i)
            if (logits[i] > logits[best]) best = i;
        return int(best);
    }
    const float r = 1.0f / temp;
    std::vector<std::pair<float, int>> c(V);
    for (size_t j = 0; j < V; ++j) c[j] = {logits[j] * r, int(j)};
    const size_t k = topK > 0 && size_t(topK) <= V ? size_t(topK) : V;
    auto higher = [](const std::pair<float, int>& a, const std::pair<float, int>& b) {
        return a.first > b.first;
    };
    if (k < V)
        std::partial_sort(c.begin(), c.begin() + std::ptrdiff_t(k), c.end(), higher);
    else
        std::sort(c.begin(), c.end(), higher);
    size_t kept = k;
    const double m = c[0].first;
    if (topP > 0.0f && topP < 1.0f) {
        double sum = 0.0;
        for (size_t i = 0; i < k; ++i) sum += std::exp(double(c[i].first) - m);
        double run = 0.0;
        for (size_t i = 0; i < k; ++i) {
            run += std::exp(double(c[i].first) - m) / sum;
            if (run >= double(topP)) {
                kept = i + 1;
                break;
            }
        }
    }
    double z = 0.0;
    for (size_t i = 0; i < kept; ++i) z += std::exp(double(c[i].first) - m);
    // 53 random bits from two 32-bit outputs, the standard canonical real in [0, 1).
    const double a = double(gen()), b = double(gen());
    double u = (a + b * 4294967296.0) / 18446744073709551616.0;
    if (u >= 1.0) u = std::nextafter(1.0, 0.0);
    double left = u * z;
    for (size_t i = 0; i < kept; ++i) {
        left -= std::exp(double(c[i].first) - m);
        if (left <= 0.0) return c[i].second;
    }
    return c[kept - 1].second;
}

GenEnd generate(Qwen35Session& s, size_t maxNew, int stopTok, std::string* text, PieceFn onPiece,
                void* ud, volatile int* stop) {
    GenEnd end;
    const int eos = s.tok->eos();
    std::string piece;
    for (size_t g = 0;;) {
        const int cur =
            sampleNext(s.logits.data(), s.model.nVocab, s.temperature, s.topK, s.topP, s.rng);
        s.genTokens += 1;
        if (cur < 0 || cur == eos || cur == stopTok) {
            end.byToken = true;
            return end;
        }
        if (!s.tok->decode({cur}, piece).ok()) return end;
        end.unfed = cur;
        if (onPiece) onPiece(piece.data(), uint32_t(piece.size()), ud);
        if (text) {
            *text += piece;
            if (text->size() + 64 > kTextGuard) return end;
        }
        if (++g == maxNew) return end;
        if (stop && *stop) return end;
        if (s.pos >= s.ctxCap) return end;
        if (!decodeStep(s, cur)) {
            end.ok = false;
            return end;
        }
        end.unfed = -1;
    }
}

int sessionGenerate(Qwen35Session* s, const char* prompt, char* out, size_t outsz, size_t maxNew) {
    if (!s || !s->modelReady || !out || !outsz) return QEL_INVALID_ARGUMENT;
    out[0] = 0;
    std::vector<int32_t> ids;
    if (!s->tok->encodeInput(prompt ? prompt : "", ids, true, true).ok()) return QEL_ERROR;
    clearState(*s);
    if (!prefill(*s, std::vector<int>(ids.begin(), ids.end()))) return QEL_ERROR;
    std::string text;
    const GenEnd end = generate(*s, maxNew, s->tok->eos(), &text, nullptr, nullptr, nullptr);
    if (!end.ok) return QEL_ERROR;
    putText(out, outsz, text);
    return QEL_OK;
}

}  // namespace qwen35
