// Profiling and debugging aids of the Llama decoder step.
#include "decoder_diagnostics.h"

#include <cstdio>
#include <cstdlib>

namespace qor::llama_diag {

namespace {

bool envOn(const char* name) {
    return std::getenv(name) != nullptr;
}

// Touches every page of a matrix; the volatile accumulator keeps the reads.
void prefault(const uint8_t* w, uint64_t rows, uint64_t stride) {
    if (!w || !rows || !stride) return;
    volatile uint8_t acc = 0;
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t o = 0; o < stride; o += 4096) acc = uint8_t(acc + w[r * stride + o]);
}

double sum(const std::vector<float>& v) {
    double s = 0;
    for (float f : v) s += f;
    return s;
}

}  // namespace

Switches Switches::read() {
    Switches s;
    s.prof = envOn("QOR_PROF");
    s.profLayer = envOn("QOR_PROF_LAYER");
    s.prefault = envOn("QOR_PREFAULT");
    s.dumpXn = envOn("QOR_DUMP_XN");
    s.skipAttn = envOn("QOR_SKIP_ATTN");
    return s;
}

void prefaultLayer(const LlamaLayerWeights& L, const LlamaConfig& cfg) {
    const uint64_t qDim = cfg.heads * cfg.headDim, kvDim = cfg.kvHeads * cfg.headDim;
    prefault(L.wq, qDim, L.rowBytesQ);
    prefault(L.wk, kvDim, L.rowBytesK);
    prefault(L.wv, kvDim, L.rowBytesV);
    prefault(L.wo, cfg.hidden, L.rowBytesO);
    prefault(L.wGate, cfg.ffn, L.rowBytesGate);
    prefault(L.wUp, cfg.ffn, L.rowBytesUp);
    prefault(L.wDown, cfg.hidden, L.rowBytesDown);
}

void dumpNorm(uint64_t pos, const std::vector<float>& x, const std::vector<float>& xn) {
    const size_t H = x.size();
    double xs = 0, x2 = 0, xns = 0;
    for (size_t i = 0; i < H; ++i) {
        xs += x[i];
        x2 += double(x[i]) * double(x[i]);
        xns += xn[i];
    }
    std::fprintf(stderr,
                 "  [xn0] pos=%zu xsum=%.6f x2=%.6f xnsum=%.6f x[0..3]=%.6f %.6f %.6f %.6f\n",
                 size_t(pos), xs, x2, xns, H > 0 ? x[0] : 0.0, H > 1 ? x[1] : 0.0,
                 H > 2 ? x[2] : 0.0, H > 3 ? x[3] : 0.0);
}

void dumpProjections(uint64_t pos, const std::vector<float>& q, const std::vector<float>& k,
                     const std::vector<float>& v) {
    std::fprintf(stderr, "  [qkv0] pos=%zu q=%.6f k=%.6f v=%.6f\n", size_t(pos), sum(q), sum(k),
                 sum(v));
}

Clock::time_point printLap(const char* format, Clock::time_point since) {
    std::fprintf(stderr, format, msSince(since));
    return Clock::now();
}

void printLayer(size_t layer, Clock::time_point layerStart, StepTimes& t) {
    std::fprintf(stderr, "  layer %zu: %.1f ms (gemm %.1f attn %.1f)\n", layer, msSince(layerStart),
                 t.gemm - t.prevGemm, t.attn - t.prevAttn);
    t.prevGemm = t.gemm;
    t.prevAttn = t.attn;
}

void printSkipLayer(size_t layer, Clock::time_point layerStart, const SkipLaps& s) {
    std::fprintf(
        stderr, "  layer %zu (skip): qkv %.1f o %.1f gu %.1f silu %.1f down %.1f tot %.1f\n", layer,
        msBetween(layerStart, s.out), msBetween(s.out, s.gateUp), msBetween(s.gateUp, s.gating),
        msBetween(s.gating, s.down), msBetween(s.down, s.end), msSince(layerStart));
}

void printSummary(double totalMs, const StepTimes& t, double logitsMs, size_t cached) {
    const double g = t.gemm + logitsMs;
    std::fprintf(stderr, "  [prof] total %.1f ms | gemm %.1f | attn %.1f | other %.1f | T=%zu\n",
                 totalMs, g, t.attn, totalMs - g - t.attn, cached);
}

}  // namespace qor::llama_diag
