// The record's lock, the intent journal of a change and the clean-up of dead runs' files.
#include "record_change.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qor/base/file_io.h"
#include "qor/base/json.h"
#include "qor/base/text.h"

namespace qor::pkg {

namespace {

// One hold per process, shared by nested takes.
int gLockFd = -1;
int gLockDepth = 0;

std::string dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool processGone(long pid) {
    return pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// Reads a decimal number at p; the end in `end`.
long number(const char* p, const char** end) {
    char* e = nullptr;
    const long v = std::isdigit((unsigned char)*p) ? std::strtol(p, &e, 10) : -1;
    *end = e ? e : p;
    return v;
}

// Paths in the journal are absolute: the run that reads it may start elsewhere.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

// The journal: {"record":"<sha256>","moves":[["from","to"],..],"deletes":[["dir","file"],..]}.
std::string journalText(const std::string& recordSha, const RecordChange& c) {
    std::string t = "{\"record\":\"" + recordSha + "\",\"moves\":[";
    for (size_t i = 0; i < c.moves.size(); ++i)
        t += (i ? ",[\"" : "[\"") + jsonEsc2(absolute(c.moves[i].first)) + "\",\"" +
             jsonEsc2(absolute(c.moves[i].second)) + "\"]";
    t += "],\"deletes\":[";
    for (size_t i = 0; i < c.deletes.size(); ++i)
        t += (i ? ",[\"" : "[\"") + jsonEsc2(absolute(c.deletes[i].dir)) + "\",\"" +
             jsonEsc2(c.deletes[i].file) + "\"]";
    return t + "]}\n";
}

bool readPairs(const json::Value& root, const char* key,
               std::vector<std::pair<std::string, std::string>>& out) {
    const json::Value* arr = root.get(key);
    if (!arr || arr->kind != json::Value::Kind::Array) return false;
    for (const json::Value& p : arr->arr) {
        if (p.kind != json::Value::Kind::Array || p.arr.size() != 2 ||
            p.arr[0].kind != json::Value::Kind::String ||
            p.arr[1].kind != json::Value::Kind::String)
            return false;
        out.emplace_back(p.arr[0].str, p.arr[1].str);
    }
    return true;
}

// A staged file of the package manager: only such files are moved or removed for a journal.
bool scratchFile(const std::string& path) {
    return startsWith(baseOf(path), ".qel-");
}

std::string homeQel() {
    const char* h = std::getenv("HOME");
    return (h ? std::string(h) : std::string(".")) + "/.qel";
}

// Where a journal may move or delete files: below an install directory (the one of this
// command, or the default one) any path that install itself would write; in ~/.qel only a
// configuration file a container may write.
struct Roots {
    std::vector<std::string> install;
    std::string config;

    explicit Roots(const std::string& installDir) : config(absolute(homeQel())) {
        if (!installDir.empty()) install.push_back(absolute(installDir));
        install.push_back(config + "/plugin");
    }

    bool file(const std::string& dir, const std::string& name) const {
        for (const std::string& d : install)
            if (dir == d) return safeBelow(d, name);
        std::string why;
        return dir == config && configNameAllowed(name, why);
    }
    bool path(const std::string& p) const {
        for (const std::string& d : install)
            if (p.size() > d.size() + 1 && startsWith(p, (d + "/").c_str()))
                return safeBelow(d, p.substr(d.size() + 1));
        return file(dirOf(p), baseOf(p));
    }
    // A staged file moves only from beside its destination.
    bool move(const std::string& from, const std::string& to) const {
        return scratchFile(from) && dirOf(from) == dirOf(to) && path(to) && path(from);
    }
};

// The first path of the journal that lies outside what it may touch, or null.
const std::string* outsidePath(const Roots& roots,
                               const std::vector<std::pair<std::string, std::string>>& moves,
                               const std::vector<std::pair<std::string, std::string>>& deletes) {
    for (const auto& mv : moves)
        if (!roots.move(mv.first, mv.second)) return roots.path(mv.second) ? &mv.first : &mv.second;
    for (const auto& d : deletes)
        if (!roots.file(d.first, d.second)) return &d.second;
    return nullptr;
}

// Finishes (the record was written) or rolls back (it was not) the change of a run that
// stopped. True when there was none or it was dealt with; the install directories touched
// are added to `dirs`. A journal that names a path outside the install directory (or a file
// of ~/.qel no container may write) is refused as a whole: nothing of it is done.
bool recoverChange(const std::string& installDir, std::vector<std::string>& dirs, Reporter& r) {
    const std::string path = recordJournalPath();
    if (!exists(path)) return true;
    std::string text;
    json::Value root;
    std::string recordSha;
    std::vector<std::pair<std::string, std::string>> moves, deletes;
    const bool ok = readWholeFile(path, text) &&
                    json::parse(text.data(), text.size(), root, 8).ok() &&
                    root.kind == json::Value::Kind::Object && root.get("record") &&
                    root.get("record")->kind == json::Value::Kind::String &&
                    readPairs(root, "moves", moves) && readPairs(root, "deletes", deletes);
    if (!ok) {
        r.err(
            "qel: cannot read the journal of an interrupted change %s; it is left as it "
            "is - move it away, then retry\n",
            printable(path).c_str());
        return false;
    }
    if (const std::string* bad = outsidePath(Roots(installDir), moves, deletes)) {
        r.err(
            "qel: the journal of an interrupted change %s names %s, outside the install "
            "directory; nothing of it was done - run the command with the --dir of the "
            "interrupted one, or move the journal away, then retry\n",
            printable(path).c_str(), printable(*bad).c_str());
        return false;
    }
    recordSha = root.get("record")->str;
    const bool written = fileSha(installedStatePath()) == recordSha;
    size_t moved = 0, deleted = 0;
    for (const auto& [from, to] : moves) {
        if (!scratchFile(from) || !exists(from)) continue;
        dirs.push_back(dirOf(to));
        if (!written) {
            ::unlink(from.c_str());
        } else if (std::rename(from.c_str(), to.c_str()) == 0) {
            ++moved;
        } else {
            r.err("qel: cannot write %s\n", printable(to).c_str());
        }
    }
    if (written)
        for (const auto& [dir, file] : deletes) deleted += deleteInstalledFile({dir, file});
    ::unlink(path.c_str());
    if (written)
        r.err("qel: finished an interrupted package change (%zu file(s) moved, %zu deleted)\n",
              moved, deleted);
    else
        r.err("qel: rolled back an interrupted package change\n");
    return true;
}

std::string cacheDir() {
    return homeQel() + "/cache";
}

}  // namespace

std::string recordLockPath() {
    return installedStatePath() + ".lock";
}

std::string recordJournalPath() {
    return installedStatePath() + ".journal";
}

bool leftoverOfDeadRun(const std::string& name) {
    const char* end = nullptr;
    // ".qel-<pid>-<n>.part" and ".qel-<pid>-<n>.old"
    if (startsWith(name, ".qel-") && (endsWith(name, ".part") || endsWith(name, ".old"))) {
        const long pid = number(name.c_str() + 5, &end);
        if (*end != '-') return false;
        const char* q = end + 1;
        if (number(q, &end) < 0 || *end != '.') return false;
        return processGone(pid);
    }
    // "<name>.tmp-<pid>-XXXXXX"
    const size_t at = name.rfind(".tmp-");
    if (at == std::string::npos || at == 0) return false;
    const long pid = number(name.c_str() + at + 5, &end);
    if (*end != '-' || std::strlen(end + 1) != 6) return false;
    for (const char* p = end + 1; *p; ++p)
        if (!std::isalnum((unsigned char)*p)) return false;
    return processGone(pid);
}

void sweepLeftovers(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> gone;
    while (dirent* e = readdir(d))
        if (leftoverOfDeadRun(e->d_name)) gone.push_back(dir + "/" + e->d_name);
    closedir(d);
    for (const std::string& f : gone) ::unlink(f.c_str());
}

bool RecordLock::acquire(const std::string& installDir, int waitSeconds) {
    if (held_) return true;
    if (gLockDepth > 0) {
        ++gLockDepth;
        held_ = true;
        if (!installDir.empty()) sweepLeftovers(installDir);
        return true;
    }
    // Without a sources path there is no place for the record either.
    if (!sourcesConfigPath().empty()) {
        const std::string path = recordLockPath();
        mkdirParents(path);
        // Never followed through a symbolic link; a lock that cannot be opened is no lock,
        // and no command goes on without one.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            r_.err("qel: cannot open the lock %s (%s); no package command can run without it\n",
                   printable(path).c_str(), std::strerror(errno));
            return false;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            r_.err("qel: waiting for another package command to finish (lock %s)\n",
                   printable(path).c_str());
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
            while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ::close(fd);
                    r_.err(
                        "qel: another package command still holds the lock %s; gave up "
                        "after %d s\n",
                        printable(path).c_str(), waitSeconds);
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        gLockFd = fd;
    }
    gLockDepth = 1;
    held_ = true;
    std::vector<std::string> dirs = {dirOf(installedStatePath()), dirOf(sourcesConfigPath()),
                                     cacheDir()};
    if (!installDir.empty()) dirs.push_back(installDir);
    if (!sourcesConfigPath().empty() && !recoverChange(installDir, dirs, r_)) {
        held_ = false;
        gLockDepth = 0;
        if (gLockFd >= 0) ::close(gLockFd);
        gLockFd = -1;
        return false;
    }
    for (const std::string& d : dirs) sweepLeftovers(d);
    return true;
}

RecordLock::~RecordLock() {
    if (!held_ || --gLockDepth > 0) return;
    if (gLockFd >= 0) ::close(gLockFd);
    gLockFd = -1;
}

bool OpenRecord::open(const std::string& installDir) {
    if (!lock_.acquire(installDir)) return false;
    std::string err;
    if (loadInstalledChecked(entries, err)) return true;
    r_.err("%s\n", unreadableRecordMessage(err).c_str());
    return false;
}

bool beginRecordChange(const std::vector<InstalledEntry>& next, const RecordChange& change) {
    const std::string journal = recordJournalPath();
    mkdirParents(journal);
    if (!writeFile(journal, journalText(bytesSha(installedText(next)), change))) return false;
    if (saveInstalled(next)) return true;
    ::unlink(journal.c_str());
    return false;
}

void endRecordChange() {
    ::unlink(recordJournalPath().c_str());
}

bool deleteInstalledFile(const DeletePath& p) {
    if (!safeBelow(p.dir, p.file)) return false;
    if (std::remove((p.dir + "/" + p.file).c_str()) != 0) return false;
    std::string sub = p.file;
    for (size_t slash; (slash = sub.rfind('/')) != std::string::npos;) {
        sub.resize(slash);
        if (sub.empty() || ::rmdir((p.dir + "/" + sub).c_str()) != 0) break;
    }
    return true;
}

}  // namespace qor::pkg
