// The app commands that work on containers without running them: pack, appinfo and pack-apk.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qor/base/file_io.h"
#include "qor/base/json.h"
#include "qor/base/text.h"
#include "qor/host/app_commands.h"
#include "qor/pkg/package_manager.h"
#include "qor/qelapp/qel_app.h"

namespace qor {

namespace fs = std::filesystem;

namespace {

// A path ending in a slash gives an empty string, which is why baseName trims trailing slashes
// before calling this.
std::string afterLastSlash(const std::string& path) {
    const size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// `s` as one word for the shell, whatever it holds.
std::string shellQuote(const std::string& s) {
    // Inside single quotes the shell takes each character literally except the quote itself. That
    // one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// Judges by suffix alone; the content is not looked at here.
bool isModule(const std::string& path) {
    return endsWith(path, ".qelb") || endsWith(path, ".qela");
}

// A directory that collects as a bytecode app must hold the module it runs: one line and false
// when it holds none. With several modules at its top, says which one is the entry.
bool bytecodeEntryFound(const std::string& dir, const std::vector<qelapp::File>& files,
                        const qelapp::PackOptions& opt) {
    // Needs opt as qelapp::collect left it; a directory collected for another platform has no
    // module rule to meet.
    if (opt.platform != "qelb") return true;
    std::vector<std::string> modules;
    // A path containing a slash lies in a subdirectory, so a module there does not count as the
    // app's entry.
    for (const qelapp::File& f : files)
        if (f.path.find('/') == std::string::npos && isModule(f.path)) modules.push_back(f.path);
    if (modules.empty()) {
        std::string source;
        // Unlike modules, source is looked for at any depth. The suggested output still lands at
        // the top: ui/main.qels in app leads to app/main.qelb, because baseName drops the
        // subdirectory.
        for (const qelapp::File& f : files)
            if (source.empty() && endsWith(f.path, ".qels")) source = f.path;
        std::string at = dir;
        if (!at.empty() && at.back() != '/') at += '/';
        if (!source.empty())
            std::fprintf(stderr,
                         "qel pack: %s holds app source (%s) but no bytecode module: compile it "
                         "first (qel_qelc %s%s -o %s%s.qelb), then pack the directory\n",
                         dir.c_str(), source.c_str(), at.c_str(), source.c_str(), at.c_str(),
                         baseName(source).c_str());
        else
            std::fprintf(stderr,
                         "qel pack: %s holds no bytecode module (.qelb or .qela) at its top, so "
                         "the app would have nothing to run: add the module, or pack it with qel "
                         "pack MODULE.qelb --assets %s\n",
                         dir.c_str(), dir.c_str());
        return false;
    }
    // Several modules lead to a notice on stderr, not a failure: packing goes on.
    if (modules.size() > 1) {
        std::string others;
        for (size_t i = 1; i < modules.size(); ++i) others += (i > 1 ? ", " : "") + modules[i];
        std::fprintf(stderr,
                     "qel pack: %s holds %zu bytecode modules: the entry is %s, the first by "
                     "name (also packed: %s)\n",
                     dir.c_str(), modules.size(), opt.entry.c_str(), others.c_str());
    }
    return true;
}

}  // namespace

std::string baseName(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::string last = afterLastSlash(trimmed);
    if (last == "." || last == ".." || (last.empty() && !trimmed.empty())) {
        // A directory named by "." or "..": its own name ("/" has none).
        std::error_code ec;
        // Resolving against the file system turns "." into the name of the current directory. When
        // that fails or still leaves no usable name, as for "/", the fixed name "app" stands in.
        last = fs::weakly_canonical(fs::u8path(trimmed), ec).filename().u8string();
        if (ec || last.empty() || last == "." || last == "..") return "app";
    }
    const size_t dot = last.rfind('.');
    // A dot in first place marks a hidden file, not an extension, so .config keeps its whole name.
    if (dot != std::string::npos && dot != 0) last.resize(dot);
    return last;
}

// Directory of the running binary without a trailing slash: /usr/bin/qel gives /usr/bin. Empty
// when the link cannot be read.
std::string exeDirOf() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink cuts a long target silently and adds no terminator. A result that fills the buffer
    // may be truncated, so it is refused, and the string below is built from the length.
    if (n <= 0 || size_t(n) >= sizeof buf) return "";
    const std::string p(buf, size_t(n));
    const size_t cut = p.find_last_of("\\/");
    return cut == std::string::npos ? "." : p.substr(0, cut);
}

// Each accepted form of input fills files and opt; assets and defaults are then applied the same
// way for both. Answers 0 when packed, 1 on a failure and 2 for source that must be compiled
// first.
int cmdPackApp(const PackAppRequest& req) {
    const std::string* input = &req.input;
    const std::optional<std::string>&out = req.out, &name = req.name, &desc = req.desc,
          &assets = req.assets;
    // baseName drops the directories, so without an explicit output the container goes to the
    // current directory: out/demo.qelb gives demo.qel.
    const std::string outPath = out ? *out : baseName(*input) + ".qel";

    qelapp::PackOptions opt;
    std::vector<qelapp::File> files;
    std::string err;
    std::error_code ec;
    // A path that does not exist is not a directory either; unless it ends in .qels it reaches the
    // last branch, where takeFromDisk reports it as unreadable.
    if (fs::is_directory(fs::u8path(*input), ec)) {
        if (!qelapp::collect(*input, files, opt, err)) {
            std::fprintf(stderr, "qel pack: %s\n", err.c_str());
            return 1;
        }
        if (!bytecodeEntryFound(*input, files, opt)) return 1;
    } else if (endsWith(*input, ".qels")) {
        const std::string module = input->substr(0, input->size() - 5) + ".qelb";
        std::fprintf(stderr,
                     "qel pack: %s is app source, which packs once compiled: qel_qelc %s -o %s, "
                     "then qel pack %s\n",
                     input->c_str(), input->c_str(), module.c_str(), module.c_str());
        return 2;
    } else {
        qelapp::File f;
        // Stored under its bare file name, so the container does not record where the file lay on
        // disk.
        f.path = afterLastSlash(*input);
        if (!qelapp::takeFromDisk(*input, f)) {
            std::fprintf(stderr, "qel pack: cannot read %s\n", input->c_str());
            return 1;
        }
        const bool module = isModule(f.path);
        // The file keeps its permission bits (an owner-only file stays owner-only); a module is
        // data for the virtual machine and loses its execute bits.
        const fs::perms p = fs::status(fs::u8path(*input), ec).permissions();
        // For a module 0755 becomes 0644 and 0600 stays 0600. For other files 0777 keeps the
        // execute bits but drops setuid, setgid and sticky. 0644 is the fallback when the status
        // cannot be read.
        f.mode = ec ? 0644u : uint32_t(p) & (module ? 0666u : 0777u);
        opt.platform = module ? "qelb" : "linux";
        opt.entry = f.path;
        files.push_back(std::move(f));
    }
    if (assets) {
        std::vector<qelapp::File> extra;
        // Separate options, so that collecting the assets cannot change the platform or entry
        // already chosen for the main input.
        qelapp::PackOptions assetOpt;
        if (!qelapp::collect(*assets, extra, assetOpt, err)) {
            std::fprintf(stderr, "qel pack: assets: %s\n", err.c_str());
            return 1;
        }
        // An asset with the entry's path is left out, so the module named as input stays the one
        // that runs.
        for (qelapp::File& f : extra)
            if (f.path != opt.entry) files.push_back(std::move(f));
    }
    // Assigned after collect, so the request's name and version, or the default name, replace
    // whatever collect put there. The description is replaced only when one was given.
    opt.name = name ? *name : baseName(*input);
    opt.version = req.version;
    if (desc) opt.desc = *desc;
    // Without an entry from the branches above, the first file in the list becomes the entry.
    if (opt.entry.empty() && !files.empty()) opt.entry = files.front().path;

    unsigned long long payload = 0;
    for (const qelapp::File& f : files) payload += f.size();
    if (!qelapp::pack(outPath, opt, files, err)) {
        std::fprintf(stderr, "qel pack: %s\n", err.c_str());
        return 1;
    }
    std::printf("qel pack: %s -> %s (%s %s, entry=%s, %zu files, %llu B payload)\n", input->c_str(),
                outPath.c_str(), opt.name.c_str(), opt.version.c_str(), opt.entry.c_str(),
                files.size(), payload);
    return 0;
}

int cmdAppInfo(const char* path, bool raw) {
    std::string manifest, err;
    std::vector<qelapp::File> files;
    if (!qelapp::read(path, manifest, files, err)) {
        std::fprintf(stderr, "qel appinfo: %s\n", err.c_str());
        return 1;
    }
    // The raw form returns before the JSON check, so it prints the manifest bytes even when they
    // do not parse as an object.
    if (raw) {
        std::fwrite(manifest.data(), 1, manifest.size(), stdout);
        std::fputc('\n', stdout);
        return 0;
    }
    json::Value doc;
    if (!json::parse(manifest.data(), manifest.size(), doc, 64).ok() ||
        doc.kind != json::Value::Kind::Object) {
        std::fprintf(stderr, "qel appinfo: %s carries no manifest object\n", path);
        return 1;
    }
    auto field = [&](const char* key, const char* def) { return pkg::manifestStr(&doc, key, def); };
    std::printf("name:     %s\n", field("name", "").c_str());
    std::printf("version:  %s\n", field("version", "").c_str());
    std::printf("kind:     %s\n", field("kind", "app").c_str());
    std::printf("platform: %s\n", field("platform", "").c_str());
    std::printf("entry:    %s\n", field("entry", "").c_str());
    const std::string desc = field("desc", "");
    if (!desc.empty()) std::printf("desc:     %s\n", desc.c_str());
    unsigned long long payload = 0;
    for (const qelapp::File& f : files) payload += f.data.size();
    std::printf("files:    %zu\n", files.size());
    std::printf("payload:  %llu\n", payload);
    std::error_code ec;
    const uintmax_t size = fs::file_size(fs::u8path(path), ec);
    // A size that cannot be read just drops this line; the command still succeeds.
    if (!ec) std::printf("size:     %lld\n", (long long)size);
    return 0;
}

// Finds the build script and runs it with input and output as its first two arguments, followed by
// the options that were given.
int cmdPackApk(const PackApkRequest& req) {
    const std::string& input = req.input;
    std::optional<std::string> out = req.out;
    const std::optional<std::string>&name = req.name, &package = req.package;
    if (!out) {
        const size_t dot = input.rfind('.');
        out = (dot == std::string::npos ? input : input.substr(0, dot)) + ".apk";
    }

    // Order is precedence: the environment variable, beside the binary, scripts/ one and two
    // levels above it, then scripts/ under the current directory. The first executable one wins,
    // so an unusable variable still falls through to the others.
    std::vector<std::string> candidates;
    if (const char* env = std::getenv("QEL_APK_SCRIPT"); env && *env) candidates.push_back(env);
    const std::string dir = exeDirOf();
    candidates.push_back(dir + "/build-apk.sh");
    candidates.push_back(dir + "/../scripts/build-apk.sh");
    candidates.push_back(dir + "/../../scripts/build-apk.sh");
    candidates.push_back("./scripts/build-apk.sh");
    const std::string* script = nullptr;
    for (const std::string& c : candidates) {
        if (access(c.c_str(), X_OK) == 0) {
            // Points into candidates, so nothing may be added to that vector from here on.
            script = &c;
            break;
        }
    }
    if (!script) {
        // The reason is worked out afresh because the access calls for the later candidates have
        // overwritten errno: the path either exists without execute permission or does not exist.
        if (const char* env = std::getenv("QEL_APK_SCRIPT"); env && *env)
            std::fprintf(stderr,
                         "qel pack-apk: QEL_APK_SCRIPT is set to %s, which is not an executable "
                         "file (%s)\n",
                         env, std::strerror(access(env, F_OK) == 0 ? EACCES : ENOENT));
        else
            std::fputs(
                "qel pack-apk: no build-apk.sh beside qel or in scripts/: set "
                "QEL_APK_SCRIPT to the APK build script\n",
                stderr);
        return 1;
    }
    // Each value is quoted on its own, so a path with spaces or quotes reaches the script as one
    // argument.
    std::string cmd = shellQuote(*script) + " " + shellQuote(input) + " " + shellQuote(*out);
    if (name) cmd += " --name " + shellQuote(*name);
    if (package) cmd += " --package " + shellQuote(*package);
    // The script writes to the same streams. Text still buffered here would otherwise appear after
    // its output.
    std::fflush(stdout);
    std::fflush(stderr);
    // system returns a wait status, not an exit code: on Linux a script that exits with 3 yields
    // 768, whose low eight bits are 0. Folding it to 0 or 1 keeps a failure from reading as
    // success.
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}

}  // namespace qor
