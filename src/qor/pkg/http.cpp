// A small GET client: plain http:// over a socket of its own (with download progress), and
// https:// through the curl program, started directly with an argument vector (no shell).
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http_response.h"
#include "qor/base/text.h"
#include "qor/pkg/package_manager.h"

// Handed to curl unchanged, so curl sees the same environment as this process, proxy variables
// included.
extern char** environ;

namespace qor::pkg {

namespace {

constexpr size_t kMaxSecureLen = 2048;
constexpr int64_t kReadTimeoutMs = 60000;

// Characters allowed in a URL given to curl. Braces and square brackets are left out, which
// matters because curl would expand them as patterns into several URLs.
bool inUrlSet(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr(":/._?&=%-+~", c) != nullptr;
}

// Characters allowed in a header given to curl. Without line breaks one header cannot turn into
// two, and without '@' curl cannot take the value of -H as the name of a file to read.
bool inHeaderSet(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr(" +-./:_", c) != nullptr;
}

template <class Pred>
bool allOf(const std::string& s, Pred p) {
    // Zero is refused before the predicate is asked, because strchr also finds the terminating
    // zero of its set and would accept it.
    for (unsigned char c : s)
        if (c == 0 || !p(c)) return false;
    return true;
}

// Runs curl with the given extra arguments and the URL; the body is its standard output.
// An "Authorization:" header goes through a private header file, never through the argument
// vector, so that it cannot be seen in the process list.
bool curlGet(const std::string& url, const std::vector<std::string>& headers, std::string& body,
             HttpLimits* limits) {
    // Without limits the default deadline applies and the body has no bound; maxBody 0 also means
    // no bound.
    const int64_t deadlineMs = limits ? limits->deadlineMs : HttpLimits().deadlineMs;
    const uint64_t maxBody = limits ? limits->maxBody : 0;
    if (limits) limits->tooLarge = false;
    // -f turns an HTTP error status into a non-zero exit, which is how it is noticed below.
    // --max-time gets whole seconds, rounded up: 1500 ms gives 2. A deadline of 0 or less gives 1,
    // since curl takes 0 as no limit at all.
    std::vector<std::string> args = {
        "curl", "-fsSL", "--max-time",
        std::to_string((std::max<int64_t>(deadlineMs, 1) + 999) / 1000)};
    std::string headerFile;
    for (const std::string& h : headers) {
        if (startsWith(h, "Authorization:")) {
            const char* tmp = std::getenv("TMPDIR");
            std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel-hdr-XXXXXX";
            int fd = mkstemp(tmpl.data());  // created with mode 0600
            if (fd < 0) return false;
            std::string line = h + "\n";
            bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size());
            close(fd);
            if (!ok) {
                unlink(tmpl.c_str());
                return false;
            }
            headerFile = tmpl;
            args.push_back("-H");
            args.push_back("@" + headerFile);
        } else {
            args.push_back("-H");
            args.push_back(h);
        }
    }
    args.push_back(url);

    int pipeFd[2];
    if (pipe(pipeFd) != 0) {
        if (!headerFile.empty()) unlink(headerFile.c_str());
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The pipe becomes the child's standard output before both original descriptors are closed;
    // the actions run in the order they were added.
    posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, pipeFd[0]);
    posix_spawn_file_actions_addclose(&fa, pipeFd[1]);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change between here and the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its write end, or the read loop would never see the end of the
    // output after curl exits.
    close(pipeFd[1]);
    bool ok = false;
    if (rc == 0) {
        std::vector<char> buf(16384);
        for (;;) {
            ssize_t n = read(pipeFd[0], buf.data(), buf.size());
            if (n > 0) {
                body.append(buf.data(), size_t(n));
                if (maxBody && body.size() > maxBody) {
                    // Reading stops at the bound; curl is ended rather than drained.
                    limits->tooLarge = true;
                    kill(pid, SIGTERM);
                    break;
                }
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        int status = 0;
        // Waits for curl also after the kill above, so that no zombie process remains; a signal
        // only restarts the wait.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // An empty body counts as a failure here, even when curl exits with 0.
        ok = !(limits && limits->tooLarge) && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
             !body.empty();
    }
    close(pipeFd[0]);
    // The header file goes only now that curl has ended; removed right after the spawn, it could
    // be gone before curl opened it.
    if (!headerFile.empty()) unlink(headerFile.c_str());
    return ok;
}

bool secureUrlOk(const std::string& url) {
    return url.size() <= kMaxSecureLen && allOf(url, inUrlSet);
}

}  // namespace

namespace {

// Whether a header block (lower case) names the chunked transfer coding.
bool chunkedCoding(const std::string& head) {
    // Goes line by line so that only a line starting with the field name counts, not the word
    // "chunked" in some other header. The last line has no line break of its own and ends with the
    // block.
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(pos, end - pos);
        if (startsWith(line, "transfer-encoding:") && line.find("chunked") != std::string::npos)
            return true;
        pos = end + 2;
    }
    return false;
}

// Zero or negative once the deadline has passed; callers must handle that before using it as a
// time-out.
int64_t msLeft(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
}

}  // namespace

// Collects bytes in head_ until the blank line is found, then passes everything to takeBody(). The
// result is kept in ok_, so a refusal is final.
bool HttpResponseParser::feed(const char* p, size_t n) {
    if (!ok_ || complete_) return ok_;
    if (haveHead_) return ok_ = takeBody(p, n);
    const size_t before = head_.size();
    head_.append(p, n);
    // The four-byte end mark may be split between two pieces, so the search starts three bytes
    // back. A header block of exactly 65536 bytes may have three bytes of its mark here already,
    // hence the allowance of 3.
    if (head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0) == std::string::npos)
        return ok_ = head_.size() <= kMaxHeader + 3;
    return ok_ = readHead();
}

