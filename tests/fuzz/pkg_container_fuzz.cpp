// libFuzzer target for the package manager's container-source reader: a container's header
// and section table, its manifest, and the package records and configuration files read from
// it.
//
// Input byte 0, bit 0 set: the rest is the whole container. Clear: the rest is the manifest,
// put as the first section of a container whose sections 1 to 3 hold "abc", "0123456789" and
// "key = value\n", of the repository kind when bit 1 is set, else of the plug-in kind.
//
// The container is read from memory (as a fetched container is) and from a file (as a local
// one is); both must give the same answer. A container that is refused must add nothing. The
// records of one that is read must name only safe relative paths whose bytes lie in the
// container and carry their digest, configuration files only where they may go, and the offer
// the upgrade command reads must agree with them.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "install_run.h"
#include "qor/pkg/package_manager.h"

namespace {

namespace pkg = qor::pkg;

std::string dir, home, installDir, file;

void check(bool ok, const char* what, const std::string& detail = "") {
    qelfuzz::check("pkg_container_fuzz", ok, what, detail);
}

void put(std::string& s, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s[at + i] = char(v >> (8 * i));
}

std::string container(const uint8_t* data, size_t size) {
    if (data[0] & 1) return std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string sections[] = {std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                                    "abc", "0123456789", "key = value\n"};
    std::string out(64 + 24 * 4, '\0');
    out.replace(0, 4, "QEL2");
    put(out, 4, 2, 4);
    put(out, 8, 0x1020304, 4);
    put(out, 12, 4, 4);
    put(out, 44, (data[0] & 2) ? 5 : 2, 4);
    for (size_t i = 0; i < 4; ++i) {
        out.resize((out.size() + 63) / 64 * 64, '\0');
        put(out, 64 + 24 * i, i == 0 ? 12 : 9, 4);
        put(out, 64 + 24 * i + 8, out.size(), 8);
        put(out, 64 + 24 * i + 16, sections[i].size(), 8);
        out += sections[i];
    }
    return out;
}

bool sameRecords(const pkg::Gathered& a, const pkg::Gathered& b) {
    if (a.agg.size() != b.agg.size() || a.containers.size() != b.containers.size()) return false;
    for (size_t i = 0; i < a.agg.size(); ++i) {
        const pkg::SourceManifest &x = a.agg[i], &y = b.agg[i];
        if (x.name != y.name || x.version != y.version || x.desc != y.desc ||
            x.files.size() != y.files.size())
            return false;
        for (size_t k = 0; k < x.files.size(); ++k)
            if (x.files[k].file != y.files[k].file || x.files[k].sha256 != y.files[k].sha256 ||
                x.files[k].offset != y.files[k].offset || x.files[k].size != y.files[k].size)
                return false;
    }
    for (size_t i = 0; i < a.containers.size(); ++i) {
        const pkg::ContainerRead &x = a.containers[i], &y = b.containers[i];
        if (x.kind != y.kind || x.provides != y.provides || x.refused != y.refused ||
            x.configs.size() != y.configs.size())
            return false;
        for (size_t k = 0; k < x.configs.size(); ++k)
            if (x.configs[k].dest != y.configs[k].dest ||
                x.configs[k].sha256 != y.configs[k].sha256)
                return false;
    }
    return true;
}

bool inside(const std::string& bytes, uint64_t offset, uint64_t size) {
    return offset <= bytes.size() && size <= bytes.size() - offset;
}

void removeAll() {
    if (dir.empty()) return;
    std::remove(file.c_str());
    rmdir(installDir.c_str());
    rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dir = qelfuzz::scratchDir("qel-container-fuzz");
    check(!dir.empty(), "scratch directory");
    home = dir;
    installDir = dir + "/plugins";
    file = dir + "/source.qel";
    check(mkdir(installDir.c_str(), 0700) == 0, "install directory");
    setenv("HOME", home.c_str(), 1);
    setenv("QEL_SOURCES", (dir + "/sources.list").c_str(), 1);
    unsetenv("QEL_PLUGIN_PATH");
    std::atexit(removeAll);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto blob = std::make_shared<pkg::ContainerBlob>();
    blob->path = file;
    blob->data = std::make_shared<const std::string>(container(data, size));
    const std::string& bytes = *blob->data;

    pkg::Gathered g;
    const int rc = pkg::readContainer(blob, "qel://" + file, nullptr, false, installDir, g);
    check(rc >= 0 && rc <= 2, "result code");
    if (rc != 0) {
        check(g.agg.empty() && g.containers.empty(), "a refused container adds nothing");
    } else {
        check(g.containers.size() == 1 && g.containerOf.size() == g.agg.size(),
              "one container read");
        const pkg::ContainerRead& cr = g.containers[0];
        check(cr.kind == "plugin" || cr.kind == "repo", "container kind", cr.kind);
        for (size_t i = 0; i < g.agg.size(); ++i) {
            const pkg::SourceManifest& m = g.agg[i];
            check(g.containerOf[i] == 0 && !m.name.empty(), "record of the container");
            for (const pkg::PlanItem& f : m.files) {
                check(pkg::safeRelativePath(f.file), "unsafe file name planned", f.file);
                check(f.blob == blob && f.size >= 0 && inside(bytes, f.offset, uint64_t(f.size)),
                      "file bytes inside the container", f.file);
                check(f.sha256 == pkg::bytesSha(bytes.substr(size_t(f.offset), size_t(f.size))),
                      "file digest", f.file);
            }
        }
        for (const pkg::ConfigItem& c : cr.configs) {
            std::string why;
            check(pkg::configNameAllowed(c.name, why), "configuration name refused", c.name);
            check(c.dest == home + "/.qel/" + c.name, "configuration lands in ~/.qel", c.dest);
            check(inside(bytes, c.offset, c.size) &&
                      c.sha256 == pkg::bytesSha(bytes.substr(size_t(c.offset), size_t(c.size))),
                  "configuration bytes", c.name);
        }
    }

    // The same container as a local file.
    if (!qelfuzz::writeBytes(file, bytes.data(), bytes.size())) return 0;
    auto onDisk = std::make_shared<pkg::ContainerBlob>();
    onDisk->path = file;
    pkg::Gathered g2;
    const int rc2 = pkg::readContainer(onDisk, "qel://" + file, nullptr, false, installDir, g2);
    check(rc2 == rc && sameRecords(g, g2), "file and memory reads differ");
    if (rc != 0) return 0;

    // The offer of each plug-in that is named once agrees with its record.
    const std::vector<std::string>& provides = g.containers[0].provides;
    for (const pkg::SourceManifest& m : g.agg) {
        size_t named = 0;
        for (const std::string& p : provides) named += p == m.name;
        if (named != 1) continue;
        pkg::ContainerOffer offer;
        std::string err;
        check(pkg::containerOffer(file, m.name, offer, err) == 0, "offer of a read plug-in", err);
        check(offer.version == m.version, "offered version", m.name);
        for (const pkg::PlanItem& f : m.files) {
            bool found = false;
            for (const pkg::ContainerFile& o : offer.files)
                found = found || (o.name == f.file && o.sha256 == f.sha256);
            check(found, "offered file", f.file);
        }
    }
    // Asking for one plug-in by name gives only records of that name.
    if (!provides.empty()) {
        const std::vector<std::string> names = {provides[0]};
        pkg::Gathered g3;
        check(pkg::readContainer(blob, "qel://" + file, &names, false, installDir, g3) == 0,
              "a read container reads again");
        for (const pkg::SourceManifest& m : g3.agg) check(m.name == names[0], "only the named");
    }
    return 0;
}
