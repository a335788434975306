// Key/value cache of the decoder: per layer, the key and value vectors of every token processed
// so far, stored as 32-bit floats, half floats or 8-bit codes with scales.
//
// Int8 mode stores one key scale and one value scale per (layer, token, head), the largest
// magnitude of that head's keys or values when the token was appended, so a stored token keeps
// the value it was stored with whatever later tokens bring. Memory of an Int8 cache:
//   layers * maxTokens * heads * (2 * headDim + 8) bytes
// (codes, then a float key scale and a float value scale per token and head). The element
// size e of the other modes gives 2 * e * layers * heads * headDim * maxTokens bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qor/base/status.h"

namespace qor {

// Not the numbering of the plug-in interface's cache type (f16 0, q8_0 1, q4_0 2).
enum class KVCacheMode : uint8_t { F32 = 0, F16 = 1, Int8 = 2 };

struct KVCacheConfig {
    uint64_t layers = 0;
    uint64_t heads = 0;    // key/value heads per layer
    uint64_t headDim = 0;  // elements per head
    uint64_t maxTokens = 0;
    KVCacheMode mode = KVCacheMode::F32;
    std::vector<uint64_t> layerDims;  // optional kv dimension per layer; empty: heads * headDim

    // Storage of a cache of this geometry (layerDims not taken into account).
    size_t bytes() const;
    // 2 * element size * heads * headDim.
    size_t bytesPerTokenPerLayer() const;
};

// Zero-initialised floats from calloc, whose pages cost memory only once written: a cache of the
// full context is reserved up front but takes memory as far as it is used.
class ZeroedFloats {
  public:
    ZeroedFloats() = default;
    ~ZeroedFloats();
    ZeroedFloats(ZeroedFloats&& o) noexcept : data_(o.data_), size_(o.size_) {
        o.data_ = nullptr;
        o.size_ = 0;
    }
    ZeroedFloats& operator=(ZeroedFloats&& o) noexcept;
    ZeroedFloats(const ZeroedFloats&) = delete;
    ZeroedFloats& operator=(const ZeroedFloats&) = delete;

    // n zeros in place of the contents; false (and empty) when the memory cannot be had.
    bool assignZeros(size_t n);
    void clear() { assignZeros(0); }
    float* data() { return data_; }
    const float* data() const { return data_; }
    size_t size() const { return size_; }
    float& operator[](size_t i) { return data_[i]; }
    float operator[](size_t i) const { return data_[i]; }

  private:
    float* data_ = nullptr;
    size_t size_ = 0;
};

class KVCacheBase {
  public:
    virtual ~KVCacheBase() = default;
    virtual Status append(size_t layer, const float* k, const float* v) = 0;
    virtual void reset() = 0;
    virtual size_t length() const = 0;
    virtual size_t kvDim(size_t layer) const = 0;
    virtual size_t memoryBytes() const = 0;
    virtual Status dequantLayer(size_t layer, float* k, float* v) const = 0;
    virtual const float* keyPtr(size_t layer) const = 0;
    virtual const float* valuePtr(size_t layer) const = 0;
};

// Calling order per token: append(0) opens the token's slot (length + 1), append(l) for the
// other layers fills that slot; each layer is read back with dequantLayer after its append.
class KVCache : public KVCacheBase {
  public:
    Status init(const KVCacheConfig& cfg);

    Status append(size_t layer, const float* k, const float* v) override;
    // The keys and values of `count` consecutive tokens at once (kvDim(layer) floats each, token
    // after token), as `count` calls of append would store them: layer 0 opens their slots
    // (length + count), the other layers fill the last `count` slots. A batch that does not fit,
    // or a later layer's batch longer than the cache, fails and writes nothing.
    Status appendTokens(size_t layer, size_t count, const float* k, const float* v);
    // length * kvDim(layer) floats into each output, token after token.
    Status dequantLayer(size_t layer, float* k, float* v) const override;
    // The last min(length, window) tokens of the layer, oldest first.
    Status getWindow(size_t layer, size_t window, float* k, float* v) const;

    void reset() override { length_ = 0; }
    void clear() { length_ = 0; }
    size_t length() const override { return length_; }
    size_t kvDim(size_t layer) const override {
        return cfg_.layerDims.empty() ? size_t(cfg_.heads * cfg_.headDim)
                                      : size_t(cfg_.layerDims[layer]);
    }
    size_t memoryBytes() const override { return initialized_ ? cfg_.bytes() : 0; }
    size_t bytesPerToken() const;
    const KVCacheConfig& config() const { return cfg_; }

    // Raw storage of an initialised cache (layer index not checked): the first element of the
    // layer's region in the matching mode, null in the others.
    const float* keyPtr(size_t layer) const override;
    const float* valuePtr(size_t layer) const override;
    const int8_t* keyQuantPtr(size_t layer) const;
    const int8_t* valueQuantPtr(size_t layer) const;
    // Int8 mode: the layer's maxTokens * heads key (value) scales, token after token.
    const float* keyScales(size_t layer) const;
    const float* valueScales(size_t layer) const;

  private:
    void decode(size_t layer, size_t first, size_t count, float* k, float* v) const;
    void store(size_t layer, size_t slot, const float* k, const float* v);

    KVCacheConfig cfg_;
    std::vector<size_t> offsets_;  // element offset of every layer's region
    size_t length_ = 0;
    bool initialized_ = false;
    ZeroedFloats keysF32_, valuesF32_;
    std::vector<uint16_t> keysF16_, valuesF16_;
    std::vector<int8_t> keysI8_, valuesI8_;
    std::vector<float> keyScales_, valueScales_;
};

// Several caches of one geometry handed out and taken back.
class KVCachePool {
  public:
    Status init(const KVCacheConfig& cfg, size_t count);
    KVCache* acquire();  // a free cache with length 0, or null
    void release(KVCache* cache);
    size_t memoryBytes() const { return cfg_.bytes() * caches_.size(); }
    size_t inUse() const { return inUse_; }

  private:
    KVCacheConfig cfg_;
    std::vector<KVCache> caches_;
    std::vector<uint8_t> used_;
    size_t inUse_ = 0;
};

}  // namespace qor
