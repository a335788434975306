// Install planning: dependency check, report of what cannot be installed, selection by names
// and the download plan with one entry per file name. Records are found by name through one
// index, so that the work grows with the number of records and dependencies, not with their
// product.
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qor/pkg/package_manager.h"

namespace qor::pkg {

namespace {

using NameIndex = std::unordered_map<std::string, std::vector<size_t>>;

// Maps each name to its positions in agg, in ascending order: records named a, b, a give a -> {0,
// 2} and b -> {1}. The index holds positions, not copies, so it is valid only while agg keeps its
// order and length.
NameIndex indexByName(const std::vector<SourceManifest>& agg) {
    NameIndex idx;
    idx.reserve(agg.size());
    for (size_t i = 0; i < agg.size(); ++i) idx[agg[i].name].push_back(i);
    return idx;
}

// One installed entry with an acceptable version is enough. byName must come from indexInstalled
// over this same vector, because its positions are used without a range check.
bool metByInstalled(const DepSpec& d,
                    const std::unordered_map<std::string, std::vector<size_t>>& byName,
                    const std::vector<InstalledEntry>& installed) {
    auto it = byName.find(d.name);
    if (it == byName.end()) return false;
    for (size_t i : it->second)
        if (versionOk(installed[i].version, d.version)) return true;
    return false;
}

std::unordered_map<std::string, std::vector<size_t>> indexInstalled(
    const std::vector<InstalledEntry>& installed) {
    std::unordered_map<std::string, std::vector<size_t>> idx;
    for (size_t i = 0; i < installed.size(); ++i) idx[installed[i].name].push_back(i);
    return idx;
}

// A record never counts as the provider of its own dependency, hence self. Other records of the
// same name still count, provided they are resolved.
bool metByResolved(const DepSpec& d, const std::vector<SourceManifest>& agg, const NameIndex& idx,
                   size_t self) {
    auto it = idx.find(d.name);
    if (it == idx.end()) return false;
    for (size_t i : it->second)
        if (i != self && agg[i].resolved && versionOk(agg[i].version, d.version)) return true;
    return false;
}

// An exact match compares the package name alone. Otherwise a substring of the package name or of
// one of its file names is enough, so a user can ask for a package by a file it contains.
bool mentions(const SourceManifest& m, const std::string& name, bool exact) {
    // Code found through a topic search is taken only when the user names the package.
    if (exact || m.byNameOnly) return m.name == name;
    if (m.name.find(name) != std::string::npos) return true;
    for (const PlanItem& f : m.files)
        if (f.file.find(name) != std::string::npos) return true;
    return false;
}

}  // namespace

void resolveDependencies(std::vector<SourceManifest>& agg,
                         const std::vector<InstalledEntry>& installed) {
    // The least fixed point of "all dependencies met by a resolved record or an installed
    // entry", found with a work list: each record counts its unmet dependencies and is told
    // when a record of a name it waits for becomes resolved.
    const auto inst = indexInstalled(installed);
    // One unmet dependency: the position of the waiting record in agg and the position of the
    // dependency in that record's list.
    struct Wait {
        size_t record;
        size_t dep;
    };
    std::unordered_map<std::string, std::vector<Wait>> waiting;
    // For an unresolved record, unmet[i] equals the number of false entries in met[i]; the two
    // must change together.
    std::vector<size_t> unmet(agg.size(), 0);
    std::vector<std::vector<bool>> met(agg.size());
    std::vector<size_t> ready;
    for (size_t i = 0; i < agg.size(); ++i) {
        // Skipped records keep an empty met[i], which is harmless because no Wait is ever queued
        // for them.
        if (agg[i].resolved) continue;
        const std::vector<DepSpec>& deps = agg[i].dependencies;
        met[i].assign(deps.size(), false);
        for (size_t k = 0; k < deps.size(); ++k) {
            if (metByInstalled(deps[k], inst, installed)) {
                met[i][k] = true;
            } else {
                ++unmet[i];
                // A dependency listed twice is counted twice and queued twice, so the count still
                // reaches zero when both entries are met.
                waiting[deps[k].name].push_back({i, k});
            }
        }
        if (unmet[i] == 0) ready.push_back(i);
    }
    // Records already resolved on entry satisfy their waiters too.
    for (size_t i = 0; i < agg.size(); ++i)
        if (agg[i].resolved) ready.push_back(i);
    // The order of removal does not change the result, since records only ever go from unresolved
    // to resolved. Two records that need each other, with neither installed, both stay at unmet 1,
    // never enter ready and so stay unresolved.
    while (!ready.empty()) {
        const size_t j = ready.back();
        ready.pop_back();
        agg[j].resolved = true;
        auto it = waiting.find(agg[j].name);
        if (it == waiting.end()) continue;
        for (const Wait& w : it->second) {
            // The met test keeps the count right when two records of one name both resolve: with
            // unmet at 2 for b and c, two providers of b would otherwise bring it to 0 while c is
            // still missing.
            if (w.record == j || met[w.record][w.dep] || agg[w.record].resolved) continue;
            // A provider with an unsuitable version leaves the wait open, so another record of
            // that name can still meet it.
            if (!versionOk(agg[j].version, agg[w.record].dependencies[w.dep].version)) continue;
            met[w.record][w.dep] = true;
            if (--unmet[w.record] == 0) ready.push_back(w.record);
        }
    }
}

// Expects the flags that resolveDependencies has set. Only direct dependencies are named: if a
// needs b and b needs an absent c, the report has one line for a missing b and one for b missing
// c.
void reportUnresolved(const std::vector<SourceManifest>& agg,
                      const std::vector<InstalledEntry>& installed, Reporter& r) {
    const NameIndex idx = indexByName(agg);
    const auto inst = indexInstalled(installed);
    std::unordered_set<std::string> said;
    for (size_t i = 0; i < agg.size(); ++i) {
        if (agg[i].resolved) continue;
        for (const DepSpec& d : agg[i].dependencies) {
            if (metByResolved(d, agg, idx, i) || metByInstalled(d, inst, installed)) continue;
            const bool need = !d.version.empty();
            // A package that two sources offer is reported once.
            if (!said.insert(agg[i].name + '\n' + d.name + '\n' + d.version).second) continue;
            // The temporary strings behind the c_str() calls live until the end of this whole
            // call, so the pointers stay valid while r.err runs.
            r.err("qel: skipping %-28s missing dependency %s%s%s\n", printable(agg[i].name).c_str(),
                  printable(d.name).c_str(), need ? " (need " : "",
                  need ? (printable(d.version) + ")").c_str() : "");
        }
    }
}

// The result runs parallel to agg, one flag per record, and only resolved records are ever
// selected.
std::vector<bool> selectRecords(const std::vector<SourceManifest>& agg,
                                const std::vector<std::string>& names, bool exactNames,
                                Reporter& r) {
    std::vector<bool> sel(agg.size(), false);
    size_t leftOut = 0;  // topic-search packages not named
    for (size_t i = 0; i < agg.size(); ++i) {
        if (!agg[i].resolved) continue;
        bool hit = names.empty() && !agg[i].byNameOnly;
        for (const std::string& n : names) hit = hit || mentions(agg[i], n, exactNames);
        sel[i] = hit;
        if (names.empty() && agg[i].byNameOnly) ++leftOut;
    }
    // Widen by dependencies: a resolved record that a selected record depends on comes along,
    // unless only a topic search offers it.
    const NameIndex idx = indexByName(agg);
    std::vector<size_t> todo;
    for (size_t i = 0; i < agg.size(); ++i)
        if (sel[i]) todo.push_back(i);
    // Holds pairs of needing package and dependency, so the note appears once per pair even when
    // several records offer the dependency.
    std::unordered_set<std::string> noted;
    while (!todo.empty()) {
        const size_t i = todo.back();
        todo.pop_back();
        for (const DepSpec& d : agg[i].dependencies) {
            auto it = idx.find(d.name);
            if (it == idx.end()) continue;
            for (size_t j : it->second) {
                // A topic-search record that the user named is already selected here, so it passes
                // without a note.
                if (sel[j] || !agg[j].resolved) continue;
                if (agg[j].byNameOnly) {
                    if (noted.insert(agg[i].name + '\n' + d.name).second)
                        r.err(
                            "qel: %s needs %s, found only through a topic search; name "
                            "it to install it\n",
                            printable(agg[i].name).c_str(), printable(d.name).c_str());
                    continue;
                }
                // The flag is set before the record is queued, so each record is queued at most
                // once and dependency cycles end.
                sel[j] = true;
                todo.push_back(j);
            }
        }
    }
    bool any = false;
    for (bool s : sel) any = any || s;
    // Only selected records count as found, so a name that matches nothing but unresolved records
    // is reported here too.
    for (const std::string& n : names) {
        bool found = false;
        for (size_t i = 0; i < agg.size() && !found; ++i)
            found = sel[i] && mentions(agg[i], n, exactNames);
        if (!found) r.err("qel: package not found: %s\n", printable(n).c_str());
    }
    if (leftOut)
        r.err(
            "qel: %zu package(s) found through a topic search are installed only by "
            "name\n",
            leftOut);
    if (!any) r.err("qel: no matching package (run `qel update` to list what is available)\n");
    return sel;
}

// Filters the records of one origin in place and keeps the order of those that remain.
void refuseManifestConflicts(const std::string& origin, std::vector<SourceManifest>& recs,
                             Reporter& r) {
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::string> digests;  // file -> digest of its first listing
    std::vector<SourceManifest> kept;
    kept.reserve(recs.size());
    for (SourceManifest& m : recs) {
        // The name is taken even if this entry is refused below for a digest clash, so a later
        // entry with the same name is refused as well.
        if (!names.insert(m.name).second) {
            r.err(
                "qel: %s: package '%s' is listed more than once; the later entry is "
                "refused\n",
                printable(origin).c_str(), printable(m.name).c_str());
            continue;
        }
        // Catches a clash within one package, while digests catches a clash with packages kept
        // earlier. Repeating a file with the same digest is accepted in both cases.
        std::unordered_map<std::string, std::string> own;
        const std::string* clash = nullptr;
        for (const PlanItem& f : m.files) {
            auto mine = own.emplace(f.file, f.sha256);
            if (!mine.second && mine.first->second != f.sha256) clash = &f.file;
            auto earlier = digests.find(f.file);
            if (earlier != digests.end() && earlier->second != f.sha256) clash = &f.file;
            if (clash) break;
        }
        if (clash) {
            r.err(
                "qel: %s: '%s' is listed with two different sha256; package '%s' is "
                "refused\n",
                printable(origin).c_str(), printable(*clash).c_str(), printable(m.name).c_str());
            continue;
        }
        // Only kept packages add digests, so a refused one cannot cause the refusal of a later
        // one. This must come before the move below, which gives up m.files.
        for (const PlanItem& f : m.files) digests.emplace(f.file, f.sha256);
        kept.push_back(std::move(m));
    }
    recs = std::move(kept);
}

// Earlier records win: on a differing digest only the later file entry is dropped, and the rest of
// its record stays in the plan. selected must have a flag for each record of agg.
std::vector<PlanItem> buildPlan(const std::vector<SourceManifest>& agg,
                                const std::vector<bool>& selected, Reporter& r) {
    std::vector<PlanItem> plan;
    std::unordered_map<std::string, size_t> index;  // file name -> position in the plan
    for (size_t i = 0; i < agg.size(); ++i) {
        if (!selected[i]) continue;
        for (const PlanItem& f : agg[i].files) {
            // plan.size() is read before the push, so it is the position the new entry will get:
            // with three entries in the plan, the file is stored under 3.
            auto [it, added] = index.emplace(f.file, plan.size());
            if (added) {
                plan.push_back(f);
            } else if (plan[it->second].sha256 != f.sha256) {
                r.err(
                    "qel: '%s' also provided elsewhere with a different sha - keeping "
                    "first\n",
                    printable(f.file).c_str());
            }
        }
    }
    if (plan.empty()) r.err("qel: nothing to install (all manifests skipped)\n");
    return plan;
}

// Unlike buildPlan, takes a record whole or not at all, and clears the flag of a refused record so
// that the caller sees what was left out.
std::vector<PlanItem> buildPlanWhole(const std::vector<SourceManifest>& agg,
                                     std::vector<bool>& selected, Reporter& r) {
    std::vector<PlanItem> plan;
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < agg.size(); ++i) {
        if (!selected[i]) continue;
        const PlanItem* clash = nullptr;
        // All files are checked before any is added, so a refused record leaves nothing in the
        // plan or the index.
        for (const PlanItem& f : agg[i].files) {
            auto it = index.find(f.file);
            if (it != index.end() && plan[it->second].sha256 != f.sha256) {
                clash = &f;
                break;
            }
        }
        if (clash) {
            r.err(
                "qel: '%s' also provided elsewhere with a different sha - keeping "
                "first\n",
                printable(clash->file).c_str());
            r.err("qel: skipping %s: it would install another package's %s\n",
                  printable(agg[i].name).c_str(), printable(clash->file).c_str());
            selected[i] = false;
            continue;
        }
        // A file already in the plan with the same digest is not added again; the record shares
        // the existing entry.
        for (const PlanItem& f : agg[i].files)
            if (index.emplace(f.file, plan.size()).second) plan.push_back(f);
    }
    if (plan.empty()) r.err("qel: nothing to install (all manifests skipped)\n");
    return plan;
}

}  // namespace qor::pkg
