// Tests for the Windows layer in src/qor/base/compat_win32.cpp; run under Wine or Windows.
#include "qor/base/compat.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// Found by dlsym through the main program's handle.
extern "C" __declspec(dllexport) int qelCompatTestMainExport(void) {
    return 7;
}

namespace {

// The default directories are the program's, System32 and those added at run time, so a search
// with these flags skips the current directory and PATH.
constexpr DWORD kSearchBesideLibrary =
    LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;
// Windows places file views at offsets that are multiples of its 64 KiB allocation granularity, so
// the mapping tests build sizes and offsets from this value.
constexpr size_t kGranularity = 65536;

// Converts in two calls: the first returns the byte count, the second fills the string. Passing an
// explicit length keeps the terminator out of that count. Empty input returns early because the
// conversion treats a length of zero as an error.
std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr,
                        nullptr);
    return s;
}

std::wstring exeDir() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    return s.substr(0, s.find_last_of(L"\\/"));
}

// The libraries sit in a subdirectory of the executable's directory, not beside it, so the
// loader's standard search does not reach them by itself.
std::wstring testLib(const wchar_t* name) {
    return exeDir() + L"\\testlibs\\" + name;
}

template <typename Fn>
Fn symbol(void* handle, const char* name) {
    // Goes through an integer because C++ supports a direct cast between data and function
    // pointers only conditionally.
    return reinterpret_cast<Fn>(reinterpret_cast<intptr_t>(dlsym(handle, name)));
}

// Byte i of the mapped test files; each 64 KiB block differs from the one before.
uint8_t patternByte(size_t i) {
    // Without the second term the pattern would repeat every 256 bytes, which divides 65536, and a
    // view mapped at the wrong block would still compare equal. With it, byte 0 is 0 while byte
    // 65536 is 31.
    return static_cast<uint8_t>(i + 31 * (i / kGranularity));
}

// A fresh directory under the temporary directory, removed with its contents afterwards.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        // Process ids are reused quickly (notably under Wine), and a failed run may leave its
        // directory behind, so skip names that are taken.
        static unsigned serial = 0;
        // A taken name moves on to the next serial number; a different error ends the setup, so
        // the loop cannot spin on something like a missing temporary directory.
        for (;;) {
            dir_ = std::wstring(tmp) + L"qel-compat-" + std::to_wstring(GetCurrentProcessId()) +
                   L"-" + std::to_wstring(serial++);
            if (CreateDirectoryW(dir_.c_str(), nullptr)) break;
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        }
        // Some tests change into a directory below dir_, so the original one is remembered here,
        // reusing the path buffer.
        GetCurrentDirectoryW(MAX_PATH, tmp);
        savedCwd_ = tmp;
    }
    void TearDown() override {
        // Must come before the removal: Windows does not remove a directory that is the current
        // directory of a process.
        SetCurrentDirectoryW(savedCwd_.c_str());
        removeTree(dir_);
    }

    // Works depth first, since RemoveDirectoryW takes only empty directories. Errors are ignored,
    // so a file still held open leaves its directory behind without failing the test.
    static void removeTree(const std::wstring& dir) {
        WIN32_FIND_DATAW fd;
        HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &fd);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = fd.cFileName;
                // Following these two entries would recurse into the same directory forever or
                // climb out to the parent.
                if (name == L"." || name == L"..") continue;
                std::wstring path = dir + L"\\" + name;
                if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    removeTree(path);
                } else {
                    DeleteFileW(path.c_str());
                }
            } while (FindNextFileW(find, &fd));
            // The search handle keeps the directory in use, so it is closed before the directory
            // is removed.
            FindClose(find);
        }
        RemoveDirectoryW(dir.c_str());
    }

    std::wstring writeFile(const wchar_t* name, size_t size) {
        std::wstring path = dir_ + L"\\" + name;
        FILE* f = _wfopen(path.c_str(), L"wb");
        // ASSERT_NE needs a function returning void, so the failure is recorded here and the path
        // is returned anyway; the caller's own open then fails.
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return path;
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = patternByte(i);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return path;
    }

    static int openRead(const std::wstring& path) {
        return _wopen(path.c_str(), _O_RDONLY | _O_BINARY);
    }

    // True when no other handle to the file is open (an exclusive open succeeds).
    static bool fileIsFree(const std::wstring& path) {
        // Share mode 0 asks for exclusive use, which Windows refuses while another handle is open.
        // A missing file also gives false.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    }

    std::wstring dir_;
    std::wstring savedCwd_;
};