// The header block is in head_ (with whatever followed it): the status, the framing, and the
// first body bytes.
bool HttpResponseParser::readHead() {
    const size_t end = head_.find("\r\n\r\n");
    // Where the end of the header block falls must not depend on how the bytes arrived.
    if (end > kMaxHeader) return false;
    haveHead_ = true;
    // Only a final 200 passes; redirects are refused too, as this client does not follow them.
    if (head_.compare(0, 12, "HTTP/1.1 200") != 0 && head_.compare(0, 12, "HTTP/1.0 200") != 0)
        return false;
    std::string lower = head_.substr(0, end);
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    chunked_ = chunkedCoding(lower);
    const size_t cl = lower.find("content-length:");
    // Chunked framing takes precedence over a length: length_ then stays -1 and the chunks alone
    // decide where the body ends.
    if (!chunked_ && cl != std::string::npos) {
        const size_t stop = lower.find('\r', cl);
        // 15 is the length of "content-length:". The blank after the colon is skipped by strtoll.
        const std::string value =
            lower.substr(cl + 15, stop == std::string::npos ? std::string::npos : stop - (cl + 15));
        const long long v = std::strtoll(value.c_str(), nullptr, 10);
        length_ = v < 0 ? -1 : int64_t(v);
        // An announced size over the bound is refused before any of the body is stored.
        if (maxBody_ && length_ > 0 && uint64_t(length_) > maxBody_) {
            tooLarge_ = true;
            return false;
        }
    }
    // A length of 0 completes the response at once; otherwise the caller would go on waiting for
    // bytes that never come.
    complete_ = length_ == 0;
    // Body bytes that came with the header block are copied out before head_ is cut back to the
    // header.
    const std::string first = head_.substr(end + 4);
    head_.resize(end + 4);
    return complete_ || takeBody(first.data(), first.size());
}

// Takes body bytes; false when they break the framing or the size bound.
bool HttpResponseParser::takeBody(const char* p, size_t n) {
    if (chunked_) {
        if (!feedChunks(p, n)) return false;
        complete_ = chunk_ == Chunk::Done;
    } else {
        body_.append(p, n);
        if (length_ >= 0 && body_.size() >= uint64_t(length_)) {
            body_.resize(size_t(length_));  // bytes after the announced length are dropped
            complete_ = true;
        }
    }
    if (maxBody_ && body_.size() > maxBody_) {
        tooLarge_ = true;
        return false;
    }
    return true;
}

