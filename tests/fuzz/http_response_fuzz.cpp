// libFuzzer target for the response parser of the plain HTTP client: status line, header
// block, Content-Length and chunked bodies, and the body bound.
//
// Input byte 0 seeds the sizes of the pieces the response is fed in (as a socket hands them
// over), byte 1 the body bound (0: none, else 16 times its value); the rest is the response,
// which is fed once whole and once in pieces. Both must end the same way with the same body;
// an accepted response must have a body of its announced length, a chunked one no more bytes
// than arrived, and one without framing every byte after the header.
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "http_response.h"

namespace {

using qor::pkg::HttpResponseParser;

void check(bool ok, const char* what, const std::string& detail = "") {
    qelfuzz::check("http_response_fuzz", ok, what, detail);
}

struct Outcome {
    bool ok;
    bool finished;
    bool tooLarge;
    bool chunked;
    int64_t length;
    std::string body;
};

// Feeds the response as the client's receive loop does: until it is refused or complete.
Outcome run(HttpResponseParser& p, const std::string& r, uint32_t seed, bool whole) {
    bool ok = true;
    for (size_t at = 0; ok && !p.complete() && at < r.size();) {
        size_t n = r.size() - at;
        if (!whole) {
            seed = seed * 1103515245u + 12345u;
            const size_t piece = 1 + (seed >> 16) % 64;
            if (piece < n) n = piece;
        }
        ok = p.feed(r.data() + at, n);
        at += n;
    }
    return {ok, ok && p.finish(), p.tooLarge(), p.chunked(), p.length(), p.body()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint64_t maxBody = uint64_t(data[1]) * 16;
    const std::string r(reinterpret_cast<const char*>(data) + 2, size - 2);

    HttpResponseParser a(maxBody), b(maxBody);
    const Outcome whole = run(a, r, data[0], true);
    const Outcome split = run(b, r, data[0], false);
    check(whole.ok == split.ok && whole.finished == split.finished &&
              whole.tooLarge == split.tooLarge,
          "the result depends on how the bytes arrived");
    if (!whole.finished) return 0;
    check(
        whole.body == split.body && whole.chunked == split.chunked && whole.length == split.length,
        "the body depends on how the bytes arrived");

    const size_t end = r.find("\r\n\r\n");
    check(end != std::string::npos && end <= HttpResponseParser::kMaxHeader,
          "accepted without a header block");
    check(r.compare(0, 12, "HTTP/1.1 200") == 0 || r.compare(0, 12, "HTTP/1.0 200") == 0,
          "accepted another status");
    check(!maxBody || whole.body.size() <= maxBody, "body over its bound");
    const std::string rest = r.substr(end + 4);
    if (whole.chunked) {
        check(whole.length == -1 && whole.body.size() <= rest.size(), "chunked body size");
    } else if (whole.length >= 0) {
        check(whole.body.size() == uint64_t(whole.length) &&
                  rest.compare(0, whole.body.size(), whole.body) == 0,
              "body of the announced length");
    } else {
        check(whole.body == rest, "an unframed body is everything after the header");
    }
    return 0;
}