// ---- dlopen / dlsym / dlclose ----

TEST(Dlopen, NullOrEmptyPathGivesMainProgram) {
    HMODULE self = GetModuleHandleW(nullptr);
    EXPECT_EQ(dlopen(nullptr, RTLD_NOW), self);
    EXPECT_EQ(dlopen("", RTLD_NOW | RTLD_LOCAL), self);

    using Fn = int (*)(void);
    // The lookup succeeds because dllexport puts the function in the executable's own export
    // table; a null handle must mean the main program here, just as a null path does for dlopen.
    Fn viaNull = symbol<Fn>(nullptr, "qelCompatTestMainExport");
    ASSERT_NE(viaNull, nullptr);
    EXPECT_EQ(viaNull(), 7);
    EXPECT_EQ(symbol<Fn>(dlopen(nullptr, RTLD_LAZY), "qelCompatTestMainExport"), viaNull);
    EXPECT_EQ(dlsym(nullptr, "qelCompatNoSuchExport"), nullptr);
}

TEST(Dlopen, DependencyBesideLibraryIsFound) {
    const std::wstring libA = testLib(L"qeltest_a.dll");
    // The classic search order alone does not look beside the library.
    HMODULE classic = LoadLibraryW(libA.c_str());
    if (classic != nullptr) FreeLibrary(classic);
    // If the plain load worked, the dlopen below would prove nothing about searching beside the
    // library.
    ASSERT_EQ(classic, nullptr) << "fixture: qeltest_b.dll is reachable without the library dir";

    void* h = dlopen(utf8(libA).c_str(), RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    using Fn = int (*)(void);
    Fn fn = symbol<Fn>(h, "qelTestA");
    ASSERT_NE(fn, nullptr);
    // qelTestA adds 1 to the 42 it gets from qelTestB, so 43 shows that the dependency was loaded
    // and bound too.
    EXPECT_EQ(fn(), 43);
    EXPECT_EQ(dlsym(h, "qelNoSuchSymbol"), nullptr);
    EXPECT_EQ(dlclose(h), 0);
}

TEST(Dlopen, SystemLibraryByBareName) {
    void* h = dlopen("kernel32.dll", RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_NE(dlsym(h, "GetCurrentProcessId"), nullptr);
    EXPECT_EQ(dlclose(h), 0);
}

TEST(Dlopen, DlcloseResults) {
    EXPECT_EQ(dlclose(nullptr), 0);
    int notAModule = 0;
    // The address of a local variable is not a module, so the failure must come back as 1 rather
    // than as a crash.
    EXPECT_EQ(dlclose(&notAModule), 1);
}

using DlopenFiles = TempDir;

TEST_F(DlopenFiles, BareNameInCurrentDirectoryUsesClassicSearch) {
    ASSERT_TRUE(
        CopyFileW(testLib(L"qeltest_b.dll").c_str(), (dir_ + L"\\qeltest_cwd.dll").c_str(), TRUE));
    ASSERT_TRUE(SetCurrentDirectoryW(dir_.c_str()));
    HMODULE first = LoadLibraryExW(L"qeltest_cwd.dll", nullptr, kSearchBesideLibrary);
    if (first != nullptr) FreeLibrary(first);
    // The library must be out of reach of the restricted search; otherwise dlopen could succeed
    // without the classic search, which does include the current directory.
    ASSERT_EQ(first, nullptr) << "fixture: the first attempt already finds the library";

    void* h = dlopen("qeltest_cwd.dll", RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    using Fn = int (*)(void);
    Fn fn = symbol<Fn>(h, "qelTestB");
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(dlclose(h), 0);
}

TEST_F(DlopenFiles, Utf8PathWithNonAsciiCharacters) {
    // Both the directory and the file name hold characters outside ASCII. Reading the UTF-8 bytes
    // in a legacy code page would name a different path, and the load would fail.
    const std::wstring sub = dir_ + L"\\lib \u00fc\u20ac";
    ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    const std::wstring lib = sub + L"\\b \u00e9.dll";
    ASSERT_TRUE(CopyFileW(testLib(L"qeltest_b.dll").c_str(), lib.c_str(), TRUE));

    void* h = dlopen(utf8(lib).c_str(), RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_NE(dlsym(h, "qelTestB"), nullptr);
    EXPECT_EQ(dlclose(h), 0);
}

TEST_F(DlopenFiles, UnusablePathsFail) {
    // A valid library whose path differs only by an invalid byte must not be loaded
    // through a lossy conversion.
    ASSERT_TRUE(
        CopyFileW(testLib(L"qeltest_b.dll").c_str(), (dir_ + L"\\bad\uFFFD.dll").c_str(), TRUE));
    const std::string dir = utf8(dir_);
    // The byte 0xFF never occurs in UTF-8, and a lenient decoder would turn it into U+FFFD,
    // exactly the name of the copy made above. The dot after it also ends the hex escape.
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"missing file", dir + "\\missing.dll"},
        {"invalid UTF-8", dir + "\\bad\xff.dll"},
        {"longer than 4095 units", dir + "\\" + std::string(5000, 'a') + ".dll"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dlopen(c.path.c_str(), RTLD_NOW), nullptr) << c.what;
    }
}

// ---- dlerror ----

// The system's texts end in its line ending, which the layer keeps.
bool endsWithLineEnd(const std::string& s) {
    // The size test comes first because size() - 2 would wrap around for shorter strings.
    return s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0;
}

TEST(Dlerror, DescribesFailedDlopen) {
    const std::string missing = utf8(exeDir()) + "\\testlibs\\qel-no-such-library.dll";
    ASSERT_EQ(dlopen(missing.c_str(), RTLD_NOW), nullptr);
    // The text comes from the thread's last-error value, so no other system call should run
    // between the failed dlopen and this one.
    const char* text = dlerror();
    ASSERT_NE(text, nullptr);
    std::string s = text;
    // More than two characters means there is a message besides the line ending.
    EXPECT_GT(s.size(), 2u);
    // Searching backwards from position 0 matches only at the start, so this rules out the numeric
    // fallback text.
    EXPECT_EQ(s.rfind("Win32 error", 0), std::string::npos) << s;
    EXPECT_TRUE(endsWithLineEnd(s)) << s;
}

TEST(Dlerror, ErrorWithoutSystemTextGivesNumber) {
    // The number is the whole code as unsigned decimal: 0x20001234 is 536870912 + 4660 =
    // 536875572, and 0xFFFFFFF0 would come out as -16 if printed signed.
    const struct {
        DWORD code;
        const char* text;
    } cases[] = {
        {0x20001234u, "Win32 error 536875572"},  // customer range: no system text
        {0xFFFFFFF0u, "Win32 error 4294967280"},
    };
    for (const auto& c : cases) {
        SetLastError(c.code);
        EXPECT_STREQ(dlerror(), c.text);
    }
}

TEST(Dlerror, EachThreadHasItsOwnText) {
    SetLastError(0x20000001u);
    const char* mine = dlerror();
    std::string theirs;
    const char* theirPtr = nullptr;
    std::thread([&] {
        SetLastError(0x20000002u);
        theirPtr = dlerror();
        // Copied inside the thread, since its buffer may vanish when it ends; afterwards theirPtr
        // is compared as an address and not read.
        theirs = theirPtr;
    }).join();
    EXPECT_EQ(theirs, "Win32 error 536870914");
    // Checked after the other thread has finished: a buffer shared between threads would now hold
    // the text ending in 914.
    EXPECT_STREQ(mine, "Win32 error 536870913");
    EXPECT_NE(static_cast<const void*>(mine), static_cast<const void*>(theirPtr));
}

// ---- mmap / munmap / madvise ----

using Mmap = TempDir;

TEST_F(Mmap, RejectsUnmappableRequests) {
    const size_t size = kGranularity + 1000;
    const std::wstring path = writeFile(L"data.bin", size);
    const int fd = openRead(path);
    ASSERT_GE(fd, 0);
    // Each row breaks one rule. The file has 66536 bytes, so 2000 bytes at offset 65536 would end
    // at 67536, past its end. The overflow row uses the largest granular offset, 2^63 - 65536, to
    // which 131072 is added. Offset 4096 is a multiple of the page size but not of 64 KiB.
    const struct {
        const char* what;
        size_t length;
        int fd;
        int64_t offset;
    } cases[] = {
        {"zero length", 0, fd, 0},
        {"negative descriptor", 16, -1, 0},
        {"descriptor not open", 16, 4000, 0},
        {"negative offset", 16, fd, -static_cast<int64_t>(kGranularity)},
        {"offset + length overflows", 2 * kGranularity, fd, INT64_MAX - (INT64_MAX % kGranularity)},
        {"past end of file", size + 1, fd, 0},
        {"view past end at offset", 2000, fd, static_cast<int64_t>(kGranularity)},
        {"offset not granular", 16, fd, 4096},
    };
    for (const auto& c : cases) {
        void* p = mmap(nullptr, c.length, PROT_READ, MAP_PRIVATE, c.fd, c.offset);
        EXPECT_EQ(p, MAP_FAILED) << c.what;
        // An unexpected success is unmapped, so that it does not also fail the open-handle check
        // below.
        if (p != MAP_FAILED) munmap(p, c.length);
    }
    // This descriptor is itself an open handle and would make fileIsFree return false.
    _close(fd);
    // Nothing from the failed attempts keeps the file open.
    EXPECT_TRUE(fileIsFree(path));
}

TEST_F(Mmap, ViewOutlivesDescriptorAndMunmapReleasesIt) {
    const size_t size = kGranularity + 1000;
    const std::wstring path = writeFile(L"data.bin", size);
    const int fd = openRead(path);
    ASSERT_GE(fd, 0);
    void* base = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(base, MAP_FAILED);
    // Closed before the first read, so the view has to stay valid without the caller's descriptor.
    _close(fd);

    const auto* bytes = static_cast<const uint8_t*>(base);
    size_t mismatches = 0;
    // Counting the differences gives one failure message instead of up to 66536.
    for (size_t i = 0; i < size; ++i) mismatches += bytes[i] != patternByte(i);
    EXPECT_EQ(mismatches, 0u);

    MEMORY_BASIC_INFORMATION info{};
    ASSERT_NE(VirtualQuery(base, &info, sizeof(info)), 0u);
    // MEM_MAPPED distinguishes a real file view from private memory into which the file was
    // copied.
    EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_MAPPED));
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY));
    EXPECT_EQ(madvise(base, size, MADV_HUGEPAGE), 0);
    EXPECT_FALSE(fileIsFree(path)) << "the view's handles keep the file open";

    EXPECT_EQ(munmap(base, size), 0);
    ASSERT_NE(VirtualQuery(base, &info, sizeof(info)), 0u);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
    EXPECT_TRUE(fileIsFree(path)) << "munmap left a handle open";

    // The address is no longer mapped, and a repeated munmap must still report success.
    EXPECT_EQ(munmap(base, size), 0);
}

