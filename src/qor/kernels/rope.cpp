// Rotary positions in both pairings, on the leading part of each head.
#include <algorithm>
#include <cmath>

#include "qor/kernels/nn.h"
#include "qor/kernels/rope_scaling.h"

namespace qor::ops {

namespace {

// Pairs whose angles rope keeps on the stack at a time.
constexpr size_t kRopeChunk = 64;

// Rotates pairs [lo, hi) of every head; cosv and sinv hold the angles of those pairs. Rounded:
// each product rounded before its sum, else the fused form of ropeApply.
template <bool Rounded = false>
void rotatePairs(float* x, size_t heads, size_t headDim, size_t half, size_t lo, size_t hi,
                 const float* cosv, const float* sinv, RopePairing pairing) {
    // Pair i is elements 2i and 2i + 1 when adjacent, else i and half + i: with half = 4, pair 1
    // is elements 2 and 3, or 1 and 5. Elements of a head from 2 * half on are left untouched.
    const size_t step = pairing == RopePairing::Adjacent ? 2 : 1;
    const size_t other = pairing == RopePairing::Adjacent ? 1 : half;
    for (size_t h = 0; h < heads; ++h) {
        float* v = x + h * headDim;
        for (size_t i = lo; i < hi; ++i) {
            const float c = cosv[i - lo], s = sinv[i - lo];
            float* pa = v + i * step;
            float* pb = pa + other;
            // Both elements are read before either is written, since each result needs both old
            // values.
            const float a = *pa, b = *pb;
            if (Rounded) {
                *pa = a * c - b * s;
                *pb = a * s + b * c;
            } else {
                *pa = fmaf(c, a, -(s * b));
                *pb = fmaf(s, a, c * b);
            }
        }
    }
}

}  // namespace

// Fills nRot / 2 entries by a running product, so entry i has the angle pos * r^i with the
// rounding of i multiplications. For nRot = 4, theta = 10000 and pos = 3, r is 0.01 and the angles
// are 3 and 0.03. rope repeats this recurrence, so a change here must be made there too.
void ropeAngles(float* cosv, float* sinv, size_t nRot, uint64_t pos, float theta) {
    const size_t half = nRot / 2;
    const float r = powf(theta, -2.0f / float(nRot));
    float angle = float(pos);
    for (size_t i = 0; i < half; ++i) {
        sincosf(angle, &sinv[i], &cosv[i]);
        angle *= r;
    }
}

// The same recurrence in double; only the finished cosines and sines are narrowed to float.
void ropeAnglesWide(float* cosv, float* sinv, size_t nRot, uint64_t pos, double theta) {
    const size_t half = nRot / 2;
    const double r = std::pow(theta, -2.0 / double(nRot));
    double angle = double(pos);
    for (size_t i = 0; i < half; ++i) {
        cosv[i] = float(std::cos(angle));
        sinv[i] = float(std::sin(angle));
        angle *= r;
    }
}

void ropeAngles(float* cosv, float* sinv, size_t nRot, uint64_t pos, float theta,
                const RopeScaling* scaling) {
    if (!scaling || scaling->plain()) return ropeAngles(cosv, sinv, nRot, pos, theta);
    const size_t half = nRot / 2;
    const float r = powf(theta, -2.0f / float(nRot));
    const float* f = scaling->pairFactors.empty() ? nullptr : scaling->pairFactors.data();
    const float m = scaling->attnFactor;
    float angle = float(pos);
    for (size_t i = 0; i < half; ++i) {
        // The factor divides a copy of the angle; the running angle stays unscaled, so one pair's
        // factor does not carry into the next.
        sincosf(f ? angle / f[i] : angle, &sinv[i], &cosv[i]);
        // Scaling both by m makes the later rotation also stretch each pair by m.
        cosv[i] *= m;
        sinv[i] *= m;
        angle *= r;
    }
}

namespace {

bool refuse(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

bool positive(float v) {
    return std::isfinite(v) && v > 0.0f;
}

}  // namespace

// Turns the parameters into one divisor per pair, the plain inverse frequency over the scaled one,
// which ropeAngles applies to the angle. A refusal after the assign below leaves out filled with
// ones, so the result must be checked before out is used.
bool ropeScalingFor(const RopeScalingParams& p, size_t nRot, float theta, const float* given,
                    size_t nGiven, RopeScaling& out, std::string* why) {
    using Kind = RopeScalingParams::Kind;
    out = RopeScaling();
    const size_t half = nRot / 2;
    if (p.kind == Kind::None) return true;
    RopeValue bad;
    std::string problem;
    if (!checkRopeScaling(p, bad, problem))
        return refuse(why, std::string(ropeValueKey(bad)) + " " + problem);
    if (!positive(theta)) return refuse(why, "rotary base is not positive");
    out.pairFactors.assign(half, 1.0f);
    // The plain inverse frequency of pair i, in double precision.
    auto invFreq = [&](size_t i) {
        return std::pow(double(theta), -2.0 * double(i) / double(nRot));
    };
    switch (p.kind) {
        case Kind::None:
            break;
        case Kind::Factors: {
            std::string bad;
            if (!given)
                return refuse(why,
                              "rotary factors: " + std::string(kRopeFactorsTensor) + " is missing");
            // This check comes before the loop, which reads half entries of given.
            if (!checkRopeFactors(true, nGiven, half, given, bad)) return refuse(why, bad);
            for (size_t i = 0; i < half; ++i) out.pairFactors[i] = given[i] * p.factor;
            break;
        }
        case Kind::Linear:
            for (float& f : out.pairFactors) f = p.factor;
            break;
        case Kind::Llama3: {
            // The negated test also refuses NaN, and equal factors, which would make the divisor
            // of smooth zero.
            if (!(p.highFreqFactor > p.lowFreqFactor))
                return refuse(why, "llama3 rotary scaling: bad low/high frequency factors");
            const double orig = double(p.originalContext), pi2 = 2.0 * 3.14159265358979323846;
            // Wavelengths above lowWave get the full factor, those below highWave none, those
            // between a blend. With originalContext 8192, frequency factors 1 and 4 and factor 8,
            // the limits are 8192 and 2048; a wave of 4096 gives smooth = 1/3, scaled = 0.4167 *
            // inv and a pair factor of 2.4.
            const double lowWave = orig / p.lowFreqFactor, highWave = orig / p.highFreqFactor;
            for (size_t i = 0; i < half; ++i) {
                const double inv = invFreq(i), wave = pi2 / inv;
                double scaled = inv;
                if (wave > lowWave) {
                    scaled = inv / p.factor;
                } else if (wave >= highWave) {
                    const double smooth =
                        (orig / wave - p.lowFreqFactor) / (p.highFreqFactor - p.lowFreqFactor);
                    scaled = (1.0 - smooth) * inv / p.factor + smooth * inv;
                }
                out.pairFactors[i] = float(inv / scaled);
            }
            break;
        }
        case Kind::Yarn: {
            const double dim = double(nRot), base = double(theta);
            const double pi2 = 2.0 * 3.14159265358979323846;
            // The pair at which a wavelength makes `rotations` turns over the original context.
            auto correction = [&](double rotations) {
                return dim * std::log(double(p.originalContext) / (rotations * pi2)) /
                       (2.0 * std::log(base));
            };
            // More rotations mean a shorter wavelength and so a smaller pair index, which is why
            // betaFast gives the low end. For dim 64, base 10000, context 4096 and betas 32 and 1,
            // the ends are about 10.47 and 22.51, truncated to 10 and 23.
            double low = correction(p.betaFast), high = correction(p.betaSlow);
            if (p.truncate) {
                low = std::floor(low);
                high = std::ceil(high);
            }
            low = std::max(low, 0.0);
            high = std::min(high, dim - 1.0);
            // Keeps the ramp's divisor from being zero.
            if (low == high) high += 0.001;
            for (size_t i = 0; i < half; ++i) {
                const double extrapolated = invFreq(i), interpolated = extrapolated / p.factor;
                // Pairs up to low keep their frequency, pairs from high on are divided by the
                // whole factor. With ends 10 and 23 and factor 4, pair 16 has ramp 6/13 and a pair
                // factor of about 1.53.
                const double ramp = std::min(1.0, std::max(0.0, (double(i) - low) / (high - low)));
                const double keep = 1.0 - ramp;  // the share of the extrapolated frequency
                const double inv = interpolated * (1.0 - keep) + extrapolated * keep;
                out.pairFactors[i] = float(extrapolated / inv);
            }
            // A positive given value wins; otherwise a factor of 4 yields about 1.139, and factors
            // up to 1 yield 1.
            out.attnFactor = p.attnFactor > 0.0f ? p.attnFactor
                             : p.factor <= 1.0f  ? 1.0f
                                                 : float(0.1 * std::log(double(p.factor)) + 1.0);
            break;
        }
    }
    return true;
}

// Rotates in place, with the same angles for every head; cosv and sinv must hold nRot / 2 entries,
// as ropeAngles fills them.
void ropeApply(float* x, size_t heads, size_t headDim, size_t nRot, const float* cosv,
               const float* sinv, RopePairing pairing) {
    const size_t half = nRot / 2;
    rotatePairs(x, heads, headDim, half, 0, half, cosv, sinv, pairing);
}

void ropeApplyRounded(float* x, size_t heads, size_t headDim, size_t nRot, const float* cosv,
                      const float* sinv, RopePairing pairing) {
    const size_t half = nRot / 2;
    rotatePairs<true>(x, heads, headDim, half, 0, half, cosv, sinv, pairing);
}

// Does the work of the unscaled float ropeAngles followed by ropeApply, without buffers from the
// caller.
void rope(float* x, size_t heads, size_t headDim, size_t nRot, uint64_t pos, float theta,
          RopePairing pairing) {
    const size_t half = nRot / 2;
    const float r = powf(theta, -2.0f / float(nRot));
    float cosv[kRopeChunk], sinv[kRopeChunk];
    // Set once outside the chunk loop, so the product runs on across chunks: 100 pairs go as [0,
    // 64) and [64, 100), and pair 64 continues from pair 63.
    float angle = float(pos);
    for (size_t lo = 0; lo < half; lo += kRopeChunk) {
        const size_t hi = lo + kRopeChunk < half ? lo + kRopeChunk : half;
        for (size_t i = lo; i < hi; ++i) {
            sincosf(angle, &sinv[i - lo], &cosv[i - lo]);
            angle *= r;
        }
        rotatePairs(x, heads, headDim, half, lo, hi, cosv, sinv, pairing);
    }
}

}  // namespace qor::ops
