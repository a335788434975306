// One token through the whole model: the layers in order, each a mixer (recurrent or full
// attention) and a SwiGLU feed-forward block around the residual stream, then the final norm
// and the output head over the tied embedding. Also the model's diagnostics: per-layer norms,
// the hidden-state dump, timing lines and the switch that silences one layer kind.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor/kernels/nn.h"
#include "qor/qwen35/qwen35_kernels.h"
#include "qor/qwen35/qwen35_parallel.h"
#include "qor/qwen35/qwen35_rows.h"
#include "qwen35_steps.h"

namespace qwen35 {

// Looks up the environment on every call, and the forward passes call it per token, so a changed
// variable takes effect at the next token. Apart from QWEN35_ABLATE and the dump path, only
// presence counts: QWEN35_DBG=0 still switches that output on.
Diag Diag::read() {
    Diag d;
    d.dbg = std::getenv("QWEN35_DBG") != nullptr;
    d.dbg2 = std::getenv("QWEN35_DBG2") != nullptr;
    d.dbg3 = std::getenv("QWEN35_DBG3") != nullptr;
    d.dbg4 = std::getenv("QWEN35_DBG4") != nullptr;
    d.nodecay = std::getenv("QWEN35_NODECAY") != nullptr;
    d.timing = std::getenv("QWEN35_TIMING") != nullptr;
    const char* ablate = std::getenv("QWEN35_ABLATE");
    // The value names the layer kind that stays active: "lin" silences the full-attention layers,
    // "full" the recurrent ones. Any other value silences neither.
    d.skipFull = ablate && std::strcmp(ablate, "lin") == 0;
    d.skipRecurrent = ablate && std::strcmp(ablate, "full") == 0;
    d.hidDump = std::getenv("QWEN35_HID_DUMP");
    return d;
}

namespace {

// Works in place: the product overwrites the gate rows. Both projections must be complete for [lo,
// hi) before this runs on that range.
void swigluRows(void* ctx, size_t lo, size_t hi) {
    Work& w = *static_cast<Work*>(ctx);
    qor::ops::swiglu(w.gate.data() + lo, w.up.data() + lo, w.gate.data() + lo, hi - lo);
}

// One record: position (i32), name length (i32), name, value count (i64), the values (f32).
void hidDump(FILE* f, size_t tok, const char* name, const float* data, size_t n) {
    // Fields follow one another without padding, in native byte order, and the name has no
    // terminator. A 9-character name with 1024 values takes 4 + 4 + 9 + 8 + 4096 = 4121 bytes.
    const int32_t pos = int32_t(tok);
    const int32_t len = int32_t(std::strlen(name));
    const int64_t count = int64_t(n);
    std::fwrite(&pos, 4, 1, f);
    std::fwrite(&len, 4, 1, f);
    std::fwrite(name, 1, size_t(len), f);
    std::fwrite(&count, 8, 1, f);
    std::fwrite(data, 4, n, f);
}

using Clock = std::chrono::steady_clock;

// Counts whole nanoseconds and divides as double, so fractions of a millisecond survive: 1,500,000
// ns gives 1.5.
double msBetween(Clock::time_point a, Clock::time_point b) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e6;
}

struct Times {
    double lin = 0, full = 0, norm = 0, ffn = 0;
};

// The layer loop of both passes. `full` marks the pass with the head, which alone writes the
// QWEN35_DBG lines and the dump.
void runLayers(Model& m, size_t pos, const Diag& d, bool full, FILE* dump, Times* times) {
    Work& w = m.work;
    const size_t e = m.nEmb;
    // cur is the residual stream. The caller fills w.cur beforehand and applies the final norm
    // afterwards; the loop leaves it unnormalised.
    float *cur = w.cur.data(), *a = w.a.data(), *pn = w.pn.data(), *f = w.f.data();
    float* nxt = w.nxt.data();
    const bool talk = full && d.dbg && pos == 0;
    for (size_t il = 0; il < m.nLayers; ++il) {
        Layer& g = m.L[il];
        const Clock::time_point t0 = times ? Clock::now() : Clock::time_point();
        // A silenced mixer contributes zeros, so pn equals cur and the feed-forward block still
        // runs. Its recurrent state or cache length does not advance.
        if (g.recr ? d.skipRecurrent : d.skipFull) {
            std::fill(a, a + e, 0.0f);
        } else if (g.recr) {
            // The layer index comes before the position here, but after it in fullAttnStep. Both
            // are size_t, so a swap would compile silently.
            linearAttnStep(m, g, cur, a, il, pos, d);
        } else {
            fullAttnStep(m, g, cur, a, pos, il, d);
        }
        const Clock::time_point t1 = times ? Clock::now() : Clock::time_point();
        for (size_t i = 0; i < e; ++i) pn[i] = cur[i] + a[i];
        if (talk)
            std::fprintf(stderr, "  L%02zu %s |x|=%7.3f |attn|=%.3e |xnorm|=%7.3f\n", il,
                         g.recr ? "lin" : "ful", normL2(cur, e), normL2(a, e), normL2(pn, e));
        // The normalised copy goes to f because pn itself is needed again for the second residual
        // sum.
        rmsNorm(pn, g.f.postNorm, f, e, kEps);
        const Clock::time_point t2 = times ? Clock::now() : Clock::time_point();
        ffnStep(m, g, f, nxt);
        if (talk) std::fprintf(stderr, "        |ffn|=%.3e\n", normL2(nxt, e));
        for (size_t i = 0; i < e; ++i) cur[i] = pn[i] + nxt[i];
        // Written only once cur holds the layer's result; the other buffers keep this layer's
        // values until the next iteration overwrites them.
        if (dump) {
            char name[64];
            const struct {
                const char* fmt;
                const float* v;
            } recs[] = {{"S%zu.attn_mm", a},
                        {"S%zu.attn_res", pn},
                        {"S%zu.post_norm", f},
                        {"S%zu.ffn_mm", nxt},
                        {"S%zu.layer_out", cur}};
            for (const auto& r : recs) {
                std::snprintf(name, sizeof name, r.fmt, il);
                hidDump(dump, pos, name, r.v, e);
            }
        }
        if (times) {
            const Clock::time_point t3 = Clock::now();
            (g.recr ? times->lin : times->full) += msBetween(t0, t1);
            // The norm share includes the first residual sum, and the ffn share includes the
            // second.
            times->norm += msBetween(t1, t2);
            times->ffn += msBetween(t2, t3);
        }
    }
}

}  // namespace

