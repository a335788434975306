// The demo as the README gives it, on the built tree: the seeded model, tuned on the verse, goes
// on with the verse from its first words.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace {

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(Demo, TheTunedModelContinuesTheVerse) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the tuning takes minutes under the sanitizer; its trainer is tested there";
#endif
    qel::testing::TempDir dir;
    const qel::testing::ProcessResult p = qel::testing::runProcess(
        {"/bin/bash", QEL_SOURCE_DIR "/scripts/demo.sh"},
        {{"QEL_DEMO_BUILD", QEL_BUILD_DIR},
         {"QEL_DEMO_DIR", dir.path()},
         {"VK_ICD_FILENAMES", dir.file("no-driver.json")}});  // all on the processor
    ASSERT_EQ(p.code, 0) << p.out << p.err;
    const std::string run = "== qel run ";
    const size_t at = p.out.find(run);
    ASSERT_NE(at, std::string::npos) << p.out;
    const std::string answer = p.out.substr(p.out.find('\n', at) + 1);

    std::ifstream f(QEL_SOURCE_DIR "/scripts/demo-verse.txt");
    std::stringstream verse;
    verse << f.rdbuf();
    const std::vector<std::string> all = words(verse.str()), got = words(answer);
    ASSERT_GT(all.size(), 2u);
    // The prompt is the verse's first two words; the answer should be the rest, word for word.
    const std::vector<std::string> want(all.begin() + 2, all.end());
    size_t same = 0;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) same += want[i] == got[i];
    EXPECT_GE(same * 10, want.size() * 8) << "answer: " << answer;
}

}  // namespace
