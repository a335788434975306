/*
 * Produces the data the LoRA trainer tests run on, as a Model in memory or a container file on
 * disk, and compares the resulting gradients. The builders seed their own generators, so equal
 * arguments give equal values in one build. The sequence of draws is part of that result: adding
 * or moving one changes the values drawn after it. Gradients leave the model as copies from grads,
 * and maxRelDiff compares them one tensor pair at a time.
 */
#include "tune_test_util.h"

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "fixtures.h"
#include "qor/kernels/tensor_type.h"

namespace tvtest {

using tune_vulkan::Lin;
using tune_vulkan::Model;

namespace {

// The rank is read from lin and not set here, so it must be in place before the call. The
// gradients and the other four adapter arrays start at zero.
void randomLin(Lin& lin, uint64_t nOut, uint64_t nIn, std::mt19937& rng, float adapter) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // With nIn = 16 the weights lie within 0.375. Dividing by the root of the input width keeps a
    // row's output about equally large for wide and narrow layers.
    const float s = 1.5f / std::sqrt(float(nIn));
    lin.nOut = nOut;
    lin.nIn = nIn;
    lin.w.resize(nOut * nIn);
    for (uint16_t& w : lin.w) w = tune_vulkan::f32ToBf16(s * u(rng));
    for (auto* v : {&lin.loraB, &lin.gradB, &lin.mB, &lin.vB}) v->assign(nOut * lin.rank, 0.0f);
    for (auto* v : {&lin.loraA, &lin.gradA, &lin.mA, &lin.vA}) v->assign(lin.rank * nIn, 0.0f);
    // B is drawn as well: in the product B * A, a zero B would make the gradient of A vanish.
    for (float& b : lin.loraB) b = adapter * u(rng);
    for (float& a : lin.loraA) a = adapter * u(rng);
}

std::vector<float> norm(uint64_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-0.2f, 0.2f);
    std::vector<float> v(n);
    for (float& x : v) x = 1.0f + u(rng);
    return v;
}

}  // namespace

// heads must be nonzero and divide emb, since headDim is an integer quotient: the default Dims
// give 16 / 4 = 4 and kvDim = 2 * 4 = 8.
Model randomModel(const Dims& d, uint32_t seed, float adapter) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Model m;
    m.nLayers = d.layers;
    m.nEmb = d.emb;
    m.nHead = d.heads;
    m.nHeadKv = d.kvHeads;
    m.headDim = d.emb / d.heads;
    m.kvDim = d.kvHeads * m.headDim;
    m.nFf = d.ff;
    m.nVocab = d.vocab;
    m.tokEmb.assign(d.vocab, std::vector<uint16_t>(d.emb));
    for (auto& row : m.tokEmb)
        for (uint16_t& x : row) x = tune_vulkan::f32ToBf16(u(rng));
    m.outW.resize(d.vocab * d.emb);
    for (uint16_t& x : m.outW) x = tune_vulkan::f32ToBf16(2.0f * u(rng) / std::sqrt(float(d.emb)));
    m.outNorm = norm(d.emb, rng);
    for (uint64_t l = 0; l < d.layers; ++l) {
        const uint64_t E = d.emb, kv = m.kvDim, F = d.ff;
        // Each pair is {nOut, nIn} and belongs to the entry of fields with the same index, so both
        // tables must keep one order. With the default Dims wk is 8 x 16 and ffnDown 16 x 24.
        const uint64_t shapes[7][2] = {{E, E}, {kv, E}, {kv, E}, {E, E}, {F, E}, {F, E}, {E, F}};
        std::vector<Lin>* fields[7] = {&m.wq,      &m.wk,    &m.wv,     &m.wo,
                                       &m.ffnGate, &m.ffnUp, &m.ffnDown};
        for (int p = 0; p < 7; ++p) {
            Lin lin;
            randomLin(lin, shapes[p][0], shapes[p][1], rng, adapter);
            fields[p]->push_back(std::move(lin));
        }
        m.attnNorm.push_back(norm(E, rng));
        m.ffnNorm.push_back(norm(E, rng));
    }
    return m;
}

std::vector<int32_t> randomIds(size_t n, uint64_t vocab, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> ids(n);
    for (int32_t& id : ids) id = int32_t(rng() % vocab);
    return ids;
}

std::vector<std::vector<float>> grads(const Model& m) {
    std::vector<std::vector<float>> out;
    tune_vulkan::forEachLin(m, [&](const Lin& lin) {
        out.push_back(lin.gradB);
        out.push_back(lin.gradA);
    });
    return out;
}

