// The GET client: plain HTTP against a loopback server, https through a stand-in curl program
// that records how it was started, and the progress line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "http_response.h"
#include "pkg_fixtures.h"
#include "qor/pkg/package_manager.h"
#include "temp_dir.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::readText;
using qel::testing::TestServer;

std::string ok(const std::string& headers, const std::string& body) {
    return "HTTP/1.1 200 OK\r\n" + headers + "\r\n" + body;
}

TEST(PlainHttp, RequestLineAndHost) {
    TestServer srv;
    srv.set("/p/q?a=1&b=2", "hello");
    std::string body;
    ASSERT_TRUE(qor::pkg::httpGetProg(srv.base() + "/p/q?a=1&b=2", body, nullptr, nullptr));
    EXPECT_EQ(body, "hello");
    srv.set("/", "root");
    ASSERT_TRUE(qor::pkg::httpGetAny(srv.base(), body));
    EXPECT_EQ(body, "root");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], "GET /p/q?a=1&b=2 HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(srv.port()) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reqs[1].substr(0, 16), "GET / HTTP/1.1\r\n");
}

TEST(PlainHttp, ResponseTable) {
    TestServer srv;
    struct {
        const char* name;
        std::string response;
        bool ok;
        std::string body;
    } rows[] = {
        {"no length", ok("", "abc"), true, "abc"},
        {"length cuts", ok("Content-Length: 2\r\n", "abcdef"), true, "ab"},
        {"short body", ok("Content-Length: 9\r\n", "abc"), false, ""},
        {"any case", ok("CoNtEnT-LeNgTh:  3\r\n", "abcdef"), true, "abc"},
        {"x-content-length first", ok("X-Content-Length: 1\r\nContent-Length: 5\r\n", "abcdef"),
         true, "a"},
        {"chunked decoded", ok("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), true,
         "abc"},
        {"chunks, extension, trailer",
         ok("transfer-encoding: chunked\r\n",
            "4;x=y\r\nabcd\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n"),
         true, "abcd0123456789"},
        {"chunked wins over length",
         ok("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), true,
         "abc"},
        {"chunked without last chunk", ok("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n"), false,
         ""},
        {"chunk size not hex", ok("Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n"),
         false, ""},
        {"chunk longer than its size",
         ok("Transfer-Encoding: chunked\r\n", "3\r\nabcd\r\n0\r\n\r\n"), false, ""},
        {"empty body", ok("Content-Length: 0\r\n", ""), true, ""},
        {"http/1.0", "HTTP/1.0 200 OK\r\n\r\nold", true, "old"},
        {"redirect", "HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n", false, ""},
        {"not found", "HTTP/1.1 404 Not Found\r\n\r\n", false, ""},
        {"no header end", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", false, ""},
    };
    int i = 0;
    for (const auto& r : rows) {
        const std::string path = "/r" + std::to_string(i++);
        srv.setRaw(path, r.response);
        std::string body = "stale";
        EXPECT_EQ(qor::pkg::httpGetProg(srv.base() + path, body, nullptr, nullptr), r.ok) << r.name;
        if (r.ok) {
            EXPECT_EQ(body, r.body) << r.name;
        }
    }
}

TEST(PlainHttp, CutShortIsAFailure) {
    TestServer srv;
    // Without a length the body ends where the peer closes; a reset is no end.
    srv.setReset("/cut", ok("", std::string(50000, 'c')));
    srv.set("/whole", std::string(50000, 'w'));
    std::string body;
    EXPECT_FALSE(qor::pkg::httpGetProg(srv.base() + "/cut", body, nullptr, nullptr));
    EXPECT_TRUE(qor::pkg::httpGetProg(srv.base() + "/whole", body, nullptr, nullptr));
}

TEST(PlainHttp, BodyBoundedByTheExpectedSize) {
    TestServer srv;
    const std::string big(1 << 20, 'b');
    srv.setRaw("/nolength", ok("", big));
    srv.setRaw("/announced", ok("Content-Length: " + std::to_string(big.size()) + "\r\n", big));
    srv.setRaw("/chunked",
               ok("Transfer-Encoding: chunked\r\n", "100000\r\n" + big + "\r\n0\r\n\r\n"));
    srv.set("/fits", std::string(4096, 'f'));
    uint64_t lastDone = 0;
    auto note = [](uint64_t done, uint64_t, void* ctx) { *static_cast<uint64_t*>(ctx) = done; };
    for (const char* path : {"/nolength", "/announced", "/chunked"}) {
        qor::pkg::HttpLimits lim;
        lim.maxBody = 4096;
        lastDone = 0;
        std::string body;
        EXPECT_FALSE(qor::pkg::httpGetProg(srv.base() + path, body, note, &lastDone, &lim)) << path;
        EXPECT_TRUE(lim.tooLarge) << path;
        EXPECT_LE(lastDone, 4096u + 16384u) << path;  // reading stopped near the bound
    }
    qor::pkg::HttpLimits lim;
    lim.maxBody = 4096;
    std::string body;
    EXPECT_TRUE(qor::pkg::httpGetProg(srv.base() + "/fits", body, nullptr, nullptr, &lim));
    EXPECT_EQ(body.size(), 4096u);
    EXPECT_FALSE(lim.tooLarge);
}

TEST(PlainHttp, OverallDeadline) {
    TestServer srv;
    // Every byte arrives well within the read time-out, but the whole would take seconds.
    srv.setDrip("/slow", ok("Content-Length: 40\r\n", std::string(40, 's')), 100);
    qor::pkg::HttpLimits lim;
    lim.deadlineMs = 600;
    std::string body;
    EXPECT_FALSE(qor::pkg::httpGetProg(srv.base() + "/slow", body, nullptr, nullptr, &lim));
    EXPECT_FALSE(lim.tooLarge);
}

TEST(PlainHttp, RefusedWithoutTraffic) {
    TestServer srv;
    std::string body;
    EXPECT_FALSE(qor::pkg::httpGetProg("https://127.0.0.1/x", body, nullptr, nullptr));
    EXPECT_FALSE(qor::pkg::httpGetProg("", body, nullptr, nullptr));
    // A line break in the URL would add header lines of the caller's choosing.
    EXPECT_FALSE(qor::pkg::httpGetProg(srv.base() + "/a\r\nX-Evil: 1", body, nullptr, nullptr));
    EXPECT_FALSE(qor::pkg::httpGetProg(srv.base() + "/a b", body, nullptr, nullptr));
    EXPECT_TRUE(srv.requests().empty());
}

TEST(PlainHttp, ProgressAfterHeader) {
    TestServer srv;
    srv.set("/big", std::string(100000, 'z'));
    struct Seen {
        uint64_t lastDone = 0, total = 0;
        int calls = 0;
    } seen;
    std::string body;
    ASSERT_TRUE(qor::pkg::httpGetProg(
        srv.base() + "/big", body,
        [](uint64_t done, uint64_t total, void* ctx) {
            Seen* s = static_cast<Seen*>(ctx);
            s->lastDone = done;
            s->total = total;
            ++s->calls;
        },
        &seen));
    EXPECT_GE(seen.calls, 1);
    EXPECT_EQ(seen.lastDone, 100000u);
    EXPECT_EQ(seen.total, 100000u);
}

// The response parser on its own: how the bytes are cut into pieces changes nothing, also for
// a header block near its bound and a body that passes its bound before its framing breaks.
TEST(ResponseParser, PiecesChangeNothing) {
    struct Out {
        bool finished, tooLarge;
        std::string body;
    };
    auto feed = [](const std::string& r, uint64_t maxBody, size_t piece) {
        qor::pkg::HttpResponseParser p(maxBody);
        bool good = true;
        for (size_t at = 0; good && !p.complete() && at < r.size(); at += piece)
            good = p.feed(r.data() + at, std::min(piece, r.size() - at));
        return Out{good && p.finish(), p.tooLarge(), p.body()};
    };
    // The header block ends 20 + n bytes in.
    auto head = [](size_t n) {
        return "HTTP/1.1 200 OK\r\nX: " + std::string(n, 'x') + "\r\n\r\n";
    };
    const size_t bound = qor::pkg::HttpResponseParser::kMaxHeader;
    struct {
        const char* name;
        std::string response;
        uint64_t maxBody;
        bool finished, tooLarge;
        std::string body;
    } rows[] = {
        {"header block past the bound", head(70000) + "body", 0, false, false, ""},
        {"header block ends at the bound", head(bound - 20) + "body", 0, true, false, "body"},
        {"header block ends past the bound", head(bound - 19) + "body", 0, false, false, ""},
        {"chunks over the bound, then broken framing",
         ok("Transfer-Encoding: chunked\r\n", "14\r\n" + std::string(20, 'c') + "\r\nzz\r\n"), 16,
         false, true, ""},
        {"length cuts", ok("Content-Length: 3\r\n", "abcdef"), 0, true, false, "abc"},
        {"chunks", ok("Transfer-Encoding: chunked\r\n", "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n"), 0, true,
         false, "abc"},
    };
    for (const auto& r : rows) {
        for (size_t piece : {size_t(1), size_t(7), size_t(16384), r.response.size()}) {
            const Out o = feed(r.response, r.maxBody, piece);
            EXPECT_EQ(o.finished, r.finished) << r.name << ", pieces of " << piece;
            EXPECT_EQ(o.tooLarge, r.tooLarge) << r.name << ", pieces of " << piece;
            if (r.finished) {
                EXPECT_EQ(o.body, r.body) << r.name << ", pieces of " << piece;
            }
        }
    }
}

TEST(ProgressLine, Format) {
    char bar[21];
    qor::pkg::renderBar(bar, 25);
    EXPECT_STREQ(bar, "#####...............");
    qor::pkg::renderBar(bar, 150);
    EXPECT_STREQ(bar, "####################");
    qor::pkg::DownloadProgress p;
    p.index = 3;
    p.total = 12;
    p.name = "a.dll";
    p.enabled = true;
    std::string out = qel::testing::captureStdout([&] { qor::pkg::onInitProgress(50, 200, &p); });
    const std::string line =
        "  [ 3/12] a.dll" + std::string(27, ' ') + " [#####...............]  25%";
    EXPECT_EQ(out, line);
    EXPECT_EQ(p.lastLen, int32_t(line.size()));
    out = qel::testing::captureStdout([&] { qor::pkg::onInitProgress(0, 0, &p); });
    EXPECT_EQ(out.substr(0, line.size() + 2), "\r" + std::string(line.size(), ' ') + "\r");
    EXPECT_NE(out.find("[....................]   0%"), std::string::npos);
    p.enabled = false;
    EXPECT_EQ(qel::testing::captureStdout([&] { qor::pkg::onInitProgress(1, 2, &p); }), "");
}

// A stand-in curl on PATH: writes each argument on a line of its own to $CURL_LOG, copies any
// "-H @file" header file to $CURL_LOG.hdr, prints $CURL_BODY and exits with $CURL_RC.
class SecureHttp : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    std::string log = dir.file("curl.log");
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";

    void SetUp() override {
        const std::string script =
            "#!/bin/sh\n"
            ": > \"$CURL_LOG\"\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$CURL_LOG\";\n"
            "  case \"$a\" in @*) cat \"${a#@}\" > \"$CURL_LOG.hdr\";\n"
            "    stat -c %a \"${a#@}\" > \"$CURL_LOG.mode\";; esac; done\n"
            "printf '%s' \"$CURL_BODY\"\n"
            "exit ${CURL_RC:-0}\n";
        fs::create_directories(dir.file("bin"));
        ASSERT_TRUE(qor::pkg::writeFile(dir.file("bin/curl"), script));
        chmod(dir.file("bin/curl").c_str(), 0755);
        setenv("PATH", (dir.file("bin") + ":" + savedPath).c_str(), 1);
        setenv("CURL_LOG", log.c_str(), 1);
        setenv("CURL_BODY", "secure body", 1);
        unsetenv("CURL_RC");
    }
    void TearDown() override { setenv("PATH", savedPath.c_str(), 1); }
};

TEST_F(SecureHttp, ArgumentsArriveWholeAndTokenStaysOutOfThem) {
    std::string body;
    const std::string url = "https://api.example.test/repos/o/r/contents/x?ref=main&a=%20";
    ASSERT_TRUE(qor::pkg::httpGetAnyH2(url, "Accept: application/vnd.github.raw",
                                       "Authorization: Bearer tok_123.abc", body));
    EXPECT_EQ(body, "secure body");
    const std::string args = readText(log);
    EXPECT_EQ(args.substr(0, args.find("@")),
              "-fsSL\n--max-time\n120\n-H\nAccept: application/vnd.github.raw\n-H\n");
    EXPECT_EQ(args.substr(args.rfind('\n', args.size() - 2) + 1), url + "\n");
    EXPECT_EQ(args.find("tok_123"), std::string::npos);
    EXPECT_EQ(readText(log + ".hdr"), "Authorization: Bearer tok_123.abc\n");
    EXPECT_EQ(readText(log + ".mode"), "600\n");
    const std::string hdrFile =
        args.substr(args.find('@') + 1, args.find('\n', args.find('@')) - args.find('@') - 1);
    EXPECT_FALSE(fs::exists(hdrFile));  // removed after curl ended
}

TEST_F(SecureHttp, PlainGetHasNoHeaderOption) {
    std::string body;
    ASSERT_TRUE(qor::pkg::httpGetAny("https://h.test/a", body));
    EXPECT_EQ(readText(log), "-fsSL\n--max-time\n120\nhttps://h.test/a\n");
    // Headers outside the header set are left out, the request still runs.
    ASSERT_TRUE(qor::pkg::httpGetAnyH2("https://h.test/a", "X=1", "", body));
    EXPECT_EQ(readText(log), "-fsSL\n--max-time\n120\nhttps://h.test/a\n");
}

TEST_F(SecureHttp, BoundsReachCurl) {
    qor::pkg::HttpLimits lim;
    lim.maxBody = 3;  // "secure body" is longer
    lim.deadlineMs = 5000;
    std::string body;
    EXPECT_FALSE(qor::pkg::httpGetAnyH2("https://h.test/a", "", "", body, &lim));
    EXPECT_TRUE(lim.tooLarge);
    EXPECT_EQ(readText(log), "-fsSL\n--max-time\n5\nhttps://h.test/a\n");
    lim.maxBody = 11;
    EXPECT_TRUE(qor::pkg::httpGetAnyH2("https://h.test/a", "", "", body, &lim));
    EXPECT_EQ(body, "secure body");
}

TEST_F(SecureHttp, IllFormedUrlsStartNothing) {
    std::string body;
    for (const std::string& url : std::vector<std::string>{
             "https://h.test/a b", "https://h.test/'x'", "https://h.test/$(id)",
             "https://h.test/a#b", "https://h.test/(x)", "https://h.test/\xc3\xa9",
             "https://h.test/" + std::string(2049 - 15, 'a')}) {
        EXPECT_FALSE(qor::pkg::httpGetAny(url, body)) << url;
        EXPECT_FALSE(fs::exists(log)) << url;
    }
    EXPECT_TRUE(qor::pkg::httpGetAny("https://h.test/" + std::string(2048 - 15, 'a'), body));
    EXPECT_FALSE(qor::pkg::httpGetAnyHdr("https://h.test/a", "Accept: x", body));  // blank
}

TEST_F(SecureHttp, FailuresOfTheProgram) {
    std::string body;
    setenv("CURL_RC", "22", 1);
    EXPECT_FALSE(qor::pkg::httpGetAny("https://h.test/a", body));
    setenv("CURL_RC", "0", 1);
    setenv("CURL_BODY", "", 1);
    EXPECT_FALSE(qor::pkg::httpGetAny("https://h.test/a", body));  // empty body
    setenv("PATH", dir.file("nowhere").c_str(), 1);
    EXPECT_FALSE(qor::pkg::httpGetAny("https://h.test/a", body));
}

}  // namespace
