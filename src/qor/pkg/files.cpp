// Whole-file writes and parent-directory creation for the package manager.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <string>

#include "qor/pkg/package_manager.h"

namespace qor::pkg {

bool writeFile(const std::string& path, const std::string& bytes) {
    // A unique temporary name beside the file, so that a crash or a second writer never leaves
    // a half-written file under the real name. The process id in it lets a later run tell the
    // leftover of a killed run from the file of a run still going.
    std::string tmp = path + ".tmp-" + std::to_string(getpid()) + "-XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    bool ok = true;
    for (size_t off = 0; ok && off < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) off += size_t(n);
    }
    ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

void mkdirParents(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    const std::string dir = path.substr(0, slash);
    for (size_t i = 0; i < dir.size(); ++i) {
        if (dir[i] != '/' || i == 0) continue;
        ::mkdir(dir.substr(0, i + 1).c_str(), 0755);
    }
    if (!dir.empty()) ::mkdir(dir.c_str(), 0755);
}

int parseNameOptions(int argc, char** argv, const char* help, NameOptions& out, Reporter& r) {
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--dir")) {
            if (i + 1 >= argc) {
                r.err("qel: --dir needs a value\n");
                return 2;
            }
            out.dir = argv[++i];
            out.haveDir = true;
        } else if (!std::strcmp(a, "-y") || !std::strcmp(a, "--yes")) {
            out.yes = true;
        } else if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
            r.out("%s", help);
            return 0;
        } else if (a[0] == '-') {
            r.err("qel: unknown option '%s'\n", a);
            return 2;
        } else if (!*a) {
            // An empty name would match every installed package.
            r.err("qel: empty package name\n");
            return 2;
        } else {
            out.names.push_back(a);
        }
    }
    return -1;
}

bool safeBelow(const std::string& dir, const std::string& name) {
    if (!safeRelativePath(name)) return false;
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
        struct stat st;
        if (::lstat((dir + "/" + name.substr(0, slash)).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return false;
    }
    return true;
}

int resolveInstallDir(bool haveDir, std::string& dir, Reporter& r) {
    if (haveDir) return -1;
    const char* home = std::getenv("HOME");
    if (!home) {
        r.err("qel: HOME not set; use --dir\n");
        return 2;
    }
    dir = std::string(home) + "/.qel/plugin";
    return -1;
}

}  // namespace qor::pkg
