// Converts a generated safetensors shard set through the importer plug-in's import entry (the
// call `qel convert` makes) in alternating runs next to a plain `cp` of the same files, and
// reports the medians and the heap it allocated at its peak (convert_bench_common.h).
//
// Usage: st_convert_bench [--gib N] [--shards N] [--rounds N] [--dir PATH] [--plugin PATH] [--hf]
//   defaults: 3 GiB in 3 shards, 5 rounds, in a scratch directory under TMPDIR that is removed
//   at the end.
//   --hf: a "config.json" and a "tokenizer.json" beside the shards, and the directory converted
//   through the Hugging Face importer plug-in instead.
#include <dlfcn.h>
#include <sys/resource.h>

#include "convert_bench_common.h"
#include "qel/plugin_api.h"

// ---- benchmark ----

namespace {

namespace fs = std::filesystem;

using convbench::mib;

// One shard: F16 layer matrices of 4096 x 4096 (32 MiB each), the first of each group of three
// written as a fused query/key/value tensor of 12288 x 4096, until the shard holds `bytes`.
bool writeShard(const std::string& path, uint64_t bytes, size_t shard, size_t& layer,
                std::vector<uint8_t>& buf) {
    constexpr uint64_t kCols = 4096, kRows = 4096, kMatrix = kRows * kCols * 2;
    // The header is built in full before the file is opened for writing, since its length has to
    // come first in the file.
    std::string h = "{\"__metadata__\":{\"format\":\"pt\"}";
    uint64_t off = 0;
    std::vector<uint64_t> sizes;
    // Stops when not even a single matrix fits. A limit under 32 MiB thus gives a shard with a
    // header and no tensors.
    while (off + kMatrix <= bytes) {
        // Even layers are fused if three matrices still fit, odd ones are single. A 1 GiB shard
        // starting at layer 0 takes pairs of 96 + 32 = 128 MiB, so 8 pairs or 16 layers fill it
        // exactly.
        const bool fused = layer % 2 == 0 && off + 3 * kMatrix <= bytes;
        const uint64_t rows = fused ? 3 * kRows : kRows;
        const uint64_t n = rows * kCols * 2;
        const std::string name = "model.layers." + std::to_string(layer) +
                                 (fused ? ".self_attn.c_attn.weight" : ".mlp.down_proj.weight");
        // The offsets are start and end, counted from the first byte after the header, and leave
        // no gaps: a fused tensor at [0, 100663296] is followed by a single one at [100663296,
        // 134217728].
        h += ",\"" + name + "\":{\"dtype\":\"F16\",\"shape\":[" + std::to_string(rows) + "," +
             std::to_string(kCols) + "],\"data_offsets\":[" + std::to_string(off) + "," +
             std::to_string(off + n) + "]}";
        off += n;
        sizes.push_back(n);
        // The counter belongs to the caller and runs on from shard to shard, so no tensor name
        // occurs twice in the set.
        ++layer;
    }
    h += "}";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // A safetensors file opens with the header length as a 64-bit little-endian number; the host's
    // own byte order is used here.
    const uint64_t hl = h.size();
    bool ok = std::fwrite(&hl, 8, 1, f) == 1 && std::fwrite(h.data(), 1, h.size(), f) == h.size();
    for (uint64_t left = off; ok && left > 0;) {
        const size_t n = size_t(std::min<uint64_t>(left, buf.size()));
        buf[0] = uint8_t(shard);  // not all shards alike
        ok = std::fwrite(buf.data(), 1, n, f) == n;
        left -= n;
    }
    // fclose stands first so that the file is closed even after a failed write, and its own result
    // counts because it writes out the last buffered bytes.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    double gib = 3;
    size_t shards = 3;
    int rounds = 5;
    std::string dir, plugin;
    bool hf = false;
    // --hf stands alone, while the other options use up the next argument too, hence the second
    // step of i at the end of the body.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--hf")) {
            hf = true;
            continue;
        }
        if (i + 1 >= argc) break;
        if (!std::strcmp(argv[i], "--gib")) gib = std::atof(argv[i + 1]);
        if (!std::strcmp(argv[i], "--shards")) shards = size_t(std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
        if (!std::strcmp(argv[i], "--plugin")) plugin = argv[i + 1];
        ++i;
    }
    // Chosen only after all arguments are read, since --hf may come anywhere; a path given with
    // --plugin wins over both defaults.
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
    // cp needs an existing directory as the target for several files. This also creates the
    // directory named by --dir if it is not there yet.
    fs::create_directories(dir + "/copy");

