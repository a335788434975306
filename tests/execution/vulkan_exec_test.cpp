// The Vulkan execution plug-in through its exports and table on one software device.
#include <cstring>
#include <random>
#include <vector>

#include "vulkan_exec.h"

namespace {

using qel::exectest::pattern;

// Fixture that opens one instance on device 0 before a test and destroys it afterwards. Tests
// reach the plug-in through the table d of the base class and pass e as the instance; buffers they
// allocate are theirs to free before the test ends.
class VulkanExecOneDevice : public qel::exectest::VulkanExec {
  protected:
    QELExecOpaque* e = nullptr;
    void SetUp() override {
        VulkanExec::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so without this check
        // create() would run on a plug-in that was not set up.
        if (HasFatalFailure()) return;
        e = create(0);
        ASSERT_NE(e, nullptr);
    }
    // GoogleTest runs TearDown also after a fatal failure in SetUp, so d and e may still be null
    // here; destroy accepts a null instance. The instance has to go before the base class tears
    // down what it was made with.
    void TearDown() override {
        if (d) d->destroy(e);
        VulkanExec::TearDown();
    }
    using VulkanExec::alloc;
    // Declaring this one-argument form hides the alloc of the base class, hence the
    // using-declaration before it.
    QELBufferOpaque* alloc(size_t n) { return alloc(e, n); }
};

TEST_F(VulkanExecOneDevice, Exports) {
    EXPECT_EQ(lib.plugin->abi_version, 1u);
    EXPECT_EQ(lib.plugin->plugin_version, 1u);
    EXPECT_STREQ(lib.plugin->name, "execution_vulkan");
    EXPECT_STREQ(lib.plugin->description, "Real Vulkan execution plugin (S22-3)");
    EXPECT_EQ(lib.plugin->commands, nullptr);
    EXPECT_EQ(lib.plugin->command_count, 0u);
    EXPECT_EQ(lib.count, 1u);
    EXPECT_EQ(dlsym(lib.handle, "qel_plugin_capabilities"), nullptr);

    EXPECT_EQ(d->abi_version, 1u);
    // Pins the binary layout of the table: a member added or removed changes the size and fails
    // here.
    EXPECT_EQ(d->struct_size, 96u);
    EXPECT_STREQ(d->id, "vulkan-exec");
    EXPECT_STREQ(d->name, "Vulkan execution (GPU buffers)");
    EXPECT_EQ(d->capabilities, 4u);
    EXPECT_EQ(d->probe(nullptr), QEL_OK);
    EXPECT_EQ(d->sync(e), QEL_OK);
    EXPECT_EQ(d->sync(nullptr), QEL_INVALID_ARGUMENT);
}

// Walks create through its checks in order: struct size, then backend name, then device index.
// Sizes 23 and 24 sit on either side of the smallest accepted struct, and 64 shows that a larger
// one is accepted too. The row with "cpu" and device 5 is wrong twice and must report the backend.
// The last row makes sure that the index is printed unsigned, not as -1.
TEST_F(VulkanExecOneDevice, Create) {
    struct Case {
        uint32_t structSize;
        const char* backend;
        uint32_t device;
        int want;
        const char* text;  // nullptr: the error buffer is left alone
    } cases[] = {
        {16, "vulkan", 0, QEL_INVALID_ARGUMENT, nullptr},
        {23, nullptr, 0, QEL_INVALID_ARGUMENT, nullptr},
        {24, nullptr, 0, QEL_OK, nullptr},
        {64, "vulkan", 0, QEL_OK, nullptr},
        {24, "cpu", 0, QEL_ERROR, "vulkan-exec: backend must be 'vulkan'"},
        {24, "", 0, QEL_ERROR, "vulkan-exec: backend must be 'vulkan'"},
        {24, "cpu", 5, QEL_ERROR, "vulkan-exec: backend must be 'vulkan'"},
        {24, "vulkan", 1, QEL_UNSUPPORTED, "vulkan-exec: device 1 out of range (1 devices)"},
        {24, nullptr, 4294967295u, QEL_UNSUPPORTED,
         "vulkan-exec: device 4294967295 out of range (1 devices)"},
    };
    for (const auto& c : cases) {
        QELExecCreateInfo info{c.structSize, c.backend, c.device};
        QELExecOpaque* x = nullptr;
        // Filled beforehand so that the rows without a text can prove that create wrote nothing
        // into it.
        char err[128] = "untouched";
        EXPECT_EQ(d->create(&info, &x, err, sizeof err), c.want)
            << c.structSize << " " << (c.backend ? c.backend : "(null)") << " " << c.device;
        EXPECT_STREQ(err, c.text ? c.text : "untouched");
        EXPECT_EQ(x != nullptr, c.want == QEL_OK);
        // Reached for refused rows too, where x is still null.
        d->destroy(x);
    }
    QELExecCreateInfo info{24, nullptr, 0};
    QELExecOpaque* x = nullptr;
    EXPECT_EQ(d->create(nullptr, &x, nullptr, 0), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->create(&info, nullptr, nullptr, 0), QEL_INVALID_ARGUMENT);
    d->destroy(nullptr);

    // Texts are cut to the buffer and always terminated; a zero size writes nothing.
    info.backend = "cpu";
    // The array is larger than the size passed below, which leaves room to see a write past the
    // end. "vulkan-exec" has 11 characters, so with its terminator it fills exactly the 12 bytes
    // announced, and err[12] must keep its 'x'.
    char err[16];
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(d->create(&info, &x, err, 12), QEL_ERROR);
    EXPECT_STREQ(err, "vulkan-exec");
    EXPECT_EQ(err[12], 'x');
    info.backend = nullptr;
    // A null backend passes the name check, so the index is what fails: 2 on a system with one
    // device. The status must be the same whether the text has no room (size 0) or no buffer at
    // all (null with size 64).
    info.device = 2;
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(d->create(&info, &x, err, 0), QEL_UNSUPPORTED);
    EXPECT_EQ(err[0], 'x');
    EXPECT_EQ(d->create(&info, &x, nullptr, 64), QEL_UNSUPPORTED);
}

TEST_F(VulkanExecOneDevice, AllocAndFree) {
    QELBufferOpaque* b = nullptr;
    // A missing instance and a missing place for the result are both refused, here with no error
    // buffer given either.
    EXPECT_EQ(d->alloc(nullptr, 16, &b, nullptr, 0), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->alloc(e, 16, nullptr, nullptr, 0), QEL_INVALID_ARGUMENT);

    b = alloc(4096);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(vulkanBuffer(b).hostVisible());  // device-local where the device has it
    EXPECT_EQ(vulkanBuffer(b).size(), 4096u);
    EXPECT_EQ(recordSize(b), 4096u);
    d->free(e, b);

    // Freed without its instance, a buffer is still released (it knows its context).
    d->free(nullptr, alloc(e, 64));
    d->free(e, nullptr);
    d->free(nullptr, nullptr);
}

// Vulkan does not allow a buffer of size 0, so one byte is allocated underneath while the record
// keeps the requested 0. Range checks must go by the record: a one-byte transfer would fit the
// real buffer and still has to be refused, whereas an empty transfer succeeds even with a null
// pointer.
TEST_F(VulkanExecOneDevice, ZeroByteBuffer) {
    QELBufferOpaque* b = alloc(0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(recordSize(b), 0u);
    EXPECT_EQ(vulkanBuffer(b).size(), 1u);
    uint8_t byte = 5;
    EXPECT_EQ(d->upload(e, b, &byte, 1, 0), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->download(e, b, &byte, 1, 0), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->upload(e, b, nullptr, 0, 0), QEL_OK);
    EXPECT_EQ(d->download(e, b, nullptr, 0, 0), QEL_OK);
    d->free(e, b);
}

TEST_F(VulkanExecOneDevice, AllocationFailureReleasesEverything) {
    // SIZE_MAX would wrap around if any size were added to it or rounded up; 2^44 bytes (16 TiB)
    // is a well-formed number that is merely too large to be granted.
    for (size_t n : {SIZE_MAX, size_t(1) << 44}) {
        QELBufferOpaque* b = nullptr;
        char err[256] = {};
        EXPECT_EQ(d->alloc(e, n, &b, err, sizeof err), QEL_ERROR) << n;
        EXPECT_EQ(b, nullptr);
        const std::string text = err;
        // Only the prefix is fixed. What follows may depend on the failing step or driver, so the
        // test just asks that some reason is given.
        EXPECT_EQ(text.rfind("vulkan-exec: alloc: ", 0), 0u) << text;
        EXPECT_GT(text.size(), std::strlen("vulkan-exec: alloc: ")) << text;
    }
    // The instance goes on working.
    QELBufferOpaque* b = alloc(16);
    // A round trip proves that the failed allocations left the instance usable.
    ASSERT_NE(b, nullptr);
    const std::vector<uint8_t> v = pattern(16, 3);
    std::vector<uint8_t> back(16);
    EXPECT_EQ(d->upload(e, b, v.data(), 16, 0), QEL_OK);
    EXPECT_EQ(d->download(e, b, back.data(), 16, 0), QEL_OK);
    EXPECT_EQ(back, v);
    d->free(e, b);
}

TEST_F(VulkanExecOneDevice, Ranges) {
    QELBufferOpaque* b = alloc(4096);
    ASSERT_NE(b, nullptr);
    qel::exectest::checkRanges(d, e, b, 4096);
    qel::exectest::checkNullPointers(d, e, b);
    uint8_t byte = 1;
    EXPECT_EQ(d->upload(nullptr, b, &byte, 1, 0), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->download(nullptr, b, &byte, 1, 0), QEL_INVALID_ARGUMENT);

    // The tail of the buffer, and one byte further.
    const std::vector<uint8_t> tail = pattern(1024, 77);
    // 3072 + 1024 = 4096 ends exactly at the end of the buffer and is accepted; from 3073 the same
    // length would end at 4097 and is refused.
    EXPECT_EQ(d->upload(e, b, tail.data(), 1024, 3072), QEL_OK);
    std::vector<uint8_t> back(1024);
    EXPECT_EQ(d->download(e, b, back.data(), 1024, 3072), QEL_OK);
    EXPECT_EQ(back, tail);
    EXPECT_EQ(d->upload(e, b, tail.data(), 1024, 3073), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->download(e, b, back.data(), 1024, 3073), QEL_INVALID_ARGUMENT);
    d->free(e, b);
}

TEST_F(VulkanExecOneDevice, RoundTripOfAFewKiB) {
    // 5123 bytes, an odd size, so that neither the length nor the end of the buffer falls on a
    // multiple of four.
    const size_t n = 5 * 1024 + 3;
    QELBufferOpaque* b = alloc(n);
    ASSERT_NE(b, nullptr);
    // Keeps the test honest: with host-visible memory the transfers could be plain copies into a
    // mapping, and the path through the device would not be tested.
    ASSERT_FALSE(vulkanBuffer(b).hostVisible());
    const std::vector<uint8_t> whole = pattern(n, 11);
    ASSERT_EQ(d->upload(e, b, whole.data(), n, 0), QEL_OK);
    // Pieces at odd offsets land where they are put and leave the rest alone.
    std::vector<uint8_t> want = whole;
    // The last offset is 4823, so that piece ends on the final byte. The pattern seeds become 1, 9
    // and 215 after the cast to eight bits; they differ from each other and from the 11 of the
    // whole buffer, so a misplaced piece shows.
    for (size_t off : {size_t(1), size_t(777), n - 300}) {
        const std::vector<uint8_t> piece = pattern(300, uint8_t(off));
        ASSERT_EQ(d->upload(e, b, piece.data(), piece.size(), off), QEL_OK);
        std::copy(piece.begin(), piece.end(), want.begin() + off);
    }
    EXPECT_EQ(d->sync(e), QEL_OK);
    std::vector<uint8_t> got(n);
    ASSERT_EQ(d->download(e, b, got.data(), n, 0), QEL_OK);
    EXPECT_EQ(got, want);
    // Odd length at an odd offset: bytes 2049 to 3049, which lie between the second and third
    // piece and must still hold the first upload.
    std::vector<uint8_t> part(1001);
    ASSERT_EQ(d->download(e, b, part.data(), part.size(), 2049), QEL_OK);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + 2049));
    d->free(e, b);
}

