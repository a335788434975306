// The trainer's files: the model built from a container, the training data, and the merged
// output container.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <sstream>
#include <string>
#include <unordered_map>

#include "qor/base/file_io.h"
#include "qor/container/qel2_writer.h"
#include "qor/kernels/quant/quant.h"
#include "qor/kernels/tensor_type.h"
#include "ref_llama_train.h"

namespace tune_vulkan {

// ---- model ----

namespace {

using qor::DType;
using qor::QELLoader;
using qor::TensorView;

// Element `i` of a dense F32, F16 or BF16 tensor as f32 (half precision converted).
float denseAt(const TensorView& v, uint64_t i) {
    const uint8_t* p = static_cast<const uint8_t*>(v.data);
    if (v.dtype == DType::F32) {
        float f;
        std::memcpy(&f, p + 4 * i, 4);
        return f;
    }
    uint16_t h;
    std::memcpy(&h, p + 2 * i, 2);
    return v.dtype == DType::F16 ? qor::quant::f16ToF32(h) : bf16ToF32(h);
}

bool denseType(DType t) {
    return t == DType::F32 || t == DType::F16 || t == DType::BF16;
}

// Number of elements a view's shape names, when it is a dense tensor whose stored bytes match
// its shape; 0 otherwise.
uint64_t denseElements(const TensorView& v) {
    uint64_t bytes = 0;
    if (!denseType(v.dtype) || !qor::tensorBytes(uint32_t(v.dtype), v.shape, v.ndim, &bytes) ||
        bytes != v.size)
        return 0;
    return v.size / (v.dtype == DType::F32 ? 4 : 2);
}

// Rows of a matrix `cols` wide (the container stores the row width first); false when the view
// is no dense matrix of that width.
bool matrixRows(const TensorView* v, uint64_t cols, uint64_t& rows) {
    rows = 0;
    if (!v || v->ndim < 2 || cols == 0 || v->shape[0] != cols) return false;
    const uint64_t elems = denseElements(*v);
    rows = elems / cols;
    return rows != 0;
}

// A matrix as BF16, F32 rounded to nearest even and F16 converted from half precision first.
bool loadLinBf(const TensorView* v, uint64_t cols, uint64_t& rows, std::vector<uint16_t>& out) {
    if (!matrixRows(v, cols, rows)) return false;
    const uint64_t n = rows * cols;
    out.resize(n);
    if (v->dtype == DType::BF16) {
        std::memcpy(out.data(), v->data, n * 2);
    } else {
        for (uint64_t i = 0; i < n; ++i) out[i] = f32ToBf16(denseAt(*v, i));
    }
    return true;
}

// The first n values of a 1-D norm weight; false when the tensor holds fewer.
bool loadVec(const TensorView* v, uint64_t n, std::vector<float>& out) {
    if (!v || v->ndim != 1 || denseElements(*v) < n) return false;
    out.resize(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = denseAt(*v, i);
    return true;
}

uint64_t hparamU64(const QELLoader& ld, const char* key, const char* hfKey, uint64_t def) {
    uint32_t v32 = 0;
    for (const char* arch : {"llama.", "qwen2.", "mistral."})
        if (ld.getMetaU32((std::string(arch) + key).c_str(), v32)) return v32;
    uint64_t v64 = 0;
    if (ld.getMetaU64((std::string("model.") + hfKey).c_str(), v64)) return v64;
    return def;
}

float hparamF32(const QELLoader& ld, const char* key, const char* hfKey) {
    float v = 0.0f;
    for (const char* arch : {"llama.", "qwen2.", "mistral."})
        if (ld.getMetaF32((std::string(arch) + key).c_str(), v)) return v;
    if (ld.getMetaF32((std::string("model.") + hfKey).c_str(), v)) return v;
    return 0.0f;
}

std::string layerName(uint64_t l, const char* suffix) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "blk.%zu.%s", size_t(l), suffix);
    return buf;
}

}  // namespace

