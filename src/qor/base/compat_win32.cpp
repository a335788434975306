// Windows implementation of the POSIX loading and mapping calls declared in qor/compat.h.
#ifdef _WIN32

#include "qor/base/compat.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <io.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace {

constexpr int kPathUnits = 4096;  // UTF-16 units for a path, terminator included
constexpr DWORD kErrorUnits = 192;

// One per live view. Owns both handles.
struct MapRec {
    HANDLE file = nullptr;     // duplicate of the descriptor's handle
    HANDLE mapping = nullptr;  // file-mapping object
    void* base = nullptr;
    size_t length = 0;
};

// The lock and the table are created on first use and deliberately never destroyed: a
// view may be released from another static object's destructor during exit, after a
// destroyed table would already be gone. The system reclaims views and handles at exit.
std::mutex& mapLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::unordered_map<void*, MapRec>& mapRecs() {
    static auto* recs = new std::unordered_map<void*, MapRec>;
    return *recs;
}

thread_local char errorText[256];

HMODULE mainProgram() {
    return GetModuleHandleW(nullptr);
}

void closeIfSet(HANDLE h) {
    if (h != nullptr) CloseHandle(h);
}

}  // namespace

extern "C" {

void* dlopen(const char* path, int /*flags*/) {
    if (path == nullptr || path[0] == '\0') return mainProgram();

    // Invalid UTF-8 must not be replaced by U+FFFD and name a different file.
    wchar_t wpath[kPathUnits];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wpath, kPathUnits) <= 0) {
        return nullptr;
    }

    // First look in the default directories plus the library's own directory, so its
    // dependencies placed beside it resolve. This needs an absolute path; anything else
    // falls back to the classic search order (which also covers the current directory).
    HMODULE h = LoadLibraryExW(wpath, nullptr,
                               LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
    if (h == nullptr) h = LoadLibraryW(wpath);
    return h;
}

void* dlsym(void* handle, const char* name) {
    HMODULE module = handle != nullptr ? static_cast<HMODULE>(handle) : mainProgram();
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}

int dlclose(void* handle) {
    if (handle == nullptr) return 0;
    return FreeLibrary(static_cast<HMODULE>(handle)) ? 0 : 1;
}

char* dlerror(void) {
    const DWORD code = GetLastError();
    wchar_t text[kErrorUnits];
    const DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                       nullptr, code, 0, text, kErrorUnits, nullptr);
    if (units > 0) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), errorText,
                                              sizeof(errorText) - 1, nullptr, nullptr);
        errorText[bytes > 0 ? bytes : 0] = '\0';
    } else {
        std::snprintf(errorText, sizeof(errorText), "Win32 error %lu",
                      static_cast<unsigned long>(code));
    }
    return errorText;
}

void* mmap(void* /*addr*/, size_t length, int /*prot*/, int /*flags*/, int fd, int64_t offset) {
    if (fd < 0 || length == 0 || offset < 0) return MAP_FAILED;

    // The mapping object must reach the end of the view, not just its length.
    const uint64_t start = static_cast<uint64_t>(offset);
    if (static_cast<uint64_t>(length) > static_cast<uint64_t>(INT64_MAX) - start) {
        return MAP_FAILED;
    }
    const uint64_t end = start + length;

    const intptr_t osHandle = _get_osfhandle(fd);
    if (osHandle == -1 || osHandle == -2) return MAP_FAILED;

    // Own a duplicate so the view outlives the descriptor.
    HANDLE file = nullptr;
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, reinterpret_cast<HANDLE>(osHandle), self, &file, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return MAP_FAILED;
    }

    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, static_cast<DWORD>(end >> 32),
                                        static_cast<DWORD>(end & 0xFFFFFFFFu), nullptr);
    if (mapping == nullptr) {
        CloseHandle(file);
        return MAP_FAILED;
    }

    void* base = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                               static_cast<DWORD>(start & 0xFFFFFFFFu), length);
    if (base == nullptr) {
        CloseHandle(mapping);
        CloseHandle(file);
        return MAP_FAILED;
    }

    std::lock_guard<std::mutex> guard(mapLock());
    mapRecs()[base] = MapRec{file, mapping, base, length};
    return base;
}

int munmap(void* addr, size_t /*length*/) {
    if (addr == nullptr) return 0;

    MapRec rec;
    {
        std::lock_guard<std::mutex> guard(mapLock());
        auto& recs = mapRecs();
        auto it = recs.find(addr);
        if (it == recs.end()) return 0;
        rec = it->second;
        recs.erase(it);
    }

    if (rec.base != nullptr) UnmapViewOfFile(rec.base);
    closeIfSet(rec.mapping);
    closeIfSet(rec.file);
    return 0;
}

int madvise(void* /*addr*/, size_t /*length*/, int /*advice*/) {
    return 0;
}

int qelCompatGetcwd(char* buf, size_t size) {
    // Room for at least one byte plus the terminator: a zero output size would turn the
    // conversion below into a size query.
    if (buf == nullptr || size < 2) return -1;

    wchar_t wdir[kPathUnits];
    const DWORD units = GetCurrentDirectoryW(kPathUnits, wdir);
    if (units == 0 || units > kPathUnits - 1) return -1;

    const int room = size - 1 > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size - 1);
    // A directory that does not fit fails as a whole rather than coming back cut short, and
    // unpaired surrogates fail rather than turning into a path that names nothing.
    const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wdir,
                                          static_cast<int>(units), buf, room, nullptr, nullptr);
    if (bytes <= 0) return -1;
    buf[bytes] = '\0';
    return 0;
}

int qelCompatIsatty(int fd) {
    return _isatty(fd);
}

void qelCompatSleepMs(unsigned ms) {
    Sleep(ms);
}

}  // extern "C"

#endif  // _WIN32
