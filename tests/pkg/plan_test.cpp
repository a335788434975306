// Install planning: dependencies, selection by names and the per-file plan.
#include <gtest/gtest.h>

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

}  // namespace
