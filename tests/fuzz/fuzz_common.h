// Helpers shared by fuzz targets: invariant reports and scratch files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qelfuzz {

// A copy of standard error taken before libFuzzer starts, so that an invariant report is seen
// also when the target's own output is discarded (-close_fd_mask=3, for targets whose library
// prints a line for every bad input).
inline const int gReportFd = dup(2);

// Reports a broken invariant of `target` and aborts, so that libFuzzer keeps the input.
inline void check(const char* target, bool ok, const char* what, const std::string& detail = "") {
    if (ok) return;
    dprintf(gReportFd >= 0 ? gReportFd : 2, "%s: invariant broken: %s %s\n", target, what,
            detail.c_str());
    std::abort();
}

// A new empty file (or directory) named after `stem` in $TMPDIR, else /tmp.
inline std::string scratchFile(const char* stem) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) return std::string();
    close(fd);
    return tmpl;
}
inline std::string scratchDir(const char* stem) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

inline bool writeBytes(const std::string& path, const void* data, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = n == 0 || std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

}  // namespace qelfuzz
