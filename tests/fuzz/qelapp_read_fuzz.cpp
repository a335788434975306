// libFuzzer target for the app container reader.
//
// Every input is read as a container. A failure carries one of the reader's messages. A success
// returns only entries whose paths are safe to write below a directory, whose bytes together
// fit in the input, and which pack into a container that reads back to the same entries.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_internal.h"
#include "qor/qelapp/qel_app.h"

namespace {

void check(bool ok, const char* what, const std::string& detail = "") {
    if (!ok) {
        std::fprintf(stderr, "qelapp_read_fuzz: invariant broken: %s %s\n", what, detail.c_str());
        std::abort();
    }
}

bool startsWith(const std::string& s, const char* p) {
    return s.rfind(p, 0) == 0;
}

bool readerMessage(const std::string& e) {
    return e == "cannot read input" || e == "not a QEL container" || e == "bad section count" ||
           e == "truncated section table" || e == "not an app container (no AppPayload/AppIndex)" ||
           e == "section out of bounds" || startsWith(e, "entry out of bounds: ") ||
           startsWith(e, "entries overlap in the payload: ") ||
           e == "out of memory reading input" ||
           e == "the index of input is cut short (no line feed after its last line)";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qor::qelapp::MemorySource src(data, size);
    std::string manifest, err;
    std::vector<qor::qelapp::File> files;
    if (!qor::qelapp::readFrom(src, "input", manifest, files, err)) {
        check(readerMessage(err), "unexpected message", err);
        return 0;
    }
    uint64_t total = 0;
    for (const qor::qelapp::File& f : files) {
        check(qor::qelapp::safeEntryPath(f.path), "unsafe path accepted", f.path);
        total += f.data.size();
    }
    check(total <= size, "entries hold more bytes than the input");
    if (files.empty()) return 0;

    // What was read packs and reads back unchanged (in path order).
    char name[64];
    std::snprintf(name, sizeof name, "/tmp/qelapp_read_fuzz.%d.qel", int(getpid()));
    check(qor::qelapp::pack(name, {}, files, err), "pack failed", err);
    std::string manifest2;
    std::vector<qor::qelapp::File> back;
    check(qor::qelapp::read(name, manifest2, back, err), "packed container does not read", err);
    std::remove(name);
    check(back.size() == files.size(), "entry count changed");
    std::vector<const qor::qelapp::File*> sorted;
    for (const qor::qelapp::File& f : files) sorted.push_back(&f);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->path < b->path; });
    for (size_t i = 0; i < back.size(); ++i) {
        check(back[i].path == sorted[i]->path && back[i].data == sorted[i]->data &&
                  back[i].mode == sorted[i]->mode,
              "entry changed", back[i].path);
    }
    return 0;
}
