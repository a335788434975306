// The second half of qel install: from the gathered package records to installed files and
// the rewritten record. Nothing is written into the install directory, ~/.qel or the record
// before the user agreed. Every file that needs work is first brought into a staging file
// beside its destination (downloaded and checked, or copied out of its container and
// checked); then each package moves its staged files into place together, so that a package
// with one bad file leaves none of its new files behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "install_run.h"
#include "qor/base/text.h"
#include "qor/pkg/package_manager.h"
#include "qor/pkg/sha256.h"
#include "record_change.h"

namespace qor::pkg {

namespace {

void pause(int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

std::string dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Staging and backup files are named ".qel-<pid>-<n>.part" and ".qel-<pid>-<n>.old": short
// whatever the destination's name, in the destination's directory so that the final rename
// stays on one file system, and with the process id so that a later run can tell the leftovers
// of a killed run from the files of a run still going.
std::string scratchName(const std::string& dir, size_t n, const char* ext) {
    return dir + "/.qel-" + std::to_string(getpid()) + "-" + std::to_string(n) + ext;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Writes bytes to a new file, flushed to the disk.
bool writeDurably(const std::string& path, const char* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    ok = std::fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

// Copies a section of a container into `dest`, checking its digest on the way.
bool stageSection(const PlanItem& f, const std::string& dest, std::string& sha) {
    const ContainerBlob& b = *f.blob;
    const uint64_t size = uint64_t(f.size);
    Sha256 h;
    if (b.data) {
        if (f.offset > b.data->size() || size > b.data->size() - f.offset) return false;
        const char* p = b.data->data() + f.offset;
        h.update(p, size);
        sha = h.hexDigest();
        return sha == f.sha256 && writeDurably(dest, p, size_t(size));
    }
    FILE* in = std::fopen(b.path.c_str(), "rb");
    if (!in) return false;
    FILE* out = std::fopen(dest.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return false;
    }
    bool ok = fseeko(in, off_t(f.offset), SEEK_SET) == 0;
    std::vector<char> buf(65536);
    for (uint64_t left = size; ok && left > 0;) {
        const size_t want = left < buf.size() ? size_t(left) : buf.size();
        ok = std::fread(buf.data(), 1, want, in) == want &&
             std::fwrite(buf.data(), 1, want, out) == want;
        h.update(buf.data(), want);
        left -= want;
    }
    std::fclose(in);
    ok = std::fflush(out) == 0 && ok;
    ok = fsync(fileno(out)) == 0 && ok;
    ok = std::fclose(out) == 0 && ok;
    if (ok) sha = h.hexDigest();
    return ok && sha == f.sha256;
}

enum class St { Pending, UpToDate, Staged, Committed, Failed };

struct FileWork {
    St st = St::Pending;
    std::string local;    // destination
    std::string staging;  // staged bytes, while St::Staged
    size_t bytes = 0;
};

// A plan file that may not be written into `dir`: a downloaded file is one plain name; a
// container's file may lie in subdirectories, but none of them a symbolic link.
bool unsafeName(const std::string& dir, const PlanItem& f) {
    return f.blob ? !safeBelow(dir, f.file) : !safePlainName(f.file);
}

// Whether the file needs to be fetched (missing, changed, unchecked, or --force).
bool needsWork(const std::string& dir, const PlanItem& f, bool force) {
    if (unsafeName(dir, f)) return false;
    if (force) return true;
    const std::string sha = fileSha(dir + "/" + f.file);
    return sha.empty() || sha != f.sha256;
}

// Brings one plan file into a staging file, or finds it current. Prints its failure.
void stageFile(const PlanItem& f, size_t index, size_t total, const InstallOptions& opt, bool bar,
               FileWork& w, Reporter& r) {
    const std::string name = printable(f.file);
    if (unsafeName(opt.dir, f)) {
        r.err("qel: skipping unsafe name '%s'\n", name.c_str());
        w.st = St::Failed;
        return;
    }
    w.local = opt.dir + "/" + f.file;
    if (!opt.force && !f.sha256.empty() && fileSha(w.local) == f.sha256) {
        if (bar) r.flush();
        w.st = St::UpToDate;
        return;
    }
    // Native code is never taken on trust: without a digest there is nothing to check it by.
    if (!f.blob && f.sha256.empty() && isNativeLibrary(f.file)) {
        r.err("qel: no sha256 for %s\n", name.c_str());
        w.st = St::Failed;
        return;
    }
    if (f.blob) mkdirParents(w.local);
    const std::string staging = scratchName(dirOf(w.local), index, ".part");
    if (f.blob) {
        std::string sha;
        if (!stageSection(f, staging, sha)) {
            ::unlink(staging.c_str());
            if (!sha.empty() && sha != f.sha256)
                r.err("qel: sha256 mismatch for %s\n", name.c_str());
            else
                r.err("qel: extract failed for %s\n", printable(w.local).c_str());
            w.st = St::Failed;
            return;
        }
        w.staging = staging;
        w.bytes = size_t(f.size);
        w.st = St::Staged;
        return;
    }

    DownloadProgress prog;
    prog.index = index;
    prog.total = total;
    prog.name = name;
    prog.enabled = bar;
    prog.report = &r;
    std::string body;
    bool got = false, tooLarge = false;
    for (int a = 0; a < 4 && !got && !tooLarge; ++a) {
        const std::string& u = a % 2 == 0 ? f.url : f.fallbackUrl;
        if (u.empty()) continue;
        // A body longer than the manifest says is cut off at that size, not read whole.
        HttpLimits lim;
        lim.maxBody = f.size > 0 ? uint64_t(f.size) : 0;
        got = a % 2 == 0 ? httpGetProg(u, body, onInitProgress, &prog, &lim)
                         : httpGetAnyH2(u, "Accept: application/vnd.github.raw", ghAuthHeader(),
                                        body, &lim);
        tooLarge = lim.tooLarge;
        if (!got && !tooLarge && a < 3) pause(1);
    }
    if (bar) {
        if (prog.lastLen > 0) r.out("\r%*s\r", int(prog.lastLen), "");
        r.flush();
    }
    if (tooLarge) {
        r.err("qel: size mismatch for %s\n", name.c_str());
        w.st = St::Failed;
        return;
    }
    if (!got) {
        r.err("qel: download failed: %s\n", name.c_str());
        w.st = St::Failed;
        return;
    }
    if (!f.sha256.empty() && bytesSha(body) != f.sha256) {
        r.err("qel: sha256 mismatch for %s\n", name.c_str());
        w.st = St::Failed;
        return;
    }
    if (f.size != 0 && (f.size < 0 || uint64_t(f.size) != body.size())) {
        r.err("qel: size mismatch for %s\n", name.c_str());
        w.st = St::Failed;
        return;
    }
    if (f.sha256.empty()) r.err("qel: %s has no sha256; it is not checked\n", name.c_str());
    if (!writeDurably(staging, body.data(), body.size())) {
        ::unlink(staging.c_str());
        r.err("qel: cannot write %s\n", printable(w.local).c_str());
        w.st = St::Failed;
        return;
    }
    w.staging = staging;
    w.bytes = body.size();
    w.st = St::Staged;
}

// Moves the staged files of one package into place; on a failed rename the files already
// moved are put back as they were (the old copy from its backup, or no file).
bool commitGroup(const std::vector<size_t>& group, std::vector<FileWork>& work, size_t& scratch,
                 Reporter& r) {
    struct Done {
        size_t k;
        std::string backup;  // empty: there was no old copy (or it could not be kept)
    };
    std::vector<Done> done;
    for (size_t k : group) {
        FileWork& w = work[k];
        Done d{k, std::string()};
        if (exists(w.local)) {
            const std::string backup = scratchName(dirOf(w.local), ++scratch, ".old");
            if (::link(w.local.c_str(), backup.c_str()) == 0) d.backup = backup;
        }
        if (std::rename(w.staging.c_str(), w.local.c_str()) != 0) {
            r.err("qel: cannot write %s\n", printable(w.local).c_str());
            if (!d.backup.empty()) ::unlink(d.backup.c_str());
            for (auto it = done.rbegin(); it != done.rend(); ++it) {
                FileWork& u = work[it->k];
                if (!it->backup.empty())
                    std::rename(it->backup.c_str(), u.local.c_str());
                else
                    ::unlink(u.local.c_str());
            }
            for (size_t j : group) {
                if (work[j].st == St::Staged) ::unlink(work[j].staging.c_str());
                work[j].st = St::Failed;
            }
            return false;
        }
        done.push_back(std::move(d));
    }
    for (const Done& d : done) {
        if (!d.backup.empty()) ::unlink(d.backup.c_str());
        work[d.k].st = St::Committed;
    }
    return true;
}

// A selected package that would replace a file the record gives to another package is
// refused, unless the user's --force lets it take the file over (`takeOver` then lists the
// file for the record). A file that already holds the package's bytes is shared, not
// replaced. Returns the number of packages refused.
size_t refuseForeignFiles(const InstallOptions& opt, const std::vector<InstalledEntry>& rec,
                          const std::vector<bool>& dropped, Gathered& g, std::vector<bool>& sel,
                          std::vector<std::vector<std::string>>& takeOver, Reporter& r) {
    std::unordered_map<std::string, std::vector<size_t>> owners;  // file -> entries
    for (size_t e = 0; e < rec.size(); ++e)
        if (!dropped[e])
            for (const std::string& f : rec[e].files) owners[f].push_back(e);
    size_t refused = 0;
    std::unordered_set<std::string> said;
    for (size_t i = 0; i < g.agg.size(); ++i) {
        if (!sel[i]) continue;
        const SourceManifest& m = g.agg[i];
        for (const PlanItem& f : m.files) {
            auto it = owners.find(f.file);
            if (it == owners.end() || unsafeName(opt.dir, f)) continue;
            const InstalledEntry* other = nullptr;
            for (size_t e : it->second)
                if (!other && rec[e].name != m.name) other = &rec[e];
            if (!other) continue;
            if (!f.sha256.empty() && fileSha(opt.dir + "/" + f.file) == f.sha256) continue;
            if (opt.takeOver) {
                if (said.insert(m.name + '\n' + f.file).second)
                    r.err("qel: %s takes over %s from %s (--force)\n", printable(m.name).c_str(),
                          printable(f.file).c_str(), printable(other->name).c_str());
                takeOver[i].push_back(f.file);
                continue;
            }
            sel[i] = false;
            if (g.containerOf[i] >= 0) ++g.containers[size_t(g.containerOf[i])].failed;
            // A package that two sources offer is refused (and counted) once.
            if (!said.insert(m.name).second) break;
            r.err(
                "qel: %s refused: %s belongs to installed package %s (--force takes it "
                "over)\n",
                printable(m.name).c_str(), printable(f.file).c_str(),
                printable(other->name).c_str());
            ++refused;
            break;
        }
    }
    return refused;
}

// A configuration file of a container that takes part, staged before anything moves.
struct ConfigWork {
    const ConfigItem* item;
    size_t container;
    std::string staging;  // empty when staging failed
};

// One run from the gathered records to the files in place and the record rewritten, step by
// step: plan, confirm, stage, decide which packages install, write the record with its
// journal, move the files, report.
class InstallRun {
  public:
    InstallRun(const InstallOptions& opt, Gathered& g, RunKind kind, Reporter& r)
        : opt_(opt), g_(g), agg_(g.agg), kind_(kind), r_(r), record_(r) {}

    int run() {
        if (!record_.open(opt_.dir)) return 1;
        markPruned();
        if (!plan()) return 1;
        if (opt_.mode == InstallMode::Update) {
            std::unordered_set<std::string> names;  // a package two sources offer counts once
            for (const SourceManifest& m : agg_) names.insert(m.name);
            r_.out("qel update: %zu package(s), %zu file(s) available\n", names.size(),
                   plan_.size());
            return 0;
        }
        if (opt_.list) {
            listPlan();
            return 0;
        }
        collectConfigs();
        if (!confirm()) {
            r_.out("qel: install aborted\n");
            return 1;
        }
        stage();
        decidePackages();
        return commit();
    }

  private:
    const InstallOptions& opt_;
    Gathered& g_;
    std::vector<SourceManifest>& agg_;
    const RunKind kind_;
    Reporter& r_;
    OpenRecord record_;

    std::vector<bool> pruned_;  // per record entry: its container no longer provides it
    size_t prunes_ = 0;
    std::vector<bool> sel_;
    std::vector<PlanItem> plan_;
    std::vector<std::vector<std::string>> takeOver_;  // per record: files taken over
    size_t refused_ = 0;
    std::vector<ConfigWork> configs_;
    std::vector<FileWork> fw_;  // per plan file
    std::unordered_map<std::string, size_t> planIndex_;
    size_t scratch_ = 0;
    std::vector<std::vector<size_t>> groups_;  // per record: its staged plan files
    std::vector<bool> installs_;               // per record: every file staged or current

    const std::vector<InstalledEntry>& rec() const { return record_.entries; }

    // Entries that a container read in this run no longer provides leave the record (and
    // their files the disk).
    void markPruned() {
        const std::vector<InstalledEntry>& rec = this->rec();
        pruned_.assign(rec.size(), false);
        std::unordered_map<std::string, std::unordered_set<std::string>> provides;  // by origin
        for (const ContainerRead& c : g_.containers)
            provides[c.origin].insert(c.provides.begin(), c.provides.end());
        for (size_t e = 0; e < rec.size(); ++e) {
            auto it = provides.find(rec[e].origin);
            if (it != provides.end() && !it->second.count(rec[e].name)) {
                pruned_[e] = true;
                ++prunes_;
            }
        }
    }

    // Dependencies, selection, files of other packages, one plan item per file. False when
    // the command ends there.
    bool plan() {
        sel_.assign(agg_.size(), false);
        takeOver_.assign(agg_.size(), {});
        if (kind_ != RunKind::Sources && agg_.empty()) return true;
        const bool update = opt_.mode == InstallMode::Update;
        // The update only reports: what a topic search found counts as available too.
        if (update)
            for (SourceManifest& m : agg_) m.byNameOnly = false;
        resolveDependencies(agg_, rec());
        reportUnresolved(agg_, rec(), r_);
        sel_ = selectRecords(agg_, opt_.names, opt_.exactNames, r_);
        if (!update) refused_ = refuseForeignFiles(opt_, rec(), pruned_, g_, sel_, takeOver_, r_);
        bool any = false;
        for (bool s : sel_) any = any || s;
        if (!any && kind_ == RunKind::Sources) return false;
        if (any) plan_ = buildPlanWhole(agg_, sel_, r_);
        return !(plan_.empty() && kind_ == RunKind::Sources);
    }

    // The plan, each file with the package (or packages) it comes with.
    void listPlan() {
        std::unordered_map<std::string, std::string> owners;  // file -> package names
        for (size_t i = 0; i < agg_.size(); ++i) {
            if (!sel_[i]) continue;
            for (const PlanItem& f : agg_[i].files) {
                std::string& o = owners[f.file];
                const std::string name = printable(agg_[i].name);
                if (("," + o + ",").find("," + name + ",") == std::string::npos)
                    o += (o.empty() ? "" : ",") + name;
            }
        }
        r_.out("%-24s %-40s %10s  %s\n", "package", "file", "size", "sha256");
        for (const PlanItem& f : plan_)
            r_.out("%-24s %-40s %10llu  %s\n", owners[f.file].c_str(), printable(f.file).c_str(),
                   (unsigned long long)f.size, printable(f.sha256).c_str());
    }

    // The configuration files of the containers that take part.
    void collectConfigs() {
        std::vector<bool> takesPart(g_.containers.size(), kind_ == RunKind::Container);
        for (size_t i = 0; i < agg_.size(); ++i)
            if (sel_[i] && g_.containerOf[i] >= 0) takesPart[size_t(g_.containerOf[i])] = true;
        for (size_t c = 0; c < g_.containers.size(); ++c)
            if (takesPart[c])
                for (const ConfigItem& ci : g_.containers[c].configs)
                    if (opt_.force || fileSha(ci.dest) != ci.sha256)
                        configs_.push_back({&ci, c, {}});
    }

    // The question, when something will be written and it is asked at all.
    bool confirm() {
        bool work = prunes_ > 0 || !configs_.empty();
        for (const PlanItem& f : plan_) work = work || needsWork(opt_.dir, f, opt_.force);
        if (!work || !confirmWanted(opt_.yes)) return true;
        size_t selected = 0;
        for (bool s : sel_) selected += s;
        r_.out("The following package(s) will be installed (%s):\n", printable(opt_.dir).c_str());
        for (size_t i = 0; i < agg_.size(); ++i) {
            if (!sel_[i]) continue;
            r_.out("  %s %s\n", printable(agg_[i].name).c_str(),
                   printable(agg_[i].version).c_str());
            if (!agg_[i].desc.empty()) r_.out("      %s\n", printable(agg_[i].desc).c_str());
        }
        for (const ConfigWork& c : configs_)
            r_.out("  config %s -> %s\n", printable(c.item->name).c_str(),
                   printable(c.item->dest).c_str());
        const std::vector<InstalledEntry>& rec = this->rec();
        for (size_t e = 0; e < rec.size(); ++e)
            if (pruned_[e])
                r_.out("  remove %s %s (no longer in %s)\n", printable(rec[e].name).c_str(),
                       printable(rec[e].version).c_str(), printable(rec[e].origin).c_str());
        r_.out("Install %zu package(s)? [y/N] ", selected);
        r_.flush();
        return readYes();
    }

    // Every plan file and configuration brought into a staging file (or found current).
    // Leftovers of killed runs go first: scratch files of dead processes, and the
    // "<name>.tmp" files that earlier versions staged under, when no package lists them.
    void stage() {
        std::unordered_set<std::string> listed;
        for (const InstalledEntry& e : rec()) listed.insert(e.files.begin(), e.files.end());
        for (const PlanItem& f : plan_) listed.insert(f.file);
        std::unordered_set<std::string> swept;
        for (const PlanItem& f : plan_) {
            if (unsafeName(opt_.dir, f)) continue;
            const std::string local = opt_.dir + "/" + f.file;
            if (swept.insert(dirOf(local)).second) sweepLeftovers(dirOf(local));
            if (!listed.count(f.file + ".tmp")) ::unlink((local + ".tmp").c_str());
        }
        const bool bar = isatty(1) && std::getenv("QEL_PROGRESS") != nullptr;
        fw_.assign(plan_.size(), FileWork());
        for (size_t k = 0; k < plan_.size(); ++k) {
            planIndex_.emplace(plan_[k].file, k);
            stageFile(plan_[k], k + 1, plan_.size(), opt_, bar, fw_[k], r_);
        }
        scratch_ = plan_.size();
        for (ConfigWork& c : configs_) {
            const ConfigItem& ci = *c.item;
            PlanItem f;
            f.file = ci.name;
            f.sha256 = ci.sha256;
            f.size = int64_t(ci.size);
            f.blob = g_.containers[c.container].blob;
            f.offset = ci.offset;
            mkdirParents(ci.dest);
            const std::string staging = scratchName(dirOf(ci.dest), ++scratch_, ".part");
            std::string sha;
            if (stageSection(f, staging, sha)) {
                c.staging = staging;
                continue;
            }
            ::unlink(staging.c_str());
            r_.err("qel: config extract failed %s\n", printable(ci.dest).c_str());
            ++g_.containers[c.container].failed;
        }
    }

    // The first file of a package that is not staged or current (or, while the packages
    // move, already moved with an earlier package), or null.
    const std::string* badFile(size_t i, bool moving) const {
        for (const PlanItem& f : agg_[i].files) {
            auto it = planIndex_.find(f.file);
            const St st = it == planIndex_.end() ? St::Failed : fw_[it->second].st;
            const bool ok =
                st == St::Staged || st == St::UpToDate || (moving && st == St::Committed);
            if (!ok) return &f.file;
        }
        return nullptr;
    }

    void notInstalled(size_t i, const std::string& file) {
        r_.err("qel: %s not installed: %s failed\n", printable(agg_[i].name).c_str(),
               printable(file).c_str());
        const int c = g_.containerOf[i];
        if (c >= 0) ++g_.containers[size_t(c)].failed;
    }

    // The packages whose files are all staged or current; the others print why not. A file
    // that several packages list (the same bytes) is moved into place with the first of them
    // and recorded for every one.
    void decidePackages() {
        groups_.assign(agg_.size(), {});
        installs_.assign(agg_.size(), false);
        std::vector<bool> claimed(plan_.size(), false);
        for (size_t i = 0; i < agg_.size(); ++i) {
            if (!sel_[i] || agg_[i].files.empty()) continue;
            if (const std::string* bad = badFile(i, false)) {
                notInstalled(i, *bad);
                continue;
            }
            installs_[i] = true;
            for (const PlanItem& f : agg_[i].files) {
                const size_t k = planIndex_.at(f.file);
                if (fw_[k].st != St::Staged || claimed[k]) continue;
                claimed[k] = true;
                groups_[i].push_back(k);
            }
        }
    }

    // The record after the change: installed packages replace their entries (a container's
    // the first entry of its name, in place; a server's every entry of its name, appended at
    // the end), entries their container no longer provides go, and files taken over leave
    // their former owners. Positions by name keep this linear.
    std::vector<InstalledEntry> recordAfter(const std::vector<bool>& done) const {
        const std::vector<InstalledEntry>& rec = this->rec();
        std::vector<InstalledEntry> next;
        std::vector<bool> alive;
        std::unordered_map<std::string, std::vector<size_t>> at;  // name -> live positions
        std::unordered_set<const ConfigItem*> staged;
        for (const ConfigWork& c : configs_)
            if (!c.staging.empty()) staged.insert(c.item);
        for (size_t e = 0; e < rec.size(); ++e) {
            if (pruned_[e]) continue;
            at[rec[e].name].push_back(next.size());
            next.push_back(rec[e]);
            alive.push_back(true);
        }
        for (size_t i = 0; i < agg_.size(); ++i) {
            if (!done[i]) continue;
            const SourceManifest& m = agg_[i];
            InstalledEntry e{m.name, m.version, m.origin, m.desc, {}};
            for (const PlanItem& f : m.files) e.files.push_back(f.file);
            // Its container's configuration files that are (or are about to be) in place.
            if (g_.containerOf[i] >= 0)
                for (const ConfigItem& ci : g_.containers[size_t(g_.containerOf[i])].configs)
                    if (staged.count(&ci) || fileSha(ci.dest) == ci.sha256)
                        e.configs.push_back({ci.name, ci.sha256});
            std::vector<size_t>& where = at[m.name];
            if (g_.containerOf[i] >= 0 && !where.empty()) {
                next[where.front()] = std::move(e);
                continue;
            }
            if (g_.containerOf[i] < 0) {
                for (size_t p : where) alive[p] = false;
                where.clear();
            }
            where.push_back(next.size());
            next.push_back(std::move(e));
            alive.push_back(true);
        }
        size_t w = 0;
        for (size_t k = 0; k < next.size(); ++k)
            if (alive[k]) {
                if (w != k) next[w] = std::move(next[k]);
                ++w;
            }
        next.resize(w);
        for (size_t i = 0; i < agg_.size(); ++i) {
            if (!done[i] || takeOver_[i].empty()) continue;
            for (InstalledEntry& e : next) {
                if (e.name == agg_[i].name) continue;
                for (const std::string& f : takeOver_[i])
                    e.files.erase(std::remove(e.files.begin(), e.files.end(), f), e.files.end());
            }
        }
        return next;
    }

    // The moves of the packages that install and of the staged configurations, and the files
    // of pruned entries that no entry of `next` lists.
    RecordChange changeFor(const std::vector<InstalledEntry>& next) const {
        RecordChange change;
        for (size_t i = 0; i < agg_.size(); ++i)
            if (installs_[i])
                for (size_t k : groups_[i]) change.moves.emplace_back(fw_[k].staging, fw_[k].local);
        for (const ConfigWork& c : configs_)
            if (!c.staging.empty()) change.moves.emplace_back(c.staging, c.item->dest);
        std::unordered_set<std::string> kept;
        for (const InstalledEntry& e : next) kept.insert(e.files.begin(), e.files.end());
        const std::vector<InstalledEntry>& rec = this->rec();
        for (size_t e = 0; e < rec.size(); ++e)
            if (pruned_[e])
                for (const std::string& f : rec[e].files)
                    if (!kept.count(f) && safeRelativePath(f))
                        change.deletes.push_back({opt_.dir, f});
        return change;
    }

    // The record could not be written: nothing moves, every staged file goes.
    int recordNotWritten(const RecordChange& change) {
        r_.err("qel: cannot write the installed-package record %s; nothing was changed\n",
               printable(installedStatePath()).c_str());
        for (const auto& mv : change.moves) ::unlink(mv.first.c_str());
        size_t failed = refused_;
        for (FileWork& w : fw_) {
            if (w.st == St::Staged) w.st = St::Failed;
            failed += w.st == St::Failed;
        }
        for (const ConfigWork& c : configs_) ::unlink(c.staging.c_str());
        r_.out("qel: 0 installed, 0 up-to-date, %zu failed\n", failed);
        return 1;
    }

    // Moves each package's staged files into place; true when one of them could not be (the
    // record then says more than the disk).
    bool movePackages() {
        bool changed = false;
        for (size_t i = 0; i < agg_.size(); ++i) {
            if (!installs_[i]) continue;
            const int c = g_.containerOf[i];
            if (const std::string* bad = badFile(i, true)) {  // a shared file did not move
                installs_[i] = false;
                changed = true;
                notInstalled(i, *bad);
                continue;
            }
            if (!commitGroup(groups_[i], fw_, scratch_, r_)) {
                installs_[i] = false;
                changed = true;
                if (c >= 0) ++g_.containers[size_t(c)].failed;
                continue;
            }
            for (size_t k : groups_[i])
                r_.out("installed %s (%zu bytes)\n", printable(plan_[k].file).c_str(),
                       fw_[k].bytes);
            if (c >= 0) {
                ++g_.containers[size_t(c)].installed;
                r_.out("installed %s %s (from %s)\n", printable(agg_[i].name).c_str(),
                       printable(agg_[i].version).c_str(),
                       printable(g_.containers[size_t(c)].blob->path).c_str());
            }
        }
        return changed;
    }

    // Moves the staged configurations into place; the ones that fail count in `failed`. True
    // when one staged configuration could not be moved.
    bool moveConfigs(size_t& failed) {
        bool changed = false;
        for (ConfigWork& c : configs_) {
            const ConfigItem& ci = *c.item;
            if (!c.staging.empty() && std::rename(c.staging.c_str(), ci.dest.c_str()) == 0) {
                r_.out("config %s -> %s\n", printable(ci.name).c_str(), printable(ci.dest).c_str());
                continue;
            }
            if (!c.staging.empty()) {
                ::unlink(c.staging.c_str());
                r_.err("qel: config extract failed %s\n", printable(ci.dest).c_str());
                ++g_.containers[c.container].failed;
                c.staging.clear();
                changed = true;
            }
            ++failed;
        }
        return changed;
    }

    // The record is written before anything moves, with a journal of the moves and deletions,
    // so that a run stopped anywhere leaves what the next run finishes or rolls back.
    int commit() {
        const std::vector<InstalledEntry> next = recordAfter(installs_);
        const RecordChange change = changeFor(next);
        const bool journaled = !change.moves.empty() || !change.deletes.empty();
        if (!(journaled ? beginRecordChange(next, change) : saveInstalled(next)))
            return recordNotWritten(change);
        bool changed = movePackages();
        size_t installed = 0, upToDate = 0, failed = refused_;
        for (FileWork& w : fw_) {
            if (w.st == St::Staged) {  // staged for packages that did not install
                ::unlink(w.staging.c_str());
                w.st = St::Failed;
            }
            installed += w.st == St::Committed;
            upToDate += w.st == St::UpToDate;
            failed += w.st == St::Failed;
        }
        r_.out("qel: %zu installed, %zu up-to-date, %zu failed\n", installed, upToDate, failed);
        changed = moveConfigs(failed) || changed;
        for (const DeletePath& d : change.deletes) deleteInstalledFile(d);
        int rc = failed ? 1 : 0;
        if (changed && !saveInstalled(recordAfter(installs_))) {
            r_.err("qel: cannot write the installed-package record %s\n",
                   printable(installedStatePath()).c_str());
            rc = 1;
        }
        if (journaled) endRecordChange();
        for (ContainerRead& c : g_.containers) {
            c.failed += c.refused;
            r_.out("qel: %s: %zu installed/updated, %zu failed (container %s)\n",
                   printable(c.blob->path).c_str(), c.installed, c.failed,
                   printable(c.kind).c_str());
        }
        return rc;
    }
};

}  // namespace

int installGathered(const InstallOptions& opt, Gathered& g, RunKind kind, Reporter& r) {
    return InstallRun(opt, g, kind, r).run();
}

}  // namespace qor::pkg
