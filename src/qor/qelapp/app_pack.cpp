// App container writer: collecting an app directory and packing a file list.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app_internal.h"
#include "qor/base/file_io.h"
#include "qor/base/json.h"
#include "qor/base/text.h"
#include "qor/container/qel2_format.h"

namespace qor::qelapp {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kManifestOffset = 192;  // first multiple of 64 after header and table
// One set bit of the three (owner, group or other) is enough for a file to count as executable.
constexpr uint32_t kExecBits = 0111;

// Exact match on one path component, used by collect for files and directories alike: a plain file
// named ".git" is left out too.
bool skippedName(const std::string& name) {
    return name == ".git" || name == ".dart_tool" || name == "node_modules" || name == ".gradle";
}

// Relies on "/" as the separator on every platform, which is what relativePath joins with.
bool topLevel(const std::string& path) {
    return path.find('/') == std::string::npos;
}

// The last depth + 1 components of an entry the directory walk reached, joined by "/". The
// link's own name is kept for a symbolic link, so a link packs as the file it stands for.
std::string relativePath(const fs::path& p, int depth) {
    // Entries directly under the root have depth 0. With root "/tmp/app", the entry
    // "/tmp/app/lib/x.so" has depth 1, so its last two components give "lib/x.so". An empty result
    // tells collect to skip the entry.
    std::vector<std::string> parts;
    for (const fs::path& c : p) parts.push_back(c.u8string());
    const size_t n = size_t(depth) + 1;
    if (depth < 0 || parts.size() < n) return "";
    std::string out;
    for (size_t i = parts.size() - n; i < parts.size(); ++i) {
        if (parts[i].empty()) return "";
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out;
}

// fs::status follows links, so a link packs with the mode of its target. The mask drops the set-id
// and sticky bits; when the status cannot be read the file is packed as 0644.
uint32_t modeOf(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec) return 0644;
    return uint32_t(st.permissions()) & 0777;
}

// Writes in blocks of at most 64 bytes: n = 150 goes out as 64, 64 and 22.
bool writeZeros(FILE* f, uint64_t n) {
    static const char zeros[64] = {};
    while (n > 0) {
        const size_t k = n < sizeof zeros ? size_t(n) : sizeof zeros;
        if (std::fwrite(zeros, 1, k, f) != k) return false;
        n -= k;
    }
    return true;
}

// An empty buffer succeeds without a call, so the null data() an empty vector may have does not
// reach fwrite.
bool writeBytes(FILE* f, const void* p, size_t n) {
    return n == 0 || std::fwrite(p, 1, n, f) == n;
}

constexpr size_t kPiece = 1u << 20;  // bytes of a file copied at a time

// Appends the content of `f` to `out`: its data, or its source file in pieces. The source must
// still be a regular file of the size it had when it was taken.
Status copyContent(const File& f, FILE* out, std::vector<uint8_t>& piece,
                   const std::string& outPath) {
    const Status writeFailed(StatusCode::IOError, "write failed for " + outPath);
    // An empty source path marks a file whose bytes are held in `data`.
    if (f.source.empty())
        return writeBytes(out, f.data.data(), f.data.size()) ? Status::success() : writeFailed;
    uint64_t size = 0;
    FILE* in = openRegularFile(f.source, &size);
    if (!in) return Status(StatusCode::IOError, "cannot read " + f.path);
    Status st;
    // pack has already fixed the index and the section offsets when the copy runs. Another length
    // here would shift the entries that follow, so a changed size is an error and not adjusted to.
    if (size != f.sourceSize) st = Status(StatusCode::IOError, f.path + " changed while packing");
    piece.resize(kPiece);
    // Exactly sourceSize bytes are copied: 2.5 MiB goes as 1, 1 and 0.5 MiB. A file that shrinks
    // after the open gives a short read and fails; bytes added after it are ignored. Errors go
    // into `st` instead of returning, so the loop stops and the file is still closed below.
    for (uint64_t left = f.sourceSize; st.ok() && left > 0;) {
        const size_t n = left < kPiece ? size_t(left) : kPiece;
        if (std::fread(piece.data(), 1, n, in) != n)
            st = Status(StatusCode::IOError, f.path + " changed while packing");
        else if (!writeBytes(out, piece.data(), n))
            st = writeFailed;
        left -= n;
    }
    std::fclose(in);
    return st;
}

}  // namespace

