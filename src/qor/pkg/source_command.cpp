// qel source: list, reset, add and remove lines of the sources file.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qor/base/file_io.h"
#include "qor/pkg/package_manager.h"

namespace qor::pkg {

namespace {

bool wantsZh(int argc, char** argv, int first) {
    bool zh = false;
    for (int i = first; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-c") || !std::strcmp(argv[i], "--cn")) zh = true;
        if (!std::strcmp(argv[i], "-e") || !std::strcmp(argv[i], "--en")) zh = false;
    }
    return zh;
}

void printSourceUsage(bool chinese) {
    if (chinese) {
        std::fputs(
            "用法: qel source list | reset\n"
            "      qel source add <url> [key=value ...]\n"
            "      qel source remove <子串>\n"
            "  例: qel source add http://192.168.1.20:8080\n"
            "      qel source add https://api.github.com github-topic=qel-plugin\n"
            "      qel add-source http://repo.example.com:8080   (顶层别名)\n"
            "  文件: ~/.qel/sources.list (apt 风格, 可手改)\n",
            stderr);
    } else {
        std::fputs(
            "usage: qel source list | reset\n"
            "       qel source add <url> [key=value ...]\n"
            "       qel source remove <substring>\n"
            "  e.g. qel source add http://192.168.1.20:8080\n"
            "       qel source add https://api.github.com github-topic=qel-plugin\n"
            "       qel add-source http://repo.example.com:8080   (top alias)\n"
            "  file: ~/.qel/sources.list (apt-style, hand-editable)\n",
            stderr);
    }
}

bool copyToStdout(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[16384];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stdout);
    std::fclose(f);
    return true;
}

bool writeDefaults(const std::string& path) {
    if (saveSources(parseSourcesText(kDefaultSources))) return true;
    std::fprintf(stderr, "qel source: cannot write %s\n", path.c_str());
    return false;
}

int sourceList(const std::string& path) {
    if (copyToStdout(path)) return 0;
    if (!writeDefaults(path)) return 1;
    if (!copyToStdout(path)) std::fputs(kDefaultSources, stdout);
    return 0;
}

int sourceAdd(int argc, char** argv, const std::string& path) {
    Source s;
    s.type = "server";
    s.url = argv[3];
    for (int i = 4; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (!eq) {
            std::fprintf(stderr, "qel source add: expected key=value, got '%s'\n", argv[i]);
            return 2;
        }
        std::string key(argv[i], size_t(eq - argv[i])), value(eq + 1);
        if (key == "github-topic") {
            s.type = "github-topic";
            s.topic = value;
        } else if (key == "topic") {
            s.topic = value;
        } else if (key == "raw") {
            s.raw = value;
        } else {
            std::fprintf(stderr, "qel source add: unknown key '%s'\n", key.c_str());
            return 2;
        }
    }
    std::vector<Source> list = loadSources();
    for (const Source& o : list) {
        if (o.type == s.type && o.url == s.url &&
            (s.type != "github-topic" || o.topic == s.topic)) {
            std::fprintf(stderr, "qel source: '%s' already present - no change\n", s.url.c_str());
            return 0;
        }
    }
    list.push_back(s);
    if (!saveSources(list)) {
        std::fprintf(stderr, "qel source: cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("added: %s\n", sourceLine(s).c_str());
    return 0;
}

int sourceRemove(const std::string& sub, const std::string& path) {
    std::string text;
    if (!readWholeFile(path, text)) {
        std::fprintf(stderr, "qel source: no %s yet\n", path.c_str());
        return 0;
    }
    std::vector<Source> kept;
    size_t dropped = 0, pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.find(sub) != std::string::npos) {
            ++dropped;
            continue;
        }
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#') continue;
        Source s;
        if (parseSourceLine(line.substr(b), s)) kept.push_back(std::move(s));
    }
    if (dropped == 0) {
        std::fprintf(stderr, "qel source: nothing matches '%s'\n", sub.c_str());
        return 2;
    }
    if (!saveSources(kept)) {
        std::fprintf(stderr, "qel source: cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("removed %zu matching line(s)\n", dropped);
    return 0;
}

}  // namespace

int cmdSource(int argc, char** argv) {
    if (argc < 3) {
        printSourceUsage(false);
        return 2;
    }
    const std::string sub = argv[2], path = sourcesConfigPath();
    if (sub == "list") return sourceList(path);
    if (sub == "reset") {
        if (!writeDefaults(path)) return 1;
        std::printf("qel source: reset to defaults (%s)\n", path.c_str());
        return 0;
    }
    if (sub == "add" && argc > 3) return sourceAdd(argc, argv, path);
    if (sub == "remove" && argc > 3) return sourceRemove(argv[3], path);
    printSourceUsage(wantsZh(argc, argv, 3));
    return 2;
}

}  // namespace qor::pkg
