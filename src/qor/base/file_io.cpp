#include "qor/base/file_io.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

namespace qor {
namespace {

// The size of an open regular file; -1 for anything else.
int64_t regularFileSize(FILE* f) {
#ifdef _WIN32
    struct _stat64 st;
    if (_fstat64(_fileno(f), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return -1;
#else
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
#endif
    return int64_t(st.st_size);
}

template <class Buffer>
bool readInto(const std::string& path, Buffer& out, uint64_t maxBytes) {
    out.clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    const int64_t size = regularFileSize(f);
    bool ok = size >= 0 && uint64_t(size) <= maxBytes && uint64_t(size) <= SIZE_MAX;
    if (ok && size > 0) {
        out.resize(size_t(size));
        ok = std::fread(&out[0], 1, out.size(), f) == out.size();
    }
    std::fclose(f);
    if (!ok) out.clear();
    return ok;
}

}  // namespace

bool readWholeFile(const std::string& path, std::vector<uint8_t>& out, uint64_t maxBytes) {
    return readInto(path, out, maxBytes);
}

bool readWholeFile(const std::string& path, std::string& out, uint64_t maxBytes) {
    return readInto(path, out, maxBytes);
}

}  // namespace qor
