// Test support for the LoRA trainer: seeded in-memory models, a writer of small Llama-family
// containers with free geometry and metadata, gradient snapshots and their comparison.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qor/base/status.h"
#include "qor/container/qel2_writer.h"
#include "ref_llama_train.h"

namespace tvtest {

struct Dims {
    uint64_t layers = 2;
    uint64_t emb = 16;
    uint64_t heads = 4;
    uint64_t kvHeads = 2;
    uint64_t ff = 24;
    uint64_t vocab = 32;
};

// A model of random BF16 weights and norms near 1, its adapters drawn with scale `adapter`
// (large enough that every gradient is well above the loss's rounding).
tune_vulkan::Model randomModel(const Dims& d, uint32_t seed, float adapter = 0.2f);

// Seeded ids below `vocab`.
std::vector<int32_t> randomIds(size_t n, uint64_t vocab, uint32_t seed);

// All adapter gradients, B then A of every projection in model order.
std::vector<std::vector<float>> grads(const tune_vulkan::Model& m);

// Largest |a - b| over one gradient tensor, relative to the tensor's largest |b|.
double maxRelDiff(const std::vector<float>& a, const std::vector<float>& b);

// A Llama-family container: `emb` wide, per layer q (qRows), k and v (kRows), o, gate and up
// (ff), down, norms; embedding rows `embRows` (0: vocab); the head unless tied. The metadata
// is whatever `meta` adds (the header carries emb, layers and `headerVocab`).
struct Geo {
    uint64_t emb = 16;
    uint64_t layers = 1;
    uint64_t qRows = 16;
    uint64_t kRows = 8;
    uint64_t ff = 24;
    uint64_t vocab = 40;
    uint64_t embRows = 0;
    uint32_t headerVocab = 40;
    bool tied = false;
    uint16_t matrixType = 0;  // F32, F16 or BF16 (qor::DType)
    uint16_t normType = 0;
    bool swapShape = false;  // matrices written with the row count first
    uint64_t normLen = 0;    // values of output_norm (0: emb)
    uint32_t seed = 3;
};
qor::Status writeGeo(const std::string& path, const Geo& g,
                     const std::function<void(qor::QEL2Writer&)>& meta);
// The usual head metadata: "llama." block count, width, heads, key/value heads, ff.
void llamaMeta(qor::QEL2Writer& w, const Geo& g, uint32_t heads, uint32_t kvHeads);

// Reads a whole file; empty when it cannot be read.
std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& text);

}  // namespace tvtest
