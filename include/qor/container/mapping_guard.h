// A model file mapped by a runtime may be truncated or replaced while it is in use; reading the
// pages that are gone raises SIGBUS. A guard watches one mapping: a SIGBUS whose faulting address
// lies inside a watched mapping ends the process with one line ("MODEL changed or was truncated
// while in use") and exit status 1. Faults anywhere else go to the handler that was installed
// before (or the default action), so unrelated signals are not touched.
#pragma once

#include <cstdint>
#include <string>

namespace qor {

class MappingGuard {
  public:
    MappingGuard() = default;
    ~MappingGuard() { release(); }
    MappingGuard(const MappingGuard&) = delete;
    MappingGuard& operator=(const MappingGuard&) = delete;

    // Watches [base, base + size) as the mapping of the file `name`; replaces what this guard
    // watched. The handler is installed at the first watch of the process. False when every
    // slot is taken (the mapping is then not watched).
    bool watch(const void* base, uint64_t size, const std::string& name);
    void release();

  private:
    int slot_ = -1;
};

}  // namespace qor
