// Result value of the container library, loader, tokenizer and device layers.
// Failures are values: a one-byte code and a message, never exceptions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qor {

enum class StatusCode : uint8_t {
    Ok = 0,
    InvalidFormat = 1,
    Unsupported = 2,
    Corrupted = 3,
    IOError = 4,
};

class Status {
  public:
    Status() = default;
    Status(StatusCode code, const char* message) : code_(code), message_(message ? message : "") {}
    Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

    static Status success() { return Status(); }
    static Status invalidFormat(const char* m) { return Status(StatusCode::InvalidFormat, m); }
    static Status unsupported(const char* m) { return Status(StatusCode::Unsupported, m); }
    static Status corrupted(const char* m) { return Status(StatusCode::Corrupted, m); }
    static Status ioError(const char* m) { return Status(StatusCode::IOError, m); }

    bool ok() const { return code_ == StatusCode::Ok; }
    StatusCode code() const { return code_; }
    const char* message() const { return message_.c_str(); }
    const char* codeName() const;

  private:
    StatusCode code_ = StatusCode::Ok;
    std::string message_;
};

}  // namespace qor
