// Incremental SHA-256 (FIPS 180-4).
#pragma once

#include <cstdint>
#include <string>

namespace qor::pkg {

class Sha256 {
  public:
    Sha256() { reset(); }
    void reset();
    void update(const void* data, uint64_t len);
    // Pads, finishes and returns the digest as 64 lowercase hex digits. Call reset() before
    // feeding another message.
    std::string hexDigest();

  private:
    void block();

    uint32_t h[8];
    uint8_t buf[64];
    uint64_t bufLen;
    uint64_t totalLen;
};

}  // namespace qor::pkg
