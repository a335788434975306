// The installed-package record installed.json, kept beside the sources file, and the lookup
// of installed packages by the names a user gives.
#include <string>
#include <vector>

#include "qor/base/json.h"
#include "qor/pkg/package_manager.h"

namespace qor::pkg {

namespace {

const std::string& strOf(const json::Value& obj, const char* key) {
    const json::Value* v = obj.get(key);
    return v && v->kind == json::Value::Kind::String ? v->str : json::Value::kEmpty;
}

}  // namespace

std::string installedStatePath() {
    const std::string src = sourcesConfigPath();
    const size_t slash = src.rfind('/');
    return (slash == std::string::npos ? src : src.substr(0, slash + 1)) + "installed.json";
}

std::vector<InstalledEntry> loadInstalled() {
    std::vector<InstalledEntry> out;
    std::string text;
    if (!readWholeFile(installedStatePath(), text)) return out;
    json::Value root;
    if (!json::parse(text.data(), text.size(), root, 64).ok()) return out;
    const json::Value* plugins = root.get("plugins");
    if (!plugins || plugins->kind != json::Value::Kind::Array) return out;
    for (const json::Value& el : plugins->arr) {
        InstalledEntry e;
        e.name = strOf(el, "name");
        if (e.name.empty()) continue;
        e.version = strOf(el, "version");
        e.origin = strOf(el, "origin");
        e.desc = strOf(el, "desc");
        const json::Value* files = el.get("files");
        if (files && files->kind == json::Value::Kind::Array) {
            e.files.reserve(files->arr.size());
            for (const json::Value& f : files->arr)
                e.files.push_back(f.kind == json::Value::Kind::String ? f.str : std::string());
        }
        out.push_back(std::move(e));
    }
    return out;
}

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
        t += i + 1 < list.size() ? "]},\n" : "]}\n";
    }
    t += "  ]\n}\n";
    return t;
}

void saveInstalled(const std::vector<InstalledEntry>& list) {
    writeFile(installedStatePath(), installedText(list));
}

std::vector<size_t> matchInstalled(const std::vector<InstalledEntry>& list, const std::string& name,
                                   bool& exact) {
    std::vector<size_t> hits;
    exact = false;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].name == name) {
            if (!exact) hits.clear();
            exact = true;
            hits.push_back(i);
        } else if (!exact && list[i].name.find(name) != std::string::npos) {
            hits.push_back(i);
        }
    }
    return hits;
}

}  // namespace qor::pkg