bool loadModel(const QELLoader& ld, Model& m) {
    const qor::ModelInfo& info = ld.modelInfo();
    m.nLayers = hparamU64(ld, "block_count", "num_layers", info.layerCount);
    m.nEmb = hparamU64(ld, "embedding_length", "hidden_size", info.hiddenSize);
    m.nHead = hparamU64(ld, "attention.head_count", "num_heads", 0);
    m.nHeadKv = hparamU64(ld, "attention.head_count_kv", "num_kv_heads", 0);
    m.nFf = hparamU64(ld, "feed_forward_length", "intermediate_size", 0);
    m.nVocab = info.vocabSize ? info.vocabSize : hparamU64(ld, "vocab_size", "vocab_size", 0);
    m.ropeBase = hparamF32(ld, "rope.freq_base", "rope_theta");
    if (!(m.ropeBase > 0.0f)) m.ropeBase = 10000.0f;
    m.rmsEps = hparamF32(ld, "attention.layer_norm_rms_epsilon", "rms_norm_eps");
    if (!(m.rmsEps > 0.0f)) m.rmsEps = 1e-5f;
    if (m.nEmb == 0) return false;

    // Embedding and head.
    std::vector<uint16_t> emb;
    uint64_t rows = 0;
    if (!loadLinBf(ld.findTensor("token_embd.weight"), m.nEmb, rows, emb)) return false;
    if (rows < m.nVocab) return false;
    if (m.nVocab == 0) m.nVocab = rows;
    if (m.nVocab != rows)
        std::fprintf(stderr, "warning: vocab %zu vs emb rows %zu\n", size_t(m.nVocab),
                     size_t(rows));
    m.tokEmb.resize(rows);
    for (uint64_t r = 0; r < rows; ++r)
        m.tokEmb[r].assign(emb.begin() + r * m.nEmb, emb.begin() + (r + 1) * m.nEmb);
    if (const TensorView* out = ld.findTensor("output.weight")) {
        uint64_t outRows = 0;
        if (!loadLinBf(out, m.nEmb, outRows, m.outW) || outRows != m.nVocab) return false;
    } else {
        m.tiedOutput = true;
        m.outW.assign(emb.begin(), emb.begin() + m.nVocab * m.nEmb);
    }
    emb.clear();
    emb.shrink_to_fit();
    if (!loadVec(ld.findTensor("output_norm.weight"), m.nEmb, m.outNorm)) return false;

    // Geometry from the first layer.
    const TensorView* q0 = ld.findTensor("blk.0.attn_q.weight");
    const TensorView* k0 = ld.findTensor("blk.0.attn_k.weight");
    const TensorView* g0 = ld.findTensor("blk.0.ffn_gate.weight");
    if (!q0 || !k0 || !g0 || !ld.findTensor("blk.0.ffn_down.weight")) return false;
    uint64_t qRows = 0, kRows = 0, gateRows = 0;
    if (!matrixRows(q0, m.nEmb, qRows) || !matrixRows(k0, m.nEmb, kRows) ||
        !matrixRows(g0, m.nEmb, gateRows))
        return false;
    if (m.nFf == 0) m.nFf = gateRows;
    if (m.nHead == 0 || m.nHeadKv == 0) {
        uint64_t hd = 0;
        if (qRows % 64 == 0 && kRows % 64 == 0)
            hd = 64;
        else if (qRows % 32 == 0 && kRows % 32 == 0)
            hd = 32;
        else
            hd = std::gcd(qRows, kRows);
        if (qRows < hd) return false;
        m.nHead = qRows / hd;
        m.nHeadKv = kRows / hd;
        std::fprintf(stderr, "info: inferred nH=%zu nKV=%zu hd=%zu\n", size_t(m.nHead),
                     size_t(m.nHeadKv), size_t(hd));
    }
    if (m.nHead == 0) return false;
    m.headDim = qRows / m.nHead;
    m.kvDim = m.nHeadKv * m.headDim;
    if (!m.nLayers || !m.nEmb || !m.nHead || !m.nHeadKv || !m.nFf || !m.nVocab ||
        m.nHead * m.headDim != qRows || kRows != m.kvDim || qRows != m.nEmb)
        return false;

    struct Spec {
        std::vector<Lin> Model::*field;
        const char* suffix;
        uint64_t cols, rows;
    };
    const Spec specs[7] = {
        {&Model::wq, "attn_q.weight", m.nEmb, m.nEmb},
        {&Model::wk, "attn_k.weight", m.nEmb, m.kvDim},
        {&Model::wv, "attn_v.weight", m.nEmb, m.kvDim},
        {&Model::wo, "attn_output.weight", m.nEmb, m.nEmb},
        {&Model::ffnGate, "ffn_gate.weight", m.nEmb, m.nFf},
        {&Model::ffnUp, "ffn_up.weight", m.nEmb, m.nFf},
        {&Model::ffnDown, "ffn_down.weight", m.nFf, m.nEmb},
    };
    for (uint64_t l = 0; l < m.nLayers; ++l) {
        Lin lins[7];
        for (int p = 0; p < 7; ++p) {
            Lin& lin = lins[p];
            uint64_t r = 0;
            if (!loadLinBf(ld.findTensor(layerName(l, specs[p].suffix)), specs[p].cols, r, lin.w) ||
                r != specs[p].rows)
                return false;
            lin.nOut = r;
            lin.nIn = specs[p].cols;
        }
        for (Lin& lin : lins) {
            if (lin.nOut == 0 || lin.nIn == 0 || lin.nOut * lin.nIn != lin.w.size()) return false;
            lin.lora = true;
            lin.rank = kRank;
            for (auto* v : {&lin.loraB, &lin.gradB, &lin.mB, &lin.vB})
                v->assign(lin.nOut * kRank, 0);
            for (auto* v : {&lin.loraA, &lin.gradA, &lin.mA, &lin.vA})
                v->assign(kRank * lin.nIn, 0);
            initAdapter(lin, l);
        }
        for (int p = 0; p < 7; ++p) (m.*(specs[p].field)).push_back(std::move(lins[p]));
        std::vector<float> an, fn;
        if (!loadVec(ld.findTensor(layerName(l, "attn_norm.weight")), m.nEmb, an) ||
            !loadVec(ld.findTensor(layerName(l, "ffn_norm.weight")), m.nEmb, fn))
            return false;
        m.attnNorm.push_back(std::move(an));
        m.ffnNorm.push_back(std::move(fn));
    }
    return true;
}

