// qel info through the shipped container-format plug-in: the summary and tensor table of a
// model written by the fixture builder, and the reader's reason for files it refuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "process.h"
#include "qor/container/qel2_reader.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The tests run the real executable as a child process and compare its exit code, standard output
// and standard error with exact text. The fixture gives each test a temporary directory whose
// plugins folder links to two built plug-ins, and the child gets that folder as its plug-in path
// and the directory as its home. For a good model, the expected text is built by opening the same
// file with the reader directly. For refused files, the expected reasons are written out in a
// table.
class ShippedFormat : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    void SetUp() override {
        fs::create_directories(dir.file("plugins"));
        for (const char* p : {"libqel_format_qel2.so", "libqel_runtime_llama_cpu.so"})
            fs::create_symlink(std::string(QEL_PLUGIN_DIR) + "/" + p, dir.file("plugins/") + p);
    }
    qel::testing::ProcessResult info(const std::string& path) {
        return qel::testing::runProcess(
            {QEL_EXE, "info", path},
            {{"QEL_PLUGIN_PATH", dir.file("plugins")}, {"HOME", dir.path()}});
    }
};

TEST_F(ShippedFormat, SummaryAndTensorTableOfAModel) {
    const std::string model = dir.file("tiny.qel");
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(model, qel::fixtures::TinyLlamaOptions()).ok());
    qor::QEL2Reader r;
    ASSERT_TRUE(r.open(model.c_str()).ok());
    // With more than 8 tensors the listing is cut short, so the closing "..." line is expected. It
    // also keeps the index in the loop below within the table.
    ASSERT_GT(r.tensorCount(), 8u);
    std::string want = "QEL model: " + model + "\n  version 2 | sections " +
                       std::to_string(r.sectionCount()) + " | tensors " +
                       std::to_string(r.tensorCount()) + " | size " +
                       std::to_string(fs::file_size(model)) + " bytes\n";
    for (uint32_t i = 0; i < 8; ++i) {
        const qor::qel2::TensorEntry& t = r.tensors()[i];
        want += "  tensor[" + std::to_string(i) + "] " + t.name +
                " dtype=" + std::to_string(t.dtype) + " ndim=" + std::to_string(t.ndim) +
                " size=" + std::to_string(t.size) + "\n";
    }
    // The number here is the count of all tensors, not of those left out.
    want += "  ... (" + std::to_string(r.tensorCount()) + " tensors total)\n";
    want += "  runtime: llama-cpu (conf 40, arch llama)\n";
    auto p = info(model);
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.out, want);
    EXPECT_EQ(p.err, "");
}

TEST_F(ShippedFormat, RefusedFilesSayWhy) {
    const std::string empty = dir.file("empty.qel");
    ASSERT_TRUE(qel::fixtures::writeFile(empty, {}));
    struct Row {
        std::string path;
        const char* damage;  // a damaged-fixture case written to the path first
        // The end of the error line, after the fixed prefix and the path.
        std::string tail;
    } rows[] = {
        {dir.file("missing.qel"), nullptr, "No such file or directory"},
        {dir.path(), nullptr, "is a directory, not a container file"},
        {empty, nullptr, "the file is empty"},
        {dir.file("short.qel"), "file-too-small", "QEL2: file too small"},
        {dir.file("magic.qel"), "bad-magic", "QEL2: bad magic"},
        {dir.file("crc.qel"), "crc-mismatch", "QEL2: CRC mismatch"},
        {dir.file("out.qel"), "tensor-outside-weights",
         "QEL2: tensor weight lies outside the weight data"},
    };
    for (const Row& row : rows) {
        // Rows without a damage name use the path as it stands: never created, a directory, or the
        // empty file written above.
        if (row.damage) {
            ASSERT_TRUE(qel::fixtures::writeDamaged(row.damage, row.path).ok());
        }
        auto p = info(row.path);
        EXPECT_EQ(p.code, 1) << row.path;
        // A refused file must print nothing on standard output, not even a partial summary; the
        // reason goes to standard error with exit code 1.
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, "qel info: cannot open " + row.path + ": " + row.tail + "\n");
    }
}

}  // namespace
