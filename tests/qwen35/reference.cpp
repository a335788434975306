#include "reference.h"

#include <cmath>

#include "qor/kernels/tensor_type.h"

namespace qel::testing {

namespace {

constexpr size_t kHeads = 16, kKvHeads = 4, kHeadDim = 256, kRot = 64;
constexpr size_t kSv = 128, kKHeads = 16, kVHeads = 32, kDInner = 4096;
constexpr double kEps = 1e-6;

// Every element of a tensor through its row decoder.
bool decode(const qor::QELLoader& l, const std::string& name, size_t count,
            std::vector<double>& out, std::string& why) {
    const qor::TensorView* v = l.findTensor(name);
    if (!v) {
        why = name + " missing";
        return false;
    }
    const qor::TensorTypeInfo* t = qor::tensorType(v->dtype);
    const size_t cols = size_t(v->shape[0]), rows = count / cols;
    uint64_t rb = 0;
    if (!t->decodeRow || !t->exactRowBytes(cols, &rb)) {
        why = name + ": no decoder";
        return false;
    }
    std::vector<float> row(cols);
    out.resize(count);
    for (size_t r = 0; r < rows; ++r) {
        t->decodeRow(static_cast<const uint8_t*>(v->data) + r * rb, row.data(), cols);
        for (size_t c = 0; c < cols; ++c) out[r * cols + c] = row[c];
    }
    return true;
}

std::vector<double> rms(const std::vector<double>& x, size_t off, size_t n,
                        const std::vector<double>& w) {
    double ss = 0;
    for (size_t i = 0; i < n; ++i) ss += x[off + i] * x[off + i];
    const double s = 1.0 / std::sqrt(ss / double(n) + kEps);
    std::vector<double> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = x[off + i] * s * w[i];
    return y;
}

std::vector<double> unit(const std::vector<double>& x, size_t off, size_t n) {
    double ss = 0;
    for (size_t i = 0; i < n; ++i) ss += x[off + i] * x[off + i];
    const double s = 1.0 / std::sqrt(ss + kEps);
    std::vector<double> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = x[off + i] * s;
    return y;
}

double sigmoid(double x) {
    return 1.0 / (1.0 + std::exp(-x));
}

double silu(double x) {
    return x * sigmoid(x);
}

// Pairs (i, i + 32) of the first 64 dimensions turn by pos * 1e7^(-2i / 64).
void rope(std::vector<double>& v, size_t pos) {
    for (size_t i = 0; i < kRot / 2; ++i) {
        const double a = double(pos) * std::pow(1e7, -2.0 * double(i) / double(kRot));
        const double x0 = v[i], x1 = v[i + kRot / 2];
        v[i] = x0 * std::cos(a) - x1 * std::sin(a);
        v[i + kRot / 2] = x0 * std::sin(a) + x1 * std::cos(a);
    }
}

}  // namespace

std::vector<double> Qwen35Reference::Mat::apply(const std::vector<double>& x) const {
    std::vector<double> y(rows, 0.0);
    for (size_t r = 0; r < rows; ++r) {
        double s = 0;
        for (size_t c = 0; c < cols; ++c) s += v[r * cols + c] * x[c];
        y[r] = s;
    }
    return y;
}

bool Qwen35Reference::load(const qor::QELLoader& l, std::string& why) {
    const qor::TensorView* e = l.findTensor("token_embd.weight");
    if (!e) {
        why = "token_embd.weight missing";
        return false;
    }
    hidden_ = size_t(e->shape[0]);
    vocab_ = size_t(e->shape[1]);
    const size_t n = hidden_;
    auto mat = [&](const std::string& name, size_t rows, size_t cols, Mat& m) {
        m.rows = rows;
        m.cols = cols;
        return decode(l, name, rows * cols, m.v, why);
    };
    auto vec = [&](const std::string& name, size_t count, std::vector<double>& v) {
        return decode(l, name, count, v, why);
    };
    auto opt = [&](const std::string& name, size_t count, std::vector<double>& v) {
        if (!l.findTensor(name)) {
            v.assign(count, 0.0);
            return true;
        }
        return decode(l, name, count, v, why);
    };
    if (!mat("token_embd.weight", vocab_, n, emb_) || !vec("output_norm.weight", n, outNorm_))
        return false;
    layers_.assign(32, Layer());
    for (size_t il = 0; il < 32; ++il) {
        Layer& g = layers_[il];
        const std::string p = "blk." + std::to_string(il) + ".";
        g.full = !l.findTensor(p + "ssm_out.weight");
        const size_t nf = l.findTensor(p + "ffn_gate.weight")
                              ? size_t(l.findTensor(p + "ffn_gate.weight")->shape[1])
                              : 0;
        bool ok = vec(p + "attn_norm.weight", n, g.attnNorm) &&
                  vec(p + "post_attention_norm.weight", n, g.postNorm) &&
                  mat(p + "ffn_gate.weight", nf, n, g.ffnGate) &&
                  mat(p + "ffn_up.weight", nf, n, g.ffnUp) &&
                  mat(p + "ffn_down.weight", n, nf, g.ffnDown);
        const size_t ch = kDInner + 2 * kKHeads * kSv;
        if (g.full) {
            ok = ok && mat(p + "attn_q.weight", 2 * kHeads * kHeadDim, n, g.wq) &&
                 mat(p + "attn_k.weight", kKvHeads * kHeadDim, n, g.wk) &&
                 mat(p + "attn_v.weight", kKvHeads * kHeadDim, n, g.wv) &&
                 mat(p + "attn_output.weight", n, kHeads * kHeadDim, g.wo) &&
                 vec(p + "attn_q_norm.weight", kHeadDim, g.qNorm) &&
                 vec(p + "attn_k_norm.weight", kHeadDim, g.kNorm) &&
                 opt(p + "attn_q.bias", 2 * kHeads * kHeadDim, g.qb) &&
                 opt(p + "attn_k.bias", kKvHeads * kHeadDim, g.kb) &&
                 opt(p + "attn_v.bias", kKvHeads * kHeadDim, g.vb);
        } else {
            ok = ok && mat(p + "attn_qkv.weight", ch, n, g.wqkv) &&
                 mat(p + "attn_gate.weight", kDInner, n, g.wgate) &&
                 mat(p + "ssm_beta.weight", kVHeads, n, g.wbeta) &&
                 mat(p + "ssm_alpha.weight", kVHeads, n, g.walpha) &&
                 vec(p + "ssm_dt.bias", kVHeads, g.dt) && vec(p + "ssm_a", kVHeads, g.ssmA) &&
                 vec(p + "ssm_conv1d.weight", 4 * ch, g.conv) &&
                 vec(p + "ssm_norm.weight", kSv, g.ssmNorm) &&
                 mat(p + "ssm_out.weight", n, kDInner, g.wout);
        }
        if (!ok) return false;
    }
    reset();
    return true;
}

void Qwen35Reference::reset() {
    pos_ = 0;
    for (Layer& g : layers_) {
        g.kCache.clear();
        g.vCache.clear();
        g.state.assign(g.full ? 0 : kVHeads * kSv * kSv, 0.0);
        g.win.assign(g.full ? 0 : 3 * (kDInner + 2 * kKHeads * kSv), 0.0);
    }
}

std::vector<double> Qwen35Reference::attention(Layer& g, const std::vector<double>& x) {
    const std::vector<double> h = rms(x, 0, hidden_, g.attnNorm);
    std::vector<double> q = g.wq.apply(h), k = g.wk.apply(h), v = g.wv.apply(h);
    for (size_t i = 0; i < q.size(); ++i) q[i] += g.qb[i];
    for (size_t i = 0; i < k.size(); ++i) k[i] += g.kb[i], v[i] += g.vb[i];
    for (size_t kh = 0; kh < kKvHeads; ++kh) {
        std::vector<double> kn = rms(k, kh * kHeadDim, kHeadDim, g.kNorm);
        rope(kn, pos_);
        g.kCache.insert(g.kCache.end(), kn.begin(), kn.end());
        g.vCache.insert(g.vCache.end(), v.begin() + kh * kHeadDim, v.begin() + (kh + 1) * kHeadDim);
    }
    const size_t T = pos_ + 1;
    std::vector<double> mid(kHeads * kHeadDim);
    for (size_t hh = 0; hh < kHeads; ++hh) {
        std::vector<double> qn = rms(q, hh * 2 * kHeadDim, kHeadDim, g.qNorm);
        rope(qn, pos_);
        const size_t kh = hh / (kHeads / kKvHeads);
        std::vector<double> s(T);
        double mx = -1e300;
        for (size_t t = 0; t < T; ++t) {
            const double* kt = &g.kCache[(t * kKvHeads + kh) * kHeadDim];
            double d = 0;
            for (size_t i = 0; i < kHeadDim; ++i) d += qn[i] * kt[i];
            s[t] = d / std::sqrt(double(kHeadDim));
            mx = std::max(mx, s[t]);
        }
        double z = 0;
        for (double& e : s) z += (e = std::exp(e - mx));
        for (size_t i = 0; i < kHeadDim; ++i) {
            double o = 0;
            for (size_t t = 0; t < T; ++t)
                o += s[t] / z * g.vCache[(t * kKvHeads + kh) * kHeadDim + i];
            mid[hh * kHeadDim + i] = o * sigmoid(q[hh * 2 * kHeadDim + kHeadDim + i]);
        }
    }
    return g.wo.apply(mid);
}

std::vector<double> Qwen35Reference::deltaNet(Layer& g, const std::vector<double>& x) {
    const size_t qLen = kKHeads * kSv, ch = kDInner + 2 * qLen;
    const std::vector<double> h = rms(x, 0, hidden_, g.attnNorm);
    const std::vector<double> qkv = g.wqkv.apply(h), z = g.wgate.apply(h);
    const std::vector<double> rb = g.wbeta.apply(h), ra = g.walpha.apply(h);
    std::vector<double> conv(ch);
    for (size_t c = 0; c < ch; ++c) {
        double* w = &g.win[3 * c];
        const double* k = &g.conv[4 * c];
        conv[c] = silu(k[0] * w[0] + k[1] * w[1] + k[2] * w[2] + k[3] * qkv[c]);
        w[0] = w[1];
        w[1] = w[2];
        w[2] = qkv[c];
    }
    std::vector<double> o(kDInner);
    for (size_t hh = 0; hh < kVHeads; ++hh) {
        const size_t kh = hh % kKHeads;
        const std::vector<double> q = unit(conv, kh * kSv, kSv);
        const std::vector<double> k = unit(conv, qLen + kh * kSv, kSv);
        const double* v = &conv[2 * qLen + hh * kSv];
        const double t = ra[hh] + g.dt[hh];
        const double decay = std::exp(std::log1p(std::exp(t)) * g.ssmA[hh]);
        const double beta = sigmoid(rb[hh]);
        double* S = &g.state[hh * kSv * kSv];
        for (size_t e = 0; e < kSv * kSv; ++e) S[e] *= decay;
        std::vector<double> r(kSv, 0.0), out(kSv, 0.0);
        for (size_t i = 0; i < kSv; ++i)
            for (size_t j = 0; j < kSv; ++j) r[j] += k[i] * S[i * kSv + j];
        for (size_t j = 0; j < kSv; ++j) r[j] = (v[j] - r[j]) * beta;  // the deltas
        for (size_t i = 0; i < kSv; ++i)
            for (size_t j = 0; j < kSv; ++j) S[i * kSv + j] += k[i] * r[j];
        for (size_t i = 0; i < kSv; ++i)
            for (size_t j = 0; j < kSv; ++j) out[j] += q[i] * S[i * kSv + j];
        for (size_t j = 0; j < kSv; ++j) out[j] /= std::sqrt(double(kSv));
        const std::vector<double> nr = rms(out, 0, kSv, g.ssmNorm);
        for (size_t j = 0; j < kSv; ++j) o[hh * kSv + j] = nr[j] * silu(z[hh * kSv + j]);
    }
    return g.wout.apply(o);
}

std::vector<double> Qwen35Reference::step(int token) {
    std::vector<double> x(emb_.v.begin() + size_t(token) * hidden_,
                          emb_.v.begin() + size_t(token + 1) * hidden_);
    for (Layer& g : layers_) {
        const std::vector<double> a = g.full ? attention(g, x) : deltaNet(g, x);
        for (size_t i = 0; i < hidden_; ++i) x[i] += a[i];
        const std::vector<double> f = rms(x, 0, hidden_, g.postNorm);
        const std::vector<double> gate = g.ffnGate.apply(f), up = g.ffnUp.apply(f);
        std::vector<double> mul(gate.size());
        for (size_t i = 0; i < gate.size(); ++i) mul[i] = silu(gate[i]) * up[i];
        const std::vector<double> d = g.ffnDown.apply(mul);
        for (size_t i = 0; i < hidden_; ++i) x[i] += d[i];
    }
    const std::vector<double> hN = rms(x, 0, hidden_, outNorm_);
    ++pos_;
    return emb_.apply(hN);
}

}  // namespace qel::testing
