// Rotary positions in both pairings, on the leading part of each head.
#include <cmath>

#include "qor/kernels/nn.h"

namespace qor::ops {

namespace {

// Pairs whose angles rope keeps on the stack at a time.
constexpr size_t kRopeChunk = 64;

// Rotates pairs [lo, hi) of every head; cosv and sinv hold the angles of those pairs.
void rotatePairs(float* x, size_t heads, size_t headDim, size_t half, size_t lo, size_t hi,
                 const float* cosv, const float* sinv, RopePairing pairing) {
    const size_t step = pairing == RopePairing::Adjacent ? 2 : 1;
    const size_t other = pairing == RopePairing::Adjacent ? 1 : half;
    for (size_t h = 0; h < heads; ++h) {
        float* v = x + h * headDim;
        for (size_t i = lo; i < hi; ++i) {
            const float c = cosv[i - lo], s = sinv[i - lo];
            float* pa = v + i * step;
            float* pb = pa + other;
            const float a = *pa, b = *pb;
            *pa = fmaf(c, a, -(s * b));
            *pb = fmaf(s, a, c * b);
        }
    }
}

}  // namespace

void ropeAngles(float* cosv, float* sinv, size_t nRot, uint64_t pos, float theta) {
    const size_t half = nRot / 2;
    const float r = powf(theta, -2.0f / float(nRot));
    float angle = float(pos);
    for (size_t i = 0; i < half; ++i) {
        sincosf(angle, &sinv[i], &cosv[i]);
        angle *= r;
    }
}

void ropeApply(float* x, size_t heads, size_t headDim, size_t nRot, const float* cosv,
               const float* sinv, RopePairing pairing) {
    const size_t half = nRot / 2;
    rotatePairs(x, heads, headDim, half, 0, half, cosv, sinv, pairing);
}

void rope(float* x, size_t heads, size_t headDim, size_t nRot, uint64_t pos, float theta,
          RopePairing pairing) {
    const size_t half = nRot / 2;
    const float r = powf(theta, -2.0f / float(nRot));
    float cosv[kRopeChunk], sinv[kRopeChunk];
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