// Opens the file only to prove that it can be read and to learn its size; the content stays on
// disk until copyContent opens it again. On failure `f` is unchanged. The entry's path and mode
// are left to the caller.
bool takeFromDisk(const std::string& diskPath, File& f) {
    uint64_t size = 0;
    FILE* in = openRegularFile(diskPath, &size);
    if (!in) return false;
    std::fclose(in);
    f.data.clear();
    f.source = diskPath;
    f.sourceSize = size;
    return true;
}

std::string jsonEscape(const std::string& s) {
    return '"' + json::escaped(s, json::ControlEscapes::Whitespace) + '"';
}

bool safeEntryPath(const std::string& p) {
    // The second test refuses drive prefixes such as "C:x", and with them any path whose second
    // character is a colon.
    if (p.empty() || p[0] == '/' || (p.size() > 1 && p[1] == ':')) return false;
    // Matches anywhere, so a name like "a..b" is refused as well as a parent component.
    if (p.find("..") != std::string::npos) return false;
    size_t start = 0;
    // Runs one step past the end so that the last component is checked like the others: "a/" fails
    // at i = 2, where start is also 2, just as "a//b" does.
    for (size_t i = 0; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            if (i == start) return false;  // empty component
            start = i + 1;
            continue;
        }
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fail the
        // control test. A line feed has to be refused because it ends an index line; a space may
        // stay because the path is the last field there.
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7F || c == '\\') return false;
    }
    return true;
}

// Appends to `files`, sorts the whole list, and fills opt.platform and opt.entry only where the
// caller left them empty.
bool collect(const std::string& dir, std::vector<File>& files, PackOptions& opt, std::string& err) {
    const fs::path root = fs::u8path(dir);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        err = "'" + dir + "' is not a directory";
        return false;
    }
    // Directory links are not followed; a link to a file counts as that file. The walk ends
    // quietly at the first error it reports, keeping what it found.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& e = *it;
        // Only entries below the root are tested, so a root that itself bears one of these names
        // is still packed.
        if (skippedName(e.path().filename().u8string())) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code tec;
        // Follows links, so a link to a file passes. Directories, devices and entries whose type
        // cannot be found out are left out without an error.
        if (!e.is_regular_file(tec) || tec) continue;
        const std::string rel = relativePath(e.path(), it.depth());
        if (rel.empty()) continue;
        File f;
        f.path = rel;
        // Unlike an error of the walk, a regular file that cannot be opened fails the whole
        // collection: the package would lack it unnoticed.
        if (!takeFromDisk(e.path().u8string(), f)) {
            err = "cannot read " + rel;
            return false;
        }
        f.mode = modeOf(e.path());
        files.push_back(std::move(f));
    }
    if (files.empty()) {
        err = "no files under '" + dir + "'";
        return false;
    }
    // The walk's order is unspecified. Sorting makes the choices below, which take the first
    // match, repeatable; it also has to come before pointers into `files` are taken.
    std::stable_sort(files.begin(), files.end(),
                     [](const File& a, const File& b) { return a.path < b.path; });
    if (!opt.platform.empty() && !opt.entry.empty()) return true;

    // These point into `files`, which must not grow or be reordered from here on.
    const File* exe = nullptr;
    const File* module = nullptr;
    bool webPage = false, webLoader = false, desktopAssets = false;
    for (const File& f : files) {
        if (topLevel(f.path)) {
            if (!exe && endsWith(f.path, ".exe")) exe = &f;
            if (!module && (endsWith(f.path, ".qelb") || endsWith(f.path, ".qela"))) module = &f;
            if (f.path == "index.html") webPage = true;
            if (f.path == "flutter_bootstrap.js") webLoader = true;
        }
        // The slash in the prefix keeps a sibling such as "data/flutter_assets2/x" from matching.
        if (f.path == "data/flutter_assets" || startsWith(f.path, "data/flutter_assets/"))
            desktopAssets = true;
    }
    // The order decides mixed trees: a top-level .exe beside data/flutter_assets gives "windows",
    // and "linux" is reached only when no .exe, module or complete web page was found.
    if (opt.platform.empty()) {
        if (exe)
            opt.platform = "windows";
        else if (module)
            opt.platform = "qelb";
        else if (webPage && webLoader)
            opt.platform = "web";
        else if (desktopAssets)
            opt.platform = "linux";
        else
            opt.platform = "qelb";
    }
    if (opt.entry.empty()) {
        if (module) {
            opt.entry = module->path;
        } else if (opt.platform == "web") {
            opt.entry = "index.html";
        } else if (exe) {
            opt.entry = exe->path;
        } else {
            // The first top-level file with an execute bit wins, else the first top-level file:
            // "README" at 0644 and "run" at 0755 give "run". With no top-level file the entry
            // stays empty and pack chooses one.
            const File* firstTop = nullptr;
            for (const File& f : files) {
                if (!topLevel(f.path)) continue;
                if (f.mode & kExecBits) {
                    opt.entry = f.path;
                    break;
                }
                if (!firstTop) firstTop = &f;
            }
            if (opt.entry.empty() && firstTop) opt.entry = firstTop->path;
        }
    }
    return true;
}

