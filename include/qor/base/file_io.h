// Reading and writing whole files. A read succeeds only when the path names a regular file and
// every one of its bytes was read: a directory, a device, a read error or a file that comes up
// short is a failure, never a partial result. A file is opened for reading so that a FIFO, a
// socket or a device can neither block the open nor feed the reader. A result file is written
// beside its destination under a temporary name and renamed over it only when complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "qor/base/status.h"

namespace qor {

// Opens the regular file at `path` for reading, without ever waiting on it: the open does not
// block, the type is checked on the opened file, and only then is it made an ordinary blocking
// descriptor. -1 when it cannot be opened or is not a regular file; `notRegular` (when given)
// then says whether it exists as something else (errno is then EISDIR for a directory, ENXIO
// for a FIFO, socket or device). `size` (when given) receives its length.
int openRegularFd(const std::string& path, uint64_t* size = nullptr, bool* notRegular = nullptr);
// The same as a stream opened "rb"; null on failure.
FILE* openRegularFile(const std::string& path, uint64_t* size = nullptr,
                      bool* notRegular = nullptr);
// Why the file `what` at `path` could not be opened, right after the failed open (from errno):
// "cannot open WHAT PATH: REASON", or "WHAT PATH is not a regular file" when `notRegular`.
std::string cannotOpen(const char* what, const std::string& path, bool notRegular = false);

// The bytes of the regular file at `path` into `out` (replaced). False when it cannot be opened,
// is not a regular file, is larger than `maxBytes`, or not every byte could be read; `out` is
// then empty, and `notRegular` (when given) says whether the path names something other than a
// regular file.
bool readWholeFile(const std::string& path, std::vector<uint8_t>& out,
                   uint64_t maxBytes = UINT64_MAX, bool* notRegular = nullptr);
bool readWholeFile(const std::string& path, std::string& out, uint64_t maxBytes = UINT64_MAX,
                   bool* notRegular = nullptr);

// Writes a result file: `write` fills the temporary `dst` + ".tmp", which then replaces `dst`.
// When `write` fails, or the rename does, the temporary is removed and `dst` is left as it was.
// Messages of this function begin with `prefix` (the caller's component, as "convert: ").
Status writeFileReplacing(const std::string& dst,
                          const std::function<Status(const std::string& tmp)>& write,
                          const char* prefix = "");
// The same for bytes held in memory.
Status writeBytesReplacing(const std::string& dst, const void* bytes, size_t size,
                           const char* prefix = "");

}  // namespace qor
