// The processor and graphics-card scans on fixture files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "listing_commands.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each test writes small text files into its own temporary directory, points a scan at them and
// compares the result, so the expected values do not depend on the machine's real hardware. The
// exception is the processor count when the file lists none, which is compared with the system's
// own count. The graphics tests build a directory tree of cards, scan it into a list and also
// check the text printed from that list. Files are written in binary mode and closed before the
// scan starts, so it sees the exact bytes, carriage returns included.
void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

unsigned osProcessors() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; without this test the cast would make it a huge count.
    return n < 0 ? 0u : unsigned(n);
}

TEST(CpuInfo, CountsProcessorsAndKeepsTheFirstModelName) {
    qel::testing::TempDir dir;
    std::string text;
    for (int i = 0; i < 8; ++i) {
        text += "processor\t: " + std::to_string(i) + "\n";
        text +=
            "model name\t: " + std::string(i == 0 ? "Test CPU 9000 @ 3.0GHz" : "Other") + "\r\n";
        // The word "processor" inside a flags line must not count: the total stays at 8, one for
        // each line that starts with it.
        text += "flags\t\t: fpu sse2 processor\n\n";
    }
    put(dir.file("cpuinfo"), text);
    qel::CpuInfo c = qel::scanCpuInfo(dir.file("cpuinfo").c_str());
    EXPECT_EQ(c.count, 8u);
    EXPECT_EQ(c.name, "Test CPU 9000 @ 3.0GHz");
}

TEST(CpuInfo, NameRules) {
    qel::testing::TempDir dir;
    struct Row {
        const char* text;
        const char* name;
    } rows[] = {
        // An empty name and a line without a colon leave "host"; a later line still counts.
        {"processor: 0\nmodel name\t: \t \r\nmodel name without colon\nmodel name: \tReal\n",
         "Real"},
        {"processor: 0\nmodel name:\n", "host"},
        {"processor: 0\nvendor: x\n", "host"},
        // Only the text after the first colon, with its inner colons and trailing spaces.
        {"processor: 0\nmodel name : a:b c \n", "a:b c "},
    };
    for (const Row& r : rows) {
        // The same file is rewritten for each row; opening it for output drops the previous text.
        put(dir.file("cpuinfo"), r.text);
        qel::CpuInfo c = qel::scanCpuInfo(dir.file("cpuinfo").c_str());
        EXPECT_EQ(c.name, r.name) << r.text;
        EXPECT_EQ(c.count, 1u) << r.text;
    }
}

TEST(CpuInfo, FallsBackToTheSystemCount) {
    qel::testing::TempDir dir;
    put(dir.file("cpuinfo"), "model name\t: No Processor Lines\n");
    qel::CpuInfo c = qel::scanCpuInfo(dir.file("cpuinfo").c_str());
    EXPECT_EQ(c.name, "No Processor Lines");
    EXPECT_EQ(c.count, osProcessors());

    // A file that cannot be opened gives the same count as one without processor lines, but no
    // name, so "host" stays.
    qel::CpuInfo missing = qel::scanCpuInfo(dir.file("absent").c_str());
    EXPECT_EQ(missing.name, "host");
    EXPECT_EQ(missing.count, osProcessors());
}

class Drm : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    // Initialized from dir, so it must stay declared after it. The directory itself appears only
    // with the first call of card().
    std::string root = dir.file("drm");

    // A null vendor or vram leaves that file out, while the entry's directory is still created, so
    // the scan meets a card with a part missing.
    void card(const std::string& name, const char* vendor, const char* vram) {
        fs::create_directories(root + "/" + name);
        if (vendor) put(root + "/" + name + "/device/vendor", vendor);
        if (vram) put(root + "/" + name + "/device/mem_info_vram_total", vram);
    }
    std::string print(const std::vector<qel::SysGpu>& gpus) {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        qel::printKernelGpus(f, gpus);
        // The stream sets buf and len when it is flushed or closed, so the close must come before
        // they are read. The buffer is then the caller's to free.
        std::fclose(f);
        std::string s(buf, len);
        std::free(buf);
        return s;
    }
};

TEST_F(Drm, TwoCardsLargestFirst) {
    card("card0", "0x1002\n", "8589934592\n");
    card("card1", "0x10de\n", "17179869184\n");
    std::vector<qel::SysGpu> g = qel::scanDrm(root.c_str());
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].vendor, "NVIDIA");
    EXPECT_EQ(g[0].vram, 17179869184ull);
    EXPECT_EQ(g[1].vendor, "AMD");
    // The number printed is the place in the sorted list, not the one in the directory name: card1
    // comes out as gpu 0. Sizes are in units of 2^20 bytes, 17179869184 / 1048576 = 16384.
    EXPECT_EQ(print(g), "  gpu 0: NVIDIA vram=16384\n  gpu 1: AMD vram=8192\n");
}

TEST_F(Drm, QualifyingEntriesAndVendors) {
    card("card0", "0x1002\n", "1048576\n");
    card("card7", "8086", nullptr);        // no 0x prefix, no memory file: vram 0
    card("card12", "0x10DE\n", "many\n");  // memory that is no number: vram 0
    card("card3", "0x1234\n", "4096\n");   // unknown vendor: dropped
    card("card4", "\n", "4096\n");         // empty vendor line: dropped
    card("card5", nullptr, "4096\n");      // no vendor file: dropped
    card("card0-DP-1", nullptr, nullptr);  // a connector: no device vendor
    card("cardX", "0x10de\n", nullptr);    // fifth character not a digit
    card("card", "0x10de\n", nullptr);     // too short
    // Has a known vendor, but its name does not start with "card", so it is not among the three
    // results.
    card("renderD128", "0x10de\n", nullptr);
    std::vector<qel::SysGpu> g = qel::scanDrm(root.c_str());
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0].vendor, "AMD");
    EXPECT_EQ(g[0].vram, 1048576u);
    // The two cards without a size keep the directory's order.
    std::vector<std::string> zeroVendors;
    // Directory order is unspecified, so the expected order of the two is read from the same
    // directory instead of being fixed here.
    for (const auto& e : fs::directory_iterator(root)) {
        std::string n = e.path().filename().string();
        if (n == "card7") zeroVendors.push_back("Intel");
        if (n == "card12") zeroVendors.push_back("NVIDIA");
    }
    EXPECT_EQ(g[1].vendor, zeroVendors[0]);
    EXPECT_EQ(g[2].vendor, zeroVendors[1]);
    EXPECT_EQ(g[1].vram, 0u);
    EXPECT_EQ(g[2].vram, 0u);
    // A size of 0 leaves out the whole "vram=" part instead of printing a zero.
    EXPECT_EQ(print(g), "  gpu 0: AMD vram=1\n  gpu 1: " + zeroVendors[0] +
                            "\n  gpu 2: " + zeroVendors[1] + "\n");
}

TEST_F(Drm, MissingDirectoryGivesNoCard) {
    // No card() call came before, so root does not exist; the scan returns an empty list rather
    // than failing.
    EXPECT_TRUE(qel::scanDrm(root.c_str()).empty());
    EXPECT_EQ(print({}), "  (no GPU found)\n");
}

}  // namespace
