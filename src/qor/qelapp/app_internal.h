// Helpers shared by the app container packer and reader, and the reader's byte source (a file,
// or memory for the fuzz target).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/qelapp/qel_app.h"

namespace qor::qelapp {

// The quoted JSON string literal of `s`; bytes from 0x20 up (UTF-8 included) pass unchanged.
std::string jsonEscape(const std::string& s);

// Random access to the bytes of a container.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Copies n bytes from offset `off`; false when they cannot all be read.
    virtual bool readAt(uint64_t off, void* dst, size_t n) = 0;
};

class MemorySource : public ByteSource {
  public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t size() const override { return size_; }
    bool readAt(uint64_t off, void* dst, size_t n) override;

  private:
    const uint8_t* data_;
    size_t size_;
};

// read() on any source; `path` names it in messages.
bool readFrom(ByteSource& src, const std::string& path, std::string& manifest,
              std::vector<File>& files, std::string& err,
              std::vector<std::string>* refused = nullptr);

}  // namespace qor::qelapp
