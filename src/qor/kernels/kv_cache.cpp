// Key/value cache and cache pool.
#include "qor/kernels/kv_cache.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "qor/kernels/quant/quant.h"

namespace qor {
namespace {

// Stores attention keys and values for a run of tokens and keeps a fixed pool of such caches. init
// sizes one pair of buffers for the chosen mode and records where each layer begins. Appends go
// through store, which copies, converts to half floats or quantises per head, and the readers go
// through decode, which reverses that. All layers share one token count that only layer 0
// advances, so layer 0 has to be written before the others for each token or batch. The pool lends
// out caches by pointer and takes them back by address.
size_t elementSize(KVCacheMode mode) {
    switch (mode) {
        case KVCacheMode::F16:
            return 2;
        case KVCacheMode::Int8:
            return 1;
        default:
            return 4;
    }
}

Status fail(const char* message) {
    return Status(StatusCode::InvalidFormat, message);
}

// Code of x in units of scale / 127, rounded half away from zero and clamped to +-127.
inline int8_t encodeInt8(float x, float scale) {
    // With scale 2, x = 0.5 gives 31.75 and so code 32, which decode turns back into 32 * 2 / 127,
    // about 0.504.
    const float r = std::round(x / scale * 127.0f);
    if (!(r >= -127.0f)) return r < -127.0f ? int8_t(-127) : int8_t(0);  // NaN gives 0
    return r > 127.0f ? int8_t(127) : int8_t(r);
}

// Largest magnitude of n values (0 when all are 0), used as the scale of one head.
inline float headScale(const float* x, size_t n) {
    float s = 0.0f;
    // fmax ignores a NaN operand, so a NaN among the values does not become the scale.
    for (size_t i = 0; i < n; ++i) s = std::fmax(s, std::fabs(x[i]));
    // An all-zero or infinite head gets scale 1, so encodeInt8 never divides by zero.
    return s > 0.0f && std::isfinite(s) ? s : 1.0f;
}

// a * b, or false when the product does not fit a size_t.
inline bool mulFits(size_t a, size_t b, size_t& out) {
    // Tested by division because the product itself could wrap. The factors are taken by value, so
    // out may be the same variable as one of them.
    if (b != 0 && a > std::numeric_limits<size_t>::max() / b) return false;
    out = a * b;
    return true;
}

}  // namespace

ZeroedFloats::~ZeroedFloats() {
    std::free(data_);
}

// The source is emptied after its pointer is taken, otherwise both destructors would free one
// block. The self check keeps a self-move from freeing the data it is about to keep.
ZeroedFloats& ZeroedFloats::operator=(ZeroedFloats&& o) noexcept {
    if (this != &o) {
        std::free(data_);
        data_ = o.data_;
        size_ = o.size_;
        o.data_ = nullptr;
        o.size_ = 0;
    }
    return *this;
}

// The old block is freed before the new one is requested, so a failure leaves the object empty,
// not with its former contents. Zero elements succeed without an allocation.
bool ZeroedFloats::assignZeros(size_t n) {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    if (n == 0) return true;
    // calloc takes large blocks straight from the system as zero pages, untouched until written.
    data_ = static_cast<float*>(std::calloc(n, sizeof(float)));
    if (!data_) return false;
    size_ = n;
    return true;
}

size_t KVCacheConfig::bytes() const {
    const size_t cells = size_t(layers * heads * maxTokens);
    // Int8 adds a float scale per head and token for keys and again for values. With 2 layers, 4
    // heads, 8 tokens and headDim 16 there are 64 cells: 2048 bytes of codes plus 512 of scales.
    if (mode == KVCacheMode::Int8) return 2 * cells * size_t(headDim) + 2 * cells * sizeof(float);
    return 2 * elementSize(mode) * cells * size_t(headDim);
}

size_t KVCacheConfig::bytesPerTokenPerLayer() const {
    return 2 * elementSize(mode) * size_t(heads * headDim);
}

size_t KVCache::bytesPerToken() const {
    if (!initialized_) return 0;
    const size_t e = elementSize(cfg_.mode);
    if (!cfg_.layerDims.empty()) return 2 * e * size_t(cfg_.layerDims[0]);
    return 2 * e * size_t(cfg_.heads * cfg_.headDim);
}

// Checks the configuration, lays the layers end to end, then allocates. initialized_ turns true
// only as the last step, so each early return leaves append and the readers refusing work.
Status KVCache::init(const KVCacheConfig& cfg) {
    // Whatever happens below, the previous contents are gone: a failed init leaves the cache
    // unusable rather than holding buffers that do not match its configuration.
    initialized_ = false;
    length_ = 0;
    if (cfg.layers == 0 || cfg.heads == 0 || cfg.headDim == 0 || cfg.maxTokens == 0) {
        return fail("KVCache: empty config");
    }
    cfg_ = cfg;
    if (!cfg_.layerDims.empty() && cfg_.layerDims.size() != cfg_.layers) {
        return fail("KVCache: per-layer dims mismatch");
    }
    if (cfg_.mode != KVCacheMode::F32 && cfg_.mode != KVCacheMode::F16 &&
        cfg_.mode != KVCacheMode::Int8) {
        return fail("KVCache: unknown mode");
    }
    const size_t perHead = size_t(cfg_.heads * cfg_.headDim);
    // Int8 stores one scale per head of headDim values, so a layer of another width would not
    // match its scales.
    if (cfg_.mode == KVCacheMode::Int8) {
        for (uint64_t d : cfg_.layerDims) {
            if (d != perHead) return fail("KVCache: int8 mode needs heads x headDim per layer");
        }
    }
    size_t total = 0, cells = 0;
    offsets_.assign(size_t(cfg_.layers), 0);
    for (size_t l = 0; l < cfg_.layers; ++l) {
        size_t layerElems = 0;
        // Offsets count elements, not bytes. With maxTokens 4 and layer widths 8 and 16, the
        // offsets are 0 and 32 and the total is 96.
        offsets_[l] = total;
        // An unsigned sum that wraps comes out smaller than total, which is how overflow of the
        // addition is detected.
        if (!mulFits(size_t(cfg_.maxTokens), kvDim(l), layerElems) || total + layerElems < total) {
            return fail("KVCache: out of memory");
        }
        total += layerElems;
    }
    if (!mulFits(size_t(cfg_.layers), size_t(cfg_.maxTokens), cells) ||
        !mulFits(cells, size_t(cfg_.heads), cells)) {
        return fail("KVCache: out of memory");
    }
    try {
        // Buffers left from an earlier init in another mode are emptied, since only the current
        // mode's set is filled below.
        keysF32_.clear(), valuesF32_.clear(), keysF16_.clear(), valuesF16_.clear();
        keysI8_.clear(), valuesI8_.clear(), keyScales_.clear(), valueScales_.clear();
        switch (cfg_.mode) {
            case KVCacheMode::F32:
                if (!keysF32_.assignZeros(total) || !valuesF32_.assignZeros(total))
                    return fail("KVCache: out of memory");
                break;
            case KVCacheMode::F16:
                keysF16_.assign(total, 0);
                valuesF16_.assign(total, 0);
                break;
            case KVCacheMode::Int8:
                keysI8_.assign(total, 0);
                valuesI8_.assign(total, 0);
                // Positions not yet written hold code 0 with scale 1 and so decode to 0.
                keyScales_.assign(cells, 1.0f);
                valueScales_.assign(cells, 1.0f);
                break;
        }
    } catch (const std::bad_alloc&) {
        // assignZeros reports failure by its result, the other buffers by exception; both end as
        // the same Status.
        return fail("KVCache: out of memory");
    } catch (const std::length_error&) {
        return fail("KVCache: out of memory");
    }
    initialized_ = true;
    return Status::success();
}

// Layer 0 opens a new token and the other layers fill in that same token. At length 5, layer 0
// writes position 5 and raises the length to 6, then layer 1 writes position 6 - 1 = 5.
Status KVCache::append(size_t layer, const float* k, const float* v) {
    if (!initialized_) return fail("KVCache: not initialized");
    if (layer >= cfg_.layers) return fail("KVCache: layer out of range");
    if (!k || !v) return fail("KVCache: null k/v");
    // A full cache refuses only layer 0, because the later layers must still complete the last
    // token.
    if (length_ > cfg_.maxTokens || (length_ == cfg_.maxTokens && layer == 0)) {
        return fail("KVCache: capacity exceeded");
    }
    if (layer > 0 && length_ == 0) return fail("KVCache: layer 0 must open the token first");
    store(layer, layer == 0 ? length_ : length_ - 1, k, v);
    if (layer == 0) ++length_;
    return Status::success();
}

// Batch form of append; k and v hold count consecutive rows. Each layer must pass the same count
// as layer 0 did: from length 10 with count 4, layer 0 fills 10 to 13, and layer 1 finds its start
// as 14 - 4 = 10.
Status KVCache::appendTokens(size_t layer, size_t count, const float* k, const float* v) {
    if (!initialized_) return fail("KVCache: not initialized");
    if (layer >= cfg_.layers) return fail("KVCache: layer out of range");
    if (count == 0) return Status::success();
    if (!k || !v) return fail("KVCache: null k/v");
    // The first test also protects the subtraction in the second from wrapping below zero.
    if (length_ > cfg_.maxTokens || (layer == 0 && count > cfg_.maxTokens - length_)) {
        return fail("KVCache: capacity exceeded");
    }
    if (layer > 0 && length_ < count) return fail("KVCache: layer 0 must open the token first");
    const size_t first = layer == 0 ? length_ : length_ - count, D = kvDim(layer);
    for (size_t t = 0; t < count; ++t) store(layer, first + t, k + t * D, v + t * D);
    if (layer == 0) length_ += count;
    return Status::success();
}

// Writes one token at position p without checks; the append methods have already validated layer,
// position and pointers.
void KVCache::store(size_t layer, size_t p, const float* k, const float* v) {
    const size_t D = kvDim(layer);
    const size_t base = offsets_[layer] + p * D;
    switch (cfg_.mode) {
        case KVCacheMode::F32:
            std::memcpy(&keysF32_[base], k, D * sizeof(float));
            std::memcpy(&valuesF32_[base], v, D * sizeof(float));
            break;
        case KVCacheMode::F16:
            for (size_t i = 0; i < D; ++i) {
                keysF16_[base + i] = quant::f32ToF16(k[i]);
                valuesF16_[base + i] = quant::f32ToF16(v[i]);
            }
            break;
        case KVCacheMode::Int8: {
            const size_t heads = size_t(cfg_.heads), hd = size_t(cfg_.headDim);
            // Scales are ordered by layer, token, head. With maxTokens 8 and 4 heads, token 2 of
            // layer 1 starts at (8 + 2) * 4 = 40.
            const size_t cell = (layer * size_t(cfg_.maxTokens) + p) * heads;
            for (size_t h = 0; h < heads; ++h) {
                // Keys and values are scaled separately for each head, so one large head does not
                // cost the others precision.
                const float ks = headScale(k + h * hd, hd), vs = headScale(v + h * hd, hd);
                keyScales_[cell + h] = ks;
                valueScales_[cell + h] = vs;
                for (size_t i = h * hd; i < (h + 1) * hd; ++i) {
                    keysI8_[base + i] = encodeInt8(k[i], ks);
                    valuesI8_[base + i] = encodeInt8(v[i], vs);
                }
            }
            break;
        }
    }
}

// Inverse of store for a run of tokens; token first lands at the start of k and v. Callers
// guarantee that the run lies within the stored tokens.
void KVCache::decode(size_t layer, size_t first, size_t count, float* k, float* v) const {
    const size_t D = kvDim(layer);
    const size_t base = offsets_[layer] + first * D;
    const size_t n = count * D;
    switch (cfg_.mode) {
        case KVCacheMode::F32:
            // memcpy requires valid pointers even for zero bytes, so an empty run skips it.
            if (n) std::memcpy(k, keysF32_.data() + base, n * sizeof(float));
            if (n) std::memcpy(v, valuesF32_.data() + base, n * sizeof(float));
            break;
        case KVCacheMode::F16:
            for (size_t i = 0; i < n; ++i) {
                k[i] = quant::f16ToF32(keysF16_[base + i]);
                v[i] = quant::f16ToF32(valuesF16_[base + i]);
            }
            break;
        case KVCacheMode::Int8: {
            const size_t heads = size_t(cfg_.heads), hd = size_t(cfg_.headDim);
            for (size_t t = 0; t < count; ++t) {
                const size_t cell = (layer * size_t(cfg_.maxTokens) + first + t) * heads;
                for (size_t h = 0; h < heads; ++h) {
                    const float ks = keyScales_[cell + h], vs = valueScales_[cell + h];
                    for (size_t i = 0; i < hd; ++i) {
                        const size_t o = t * D + h * hd + i;
                        k[o] = float(keysI8_[base + o]) * ks / 127.0f;
                        v[o] = float(valuesI8_[base + o]) * vs / 127.0f;
                    }
                }
            }
            break;
        }
    }
}

// k and v must have room for the current length times the layer width.
Status KVCache::dequantLayer(size_t layer, float* k, float* v) const {
    if (!initialized_) return fail("KVCache: not initialized");
    if (layer >= cfg_.layers) return fail("KVCache: layer out of range");
    if (!k || !v) return fail("KVCache: null output");
    decode(layer, 0, length_, k, v);
    return Status::success();
}

// Returns the newest tokens, oldest first. With length 10 and window 4 these are tokens 6 to 9; a
// window beyond the length yields all stored tokens.
Status KVCache::getWindow(size_t layer, size_t window, float* k, float* v) const {
    if (!initialized_) return fail("KVCache: not initialized");
    if (layer >= cfg_.layers) return fail("KVCache: layer out of range");
    const size_t count = window < length_ ? window : length_;
    // Tested before the pointers, so null outputs are accepted when there is nothing to copy.
    if (count == 0) return Status::success();
    if (!k || !v) return fail("KVCache: null output");
    decode(layer, length_ - count, count, k, v);
    return Status::success();
}

// Direct view of the layer's first token, given only in F32 mode, where the stored values need no
// decoding. layer indexes offsets_ unchecked, so it must be in range.
const float* KVCache::keyPtr(size_t layer) const {
    return cfg_.mode == KVCacheMode::F32 && initialized_ ? keysF32_.data() + offsets_[layer]
                                                         : nullptr;
}
const float* KVCache::valuePtr(size_t layer) const {
    return cfg_.mode == KVCacheMode::F32 && initialized_ ? valuesF32_.data() + offsets_[layer]
                                                         : nullptr;
}
// The codes mean nothing without keyScales: a value is code * scale / 127.
const int8_t* KVCache::keyQuantPtr(size_t layer) const {
    return cfg_.mode == KVCacheMode::Int8 && initialized_ ? keysI8_.data() + offsets_[layer]
                                                          : nullptr;
}
const int8_t* KVCache::valueQuantPtr(size_t layer) const {
    return cfg_.mode == KVCacheMode::Int8 && initialized_ ? valuesI8_.data() + offsets_[layer]
                                                          : nullptr;
}
const float* KVCache::keyScales(size_t layer) const {
    if (cfg_.mode != KVCacheMode::Int8 || !initialized_) return nullptr;
    // Within the returned array, the scale of token t and head h is at t * heads + h.
    return keyScales_.data() + layer * size_t(cfg_.maxTokens * cfg_.heads);
}
const float* KVCache::valueScales(size_t layer) const {
    if (cfg_.mode != KVCacheMode::Int8 || !initialized_) return nullptr;
    return valueScales_.data() + layer * size_t(cfg_.maxTokens * cfg_.heads);
}

// Pointers handed out before a new init become invalid, because the old caches are destroyed.
// used_ runs parallel to caches_, one flag per cache.
Status KVCachePool::init(const KVCacheConfig& cfg, size_t count) {
    if (count == 0) return fail("KVCachePool: empty pool");
    cfg_ = cfg;
    caches_.clear();
    used_.assign(count, 0);
    inUse_ = 0;
    caches_.resize(count);
    for (KVCache& c : caches_) {
        Status s = c.init(cfg);
        if (!s.ok()) return s;
    }
    return Status::success();
}

// Lends the free cache with the lowest index, or returns null when all are lent. The pool keeps
// ownership, so the caller hands the pointer back through release and does not delete it.
KVCache* KVCachePool::acquire() {
    for (size_t i = 0; i < caches_.size(); ++i) {
        if (used_[i]) continue;
        used_[i] = 1;
        ++inUse_;
        caches_[i].clear();
        return &caches_[i];
    }
    return nullptr;
}

void KVCachePool::release(KVCache* cache) {
    // Only addresses are compared, so an unknown pointer is never dereferenced. The used_ test
    // makes a second release harmless to the inUse_ count.
    size_t i = 0;
    while (i < caches_.size() && &caches_[i] != cache) ++i;
    if (i == caches_.size() || !used_[i]) return;  // null, not ours, or not in use
    used_[i] = 0;
    --inUse_;
    caches_[i].clear();
}

}  // namespace qor
