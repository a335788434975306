// SHA-256: published vectors, piecewise feeding and file digests.
#include "qor/pkg/sha256.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qor/pkg/package_manager.h"
#include "temp_dir.h"

namespace {

using qor::pkg::Sha256;

// Feeds the message in a single update. The tests below use it as the reference for piecewise
// feeding and for files.
std::string digest(const std::string& m) {
    Sha256 s;
    s.update(m.data(), m.size());
    return s.hexDigest();
}

TEST(Sha256, PublishedVectors) {
    struct {
        std::string msg;
        const char* hex;
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopq"
         "rlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Prints the length and not the message, as one of them is a million characters long.
    for (const auto& r : rows) EXPECT_EQ(digest(r.msg), r.hex) << r.msg.size() << " bytes";
}

TEST(Sha256, PiecesGiveTheSameDigest) {
    std::string msg;
    // The low byte of i * 7 alone repeats every 256 bytes. Adding i >> 8 shifts each such run by
    // one (byte 0 is 0, byte 256 is 1), so a block that is skipped or hashed twice changes the
    // digest.
    for (int i = 0; i < 200000; ++i) msg += char(i * 7 + (i >> 8));
    const std::string whole = digest(msg);
    // SHA-256 works on blocks of 64 bytes, so 63 and 65 make the pieces drift across the block
    // boundary while 64 always meets it.
    for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(65536)}) {
        Sha256 s;
        for (size_t off = 0; off < msg.size(); off += piece)
            s.update(msg.data() + off, std::min(piece, msg.size() - off));
        EXPECT_EQ(s.hexDigest(), whole) << "piece " << piece;
    }
    // An update of no bytes must leave the state unchanged.
    Sha256 s;
    s.update(msg.data(), 0);
    s.update(msg.data(), msg.size());
    EXPECT_EQ(s.hexDigest(), whole);
}

TEST(Sha256, FileDigests) {
    qel::testing::TempDir dir;
    // Padding adds one byte and an eight-byte length. 55 bytes are the most that still fit in one
    // block (55 + 1 + 8 = 64); 56 need a second one.
    for (size_t n :
         {size_t(0), size_t(55), size_t(56), size_t(64), size_t(65536), size_t(65536 * 3 + 5)}) {
        std::string content(n, 'q');
        for (size_t i = 0; i < n; ++i) content[i] = char('a' + i % 23);
        const std::string path = dir.file("f" + std::to_string(n));
        ASSERT_TRUE(qor::pkg::writeFile(path, content));
        EXPECT_EQ(qor::pkg::fileSha(path), digest(content)) << n;
    }
    // Compares with a fixed digest, since the loop compares the class only with itself. It reads
    // the file that the pass for n = 0 wrote.
    EXPECT_EQ(qor::pkg::fileSha(dir.file("f0")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(qor::pkg::fileSha(dir.file("missing")), "");
    EXPECT_EQ(qor::pkg::fileSha(dir.path()), "");
}

}  // namespace
