// libFuzzer target for the installed-package record reader.
//
// Every input is the record installed.json (beside a sources file in a scratch directory). A
// record that cannot be read must say why; one that can must give only entries with names, and
// what was read must be saved and read back unchanged, so that no command loses entries by
// rewriting a record it accepted.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "qor/pkg/package_manager.h"

namespace {

namespace pkg = qor::pkg;

std::string dir, record;

void check(bool ok, const char* what, const std::string& detail = "") {
    qelfuzz::check("pkg_installed_fuzz", ok, what, detail);
}

bool same(const std::vector<pkg::InstalledEntry>& a, const std::vector<pkg::InstalledEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].version != b[i].version || a[i].origin != b[i].origin ||
            a[i].desc != b[i].desc || a[i].files != b[i].files)
            return false;
    return true;
}

void removeAll() {
    if (dir.empty()) return;
    std::remove(record.c_str());
    rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dir = qelfuzz::scratchDir("qel-installed-fuzz");
    check(!dir.empty(), "scratch directory");
    setenv("QEL_SOURCES", (dir + "/sources.list").c_str(), 1);
    record = dir + "/installed.json";
    check(pkg::installedStatePath() == record, "record beside the sources file");
    std::atexit(removeAll);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!qelfuzz::writeBytes(record, data, size)) return 0;
    std::vector<pkg::InstalledEntry> list;
    std::string err;
    if (!pkg::loadInstalledChecked(list, err)) {
        check(!err.empty(), "an unreadable record says why");
        check(pkg::loadInstalled().empty(), "an unreadable record lists nothing");
        return 0;
    }
    check(same(pkg::loadInstalled(), list), "both readers agree");
    for (size_t i = 0; i < list.size(); ++i) {
        check(!list[i].name.empty(), "entry without a name");
        bool exact = false;
        const std::vector<size_t> hits = pkg::matchInstalled(list, list[i].name, exact);
        bool found = false;
        for (size_t h : hits) {
            check(list[h].name == list[i].name, "an exact name matches only itself");
            found = found || h == i;
        }
        check(exact && found, "an entry is found by its name", list[i].name);
    }
    // The text saveInstalled writes (written here without its flush to disk, which would
    // slow the run down to a few inputs a second).
    const std::string text = pkg::installedText(list);
    check(qelfuzz::writeBytes(record, text.data(), text.size()), "record written");
    std::vector<pkg::InstalledEntry> back;
    check(pkg::loadInstalledChecked(back, err), "a written record reads", err);
    check(same(back, list), "record changed by a rewrite");
    return 0;
}
