// qel_flutter_pack: packs an app directory into an app container, and extracts an app
// container into a directory.
//
// Extraction writes each file under a temporary name beside its target and renames it into
// place once every byte is written and the file is closed, so a failure leaves no partial file
// behind (files completed before it stay). Files get their stored permission bits (masked to
// 0777, under the umask). Directories are made one component at a time below the target
// directory; a symbolic link that is already there is followed only when it resolves inside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qor/base/text.h"
#include "qor/qelapp/qel_app.h"

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "usage:\n"
    "  qel_flutter_pack pack <appDir> -o out.qel [--name N] [--version V]\n"
    "      [--desc D] [--entry rel/path] [--platform qelb|linux|windows|android]\n"
    "  qel_flutter_pack extract <in.qel> <outDir>\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int cmdPack(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string appDir = argv[2];
    std::string out;
    qor::qelapp::PackOptions opt;
    opt.version = "0.1.0";
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        std::string* target = nullptr;
        if (a == "-o" || a == "--out")
            target = &out;
        else if (a == "--name")
            target = &opt.name;
        else if (a == "--version")
            target = &opt.version;
        else if (a == "--desc")
            target = &opt.desc;
        else if (a == "--entry")
            target = &opt.entry;
        else if (a == "--platform")
            target = &opt.platform;
        if (!target) {
            std::fprintf(stderr, "qel_flutter_pack: unknown option '%s'\n", argv[i]);
            return 2;
        }
        if (i + 1 >= argc) return usage();
        *target = argv[++i];
    }
    if (out.empty()) {
        std::fputs("qel_flutter_pack: -o <out.qel> is required\n", stderr);
        return 2;
    }
    std::vector<qor::qelapp::File> files;
    std::string err;
    if (!qor::qelapp::collect(appDir, files, opt, err)) {
        std::fprintf(stderr, "qel_flutter_pack: %s\n", err.c_str());
        return 1;
    }
    if (opt.name.empty()) opt.name = fs::u8path(appDir).filename().u8string();
    size_t payload = 0;
    for (const qor::qelapp::File& f : files) payload += size_t(f.size());
    if (!qor::qelapp::pack(out, opt, files, err)) {
        std::fprintf(stderr, "qel_flutter_pack: %s\n", err.c_str());
        return 1;
    }
    std::printf("packed %s: kind=app platform=%s entry=%s payload=%zu bytes\n", out.c_str(),
                opt.platform.c_str(), opt.entry.c_str(), payload);
    return 0;
}

// Whether the resolved path `p` is `root` or lies below it (both canonical).
bool within(const fs::path& p, const fs::path& root) {
    auto a = p.begin();
    for (auto b = root.begin(); b != root.end(); ++b, ++a) {
        if (a == p.end() || *a != *b) return false;
    }
    return true;
}

class Extractor {
  public:
    explicit Extractor(const std::string& outDir) : root_(fs::u8path(outDir)) {}

    // Writes one entry; on failure prints the reason and returns false.
    bool write(const qor::qelapp::File& f) {
        const fs::path rel = fs::u8path(f.path);
        const std::string shown = (root_ / rel).u8string();
        std::error_code ec;
        if (realRoot_.empty()) realRoot_ = fs::canonical(root_, ec);
        if (realRoot_.empty()) return cannotCreate(shown);

        fs::path dir = root_;
        for (auto it = rel.begin(); it != rel.end(); ++it) {
            if (std::next(it) == rel.end()) break;
            dir /= *it;
            const fs::file_status st = fs::symlink_status(dir, ec);
            if (st.type() == fs::file_type::not_found) {
                if (!fs::create_directory(dir, ec) && ec) return cannotCreate(shown);
            } else if (fs::is_symlink(st)) {
                const fs::path real = fs::canonical(dir, ec);
                if (ec || !within(real, realRoot_)) {
                    std::fprintf(stderr,
                                 "qel_flutter_pack: cannot create %s: %s is a link out of %s\n",
                                 shown.c_str(), dir.u8string().c_str(), root_.u8string().c_str());
                    return false;
                }
                if (!fs::is_directory(real, ec)) return cannotCreate(shown);
            } else if (!fs::is_directory(st)) {
                return cannotCreate(shown);
            }
        }

        const fs::path target = root_ / rel;
        std::string tmp;
        int fd = -1;
        for (unsigned k = 0; fd < 0 && k < 1000; ++k) {
            tmp = (target.parent_path() /
                   (".qel-extract-" + std::to_string(getpid()) + "-" + std::to_string(serial_++)))
                      .native();
            fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, f.mode & 0777);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) return cannotCreate(shown);

        const uint8_t* p = f.data.data();
        size_t left = f.data.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int e = n < 0 ? errno : EIO;
                ::close(fd);
                return writeFailed(tmp, shown, e);
            }
            p += n;
            left -= size_t(n);
        }
        if (::close(fd) != 0) return writeFailed(tmp, shown, errno);
        if (std::rename(tmp.c_str(), target.c_str()) != 0) {
            ::unlink(tmp.c_str());
            return cannotCreate(shown);
        }
        return true;
    }

  private:
    static bool cannotCreate(const std::string& shown) {
        std::fprintf(stderr, "qel_flutter_pack: cannot create %s\n", shown.c_str());
        return false;
    }
    static bool writeFailed(const std::string& tmp, const std::string& shown, int e) {
        ::unlink(tmp.c_str());
        std::fprintf(stderr, "qel_flutter_pack: write failed for %s: %s\n", shown.c_str(),
                     std::strerror(e));
        return false;
    }

    fs::path root_;
    fs::path realRoot_;
    unsigned serial_ = 0;
};

// Names each entry that cannot stay inside the directory. True when there is none.
bool allInside(const std::vector<std::string>& refused) {
    for (const std::string& p : refused)
        std::fprintf(stderr, "qel_flutter_pack: refused entry '%s': not a path inside the app\n",
                     qor::printable(p).c_str());
    return refused.empty();
}

// The entries to write: of several with one path only the last, which a write of every entry
// in order would have left there.
std::vector<const qor::qelapp::File*> lastOfEachPath(const std::vector<qor::qelapp::File>& files) {
    std::unordered_map<std::string_view, size_t> last;
    last.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) last[files[i].path] = i;
    std::vector<const qor::qelapp::File*> out;
    out.reserve(last.size());
    for (size_t i = 0; i < files.size(); ++i)
        if (last[files[i].path] == i) out.push_back(&files[i]);
    return out;
}

int cmdExtract(int argc, char** argv) {
    if (argc < 4) return usage();
    std::string manifest, err;
    std::vector<qor::qelapp::File> files;
    std::vector<std::string> refused;
    if (!qor::qelapp::read(argv[2], manifest, files, err, &refused)) {
        std::fprintf(stderr, "qel_flutter_pack: %s\n", err.c_str());
        return 1;
    }
    // A container with such entries is not what was packed: nothing of it is written.
    if (!allInside(refused)) return 1;
    std::error_code ec;
    fs::create_directories(fs::u8path(argv[3]), ec);  // a failure shows at the first file
    Extractor x(argv[3]);
    const std::vector<const qor::qelapp::File*> written = lastOfEachPath(files);
    for (const qor::qelapp::File* f : written)
        if (!x.write(*f)) return 1;
    std::printf("extracted %zu files -> %s\n", written.size(), argv[3]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    if (cmd == "pack") return cmdPack(argc, argv);
    if (cmd == "extract") return cmdExtract(argc, argv);
    return usage();
}