// A state machine whose state lives in the members, so a piece may end anywhere, even inside a
// size line. "4\r\nabcd\r\n0\r\n" goes Size, Data, DataEnd, Size, Done and adds "abcd" to the
// body.
bool HttpResponseParser::feedChunks(const char* p, size_t n) {
    size_t i = 0;
    while (i < n && chunk_ != Chunk::Done) {
        if (chunk_ == Chunk::Data) {
            // With 10 bytes left in the chunk and 4 in this piece, 4 are taken and 6 stay due from
            // the next one.
            const size_t take = chunkLeft_ < n - i ? size_t(chunkLeft_) : n - i;
            body_.append(p + i, take);
            i += take;
            chunkLeft_ -= take;
            // The bound is checked as the bytes come, so that the failure reported for a body
            // over it does not depend on where the received pieces end.
            if (maxBody_ && body_.size() > maxBody_) {
                tooLarge_ = true;
                return false;
            }
            if (chunkLeft_ == 0) chunk_ = Chunk::DataEnd;
            continue;
        }
        const char c = p[i++];
        // Data must be followed by a line feed with at most one carriage return before it;
        // anything else means the chunk size did not match the data.
        if (chunk_ == Chunk::DataEnd) {
            if (c == '\r' && !sawCr_) {
                sawCr_ = true;
                continue;
            }
            if (c != '\n') return false;
            sawCr_ = false;
            chunk_ = Chunk::Size;
            continue;
        }
        if (c != '\n') {
            // Bounds the size line with its extensions, which could otherwise grow without end
            // over many pieces.
            if (chunkLine_.size() >= 256) return false;
            chunkLine_ += c;
            continue;
        }
        if (!chunkLine_.empty() && chunkLine_.back() == '\r') chunkLine_.pop_back();
        uint64_t size = 0;
        size_t k = 0;
        for (; k < chunkLine_.size() && std::isxdigit(static_cast<unsigned char>(chunkLine_[k]));
             ++k) {
            if (k >= 15) return false;  // no chunk needs more than 60 bits
            const char h = chunkLine_[k];
            // Or-ing with 0x20 makes a letter lower case, so both cases work: "1F" gives 1 * 16 +
            // 15 = 31.
            size = size * 16 + uint64_t(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        // At least one digit is needed, and after the digits only an extension or a blank may
        // follow.
        if (k == 0 || (k < chunkLine_.size() && chunkLine_[k] != ';' && chunkLine_[k] != ' ' &&
                       chunkLine_[k] != '\t'))
            return false;
        chunkLine_.clear();
        if (size == 0) {
            chunk_ = Chunk::Done;
        } else {
            chunkLeft_ = size;
            chunk_ = Chunk::Data;
        }
    }
    return true;
}

// Sends one request and feeds what arrives to HttpResponseParser until it is complete, refuses, or
// time runs out. body is empty after every failure, since it is filled only at the end. lim always
// refers to a real object, so tooLarge can be set without a null check.
bool httpGetProg(const std::string& url, std::string& body, ProgressFn progress, void* ctx,
                 HttpLimits* limits) {
    body.clear();
    HttpLimits defaults;
    HttpLimits& lim = limits ? *limits : defaults;
    lim.tooLarge = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(lim.deadlineMs);
    if (!startsWith(url, "http://")) return false;
    // Control bytes and blanks would change the request itself; no URL needs them.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    const std::string rest = url.substr(7);
    size_t slash = rest.find('/');
    const std::string hostPart = slash == std::string::npos ? rest : rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    // "localhost:8080/a" gives host "localhost", port "8080" and path "/a"; without a colon the
    // port is 80. The Host header keeps the port, as it is built from hostPart.
    size_t colon = hostPart.rfind(':');
    const std::string host = colon == std::string::npos ? hostPart : hostPart.substr(0, colon);
    const std::string port = colon == std::string::npos ? "80" : hostPart.substr(colon + 1);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return false;
    int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(res);
        return false;
    }
    // Each socket operation waits at most a minute, and never past the deadline.
    const int64_t opMs = std::min<int64_t>(kReadTimeoutMs, std::max<int64_t>(msLeft(deadline), 1));
    timeval tv{};
    tv.tv_sec = time_t(opMs / 1000);
    tv.tv_usec = suseconds_t(opMs % 1000 * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int c = connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (c != 0) {
        close(fd);
        return false;
    }
    // "Connection: close" makes the server end the connection after the response, which is the
    // only end mark of a body with neither length nor chunks.
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: " + hostPart + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL makes a broken connection an error return instead of a SIGPIPE that would end
    // the process.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
        close(fd);
        return false;
    }

    HttpResponseParser resp(lim.maxBody);
    std::vector<char> buf(16384);
    bool ok = true;
    while (ok && !resp.complete()) {
        // Worked out anew each round, so a server that sends a byte now and then cannot stretch
        // the transfer past the deadline.
        const int64_t left = msLeft(deadline);
        if (left <= 0) {
            ok = false;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, int(std::min<int64_t>(left, kReadTimeoutMs)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = false;  // no byte within the read time-out, or past the deadline
            break;
        }
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;  // the peer closed the connection
        ok = resp.feed(buf.data(), size_t(n));
        // An unknown length is reported as a total of 0.
        if (ok && resp.haveHead() && progress)
            progress(resp.body().size(), resp.length() < 0 ? 0 : uint64_t(resp.length()), ctx);
    }
    close(fd);
    // Copied before the return below, so the caller can tell a body over the bound from other
    // failures.
    lim.tooLarge = resp.tooLarge();
    // finish() turns down a connection that closed before the announced length or the last chunk.
    if (!ok || !resp.finish()) return false;
    body = std::move(resp.body());
    return true;
}

bool httpGetAnyHdr(const std::string& url, const std::string& header, std::string& body) {
    body.clear();
    if (!startsWith(url, "https://")) return httpGetProg(url, body, nullptr, nullptr);
    if (!secureUrlOk(url)) return false;
    std::vector<std::string> headers;
    if (!header.empty()) {
        if (header.size() > kMaxSecureLen || !allOf(header, inUrlSet)) return false;
        headers.push_back(header);
    }
    return curlGet(url, headers, body, nullptr);
}

bool httpGetAny(const std::string& url, std::string& body) {
    return httpGetAnyHdr(url, std::string(), body);
}

bool httpGetAnyH2(const std::string& url, const std::string& header1, const std::string& header2,
                  std::string& body, HttpLimits* limits) {
    body.clear();
    if (!startsWith(url, "https://")) return httpGetProg(url, body, nullptr, nullptr, limits);
    if (!secureUrlOk(url)) return false;
    std::vector<std::string> headers;
    for (const std::string* h : {&header1, &header2})
        if (!h->empty() && h->size() <= kMaxSecureLen && allOf(*h, inHeaderSet))
            headers.push_back(*h);
    return curlGet(url, headers, body, limits);
}

// out needs room for 21 bytes: 20 cells and the final zero. 55 percent fills 55 * 20 / 100 = 11
// cells; values over 100 fill all 20.
void renderBar(char* out, uint64_t percent) {
    uint64_t filled = percent > 100 ? 20 : percent * 20 / 100;
    for (uint64_t i = 0; i < 20; ++i) out[i] = i < filled ? '#' : '.';
    out[20] = 0;
}

// ctx must be null or a DownloadProgress. An unknown total shows as 0 percent.
void onInitProgress(uint64_t done, uint64_t total, void* ctx) {
    DownloadProgress* p = static_cast<DownloadProgress*>(ctx);
    if (!p || !p->enabled) return;
    const uint64_t percent = total ? done * 100 / total : 0;
    char bar[21];
    renderBar(bar, percent);
    char line[128];
    int n =
        std::snprintf(line, sizeof line, "  [%2zu/%-2zu] %-32.32s [%s] %3zu%%", size_t(p->index),
                      size_t(p->total), p->name.c_str(), bar, size_t(percent));
    if (n < 0) return;
    // snprintf returns the length the text would have had, so a cut line is brought back to what
    // the buffer holds.
    if (n >= int(sizeof line)) n = int(sizeof line) - 1;
    Reporter& r = p->report ? *p->report : stdioReporter();
    // Blanks out the previous line first, since a shorter new one would leave its tail on the
    // screen.
    if (p->lastLen > 0) r.out("\r%*s\r", int(p->lastLen), "");
    r.write(Channel::Out, std::string(line, size_t(n)));
    p->lastLen = n;
    // The line has no line break, so a line-buffered output would hold it back without the flush.
    r.flush();
}

std::string urlHost(const std::string& url) {
    size_t start = 0;
    if (startsWith(url, "http://"))
        start = 7;
    else if (startsWith(url, "https://"))
        start = 8;
    else
        return std::string();
    const size_t end = url.find_first_of("/?#", start);
    std::string host =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // User information is removed before the colon search, as it may hold a colon itself:
    // "u:p@repo:8080" becomes "repo:8080" and then "repo".
    const size_t at = host.rfind('@');
    if (at != std::string::npos) host.erase(0, at + 1);
    // An IPv6 host in brackets contains colons, so it is returned before the port is looked for.
    if (!host.empty() && host[0] == '[') return host.substr(1, host.find(']') - 1);
    const size_t colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

// Only looks the name up and makes no connection. No address family is set, so an IPv6 address
// alone is enough, whereas httpGetProg asks for IPv4.
bool hostResolves(const std::string& url) {
    const std::string host = urlHost(url);
    if (host.empty()) return false;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const bool ok = getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res;
    if (res) freeaddrinfo(res);
    return ok;
}

}  // namespace qor::pkg