// ---- training data ----

namespace {

bool isBlank(const std::string& s) {
    for (char c : s)
        if (c != ' ' && c != '\t') return false;
    return true;
}

std::string trim(const std::string& s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    size_t b = 0, e = s.size();
    while (b < e && ws(s[b])) ++b;
    while (e > b && ws(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the sample as whitespace-separated decimal integers (optional sign, 64-bit). True when
// it is nothing else: at least one value, none negative, and the whole sample consumed.
bool readIdList(const std::string& s, std::vector<int64_t>& values) {
    size_t i = 0, n = s.size();
    for (;;) {
        while (i < n && isSpace(s[i])) ++i;
        if (i == n) return !values.empty();
        bool neg = false;
        if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
        if (i == n || s[i] < '0' || s[i] > '9') return false;
        uint64_t v = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') {
            const uint64_t d = uint64_t(s[i++] - '0');
            if (v > (uint64_t(INT64_MAX) - d) / 10) return false;  // out of range: not a number
            v = v * 10 + d;
        }
        if (neg && v != 0) return false;  // a negative value ends the id test
        values.push_back(int64_t(v));
    }
}

}  // namespace

bool readTrainData(const qor::TokenizerData& tokData, const qor::TokenizerModel& tokModel,
                   const char* path, TrainData& out, std::string& error) {
    std::string text;
    bool notRegular = false;
    if (!path || !qor::readWholeFile(path, text, UINT64_MAX, &notRegular)) {
        error = path ? qor::cannotOpen("data file", path, notRegular) : "no data file";
        return false;
    }
    std::istringstream f(text);
    std::vector<std::string> lines;
    std::string line;
    bool block = false;
    while (std::getline(f, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        block = block || isBlank(line);
        lines.push_back(std::move(line));
    }
    if (f.bad()) {
        error = "cannot read data file";
        return false;
    }

    qor::Tokenizer tok;
    if (!tok.load(tokData, tokModel).ok() || !tok.valid()) {
        error = "model tokenizer unavailable for text lines";
        return false;
    }

    auto take = [&](const std::string& sample, uint64_t lineNo) {
        std::vector<int32_t> ids;
        std::vector<int64_t> values;
        int64_t maxId = -1;
        if (readIdList(sample, values)) {
            for (int64_t v : values) {
                ids.push_back(int32_t(uint32_t(uint64_t(v))));
                maxId = std::max(maxId, v);
            }
        } else {
            if (!tok.encode(sample, ids, false).ok()) {
                error = "tokenize failed on: " + sample.substr(0, 60);
                return false;
            }
            for (int32_t id : ids) maxId = std::max<int64_t>(maxId, id);
        }
        if (ids.size() >= 2) {
            out.seqs.push_back(std::move(ids));
            out.lines.push_back(lineNo);
            out.maxIds.push_back(maxId);
        }
        return true;
    };

    if (!block) {
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string s = trim(lines[i]);
            if (!s.empty() && !take(s, i + 1)) return false;
        }
    } else {
        std::string cur;
        uint64_t first = 0;
        auto flush = [&] {
            const std::string s = trim(cur);
            cur.clear();
            return s.empty() || take(s, first);
        };
        for (size_t i = 0; i < lines.size(); ++i) {
            if (isBlank(lines[i])) {
                if (!flush()) return false;
                continue;
            }
            if (cur.empty()) first = i + 1;
            if (!cur.empty()) cur += '\n';
            cur += lines[i];
        }
        if (!flush()) return false;
    }
    if (out.seqs.empty()) {
        error = "data file produced no usable sequence (need >=2 tokens)";
        return false;
    }
    return true;
}

bool checkTokenIds(const TrainData& data, const Model& m, std::string& error) {
    const uint64_t limit = std::min<uint64_t>(m.tokEmb.size(), m.nVocab);
    for (size_t i = 0; i < data.seqs.size(); ++i) {
        int64_t bad = -1;
        bool found = false;
        for (int32_t id : data.seqs[i])
            if (id < 0 || uint64_t(id) >= limit) {
                bad = id;
                found = true;
                break;
            }
        if (!found && data.maxIds[i] >= 0 && uint64_t(data.maxIds[i]) >= limit) {
            bad = data.maxIds[i];  // stored truncated to 32 bits, named as written
            found = true;
        }
        if (found) {
            char buf[200];
            std::snprintf(buf, sizeof buf,
                          "data file line %llu: token id %lld is outside the vocabulary (0..%llu)",
                          (unsigned long long)data.lines[i], (long long)bad,
                          (unsigned long long)(limit ? limit - 1 : 0));
            error = buf;
            return false;
        }
    }
    return true;
}

// ---- merged output ----

bool writeMerged(const QELLoader& ld, const Model& m, const char* outPath, uint32_t epochs,
                 std::string& error, uint64_t& tensorCount) {
    std::unordered_map<std::string, const Lin*> merge;
    const std::vector<Lin>* fields[7] = {&m.wq,      &m.wk,    &m.wv,     &m.wo,
                                         &m.ffnGate, &m.ffnUp, &m.ffnDown};
    const char* suffixes[7] = {"attn_q.weight",      "attn_k.weight",   "attn_v.weight",
                               "attn_output.weight", "ffn_gate.weight", "ffn_up.weight",
                               "ffn_down.weight"};
    for (uint64_t l = 0; l < m.nLayers; ++l)
        for (int p = 0; p < 7; ++p) merge[layerName(l, suffixes[p])] = &(*fields[p])[l];

    const qor::ModelInfo& info = ld.modelInfo();
    qor::QEL2Writer w;
    w.setModelInfo(info.modelType, info.hiddenSize, info.layerCount, info.vocabSize);
    w.setTokenizer(ld.tokenizer());
    w.setChatTemplate(ld.chatTemplate());
    if (ld.graphSize() > 0) w.setGraphBytes(ld.graph(), ld.graphSize());

    for (size_t i = 0; i < ld.metaCount(); ++i) {
        qor::QEL2Reader::MetaEntryView e;
        if (!ld.metaAt(i, e)) continue;
        qor::Status st;
        switch (e.type) {
            case qor::qel2::kMetaU32:
                st = w.addMetaU32(e.key.c_str(), e.u32);
                break;
            case qor::qel2::kMetaI32:
                st = w.addMetaI32(e.key.c_str(), e.i32);
                break;
            case qor::qel2::kMetaF32:
                st = w.addMetaF32(e.key.c_str(), e.f32);
                break;
            case qor::qel2::kMetaU64:
                st = w.addMetaU64(e.key.c_str(), e.u64);
                break;
            case qor::qel2::kMetaStr:
                st = w.addMetaStr(e.key.c_str(), e.str);
                break;
            case qor::qel2::kMetaU32Array:
                if (e.arr.empty()) continue;
                st = w.addMetaU32Array(e.key.c_str(), e.arr.data(), e.arr.size());
                break;
            default:
                continue;
        }
        if (!st.ok()) {
            error = "meta copy failed";
            return false;
        }
    }

    tensorCount = 0;
    const std::string spillPath = std::string(outPath) + ".spill";
    const std::string tmpPath = std::string(outPath) + ".tmp";
    FILE* spill = std::fopen(spillPath.c_str(), "w+b");
    if (!spill) {
        error = "cannot create spill file";
        return false;
    }
    auto dropSpill = [&] {
        std::fclose(spill);
        std::remove(spillPath.c_str());
    };

    struct Record {
        const TensorView* view;
        uint64_t offset, size;
    };
    std::vector<Record> records;
    records.reserve(7 * m.nLayers);
    std::vector<uint16_t> merged;
    uint64_t offset = 0;
    for (size_t t = 0; t < ld.tensorCount(); ++t) {
        const TensorView* v = ld.tensorView(t);
        auto it = merge.find(v->name);
        if (it == merge.end()) continue;
        const Lin& lin = *it->second;
        const uint64_t nOut = lin.nOut, nIn = lin.nIn, r = lin.rank;
        merged.resize(nOut * nIn);
        for (uint64_t i = 0; i < nOut; ++i) {
            for (uint64_t j = 0; j < nIn; ++j) {
                double acc = double(bf16ToF32(lin.w[i * nIn + j]));
                for (uint64_t k = 0; k < r; ++k)
                    acc += double(lin.loraB[i * r + k]) * double(lin.loraA[k * nIn + j]);
                merged[i * nIn + j] = f32ToBf16(float(acc));
            }
        }
        if (std::fwrite(merged.data(), 2, merged.size(), spill) != merged.size()) {
            dropSpill();
            error = "spill write failed";
            return false;
        }
        records.push_back({v, offset, nOut * nIn * 2});
        offset += nOut * nIn * 2;
        ++tensorCount;
    }
    merged.clear();
    merged.shrink_to_fit();
    if (std::fflush(spill) != 0) {
        dropSpill();
        error = "spill flush failed";
        return false;
    }

    bool registered = true;
    for (const Record& rec : records)
        registered =
            registered && w.addTensorFrom(spill, rec.view->name.c_str(), uint16_t(DType::BF16),
                                          rec.view->shape, rec.view->ndim, rec.offset, rec.size)
                              .ok();
    for (size_t t = 0; t < ld.tensorCount() && registered; ++t) {
        const TensorView* v = ld.tensorView(t);
        if (merge.count(v->name)) continue;
        registered = w.addTensorFromMem(v->data, v->name.c_str(), uint16_t(v->dtype), v->shape,
                                        v->ndim, v->size)
                         .ok();
    }
    if (!registered) {
        dropSpill();
        error = "tensor registration failed";
        return false;
    }

    if (!w.addMetaStr("trainer", "tune_vulkan").ok() ||
        !w.addMetaU32("trainer.epochs", epochs).ok() ||
        !w.addMetaU32("trainer.rank", uint32_t(kRank)).ok()) {
        dropSpill();
        error = "trainer meta failed";
        return false;
    }

    const qor::Status st = w.write(tmpPath.c_str());
    dropSpill();
    if (!st.ok()) {
        std::remove(tmpPath.c_str());
        error = std::string("write failed (") + st.message() + ")";
        return false;
    }
    if (std::rename(tmpPath.c_str(), outPath) != 0) {
        std::remove(tmpPath.c_str());
        error = "atomic rename failed";
        return false;
    }
    return true;
}

}  // namespace tune_vulkan
