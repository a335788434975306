// The app commands that run apps: a bytecode module file (binary or assembly text) and the
// bytecode entry of an app container, each on the window host of qor_ui. Packing and
// inspecting live in app_pack_commands.cpp, the store launcher in store_command.cpp.
#include "qor/host/app_commands.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qor/base/file_io.h"
#include "qor/base/json.h"
#include "qor/base/text.h"
#include "qor/qelapp/qel_app.h"
#include "qor/qelb/assembler.h"
#include "qor/qelb/module_io.h"
#include "qor/ui/run_module.h"

namespace qor {

namespace {

// Modules and app containers larger than this are not read.
constexpr uint64_t kMaxRunFileBytes = uint64_t(1) << 30;

// The size of a regular file, checked against the limit; prints the reason and answers the
// exit code when the file cannot be run (0 when it can).
int checkRunFile(const char* path, uint64_t& size) {
    struct stat st;
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "qel run: cannot open %s\n", path);
        return 1;
    }
    size = uint64_t(st.st_size);
    if (size > kMaxRunFileBytes) {
        std::fprintf(stderr, "qel run: %s: too large to run (%llu bytes, at most %llu)\n", path,
                     static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(kMaxRunFileBytes));
        return 1;
    }
    return 0;
}

// The image to run of a file's bytes. A module image begins with "QELB"; so does assembly
// text written by the disassembler, which is assembled when it does not read as an image.
// Bytes with the magic that are neither run as they are, so that the loader names the fault.
// False for other bytes that do not assemble.
bool moduleImage(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& assembled,
                 const std::vector<uint8_t>*& image) {
    image = &bytes;
    const bool magic = bytes.size() >= 4 && std::memcmp(bytes.data(), "QELB", 4) == 0;
    if (magic) {
        qelb::Module m;
        std::string err;
        if (qelb::readModule(bytes.data(), bytes.size(), m, err)) return true;
    }
    const std::string text(bytes.begin(), bytes.end());
    qelb::Module m;
    std::string err;
    if (qelb::assemble(text, m, err)) {
        assembled = qelb::writeModule(m);
        image = &assembled;
        return true;
    }
    return magic;
}

std::vector<std::string> guestArgs(std::string program, int argc, char** argv, int first) {
    std::vector<std::string> args{std::move(program)};
    for (int i = first; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

}  // namespace

// Runs one module image with a fresh window host: the guest's exit code, or 1 (with the
// machine's message after `label`) when loading fails, the program traps or memory runs out.
int runQelbBlob(const uint8_t* image, size_t size, const std::vector<std::string>& args,
                const std::string& label) {
    qelb::VmConfig cfg;
    cfg.args = args;
    cfg.stdoutWrite = [](const char* p, size_t n) {
        std::fwrite(p, 1, n, stdout);
        std::fflush(stdout);
    };
    cfg.stderrWrite = [](const char* p, size_t n) { std::fwrite(p, 1, n, stderr); };
    cfg.maxMemoryBytes = uint64_t(4) << 30;
    cfg.stepLimit = 0;
    std::string err;
    const int rc = qelui::runWithHost(image, size, cfg, err);
    std::fflush(stdout);
    if (!err.empty()) {
        std::fprintf(stderr, "qel run: %s: %s\n", label.c_str(), err.c_str());
        return 1;
    }
    if (rc < 0 || rc > 255) {
        // A process exit status holds 0..255 only: 256 would read as success.
        std::fprintf(stderr, "qel run: %s: exit code %d is outside 0..255\n", label.c_str(), rc);
        return 1;
    }
    return rc;
}

bool manifestEntry(const std::string& manifest, std::string& entry, std::string& err) {
    json::Value doc;
    if (!json::parse(manifest.data(), manifest.size(), doc, 64).ok() ||
        doc.kind != json::Value::Kind::Object) {
        err = "the manifest is not a JSON object";
        return false;
    }
    const json::Value* v = doc.get("entry");
    if (!v) return true;
    if (v->kind != json::Value::Kind::String) {
        err = "the manifest's \"entry\" is not a string";
        return false;
    }
    entry = v->str;
    return true;
}

int cmdRunModuleFile(const char* path, int argc, char** argv, int first) {
    uint64_t size = 0;
    if (const int rc = checkRunFile(path, size)) return rc;
    std::vector<uint8_t> bytes;
    FILE* f = openRegularFile(path);
    if (!f) {
        std::fprintf(stderr, "qel run: cannot open %s\n", path);
        return 1;
    }
    bytes.resize(size_t(size));
    const size_t got = size ? std::fread(bytes.data(), 1, bytes.size(), f) : 0;
    const bool readOk = got == bytes.size() && !std::ferror(f);
    std::fclose(f);
    if (!readOk) {
        std::fprintf(stderr, "qel run: cannot read %s\n", path);
        return 1;
    }
    std::vector<uint8_t> assembled;
    const std::vector<uint8_t>* image = nullptr;
    if (!moduleImage(bytes, assembled, image)) {
        std::fprintf(stderr, "qel run: %s is neither QELB bytecode nor QELA text\n", path);
        return 2;
    }
    return runQelbBlob(image->data(), image->size(), guestArgs(path, argc, argv, first), path);
}

int cmdRunAppContainer(const char* path, int argc, char** argv, int first) {
    uint64_t size = 0;
    if (const int rc = checkRunFile(path, size)) return rc;
    std::string manifest, err, entry;
    std::vector<qelapp::File> files;
    if (!qelapp::read(path, manifest, files, err) || !manifestEntry(manifest, entry, err)) {
        std::fprintf(stderr, "qel run: %s: %s\n", path, err.c_str());
        return 1;
    }
    // The reader keeps only entries whose paths stay inside an app directory.
    const qelapp::File* chosen = nullptr;
    if (!entry.empty())
        for (const qelapp::File& f : files)
            if (f.path == entry) {
                chosen = &f;
                break;
            }
    if (!chosen)
        for (const qelapp::File& f : files)
            if (f.path.size() > 4 && (endsWith(f.path, ".qelb") || endsWith(f.path, ".qela"))) {
                chosen = &f;
                break;
            }
    if (!chosen) {
        std::fprintf(stderr,
                     "qel run: %s has no runnable entry (entry='%s').\n  The core executes QELB "
                     "entries; native bundles are launched by the store.\n",
                     path, entry.c_str());
        return 2;
    }
    std::vector<uint8_t> assembled;
    const std::vector<uint8_t>* image = nullptr;
    if (!moduleImage(chosen->data, assembled, image)) {
        std::fprintf(stderr, "qel run: entry '%s' is not QEL bytecode\n", chosen->path.c_str());
        return 2;
    }
    return runQelbBlob(image->data(), image->size(),
                       guestArgs(entry.empty() ? chosen->path : entry, argc, argv, first), path);
}

}  // namespace qor
