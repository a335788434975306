// Converts a generated safetensors shard set through the importer plug-in's import entry (the
// call `qel convert` makes) and reports the heap it allocated at its peak and its speed next to
// a plain `cp` of the same files.
//
// The heap is counted by this program's own malloc family, which every library in the process
// (the plug-in, its C++ runtime) calls; pages of mapped files are not heap and do not count.
//
// Usage: st_convert_bench [--gib N] [--shards N] [--dir PATH] [--plugin PATH] [--hf]
//   defaults: 3 GiB in 3 shards, in a scratch directory under TMPDIR that is removed at the end.
//   --hf: a "config.json" and a "tokenizer.json" beside the shards, and the directory converted
//   through the Hugging Face importer plug-in instead.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/plugin_api.h"

// ---- counting allocator ----

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<int64_t> gHeap{0};
std::atomic<int64_t> gPeak{0};

void grow(void* p) {
    if (!p) return;
    const int64_t now =
        gHeap.fetch_add(int64_t(malloc_usable_size(p))) + int64_t(malloc_usable_size(p));
    int64_t peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
}

void shrink(void* p) {
    if (p) gHeap.fetch_sub(int64_t(malloc_usable_size(p)));
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    grow(p);
    return p;
}
void* calloc(size_t n, size_t k) {
    void* p = __libc_calloc(n, k);
    grow(p);
    return p;
}
void* realloc(void* old, size_t n) {
    shrink(old);
    void* p = __libc_realloc(old, n);
    if (p)
        grow(p);
    else if (old && n)
        grow(old);  // the old block is still there
    return p;
}
void free(void* p) {
    shrink(p);
    __libc_free(p);
}
void* memalign(size_t a, size_t n) {
    void* p = __libc_memalign(a, n);
    grow(p);
    return p;
}
void* aligned_alloc(size_t a, size_t n) {
    return memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    void* p = memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(size_t n) {
    return memalign(size_t(sysconf(_SC_PAGESIZE)), n);
}
void* pvalloc(size_t n) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return memalign(page, (n + page - 1) / page * page);
}
}

// ---- benchmark ----

namespace {

namespace fs = std::filesystem;

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double mib(uint64_t b) {
    return double(b) / 1048576.0;
}

// One shard: F16 layer matrices of 4096 x 4096 (32 MiB each), the first of each group of three
// written as a fused query/key/value tensor of 12288 x 4096, until the shard holds `bytes`.
bool writeShard(const std::string& path, uint64_t bytes, size_t shard, size_t& layer,
                std::vector<uint8_t>& buf) {
    constexpr uint64_t kCols = 4096, kRows = 4096, kMatrix = kRows * kCols * 2;
    std::string h = "{\"__metadata__\":{\"format\":\"pt\"}";
    uint64_t off = 0;
    std::vector<uint64_t> sizes;
    while (off + kMatrix <= bytes) {
        const bool fused = layer % 2 == 0 && off + 3 * kMatrix <= bytes;
        const uint64_t rows = fused ? 3 * kRows : kRows;
        const uint64_t n = rows * kCols * 2;
        const std::string name = "model.layers." + std::to_string(layer) +
                                 (fused ? ".self_attn.c_attn.weight" : ".mlp.down_proj.weight");
        h += ",\"" + name + "\":{\"dtype\":\"F16\",\"shape\":[" + std::to_string(rows) + "," +
             std::to_string(kCols) + "],\"data_offsets\":[" + std::to_string(off) + "," +
             std::to_string(off + n) + "]}";
        off += n;
        sizes.push_back(n);
        ++layer;
    }
    h += "}";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const uint64_t hl = h.size();
    bool ok = std::fwrite(&hl, 8, 1, f) == 1 && std::fwrite(h.data(), 1, h.size(), f) == h.size();
    for (uint64_t left = off; ok && left > 0;) {
        const size_t n = size_t(std::min<uint64_t>(left, buf.size()));
        buf[0] = uint8_t(shard);  // not all shards alike
        ok = std::fwrite(buf.data(), 1, n, f) == n;
        left -= n;
    }
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    double gib = 3;
    size_t shards = 3;
    std::string dir, plugin;
    bool hf = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--hf")) {
            hf = true;
            continue;
        }
        if (i + 1 >= argc) break;
        if (!std::strcmp(argv[i], "--gib")) gib = std::atof(argv[i + 1]);
        if (!std::strcmp(argv[i], "--shards")) shards = size_t(std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
        if (!std::strcmp(argv[i], "--plugin")) plugin = argv[i + 1];
        ++i;
    }
    if (plugin.empty())
        plugin = hf ? QEL_PLUGIN_DIR "/libqel_importer_hf.so"
                    : QEL_PLUGIN_DIR "/libqel_importer_safetensors.so";
    const bool scratch = dir.empty();
    if (scratch) {
        const char* tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel-st-bench-XXXXXX";
        if (!mkdtemp(t.data())) return 1;
        dir = t;
    }
    fs::create_directories(dir + "/copy");

