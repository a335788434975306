// libFuzzer target for the package manager's manifest reader (manifest.json of a server or a
// repository) and the install planning that runs on the records made from it.
//
// Every input is a manifest of the server http://127.0.0.1:1/s. The records it gives must name
// files that are not empty, with download URLs made of the file base and the encoded name and
// digests in lower case; version texts found in it must order consistently; and the plan of
// the records that survive the conflict check must offer each file name once, from a selected
// record, with the digest that record gives it.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz_common.h"
#include "qor/pkg/package_manager.h"

namespace {

namespace pkg = qor::pkg;

void check(bool ok, const char* what, const std::string& detail = "") {
    qelfuzz::check("pkg_manifest_fuzz", ok, what, detail);
}

int sign(int v) {
    return (v > 0) - (v < 0);
}

bool urlSafe(const std::string& s) {
    for (unsigned char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~' || c == '%'))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string origin = "http://127.0.0.1:1/s";
    const std::string base = origin + "/plugins/", fallback = origin + "/api/";
    const std::string json(reinterpret_cast<const char*>(data), size);
    std::vector<pkg::SourceManifest> recs;
    pkg::manifestToRecords(origin, json, base, fallback, recs);

    std::vector<std::string> versions;
    for (const pkg::SourceManifest& m : recs) {
        check(m.origin == origin && !m.resolved && !m.byNameOnly, "record origin and flags");
        for (const pkg::PlanItem& f : m.files) {
            check(!f.file.empty(), "file without a name");
            const std::string enc = pkg::urlEncodeName(f.file);
            check(urlSafe(enc), "encoded name fit for a path", enc);
            check(f.url == base + enc && f.fallbackUrl == fallback + enc, "download URLs");
            check(f.sha256.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos,
                  "digest in lower case");
            check(f.blob == nullptr && f.offset == 0, "manifest files are downloads");
        }
        versions.push_back(m.version);
        for (const pkg::DepSpec& d : m.dependencies) {
            check(!d.name.empty(), "dependency without a name");
            pkg::versionOk(m.version, d.version);
        }
    }
    // Versions order as a total order would, on the texts this manifest holds.
    if (versions.size() > 16) versions.resize(16);
    for (const std::string& a : versions) {
        check(pkg::compareVersions(a, a) == 0, "a version equals itself", a);
        check(pkg::versionOk(a, "==" + a) && pkg::versionOk(a, ">=" + a) && pkg::versionOk(a, ""),
              "a version meets itself", a);
        for (const std::string& b : versions)
            check(sign(pkg::compareVersions(a, b)) == -sign(pkg::compareVersions(b, a)),
                  "version order is antisymmetric", a + " " + b);
    }

    pkg::refuseManifestConflicts(origin, recs);
    std::unordered_map<std::string, std::string> digestOf;
    for (const pkg::SourceManifest& m : recs)
        for (const pkg::PlanItem& f : m.files) {
            auto [it, added] = digestOf.emplace(f.file, f.sha256);
            check(added || it->second == f.sha256, "kept records agree on every file", f.file);
        }
    pkg::resolveDependencies(recs, {});
    std::vector<bool> sel = pkg::selectRecords(recs, {}, false);
    for (size_t i = 0; i < recs.size(); ++i)
        check(!sel[i] || recs[i].resolved, "only resolved records are selected");
    const std::vector<pkg::PlanItem> plan = pkg::buildPlanWhole(recs, sel);
    std::unordered_map<std::string, std::string> planned;
    for (const pkg::PlanItem& p : plan)
        check(planned.emplace(p.file, p.sha256).second, "a file planned twice", p.file);
    for (size_t i = 0; i < recs.size(); ++i) {
        if (!sel[i]) continue;
        for (const pkg::PlanItem& f : recs[i].files) {
            auto it = planned.find(f.file);
            check(it != planned.end() && it->second == f.sha256,
                  "a selected record is planned whole", f.file);
        }
    }
    return 0;
}
