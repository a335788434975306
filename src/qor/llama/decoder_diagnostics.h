// Profiling and debugging aids of the Llama decoder step, switched on by environment
// variables: QOR_PROF (a summary line per step), QOR_PROF_LAYER (per-layer lines and two
// attention sub-timings), QOR_PREFAULT (touch a layer's weight pages before use), QOR_DUMP_XN
// (checksums of the first layer's normed input and projections) and QOR_SKIP_ATTN (a fixed
// residual update in place of attention). Only their presence counts; all output goes to
// standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qor/llama/llama_decoder.h"

namespace qor::llama_diag {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point t) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count()) /
           1e6;
}

inline double msBetween(Clock::time_point a, Clock::time_point b) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e6;
}

// The switches, read from the process environment once per step.
struct Switches {
    bool prof = false, profLayer = false, prefault = false, dumpXn = false, skipAttn = false;
    static Switches read();
};

// Accumulated milliseconds of one step: the products of the normal layers (gemm), attention
// (attn), and their values at the last per-layer line.
struct StepTimes {
    double gemm = 0, attn = 0, prevGemm = 0, prevAttn = 0;
};

// Reads one byte of every 4096 of each row of the seven matrices of a layer.
void prefaultLayer(const LlamaLayerWeights& L, const LlamaConfig& cfg);

// "[xn0]": the sums of the residual stream x, of its squares and of the normed input xn.
void dumpNorm(uint64_t pos, const std::vector<float>& x, const std::vector<float>& xn);
// "[qkv0]": the sums of the three projections.
void dumpProjections(uint64_t pos, const std::vector<float>& q, const std::vector<float>& k,
                     const std::vector<float>& v);

// Prints `format` with the milliseconds since `since`; returns the clock after printing.
Clock::time_point printLap(const char* format, Clock::time_point since);

// "layer l: ..." after a normal layer; moves the previous totals on.
void printLayer(size_t layer, Clock::time_point layerStart, StepTimes& t);

// Interval starts of a layer on the skip path: the output projection, the feed-forward
// projections, the gating, the down projection and its end.
struct SkipLaps {
    Clock::time_point out, gateUp, gating, down, end;
};
void printSkipLayer(size_t layer, Clock::time_point layerStart, const SkipLaps& laps);

// "[prof]": the step total, the products with the logits, attention, the rest, the cache length.
void printSummary(double totalMs, const StepTimes& t, double logitsMs, size_t cached);

}  // namespace qor::llama_diag
