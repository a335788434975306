// The installed-package record installed.json, kept beside the sources file, and the lookup
// of installed packages by the names a user gives.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qor/base/json.h"
#include "qor/base/status.h"
#include "qor/pkg/package_manager.h"

namespace qor::pkg {

namespace {

// A missing key and a value of another kind both read as the empty string. The reference points
// into the parsed value, so it must not outlive it.
const std::string& strOf(const json::Value& obj, const char* key) {
    const json::Value* v = obj.get(key);
    return v && v->kind == json::Value::Kind::String ? v->str : json::Value::kEmpty;
}

}  // namespace

std::string installedStatePath() {
    const std::string src = sourcesConfigPath();
    // The cut keeps the slash, so a sources path /x/y gives /x/installed.json.
    const size_t slash = src.rfind('/');
    return (slash == std::string::npos ? src : src.substr(0, slash + 1)) + "installed.json";
}

namespace {

// 0: the record was read (or there is none); 1: it exists but is no record, with the reason.
bool readRecord(std::vector<InstalledEntry>& out, std::string& err) {
    out.clear();
    const std::string path = installedStatePath();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        // Only a file that does not exist counts as an empty record. Any other open error must be
        // a failure: taken as empty, the next save would replace the packages recorded so far.
        if (errno == ENOENT) return true;
        err = std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fread returns 0 both at the end and on an error, so the error flag has to be asked, and
    // before fclose, after which the stream is gone. Otherwise a text cut short would go to the
    // parser.
    const bool readFailed = std::ferror(f) != 0;
    std::fclose(f);
    if (readFailed) {
        err = "read error";
        return false;
    }
    json::Value root;
    const Status st = json::parse(text.data(), text.size(), root, 64);
    if (!st.ok()) {
        err = std::string("not valid JSON: ") + st.message();
        return false;
    }
    const json::Value* plugins = root.get("plugins");
    // An empty list is a valid record, but an object without the list is not: {"plugins":[]} reads
    // as no packages, {} is an error.
    if (root.kind != json::Value::Kind::Object || !plugins ||
        plugins->kind != json::Value::Kind::Array) {
        err = "no \"plugins\" list";
        return false;
    }
    for (const json::Value& el : plugins->arr) {
        InstalledEntry e;
        e.name = strOf(el, "name");
        // An entry without a name cannot be looked up and is dropped without a message; a list
        // saved from this result no longer holds it.
        if (e.name.empty()) continue;
        e.version = strOf(el, "version");
        e.origin = strOf(el, "origin");
        e.desc = strOf(el, "desc");
        const json::Value* files = el.get("files");
        if (files && files->kind == json::Value::Kind::Array) {
            e.files.reserve(files->arr.size());
            // An element that is no string is kept as an empty one, so the number and positions of
            // the files stay as recorded. Nameless configurations, in contrast, are left out
            // below.
            for (const json::Value& f : files->arr)
                e.files.push_back(f.kind == json::Value::Kind::String ? f.str : std::string());
        }
        const json::Value* configs = el.get("configs");
        if (configs && configs->kind == json::Value::Kind::Array)
            for (const json::Value& c : configs->arr)
                if (!strOf(c, "name").empty())
                    e.configs.push_back({strOf(c, "name"), strOf(c, "sha256")});
        out.push_back(std::move(e));
    }
    return true;
}

}  // namespace

// Turns every read failure into an empty list, which suits lookups only. Code that writes the
// record back needs loadInstalledChecked, or it would take an unreadable record for an empty one.
std::vector<InstalledEntry> loadInstalled() {
    std::vector<InstalledEntry> out;
    std::string err;
    if (!readRecord(out, err)) out.clear();
    return out;
}

// On false, err holds the reason and out is empty, because readRecord fails only before it adds
// the first entry.
bool loadInstalledChecked(std::vector<InstalledEntry>& out, std::string& err) {
    return readRecord(out, err);
}

std::string unreadableRecordMessage(const std::string& reason) {
    return "qel: cannot read the installed-package record " + printable(installedStatePath()) +
           " (" + printable(reason) + "); it is left as it is - repair or move it, then retry";
}

// Writes one package per line in the form that readRecord expects. Every text goes through
// jsonEsc2, so quotes and control characters in a name or description cannot break the JSON.
std::string installedText(const std::vector<InstalledEntry>& list) {
    std::string t = "{\n  \"plugins\": [\n";
    for (size_t i = 0; i < list.size(); ++i) {
        const InstalledEntry& e = list[i];
        t += "    {\"name\":\"" + jsonEsc2(e.name) + "\",\"version\":\"" + jsonEsc2(e.version) +
             "\",\"origin\":\"" + jsonEsc2(e.origin) + "\",\"desc\":\"" + jsonEsc2(e.desc) +
             "\",\"files\":[";
        for (size_t j = 0; j < e.files.size(); ++j) {
            if (j) t += ',';
            t += '"' + jsonEsc2(e.files[j]) + '"';
        }
        t += ']';
        // The key is left out when there are no configurations; readRecord takes a missing key as
        // none, so the entry reads back the same.
        if (!e.configs.empty()) {
            t += ",\"configs\":[";
            for (size_t j = 0; j < e.configs.size(); ++j)
                t += std::string(j ? "," : "") + "{\"name\":\"" + jsonEsc2(e.configs[j].name) +
                     "\",\"sha256\":\"" + jsonEsc2(e.configs[j].sha256) + "\"}";
            t += ']';
        }
        // JSON allows no comma after the last element: of three entries, those at 0 and 1 get one
        // and the entry at 2 does not.
        t += i + 1 < list.size() ? "},\n" : "}\n";
    }
    t += "  ]\n}\n";
    return t;
}

// Replaces the whole file, so the list must hold every package that is to stay recorded, not just
// the changed ones.
bool saveInstalled(const std::vector<InstalledEntry>& list) {
    const std::string path = installedStatePath();
    if (path.empty()) return false;
    mkdirParents(path);
    return writeFile(path, installedText(list));
}

// Returns positions in the list, valid only until the list changes. Exact names beat substrings
// wherever they stand: for "ab" in the list "abc", "ab", "xab" the hit 0 is dropped at position 1,
// and position 2 is no longer considered, which leaves just 1.
std::vector<size_t> matchInstalled(const std::vector<InstalledEntry>& list, const std::string& name,
                                   bool& exact) {
    std::vector<size_t> hits;
    exact = false;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].name == name) {
            // Only the first exact match clears the hits, so several entries of the same name are
            // all returned.
            if (!exact) hits.clear();
            exact = true;
            hits.push_back(i);
        } else if (!exact && list[i].name.find(name) != std::string::npos) {
            hits.push_back(i);
        }
    }
    return hits;
}

bool pickInstalled(const std::vector<InstalledEntry>& list, const std::string& name,
                   std::vector<size_t>& hits, Reporter& r) {
    bool exact = false;
    hits = matchInstalled(list, name, exact);
    // One substring match is good enough, and several entries with the exact name are accepted
    // together. When nothing matches, false comes back without a message, so the caller has to
    // report that; only the ambiguous case is printed here.
    if (hits.size() <= 1 || exact) return !hits.empty();
    r.err("qel: '%s' is ambiguous, matches:", printable(name).c_str());
    for (size_t h : hits) r.err(" %s", printable(list[h].name).c_str());
    r.err(" (use the full name)\n");
    return false;
}

}  // namespace qor::pkg
