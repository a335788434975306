// The CPU execution plug-in through its exports and table, as the host loads it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exec_checks.h"

// Huge requests must come back as a failed allocation, also under the address sanitizer.
extern "C" const char* __asan_default_options() {
    // The sanitizer's runtime calls this hook as it starts. Without the option it would end the
    // process at the SIZE_MAX requests further down instead of returning null to the plug-in.
    return "allocator_may_return_null=1";
}

namespace {

using qel::exectest::ExecLibrary;

// Gives each test its own opened library and one instance e on device 0. The table d belongs to
// the library, which lib closes when the fixture is destroyed, after TearDown, so neither d nor e
// may be used beyond that. Buffers are the test's own to free.
class CpuExec : public ::testing::Test {
  protected:
    ExecLibrary lib{QEL_PLUGIN_DIR "/libqel_execution_cpu.so"};
    const QELExecutionDescriptor* d = nullptr;
    QELExecOpaque* e = nullptr;

    void SetUp() override {
        // A failed ASSERT ends SetUp and skips the test body, but TearDown still runs.
        ASSERT_NE(lib.handle, nullptr) << dlerror();
        ASSERT_NE(lib.exec, nullptr);
        d = lib.exec;
        QELExecCreateInfo info{sizeof(QELExecCreateInfo), "cpu", 0};
        ASSERT_EQ(d->create(&info, &e, nullptr, 0), QEL_OK);
    }
    void TearDown() override {
        // d is still null when SetUp stopped before reaching the table. A null e, left by a failed
        // create, is fine because destroy accepts null.
        if (d) d->destroy(e);
    }
    QELBufferOpaque* alloc(size_t n) {
        QELBufferOpaque* b = nullptr;
        char err[64] = {};
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        // After a failure the result may be null, so callers check it before relying on it.
        EXPECT_EQ(d->alloc(e, n, &b, err, sizeof err), QEL_OK) << err;
        return b;
    }
};

TEST_F(CpuExec, Exports) {
    EXPECT_EQ(lib.plugin->abi_version, 1u);
    EXPECT_EQ(lib.plugin->plugin_version, 1u);
    EXPECT_STREQ(lib.plugin->name, "execution_cpu");
    EXPECT_STREQ(lib.plugin->description, "Real CPU execution plugin (S22-2)");
    EXPECT_EQ(lib.plugin->commands, nullptr);
    EXPECT_EQ(lib.plugin->command_count, 0u);
    EXPECT_EQ(lib.count, 1u);
    auto get = reinterpret_cast<const QELExecutionDescriptor* (*)(uint32_t*)>(
        dlsym(lib.handle, "qel_plugin_executions"));
    // The count pointer is optional, and asking again yields the same table that ExecLibrary got
    // with a count.
    EXPECT_EQ(get(nullptr), d);
    // dlsym gives null for a name that neither the library nor its dependencies export, so this
    // plug-in offers executions and nothing else.
    EXPECT_EQ(dlsym(lib.handle, "qel_plugin_capabilities"), nullptr);
    EXPECT_EQ(dlsym(lib.handle, "qel_plugin_backends"), nullptr);

    EXPECT_EQ(d->abi_version, 1u);
    EXPECT_EQ(d->struct_size, 96u);
    EXPECT_STREQ(d->id, "cpu-exec");
    EXPECT_STREQ(d->name, "CPU execution (host memory)");
    EXPECT_EQ(d->capabilities, 2u);
    EXPECT_EQ(d->probe(nullptr), QEL_OK);
    EXPECT_EQ(d->sync(e), QEL_OK);
}

TEST_F(CpuExec, Create) {
    // The structure size is a minimum: 23 is refused, 24 is enough and 64 is accepted too. A null
    // back end is taken as "cpu", while a given name must match exactly, so "cpu " with its
    // trailing space fails. A size that is too small is refused without any text.
    struct Case {
        uint32_t structSize;
        const char* backend;
        uint32_t device;
        int want;
        const char* text;  // nullptr: the error buffer is left alone
    } cases[] = {
        {16, "cpu", 0, QEL_INVALID_ARGUMENT, nullptr},
        {23, nullptr, 0, QEL_INVALID_ARGUMENT, nullptr},
        {24, nullptr, 0, QEL_OK, nullptr},
        {24, "cpu", 0, QEL_OK, nullptr},
        {64, "cpu", 0, QEL_OK, nullptr},
        {24, "cpu", 1, QEL_ERROR, "cpu-exec: only device 0 (host CPU) exists"},
        {24, nullptr, 7, QEL_ERROR, "cpu-exec: only device 0 (host CPU) exists"},
        {24, "vulkan", 0, QEL_ERROR, "cpu-exec: backend must be 'cpu'"},
        {24, "", 0, QEL_ERROR, "cpu-exec: backend must be 'cpu'"},
        {24, "cpu ", 0, QEL_ERROR, "cpu-exec: backend must be 'cpu'"},
    };
    for (const Case& c : cases) {
        QELExecCreateInfo info{c.structSize, c.backend, c.device};
        QELExecOpaque* x = nullptr;
        // Filled beforehand, so that a buffer left alone can be told from one that was written;
        // success must leave it alone as well.
        char err[128] = "untouched";
        EXPECT_EQ(d->create(&info, &x, err, sizeof err), c.want)
            << c.structSize << " " << (c.backend ? c.backend : "(null)") << " " << c.device;
        EXPECT_STREQ(err, c.text ? c.text : "untouched");
        // An instance comes back exactly when create succeeds, which lets the destroy below run
        // for refused cases too.
        EXPECT_EQ(x != nullptr, c.want == QEL_OK);
        d->destroy(x);
    }
    QELExecCreateInfo info{24, nullptr, 0};
    QELExecOpaque* x = nullptr;
    EXPECT_EQ(d->create(nullptr, &x, nullptr, 0), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->create(&info, nullptr, nullptr, 0), QEL_INVALID_ARGUMENT);
    d->destroy(nullptr);
}

TEST_F(CpuExec, ErrorTextIsCutToTheBuffer) {
    QELExecCreateInfo info{24, nullptr, 1};
    QELExecOpaque* x = nullptr;
    char err[16];
    std::memset(err, 'x', sizeof err);
    // Ten bytes hold the nine characters of "cpu-exec:" and the terminator, so err[10] is the
    // first byte that must keep its 'x'.
    EXPECT_EQ(d->create(&info, &x, err, 10), QEL_ERROR);
    EXPECT_STREQ(err, "cpu-exec:");
    EXPECT_EQ(err[10], 'x');
    std::memset(err, 'x', sizeof err);
    // With size 0 not even a terminator may be written.
    EXPECT_EQ(d->create(&info, &x, err, 0), QEL_ERROR);
    EXPECT_EQ(err[0], 'x');
    // A null buffer is skipped whatever size is claimed for it, and the error code still comes
    // back.
    EXPECT_EQ(d->create(&info, &x, nullptr, 64), QEL_ERROR);
    EXPECT_EQ(x, nullptr);
}

TEST_F(CpuExec, AllocAndFree) {
    QELBufferOpaque* b = nullptr;
    EXPECT_EQ(d->alloc(nullptr, 16, &b, nullptr, 0), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->alloc(e, 16, nullptr, nullptr, 0), QEL_INVALID_ARGUMENT);

    // The buffer record is {data, size}; its memory starts on a 64-byte boundary.
    for (size_t n : {size_t(1), size_t(3), size_t(100), size_t(4096), size_t(1) << 20}) {
        QELBufferOpaque* x = alloc(n);
        ASSERT_NE(x, nullptr);
        // Reads the record's first word as the data address, so this breaks if the plug-in
        // reorders its record.
        const uintptr_t data = *reinterpret_cast<const uintptr_t*>(x);
        EXPECT_EQ(data % 64, 0u) << n;
        d->free(e, x);
    }

    // A buffer outlives nothing: freed without its instance it is still released.
    QELBufferOpaque* orphan = alloc(32);
    d->free(nullptr, orphan);
    d->free(e, nullptr);
    d->free(nullptr, nullptr);
}

TEST_F(CpuExec, AllocationFailureIsReported) {
    // Sizes near the top of the range included: rounded up to the alignment they would wrap
    // around to a block of a few bytes.
    for (size_t n : {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 62, SIZE_MAX - 63, SIZE_MAX / 2}) {
        // With 64-byte alignment, rounding up adds 63: SIZE_MAX - 62 is the smallest size for
        // which that wraps to 0, while SIZE_MAX - 63 is already a multiple of 64 and is simply too
        // large to get.
        QELBufferOpaque* b = nullptr;
        char err[64] = {};
        EXPECT_EQ(d->alloc(e, n, &b, err, sizeof err), QEL_ERROR) << n;
        EXPECT_STREQ(err, "cpu-exec: allocation failed");
        EXPECT_EQ(b, nullptr);
        // Reached with a buffer only if a request wrongly succeeded; it keeps that failure from
        // leaking as well.
        if (b) d->free(e, b);
    }
    // The instance goes on working.
    QELBufferOpaque* ok = alloc(8);
    EXPECT_NE(ok, nullptr);
    d->free(e, ok);
}

TEST_F(CpuExec, ZeroByteBuffer) {
    // An empty buffer is still a real one: alloc succeeds with a non-null handle that has to be
    // freed.
    QELBufferOpaque* b = alloc(0);
    ASSERT_NE(b, nullptr);
    uint8_t byte = 5;
    EXPECT_EQ(d->upload(e, b, &byte, 1, 0), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->download(e, b, &byte, 1, 0), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->upload(e, b, nullptr, 0, 0), QEL_OK);
    // The offset is checked even when no bytes are copied: offset 0 is the end of this buffer and
    // allowed, offset 1 lies past it.
    EXPECT_EQ(d->upload(e, b, &byte, 0, 1), QEL_INVALID_ARGUMENT);
    d->free(e, b);
}

TEST_F(CpuExec, Ranges) {
    QELBufferOpaque* b = alloc(100);
    ASSERT_NE(b, nullptr);
    // The size must be divisible by 4 for the range cases; 100 gives quarters of 25, such as 25
    // bytes at offset 75, which just fit. The buffer also has to hold at least one byte, so that
    // the null checks fail for the pointer and not for the range.
    qel::exectest::checkRanges(d, e, b, 100);
    qel::exectest::checkNullPointers(d, e, b);
    std::vector<uint8_t> forty(40, 0xA5), fortyOne(41, 0xA5);
    // 60 + 40 is exactly 100 and fits; one byte more ends at 101 and is refused.
    EXPECT_EQ(d->upload(e, b, forty.data(), 40, 60), QEL_OK);
    EXPECT_EQ(d->upload(e, b, fortyOne.data(), 41, 60), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->upload(e, b, nullptr, 0, 101), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->upload(e, b, nullptr, 0, 100), QEL_OK);
    d->free(e, b);
}

TEST_F(CpuExec, RoundTripAtOffsets) {
    // 12305 bytes, a multiple of neither 4096 nor 64, so the last block is a partial one.
    const size_t n = 3 * 4096 + 17;
    QELBufferOpaque* b = alloc(n);
    ASSERT_NE(b, nullptr);
    const std::vector<uint8_t> whole = qel::exectest::pattern(n, 1);
    ASSERT_EQ(d->upload(e, b, whole.data(), n, 0), QEL_OK);
    // The seeds keep the two patterns apart: at offset 4097 the whole has 148 where the piece
    // starts with 200, so a lost second upload shows.
    const std::vector<uint8_t> piece = qel::exectest::pattern(1000, 200);
    ASSERT_EQ(d->upload(e, b, piece.data(), piece.size(), 4097), QEL_OK);
    // The expected content is built on the host: the piece replaces bytes 4097 to 5096 and
    // everything around it must survive.
    std::vector<uint8_t> want = whole;
    std::copy(piece.begin(), piece.end(), want.begin() + 4097);
    std::vector<uint8_t> got(n);
    ASSERT_EQ(d->download(e, b, got.data(), n, 0), QEL_OK);
    EXPECT_EQ(got, want);
    std::vector<uint8_t> part(1000);
    ASSERT_EQ(d->download(e, b, part.data(), part.size(), 4097), QEL_OK);
    EXPECT_EQ(part, piece);
    // The instance is not consulted by copies.
    EXPECT_EQ(d->download(nullptr, b, part.data(), 10, n - 10), QEL_OK);
    // The ten bytes from n - 10 are the buffer's tail, which the piece did not touch.
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 10, want.end() - 10));
    d->free(e, b);
}

}  // namespace
