// Container sources: plug-in packages shipped as one file in the model-container layout (kind
// repository or plug-in), with a JSON manifest in the first section and the plug-in files in
// further sections. Installs straight from such a file, or from a URL through the cache.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qor/base/json.h"
#include "qor/container/qel2_format.h"
#include "qor/pkg/package_manager.h"
#include "qor/pkg/sha256.h"

namespace qor::pkg {

namespace {

using Kind = json::Value::Kind;

constexpr size_t kChunk = 65536;

const std::string& strOf(const json::Value* v) {
    return v && v->kind == Kind::String ? v->str : json::Value::kEmpty;
}
const std::string& strOf(const json::Value& obj, const char* key) {
    return strOf(obj.get(key));
}

int64_t intOf(const json::Value* v) {
    if (!v || v->kind != Kind::Number) return 0;
    const double d = v->num;
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
    const int64_t i = int64_t(d);
    return double(i) == d ? i : 0;
}

// A container opened far enough to read its manifest.
struct Opened {
    unsigned kind = 0;
    std::vector<QelSec> secs;
    json::Value root;
};

// 0 when the manifest was read and parsed; else 2 (no repo/plug-in container) or 1, with the
// reason in err.
int openContainer(const std::string& path, Opened& c, std::string& err) {
    char msg[512];
    if (!qelContainerProbe(path.c_str(), &c.kind, &c.secs) || c.secs.empty() ||
        (c.kind != qel2::kFkRepo && c.kind != qel2::kFkPlugin)) {
        std::snprintf(msg, sizeof msg,
                      "%s is not an QEL repo/plugin container (kind=%u, sections=%zu)",
                      path.c_str(), c.kind, c.secs.size());
        err = msg;
        return 2;
    }
    std::string text;
    bool ok = false;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        struct stat st;
        const QelSec& s = c.secs[0];
        if (fstat(fileno(f), &st) == 0 && s.offset <= uint64_t(st.st_size) &&
            s.size <= uint64_t(st.st_size) - s.offset &&
            std::fseek(f, long(s.offset), SEEK_SET) == 0) {
            text.resize(size_t(s.size));
            ok = s.size == 0 || std::fread(text.data(), 1, text.size(), f) == text.size();
        }
        std::fclose(f);
    }
    if (!ok) {
        err = "cannot read manifest of " + path;
        return 1;
    }
    if (!json::parse(text.data(), text.size(), c.root, 64).ok() || c.root.kind != Kind::Object) {
        err = "bad container manifest in " + path;
        return 1;
    }
    return 0;
}

// The section of a file or configuration entry, or null when it names none.
const QelSec* sectionOf(const json::Value& entry, const std::vector<QelSec>& secs) {
    if (!entry.get("section")) return nullptr;
    const int64_t i = intOf(entry.get("section"));
    return i >= 0 && uint64_t(i) < secs.size() ? &secs[size_t(i)] : nullptr;
}

bool sectionSha(const std::string& path, const QelSec& sec, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bool ok = std::fseek(f, long(sec.offset), SEEK_SET) == 0;
    Sha256 s;
    std::vector<char> buf(kChunk);
    for (uint64_t left = sec.size; ok && left > 0;) {
        size_t want = left < kChunk ? size_t(left) : kChunk;
        ok = std::fread(buf.data(), 1, want, f) == want;
        s.update(buf.data(), want);
        left -= want;
    }
    std::fclose(f);
    if (ok) out = s.hexDigest();
    return ok;
}

// Copies a section to dest through a temporary file, so that a failed copy never leaves a
// damaged file under the final name.
bool extractTo(const std::string& container, const QelSec& sec, const std::string& dest) {
    const std::string tmp = dest + ".tmp";
    if (qelExtractSection(container.c_str(), sec, tmp) &&
        std::rename(tmp.c_str(), dest.c_str()) == 0)
        return true;
    std::remove(tmp.c_str());
    return false;
}

bool fileSizeIs(const std::string& path, uint64_t size) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == size;
}

std::string homeDir() {
    const char* h = std::getenv("HOME");
    return h ? std::string(h) : std::string(".");
}

}  // namespace

bool qelContainerProbe(const char* path, unsigned* kind, std::vector<QelSec>* secs) {
    qel2::Header h;
    std::vector<qel2::SectionEntry> table;
    if (qel2::peekContainer(path, &h, secs ? &table : nullptr) != qel2::PeekStatus::Ok)
        return false;
    if (kind) *kind = qel2::headerKind(h);
    if (secs && !table.empty()) {
        secs->clear();
        secs->reserve(table.size());
        for (const qel2::SectionEntry& e : table) secs->push_back(QelSec{e.type, e.offset, e.size});
    }
    return true;
}