// Gate and up projections of the same input are combined into w.gate by swigluRows, then w.gate is
// projected down into out. The callback casts its context to Work, so &w must be what is passed
// with it.
void ffnStep(Model& m, Layer& g, const float* in, float* out) {
    Work& w = m.work;
    Product p[2] = {{g.ffn_gate, in, w.gate.data()}, {g.ffn_up, in, w.up.data()}};
    gemvAligned(m, p, 2, swigluRows, &w);
    Product down = {g.ffn_down, w.gate.data(), out};
    gemvConcat(m, &down, 1);
}

void ffnTokens(Model& m, Layer& g, Batch& b) {
    const size_t e = m.nEmb, ff = g.nFF, n = b.n;
    TokenProduct p[2] = {{g.ffn_gate, b.f.data(), e, b.gate.data(), ff},
                         {g.ffn_up, b.f.data(), e, b.up.data(), ff}};
    gemvTokens(m, p, 2, n);
    // Tokens are divided among the threads; each token touches only its own ff floats of gate and
    // up, so ranges never overlap.
    parallelRange(
        m.threads, n, n * ff * 2 * sizeof(float),
        [&](size_t lo, size_t hi) {
            for (size_t t = lo; t < hi; ++t) {
                float* gt = b.gate.data() + t * ff;
                qor::ops::swiglu(gt, b.up.data() + t * ff, gt, ff);
            }
        },
        1);
    TokenProduct down = {g.ffn_down, b.gate.data(), ff, b.nxt.data(), e};
    gemvTokens(m, &down, 1, n);
}

// The batched pass takes no Diag and its output head runs on the CPU, so any active diagnostic or
// a configured GPU product rules it out. A new Diag switch that the batched pass does not honour
// must be added to this test.
bool tokensBatchable(const Model& m) {
    const Diag d = Diag::read();
    const bool gpu = m.gpuGemvRow && m.gpuCtx;
    return !gpu && !d.dbg && !d.dbg2 && !d.dbg3 && !d.dbg4 && !d.nodecay && !d.timing &&
           !d.skipFull && !d.skipRecurrent && !d.hidDump;
}

