// A small GET client: plain http:// over a socket of its own (with download progress), and
// https:// through the curl program, started directly with an argument vector (no shell).
#include <fcntl.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qor/base/text.h"
#include "qor/pkg/package_manager.h"

extern char** environ;

namespace qor::pkg {

namespace {

constexpr size_t kMaxSecureLen = 2048;

bool inUrlSet(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr(":/._?&=%-+~", c) != nullptr;
}

bool inHeaderSet(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr(" +-./:_", c) != nullptr;
}

template <class Pred>
bool allOf(const std::string& s, Pred p) {
    for (unsigned char c : s)
        if (c == 0 || !p(c)) return false;
    return true;
}

// Runs curl with the given extra arguments and the URL; the body is its standard output.
// An "Authorization:" header goes through a private header file, never through the argument
// vector, so that it cannot be seen in the process list.
bool curlGet(const std::string& url, const std::vector<std::string>& headers, std::string& body) {
    std::vector<std::string> args = {"curl", "-fsSL", "--max-time", "120"};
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
    posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, pipeFd[0]);
    posix_spawn_file_actions_addclose(&fa, pipeFd[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pipeFd[1]);
    bool ok = false;
    if (rc == 0) {
        std::vector<char> buf(16384);
        for (;;) {
            ssize_t n = read(pipeFd[0], buf.data(), buf.size());
            if (n > 0) {
                body.append(buf.data(), size_t(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !body.empty();
    }
    close(pipeFd[0]);
    if (!headerFile.empty()) unlink(headerFile.c_str());
    return ok;
}

bool secureUrlOk(const std::string& url) {
    return url.size() <= kMaxSecureLen && allOf(url, inUrlSet);
}

}  // namespace

bool httpGetProg(const std::string& url, std::string& body, ProgressFn progress, void* ctx) {
    body.clear();
    if (!startsWith(url, "http://")) return false;
    // Control bytes and blanks would change the request itself; no URL needs them.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    const std::string rest = url.substr(7);
    size_t slash = rest.find('/');
    const std::string hostPart = slash == std::string::npos ? rest : rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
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
    timeval tv{};
    tv.tv_sec = 60;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int c = connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (c != 0) {
        close(fd);
        return false;
    }
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: " + hostPart + "\r\nConnection: close\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
        close(fd);
        return false;
    }

    std::string raw;
    std::vector<char> buf(16384);
    size_t bodyStart = std::string::npos;  // offset after "\r\n\r\n"
    long long length = -1;                 // announced body length, -1 unknown
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t before = raw.size();
        raw.append(buf.data(), size_t(n));
        if (bodyStart == std::string::npos) {
            size_t from = before >= 3 ? before - 3 : 0;
            size_t end = raw.find("\r\n\r\n", from);
            if (end == std::string::npos) continue;
            bodyStart = end + 4;
            std::string head = raw.substr(0, end);
            for (char& ch : head)
                if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
            size_t cl = head.find("content-length:");
            if (cl != std::string::npos) {
                size_t stop = head.find('\r', cl);
                std::string value = head.substr(
                    cl + 15, stop == std::string::npos ? std::string::npos : stop - (cl + 15));
                long long v = std::strtoll(value.c_str(), nullptr, 10);
                length = v < 0 ? -1 : v;
            }
        }
        const uint64_t done = raw.size() - bodyStart;
        if (progress) progress(done, length < 0 ? 0 : uint64_t(length), ctx);
        // The whole announced body is here: no need to wait for the peer to close.
        if (length >= 0 && done >= uint64_t(length)) break;
    }
    close(fd);
    if (raw.size() < 12 ||
        (raw.compare(0, 12, "HTTP/1.1 200") != 0 && raw.compare(0, 12, "HTTP/1.0 200") != 0))
        return false;
    if (bodyStart == std::string::npos) return false;
    const size_t got = raw.size() - bodyStart;
    if (length >= 0) {
        if (got < uint64_t(length)) return false;
        body.assign(raw, bodyStart, size_t(length));
    } else {
        body.assign(raw, bodyStart, got);
    }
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
    return curlGet(url, headers, body);
}

bool httpGetAny(const std::string& url, std::string& body) {
    return httpGetAnyHdr(url, std::string(), body);
}

bool httpGetAnyH2(const std::string& url, const std::string& header1, const std::string& header2,
                  std::string& body) {
    body.clear();
    if (!startsWith(url, "https://")) return httpGetProg(url, body, nullptr, nullptr);
    if (!secureUrlOk(url)) return false;
    std::vector<std::string> headers;
    for (const std::string* h : {&header1, &header2})
        if (!h->empty() && h->size() <= kMaxSecureLen && allOf(*h, inHeaderSet))
            headers.push_back(*h);
    return curlGet(url, headers, body);
}

void renderBar(char* out, uint64_t percent) {
    uint64_t filled = percent > 100 ? 20 : percent * 20 / 100;
    for (uint64_t i = 0; i < 20; ++i) out[i] = i < filled ? '#' : '.';
    out[20] = 0;
}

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
    if (n >= int(sizeof line)) n = int(sizeof line) - 1;
    if (p->lastLen > 0) std::printf("\r%*s\r", int(p->lastLen), "");
    std::fwrite(line, 1, size_t(n), stdout);
    p->lastLen = n;
    std::fflush(stdout);
}

}  // namespace qor::pkg
