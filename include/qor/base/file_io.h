// Reading a whole file into memory. A read succeeds only when the path names a regular file and
// every one of its bytes was read: a directory, a device, a read error or a file that comes up
// short is a failure, never a partial result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor {

// The bytes of the regular file at `path` into `out` (replaced). False when it cannot be opened,
// is not a regular file, is larger than `maxBytes`, or not every byte could be read; `out` is
// then empty.
bool readWholeFile(const std::string& path, std::vector<uint8_t>& out,
                   uint64_t maxBytes = UINT64_MAX);
bool readWholeFile(const std::string& path, std::string& out, uint64_t maxBytes = UINT64_MAX);

}  // namespace qor