    // The shard set.
    std::vector<uint8_t> buf(64u << 20);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 2654435761u >> 24);
    const uint64_t perShard = uint64_t(gib * 1073741824.0 / double(shards));
    std::vector<std::string> paths;
    size_t layer = 0;
    for (size_t s = 0; s < shards; ++s) {
        char name[64];
        std::snprintf(name, sizeof name, "/model-%05zu-of-%05zu.safetensors", s + 1, shards);
        paths.push_back(dir + name);
        if (!writeShard(paths.back(), perShard, s, layer, buf)) {
            std::fprintf(stderr, "cannot write %s\n", paths.back().c_str());
            return 1;
        }
    }
    std::vector<uint8_t>().swap(buf);
    if (hf) {
        const char* config = "{\"model_type\":\"llama\",\"hidden_size\":4096}";
        const char* tokenizer = "{\"model\":{\"vocab\":{\"a\":0,\"b\":1}}}";
        for (const auto& [name, text] : {std::pair<const char*, const char*>{"config.json", config},
                                         {"tokenizer.json", tokenizer}}) {
            FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
            if (!f || std::fputs(text, f) < 0 || std::fclose(f) != 0) return 1;
        }
    }
    uint64_t total = 0;
    for (const std::string& p : paths) total += fs::file_size(p);
    std::printf("shard set: %zu files, %.1f MiB, %zu layer matrices\n", shards, mib(total), layer);

    void* lib = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto importers = reinterpret_cast<const QELImporterDescriptor* (*)(uint32_t*)>(
        dlsym(lib, "qel_plugin_importers"));
    const QELImporterDescriptor* imp = importers ? importers(nullptr) : nullptr;
    if (!imp) return 1;

    const std::string out = dir + "/model.qel";
    for (int round = 1; round <= 2; ++round) {
        // Same bytes copied by cp, page cache warm for both.
        std::string cmd = "cp";
        for (const std::string& p : paths) cmd += " '" + p + "'";
        cmd += " '" + dir + "/copy/'";
        // Each timed step starts with no dirty pages of an earlier step left to write back.
        sync();
        auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) return 1;
        const double cpSecs = seconds(t0);
        fs::remove_all(dir + "/copy");
        fs::create_directories(dir + "/copy");

        char err[512] = {};
        uint64_t tensors = 0, bytes = 0;
        QELImportContext ctx;
        std::memset(&ctx, 0, sizeof ctx);
        ctx.struct_size = sizeof ctx;
        ctx.dst_path = out.c_str();
        ctx.error = err;
        ctx.error_size = sizeof err;
        ctx.out_tensors = &tensors;
        ctx.out_bytes = &bytes;
        sync();
        const int64_t base = gHeap.load();
        gPeak.store(base);
        t0 = std::chrono::steady_clock::now();
        const int rc = imp->import(hf ? dir.c_str() : paths[0].c_str(), &ctx);
        const double convSecs = seconds(t0);
        const int64_t peak = gPeak.load() - base;
        if (rc != QEL_OK) {
            std::fprintf(stderr, "import failed (%d): %s\n", rc, err);
            return 1;
        }
        std::printf(
            "round %d: cp %.2f s (%.0f MiB/s) | convert %.2f s (%.0f MiB/s), %llu tensors, "
            "%.1f MiB out | heap peak during convert %.2f MiB (%.4f%% of the weights)\n",
            round, cpSecs, mib(total) / cpSecs, convSecs, mib(bytes) / convSecs,
            (unsigned long long)tensors, mib(bytes), mib(uint64_t(peak)),
            100.0 * double(peak) / double(total));
        fs::remove(out);
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("max RSS %.1f MiB (mapped file pages included)\n", double(ru.ru_maxrss) / 1024.0);
    if (scratch) fs::remove_all(dir);
    return 0;
}