bool qelExtractSection(const char* container, const QelSec& sec, const std::string& dest) {
    FILE* in = std::fopen(container, "rb");
    if (!in) return false;
    FILE* out = std::fopen(dest.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return false;
    }
    bool ok = sec.offset <= uint64_t(INT64_MAX) && std::fseek(in, long(sec.offset), SEEK_SET) == 0;
    std::vector<char> buf(kChunk);
    for (uint64_t left = sec.size; ok && left > 0;) {
        size_t want = left < kChunk ? size_t(left) : kChunk;
        ok = std::fread(buf.data(), 1, want, in) == want &&
             std::fwrite(buf.data(), 1, want, out) == want;
        left -= want;
    }
    std::fclose(in);
    if (std::fclose(out) != 0) ok = false;
    return ok;
}

std::string qelCachePathFor(const std::string& url) {
    const std::string dir = homeDir() + "/.qel/cache";
    mkdirParents(dir + "/x");
    const size_t slash = url.rfind('/');
    std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    const size_t q = name.find('?');
    if (q != std::string::npos) name.erase(q);
    if (name.empty() || name == "." || name == "..") name = "container.qel";
    return dir + "/" + name;
}

int installContainerUrl(const std::string& url, const std::string& dir, bool force,
                        const std::vector<std::string>& names, bool listOnly, bool* handled) {
    if (handled) *handled = false;
    std::string body;
    if (!httpGetAnyHdr(url, "", body)) {
        std::fprintf(stderr, "qel: cannot fetch container source %s\n", url.c_str());
        return 1;
    }
    const std::string cache = qelCachePathFor(url);
    if (!writeFile(cache, body)) {
        std::fprintf(stderr, "qel: cannot cache %s\n", cache.c_str());
        return 1;
    }
    std::fprintf(stderr, "qel: container source %s -> %s\n", url.c_str(), cache.c_str());
    if (listOnly) {
        std::printf("  container: %s (plugins bundled; run qel install to materialize)\n",
                    url.c_str());
        if (handled) *handled = true;
        return 0;
    }
    const std::string origin = "qel://" + url;
    int rc = installFromQelContainer(cache, dir, force, names.empty() ? nullptr : &names, &origin);
    if (rc == 0 && handled) *handled = true;
    return rc;
}

