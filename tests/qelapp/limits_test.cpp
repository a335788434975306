// Packing and extraction of hostile inputs, each run under a time limit, a memory limit and an
// output-size limit: a sparse file far larger than memory is streamed (packed by its size, or
// stopped by a failing write), an index cut short is an error, and many entries of one path
// extract in linear time.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app_bytes.h"
#include "process.h"
#include "qor/qelapp/qel_app.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::ProcessResult;
using qel::testing::TempDir;

// Runs a program in `cwd` under 20 s, 256 MiB of address space (not with the address
// sanitizer, which reserves far more) and 64 MiB of output per file (a write past it fails).
ProcessResult limited(const std::string& exe, const std::vector<std::string>& args,
                      const std::string& cwd) {
#if defined(__SANITIZE_ADDRESS__)
    const std::string memory;
#else
    const std::string memory = "ulimit -v 262144; ";
#endif
    std::vector<std::string> argv = {
        "/bin/bash", "-c", memory + "ulimit -f 65536; trap '' XFSZ; exec timeout 20 \"$0\" \"$@\"",
        exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return qel::testing::runProcess(argv, {}, "", cwd);
}

void put(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    qelapp_test::writeBytes(p.string(), data);
}

// An app directory holding a module and a sparse file of `size` bytes.
void sparseApp(const TempDir& tmp, uint64_t size) {
    put(tmp.file("app/main.qelb"), "QELB");
    put(tmp.file("app/big.bin"), "");
    fs::resize_file(tmp.file("app/big.bin"), size);
}

TEST(AppLimits, HostileInputsUnderLimits) {
    const uint64_t k64GiB = 64ull << 30, k48MiB = 48ull << 20;
    std::string repeated;
    for (int i = 0; i < 99999; ++i) repeated += "644 0 0 a\n";
    repeated += "644 0 1 a\n";
    const struct {
        const char* name;
        std::function<void(const TempDir&)> setup;
        std::string exe;
        std::vector<std::string> args;
        int code;
        std::string err;  // the whole of standard error, when not empty
        std::function<void(const TempDir&)> check;
    } rows[] = {
        {"qel pack of a sparse 64 GiB file",
         [&](const TempDir& t) { sparseApp(t, k64GiB); },
         QEL_EXE,
         {"pack", "app", "-o", "a.qel"},
         1,
         "qel pack: write failed for a.qel\n",
         [](const TempDir& t) {
             EXPECT_FALSE(fs::exists(t.file("a.qel")));
             EXPECT_FALSE(fs::exists(t.file("a.qel.tmp")));
         }},
        {"qel_flutter_pack pack of a sparse 64 GiB file",
         [&](const TempDir& t) { sparseApp(t, k64GiB); },
         QEL_FLUTTER_PACK_EXE,
         {"pack", "app", "-o", "b.qel"},
         1,
         "qel_flutter_pack: write failed for b.qel\n",
         [](const TempDir& t) {
             EXPECT_FALSE(fs::exists(t.file("b.qel")));
             EXPECT_FALSE(fs::exists(t.file("b.qel.tmp")));
         }},
        {"a sparse file within the output limit is packed by its size",
         [&](const TempDir& t) { sparseApp(t, k48MiB); },
         QEL_FLUTTER_PACK_EXE,
         {"pack", "app", "-o", "c.qel"},
         0,
         "",
         [&](const TempDir& t) {
             std::string manifest, err;
             std::vector<qor::qelapp::File> files;
             ASSERT_TRUE(qor::qelapp::read(t.file("c.qel"), manifest, files, err)) << err;
             ASSERT_EQ(files.size(), 2u);
             EXPECT_EQ(files[0].path, "big.bin");
             EXPECT_EQ(files[0].data.size(), k48MiB);
         }},
        {"an index cut short",
         [](const TempDir& t) {
             qelapp_test::writeBytes(t.file("cut.qel"), qelapp_test::appContainer(
                                                            "{}\n", "ab", "644 0 1 a\n644 1 1 b"));
         },
         QEL_FLUTTER_PACK_EXE,
         {"extract", "cut.qel", "out"},
         1,
         "qel_flutter_pack: the index of cut.qel is cut short (no line feed after its last line)\n",
         [](const TempDir& t) { EXPECT_FALSE(fs::exists(t.file("out/a"))); }},
        {"100,000 entries of one path",
         [&](const TempDir& t) {
             qelapp_test::writeBytes(t.file("many.qel"),
                                     qelapp_test::appContainer("{}\n", "y", repeated));
         },
         QEL_FLUTTER_PACK_EXE,
         {"extract", "many.qel", "out"},
         0,
         "",
         [](const TempDir& t) {
             // The last entry is what writing every one in order would have left.
             EXPECT_EQ(qelapp_test::readBytes(t.file("out/a")), "y");
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir tmp;
        r.setup(tmp);
        const ProcessResult p = limited(r.exe, r.args, tmp.path());
        EXPECT_EQ(p.code, r.code) << p.err;
        if (!r.err.empty()) {
            EXPECT_EQ(p.err, r.err);
        }
        r.check(tmp);
    }
}

}  // namespace