TEST_F(Mmap, ViewAtOffsetReadsThatPart) {
    for (const size_t length : {size_t{1}, size_t{1000}, kGranularity + 5}) {
        const std::wstring name = L"data" + std::to_wstring(length) + L".bin";
        // The file ends exactly where the view does, so a length rounded up past the end would be
        // refused or would show here. Length 65541 also runs into a third block, where the pattern
        // shifts again.
        const std::wstring path = writeFile(name.c_str(), kGranularity + length);
        const int fd = openRead(path);
        ASSERT_GE(fd, 0);
        void* base = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, kGranularity);
        _close(fd);
        ASSERT_NE(base, MAP_FAILED) << "length " << length;
        const auto* bytes = static_cast<const uint8_t*>(base);
        size_t mismatches = 0;
        for (size_t i = 0; i < length; ++i) mismatches += bytes[i] != patternByte(kGranularity + i);
        EXPECT_EQ(mismatches, 0u) << "length " << length;
        EXPECT_EQ(munmap(base, length), 0);
    }
}

TEST_F(Mmap, MunmapIgnoresAddressesItDidNotMap) {
    const std::wstring path = writeFile(L"data.bin", 3 * 4096);
    const int fd = openRead(path);
    ASSERT_GE(fd, 0);
    void* base = mmap(nullptr, 3 * 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    _close(fd);
    ASSERT_NE(base, MAP_FAILED);

    int local = 0;
    EXPECT_EQ(munmap(nullptr, 16), 0);
    EXPECT_EQ(munmap(&local, sizeof(local)), 0);
    // An address inside the view is not its base, so the call must change nothing: there is no
    // partial unmapping.
    EXPECT_EQ(munmap(static_cast<char*>(base) + 4096, 4096), 0);

    MEMORY_BASIC_INFORMATION info{};
    ASSERT_NE(VirtualQuery(base, &info, sizeof(info)), 0u);
    EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_MAPPED));
    EXPECT_EQ(static_cast<const uint8_t*>(base)[4096 + 5], patternByte(4096 + 5));
    EXPECT_FALSE(fileIsFree(path));

    EXPECT_EQ(munmap(base, 3 * 4096), 0);
    EXPECT_TRUE(fileIsFree(path));
}