int installFromQelContainer(const std::string& path, const std::string& dir, bool force,
                            const std::vector<std::string>* names, const std::string* origin) {
    Opened c;
    std::string err;
    if (int rc = openContainer(path, c, err)) {
        std::fprintf(stderr, "qel: %s\n", err.c_str());
        return rc;
    }
    std::string org;
    if (origin) {
        org = *origin;
    } else if (!path.empty() && path[0] == '/') {
        org = "qel://" + path;
    } else {
        char cwd[4096];
        org = getcwd(cwd, sizeof cwd) ? "qel://" + std::string(cwd) + "/" + path : "qel://" + path;
    }

    std::vector<InstalledEntry> work = loadInstalled();
    size_t installed = 0, failed = 0;
    const std::string& kind = strOf(c.root, "kind");
    const std::string& rootVersion = strOf(c.root, "version");

    auto installOne = [&](const json::Value& p, size_t i) {
        const std::string& name = strOf(p, "name");
        if (names) {
            bool selected = false;
            for (const std::string& n : *names) selected = selected || n == name;
            if (!selected) {
                std::printf("skip %s (not selected)\n", name.c_str());
                return;
            }
        }
        const json::Value* files = p.get("files");
        if (name.empty() || !files || files->kind != Kind::Array) {
            std::fprintf(stderr, "qel: manifest plugin[%zu] missing name/files\n", i);
            return;
        }
        InstalledEntry e;
        e.name = name;
        e.version = strOf(p, "version");
        if (e.version.empty()) e.version = rootVersion;
        e.origin = org;
        e.desc = strOf(p, "desc");
        bool bad = false;
        for (const json::Value& f : files->arr) {
            const std::string& fname = strOf(f, "name");
            const QelSec* sec = f.kind == Kind::Object ? sectionOf(f, c.secs) : nullptr;
            if (!safeRelativePath(fname) || !sec) {
                std::fprintf(stderr, "qel: %s: bad file entry '%s'\n", name.c_str(), fname.c_str());
                bad = true;
                continue;
            }
            const json::Value* bytes = f.get("bytes");
            if (bytes && uint64_t(intOf(bytes)) != sec->size) {
                std::fprintf(stderr, "qel: %s: size mismatch for %s\n", name.c_str(),
                             fname.c_str());
                bad = true;
                continue;
            }
            const std::string dest = dir + "/" + fname;
            if (force || !bytes || !fileSizeIs(dest, sec->size)) {
                mkdirParents(dest);
                if (!extractTo(path, *sec, dest)) {
                    std::fprintf(stderr, "qel: extract failed for %s\n", dest.c_str());
                    bad = true;
                    continue;
                }
            }
            e.files.push_back(fname);
        }
        if (bad) {
            ++failed;
            return;
        }
        bool replaced = false;
        for (InstalledEntry& w : work) {
            if (w.name == e.name) {
                w = e;
                replaced = true;
                break;
            }
        }
        if (!replaced) work.push_back(e);
        ++installed;
        std::printf("installed %s %s (from %s)\n", e.name.c_str(), e.version.c_str(), path.c_str());
    };

    const json::Value* plugins = c.root.get("plugins");
    if (kind == "plugin") {
        installOne(c.root, 0);
    } else if (kind == "repo") {
        if (!plugins || plugins->kind != Kind::Array || plugins->arr.empty()) {
            std::fprintf(stderr, "qel: repo container has no plugins\n");
            return 1;
        }
        for (size_t i = 0; i < plugins->arr.size(); ++i) installOne(plugins->arr[i], i);
        const json::Value* configs = c.root.get("configs");
        if (configs && configs->kind == Kind::Array) {
            const std::string home = homeDir();
            for (const json::Value& cf : configs->arr) {
                const std::string& cname = strOf(cf, "name");
                const QelSec* sec = cf.kind == Kind::Object ? sectionOf(cf, c.secs) : nullptr;
                if (!safeRelativePath(cname) || !sec) {
                    std::fprintf(stderr, "qel: bad config entry in %s\n", path.c_str());
                    ++failed;
                    continue;
                }
                const std::string dest = home + "/.qel/" + cname;
                mkdirParents(dest);
                if (!extractTo(path, *sec, dest)) {
                    std::fprintf(stderr, "qel: config extract failed %s\n", dest.c_str());
                    ++failed;
                    continue;
                }
                std::printf("config %s -> %s\n", cname.c_str(), dest.c_str());
            }
        }
    } else {
        std::fprintf(stderr, "qel: unexpected container kind '%s'\n", kind.c_str());
        return 1;
    }

    // Entries of this origin whose package the container no longer provides are removed.
    auto provided = [&](const std::string& n) {
        if (kind == "plugin") return strOf(c.root, "name") == n;
        for (const json::Value& p : plugins->arr)
            if (p.kind == Kind::Object && strOf(p, "name") == n) return true;
        return false;
    };
    std::vector<InstalledEntry> kept;
    kept.reserve(work.size());
    for (InstalledEntry& w : work) {
        if (w.origin != org || provided(w.name)) {
            kept.push_back(std::move(w));
            continue;
        }
        for (const std::string& f : w.files)
            if (safeRelativePath(f)) std::remove((dir + "/" + f).c_str());
    }
    saveInstalled(kept);
    std::printf("qel: %s: %zu installed/updated, %zu failed (container %s)\n", path.c_str(),
                installed, failed, kind.c_str());
    if (names && installed == 0 && failed == 0) {
        std::fprintf(stderr, "qel: no plugin in container matches the request\n");
        return 2;
    }
    return failed ? 1 : 0;
}

int containerOffer(const std::string& path, const std::string& name, ContainerOffer& out,
                   std::string& err) {
    Opened c;
    if (openContainer(path, c, err)) return 1;
    const std::string& kind = strOf(c.root, "kind");
    const json::Value* pkg = nullptr;
    if (kind == "plugin") {
        if (strOf(c.root, "name") == name) pkg = &c.root;
    } else if (kind == "repo") {
        const json::Value* plugins = c.root.get("plugins");
        if (plugins && plugins->kind == Kind::Array)
            for (const json::Value& p : plugins->arr)
                if (!pkg && p.kind == Kind::Object && strOf(p, "name") == name) pkg = &p;
    }
    if (!pkg) {
        err = name + " is not in container " + path;
        return 2;
    }
    out.version = strOf(*pkg, "version");
    if (out.version.empty()) out.version = strOf(c.root, "version");
    out.files.clear();
    const json::Value* files = pkg->get("files");
    if (files && files->kind == Kind::Array) {
        for (const json::Value& f : files->arr) {
            const std::string& fname = strOf(f, "name");
            const QelSec* sec = f.kind == Kind::Object ? sectionOf(f, c.secs) : nullptr;
            ContainerFile cf{fname, std::string()};
            if (safeRelativePath(fname) && sec && !sectionSha(path, *sec, cf.sha256)) {
                err = "cannot read " + path;
                return 1;
            }
            out.files.push_back(std::move(cf));
        }
    }
    return 0;
}

}  // namespace qor::pkg
