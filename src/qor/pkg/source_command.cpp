// qel source: list, reset, add and remove lines of the sources file. Everything printed from
// the file or the arguments is escaped; a URL or option that the file could not hold as one
// word (a blank, a line end or another control character) is refused.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qor/base/file_io.h"
#include "qor/pkg/package_manager.h"
#include "record_change.h"

namespace qor::pkg {

namespace {

void printSourceUsage(bool chinese, Reporter& r) {
    if (chinese) {
        r.err("%s",
              "用法: qel source list | reset\n"
              "      qel source add <url> [key=value ...]\n"
              "      qel source remove <子串>\n"
              "  例: qel source add http://192.168.1.20:8080\n"
              "      qel source add https://api.github.com github-topic=qel-plugin\n"
              "      qel add-source http://repo.example.com:8080   (顶层别名)\n"
              "  文件: ~/.qel/sources.list (apt 风格, 可手改)\n");
    } else {
        r.err("%s",
              "usage: qel source list | reset\n"
              "       qel source add <url> [key=value ...]\n"
              "       qel source remove <substring>\n"
              "  e.g. qel source add http://192.168.1.20:8080\n"
              "       qel source add https://api.github.com github-topic=qel-plugin\n"
              "       qel add-source http://repo.example.com:8080   (top alias)\n"
              "  file: ~/.qel/sources.list (apt-style, hand-editable)\n");
    }
}

// The file as it is, with every control character escaped but the line ends and the tabs
// that separate words.
bool copyToStdout(const std::string& path, Reporter& r) {
    // False means that the read failed and nothing was printed, which sourceList takes as the sign
    // to write the defaults.
    std::string text;
    if (!readWholeFile(path, text)) return false;
    r.write(Channel::Out, printableLines(text));
    return true;
}

bool writeDefaults(const std::string& path, Reporter& r) {
    // The defaults are parsed and written back, so the file gets the same form as after an add or
    // remove. saveSources works out its own target; path serves the error message alone.
    if (saveSources(parseSourcesText(kDefaultSources))) return true;
    r.err("qel source: cannot write %s\n", printable(path).c_str());
    return false;
}

int sourceList(const std::string& path, Reporter& r) {
    if (copyToStdout(path, r)) return 0;
    if (!writeDefaults(path, r)) return 1;
    // The defaults are written by now; if the file still cannot be read back, the built-in text
    // stands in for it and the command succeeds.
    if (!copyToStdout(path, r)) r.out("%s", kDefaultSources);
    return 0;
}

// Needs argc > 3, which cmdSource checks. All options are examined before the list is loaded, so a
// refused argument leaves the file untouched. Returns 2 for a bad argument, 1 for a failed write,
// and 0 when the source was added or is already there.
int sourceAdd(int argc, char** argv, const std::string& path, Reporter& r) {
    Source s;
    s.type = "server";
    s.url = argv[3];
    if (!sourceWord(s.url)) {
        r.err(
            "qel source add: refusing URL '%s': it holds a blank or a control "
            "character\n",
            printable(s.url).c_str());
        return 2;
    }
    for (int i = 4; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (!eq) {
            r.err("qel source add: expected key=value, got '%s'\n", printable(argv[i]).c_str());
            return 2;
        }
        std::string key(argv[i], size_t(eq - argv[i])), value(eq + 1);
        // The whole argument must be one word: the saved line is split at blanks when it is read
        // again, and a line end inside a value would start another entry.
        if (!sourceWord(argv[i])) {
            r.err(
                "qel source add: refusing option '%s': it holds a blank or a control "
                "character\n",
                printable(argv[i]).c_str());
            return 2;
        }
        // This key sets both the type and the topic, while topic= alone leaves the type as it is.
        // Of several topics the last one given counts.
        if (key == "github-topic") {
            s.type = "github-topic";
            s.topic = value;
        } else if (key == "topic") {
            s.topic = value;
        } else if (key == "raw") {
            s.raw = value;
        } else {
            r.err("qel source add: unknown key '%s'\n", printable(key).c_str());
            return 2;
        }
    }
    // Without a sources file this returns the migrated or default list, so the first add saves
    // those entries together with the new one.
    std::vector<Source> list = loadSources();
    for (const Source& o : list) {
        // For github-topic sources the topic counts too, so one API URL can be listed once per
        // topic. raw is not compared: adding the same source with another raw changes nothing.
        if (o.type == s.type && o.url == s.url &&
            (s.type != "github-topic" || o.topic == s.topic)) {
            r.err("qel source: '%s' already present - no change\n", printable(s.url).c_str());
            return 0;
        }
    }
    list.push_back(s);
    if (!saveSources(list)) {
        r.err("qel source: cannot write %s\n", printable(path).c_str());
        return 1;
    }
    r.out("added: %s\n", printable(sourceLine(s)).c_str());
    return 0;
}

// Works on the text of the file, not on loadSources, because the substring is looked for in the
// whole line as the user wrote it, including its options. For example, "topic=abc" removes a
// source by its topic.
int sourceRemove(const std::string& sub, const std::string& path, Reporter& r) {
    std::string text;
    if (!readWholeFile(path, text)) {
        r.err("qel source: no %s yet\n", printable(path).c_str());
        return 0;
    }
    std::vector<Source> kept;
    size_t dropped = 0, pos = 0;
    // With <=, a last line without a line end is handled like the others. After a final line end
    // one empty piece remains, which is no source; pos then becomes text.size() + 1 and the loop
    // ends.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Comment lines go either way (the header is written again); only sources count.
        size_t b = line.find_first_not_of(" \t");
        Source s;
        const bool source =
            b != std::string::npos && line[b] != '#' && parseSourceLine(line.substr(b), s);
        if (!source) continue;
        if (line.find(sub) != std::string::npos)
            ++dropped;
        else
            kept.push_back(std::move(s));
    }
    // Returning before the save keeps a hand-edited file exactly as it was when nothing matched.
    if (dropped == 0) {
        r.err("qel source: nothing matches '%s'\n", printable(sub).c_str());
        return 2;
    }
    if (!saveSources(kept)) {
        r.err("qel source: cannot write %s\n", printable(path).c_str());
        return 1;
    }
    r.out("removed %zu matching line(s)\n", dropped);
    return 0;
}

}  // namespace

int cmdSource(int argc, char** argv, Reporter& r) {
    if (argc < 3) {
        printSourceUsage(false, r);
        return 2;
    }
    const std::string sub = argv[2], path = sourcesConfigPath();
    // A call that will only print the usage text does not take the lock. add and remove count as
    // known only with an argument after them, since their handlers read argv[3].
    const bool known =
        sub == "list" || sub == "reset" || ((sub == "add" || sub == "remove") && argc > 3);
    // Declared outside the condition so that it lives until the command returns, covering the
    // read, the change and the write. list needs it as well, because it may write the defaults.
    RecordLock lock(r);
    if (known && !lock.acquire("")) return 1;
    if (sub == "list") return sourceList(path, r);
    if (sub == "reset") {
        if (!writeDefaults(path, r)) return 1;
        r.out("qel source: reset to defaults (%s)\n", printable(path).c_str());
        return 0;
    }
    if (sub == "add" && argc > 3) return sourceAdd(argc, argv, path, r);
    if (sub == "remove" && argc > 3) return sourceRemove(argv[3], path, r);
    printSourceUsage(helpWantsZh(argc, argv, 3), r);
    return 2;
}

}  // namespace qor::pkg
