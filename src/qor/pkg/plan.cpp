// Install planning: dependency check, report of what cannot be installed, selection by names
// and the download plan with one entry per file name.
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "qor/pkg/package_manager.h"

namespace qor::pkg {

namespace {

bool metByInstalled(const DepSpec& d, const std::vector<InstalledEntry>& installed) {
    for (const InstalledEntry& e : installed)
        if (e.name == d.name && versionOk(e.version, d.version)) return true;
    return false;
}

bool metByResolved(const DepSpec& d, const std::vector<SourceManifest>& agg, size_t self) {
    for (size_t i = 0; i < agg.size(); ++i)
        if (i != self && agg[i].resolved && agg[i].name == d.name &&
            versionOk(agg[i].version, d.version))
            return true;
    return false;
}

bool mentions(const SourceManifest& m, const std::string& name, bool exact) {
    if (exact) return m.name == name;
    if (m.name.find(name) != std::string::npos) return true;
    for (const PlanItem& f : m.files)
        if (f.file.find(name) != std::string::npos) return true;
    return false;
}

}  // namespace

void resolveDependencies(std::vector<SourceManifest>& agg,
                         const std::vector<InstalledEntry>& installed) {
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 0; i < agg.size(); ++i) {
            if (agg[i].resolved) continue;
            bool ok = true;
            for (const DepSpec& d : agg[i].dependencies)
                ok = ok && (metByResolved(d, agg, i) || metByInstalled(d, installed));
            if (ok) agg[i].resolved = changed = true;
        }
    }
}

void reportUnresolved(const std::vector<SourceManifest>& agg,
                      const std::vector<InstalledEntry>& installed) {
    for (size_t i = 0; i < agg.size(); ++i) {
        if (agg[i].resolved) continue;
        for (const DepSpec& d : agg[i].dependencies) {
            if (metByResolved(d, agg, i) || metByInstalled(d, installed)) continue;
            const bool need = !d.version.empty();
            std::fprintf(stderr, "qel: skipping %-28s missing dependency %s%s%s\n",
                         agg[i].name.c_str(), d.name.c_str(), need ? " (need " : "",
                         need ? (d.version + ")").c_str() : "");
        }
    }
}

std::vector<bool> selectRecords(const std::vector<SourceManifest>& agg,
                                const std::vector<std::string>& names, bool exactNames) {
    std::vector<bool> sel(agg.size(), false);
    for (size_t i = 0; i < agg.size(); ++i) {
        if (!agg[i].resolved) continue;
        bool hit = names.empty();
        for (const std::string& n : names) hit = hit || mentions(agg[i], n, exactNames);
        sel[i] = hit;
    }
    // Widen by dependencies: a resolved record that a selected record depends on comes along.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 0; i < agg.size(); ++i) {
            if (!sel[i]) continue;
            for (const DepSpec& d : agg[i].dependencies)
                for (size_t j = 0; j < agg.size(); ++j)
                    if (!sel[j] && agg[j].resolved && agg[j].name == d.name)
                        sel[j] = changed = true;
        }
    }
    bool any = false;
    for (bool s : sel) any = any || s;
    for (const std::string& n : names) {
        bool found = false;
        for (size_t i = 0; i < agg.size() && !found; ++i)
            found = sel[i] && mentions(agg[i], n, exactNames);
        if (!found) std::fprintf(stderr, "qel: package not found: %s\n", n.c_str());
    }
    if (!any)
        std::fprintf(stderr,
                     "qel: no matching package (run `qel update` to list what is available)\n");
    return sel;
}

std::vector<PlanItem> buildPlan(const std::vector<SourceManifest>& agg,
                                const std::vector<bool>& selected) {
    std::vector<PlanItem> plan;
    std::unordered_map<std::string, size_t> index;  // file name -> position in the plan
    for (size_t i = 0; i < agg.size(); ++i) {
        if (!selected[i]) continue;
        for (const PlanItem& f : agg[i].files) {
            auto [it, added] = index.emplace(f.file, plan.size());
            if (added) {
                plan.push_back(f);
            } else if (plan[it->second].sha256 != f.sha256) {
                std::fprintf(stderr,
                             "qel: '%s' also provided elsewhere with a different sha - keeping "
                             "first\n",
                             f.file.c_str());
            }
        }
    }
    if (plan.empty()) std::fprintf(stderr, "qel: nothing to install (all manifests skipped)\n");
    return plan;
}

}  // namespace qor::pkg