TEST_F(VulkanExecOneDevice, RoundTripOf64MiB) {
    const size_t n = size_t(64) << 20;
    QELBufferOpaque* b = alloc(n);
    ASSERT_NE(b, nullptr);
    ASSERT_FALSE(vulkanBuffer(b).hostVisible());
    std::vector<uint8_t> data(n);
    // The fixed seed gives the same data on each run. Random words do not repeat at a regular
    // distance, so a chunk stored at a wrong offset would be noticed.
    std::mt19937_64 rng(64);
    // 64 MiB is a multiple of 8, so the last copy ends exactly at the end of data.
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t r = rng();
        std::memcpy(&data[i], &r, 8);
    }
    ASSERT_EQ(d->upload(e, b, data.data(), n, 0), QEL_OK);
    std::vector<uint8_t> got(n);
    ASSERT_EQ(d->download(e, b, got.data(), n, 0), QEL_OK);
    EXPECT_TRUE(got == data) << "64 MiB came back changed";
    // Reads the last MiB alone, which needs a large source offset instead of starting at 0.
    std::vector<uint8_t> tail(1 << 20);
    ASSERT_EQ(d->download(e, b, tail.data(), tail.size(), n - tail.size()), QEL_OK);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), data.end() - tail.size()));
    d->free(e, b);
}