// a needs at least as many values as b. For a = {1, 2.5} and b = {1, 2} the result is 0.5 / 2 =
// 0.25; when b is all zeros there is nothing to divide by and the absolute difference is returned.
double maxRelDiff(const std::vector<float>& a, const std::vector<float>& b) {
    double mx = 0.0, d = 0.0;
    for (size_t i = 0; i < b.size(); ++i) {
        mx = std::max(mx, std::fabs(double(b[i])));
        d = std::max(d, std::fabs(double(a[i]) - double(b[i])));
    }
    return mx > 0.0 ? d / mx : d;
}

// The first addTensor failure stays in st, turns the later add calls into no-ops and is returned
// instead of writing the file. meta may be empty.
qor::Status writeGeo(const std::string& path, const Geo& g,
                     const std::function<void(qor::QEL2Writer&)>& meta) {
    qor::QEL2Writer w;
    w.setModelInfo(0, g.emb, uint32_t(g.layers), g.headerVocab);
    w.setTokenizer(qel::fixtures::byteLevelVocab());
    if (meta) meta(w);
    qel::fixtures::Rng rng(g.seed);
    qor::Status st;
    std::vector<float> v;
    auto add = [&](const std::string& name, uint16_t type, uint64_t cols, uint64_t rows,
                   float scale, float offset, bool vec) {
        if (!st.ok()) return;
        v.resize(cols * rows);
        for (float& x : v) x = offset + scale * rng.uniform();
        std::vector<uint8_t> bytes = qel::fixtures::encodeAs(type, v.data(), rows, cols);
        uint64_t shape[2] = {cols, rows};
        // Only the declared shape changes; the encoded bytes keep their rows x cols layout.
        if (g.swapShape && !vec) std::swap(shape[0], shape[1]);
        st = w.addTensor(name.c_str(), type, shape, vec ? 1 : 2, bytes.data(), bytes.size());
    };
    // embRows affects the embedding alone; output.weight keeps vocab rows, so the two can differ.
    const uint64_t embRows = g.embRows ? g.embRows : g.vocab;
    const float s = 1.0f / std::sqrt(float(g.emb));
    add("token_embd.weight", g.matrixType, g.emb, embRows, 1.0f, 0.0f, false);
    add("output_norm.weight", g.normType, g.normLen ? g.normLen : g.emb, 1, 0.1f, 1.0f, true);
    if (!g.tied) add("output.weight", g.matrixType, g.emb, g.vocab, 2.0f * s, 0.0f, false);
    for (uint64_t l = 0; l < g.layers; ++l) {
        const std::string p = "blk." + std::to_string(l) + ".";
        add(p + "attn_norm.weight", g.normType, g.emb, 1, 0.1f, 1.0f, true);
        add(p + "ffn_norm.weight", g.normType, g.emb, 1, 0.1f, 1.0f, true);
        add(p + "attn_q.weight", g.matrixType, g.emb, g.qRows, 2.0f * s, 0.0f, false);
        add(p + "attn_k.weight", g.matrixType, g.emb, g.kRows, 2.0f * s, 0.0f, false);
        add(p + "attn_v.weight", g.matrixType, g.emb, g.kRows, 2.0f * s, 0.0f, false);
        add(p + "attn_output.weight", g.matrixType, g.qRows, g.emb, s, 0.0f, false);
        add(p + "ffn_gate.weight", g.matrixType, g.emb, g.ff, 2.0f * s, 0.0f, false);
        add(p + "ffn_up.weight", g.matrixType, g.emb, g.ff, 2.0f * s, 0.0f, false);
        add(p + "ffn_down.weight", g.matrixType, g.ff, g.emb, 1.0f / std::sqrt(float(g.ff)), 0.0f,
            false);
    }
    return st.ok() ? w.write(path.c_str()) : st;
}

// The head counts are written as given, without a check against qRows and kRows, so a caller can
// declare heads that the tensors do not fit.
void llamaMeta(qor::QEL2Writer& w, const Geo& g, uint32_t heads, uint32_t kvHeads) {
    w.addMetaU32("llama.block_count", uint32_t(g.layers));
    w.addMetaU32("llama.embedding_length", uint32_t(g.emb));
    w.addMetaU32("llama.attention.head_count", heads);
    w.addMetaU32("llama.attention.head_count_kv", kvHeads);
    w.addMetaU32("llama.feed_forward_length", uint32_t(g.ff));
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

}  // namespace tvtest
