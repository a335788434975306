// The response side of the plain HTTP client: the status line, the header block and the body,
// framed by Content-Length, by chunks or by the end of the connection. Bytes are fed as they
// arrive, so that a socket and a buffer in memory go through the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qor::pkg {

class HttpResponseParser {
  public:
    // The header block must end within this many bytes.
    static constexpr size_t kMaxHeader = 65536;

    // `maxBody` 0: a body of any size.
    explicit HttpResponseParser(uint64_t maxBody = 0) : maxBody_(maxBody) {}

    // Takes the next bytes of the response. False once it is refused: a status other than 200,
    // a header block without its end within 64 KiB, broken chunk framing, or a body (announced
    // or received) over the bound, which also sets tooLarge(). Bytes fed after a refusal or
    // after the body is complete are not looked at.
    bool feed(const char* p, size_t n);
    // The body is whole: the announced length arrived, or the last chunk.
    bool complete() const { return complete_; }
    // At the end of the connection: whether what arrived is a whole response. Without a length
    // and without chunks, the body ends where the connection ended.
    bool finish() const { return ok_ && haveHead_ && (complete_ || (!chunked_ && length_ < 0)); }

    bool haveHead() const { return haveHead_; }
    bool chunked() const { return chunked_; }
    int64_t length() const { return length_; }  // the announced length, -1 when unknown
    bool tooLarge() const { return tooLarge_; }
    std::string& body() { return body_; }

  private:
    bool takeBody(const char* p, size_t n);
    bool readHead();
    bool feedChunks(const char* p, size_t n);

    enum class Chunk { Size, Data, DataEnd, Done };

    uint64_t maxBody_;
    std::string head_;  // the response up to the end of its header block
    std::string body_;
    int64_t length_ = -1;
    bool haveHead_ = false, chunked_ = false, complete_ = false, ok_ = true, tooLarge_ = false;
    // Chunk decoding state: size line (extensions ignored), data, CRLF, and so on until the
    // chunk of size 0; trailers after it are not read.
    Chunk chunk_ = Chunk::Size;
    std::string chunkLine_;
    uint64_t chunkLeft_ = 0;
    bool sawCr_ = false;
};

}  // namespace qor::pkg
