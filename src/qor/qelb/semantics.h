// What the instructions compute, as small inline functions on slot values. Everything here is
// defined for every operand: integer overflow wraps, shift counts are taken modulo the width,
// the smallest integer divided by -1 wraps to itself (remainder 0), and float-to-integer
// conversions test NaN and the range before converting.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "vm_impl.h"

namespace qor::qelb::sem {

inline uint32_t f32bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline uint64_t f64bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

// Results: a 32-bit value zero-extended, an f32 in the low half with the high half zero.
inline void setU32(Value& v, uint32_t x) {
    v.u64 = x;
}
inline void setF32(Value& v, float f) {
    v.u64 = f32bits(f);
}
inline void setF64(Value& v, double d) {
    v.u64 = f64bits(d);
}

inline uint32_t divS32(uint32_t x, uint32_t y) {
    int32_t sx = static_cast<int32_t>(x), sy = static_cast<int32_t>(y);
    if (sy == -1) return 0u - x;  // INT32_MIN / -1 wraps to INT32_MIN
    return static_cast<uint32_t>(sx / sy);
}
inline uint32_t remS32(uint32_t x, uint32_t y) {
    int32_t sx = static_cast<int32_t>(x), sy = static_cast<int32_t>(y);
    if (sy == -1) return 0;
    return static_cast<uint32_t>(sx % sy);
}
inline uint64_t divS64(uint64_t x, uint64_t y) {
    int64_t sx = static_cast<int64_t>(x), sy = static_cast<int64_t>(y);
    if (sy == -1) return 0 - x;
    return static_cast<uint64_t>(sx / sy);
}
inline uint64_t remS64(uint64_t x, uint64_t y) {
    int64_t sx = static_cast<int64_t>(x), sy = static_cast<int64_t>(y);
    if (sy == -1) return 0;
    return static_cast<uint64_t>(sx % sy);
}

// Arithmetic right shifts without relying on the host's signed shift.
inline uint32_t shrS32(uint32_t x, uint32_t n) {
    n &= 31;
    uint32_t sign = 0u - (x >> 31);
    return (x >> n) | ((sign << (31 - n)) << 1);
}
inline uint64_t shrS64(uint64_t x, uint64_t n) {
    n &= 63;
    uint64_t sign = uint64_t(0) - (x >> 63);
    return (x >> n) | ((sign << (63 - n)) << 1);
}
inline uint32_t rotl32(uint32_t x, uint32_t n) {
    n &= 31;
    return (x << n) | (x >> ((32 - n) & 31));
}
inline uint32_t rotr32(uint32_t x, uint32_t n) {
    n &= 31;
    return (x >> n) | (x << ((32 - n) & 31));
}
inline uint64_t rotl64(uint64_t x, uint64_t n) {
    n &= 63;
    return (x << n) | (x >> ((64 - n) & 63));
}
inline uint64_t rotr64(uint64_t x, uint64_t n) {
    n &= 63;
    return (x >> n) | (x << ((64 - n) & 63));
}
inline uint32_t clz32(uint32_t x) {
    return x ? static_cast<uint32_t>(__builtin_clz(x)) : 32;
}
inline uint32_t ctz32(uint32_t x) {
    return x ? static_cast<uint32_t>(__builtin_ctz(x)) : 32;
}
inline uint64_t clz64(uint64_t x) {
    return x ? static_cast<uint64_t>(__builtin_clzll(x)) : 64;
}
inline uint64_t ctz64(uint64_t x) {
    return x ? static_cast<uint64_t>(__builtin_ctzll(x)) : 64;
}

// Sign extension of the low `bits` bits, in unsigned arithmetic.
inline uint64_t sext(uint64_t x, unsigned bits) {
    const uint64_t m = uint64_t(1) << (bits - 1);
    x &= (m << 1) - 1;
    return (x ^ m) - m;
}

// Truncation toward zero to a signed 32-bit integer; NaN and values outside the range give
// 0x80000000.
inline uint32_t truncS32(double d) {
    if (!(d > -2147483649.0 && d < 2147483648.0)) return 0x80000000u;
    return static_cast<uint32_t>(static_cast<int32_t>(d));
}
// Truncation toward zero to a signed 64-bit integer; NaN and values outside the range give
// 0x8000000000000000.
inline uint64_t truncS64(double d) {
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return uint64_t(1) << 63;
    return static_cast<uint64_t>(static_cast<int64_t>(d));
}
// Unsigned 64-bit truncation: from 2^63 on, the signed truncation of x - 2^63 with its top bit
// inverted (2^64 and above give 0); below, the signed truncation (negatives wrap, NaN gives
// 0x8000000000000000).
inline uint64_t truncU64(double d) {
    if (d >= 9223372036854775808.0)
        return truncS64(d - 9223372036854775808.0) ^ (uint64_t(1) << 63);
    return truncS64(d);
}

// The 26 conversions, by kind; the operand is the whole source slot.
__attribute__((always_inline)) inline void convert(uint32_t kind, Value& dst, const Value src) {
    switch (kind) {
        case C_I32_WRAP_I64:
        case C_I64_EXTEND_I32_U:
            dst.u64 = src.u32;
            break;
        case C_I64_EXTEND_I32_S:
        case C_I64_EXTEND32_S:
            dst.u64 = sext(src.u32, 32);
            break;
        case C_F32_CONVERT_I32_S:
            setF32(dst, static_cast<float>(src.i32));
            break;
        case C_F32_CONVERT_I32_U:
            setF32(dst, static_cast<float>(src.u32));
            break;
        case C_F32_CONVERT_I64_S:
            setF32(dst, static_cast<float>(src.i64));
            break;
        case C_F32_CONVERT_I64_U:
            setF32(dst, static_cast<float>(src.u64));
            break;
        case C_F64_CONVERT_I32_S:
            setF64(dst, static_cast<double>(src.i32));
            break;
        case C_F64_CONVERT_I32_U:
            setF64(dst, static_cast<double>(src.u32));
            break;
        case C_F64_CONVERT_I64_S:
            setF64(dst, static_cast<double>(src.i64));
            break;
        case C_F64_CONVERT_I64_U:
            setF64(dst, static_cast<double>(src.u64));
            break;
        case C_F32_DEMOTE_F64:
            setF32(dst, static_cast<float>(src.f64));
            break;
        case C_F64_PROMOTE_F32:
            setF64(dst, static_cast<double>(src.f32));
            break;
        case C_I32_TRUNC_F32_S:
            dst.u64 = truncS32(src.f32);
            break;
        case C_I32_TRUNC_F64_S:
            dst.u64 = truncS32(src.f64);
            break;
        case C_I32_TRUNC_F32_U:
            dst.u64 = static_cast<uint32_t>(truncS64(src.f32));
            break;
        case C_I32_TRUNC_F64_U:
            dst.u64 = static_cast<uint32_t>(truncS64(src.f64));
            break;
        case C_I64_TRUNC_F32_S:
            dst.u64 = truncS64(src.f32);
            break;
        case C_I64_TRUNC_F64_S:
            dst.u64 = truncS64(src.f64);
            break;
        case C_I64_TRUNC_F32_U:
            dst.u64 = truncU64(src.f32);
            break;
        case C_I64_TRUNC_F64_U:
            dst.u64 = truncU64(src.f64);
            break;
        case C_I32_EXTEND8_S:
            dst.u64 = static_cast<uint32_t>(sext(src.u64, 8));
            break;
        case C_I32_EXTEND16_S:
            dst.u64 = static_cast<uint32_t>(sext(src.u64, 16));
            break;
        case C_I64_EXTEND8_S:
            dst.u64 = sext(src.u64, 8);
            break;
        case C_I64_EXTEND16_S:
            dst.u64 = sext(src.u64, 16);
            break;
        default:
            break;  // kinds above 25 never reach here: they trap
    }
}

}  // namespace qor::qelb::sem