bool pack(const std::string& outPath, const PackOptions& optIn, const std::vector<File>& files,
          std::string& err) {
    if (files.empty()) {
        err = "no files to pack";
        return false;
    }
    // Sorted views of the caller's files: the data is written from where it lies.
    std::vector<const File*> order;
    order.reserve(files.size());
    for (const File& f : files) order.push_back(&f);
    // Stable, so entries with equal paths keep the caller's order.
    std::stable_sort(order.begin(), order.end(),
                     [](const File* a, const File* b) { return a->path < b->path; });
    // The whole list is checked before the output is opened. The reader applies the same test and
    // would leave such an entry out.
    for (const File* f : order) {
        if (!safeEntryPath(f->path)) {
            err = "path not allowed in an app container: " + f->path;
            return false;
        }
    }

    PackOptions opt = optIn;
    if (opt.name.empty()) opt.name = "app";
    if (opt.version.empty()) opt.version = "0.1.0";
    if (opt.platform.empty()) opt.platform = "qelb";
    // For lists that did not come through collect, or where it found no top-level file. The last
    // resort is the first path in sorted order, at whatever depth.
    if (opt.entry.empty()) {
        for (const File* f : order) {
            if (topLevel(f->path) && (endsWith(f->path, ".qelb") || (f->mode & kExecBits))) {
                opt.entry = f->path;
                break;
            }
        }
        if (opt.entry.empty()) opt.entry = order.front()->path;
    }
    const bool bytecode = opt.platform == "qelb";

    std::string manifest = "{\"kind\":";
    manifest += jsonEscape(bytecode ? "qelb-app" : "flutter-app");
    manifest += ",\"name\":" + jsonEscape(opt.name);
    manifest += ",\"version\":" + jsonEscape(opt.version);
    manifest += ",\"desc\":" + jsonEscape(opt.desc);
    manifest += ",\"platform\":" + jsonEscape(opt.platform);
    manifest += ",\"entry\":" + jsonEscape(opt.entry);
    manifest += bytecode ? ",\"flutter\":false" : ",\"flutter\":true";
    // Inserted as it is: the caller supplies finished JSON members, without a leading or trailing
    // comma.
    if (!opt.platformsJson.empty()) manifest += "," + opt.platformsJson;
    // The two numbers are positions in `table` below and must change together with its order.
    manifest += ",\"indexSection\":2,\"payloadSection\":1}\n";

    std::string index;
    uint64_t payload = 0;
    for (const File* f : order) {
        // Three numbers and their spaces need at most 11 + 20 + 20 + 3 characters and a
        // terminator, 55 in all. The path is appended separately because its length has no such
        // bound. Files "a" of 10 bytes and "b" of 5, both 0644, give "644 0 10 a" and "644 10 5
        // b": offsets count from the start of the payload section.
        char head[80];
        std::snprintf(head, sizeof head, "%o %llu %llu ", unsigned(f->mode),
                      (unsigned long long)payload, (unsigned long long)f->size());
        index += head;
        index += f->path;
        index += '\n';
        // The second test leaves room for the manifest and two alignment gaps, so `p` and `i`
        // below cannot wrap.
        if (__builtin_add_overflow(payload, f->size(), &payload) ||
            payload > UINT64_MAX - kManifestOffset - 2 * qel2::kAlignment - manifest.size()) {
            err = "the files are too large for one container";
            return false;
        }
    }

    const uint64_t m = manifest.size();
    const uint64_t p = qel2::alignUp(kManifestOffset + m, qel2::kAlignment);
    const uint64_t i = qel2::alignUp(p + payload, qel2::kAlignment);
    qel2::Header h;
    // The header is checksummed and written as raw bytes, so fields not set below must be zero and
    // not stack content.
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, qel2::kMagic, 4);
    h.version = qel2::kVersion;
    h.endian = qel2::kEndianLE;
    h.sectionCount = 3;
    h.reserved[0] = qel2::kFkApp;
    const qel2::SectionEntry table[3] = {
        {uint32_t(qel2::SectionType::AppManifest), 0, kManifestOffset, m},
        {uint32_t(qel2::SectionType::AppPayload), 0, p, payload},
        {uint32_t(qel2::SectionType::AppIndex), 0, i, uint64_t(index.size())},
    };
    // Covers the header bytes before the crc64 field and then the table, so it must be computed
    // after both are filled in. Manifest, payload and index are not part of it.
    h.crc64 =
        qel2::crc64Update(qel2::crc64(&h, offsetof(qel2::Header, crc64)), table, sizeof table);

    // Written beside the destination and renamed into place: a failed write leaves neither a
    // partial container nor a changed destination.
    const Status st = writeFileReplacing(outPath, [&](const std::string& tmp) {
        FILE* out = std::fopen(tmp.c_str(), "wb");
        if (!out) return Status(StatusCode::IOError, "cannot create " + outPath);
        // The first failed write stops the chain. Header and table together must fit in
        // kManifestOffset bytes, or the unsigned gap would wrap to a huge count.
        bool ok = writeBytes(out, &h, sizeof h) && writeBytes(out, table, sizeof table) &&
                  writeZeros(out, kManifestOffset - sizeof h - sizeof table) &&
                  writeBytes(out, manifest.data(), manifest.size()) &&
                  writeZeros(out, p - kManifestOffset - m);
        // Kept apart from `ok` so that a source file's own error message is the one returned.
        Status copied;
        std::vector<uint8_t> piece;
        for (size_t k = 0; ok && copied.ok() && k < order.size(); ++k)
            copied = copyContent(*order[k], out, piece, outPath);
        ok = ok && copied.ok() && writeZeros(out, i - p - payload) &&
             writeBytes(out, index.data(), index.size());
        // fclose stands first so that it runs after a failure too. Its result counts because
        // buffered bytes may reach the disk only here.
        ok = (std::fclose(out) == 0) && ok;
        if (!copied.ok()) return copied;
        return ok ? Status::success() : Status(StatusCode::IOError, "write failed for " + outPath);
    });
    if (!st.ok()) {
        err = st.message();
        return false;
    }
    return true;
}

bool packDirectory(const std::string& dir, const std::string& outPath, PackOptions opt,
                   std::string& err) {
    std::vector<File> files;
    if (!collect(dir, files, opt, err)) return false;
    // A directory given with a trailing slash has an empty last component and falls through to
    // "app".
    if (opt.name.empty()) opt.name = fs::u8path(dir).filename().u8string();
    if (opt.name.empty()) opt.name = "app";
    return pack(outPath, opt, files, err);
}

}  // namespace qor::qelapp
