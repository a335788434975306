// The software sources: the hand-editable sources file (one source per line, apt style), the
// built-in defaults, and the one-time migration of the older JSON source list.
#include <cstdlib>
#include <string>
#include <vector>

#include "qor/base/file_io.h"
#include "qor/base/json.h"
#include "qor/pkg/package_manager.h"

namespace qor::pkg {

// A macro, because the compiler joins neighbouring string literals but cannot join a literal to
// the pointer kSourcesHeader; kDefaultSources needs the header text as a literal.
#define QEL_SOURCES_HEADER                                                                     \
    "# QEL plugin software sources (apt-style; one per line)\n"                                \
    "#   qel <url>                      static repo (<url>/manifest.json + <url>/plugins/*)\n" \
    "#   qel <url>.qel                 single-file container source (repo/plugin; "            \
    "plugins+versions+runtime json inside)\n"                                                  \
    "#   qel <url> github-topic=<topic> GitHub repos carrying the topic (optional raw=<base>)\n"

const char* const kSourcesHeader = QEL_SOURCES_HEADER;

const char* const kDefaultSources = QEL_SOURCES_HEADER
    "qel http://repo.qel.local:8080\n"
    "qel https://api.github.com github-topic=qel-plugin raw=https://raw.githubusercontent.com\n";

namespace {

std::string envOr(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string(def);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Legacy list: {"sources": [{"type": ..., "url": ..., "raw": ..., "topic": ...}, ...]}.
bool readLegacy(const std::string& path, std::vector<Source>& out) {
    std::string text;
    if (!readWholeFile(path, text)) return false;
    json::Value root;
    if (!json::parse(text.data(), text.size(), root, 64).ok()) return false;
    const json::Value* list = root.get("sources");
    if (!list || list->kind != json::Value::Kind::Array) return false;
    // Returns a reference, so the fallback for a missing or non-string member has to be an object
    // that outlives the call.
    auto strOf = [](const json::Value& el, const char* key) -> const std::string& {
        const json::Value* v = el.get(key);
        return v && v->kind == json::Value::Kind::String ? v->str : json::Value::kEmpty;
    };
    for (const json::Value& el : list->arr) {
        Source s;
        // Only an entry without a type becomes a server; a type that is not a string goes through
        // strOf and gets its fallback.
        s.type = el.get("type") ? strOf(el, "type") : std::string("server");
        s.url = strOf(el, "url");
        s.raw = strOf(el, "raw");
        s.topic = strOf(el, "topic");
        if (!s.url.empty()) out.push_back(std::move(s));
    }
    // A list without a single usable URL counts as no list, so loadSources goes on to the next
    // place.
    return !out.empty();
}

}  // namespace

// QEL_SOURCES, when set, is the complete file path, not a directory.
std::string sourcesConfigPath() {
    if (const char* p = std::getenv("QEL_SOURCES")) return p;
    return envOr("HOME", "") + "/.qel/sources.list";
}

bool parseSourceLine(const std::string& line, Source& out) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        // Trailing blanks leave i equal to start, and no empty word is stored.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.size() < 2 || (words[0] != "qel" && words[0] != "deb")) return false;
    Source s;
    s.type = "server";
    s.url = words[1];
    for (size_t w = 2; w < words.size(); ++w) {
        size_t eq = words[w].find('=');
        if (eq == std::string::npos) continue;
        std::string key = words[w].substr(0, eq), value = words[w].substr(eq + 1);
        if (key == "github-topic") {
            s.type = "github-topic";
            // A topic already set stays, while topic= overwrites, so "topic=a github-topic=b" and
            // the reverse order both give a.
            if (s.topic.empty()) s.topic = value;
        } else if (key == "topic") {
            s.topic = value;
        } else if (key == "raw") {
            s.raw = value;
        }
    }
    out = std::move(s);
    return true;
}

// Keeps the order of the file and skips blank lines, comments and lines that parseSourceLine
// refuses, so one bad line does not cost the rest.
std::vector<Source> parseSourcesText(const std::string& text) {
    std::vector<Source> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        size_t b = pos;
        while (b < end && isBlank(text[b])) ++b;
        if (b < end && text[b] != '#') {
            Source s;
            if (parseSourceLine(text.substr(b, end - b), s)) out.push_back(std::move(s));
        }
        pos = end + 1;
    }
    return out;
}

// Writes a source so that parseSourceLine can read it again. An empty topic is written as
// qel-plugin; a type other than github-topic becomes a bare "qel <url>", which reads back as
// server.
std::string sourceLine(const Source& s) {
    std::string line = "qel " + s.url;
    if (s.type == "github-topic") {
        line += " github-topic=" + (s.topic.empty() ? std::string("qel-plugin") : s.topic);
        if (!s.raw.empty()) line += " raw=" + s.raw;
    }
    return line;
}

// Replaces the whole file with the header and the given sources, so callers pass the complete
// list; comments added by hand are not carried over.
bool saveSources(const std::vector<Source>& list) {
    const std::string path = sourcesConfigPath();
    mkdirParents(path);
    std::string text = kSourcesHeader;
    for (const Source& s : list) text += sourceLine(s) + "\n";
    return writeFile(path, text);
}

std::vector<Source> loadSources() {
    // A sources file is the user's list, also when the user emptied it: the legacy lists and
    // the defaults are for a machine without one.
    std::string text;
    if (readWholeFile(sourcesConfigPath(), text)) return parseSourcesText(text);
    const std::string home = envOr("HOME", "");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An empty XDG_CONFIG_HOME counts as unset, as the XDG convention has it.
    const std::string config = xdg && *xdg ? std::string(xdg) : home + "/.config";
    // The first legacy file with a usable entry wins; the two are not merged.
    for (const std::string& legacy : {home + "/.qel/sources.json", config + "/qel/sources.json"}) {
        std::vector<Source> list;
        if (readLegacy(legacy, list)) {
            // Once saved, the sources file is found first and the legacy lists are no longer read.
            // If the save fails, this call still returns the list and the next one migrates again.
            saveSources(list);
            return list;
        }
    }
    return parseSourcesText(kDefaultSources);
}

bool sourceWord(const std::string& s) {
    if (s.empty()) return false;
    // unsigned, because where char is signed the bytes of UTF-8 text would be negative and fall
    // under the test for blanks and control characters.
    for (unsigned char c : s)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

}  // namespace qor::pkg
