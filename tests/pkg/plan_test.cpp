// Install planning: dependencies, selection by names and the per-file plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qor/pkg/package_manager.h"

namespace {

using qor::pkg::InstalledEntry;
using qor::pkg::SourceManifest;

SourceManifest rec(const std::string& name, const std::string& version,
                   std::vector<qor::pkg::DepSpec> deps, std::vector<std::string> files = {"f"}) {
    SourceManifest m;
    m.name = name;
    m.version = version;
    m.dependencies = std::move(deps);
    for (const std::string& f : files) m.files.push_back({f, "sha-" + f, "", "", 0});
    return m;
}

std::vector<bool> resolved(std::vector<SourceManifest> agg,
                           const std::vector<InstalledEntry>& inst = {}) {
    qor::pkg::resolveDependencies(agg, inst);
    std::vector<bool> out;
    for (const SourceManifest& m : agg) out.push_back(m.resolved);
    return out;
}

TEST(Plan, DependencyFixedPoint) {
    using V = std::vector<bool>;
    // Order does not matter.
    EXPECT_EQ(resolved({rec("a", "1", {{"b", ">=1.0"}}), rec("b", "1.2", {})}), (V{true, true}));
    EXPECT_EQ(resolved({rec("a", "1", {{"b", ">=2.0"}}), rec("b", "1.2", {})}), (V{false, true}));
    InstalledEntry b;
    b.name = "b";
    b.version = "0.1";
    EXPECT_EQ(resolved({rec("a", "1", {{"b", ""}})}, {b}), (V{true}));
    EXPECT_EQ(resolved({rec("a", "1", {{"b", ""}}), rec("b", "1", {{"a", ""}})}),
              (V{false, false}));
    EXPECT_EQ(resolved({rec("a", "1", {{"b", ""}}), rec("b", "1", {{"c", ""}})}),
              (V{false, false}));
    EXPECT_EQ(resolved({rec("a", "1", {{"a", ""}})}), (V{false}));  // itself does not count
}

TEST(Plan, SelectionAndPlan) {
    std::vector<SourceManifest> agg = {
        rec("vulkan-cpu", "1", {}, {"v.so", "x.so"}),
        rec("vulkan-gpu", "1", {{"base", ""}}, {"g.so"}),
        rec("helper", "1", {}, {"libvulkan_helper.so"}),
        rec("base", "1", {}, {"base.so", "x.so"}),
        rec("other", "1", {}, {"o.so"}),
    };
    qor::pkg::resolveDependencies(agg, {});
    using V = std::vector<bool>;
    EXPECT_EQ(qor::pkg::selectRecords(agg, {"vulk"}, false), (V{true, true, true, true, false}));
    EXPECT_EQ(qor::pkg::selectRecords(agg, {}, false), (V{true, true, true, true, true}));
    EXPECT_EQ(qor::pkg::selectRecords(agg, {"vulkan-gpu"}, true),
              (V{false, true, false, true, false}));
    EXPECT_EQ(qor::pkg::selectRecords(agg, {"vulkan"}, true),
              (V{false, false, false, false, false}));

    auto plan = qor::pkg::buildPlan(agg, {true, false, false, true, false});
    std::vector<std::string> files;
    for (const auto& p : plan) files.push_back(p.file);
    EXPECT_EQ(files, (std::vector<std::string>{"v.so", "x.so", "base.so"}));
    EXPECT_TRUE(qor::pkg::buildPlan(agg, {false, false, false, false, false}).empty());
}

TEST(Plan, LongChainsResolveAndWiden) {
    // r0 needs r1 needs ... needs r3999, listed from r0 on: the order that needs the most
    // rounds of a pass-by-pass check.
    const size_t n = 4000;
    std::vector<SourceManifest> agg;
    for (size_t i = 0; i < n; ++i) {
        std::vector<qor::pkg::DepSpec> deps;
        if (i + 1 < n) deps.push_back({"r" + std::to_string(i + 1), ">=1"});
        agg.push_back(rec("r" + std::to_string(i), "1", deps, {"f" + std::to_string(i)}));
    }
    std::vector<SourceManifest> broken = agg;
    qor::pkg::resolveDependencies(agg, {});
    for (const SourceManifest& m : agg) ASSERT_TRUE(m.resolved) << m.name;
    const std::vector<bool> sel = qor::pkg::selectRecords(agg, {"r0"}, true);
    EXPECT_EQ(std::count(sel.begin(), sel.end(), true), long(n));  // all of r0's chain

    broken.back().dependencies.push_back({"missing", ""});
    qor::pkg::resolveDependencies(broken, {});
    for (const SourceManifest& m : broken) ASSERT_FALSE(m.resolved) << m.name;
}

TEST(Plan, TopicSearchPackagesOnlyByName) {
    std::vector<SourceManifest> agg = {rec("app", "1", {{"tool", ""}}, {"app.so"}),
                                       rec("tool", "1", {}, {"tool.so"}),
                                       rec("toolbox", "1", {}, {"box.so"})};
    agg[1].byNameOnly = agg[2].byNameOnly = true;
    qor::pkg::resolveDependencies(agg, {});
    using V = std::vector<bool>;
    EXPECT_EQ(qor::pkg::selectRecords(agg, {}, false), (V{true, false, false}));
    EXPECT_EQ(qor::pkg::selectRecords(agg, {"app"}, false), (V{true, false, false}));
    EXPECT_EQ(qor::pkg::selectRecords(agg, {"tool"}, false), (V{false, true, false}));
    EXPECT_EQ(qor::pkg::selectRecords(agg, {"box"}, false), (V{false, false, false}));
    EXPECT_EQ(qor::pkg::selectRecords(agg, {"app", "toolbox"}, false), (V{true, false, true}));
}

TEST(Plan, OneManifestOffersEachNameAndFileOnce) {
    auto with = [](SourceManifest m, const std::string& file, const std::string& sha) {
        m.files.push_back({file, sha, "", "", 0});
        return m;
    };
    std::vector<SourceManifest> recs = {
        rec("a", "1", {}, {"a1.so"}),
        rec("a", "2", {}, {"a2.so"}),  // the name again
        with(rec("b", "1", {}, {}), "x.so", "one"),
        with(rec("c", "1", {}, {"c.so"}), "x.so", "two"),             // x.so with another digest
        with(rec("d", "1", {}, {}), "x.so", "one"),                   // the same digest: fine
        with(with(rec("e", "1", {}, {}), "e.so", "1"), "e.so", "2"),  // itself
    };
    qor::pkg::refuseManifestConflicts("http://s", recs);
    std::vector<std::string> kept;
    for (const SourceManifest& m : recs) kept.push_back(m.name + m.version);
    EXPECT_EQ(kept, (std::vector<std::string>{"a1", "b1", "d1"}));
}

TEST(Plan, PackageWithAFileOfAnotherDigestIsLeftOutWhole) {
    std::vector<SourceManifest> agg = {rec("a", "1", {}, {"x.so", "a.so"}),
                                       rec("b", "1", {}, {"b.so", "x.so"})};
    agg[1].files[1].sha256 = "other";
    std::vector<bool> sel = {true, true};
    std::vector<std::string> files;
    for (const auto& p : qor::pkg::buildPlanWhole(agg, sel)) files.push_back(p.file);
    EXPECT_EQ(files, (std::vector<std::string>{"x.so", "a.so"}));
    EXPECT_EQ(sel, (std::vector<bool>{true, false}));
}

}  // namespace
