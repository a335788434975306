// qel store: finds the software store and starts it. A bytecode store runs here, in the virtual
// machine; a native store application is started detached and the command returns at once.
//
// Every program is started with an argument vector (qor/base/process.h): the store's path, the
// container's path and the store directory reach the programs as single arguments, and no shell
// reads them.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qor/base/process.h"
#include "qor/base/text.h"
#include "qor/host/app_commands.h"
#include "qor/qelapp/qel_app.h"

namespace qor {

namespace {

const char* const kNoStore =
    "qel store: no store found (no --qel container, ~/.qel/apps/qel-store.qel, $QEL_STORE_APP "
    "or ~/.qel/apps/qel-store): get a store container and run `qel store --qel STORE.qel`, or "
    "set QEL_STORE_APP to a store program\n";

std::string envOr(const char* name, const std::string& def) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : def;
}

std::string home() {
    const char* h = std::getenv("HOME");
    return h ? std::string(h) : std::string();
}

bool isRegular(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int launch(const std::string& app) {
    std::string err;
    if (startDetached({app}, err)) return 0;
    std::fprintf(stderr, "qel store: cannot start %s: %s\n", app.c_str(), err.c_str());
    return 1;
}

// Whether the store unpacked in the store directory is at least as new as the container.
bool unpackedIsCurrent(const std::string& exe, const std::string& container) {
    struct stat a, b;
    return !exe.empty() && ::stat(exe.c_str(), &a) == 0 && ::stat(container.c_str(), &b) == 0 &&
           a.st_mtim.tv_sec >= b.st_mtim.tv_sec;
}

// Whether a file of an app container, unpacked at the top of the store directory, is what
// findExecutableIn takes for the store program.
bool isProgramEntry(const qelapp::File& f) {
    if (f.path.find('/') != std::string::npos || !(f.mode & 0111)) return false;
    return f.path.find('.') == std::string::npos || (f.path.size() > 3 && endsWith(f.path, ".sh"));
}

// A store container must hold the program to start: checked before anything is unpacked, so a
// container without one (a bytecode app, say) leaves no store directory behind. One line and
// false when it holds none or cannot be read.
bool holdsProgram(const std::string& container) {
    std::string manifest, err;
    std::vector<qelapp::File> files;
    if (!qelapp::read(container, manifest, files, err)) {
        std::fprintf(stderr, "qel store: cannot use %s as a store container: %s\n",
                     container.c_str(), err.c_str());
        return false;
    }
    for (const qelapp::File& f : files)
        if (isProgramEntry(f)) return true;
    std::fprintf(stderr,
                 "qel store: %s holds no store program (no executable file at its top); nothing "
                 "was unpacked (a bytecode app runs with qel run %s)\n",
                 container.c_str(), container.c_str());
    return false;
}

}  // namespace

std::string findExecutableIn(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::string();
    std::string found;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const bool plain = name.find('.') == std::string::npos;
        if (!plain && !(name.size() > 3 && endsWith(name, ".sh"))) continue;
        const std::string full = dir + "/" + name;
        struct stat st;
        if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111))
            continue;
        found = full;
        break;
    }
    ::closedir(d);
    return found;
}

int cmdStore(const std::string& qelbOpt, const std::string& qelOpt, int argc, char** argv) {
    // A bytecode store runs in this process, with the command's own arguments.
    const std::string exeDir = exeDirOf();
    std::vector<std::string> bytecode = {qelbOpt, envOr("QEL_STORE_QELB", "")};
    if (!exeDir.empty())
        for (const char* rel : {"/store.qel", "/../apps/store.qel", "/store.qelb"})
            bytecode.push_back(exeDir + rel);
    bytecode.push_back("dist/apps/store.qel");
    for (const std::string& path : bytecode) {
        if (path.empty() || !isRegular(path)) continue;
        std::printf("qel store: running %s\n", path.c_str());
        std::fflush(stdout);
        if (path.size() > 4 && endsWith(path, ".qelb"))
            return cmdRunModuleFile(path.c_str(), argc, argv, 2);
        return cmdRunAppContainer(path.c_str(), argc, argv, 2);
    }

    const std::string storeDir = home() + "/.qel/apps/qel-store";
    if (!qelOpt.empty() && !isRegular(qelOpt)) {
        std::fprintf(stderr, "qel store: %s: %s\n", qelOpt.c_str(),
                     ::access(qelOpt.c_str(), F_OK) == 0 ? "not a file"
                                                         : "no such file (give a store container)");
        return 1;
    }
    std::string container = qelOpt;
    struct stat st;
    if (container.empty() && ::lstat((storeDir + ".qel").c_str(), &st) == 0)
        container = storeDir + ".qel";
    if (!container.empty()) {
        if (!unpackedIsCurrent(findExecutableIn(storeDir), container)) {
            if (!holdsProgram(container)) return 1;
            const std::string tool = exeDir + "/qel_flutter_pack";
            std::string why;
            if (runProgram({tool, "extract", container, storeDir}, std::string(),
                           ProgramOutput::Inherit, &why) != 0) {
                // A tool that ran has said what was wrong; one that did not start is named.
                if (!why.empty())
                    std::fprintf(stderr,
                                 "qel store: cannot run %s: %s (install qel_flutter_pack next to "
                                 "qel)\n",
                                 tool.c_str(), why.c_str());
                else
                    std::fprintf(stderr, "qel store: %s could not be unpacked into %s\n",
                                 container.c_str(), storeDir.c_str());
                return 1;
            }
        }
        const std::string app = findExecutableIn(storeDir);
        if (app.empty()) {
            std::fprintf(stderr, "qel store: no executable in %s\n", storeDir.c_str());
            return 1;
        }
        return launch(app);
    }

    if (const std::string app = envOr("QEL_STORE_APP", ""); !app.empty()) return launch(app);
    if (const std::string app = findExecutableIn(storeDir); !app.empty()) return launch(app);

    // A store built in the repository this program was built in.
    const size_t cut = exeDir.find("/build");
    const std::string repo = cut == std::string::npos ? exeDir : exeDir.substr(0, cut);
    const std::string project = repo + "/apps/qel_store";
    const std::string bundle = "/build/linux/x64/release/bundle";
    if (const std::string app = findExecutableIn(project + bundle); !app.empty())
        return launch(app);
    const std::string flutter = envOr("QEL_FLUTTER", home() + "/.flutter/bin/flutter");
    if (::access(flutter.c_str(), X_OK) == 0) {
        std::fputs("qel store: building store (flutter build linux --release)...\n", stderr);
        if (runProgram({flutter, "build", "linux", "--release"}, project,
                       ProgramOutput::StderrToStdout) == 0) {
            if (const std::string app = findExecutableIn(project + bundle); !app.empty())
                return launch(app);
        }
    }
    struct stat dirSt;
    if (::stat(storeDir.c_str(), &dirSt) == 0 && S_ISDIR(dirSt.st_mode)) {
        std::fprintf(stderr,
                     "qel store: %s holds no store program (an executable file at its top): run "
                     "qel store --qel STORE.qel with a store container, or remove that "
                     "directory\n",
                     storeDir.c_str());
        return 1;
    }
    std::fputs(kNoStore, stderr);
    return 1;
}

}  // namespace qor
