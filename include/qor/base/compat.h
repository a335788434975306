// Portability shim for dynamic loading and read-only file mapping.
//
// Core code is written against the POSIX calls dlopen/dlsym/dlclose/dlerror and
// mmap/munmap/madvise. On POSIX systems this header just pulls in the system headers.
// On Windows it declares a small layer (src/qor/base/compat_win32.cpp) that provides the same
// names with the same signatures, plus a few helpers whose POSIX counterparts clash with
// names the Windows C runtime already declares.
//
// Windows semantics worth knowing:
//  - dlopen ignores its flags; libraries next to the loaded one are found.
//  - dlerror never returns null: it describes the calling thread's last Windows error.
//  - mmap ignores the address hint, protection and flags: every view is read-only. The
//    offset must be a multiple of the allocation granularity (64 KiB), and the range must
//    lie inside the file. The view stays valid after the descriptor is closed.
//  - munmap and madvise always return 0.
#ifndef QOR_COMPAT_H
#define QOR_COMPAT_H

#ifdef _WIN32

#include <stddef.h>
#include <stdint.h>

#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_LOCAL 0x0

#define PROT_READ 0x1

#define MAP_SHARED 0x1
#define MAP_PRIVATE 0x2
#define MAP_FAILED ((void*)-1)

#define MADV_HUGEPAGE 14

#ifdef __cplusplus
extern "C" {
#endif

// Loads the library at the UTF-8 path; null or "" gives the main program. Null on failure.
void* dlopen(const char* path, int flags);
// Address of an exported symbol; a null handle means the main program. Null if absent.
void* dlsym(void* handle, const char* name);
// 0 on success or for a null handle, 1 when the library could not be freed.
int dlclose(void* handle);
// UTF-8 text of the calling thread's last Windows error. Never null; the buffer is
// thread-local and valid until the same thread calls dlerror again.
char* dlerror(void);

// Read-only view of `length` bytes of descriptor `fd` at `offset`, or MAP_FAILED.
void* mmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset);
// Releases a view returned by mmap (addr must be its base). Always 0.
int munmap(void* addr, size_t length);
// Accepted and ignored. Always 0.
int madvise(void* addr, size_t length, int advice);

// Current directory as UTF-8 into buf (size bytes, terminator included). 0, or -1 when it
// cannot be read or does not fit.
int qelCompatGetcwd(char* buf, size_t size);
// Non-zero when fd refers to a terminal.
int qelCompatIsatty(int fd);
// Sleeps for the given number of milliseconds.
void qelCompatSleepMs(unsigned ms);

#ifdef __cplusplus
}  // extern "C"
#endif

#else  // !_WIN32

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#endif  // _WIN32

#endif  // QOR_COMPAT_H