TEST_F(Mmap, ConcurrentMapAndUnmap) {
    const size_t size = 2 * kGranularity;
    const std::wstring path = writeFile(L"data.bin", size);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The threads share just the path, which they read, and the atomic counter. Four threads
        // doing 50 rounds with two views each make 400 mappings that overlap in time.
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const int fd = openRead(path);
                void* a = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
                void* b = mmap(nullptr, 10, PROT_READ, MAP_PRIVATE, fd, kGranularity);
                _close(fd);
                // The two MAP_FAILED tests come first, so short-circuiting keeps a failed mapping
                // from being dereferenced.
                if (a == MAP_FAILED || b == MAP_FAILED ||
                    static_cast<const uint8_t*>(a)[size - 1] != patternByte(size - 1) ||
                    static_cast<const uint8_t*>(b)[3] != patternByte(kGranularity + 3)) {
                    ++failures;
                }
                // Each view is released on its own, so one failed mapping does not leak the other.
                if (a != MAP_FAILED) munmap(a, size);
                if (b != MAP_FAILED) munmap(b, 10);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(fileIsFree(path)) << "a view or handle leaked";
}

// ---- qelCompatGetcwd / qelCompatIsatty / qelCompatSleepMs ----

using Getcwd = TempDir;

TEST_F(Getcwd, GivesUtf8DirectoryOrFailsWhole) {
    // The last two characters take two and three bytes in UTF-8 but one wide unit each, so a size
    // check that counted wide units would come out three too small.
    const std::wstring sub = dir_ + L"\\cwd \u00e9\u4e2d";
    ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    ASSERT_TRUE(SetCurrentDirectoryW(sub.c_str()));
    const std::string expected = utf8(sub);

    char big[8192];
    ASSERT_EQ(qelCompatGetcwd(big, sizeof(big)), 0);
    EXPECT_EQ(std::string(big), expected);

    // The smallest buffer that must work: the path's bytes plus the terminator.
    std::vector<char> exact(expected.size() + 1, 'x');
    ASSERT_EQ(qelCompatGetcwd(exact.data(), exact.size()), 0);
    EXPECT_EQ(std::string(exact.data()), expected);

    // Too small: no prefix of the path comes back as if it were the directory.
    for (const size_t size :
         {size_t{0}, size_t{1}, size_t{2}, expected.size() - 1, expected.size()}) {
        // One extra byte behind the stated size acts as a guard. The largest size tried,
        // expected.size(), holds the path but not its terminator, so it must fail as well.
        std::vector<char> small(size + 1, 'x');
        EXPECT_EQ(qelCompatGetcwd(small.data(), size), -1) << "size " << size;
        EXPECT_EQ(small[size], 'x') << "wrote past the buffer, size " << size;
    }
    EXPECT_EQ(qelCompatGetcwd(nullptr, 64), -1);
}

TEST_F(Getcwd, IsattyIsFalseForFilesAndBadDescriptors) {
    const std::wstring path = writeFile(L"plain.txt", 10);
    const int fd = openRead(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(qelCompatIsatty(fd), 0);
    _close(fd);
    // The number is assumed not to be open; a bad descriptor must give 0 like a plain file, not an
    // error value.
    EXPECT_EQ(qelCompatIsatty(4000), 0);
}

TEST(SleepMs, SleepsAtLeastRoughlyThatLong) {
    const auto start = std::chrono::steady_clock::now();
    qelCompatSleepMs(60);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The 10 ms of slack allows for a coarse system timer waking the thread early. There is no
    // upper bound, so a busy machine does not fail the test.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 50);
}

}  // namespace