bool forwardTokens(Model& m, const float* emb, size_t n, size_t pos, float* hidden, float* logits) {
    // pos is compared with kvCap first so that the subtraction cannot wrap. With kvCap 4096 and
    // pos 4090, 6 tokens pass and 7 are refused.
    if (n == 0 || n > kPrefillBatch || pos > m.kvCap || n > m.kvCap - pos) return false;
    // Checked for all full-attention layers before any state changes, because fullAttnTokens
    // ignores the result of its append. A false return therefore leaves the model untouched.
    for (const Layer& g : m.L)
        if (!g.recr && g.kvLen + n > m.kvCap) return false;
    const size_t e = m.nEmb;
    Batch b;
    b.size(m, n);
    std::memcpy(b.cur.data(), emb, n * e * sizeof(float));
    // Each layer finishes all n tokens before the next one starts. Order within the batch is kept
    // inside the mixers, which let token t see only itself and earlier tokens.
    for (size_t il = 0; il < m.nLayers; ++il) {
        Layer& g = m.L[il];
        if (g.recr)
            linearAttnTokens(m, g, b);
        else
            fullAttnTokens(m, g, b, pos);
        for (size_t t = 0; t < n; ++t) {
            const float* cur = b.cur.data() + t * e;
            const float* a = b.a.data() + t * e;
            float* pn = b.pn.data() + t * e;
            for (size_t i = 0; i < e; ++i) pn[i] = cur[i] + a[i];
            rmsNorm(pn, g.f.postNorm, b.f.data() + t * e, e, kEps);
        }
        ffnTokens(m, g, b);
        for (size_t t = 0; t < n; ++t) {
            float* cur = b.cur.data() + t * e;
            const float* pn = b.pn.data() + t * e;
            const float* nx = b.nxt.data() + t * e;
            for (size_t i = 0; i < e; ++i) cur[i] = pn[i] + nx[i];
        }
    }
    for (size_t t = 0; t < n; ++t) {
        float* cur = b.cur.data() + t * e;
        rmsNorm(cur, m.outNormF, cur, e, kEps);
        std::memcpy(hidden + t * e, cur, e * sizeof(float));
    }
    // Only the last token gets logits, from its row already normalised in place above. A null
    // pointer skips the head.
    if (logits) {
        const float* cur = b.cur.data() + (n - 1) * e;
        const size_t rb = rowBytes(m.emb, e);
        const uint8_t* rows = static_cast<const uint8_t*>(m.emb->data);
        parallelRange(m.threads, m.nVocab, m.nVocab * rb, [&](size_t lo, size_t hi) {
            rowsSeqDot(m.emb->dtype, rows + lo * rb, rb, e, cur, logits + lo, hi - lo);
        });
    }
    return true;
}

// Advances caches and recurrent states just as forwardToken does, but stops at the normalised
// hidden state. The mixers still receive d, so their own debug lines and the nodecay switch stay
// effective.
void forwardTokenHidden(Model& m, const float* embIn, size_t pos, float* hiddenOut) {
    const Diag d = Diag::read();
    const Clock::time_point start = Clock::now();
    Work& w = m.work;
    std::memcpy(w.cur.data(), embIn, m.nEmb * sizeof(float));
    Times times;
    runLayers(m, pos, d, false, nullptr, d.timing ? &times : nullptr);
    rmsNorm(w.cur.data(), m.outNormF, w.cur.data(), m.nEmb, kEps);
    std::memcpy(hiddenOut, w.cur.data(), m.nEmb * sizeof(float));
    if (d.timing)
        std::fprintf(
            stderr, "[timing] hidden fwd pos=%zu %.0f ms (lin %.0f full %.0f norm %.0f ffn %.0f)\n",
            pos, msBetween(start, Clock::now()), times.lin, times.full, times.norm, times.ffn);
}

void forwardToken(Model& m, const float* embIn, size_t pos, float* logits) {
    const Diag d = Diag::read();
    // Append mode collects the records of successive tokens in one file. If opening fails, dump is
    // null and the pass runs without it.
    FILE* dump = d.hidDump ? std::fopen(d.hidDump, "ab") : nullptr;
    Work& w = m.work;
    const size_t e = m.nEmb;
    float* cur = w.cur.data();
    std::memcpy(cur, embIn, e * sizeof(float));
    std::memcpy(w.orig.data(), embIn, e * sizeof(float));
    runLayers(m, pos, d, true, dump, nullptr);
    if (dump) {
        // Taken before the final rmsNorm below, so the record holds the unnormalised residual
        // stream.
        hidDump(dump, pos, "result_norm", cur, e);
        std::fclose(dump);
    }
    if (d.dbg && pos == 0) {
        double dot = 0.0;
        for (size_t i = 0; i < e; ++i) dot += double(w.orig[i]) * double(cur[i]);
        const double no = normL2(w.orig.data(), e), nc = normL2(cur, e);
        std::fprintf(stderr, "  final |orig|=%.3f |cur|=%.3f cos(orig,cur)=%.4f\n", no, nc,
                     dot / (no * nc));
    }
    rmsNorm(cur, m.outNormF, cur, e, kEps);
    // A true result means the logits are already written; otherwise the CPU path below computes
    // them.
    if (gpuGemv(m, m.emb, cur, logits)) return;
    // Each logit is one multiply-add chain over the hidden state, in index order.
    const size_t rb = rowBytes(m.emb, e);
    const uint8_t* rows = static_cast<const uint8_t*>(m.emb->data);
    // Row r of the embedding dotted with cur gives logit r, so each range writes only its own
    // slice of logits.
    parallelRange(m.threads, m.nVocab, m.nVocab * rb, [&](size_t lo, size_t hi) {
        rowsSeqDot(m.emb->dtype, rows + lo * rb, rb, e, cur, logits + lo, hi - lo);
    });
}

}  // namespace qwen35
