/*
 * Exercises the file helpers against real files in a temporary directory that each test makes for
 * itself. Reads must deliver the whole file or fail with an empty result, opening must turn away
 * whatever is not a regular file without waiting, and replacing must leave either the new content
 * or the old. The replacing test relies on readWholeFile to look at the destination, so a fault in
 * reading can show up there as well.
 */
#include "qor/base/file_io.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "temp_dir.h"

namespace {

void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ReadWholeFile, EveryByteOrNothing) {
    qel::testing::TempDir dir;
    // The file is 200003 bytes long: the zeros show that a null byte does not end the read, and
    // the final 'd' that the tail arrives.
    const std::string big(200000, '\0');
    put(dir.file("big"), big + "end");
    put(dir.file("empty"), "");

    std::vector<uint8_t> bytes;
    ASSERT_TRUE(qor::readWholeFile(dir.file("big"), bytes));
    EXPECT_EQ(bytes.size(), big.size() + 3);
    EXPECT_EQ(bytes.back(), 'd');
    // Starts non-empty so that reading an empty file must clear it.
    std::string text = "stale";
    ASSERT_TRUE(qor::readWholeFile(dir.file("empty"), text));
    EXPECT_TRUE(text.empty());

    struct Refused {
        std::string path;
        uint64_t maxBytes;
    } cases[] = {
        {dir.path(), UINT64_MAX},                 // a directory
        {dir.file("missing"), UINT64_MAX},        // nothing there
        {"/dev/zero", UINT64_MAX},                // no regular file: would never end
        {dir.file("big"), uint64_t(big.size())},  // larger than allowed
    };
    for (const Refused& c : cases) {
        // Filled before each call, so the check for emptiness proves that a refused read drops old
        // content.
        bytes.assign(3, 1);
        EXPECT_FALSE(qor::readWholeFile(c.path, bytes, c.maxBytes)) << c.path;
        EXPECT_TRUE(bytes.empty()) << c.path;
    }
}

// Whatever lies at the path, the open returns at once: a FIFO without a writer, a socket and a
// device are refused as not regular (the FIFO would otherwise block the open for good).
TEST(OpenRegularFile, NeverWaitsAndKeepsOnlyRegularFiles) {
    qel::testing::TempDir dir;
    put(dir.file("file"), "abc");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = dir.file("sock");
    // Guards the strcpy below; the strict comparison leaves room for the terminating null.
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct Case {
        std::string path;
        bool opens, notRegular;
        int err;
    } cases[] = {
        {dir.file("file"), true, false, 0}, {dir.file("fifo"), false, true, ENXIO},
        {sockPath, false, true, 0},         {"/dev/null", false, true, ENXIO},
        {dir.path(), false, true, EISDIR},  {dir.file("missing"), false, false, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        uint64_t size = 99;
        // Starts as the opposite of the expected value, so the row passes only if the call writes
        // it.
        bool notRegular = !c.notRegular;
        errno = 0;
        FILE* f = qor::openRegularFile(c.path, &size, &notRegular);
        EXPECT_EQ(f != nullptr, c.opens);
        EXPECT_EQ(notRegular, c.notRegular);
        // Rows with err 0 leave errno unchecked, among them the socket.
        if (c.err) {
            EXPECT_EQ(errno, c.err);
        }
        if (f) {
            EXPECT_EQ(size, 3u);
            char buf[4] = {};
            EXPECT_EQ(std::fread(buf, 1, 4, f), 3u);  // an ordinary blocking stream again
            std::fclose(f);
        }
    }
    close(sock);
}

// A result file replaces the destination only when it was written in full.
TEST(WriteFileReplacing, WholeFileOrTheOldOne) {
    qel::testing::TempDir dir;
    const std::string dst = dir.file("out");
    put(dst, "old");
    // The callback leaves a partial temporary file and then reports an error. That error must come
    // back unchanged, the destination must keep "old", and the temporary file must be gone.
    const qor::Status failed = qor::writeFileReplacing(
        dst,
        [](const std::string& tmp) {
            put(tmp, "half");
            return qor::Status(qor::StatusCode::IOError, "x: disk full");
        },
        "x: ");
    EXPECT_STREQ(failed.message(), "x: disk full");
    std::string text;
    ASSERT_TRUE(qor::readWholeFile(dst, text));
    EXPECT_EQ(text, "old");
    EXPECT_FALSE(std::ifstream(dst + ".tmp").good());

    ASSERT_TRUE(qor::writeBytesReplacing(dst, "new", 3).ok());
    ASSERT_TRUE(qor::readWholeFile(dst, text));
    EXPECT_EQ(text, "new");
    EXPECT_FALSE(std::ifstream(dst + ".tmp").good());

    // Missing parent directories are not created, so the temporary file beside the destination
    // cannot be opened; the message names that file after the caller's prefix.
    EXPECT_STREQ(
        qor::writeBytesReplacing(dir.file("no/dir/out"), "x", 1, "x: ").message(),
        ("x: cannot create '" + dir.file("no/dir/out") + ".tmp': No such file or directory")
            .c_str());
}

}  // namespace
