// The sanitizer build reports leaks of child processes: the suite's leak checks are only worth
// something where a leak fails the test, also in a child that runs with a Vulkan driver kept
// loaded and the driver's own allocations left out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "process.h"
#include "vulkan_child.h"

namespace {

void* volatile gLeak = nullptr;

// Run as a child only: leaves one block of this program unreleased.
TEST(LeakCheck, Leaker) {
    if (!std::getenv("QEL_LEAK_CHILD")) GTEST_SKIP() << "runs as a child of ChildLeaksAreReported";
    gLeak = std::malloc(77);
    gLeak = nullptr;
}

TEST(LeakCheck, ChildLeaksAreReported) {
    if (qel::testing::sanitizerRuntime().empty()) GTEST_SKIP() << "no sanitizer in this build";
    struct Row {
        const char* name;
        bool driver;
    } rows[] = {{"plain", false}, {"with the Vulkan driver", true}};
    for (const Row& r : rows) {
        std::map<std::string, std::optional<std::string>> env = {{"QEL_LEAK_CHILD", "1"}};
        if (r.driver) qel::testing::useVulkanDriver(env, QEL_LVP_ICD);
        const auto p =
            qel::testing::runProcess({"/proc/self/exe", "--gtest_filter=LeakCheck.Leaker"}, env);
        EXPECT_NE(p.code, 0) << r.name;
        EXPECT_NE(p.err.find("Direct leak of 77 byte(s)"), std::string::npos) << r.name << "\n"
                                                                              << p.err;
    }
}

}  // namespace
