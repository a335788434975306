// The rotary scaling record of a model container: the metadata keys the converters write and the
// runtimes read, over any metadata reader or writer with the container's getMeta*/addMeta*
// calls (so that this layer knows no file format). A container without "rope.scaling.type" runs
// the plain embedding.
#pragma once

#include <cstdint>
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
// a container must not run as the plain embedding). `R` has getMetaStr, getMetaF32, getMetaU32.
template <typename R>
bool readRopeScaling(const R& r, RopeScalingParams& p, std::string* why) {
    p = RopeScalingParams();
    std::string kind;
    if (!r.getMetaStr(kRopeScalingTypeKey, kind)) return true;
    if (!ropeKindOf(kind, p.kind)) {
        if (why) *why = "unsupported rotary scaling kind \"" + kind + "\"";
        return false;
    }
    r.getMetaF32(kRopeScalingFactorKey, p.factor);
    uint32_t u = 0;
    if (r.getMetaU32(kRopeOriginalContextKey, u)) p.originalContext = u;
    r.getMetaF32(kRopeLowFreqKey, p.lowFreqFactor);
    r.getMetaF32(kRopeHighFreqKey, p.highFreqFactor);
    r.getMetaF32(kRopeBetaFastKey, p.betaFast);
    r.getMetaF32(kRopeBetaSlowKey, p.betaSlow);
    r.getMetaF32(kRopeAttnFactorKey, p.attnFactor);
    if (r.getMetaU32(kRopeTruncateKey, u)) p.truncate = u != 0;
    return true;
}

}  // namespace qor::ops