// Buffers of two instances are apart.
TEST_F(VulkanExecOneDevice, TwoInstances) {
    // Opened on the same device while e is still alive.
    QELExecOpaque* other = create(0);
    ASSERT_NE(other, nullptr);
    QELBufferOpaque* a = alloc(e, 256);
    QELBufferOpaque* b = alloc(other, 256);
    ASSERT_TRUE(a && b);
    const std::vector<uint8_t> va = pattern(256, 1), vb = pattern(256, 2);
    // Both uploads come before either download, so that a buffer shared by mistake would show the
    // other's bytes.
    ASSERT_EQ(d->upload(e, a, va.data(), 256, 0), QEL_OK);
    ASSERT_EQ(d->upload(other, b, vb.data(), 256, 0), QEL_OK);
    std::vector<uint8_t> ga(256), gb(256);
    ASSERT_EQ(d->download(e, a, ga.data(), 256, 0), QEL_OK);
    ASSERT_EQ(d->download(other, b, gb.data(), 256, 0), QEL_OK);
    EXPECT_EQ(ga, va);
    EXPECT_EQ(gb, vb);
    // The second instance and its buffer go first; the buffer of e is freed afterwards through e,
    // which must not depend on the other one.
    d->free(other, b);
    d->destroy(other);
    d->free(e, a);
}

}  // namespace
