// Reading quantised blocks out of a word array `w` (declared by the including program): bytes,
// the fp16 scale fields and single weights of the block formats as the container stores them.

// Byte b of the array (little-endian words).
uint wbyte(uint b) {
    return (w[b >> 2] >> (8u * (b & 3u))) & 0xFFu;
}

uint wu16(uint b) {
    return wbyte(b) | (wbyte(b + 1u) << 8);
}

// IEEE binary16 bits to float; infinities and NaNs read as +-1e30.
float f16ToF32(uint h) {
    const float sign = (h & 0x8000u) != 0u ? -1.0 : 1.0;
    const uint e = (h >> 10) & 0x1Fu, m = h & 0x3FFu;
    if (e == 0u) return sign * float(m) * exp2(-24.0);
    if (e == 31u) return sign * 1.0e30;
    return sign * float(1024u + m) * exp2(float(e) - 25.0);
}

// 6-bit scale and minimum of group j (0..7) from the 12 packed bytes at byte `s`.
void scaleMinK4(uint s, uint j, out float sc, out float mn) {
    if (j < 4u) {
        sc = float(wbyte(s + j) & 63u);
        mn = float(wbyte(s + j + 4u) & 63u);
    } else {
        sc = float((wbyte(s + j + 4u) & 15u) | ((wbyte(s + j - 4u) >> 6) << 4));
        mn = float((wbyte(s + j + 4u) >> 4) | ((wbyte(s + j) >> 6) << 4));
    }
}

// Element e (0..255) of the Q4_K super-block at byte `blk` (144 bytes: d, dmin, 12 scale bytes,
// 128 bytes of nibbles; byte 32k + l holds elements 64k + l and 64k + 32 + l).
float q4kValue(uint blk, uint e) {
    float sc, mn;
    scaleMinK4(blk + 4u, e / 32u, sc, mn);
    const uint q = wbyte(blk + 16u + 32u * (e / 64u) + e % 32u);
    const uint code = (e % 64u) < 32u ? (q & 15u) : (q >> 4);
    return f16ToF32(wu16(blk)) * sc * float(code) - f16ToF32(wu16(blk + 2u)) * mn;
}

// Element e of the Q5_K super-block at byte `blk` (176 bytes: as Q4_K with 32 bytes of fifth bits
// after the scales; bit e / 32 of byte e % 32).
float q5kValue(uint blk, uint e) {
    float sc, mn;
    scaleMinK4(blk + 4u, e / 32u, sc, mn);
    const uint q = wbyte(blk + 48u + 32u * (e / 64u) + e % 32u);
    uint code = (e % 64u) < 32u ? (q & 15u) : (q >> 4);
    code += ((wbyte(blk + 16u + e % 32u) >> (e / 32u)) & 1u) << 4;
    return f16ToF32(wu16(blk)) * sc * float(code) - f16ToF32(wu16(blk + 2u)) * mn;
}

// Element e of the Q6_K super-block at byte `blk` (210 bytes: 128 bytes of low nibbles, 64 of
// high bit pairs, 16 signed group scales, d).
float q6kValue(uint blk, uint e) {
    const uint half_ = e / 128u, r = e % 128u, iq = r / 32u, l = r % 32u;
    const uint lo = wbyte(blk + 64u * half_ + (iq & 1u) * 32u + l);
    const uint nib = iq >= 2u ? (lo >> 4) : (lo & 15u);
    const uint hi = (wbyte(blk + 128u + 32u * half_ + l) >> (2u * iq)) & 3u;
    const int code = int(nib | (hi << 4)) - 32;
    const int sc = (int(wbyte(blk + 192u + 8u * half_ + l / 16u + 2u * iq)) << 24) >> 24;
    return f16ToF32(wu16(blk + 208u)) * float(sc) * float(code);
}

// Element j (0..31) of the Q4_0 block at byte `blk` (18 bytes: d, then element j in byte j / 2,
// low nibble for even j): (code - 8) * d.
float q40Value(uint blk, uint j) {
    const uint q = wbyte(blk + 2u + j / 2u);
    const uint code = (j & 1u) != 0u ? (q >> 4) : (q & 15u);
    return (float(code) - 8.0) * f16ToF32(wu16(blk));
}
