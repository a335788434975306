// Key/value cache: configuration errors, the append order and capacity, the three storage
// modes (Int8 keys keep the value they were stored with), windows, memory figures and the pool.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "qor/kernels/kv_cache.h"

using namespace qor;

namespace {

// Drives a KVCache through init, append, read-back and reset, then a KVCachePool through acquire
// and release, against hand-worked values. Configs come from geometry, whose defaults are small
// enough to fill in two appends, and each refusal goes through expectFail. Layer 0 opens a token
// and advances the length; a later layer only fills tokens already opened, so the tests append in
// layer order. Reading back through dequantLayer lets one comparison serve all three storage
// modes.
KVCacheConfig geometry(KVCacheMode mode, uint64_t layers = 2, uint64_t heads = 1, uint64_t dim = 2,
                       uint64_t tokens = 2) {
    KVCacheConfig c;
    c.layers = layers, c.heads = heads, c.headDim = dim, c.maxTokens = tokens, c.mode = mode;
    return c;
}

// Compares the message text exactly, so rewording an error in the cache or the pool fails these
// tests.
void expectFail(const Status& s, const char* message) {
    EXPECT_EQ(StatusCode::InvalidFormat, s.code());
    EXPECT_STREQ(message, s.message());
}

TEST(KVCache, ConfigErrors) {
    KVCache c;
    KVCacheConfig cfg = geometry(KVCacheMode::F32);
    cfg.maxTokens = 0;
    expectFail(c.init(cfg), "KVCache: empty config");
    cfg = geometry(KVCacheMode::F32);
    // Three entries for two layers.
    cfg.layerDims = {2, 2, 2};
    expectFail(c.init(cfg), "KVCache: per-layer dims mismatch");
    // A failed re-init leaves no stale buffers behind: the cache is unusable until a good init.
    ASSERT_TRUE(c.init(geometry(KVCacheMode::F32)).ok());
    // cfg still holds the three-entry list, so this init fails after a good one; the append and
    // the zero memory figure below show that the earlier buffers are gone.
    expectFail(c.init(cfg), "KVCache: per-layer dims mismatch");
    const float x[2] = {1, 2};
    expectFail(c.append(0, x, x), "KVCache: not initialized");
    EXPECT_EQ(0u, c.memoryBytes());
    cfg = geometry(KVCacheMode(3));
    expectFail(c.init(cfg), "KVCache: unknown mode");
    cfg = geometry(KVCacheMode::Int8);
    // The count is right this time, but heads x headDim is 1 * 2 = 2, which layer 1's width of 4
    // breaks.
    cfg.layerDims = {2, 4};
    expectFail(c.init(cfg), "KVCache: int8 mode needs heads x headDim per layer");
}

TEST(KVCache, AppendOrderAndCapacity) {
    KVCache c;
    const float k[2] = {1, 2}, v[2] = {3, 4};
    expectFail(c.append(0, k, v), "KVCache: not initialized");
    ASSERT_TRUE(c.init(geometry(KVCacheMode::F32)).ok());
    expectFail(c.append(2, k, v), "KVCache: layer out of range");
    expectFail(c.append(0, k, nullptr), "KVCache: null k/v");
    expectFail(c.append(1, k, v), "KVCache: layer 0 must open the token first");
    for (int t = 0; t < 2; ++t) {
        ASSERT_TRUE(c.append(0, k, v).ok());
        // Key and value are swapped for layer 1, so mixing up layers or the two buffers would show
        // in the read-back.
        ASSERT_TRUE(c.append(1, v, k).ok());
    }
    EXPECT_EQ(2u, c.length());
    // Both tokens are taken, and only layer 0 can ask for a third; layer 1 may still write below.
    expectFail(c.append(0, k, v), "KVCache: capacity exceeded");
    const float k2[2] = {9, 9};
    EXPECT_TRUE(c.append(1, k2, k2).ok());  // rewrites token 1 of layer 1
    std::vector<float> ok(4), ov(4);
    ASSERT_TRUE(c.dequantLayer(1, ok.data(), ov.data()).ok());
    EXPECT_EQ((std::vector<float>{3, 4, 9, 9}), ok);
    ASSERT_TRUE(c.dequantLayer(0, ok.data(), ov.data()).ok());
    EXPECT_EQ((std::vector<float>{1, 2, 1, 2}), ok);
    EXPECT_EQ((std::vector<float>{3, 4, 3, 4}), ov);
    expectFail(c.dequantLayer(0, nullptr, ov.data()), "KVCache: null output");
    expectFail(c.dequantLayer(5, ok.data(), ov.data()), "KVCache: layer out of range");
    // Empties the cache but keeps it initialized: the next append needs no new init.
    c.reset();
    EXPECT_EQ(0u, c.length());
    EXPECT_TRUE(c.append(0, k, v).ok());
}

// Several tokens at once store what appending them one by one does, in every mode; a batch that
// does not fit, or a later layer's batch longer than the cache, writes nothing.
TEST(KVCache, AppendTokensEqualsAppendingEachToken) {
    const float k[6] = {1, -2, 0.5f, 7, -0.25f, 3}, v[6] = {4, 5, -6, 0.1f, 2, -9};
    for (KVCacheMode mode : {KVCacheMode::F32, KVCacheMode::F16, KVCacheMode::Int8}) {
        KVCache one, many;
        ASSERT_TRUE(one.init(geometry(mode, 2, 1, 2, 4)).ok());
        ASSERT_TRUE(many.init(geometry(mode, 2, 1, 2, 4)).ok());
        for (int t = 0; t < 3; ++t) {
            ASSERT_TRUE(one.append(0, k + 2 * t, v + 2 * t).ok());
            ASSERT_TRUE(one.append(1, v + 2 * t, k + 2 * t).ok());
        }
        expectFail(many.appendTokens(1, 1, k, v), "KVCache: layer 0 must open the token first");
        ASSERT_TRUE(many.appendTokens(0, 3, k, v).ok());
        // Four tokens would fit the capacity of 4, but layer 0 has opened only 3, so the order
        // error is the one reported.
        expectFail(many.appendTokens(1, 4, v, k), "KVCache: layer 0 must open the token first");
        ASSERT_TRUE(many.appendTokens(1, 3, v, k).ok());
        // 3 held + 2 new exceeds 4; the batch is refused whole instead of storing the one token
        // that fits, so the length stays 3.
        expectFail(many.appendTokens(0, 2, k, v), "KVCache: capacity exceeded");
        EXPECT_EQ(3u, many.length());
        for (size_t l = 0; l < 2; ++l) {
            std::vector<float> k1(6), v1(6), k2(6), v2(6);
            ASSERT_TRUE(one.dequantLayer(l, k1.data(), v1.data()).ok());
            ASSERT_TRUE(many.dequantLayer(l, k2.data(), v2.data()).ok());
            EXPECT_EQ(k1, k2) << "mode " << int(mode) << " layer " << l;
            EXPECT_EQ(v1, v2) << "mode " << int(mode) << " layer " << l;
        }
    }
}

TEST(KVCache, HalfMode) {
    KVCache c;
    ASSERT_TRUE(c.init(geometry(KVCacheMode::F16, 1)).ok());
    // 65520 lies halfway between 65504, the largest finite half, and 65536, and rounds to
    // infinity. 1/3 becomes (1 + 341/1024) / 4 = 0.333251953125.
    const float k[2] = {65520.0f, 1.0f / 3.0f}, v[2] = {-2.0f, 0.1f};
    ASSERT_TRUE(c.append(0, k, v).ok());
    std::vector<float> ok(2), ov(2);
    ASSERT_TRUE(c.dequantLayer(0, ok.data(), ov.data()).ok());
    EXPECT_TRUE(std::isinf(ok[0]));
    EXPECT_EQ(0.333251953125f, ok[1]);  // 0x3555
    EXPECT_EQ(-2.0f, ov[0]);
    // Half storage offers neither the float nor the int8 key pointer; reading goes through
    // dequantLayer.
    EXPECT_EQ(nullptr, c.keyPtr(0));
    EXPECT_EQ(nullptr, c.keyQuantPtr(0));
}

TEST(KVCache, Int8KeysKeepTheirStoredValue) {
    KVCache c;
    ASSERT_TRUE(c.init(geometry(KVCacheMode::Int8, 1, 2, 2, 4)).ok());
    const float k0[4] = {0.5f, -0.25f, 0.0f, 0.0f}, v0[4] = {1.0f, -1.0f, 0.0f, 0.0f};
    ASSERT_TRUE(c.append(0, k0, v0).ok());
    std::vector<float> before(4), vb(4);
    ASSERT_TRUE(c.dequantLayer(0, before.data(), vb.data()).ok());
    EXPECT_EQ(0.5f, before[0]);                  // the head's own scale: code 127
    // With a scale of 0.5 / 127, -0.25 falls at -63.5, between two codes, so it can't come back
    // exactly.
    EXPECT_NEAR(-0.25f, before[1], 0.5f / 127);  // within a step
    EXPECT_EQ(0.0f, before[2]);                  // an all-zero head: scale 1, codes 0
    EXPECT_EQ(1.0f, c.keyScales(0)[1]);
    EXPECT_EQ(1.0f, c.valueScales(0)[1]);
    // A later, larger key in the same channels does not change the stored token.
    const float k1[4] = {2.0f, 8.0f, -3.0f, 1.0f}, v1[4] = {4.0f, 4.0f, 4.0f, 4.0f};
    ASSERT_TRUE(c.append(0, k1, v1).ok());
    std::vector<float> after(8), va(8);
    ASSERT_TRUE(c.dequantLayer(0, after.data(), va.data()).ok());
    // Equality must be exact: if the scale were stretched to the new maximum of 8, a step would be
    // 8 / 127 and the old 0.5 would come back as 8 steps, about 0.504.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(before[i], after[i]) << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(vb[i], va[i]) << i;
    // 8 / 254 is half a step of head 0, whose largest key is 8; head 1, with a maximum of 3, has
    // finer steps and fits the same bound.
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(k1[i], after[4 + i], std::fabs(k1[i]) / 127 + 8.0f / 254);
    EXPECT_NE(nullptr, c.keyQuantPtr(0));
    EXPECT_EQ(nullptr, c.keyPtr(0));
}

TEST(KVCache, WindowsAndMemory) {
    KVCache c;
    EXPECT_EQ(0u, c.memoryBytes());
    EXPECT_EQ(0u, c.bytesPerToken());
    ASSERT_TRUE(c.init(geometry(KVCacheMode::F32, 1, 1, 1, 8)).ok());
    for (int t = 0; t < 5; ++t) {
        const float x = float(t);
        ASSERT_TRUE(c.append(0, &x, &x).ok());
    }
    // The -1 filler reveals writes past the tokens returned.
    std::vector<float> k(8, -1), v(8, -1);
    ASSERT_TRUE(c.getWindow(0, 0, nullptr, nullptr).ok());  // nothing to write
    ASSERT_TRUE(c.getWindow(0, 2, k.data(), v.data()).ok());
    // The last two of tokens 0 to 4, oldest first and packed at the start of the output.
    EXPECT_EQ(3.0f, k[0]);
    EXPECT_EQ(4.0f, k[1]);
    EXPECT_EQ(-1.0f, k[2]);
    // A window longer than the cache is cut to the 5 tokens held.
    ASSERT_TRUE(c.getWindow(0, 100, k.data(), v.data()).ok());
    EXPECT_EQ((std::vector<float>{0, 1, 2, 3, 4, -1, -1, -1}), k);

    struct Case {
        KVCacheMode mode;
        size_t bytes;
    };
    // 2 layers, 4 heads, headDim 8, 16 tokens. Int8: 2 * 16 * 4 * 2 * 4 scale bytes + codes.
    for (Case cs : {Case{KVCacheMode::F32, 8192}, Case{KVCacheMode::F16, 4096},
                    Case{KVCacheMode::Int8, 1024 + 2048}}) {
        // F32 takes 2 layers * 16 tokens * 32 elements * 2 for key and value * 4 bytes = 8192.
        const KVCacheConfig cfg = geometry(cs.mode, 2, 4, 8, 16);
        EXPECT_EQ(cs.bytes, cfg.bytes());
        ASSERT_TRUE(c.init(cfg).ok());
        // The same cache is initialized again for each mode, so the figure must replace the former
        // one, not add to it.
        EXPECT_EQ(cs.bytes, c.memoryBytes());
    }
    // Counts one byte per key and value code, 64 in all; the 32 scale bytes per token and layer
    // are left out.
    EXPECT_EQ(2u * 4 * 8, geometry(KVCacheMode::Int8, 2, 4, 8, 16).bytesPerTokenPerLayer());
}

TEST(KVCache, LayerDims) {
    KVCache c;
    KVCacheConfig cfg = geometry(KVCacheMode::F32, 2, 2, 2, 3);
    cfg.layerDims = {4, 6};
    ASSERT_TRUE(c.init(cfg).ok());
    EXPECT_EQ(6u, c.kvDim(1));
    // 32 bytes are a key and a value of 4 floats each; layer 1's width of 6 does not enter.
    EXPECT_EQ(2u * 4 * 4, c.bytesPerToken());
    std::vector<float> a(6, 1.5f), out(6);
    ASSERT_TRUE(c.append(0, a.data(), a.data()).ok());
    ASSERT_TRUE(c.append(1, a.data(), a.data()).ok());
    // One buffer can take both outputs because key and value were stored equal.
    ASSERT_TRUE(c.dequantLayer(1, out.data(), out.data()).ok());
    EXPECT_EQ(a, out);
    // Layers sit back to back, spaced by the capacity of 3 tokens, although only one is stored.
    EXPECT_EQ(c.keyPtr(0) + 3 * 4, c.keyPtr(1));
}

TEST(KVCachePool, AcquireAndRelease) {
    KVCachePool pool;
    expectFail(pool.init(geometry(KVCacheMode::F32), 0), "KVCachePool: empty pool");
    ASSERT_TRUE(pool.init(geometry(KVCacheMode::F32), 2).ok());
    EXPECT_EQ(2 * geometry(KVCacheMode::F32).bytes(), pool.memoryBytes());
    KVCache* a = pool.acquire();
    KVCache* b = pool.acquire();
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a, b);
    // An exhausted pool returns null and does not grow.
    EXPECT_EQ(nullptr, pool.acquire());
    const float x[2] = {1, 2};
    ASSERT_TRUE(a->append(0, x, x).ok());
    pool.release(a);
    // The second release must change nothing, or the count would drop to 0 while b is still out.
    pool.release(a);
    EXPECT_EQ(1u, pool.inUse());
    KVCache stranger;
    // A cache the pool does not own, and null, are ignored.
    pool.release(&stranger);
    pool.release(nullptr);
    EXPECT_EQ(1u, pool.inUse());
    KVCache* again = pool.acquire();
    EXPECT_EQ(a, again);
    // The token appended before the release is gone, so a new holder starts empty.
    EXPECT_EQ(0u, again->length());
    // An error from a cache's own init reaches the caller with its text unchanged.
    expectFail(pool.init(geometry(KVCacheMode::F32, 0), 1), "KVCache: empty config");
}

}  // namespace
