// What both execution plug-ins must do alike: load through their exports as the host does, and
// keep every copy inside its buffer.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/plugin_api.h"

namespace qel::exectest {

// A plug-in library opened by path and its execution table, as the host reaches them.
struct ExecLibrary {
    void* handle = nullptr;
    const QELPluginDescriptor* plugin = nullptr;
    const QELExecutionDescriptor* exec = nullptr;
    uint32_t count = 0;

    explicit ExecLibrary(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        auto init = reinterpret_cast<QELPluginInitFn>(dlsym(handle, "qel_plugin_init"));
        auto get = reinterpret_cast<const QELExecutionDescriptor* (*)(uint32_t*)>(
            dlsym(handle, "qel_plugin_executions"));
        if (init) plugin = init(nullptr);
        if (get) exec = get(&count);
    }
    ~ExecLibrary() {
        if (handle) dlclose(handle);
    }
    ExecLibrary(const ExecLibrary&) = delete;
    ExecLibrary& operator=(const ExecLibrary&) = delete;
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 131 + (i >> 8));
    return v;
}

struct RangeCase {
    size_t size;
    size_t offset;
    int want;
};

// Copies against a buffer of n bytes (n divisible by 4): inside, touching the end, one past
// it, and offset/size pairs whose sum wraps around.
inline std::vector<RangeCase> rangeCases(size_t n) {
    const size_t q = n / 4;
    return {
        {n, 0, QEL_OK},
        {n + 1, 0, QEL_INVALID_ARGUMENT},
        {q, n - q, QEL_OK},
        {q + 1, n - q, QEL_INVALID_ARGUMENT},
        {q, n - q + 1, QEL_INVALID_ARGUMENT},
        {0, n, QEL_OK},
        {1, n, QEL_INVALID_ARGUMENT},
        {0, n + 1, QEL_INVALID_ARGUMENT},
        {1, SIZE_MAX, QEL_INVALID_ARGUMENT},
        {SIZE_MAX, 1, QEL_INVALID_ARGUMENT},
        {2, SIZE_MAX - 1, QEL_INVALID_ARGUMENT},
        {SIZE_MAX - n + 2, n - 1, QEL_INVALID_ARGUMENT},
    };
}

// Runs every case as an upload and as a download on buffer b of n bytes. Accepted uploads
// write the same bytes that are already there; refused ones would change them. Afterwards the
// buffer still holds its pattern and refused downloads have left the host bytes alone.
inline void checkRanges(const QELExecutionDescriptor* d, QELExecOpaque* e, QELBufferOpaque* b,
                        size_t n) {
    const std::vector<uint8_t> base = pattern(n, 7);
    ASSERT_EQ(d->upload(e, b, base.data(), n, 0), QEL_OK);
    const std::vector<uint8_t> junk = pattern(2 * n + 2, 99);
    for (const RangeCase& c : rangeCases(n)) {
        const bool ok = c.want == QEL_OK;
        // Accepted cases copy from the matching place of the pattern; refused ones offer bytes
        // that differ from it, so that a copy that should not happen shows.
        const uint8_t* src = ok ? base.data() + c.offset : junk.data();
        EXPECT_EQ(d->upload(e, b, src, c.size, c.offset), c.want)
            << "upload size " << c.size << " offset " << c.offset;
        std::vector<uint8_t> dst(2 * n + 2, 0xEE);
        EXPECT_EQ(d->download(e, b, dst.data(), c.size, c.offset), c.want)
            << "download size " << c.size << " offset " << c.offset;
        if (ok) {
            EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + c.size, base.begin() + c.offset));
        } else {
            EXPECT_EQ(dst, std::vector<uint8_t>(2 * n + 2, 0xEE));
        }
    }
    std::vector<uint8_t> back(n);
    ASSERT_EQ(d->download(e, b, back.data(), n, 0), QEL_OK);
    EXPECT_EQ(back, base);
}

// Null host pointers: refused with bytes to copy, accepted (and nothing copied) without.
inline void checkNullPointers(const QELExecutionDescriptor* d, QELExecOpaque* e,
                              QELBufferOpaque* b) {
    EXPECT_EQ(d->upload(e, b, nullptr, 1, 0), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->download(e, b, nullptr, 1, 0), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->upload(e, b, nullptr, 0, 0), QEL_OK);
    EXPECT_EQ(d->download(e, b, nullptr, 0, 0), QEL_OK);
    uint8_t byte = 1;
    EXPECT_EQ(d->upload(e, nullptr, &byte, 1, 0), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->download(e, nullptr, &byte, 1, 0), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->upload(e, nullptr, nullptr, 0, 0), QEL_INVALID_ARGUMENT);
}

}  // namespace qel::exectest
