#include "reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qor/kernels/quant/quant.h"
#include "qor/kernels/quant/quant_k.h"

namespace qel::testing {

namespace {

// Floats of a stored tensor: the block formats through the format library's decoders, the
// dense ones converted here.
bool toFloats(const qor::TensorView& v, size_t count, std::vector<float>& out) {
    out.assign(count, 0.0f);
    const uint16_t* h = static_cast<const uint16_t*>(v.data);
    switch (v.dtype) {
        case qor::DType::F32:
            if (v.size < count * 4) return false;
            std::memcpy(out.data(), v.data, count * 4);
            return true;
        case qor::DType::F16:
            if (v.size < count * 2) return false;
            for (size_t i = 0; i < count; ++i) out[i] = qor::quant::f16ToF32(h[i]);
            return true;
        case qor::DType::BF16:
            if (v.size < count * 2) return false;
            for (size_t i = 0; i < count; ++i) {
                const uint32_t bits = uint32_t(h[i]) << 16;
                std::memcpy(&out[i], &bits, 4);
            }
            return true;
        case qor::DType::Q4_K:
            qor::quant::dequantQ4K(v.data, out.data(), count);
            return true;
        case qor::DType::Q5_K:
            qor::quant::dequantQ5K(v.data, out.data(), count);
            return true;
        case qor::DType::Q6_K:
            qor::quant::dequantQ6K(v.data, out.data(), count);
            return true;
        case qor::DType::Q8_K:
            qor::quant::dequantQ8K(v.data, out.data(), count);
            return true;
        default:
            return false;
    }
}

}  // namespace

ReferenceLlama::Mat ReferenceLlama::matrix(const qor::QELLoader& l, const std::string& name,
                                           size_t rows, size_t cols, bool& ok) {
    const qor::TensorView* v = l.findTensor(name);
    std::vector<float> f;
    if (!v || !toFloats(*v, rows * cols, f)) {
        ok = false;
        return {};
    }
    return Mat(f.begin(), f.end());
}

std::vector<double> ReferenceLlama::vec(const qor::QELLoader& l, const std::string& name, size_t n,
                                        bool& ok) {
    return matrix(l, name, 1, n, ok);
}

bool ReferenceLlama::load(const qor::QELLoader& l, std::string& why) {
    uint32_t u = 0;
    uint64_t w = 0;
    // A Llama key, else the shared one of the Hugging Face converter.
    auto need = [&](const char* key, const char* shared, size_t& out) {
        if (l.getMetaU32(key, u))
            out = u;
        else if (l.getMetaU64(shared, w))
            out = size_t(w);
        else
            return false;
        return true;
    };
    if (!need("llama.block_count", "model.num_layers", layers_) ||
        !need("llama.embedding_length", "model.hidden_size", hidden_) ||
        !need("llama.attention.head_count", "model.num_heads", heads_) ||
        !need("llama.attention.head_count_kv", "model.num_kv_heads", kvHeads_) ||
        !need("llama.feed_forward_length", "model.intermediate_size", ffn_)) {
        why = "metadata";
        return false;
    }
    if (l.getMetaU32("llama.attention.sliding_window", u)) window_ = u;
    float f;
    if (l.getMetaF32("llama.rope.freq_base", f) || l.getMetaF32("model.rope_theta", f)) theta_ = f;
    if (l.getMetaF32("llama.attention.layer_norm_rms_epsilon", f) ||
        l.getMetaF32("model.rms_norm_eps", f))
        eps_ = f;
    vocab_ = l.modelInfo().vocabSize;
    headDim_ = hidden_ / heads_;
    if (!loadRopeScaling(l, why)) return false;
    const size_t q = heads_ * headDim_, kv = kvHeads_ * headDim_;
    bool ok = true;
    embed_ = matrix(l, "token_embd.weight", vocab_, hidden_, ok);
    outNorm_ = vec(l, "output_norm.weight", hidden_, ok);
    bool hasOut = l.findTensor("output.weight") != nullptr;
    output_ = hasOut ? matrix(l, "output.weight", vocab_, hidden_, ok) : embed_;
    L_.resize(layers_);
    for (size_t i = 0; i < layers_; ++i) {
        const std::string p = "blk." + std::to_string(i) + ".";
        Layer& y = L_[i];
        y.wq = matrix(l, p + "attn_q.weight", q, hidden_, ok);
        y.wk = matrix(l, p + "attn_k.weight", kv, hidden_, ok);
        y.wv = matrix(l, p + "attn_v.weight", kv, hidden_, ok);
        y.wo = matrix(l, p + "attn_output.weight", hidden_, q, ok);
        y.gate = matrix(l, p + "ffn_gate.weight", ffn_, hidden_, ok);
        y.up = matrix(l, p + "ffn_up.weight", ffn_, hidden_, ok);
        y.down = matrix(l, p + "ffn_down.weight", hidden_, ffn_, ok);
        y.attnNorm = vec(l, p + "attn_norm.weight", hidden_, ok);
        y.ffnNorm = vec(l, p + "ffn_norm.weight", hidden_, ok);
        if (l.findTensor(p + "attn_q.bias")) {
            y.bq = vec(l, p + "attn_q.bias", q, ok);
            y.bk = vec(l, p + "attn_k.bias", kv, ok);
            y.bv = vec(l, p + "attn_v.bias", kv, ok);
            y.bo = vec(l, p + "attn_o.bias", hidden_, ok);
        }
    }
    if (!ok) why = "weights";
    reset();
    return ok;
}

// The rotary frequencies: the plain inverse frequency base^(-2i/d) of pair i of the d rotated
// elements, changed as the container's scaling record says.
bool ReferenceLlama::loadRopeScaling(const qor::QELLoader& l, std::string& why) {
    const size_t half = headDim_ / 2;
    const double d = double(headDim_), twoPi = 2.0 * std::acos(-1.0);
    pairFreq_.resize(half);
    for (size_t i = 0; i < half; ++i) pairFreq_[i] = std::pow(theta_, -2.0 * double(i) / d);
    ropeGain_ = 1;
    std::string kind;
    if (!l.getMetaStr("rope.scaling.type", kind)) return true;
    auto real = [&](const char* key, double otherwise) {
        float v;
        return l.getMetaF32(key, v) ? double(v) : otherwise;
    };
    const double factor = real("rope.scaling.factor", 1.0);
    uint32_t u = 0;
    const double orig = l.getMetaU32("rope.scaling.original_context_length", u) ? double(u) : 0.0;
    if (kind == "linear") {
        for (double& v : pairFreq_) v /= factor;
    } else if (kind == "factors") {
        const qor::TensorView* t = l.findTensor("rope_freqs.weight");
        std::vector<float> given;
        if (!t || t->dtype != qor::DType::F32 || t->size != half * 4 ||
            !toFloats(*t, half, given)) {
            why = "rope_freqs.weight";
            return false;
        }
        for (size_t i = 0; i < half; ++i) pairFreq_[i] /= double(given[i]) * factor;
    } else if (kind == "llama3") {
        const double low = real("rope.scaling.low_freq_factor", 1.0);
        const double high = real("rope.scaling.high_freq_factor", 4.0);
        const double lowWave = orig / low, highWave = orig / high;
        for (double& v : pairFreq_) {
            const double wave = twoPi / v;
            if (wave < highWave) continue;
            if (wave > lowWave) {
                v /= factor;
            } else {
                const double smooth = (orig / wave - low) / (high - low);
                v = (1.0 - smooth) * v / factor + smooth * v;
            }
        }
    } else if (kind == "yarn") {
        const double fast = real("rope.scaling.beta_fast", 32.0);
        const double slow = real("rope.scaling.beta_slow", 1.0);
        const bool truncate = !l.getMetaU32("rope.scaling.truncate", u) || u != 0;
        // The pair index at which a wavelength turns r times over the original context.
        auto corr = [&](double r) {
            return d * std::log(orig / (r * twoPi)) / (2.0 * std::log(theta_));
        };
        double lo = corr(fast), hi = corr(slow);
        if (truncate) lo = std::floor(lo), hi = std::ceil(hi);
        lo = std::max(lo, 0.0);
        hi = std::min(hi, d - 1.0);
        if (lo == hi) hi += 0.001;
        for (size_t i = 0; i < half; ++i) {
            const double ramp = std::clamp((double(i) - lo) / (hi - lo), 0.0, 1.0);
            const double extrap = 1.0 - ramp;
            pairFreq_[i] = pairFreq_[i] / factor * (1.0 - extrap) + pairFreq_[i] * extrap;
        }
        const double attn = real("rope.scaling.attn_factor", 0.0);
        ropeGain_ = attn > 0 ? attn : factor <= 1.0 ? 1.0 : 0.1 * std::log(factor) + 1.0;
    } else {
        why = "rotary scaling kind \"" + kind + "\"";
        return false;
    }
    return true;
}

std::vector<double> ReferenceLlama::matvec(const Mat& m, const std::vector<double>& x,
                                           size_t rows) {
    const size_t cols = x.size();
    std::vector<double> y(rows, 0.0);
    for (size_t r = 0; r < rows; ++r) {
        double s = 0;
        for (size_t c = 0; c < cols; ++c) s += m[r * cols + c] * x[c];
        y[r] = s;
    }
    return y;
}

std::vector<double> ReferenceLlama::norm(const std::vector<double>& x,
                                         const std::vector<double>& w) const {
    double ss = 0;
    for (double v : x) ss += v * v;
    const double inv = 1.0 / std::sqrt(ss / double(x.size()) + eps_);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * w[i];
    return y;
}

std::vector<double> ReferenceLlama::step(int token) {
    const size_t hd = headDim_, qd = heads_ * hd, kvd = kvHeads_ * hd;
    std::vector<double> x(embed_.begin() + long(size_t(token) * hidden_),
                          embed_.begin() + long(size_t(token + 1) * hidden_));
    auto rotate = [&](std::vector<double>& v, size_t nHeads) {
        for (size_t h = 0; h < nHeads; ++h) {
            double* p = v.data() + h * hd;
            for (size_t i = 0; i < hd / 2; ++i) {
                const double angle = double(pos_) * pairFreq_[i];
                const double c = std::cos(angle) * ropeGain_, s = std::sin(angle) * ropeGain_;
                const double a = p[i], b = p[i + hd / 2];
                p[i] = c * a - s * b;
                p[i + hd / 2] = s * a + c * b;
            }
        }
    };
    for (size_t l = 0; l < layers_; ++l) {
        Layer& y = L_[l];
        std::vector<double> xn = norm(x, y.attnNorm);
        std::vector<double> q = matvec(y.wq, xn, qd), k = matvec(y.wk, xn, kvd),
                            v = matvec(y.wv, xn, kvd);
        if (!y.bq.empty()) {
            for (size_t i = 0; i < qd; ++i) q[i] += y.bq[i];
            for (size_t i = 0; i < kvd; ++i) k[i] += y.bk[i], v[i] += y.bv[i];
        }
        rotate(q, heads_);
        rotate(k, kvHeads_);
        keys_[l].push_back(k);
        values_[l].push_back(v);
        const size_t T = keys_[l].size();
        std::vector<double> att(qd, 0.0);
        for (size_t h = 0; h < heads_; ++h) {
            const size_t g = h / (heads_ / kvHeads_);
            std::vector<double> sc(T);
            double m = -1e300;
            for (size_t t = 0; t < T; ++t) {
                if (window_ && t + window_ < T) {
                    sc[t] = -1e300;
                    continue;
                }
                double d = 0;
                for (size_t i = 0; i < hd; ++i) d += q[h * hd + i] * keys_[l][t][g * hd + i];
                sc[t] = d / std::sqrt(double(hd));
                m = std::max(m, sc[t]);
            }
            double sum = 0;
            for (size_t t = 0; t < T; ++t)
                sum += (sc[t] = sc[t] <= -1e299 ? 0 : std::exp(sc[t] - m));
            for (size_t t = 0; t < T; ++t)
                for (size_t i = 0; i < hd; ++i)
                    att[h * hd + i] += sc[t] / sum * values_[l][t][g * hd + i];
        }
        std::vector<double> o = matvec(y.wo, att, hidden_);
        for (size_t i = 0; i < hidden_; ++i) x[i] += o[i] + (y.bo.empty() ? 0.0 : y.bo[i]);
        xn = norm(x, y.ffnNorm);
        std::vector<double> g = matvec(y.gate, xn, ffn_), u = matvec(y.up, xn, ffn_);
        for (size_t i = 0; i < ffn_; ++i) g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
        std::vector<double> d = matvec(y.down, g, hidden_);
        for (size_t i = 0; i < hidden_; ++i) x[i] += d[i];
    }
    ++pos_;
    return matvec(output_, norm(x, outNorm_), vocab_);
}

}  // namespace qel::testing
