// libFuzzer target for the store index document (store.json) and its entries.
//
// Every input is read twice: as the official index (relative packages against a base URL) and
// as a repository's index (relative packages on the raw-content service). Both readings must
// give the same apps, each with an id or a title and a kind, the source it was read as and the
// version number of its version text; relative packages must resolve below the base or the
// repository, and entries already in the list must stay.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "qor/base/text.h"
#include "qor/pkg/catalog.h"

namespace {

namespace catalog = qor::catalog;

void check(bool ok, const char* what, const std::string& detail = "") {
    qelfuzz::check("store_index_fuzz", ok, what, detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string base = "http://127.0.0.1:1/s/";
    const std::string raw = std::string(catalog::kRawContentBase) + "/o/r/main/";
    std::vector<catalog::Entry> official = {catalog::Entry()}, github;
    official[0].id = "kept";
    catalog::parseStore(text, "official", base, "", official);
    catalog::parseStore(text, "github:o/r", "", "o/r", github);

    check(!official.empty() && official[0].id == "kept" && official[0].source.empty(),
          "entries already in the list stay");
    check(official.size() == github.size() + 1, "both readings give the same apps");
    for (size_t i = 0; i < github.size(); ++i) {
        const catalog::Entry& a = official[i + 1];
        const catalog::Entry& b = github[i];
        check(!a.id.empty() || !a.title.empty(), "an entry without id and title", a.kind);
        check(!a.kind.empty(), "an entry without a kind", a.id);
        check(a.source == "official" && b.source == "github:o/r", "the source it was read as");
        check(a.id == b.id && a.title == b.title && a.summary == b.summary && a.kind == b.kind &&
                  a.version == b.version && a.size == b.size,
              "the same app in both readings", a.id);
        check(a.versionCode == catalog::versionCode(a.version), "version number", a.version);
        if (a.url == b.url) continue;  // absolute, empty, or a packageUrl taken as it is
        check(qor::startsWith(a.url, base.c_str()) && qor::startsWith(b.url, raw.c_str()) &&
                  a.url.substr(base.size()) == b.url.substr(raw.size()),
              "a relative package resolves below the base or the repository", a.url);
    }
    return 0;
}
