// K-quant super-blocks: Q4_K, Q5_K and Q6_K encoders and decoders, the Q8_K decoder and the
// packed 6-bit scale layout shared by Q4_K and Q5_K.
#include "qor/kernels/quant/quant_k.h"

#include <cmath>
#include <cstring>

#include "half_impl.h"

namespace qor::quant {

// Encodes and decodes super-blocks of 256 values, whose small groups have integer scales that are
// multiples of a half-float super-scale. Q4_K and Q5_K share encodeAffineK, which fits a scale and
// minimum per group of 32, packs them and recomputes the codes; Q6_K is symmetric, with 16 groups
// and no minimum. In each encoder the final codes are computed from the scales as stored, so
// rounding of the scales is taken into account. The encoders pad a short last super-block with
// zeros.
size_t quantizedBytesK(DType type, size_t elements) {
    const DTypeFormat* f = dtypeFormat(type);
    return f && f->blockElems == kKBlock ? quantizedBytes(type, elements) : 0;
}

// Unpacks the 12 bytes written by packScalesK. Groups 0 to 3 have whole six-bit fields; groups 4
// to 7 keep the low four bits in bytes 8 to 11 and the top two in the spare high bits of bytes 0
// to 7. For j = 5 the scale joins the low nibble of q[9] with the top of q[1]: 13 and 2 make 13 +
// 32 = 45.
void getScaleMinK4(int j, const uint8_t* q, uint8_t& scale, uint8_t& min) {
    if (j < 4) {
        scale = q[j] & 63;
        min = q[j + 4] & 63;
    } else {
        scale = uint8_t((q[j + 4] & 15) | ((q[j - 4] >> 6) << 4));
        min = uint8_t((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

namespace {

// Round half away from zero, then clamp to [lo, hi]; NaN gives lo.
inline int nearestInt(float v, int lo, int hi) {
    const float r = v >= 0.0f ? std::trunc(v + 0.5f) : std::trunc(v - 0.5f);
    // Limits are applied before the cast, because converting an out-of-range float to int is
    // undefined. The negated test is what catches NaN.
    if (!(r >= float(lo))) return lo;
    if (r > float(hi)) return hi;
    return int(r);
}

// Codes, scale and minimum term of one group of 32 for the affine formats (value =
// code * scale - min). The range always includes 0: the format stores the minimum term as an
// unsigned 6-bit multiple of dmin, so a group whose values are all positive is encoded over
// [0, max] instead of losing its offset.
void quantGroupK(const float* x, int nmax, uint8_t* L, float& scale, float& min) {
    float lo = x[0], hi = x[0];
    for (int i = 1; i < 32; ++i) {
        lo = x[i] < lo ? x[i] : lo;
        hi = x[i] > hi ? x[i] : hi;
    }
    if (lo > 0.0f) lo = 0.0f;
    scale = (hi - lo) / float(nmax);
    // Stored as a magnitude to subtract. Values from -1 to 2 with nmax 15 give scale 0.2 and min
    // 1, so 0 gets code 5 and decodes to 5 * 0.2 - 1 = 0.
    min = -lo;
    if (scale > 0.0f) {
        for (int i = 0; i < 32; ++i) L[i] = uint8_t(nearestInt((x[i] - lo) / scale, 0, nmax));
    } else {
        // A group of equal non-positive values has scale 0 and is carried by min alone: all -3
        // gives min 3 and decodes to 0 - 3.
        std::memset(L, 0, 32);
    }
}

// Packs eight scales and minimums into 12 bytes; returns the super-scales.
void packScalesK(uint8_t* out, const float* scale, const float* min, float& d, float& dmin) {
    float maxScale = 0.0f, maxMin = 0.0f;
    for (int g = 0; g < 8; ++g) {
        maxScale = scale[g] > maxScale ? scale[g] : maxScale;
        maxMin = min[g] > maxMin ? min[g] : maxMin;
    }
    // The largest scale maps to 63, the top of six bits. If it is 0.63, d is 0.01 and a scale of
    // 0.2 is stored as 20.
    d = maxScale / 63.0f;
    dmin = maxMin / 63.0f;
    // With no positive scale the inverse is 0, which avoids a division by zero and stores zeros.
    const float inv = maxScale > 0.0f ? 63.0f / maxScale : 0.0f;
    const float invMin = maxMin > 0.0f ? 63.0f / maxMin : 0.0f;
    std::memset(out, 0, kKScaleSize);
    for (int g = 0; g < 8; ++g) {
        const int ls = nearestInt(scale[g] * inv, 0, 63);
        const int lm = nearestInt(min[g] * invMin, 0, 63);
        if (g < 4) {
            out[g] = uint8_t(ls);
            out[g + 4] = uint8_t(lm);
        } else {
            out[g + 4] = uint8_t((ls & 15) | (lm & 15) << 4);
            // Groups 0 to 3 must come first: they assign these bytes whole, with values up to 63
            // that leave the top two bits clear for the OR.
            out[g - 4] |= uint8_t((ls >> 4) << 6);
            out[g] |= uint8_t((lm >> 4) << 6);
        }
    }
}

// Recomputes the codes with the stored (rounded) scales.
void requantK(const float* x, uint8_t* L, int nmax, const uint8_t* scales, float D, float M) {
    for (int g = 0; g < 8; ++g) {
        uint8_t sc, mn;
        getScaleMinK4(g, scales, sc, mn);
        const float dl = D * float(sc);
        // With a zero scale the decoded value does not depend on the code, and dividing by dl
        // would fail, so the first codes stay.
        if (dl == 0.0f) continue;
        const float off = M * float(mn);
        for (int i = 0; i < 32; ++i) {
            // Solves code * dl - off = x for the code.
            L[32 * g + i] = uint8_t(nearestInt((x[32 * g + i] + off) / dl, 0, nmax));
        }
    }
}

// Copies super-block b's values into a zero-filled scratch.
inline void loadSuperBlock(const float* src, size_t elements, size_t b, float* x) {
    const size_t start = b * kKBlock;
    const size_t count = elements - start < kKBlock ? elements - start : kKBlock;
    std::memcpy(x, src + start, count * sizeof(float));
    for (size_t i = count; i < kKBlock; ++i) x[i] = 0.0f;
}

// Scales, minimums and codes of one Q4_K / Q5_K super-block.
void encodeAffineK(const float* x, int nmax, uint8_t* head, uint8_t* L) {
    // head receives the two super-scales in bytes 0 to 3 and the packed fields in bytes 4 to 15; L
    // receives one unpacked code per byte for the caller to pack.
    float scale[8], min[8];
    for (int g = 0; g < 8; ++g) quantGroupK(x + 32 * g, nmax, L + 32 * g, scale[g], min[g]);
    float d, dmin;
    packScalesK(head + 4, scale, min, d, dmin);
    storeU16(head, f32ToF16Impl(d));
    storeU16(head + 2, f32ToF16Impl(dmin));
    // The super-scales are read back from the output so that the codes fit the half-float values
    // the decoder will see, not the more exact d and dmin.
    requantK(x, L, nmax, head + 4, f16ToF32Impl(loadU16(head)), f16ToF32Impl(loadU16(head + 2)));
}

}  // namespace

// Each super-block is the 16-byte head followed by 128 bytes of nibbles.
void quantQ4K(const float* src, void* dst, size_t elements) {
    uint8_t* out = static_cast<uint8_t*>(dst);
    const size_t blocks = (elements + kKBlock - 1) / kKBlock;
    for (size_t b = 0; b < blocks; ++b, out += sizeof(Q4KBlock)) {
        float x[kKBlock];
        uint8_t L[kKBlock];
        loadSuperBlock(src, elements, b, x);
        encodeAffineK(x, 15, out, L);
        uint8_t* qs = out + 16;
        for (int k = 0; k < 4; ++k) {
            for (int l = 0; l < 32; ++l) {
                // Groups are packed in pairs, the even one in the low nibble. For k = 1, bytes 32
                // to 63 hold values 64 to 95 low and 96 to 127 high.
                qs[32 * k + l] = uint8_t(L[64 * k + l] | L[64 * k + 32 + l] << 4);
            }
        }
    }
}

void quantQ5K(const float* src, void* dst, size_t elements) {
    uint8_t* out = static_cast<uint8_t*>(dst);
    const size_t blocks = (elements + kKBlock - 1) / kKBlock;
    for (size_t b = 0; b < blocks; ++b, out += sizeof(Q5KBlock)) {
        float x[kKBlock];
        uint8_t L[kKBlock];
        loadSuperBlock(src, elements, b, x);
        encodeAffineK(x, 31, out, L);
        uint8_t* qh = out + 16;
        uint8_t* qs = out + 48;
        // The fifth bits are ORed in over four passes of k, so the bytes must start clear.
        std::memset(qh, 0, 32);
        for (int k = 0; k < 4; ++k) {
            for (int l = 0; l < 32; ++l) {
                const int lo = L[64 * k + l], hi = L[64 * k + 32 + l];
                qs[32 * k + l] = uint8_t((lo & 15) | (hi & 15) << 4);
                // Each byte of qh collects bit 4 of the codes at position l in all eight groups,
                // group g at bit g. Value 100 is group 3, l = 4, so its bit is bit 3 of qh[4].
                qh[l] |= uint8_t(((lo >> 4) & 1) << (2 * k) | ((hi >> 4) & 1) << (2 * k + 1));
            }
        }
    }
}

// Codes come first here: 128 bytes of low nibbles, 64 of upper bit pairs, then 16 group scales and
// the super-scale at byte 208.
void quantQ6K(const float* src, void* dst, size_t elements) {
    uint8_t* out = static_cast<uint8_t*>(dst);
    const size_t blocks = (elements + kKBlock - 1) / kKBlock;
    for (size_t b = 0; b < blocks; ++b, out += sizeof(Q6KBlock)) {
        float x[kKBlock];
        uint8_t L[kKBlock];
        loadSuperBlock(src, elements, b, x);
        float scale[16], maxScale = 0.0f;
        for (int g = 0; g < 16; ++g) {
            float amax = 0.0f;
            for (int i = 0; i < 16; ++i) {
                const float a = std::fabs(x[16 * g + i]);
                amax = a > amax ? a : amax;
            }
            // Dividing by 31 puts the group's largest magnitude on code 31 or -31, within the
            // signed six-bit range.
            scale[g] = amax / 31.0f;
            maxScale = scale[g] > maxScale ? scale[g] : maxScale;
        }
        const float d = maxScale > 0.0f ? maxScale / 127.0f : 0.0f;
        storeU16(out + 208, f32ToF16Impl(d));
        // The rounded super-scale is used from here on, as in encodeAffineK.
        const float D = f16ToF32Impl(loadU16(out + 208));
        int8_t* scales = reinterpret_cast<int8_t*>(out + 192);
        for (int g = 0; g < 16; ++g) {
            int sc = 0;
            if (D > 0.0f) {
                const int s = nearestInt(scale[g] / D, -128, 128);
                // Rounding D to a half float can push the ratio past 127, the most an int8_t
                // holds. A NaN ratio comes back as -128 and becomes 0.
                sc = s >= 128 ? 127 : (s > 0 ? s : 0);
            }
            scales[g] = int8_t(sc);
            const float dl = float(sc) * D;
            // Codes from -32 to 31 are stored with 32 added, so that they split into an unsigned
            // nibble and two upper bits.
            for (int i = 0; i < 16; ++i) {
                // A group with scale 0 decodes to 0 whatever its codes; store the code of 0.
                L[16 * g + i] = dl != 0.0f ? uint8_t(nearestInt(x[16 * g + i] / dl, -32, 31) + 32)
                                           : uint8_t(32);
            }
        }
        uint8_t* ql = out;
        uint8_t* qh = out + 128;
        for (int h = 0; h < 2; ++h) {
            const uint8_t* Lh = L + 128 * h;
            for (int l = 0; l < 32; ++l) {
                // Each half of 128 values is cut into four runs of 32 that share bytes. Value 70
                // is in the third run at l = 6: high nibble of ql[6], and bits 4 and 5 of qh[6].
                ql[64 * h + l] = uint8_t((Lh[l] & 15) | (Lh[64 + l] & 15) << 4);
                ql[64 * h + 32 + l] = uint8_t((Lh[32 + l] & 15) | (Lh[96 + l] & 15) << 4);
                qh[32 * h + l] = uint8_t((Lh[l] >> 4) | (Lh[32 + l] >> 4) << 2 |
                                         (Lh[64 + l] >> 4) << 4 | (Lh[96 + l] >> 4) << 6);
            }
        }
    }
}

// Walks by elements, not whole super-blocks, and tests each index, so a partial last super-block
// is decoded without writing past dst.
void dequantQ4K(const void* src, float* dst, size_t elements) {
    const uint8_t* blk = static_cast<const uint8_t*>(src);
    for (size_t base = 0; base < elements; base += kKBlock, blk += sizeof(Q4KBlock)) {
        const float D = f16ToF32Impl(loadU16(blk));
        const float M = f16ToF32Impl(loadU16(blk + 2));
        const uint8_t* qs = blk + 16;
        for (int k = 0; k < 4; ++k) {
            uint8_t sc1, m1, sc2, m2;
            // Byte pair k serves groups 2k and 2k + 1, so both sets of scales are needed at once.
            getScaleMinK4(2 * k, blk + 4, sc1, m1);
            getScaleMinK4(2 * k + 1, blk + 4, sc2, m2);
            const float d1 = D * float(sc1), o1 = M * float(m1);
            const float d2 = D * float(sc2), o2 = M * float(m2);
            for (int l = 0; l < 32; ++l) {
                const size_t i0 = base + 64 * k + l, i1 = i0 + 32;
                if (i0 < elements) dst[i0] = float(qs[32 * k + l] & 15) * d1 - o1;
                if (i1 < elements) dst[i1] = float(qs[32 * k + l] >> 4) * d2 - o2;
            }
        }
    }
}

void dequantQ5K(const void* src, float* dst, size_t elements) {
    const uint8_t* blk = static_cast<const uint8_t*>(src);
    for (size_t base = 0; base < elements; base += kKBlock, blk += sizeof(Q5KBlock)) {
        const float D = f16ToF32Impl(loadU16(blk));
        const float M = f16ToF32Impl(loadU16(blk + 2));
        const uint8_t* qh = blk + 16;
        const uint8_t* qs = blk + 48;
        for (int k = 0; k < 4; ++k) {
            uint8_t sc1, m1, sc2, m2;
            getScaleMinK4(2 * k, blk + 4, sc1, m1);
            getScaleMinK4(2 * k + 1, blk + 4, sc2, m2);
            const float d1 = D * float(sc1), o1 = M * float(m1);
            const float d2 = D * float(sc2), o2 = M * float(m2);
            for (int l = 0; l < 32; ++l) {
                // The fifth bit adds 16 to the nibble: nibble 3 with the bit set is code 19.
                const int c1 = (qs[32 * k + l] & 15) + ((qh[l] >> (2 * k)) & 1 ? 16 : 0);
                const int c2 = (qs[32 * k + l] >> 4) + ((qh[l] >> (2 * k + 1)) & 1 ? 16 : 0);
                const size_t i0 = base + 64 * k + l, i1 = i0 + 32;
                if (i0 < elements) dst[i0] = float(c1) * d1 - o1;
                if (i1 < elements) dst[i1] = float(c2) * d2 - o2;
            }
        }
    }
}

void dequantQ6K(const void* src, float* dst, size_t elements) {
    const uint8_t* blk = static_cast<const uint8_t*>(src);
    for (size_t base = 0; base < elements; base += kKBlock, blk += sizeof(Q6KBlock)) {
        const float D = f16ToF32Impl(loadU16(blk + 208));
        const int8_t* scales = reinterpret_cast<const int8_t*>(blk + 192);
        for (int h = 0; h < 2; ++h) {
            const uint8_t* ql = blk + 64 * h;
            const uint8_t* qh = blk + 128 + 32 * h;
            const int8_t* sc = scales + 8 * h;
            for (int l = 0; l < 32; ++l) {
                // Scales cover 16 values but a run covers 32, so each run uses two neighbouring
                // scales. Value 70 is in the third run with s = 0 and takes sc[4], matching 70 /
                // 16 = 4.
                const int s = l / 16;
                const int c1 = ((ql[l] & 15) | ((qh[l] & 3) << 4)) - 32;
                const int c2 = ((ql[l + 32] & 15) | (((qh[l] >> 2) & 3) << 4)) - 32;
                const int c3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
                const int c4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
                const size_t i = base + 128 * h + l;
                // Code and group scale are multiplied as integers, which is exact; only the step
                // by D rounds.
                if (i < elements) dst[i] = float(c1 * sc[s]) * D;
                if (i + 32 < elements) dst[i + 32] = float(c2 * sc[s + 2]) * D;
                if (i + 64 < elements) dst[i + 64] = float(c3 * sc[s + 4]) * D;
                if (i + 96 < elements) dst[i + 96] = float(c4 * sc[s + 6]) * D;
            }
        }
    }
}

// Decodes whole super-blocks only; a remainder below 256 is left unwritten.
void dequantQ8K(const void* src, float* dst, size_t elements) {
    const uint8_t* blk = static_cast<const uint8_t*>(src);
    const size_t blocks = elements / kKBlock;
    for (size_t b = 0; b < blocks; ++b, blk += sizeof(Q8KBlock), dst += kKBlock) {
        const float D = f16ToF32Impl(loadU16(blk));
        const int8_t* qs = reinterpret_cast<const int8_t*>(blk + 2);
        float s[16];
        for (int g = 0; g < 16; ++g) s[g] = f16ToF32Impl(loadU16(blk + 258 + 2 * g));
        // Each run of 16 codes has its own half-float factor on top of D. Code 16 with D = 0.5 and
        // s = 0.25 gives 2.
        for (int i = 0; i < 256; ++i) dst[i] = (float(qs[i]) * D) * s[i / 16];
    }
}

}  // namespace qor::quant
