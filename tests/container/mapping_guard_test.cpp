// A model file truncated while it is mapped: a fault on the watched mapping ends the process
// with one line and exit status 1; a SIGBUS anywhere else keeps its default action.
#include "qor/container/mapping_guard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "temp_dir.h"

namespace {

// Maps a file of 64 KiB under the guard (released again when `release`), truncates the file to
// nothing, then reads its last byte.
int readTruncated(const std::string& path, qor::MappingGuard& guard, bool release = false) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, 65536) != 0) return -1;
    void* m = mmap(nullptr, 65536, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return -1;
    guard.watch(m, 65536, path);
    if (release) guard.release();
    if (ftruncate(fd, 0) != 0) return -1;
    return static_cast<const volatile unsigned char*>(m)[65535];
}

TEST(MappingGuard, TruncatedMappingEndsWithOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qel::testing::TempDir dir;
    const std::string path = dir.file("model.qel");
    EXPECT_EXIT(
        {
            qor::MappingGuard guard;
            std::exit(readTruncated(path, guard) + 100);
        },
        ::testing::ExitedWithCode(1), "/model\\.qel changed or was truncated while in use\n");
}

#if defined(__SANITIZE_ADDRESS__)
#define QEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_TEST_ASAN 1
#endif
#endif

// The handler that was there before took the fault, not the guard: the default action kills the
// process by the signal; a sanitizer's handler reports the fault and exits on its own.
bool killedBySignal(int status) {
#ifdef QEL_TEST_ASAN
    return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
#else
    return WIFSIGNALED(status);
#endif
}

#ifdef QEL_TEST_ASAN
constexpr const char* kBefore = "AddressSanitizer";
#else
constexpr const char* kBefore = "";
#endif

TEST(MappingGuard, OtherFaultsGoToTheHandlerBefore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qel::testing::TempDir dir;
    const std::string path = dir.file("model.qel");
    EXPECT_EXIT(
        {
            qor::MappingGuard guard;
            guard.watch(&guard, sizeof guard, path);
            std::raise(SIGBUS);
        },
        killedBySignal, kBefore);
    // A released guard no longer claims its range.
    EXPECT_EXIT(
        {
            qor::MappingGuard guard;
            std::exit(readTruncated(path, guard, true) + 100);
        },
        killedBySignal, kBefore);
}

}  // namespace