    // The shard set.
    std::vector<uint8_t> buf(64u << 20);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 2654435761u >> 24);
    // With the defaults, 3 GiB over 3 shards is exactly 1 GiB each. It is an upper limit for the
    // tensor data; the header comes on top.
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
    // Swapping with an empty vector really gives up the 64 MiB, where clear() would keep the
    // capacity, so the block is not held in memory during the conversions.
    std::vector<uint8_t>().swap(buf);
    if (hf) {
        // Minimal texts; the hidden size equals the 4096 columns of the generated matrices.
        const char* config = "{\"model_type\":\"llama\",\"hidden_size\":4096}";
        const char* tokenizer = "{\"model\":{\"vocab\":{\"a\":0,\"b\":1}}}";
        for (const auto& [name, text] : {std::pair<const char*, const char*>{"config.json", config},
                                         {"tokenizer.json", tokenizer}}) {
            FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
            if (!f || std::fputs(text, f) < 0 || std::fclose(f) != 0) return 1;
        }
    }
    // Counts just the shards, headers included, which are also what cp copies; the two JSON files
    // of --hf are in neither. runPairs derives both MiB/s figures from this total.
    uint64_t total = 0;
    for (const std::string& p : paths) total += fs::file_size(p);
    std::printf("shard set: %zu files, %.1f MiB, %zu layer matrices\n", shards, mib(total), layer);

    // Left open until the process ends, because imp->import runs code of this library.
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
    // One cp command copies the whole set, so the cost of starting a shell and a process is paid
    // once per run. Its outputs are filled in below, since each copy keeps the file name of its
    // shard.
    convbench::Step cp{[&] {
                           std::string cmd = "cp";
                           for (const std::string& p : paths) cmd += " '" + p + "'";
                           cmd += " '" + dir + "/copy/'";
                           return std::system(cmd.c_str()) == 0;
                       },
                       {}};
    for (const std::string& p : paths)
        cp.outputs.push_back(dir + "/copy/" + fs::path(p).filename().string());
    double heapPeak = 0;
    // Declared outside the step because the summary reads them after the last run; each import is
    // handed their addresses anew.
    uint64_t tensors = 0, bytes = 0;
    convbench::Step convert{
        [&] {
            char err[512] = {};
            QELImportContext ctx;
            std::memset(&ctx, 0, sizeof ctx);
            ctx.struct_size = sizeof ctx;
            ctx.dst_path = out.c_str();
            ctx.error = err;
            ctx.error_size = sizeof err;
            ctx.out_tensors = &tensors;
            ctx.out_bytes = &bytes;
            // Starts the peak at the heap already in use, so that the paths, samples and other
            // live blocks of the benchmark are not charged to the import.
            const int64_t base = convbench::gHeap.load();
            convbench::gPeak.store(base);
            // The Hugging Face importer gets the directory, the safetensors importer the path of
            // the first shard.
            const int rc = imp->import(hf ? dir.c_str() : paths[0].c_str(), &ctx);
            heapPeak = std::max(heapPeak, mib(uint64_t(convbench::gPeak.load() - base)));
            if (rc != QEL_OK) std::fprintf(stderr, "import failed (%d): %s\n", rc, err);
            return rc == QEL_OK;
        },
        {out}};
    if (!convbench::runPairs(cp, convert, total, rounds)) {
        std::fprintf(stderr, "a step failed\n");
        return 1;
    }
    std::printf(
        "container %.1f MiB, %llu tensors; heap peak during convert %.2f MiB (%.4f%% of "
        "the weights)\n",
        mib(bytes), (unsigned long long)tensors, heapPeak,
        100.0 * heapPeak * 1048576.0 / double(total));
    // This is the highest value since the process began, so writing the shards counts as well as
    // the imports. The cp runs are separate processes and do not.
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("max RSS %.1f MiB (mapped file pages included)\n", double(ru.ru_maxrss) / 1024.0);
    // Only a directory made here is removed; one given with --dir keeps its shards.
    if (scratch) fs::remove_all(dir);
    return 0;
}
