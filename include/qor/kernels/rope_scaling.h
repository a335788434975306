// The rotary scaling record of a model container: the metadata keys the converters write and the
// runtimes read, over any metadata reader or writer with the container's getMeta*/addMeta*
// calls (so that this layer knows no file format). A container without "rope.scaling.type" runs
// the plain embedding.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "qor/kernels/nn.h"

namespace qor::ops {

constexpr const char* kRopeScalingTypeKey = "rope.scaling.type";  // string, below
constexpr const char* kRopeScalingFactorKey = "rope.scaling.factor";
constexpr const char* kRopeOriginalContextKey = "rope.scaling.original_context_length";  // u32
constexpr const char* kRopeLowFreqKey = "rope.scaling.low_freq_factor";
constexpr const char* kRopeHighFreqKey = "rope.scaling.high_freq_factor";
constexpr const char* kRopeBetaFastKey = "rope.scaling.beta_fast";
constexpr const char* kRopeBetaSlowKey = "rope.scaling.beta_slow";
constexpr const char* kRopeAttnFactorKey = "rope.scaling.attn_factor";
constexpr const char* kRopeTruncateKey = "rope.scaling.truncate";  // u32
// The per-pair factors of the "factors" kind: an F32 tensor of headDim / 2 values.
constexpr const char* kRopeFactorsTensor = "rope_freqs.weight";

inline const char* ropeKindName(RopeScalingParams::Kind k) {
    using Kind = RopeScalingParams::Kind;
    switch (k) {
        case Kind::None:
            return "none";
        case Kind::Factors:
            return "factors";
        case Kind::Linear:
            return "linear";
        case Kind::Llama3:
            return "llama3";
        case Kind::Yarn:
            return "yarn";
    }
    return "none";
}

// The kind of a name as the record spells it; false for another name.
inline bool ropeKindOf(const std::string& name, RopeScalingParams::Kind& out) {
    using Kind = RopeScalingParams::Kind;
    for (Kind k : {Kind::None, Kind::Factors, Kind::Linear, Kind::Llama3, Kind::Yarn})
        if (name == ropeKindName(k)) {
            out = k;
            return true;
        }
    return false;
}

// ---- What a record may hold ---------------------------------------------------------------
// One rule for the converters and the load: every value a kind uses must keep every angle and
// every cosine and sine finite, and a value that fails is refused, never replaced.

// Factors (the scale, the per-pair factors, llama3's frequency factors, yarn's rotations and
// attention factor) are finite numbers within [kRopeValueMin, kRopeValueMax]; positions up to
// 2^32 divided by the smallest product of two stay far inside float range.
constexpr double kRopeValueMin = 1.0 / 65536;
constexpr double kRopeValueMax = 65536;

// The values of a record, so that each reader can name them by its own keys.
enum class RopeValue : uint8_t {
    Factor,
    OriginalContext,  // a length: a whole number from 1 to 2^32 - 1
    LowFreqFactor,
    HighFreqFactor,
    BetaFast,
    BetaSlow,
    AttnFactor,
};
constexpr int kRopeValueCount = int(RopeValue::AttnFactor) + 1;

// The container's key of each value.
inline const char* ropeValueKey(RopeValue v) {
    switch (v) {
        case RopeValue::Factor:
            return kRopeScalingFactorKey;
        case RopeValue::OriginalContext:
            return kRopeOriginalContextKey;
        case RopeValue::LowFreqFactor:
            return kRopeLowFreqKey;
        case RopeValue::HighFreqFactor:
            return kRopeHighFreqKey;
        case RopeValue::BetaFast:
            return kRopeBetaFastKey;
        case RopeValue::BetaSlow:
            return kRopeBetaSlowKey;
        case RopeValue::AttnFactor:
            return kRopeAttnFactorKey;
    }
    return "";
}

// Why `v` cannot be the value `which` ("is -4, not a number from 1/65536 to 65536"); empty when
// it can be.
inline std::string ropeValueProblem(RopeValue which, double v) {
    char text[128];
    if (which == RopeValue::OriginalContext) {
        if (v >= 1 && v <= 4294967295.0 && v == std::floor(v)) return "";
        std::snprintf(text, sizeof text, "is %.17g, not a length from 1 to 4294967295", v);
        return text;
    }
    if (std::isfinite(v) && v >= kRopeValueMin && v <= kRopeValueMax) return "";
    std::snprintf(text, sizeof text, "is %.9g, not a number from 1/65536 to 65536", v);
    return text;
}

// The first value the kind of `p` uses that cannot be taken: false, with the value in `bad` and
// the problem in `why`. A zero attention factor is none (the factor's own is used).
inline bool checkRopeScaling(const RopeScalingParams& p, RopeValue& bad, std::string& why) {
    using Kind = RopeScalingParams::Kind;
    if (p.kind == Kind::None) return true;
    auto check = [&](RopeValue which, double v) {
        why = ropeValueProblem(which, v);
        if (why.empty()) return true;
        bad = which;
        return false;
    };
    if (!check(RopeValue::Factor, p.factor)) return false;
    // A length the kind does not need may be absent (0), never wrapped.
    const bool needsLength = p.kind == Kind::Llama3 || p.kind == Kind::Yarn;
    if ((needsLength || p.originalContext != 0) &&
        !check(RopeValue::OriginalContext, double(p.originalContext)))
        return false;
    if (p.kind == Kind::Llama3)
        return check(RopeValue::LowFreqFactor, p.lowFreqFactor) &&
               check(RopeValue::HighFreqFactor, p.highFreqFactor);
    if (p.kind == Kind::Yarn)
        return check(RopeValue::BetaFast, p.betaFast) && check(RopeValue::BetaSlow, p.betaSlow) &&
               (p.attnFactor == 0.0f || check(RopeValue::AttnFactor, p.attnFactor));
    return true;
}

// The per-pair factors: an F32 tensor (`isF32`) of one factor per rotated pair (`pairs`; 0 when
// not known yet), each a factor by the rule above (`values` null: not looked at). False with the
// problem in `why`.
inline bool checkRopeFactors(bool isF32, uint64_t count, uint64_t pairs, const float* values,
                             std::string& why) {
    const std::string name = kRopeFactorsTensor;
    if (!isF32) {
        why = name + " is not F32";
        return false;
    }
    if (pairs && count != pairs) {
        why = name + " holds " + std::to_string(count) + " factors, the heads rotate " +
              std::to_string(pairs) + " pairs";
        return false;
    }
    for (uint64_t i = 0; values && i < count; ++i) {
        why = ropeValueProblem(RopeValue::Factor, values[i]);
        if (!why.empty()) {
            why = name + " factor " + std::to_string(i) + " " + why;
            return false;
        }
    }
    return true;
}

// Writes the record (nothing for the plain embedding). `W` has addMetaStr, addMetaF32 and
// addMetaU32 returning a status with ok().
template <typename W>
auto writeRopeScaling(W& w, const RopeScalingParams& p) -> decltype(w.addMetaStr("", "")) {
    using Kind = RopeScalingParams::Kind;
    if (p.kind == Kind::None) return decltype(w.addMetaStr("", ""))();
    auto st = w.addMetaStr(kRopeScalingTypeKey, ropeKindName(p.kind));
    if (st.ok()) st = w.addMetaF32(kRopeScalingFactorKey, p.factor);
    if (st.ok() && p.originalContext)
        st = w.addMetaU32(kRopeOriginalContextKey, uint32_t(p.originalContext));
    if (p.kind == Kind::Llama3) {
        if (st.ok()) st = w.addMetaF32(kRopeLowFreqKey, p.lowFreqFactor);
        if (st.ok()) st = w.addMetaF32(kRopeHighFreqKey, p.highFreqFactor);
    }
    if (p.kind == Kind::Yarn) {
        if (st.ok()) st = w.addMetaF32(kRopeBetaFastKey, p.betaFast);
        if (st.ok()) st = w.addMetaF32(kRopeBetaSlowKey, p.betaSlow);
        if (st.ok() && p.attnFactor > 0) st = w.addMetaF32(kRopeAttnFactorKey, p.attnFactor);
        if (st.ok()) st = w.addMetaU32(kRopeTruncateKey, p.truncate ? 1 : 0);
    }
    return st;
}

// Reads the record; false, with the reason in `why`, for a kind this build does not know (such
// a container must not run as the plain embedding), a key of the record stored as another type,
// and a value the rule above refuses, each naming its key. `R` has hasMeta, getMetaStr,
// getMetaF32 and getMetaU32.
template <typename R>
bool readRopeScaling(const R& r, RopeScalingParams& p, std::string* why) {
    p = RopeScalingParams();
    auto refuse = [&](const char* key, const std::string& text) {
        if (why) *why = std::string(key) + " " + text;
        return false;
    };
    std::string kind;
    if (!r.getMetaStr(kRopeScalingTypeKey, kind))
        return !r.hasMeta(kRopeScalingTypeKey) || refuse(kRopeScalingTypeKey, "is not a string");
    if (!ropeKindOf(kind, p.kind)) {
        if (why) *why = "unsupported rotary scaling kind \"" + kind + "\"";
        return false;
    }
    const struct {
        const char* key;
        float* value;
    } floats[] = {{kRopeScalingFactorKey, &p.factor},    {kRopeLowFreqKey, &p.lowFreqFactor},
                  {kRopeHighFreqKey, &p.highFreqFactor}, {kRopeBetaFastKey, &p.betaFast},
                  {kRopeBetaSlowKey, &p.betaSlow},       {kRopeAttnFactorKey, &p.attnFactor}};
    for (const auto& f : floats)
        if (!r.getMetaF32(f.key, *f.value) && r.hasMeta(f.key))
            return refuse(f.key, "is not an f32");
    // A stated attention factor is one: zero is not "none" here.
    if (r.hasMeta(kRopeAttnFactorKey))
        if (std::string bad = ropeValueProblem(RopeValue::AttnFactor, p.attnFactor); !bad.empty())
            return refuse(kRopeAttnFactorKey, bad);
    uint32_t u = 0;
    for (const char* key : {kRopeOriginalContextKey, kRopeTruncateKey})
        if (!r.getMetaU32(key, u) && r.hasMeta(key)) return refuse(key, "is not a u32");
    if (r.getMetaU32(kRopeOriginalContextKey, u)) p.originalContext = u;
    if (r.getMetaU32(kRopeTruncateKey, u)) p.truncate = u != 0;
    RopeValue bad;
    std::string problem;
    if (!checkRopeScaling(p, bad, problem)) return refuse(ropeValueKey(bad), problem);
    return true;
}

}  // namespace qor::ops
