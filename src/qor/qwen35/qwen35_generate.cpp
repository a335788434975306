// Prefill and the decode step of a session.
#include <cfloat>
#include <chrono>
#include <cmath>

#include "qor/qwen35/qwen35_session.h"

namespace qwen35 {

namespace {

constexpr size_t kCheckStride = 4096;  // scores checked for finiteness at this stride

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

}  // namespace qwen35
