// Container sources: plug-in packages shipped as one file in the model-container layout (kind
// repository or plug-in), with a JSON manifest in the first section and the plug-in files in
// further sections. A container is read into package records whose files point at its
// sections; they are installed through the same plan, confirmation and record as packages of
// a server, so that nothing of a container is written before the user agreed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "install_run.h"
#include "qor/base/file_io.h"
#include "qor/base/json.h"
#include "qor/base/text.h"
#include "qor/container/qel2_format.h"
#include "qor/pkg/package_manager.h"
#include "qor/pkg/sha256.h"

namespace qor::pkg {

namespace {

using Kind = json::Value::Kind;

// Upper limit of one read, so that hashing or copying a section from a file needs a fixed buffer
// whatever the section's size.
constexpr size_t kChunk = 65536;

const std::string& strOf(const json::Value* v) {
    return v && v->kind == Kind::String ? v->str : json::Value::kEmpty;
}
const std::string& strOf(const json::Value& obj, const char* key) {
    return strOf(obj.get(key));
}

// Accepts whole numbers in the int64_t range and gives 0 for anything else, including fractions
// and NaN. The range is tested before the cast, because an out-of-range conversion is undefined;
// the upper bound is exclusive since 2^63 itself does not fit.
int64_t intOf(const json::Value* v) {
    if (!v || v->kind != Kind::Number) return 0;
    const double d = v->num;
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
    const int64_t i = int64_t(d);
    return double(i) == d ? i : 0;
}

std::string homeDir() {
    const char* h = std::getenv("HOME");
    return h ? std::string(h) : std::string(".");
}

// Whether the bytes [offset, offset + size) lie within a container of `total` bytes: the one
// bounds check of a section, whether the container is read from memory or from its file.
bool sectionInside(uint64_t offset, uint64_t size, uint64_t total) {
    // Compares by subtraction because offset + size could wrap around. With total 100, offset 90
    // and size 20, only 10 bytes remain and the result is false; an offset beyond total is
    // rejected before the subtraction can underflow.
    return offset <= total && size <= total - offset;
}

// Feeds the bytes [offset, offset + size) of a container to fn in pieces; false when they are
// not all there.
template <class Fn>
bool eachPiece(const ContainerBlob& b, uint64_t offset, uint64_t size, Fn fn) {
    // Bytes held in memory take precedence over the path, so a downloaded container is not read
    // back from its cache file.
    if (b.data) {
        const std::string& d = *b.data;
        if (!sectionInside(offset, size, d.size())) return false;
        for (uint64_t done = 0; done < size;) {
            const size_t n = size - done < kChunk ? size_t(size - done) : kChunk;
            if (!fn(d.data() + offset + done, n)) return false;
            done += n;
        }
        return true;
    }
    uint64_t total = 0;
    FILE* f = openRegularFile(b.path, &total);
    if (!f) return false;
    // The bounds and the off_t range are checked before seeking, since fseeko can move past the
    // end of a file without an error.
    bool ok = sectionInside(offset, size, total) && offset <= uint64_t(INT64_MAX) &&
              fseeko(f, off_t(offset), SEEK_SET) == 0;
    std::vector<char> buf(kChunk);
    for (uint64_t left = size; ok && left > 0;) {
        const size_t want = left < kChunk ? size_t(left) : kChunk;
        // A short read ends the loop with failure, as does fn returning false. By then fn may have
        // received earlier pieces, so callers must not use what they gathered from a failed call.
        ok = std::fread(buf.data(), 1, want, f) == want && fn(buf.data(), want);
        left -= want;
    }
    std::fclose(f);
    return ok;
}

bool readSection(const ContainerBlob& b, const QelSec& s, std::string& out) {
    out.clear();
    if (!b.data && s.size > (uint64_t(1) << 31)) return false;  // no manifest is that large
    return eachPiece(b, s.offset, s.size, [&](const char* p, size_t n) {
        out.append(p, n);
        return true;
    });
}

// Hashes the section piece by piece and sets out only when the whole section was read.
bool sectionSha(const ContainerBlob& b, const QelSec& s, std::string& out) {
    Sha256 h;
    if (!eachPiece(b, s.offset, s.size, [&](const char* p, size_t n) {
            h.update(p, n);
            return true;
        }))
        return false;
    out = h.hexDigest();
    return true;
}

// The header kind and section table of a container, from its file or from memory.
bool probeBlob(const ContainerBlob& b, unsigned& kind, std::vector<QelSec>& secs) {
    if (!b.data) return qelContainerProbe(b.path.c_str(), &kind, &secs);
    const std::string& d = *b.data;
    qel2::Header h;
    if (!qel2::parseHeader(d.data(), d.size(), &h)) return false;
    kind = qel2::headerKind(h);
    const uint64_t count = h.sectionCount;
    // The table starts at byte 64 and takes 24 bytes an entry, so 3 sections need at least 64 + 72
    // = 136 bytes. Limiting count first keeps the multiplication small.
    if (count >= 1 && count <= 65536 && d.size() >= 64 + count * 24) {
        secs.clear();
        for (uint64_t i = 0; i < count; ++i) {
            qel2::SectionEntry e;
            // Copied rather than cast, because the position inside the string need not be aligned
            // for a SectionEntry.
            std::memcpy(&e, d.data() + 64 + i * 24, sizeof e);
            secs.push_back(QelSec{e.type, e.offset, e.size});
        }
    }
    return true;
}

// A container opened far enough to read its manifest.
struct Opened {
    unsigned kind = 0;
    std::vector<QelSec> secs;
    json::Value root;
};

// 0 when the manifest was read and parsed; else 2 (no repo/plug-in container) or 1, with the
// reason in err.
int openContainer(const ContainerBlob& b, Opened& c, std::string& err) {
    char msg[512];
    // The empty check comes before the manifest is read from secs[0]. If the probe fails, the
    // message shows kind=0 and sections=0.
    if (!probeBlob(b, c.kind, c.secs) || c.secs.empty() ||
        (c.kind != qel2::kFkRepo && c.kind != qel2::kFkPlugin)) {
        std::snprintf(msg, sizeof msg,
                      "%s is not a QEL repo/plugin container (kind=%u, sections=%zu)",
                      printable(b.path).c_str(), c.kind, c.secs.size());
        err = msg;
        return 2;
    }
    std::string text;
    if (!readSection(b, c.secs[0], text)) {
        err = "cannot read manifest of " + printable(b.path);
        return 1;
    }
    if (!json::parse(text.data(), text.size(), c.root, 64).ok() || c.root.kind != Kind::Object) {
        err = "bad container manifest in " + printable(b.path);
        return 1;
    }
    return 0;
}

// The section of a file or configuration entry, or null when it names none.
const QelSec* sectionOf(const json::Value& entry, const std::vector<QelSec>& secs) {
    if (entry.kind != Kind::Object || !entry.get("section")) return nullptr;
    const int64_t i = intOf(entry.get("section"));
    // The range is checked before indexing, so a number at or past the table's end gives null
    // rather than a stray pointer.
    return i >= 0 && uint64_t(i) < secs.size() ? &secs[size_t(i)] : nullptr;
}

// Compares device and inode instead of text, so symbolic links and different spellings of one
// directory match. If either path cannot be examined the answer is false.
bool sameDir(const std::string& a, const std::string& b) {
    struct stat x, y;
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

// Whether the plug-in host could load files from `dir`: the install directory, or a directory
// of QEL_PLUGIN_PATH.
bool pluginDirectory(const std::string& dir, const std::string& installDir) {
    if (sameDir(dir, installDir)) return true;
    const char* env = std::getenv("QEL_PLUGIN_PATH");
    if (!env) return false;
    std::string cur;
    for (const char* p = env;; ++p) {
        // The terminator is handled like a separator, so the last directory is tested before the
        // loop ends. Empty items, as in "/a::/b", are skipped.
        if (*p == ':' || *p == ';' || *p == '\0') {
            if (!cur.empty() && sameDir(dir, cur)) return true;
            cur.clear();
            if (!*p) break;
        } else {
            cur += *p;
        }
    }
    return false;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Either output may be null; without secs the table is not asked for. An empty table leaves the
// caller's vector untouched while the result is still true.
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
    uint64_t total = 0;
    FILE* in = openRegularFile(container, &total);
    if (!in) return false;
    // Checked before dest is opened, because "wb" would empty an existing file even for a section
    // that cannot be copied.
    if (!sectionInside(sec.offset, sec.size, total)) {
        std::fclose(in);
        return false;
    }
    FILE* out = std::fopen(dest.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return false;
    }
    bool ok = sec.offset <= uint64_t(INT64_MAX) && fseeko(in, off_t(sec.offset), SEEK_SET) == 0;
    std::vector<char> buf(kChunk);
    for (uint64_t left = sec.size; ok && left > 0;) {
        size_t want = left < kChunk ? size_t(left) : kChunk;
        ok = std::fread(buf.data(), 1, want, in) == want &&
             std::fwrite(buf.data(), 1, want, out) == want;
        left -= want;
    }
    std::fclose(in);
    // Buffered bytes may not reach the file until fclose, so a full disk can show up only here.
    // After a false result dest may be incomplete and must not be used.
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
    // An empty name, "." or ".." would point at a directory instead of a file, so a fixed name
    // replaces it.
    if (name.empty() || name == "." || name == "..") name = "container.qel";
    return dir + "/" + name;
}

// Decides whether a container may write this name into ~/.qel; why is set only on refusal.
// readContainer refuses the entire container when one name fails.
bool configNameAllowed(const std::string& name, std::string& why) {
    if (!safePlainName(name)) {
        why = "not a plain file name";
        return false;
    }
    // The package manager's own files in ~/.qel, their temporary names, and the plug-in
    // directory itself.
    const std::string own[] = {"sources.list",
                               "sources.json",
                               "installed.json",
                               "cache",
                               "plugin",
                               baseName(sourcesConfigPath()),
                               baseName(installedStatePath())};
    for (const std::string& o : own) {
        // The added dot catches derived names: "installed.json.tmp" is refused, while "plugins"
        // passes because it neither equals "plugin" nor starts with "plugin.". An empty own name
        // is skipped, as its prefix "." would refuse names that merely begin with a dot.
        if (!o.empty() && (name == o || startsWith(name, (o + ".").c_str()))) {
            why = "a file of the package manager";
            return false;
        }
    }
    if (isNativeLibrary(name)) {
        why = "native code, not configuration";
        return false;
    }
    return true;
}

// Reads, checks and hashes the container, then adds its records to g; it writes no plug-in or
// configuration file. Null exactNames selects every plug-in, while an empty list selects none. On
// a nonzero return g is unchanged. A return of 0 can still mean that plug-ins were refused, which
// callers see in the refused count.
int readContainer(const std::shared_ptr<const ContainerBlob>& blob, const std::string& origin,
                  const std::vector<std::string>* exactNames, bool byNameOnly,
                  const std::string& installDir, Gathered& g, Reporter& r) {
    Opened c;
    std::string err;
    if (int rc = openContainer(*blob, c, err)) {
        r.err("qel: %s\n", err.c_str());
        return rc;
    }
    ContainerRead cr;
    cr.blob = blob;
    cr.origin = origin;
    cr.kind = strOf(c.root, "kind");
    const std::string shownPath = printable(blob->path);
    const json::Value* plugins = c.root.get("plugins");
    std::vector<const json::Value*> objects;
    if (cr.kind == "plugin") {
        // A single plug-in container carries the plug-in's fields in the manifest root, so the
        // root stands in as its only object and both kinds share the loops below.
        objects.push_back(&c.root);
    } else if (cr.kind == "repo") {
        if (!plugins || plugins->kind != Kind::Array || plugins->arr.empty()) {
            r.err("qel: repo container has no plugins\n");
            return 1;
        }
        for (const json::Value& p : plugins->arr) objects.push_back(&p);
    } else {
        r.err("qel: unexpected container kind '%s'\n", printable(cr.kind).c_str());
        return 1;
    }
    // Collects names before any selection, so provides also lists plug-ins that are later skipped
    // or refused.
    for (const json::Value* p : objects)
        if (p->kind == Kind::Object && !strOf(*p, "name").empty())
            cr.provides.push_back(strOf(*p, "name"));

    // Configuration files go into ~/.qel; one that may not be written there refuses the whole
    // container before anything of it is planned.
    const json::Value* configs = cr.kind == "repo" ? c.root.get("configs") : nullptr;
    if (configs && configs->kind == Kind::Array) {
        const std::string confDir = homeDir() + "/.qel";
        for (const json::Value& cf : configs->arr) {
            const std::string& cname = strOf(cf, "name");
            const QelSec* sec = sectionOf(cf, c.secs);
            std::string why;
            if (!sec) {
                r.err("qel: bad config entry in %s; container refused\n", shownPath.c_str());
                return 1;
            }
            if (!configNameAllowed(cname, why)) {
                r.err("qel: %s: config name '%s' refused (%s); container refused\n",
                      shownPath.c_str(), printable(cname).c_str(), why.c_str());
                return 1;
            }
            // If ~/.qel is itself a directory plug-ins are loaded from, a configuration file
            // written there could be picked up as one.
            if (pluginDirectory(confDir, installDir)) {
                r.err(
                    "qel: %s: config '%s' would land in the plug-in directory %s; "
                    "container refused\n",
                    shownPath.c_str(), printable(cname).c_str(), printable(confDir).c_str());
                return 1;
            }
            ConfigItem item;
            item.name = cname;
            item.dest = confDir + "/" + cname;
            item.offset = sec->offset;
            item.size = sec->size;
            // The hash is taken while planning, which also proves that the section can be read
            // before the container is accepted.
            if (!sectionSha(*blob, *sec, item.sha256)) {
                r.err("qel: config extract failed %s\n", printable(item.dest).c_str());
                return 1;
            }
            cr.configs.push_back(std::move(item));
        }
    }

    const std::string& rootVersion = strOf(c.root, "version");
    std::vector<SourceManifest> recs;
    for (size_t i = 0; i < objects.size(); ++i) {
        const json::Value& p = *objects[i];
        const std::string& name = strOf(p, "name");
        // Names are matched exactly. A plug-in left out is reported and skipped, and it does not
        // count as refused.
        if (exactNames) {
            bool selected = false;
            for (const std::string& n : *exactNames) selected = selected || n == name;
            if (!selected) {
                r.out("skip %s (not selected)\n", printable(name).c_str());
                continue;
            }
        }
        const json::Value* files = p.get("files");
        if (name.empty() || !files || files->kind != Kind::Array) {
            r.err("qel: manifest plugin[%zu] missing name/files\n", i);
            continue;
        }
        SourceManifest m;
        m.origin = origin;
        m.name = name;
        m.version = strOf(p, "version");
        if (m.version.empty()) m.version = rootVersion;
        m.desc = strOf(p, "desc");
        m.byNameOnly = byNameOnly;
        // One bad file drops the whole plug-in, so a partial one is not planned. The loop carries
        // on after a bad entry so that the remaining ones are reported as well.
        bool bad = false;
        for (const json::Value& f : files->arr) {
            const std::string& fname =
                f.kind == Kind::Object ? strOf(f, "name") : json::Value::kEmpty;
            const QelSec* sec = sectionOf(f, c.secs);
            if (!safeRelativePath(fname) || !sec) {
                r.err("qel: %s: bad file entry '%s'\n", printable(name).c_str(),
                      printable(fname).c_str());
                bad = true;
                continue;
            }
            const json::Value* bytes = f.get("bytes");
            // "bytes" is optional, but when present it must equal the section's size: 1200 against
            // a section of 1100 refuses the plug-in. A negative value turns into a huge unsigned
            // one and fails in the same way.
            if (bytes && uint64_t(intOf(bytes)) != sec->size) {
                r.err("qel: %s: size mismatch for %s\n", printable(name).c_str(),
                      printable(fname).c_str());
                bad = true;
                continue;
            }
            PlanItem it;
            it.file = fname;
            it.size = int64_t(sec->size);
            // The item keeps the blob and an offset rather than a copy of the bytes, so planning a
            // large plug-in costs little memory.
            it.blob = blob;
            it.offset = sec->offset;
            if (!sectionSha(*blob, *sec, it.sha256)) {
                r.err("qel: extract failed for %s\n", printable(installDir + "/" + fname).c_str());
                bad = true;
                continue;
            }
            m.files.push_back(std::move(it));
        }
        if (bad) {
            // Counted so that installContainerUrl can return 1 even when the remaining plug-ins
            // install without error.
            ++cr.refused;
            continue;
        }
        recs.push_back(std::move(m));
    }
    // refuseManifestConflicts may remove records, and the drop in size is how many it refused.
    // This must happen before cr is moved into g.
    const size_t before = recs.size();
    refuseManifestConflicts(blob->path, recs, r);
    cr.refused += before - recs.size();
    g.containers.push_back(std::move(cr));
    // The container was pushed just before, so size() - 1 is its index, which ties these records
    // to it.
    g.add(recs, int(g.containers.size() - 1));
    return 0;
}

// Downloads the container, stores a copy in the cache and reads it into g. The download and the
// cache write happen in list mode too; a failure of either returns 1 before anything is gathered.
int gatherContainerUrl(const std::string& url, const std::string& dir, bool listOnly, Gathered& g,
                       Reporter& r) {
    std::string body;
    if (!httpGetAnyHdr(url, "", body)) {
        r.err("qel: cannot fetch container source %s\n", printable(url).c_str());
        return 1;
    }
    const std::string cache = qelCachePathFor(url);
    if (!writeFile(cache, body)) {
        r.err("qel: cannot cache %s\n", printable(cache).c_str());
        return 1;
    }
    r.err("qel: container source %s -> %s\n", printable(url).c_str(), printable(cache).c_str());
    if (listOnly)
        r.out("  container: %s (plugins bundled; run qel install to materialize)\n",
              printable(url).c_str());
    auto blob = std::make_shared<ContainerBlob>();
    blob->path = cache;
    // Keeping the downloaded bytes makes hashing work on what was received, whatever happens to
    // the cache file meanwhile; path then serves for messages. The move must follow writeFile,
    // which still needs body.
    blob->data = std::make_shared<const std::string>(std::move(body));
    return readContainer(blob, "qel://" + url, nullptr, false, dir, g, r);
}

// Gathers one container from a URL and runs the plan on it. handled becomes true only when the run
// succeeded and no plug-in was refused; it is cleared first, so early returns leave it false.
int installContainerUrl(const std::string& url, const std::string& dir, bool force,
                        const std::vector<std::string>& names, bool listOnly, bool* handled,
                        Reporter& r) {
    if (handled) *handled = false;
    Gathered g;
    if (int rc = gatherContainerUrl(url, dir, listOnly, g, r)) return rc;
    InstallOptions opt;
    opt.names = names;
    opt.dir = dir;
    opt.force = force;
    // This entry point has no separate take-over argument, so force grants both.
    opt.takeOver = force;
    opt.list = listOnly;
    int rc = installGathered(opt, g, RunKind::Sources, r);
    // A successful readContainer has pushed exactly one container, so index 0 exists here. Refused
    // plug-ins turn an otherwise successful run into 1.
    if (rc == 0 && g.containers[0].refused) rc = 1;
    if (rc == 0 && handled) *handled = true;
    return rc;
}

// Installs from a local file. The selection in names is applied by readContainer, not by the
// install run. Returns 2 when the names matched nothing to install and 1 when a plug-in failed.
int installContainerFile(const std::string& path, const InstallOptions& opt,
                         const std::vector<std::string>* names, const std::string* origin,
                         Reporter& r) {
    std::string org;
    if (origin) {
        org = *origin;
    } else if (!path.empty() && path[0] == '/') {
        org = "qel://" + path;
    } else {
        char cwd[4096];
        org = getcwd(cwd, sizeof cwd) ? "qel://" + std::string(cwd) + "/" + path : "qel://" + path;
    }
    auto blob = std::make_shared<ContainerBlob>();
    blob->path = path;
    Gathered g;
    if (int rc = readContainer(blob, org, names, false, opt.dir, g, r)) return rc;
    // The container's own selection stands: no names, no list mode.
    InstallOptions run;
    run.dir = opt.dir;
    run.force = opt.force;
    run.takeOver = opt.takeOver;
    run.yes = opt.yes;
    run.mode = opt.mode;
    int rc = installGathered(run, g, RunKind::Container, r);
    // Update mode returns the run's own result, so the "no plugin matches" check below does not
    // apply to it.
    if (rc != 0 || run.mode == InstallMode::Update) return rc;
    const ContainerRead& cr = g.containers[0];
    // readContainer leaves these counts alone, so they are meaningful only after installGathered
    // has run.
    if (names && cr.installed == 0 && cr.failed == 0) {
        r.err("qel: no plugin in container matches the request\n");
        return 2;
    }
    return cr.failed ? 1 : 0;
}

// Packs the separate arguments into InstallOptions; mode keeps its default value.
int installFromQelContainer(const std::string& path, const std::string& dir, bool force,
                            const std::vector<std::string>* names, const std::string* origin,
                            bool yes, bool takeOver, Reporter& r) {
    InstallOptions opt;
    opt.dir = dir;
    opt.force = force;
    opt.takeOver = takeOver;
    opt.yes = yes;
    return installContainerFile(path, opt, names, origin, r);
}

// Describes what a container holds for one plug-in, without planning or writing anything. Returns
// 2 when the name is not in it and 1 when it cannot be read; out may be partly filled on 1 and
// should be used only on 0.
int containerOffer(const std::string& path, const std::string& name, ContainerOffer& out,
                   std::string& err) {
    ContainerBlob b;
    b.path = path;
    Opened c;
    // The 2 that openContainer can return is folded into 1, because 2 means "name not found" to
    // callers of this function.
    if (openContainer(b, c, err)) return 1;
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
            const std::string& fname =
                f.kind == Kind::Object ? strOf(f, "name") : json::Value::kEmpty;
            const QelSec* sec = sectionOf(f, c.secs);
            ContainerFile cf{fname, std::string()};
            // An entry with an unusable name or no section is still listed, with an empty hash;
            // only a section that exists but cannot be read fails the call.
            if (safeRelativePath(fname) && sec && !sectionSha(b, *sec, cf.sha256)) {
                err = "cannot read " + path;
                return 1;
            }
            out.files.push_back(std::move(cf));
        }
    }
    return 0;
}

}  // namespace qor::pkg
