// Converts a generated GGUF file of the TinyLlama shape (F16 matrices, F32 norms, a 32,000-piece
// SentencePiece vocabulary, the Llama rotary row order) through the GGUF importer plug-in's
// import entry (the call `qel convert` makes), in alternating runs next to `cp` of the same
// file, and reports the medians, the heap at the peak and the peak resident set.
//
// Usage: gguf_convert_bench [--rounds N] [--layers N] [--pad N] [--dir PATH] [--plugin PATH]
//                           [--qel PATH]
//   defaults: 5 rounds, 22 layers (2.2 GB), a scratch directory under TMPDIR removed at the end.
//   --pad: a "general.description" string of N bytes, which moves the data section (and every
//          tensor) by other than whole pages against the container's weights.
//   --qel: time the program `PATH convert` instead of the in-process import (no heap figure).
#include <dlfcn.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "convert_bench_common.h"
#include "qel/plugin_api.h"

// POSIX leaves this declaration to the program. runProgram passes it on, so that a child sees the
// same PATH and other variables as the benchmark.
extern char** environ;

namespace {

using convbench::mib;

// One entry of the file's tensor directory. The offset counts from the start of the data section,
// not of the file, which lets writeGguf fix every offset before it knows how long the metadata is.
struct Tensor {
    std::string name;
    uint32_t type;  // 0 F32, 1 F16
    std::vector<uint64_t> dims;
    uint64_t size = 0;
    uint64_t offset = 0;
};

// Numbers go out in the host's byte order, which suits GGUF on a little-endian machine. A failure
// sticks: after one short write, put skips the later ones and ok() stays false, so one check at
// the end is enough. The FILE stays the caller's to close.
class Out {
  public:
    explicit Out(FILE* f) : f_(f) {}
    void u32(uint32_t v) { put(&v, 4); }
    void u64(uint64_t v) { put(&v, 8); }
    void f32(float v) { put(&v, 4); }
    // GGUF strings carry a 64-bit byte count and no terminator.
    void str(const std::string& s) {
        u64(s.size());
        put(s.data(), s.size());
    }
    void put(const void* p, size_t n) { ok_ = ok_ && std::fwrite(p, 1, n, f_) == n; }
    // Writes just the name and the type tag. The caller must follow at once with a value of that
    // type, because a reader knows from the tag alone how many bytes to take.
    void key(const std::string& k, uint32_t type) {
        str(k);
        u32(type);
    }
    bool ok() const { return ok_; }

  private:
    FILE* f_;
    bool ok_ = true;
};

// A Llama GGUF file of `layers` layers of the TinyLlama shape. Returns its size, 0 on failure.
uint64_t writeGguf(const std::string& path, uint32_t layers, size_t pad) {
    // These must agree with the metadata below: 2048 / 32 query heads gives 64 floats a head, and
    // 4 key/value heads of 64 give kKv = 256.
    constexpr uint64_t kHidden = 2048, kKv = 256, kFfn = 5632, kVocab = 32000;
    std::vector<Tensor> ts;
    // Dimensions are listed row length first, so {2048, 256} means 256 rows of 2048 values; as F16
    // that is 2 * 2048 * 256 = 1,048,576 bytes.
    auto add = [&](const std::string& name, uint32_t type, std::vector<uint64_t> dims) {
        Tensor t{name, type, dims};
        t.size = type == 0 ? 4 : 2;
        for (uint64_t d : dims) t.size *= d;
        ts.push_back(t);
    };
    add("token_embd.weight", 1, {kHidden, kVocab});
    for (uint32_t l = 0; l < layers; ++l) {
        const std::string p = "blk." + std::to_string(l) + ".";
        add(p + "attn_norm.weight", 0, {kHidden});
        add(p + "attn_q.weight", 1, {kHidden, kHidden});
        add(p + "attn_k.weight", 1, {kHidden, kKv});
        add(p + "attn_v.weight", 1, {kHidden, kKv});
        add(p + "attn_output.weight", 1, {kHidden, kHidden});
        add(p + "ffn_gate.weight", 1, {kHidden, kFfn});
        add(p + "ffn_up.weight", 1, {kHidden, kFfn});
        add(p + "ffn_down.weight", 1, {kFfn, kHidden});
        add(p + "ffn_norm.weight", 0, {kHidden});
    }
    add("output_norm.weight", 0, {kHidden});
    add("output.weight", 1, {kHidden, kVocab});
    // Each tensor starts on a multiple of 32, the GGUF default when no alignment key is written. A
    // tensor of 100 bytes at offset 0 would put the next one at 131 / 32 * 32 = 128; the sizes
    // above are multiples of 32 already.
    uint64_t off = 0;
    for (Tensor& t : ts) {
        t.offset = off;
        off = (off + t.size + 31) / 32 * 32;
    }

    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    Out o(f);
    // The four bytes "GGUF" when stored little-endian, then the format version.
    o.u32(0x46554747);
    o.u32(3);
    o.u64(ts.size());
    // Must equal the number of keys written below, where the description is the optional
    // nineteenth. With a wrong count a reader would take a key for a tensor entry or the reverse.
    o.u64(pad ? 19 : 18);
    auto u32kv = [&](const std::string& k, uint32_t v) {
        o.key(k, 4);
        o.u32(v);
    };
    o.key("general.architecture", 8);
    o.str("llama");
    o.key("general.name", 8);
    o.str("bench-tinyllama");
    if (pad) {
        o.key("general.description", 8);
        o.str(std::string(pad, 'd'));
    }
    u32kv("general.file_type", 1);
    u32kv("llama.block_count", layers);
    u32kv("llama.embedding_length", kHidden);
    u32kv("llama.feed_forward_length", kFfn);
    u32kv("llama.attention.head_count", 32);
    u32kv("llama.attention.head_count_kv", 4);
    u32kv("llama.context_length", 2048);
    o.key("llama.rope.freq_base", 6);
    o.f32(10000.0f);
    o.key("tokenizer.ggml.model", 8);
    o.str("llama");
    // An array value is the element type, a 64-bit count and then the bare elements. The tokens,
    // scores and token types are parallel arrays indexed by token id, so all three need kVocab
    // entries.
    o.key("tokenizer.ggml.tokens", 9);
    o.u32(8);
    o.u64(kVocab);
    // Ids 0 to 2 are special tokens and 3 to 258 the 256 single bytes (3 is <0x00>, 258 is
    // <0xFF>). The rest are distinct words behind U+2581, the SentencePiece space mark, so id 259
    // ends in w259.
    for (uint64_t i = 0; i < kVocab; ++i) {
        char s[32];
        if (i < 3)
            std::snprintf(s, sizeof s, "%s", i == 0 ? "<unk>" : i == 1 ? "<s>" : "</s>");
        else if (i < 259)
            std::snprintf(s, sizeof s, "<0x%02X>", unsigned(i - 3));
        else
            std::snprintf(s, sizeof s, "\xe2\x96\x81w%llu", (unsigned long long)i);
        o.str(s);
    }
    o.key("tokenizer.ggml.scores", 9);
    o.u32(6);
    o.u64(kVocab);
    for (uint64_t i = 0; i < kVocab; ++i) o.f32(-float(i));
    o.key("tokenizer.ggml.token_type", 9);
    o.u32(5);
    o.u64(kVocab);
    // The ranges have to match those of the token strings above: the first three, the 256 byte
    // tokens, then the ordinary words.
    for (uint64_t i = 0; i < kVocab; ++i) o.u32(i < 3 ? 3 : i < 259 ? 6 : 1);
    u32kv("tokenizer.ggml.bos_token_id", 1);
    u32kv("tokenizer.ggml.eos_token_id", 2);
    u32kv("tokenizer.ggml.unknown_token_id", 0);
    o.key("tokenizer.ggml.add_bos_token", 7);
    o.put("\1", 1);
    // The directory follows the order of ts, as the data loop below does, so the offsets rise with
    // the file position.
    for (const Tensor& t : ts) {
        o.str(t.name);
        o.u32(uint32_t(t.dims.size()));
        for (uint64_t d : t.dims) o.u64(d);
        o.u32(t.type);
        o.u64(t.offset);
    }
    // Pads the header so that the data section begins on a multiple of 32: at position 100 it adds
    // 28 zeros, at 128 none. ftell also counts the bytes still in the stream's buffer.
    static const uint8_t zeros[32] = {};
    o.put(zeros, size_t((32 - std::ftell(f) % 32) % 32));

    // One 64 MiB block is written over and over, so the file may be far larger than the memory
    // used. Each byte is bits 24 to 31 of a product with the index, which gives varied data
    // instead of a constant fill.
    std::vector<uint8_t> buf(64u << 20);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t((i * 2654435761u) >> 24);
    uint64_t at = 0;
    for (const Tensor& t : ts) {
        // Fills the gap left by rounding up the offset. It is at most 31 bytes, so the 32 zeros
        // suffice.
        o.put(zeros, size_t(t.offset - at));
        for (uint64_t left = t.size; left > 0;) {
            const size_t n = size_t(std::min<uint64_t>(left, buf.size()));
            buf[0] = uint8_t(t.offset);  // not all tensors alike
            o.put(buf.data(), n);
            left -= n;
        }
        at = t.offset + t.size;
    }
    // fclose writes out what is still buffered and can fail after every fwrite has succeeded, so
    // both results count. It runs before ok is looked at, which closes the file in either case.
    const bool ok = o.ok();
    if (std::fclose(f) != 0 || !ok) return 0;
    return convbench::fs::file_size(path);
}

// Runs a program and waits for it; only a normal exit with status 0 is success, so death by a
// signal is a failure. argv points into the strings of args, which must therefore outlive the
// spawn. A name without a slash is looked up in PATH.
bool runProgram(const std::vector<std::string>& args, double* maxRssMib = nullptr) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Drops the child's standard output, which would mix with the result lines; its error messages
    // still show.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    struct rusage ru;
    // wait4 gives the usage of this one child, where getrusage for children would give the largest
    // of all those waited for, cp included. Linux counts ru_maxrss in KiB.
    if (wait4(pid, &status, 0, &ru) != pid) return false;
    if (maxRssMib) *maxRssMib = double(ru.ru_maxrss) / 1024.0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    uint32_t layers = 22;
    size_t pad = 0;
    std::string dir, plugin = QEL_PLUGIN_DIR "/libqel_importer_gguf.so", qel;
    // Every option takes a value, so arguments are read in pairs; a last option without its value
    // is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--layers")) layers = uint32_t(std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--pad")) pad = size_t(std::atol(argv[i + 1]));
        if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
        if (!std::strcmp(argv[i], "--plugin")) plugin = argv[i + 1];
        if (!std::strcmp(argv[i], "--qel")) qel = argv[i + 1];
    }
    const bool scratch = dir.empty();
    if (scratch) {
        const char* tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel-gguf-bench-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the writable buffer of t, which
        // then holds the real path.
        if (!mkdtemp(t.data())) return 1;
        dir = t;
    }
    const std::string src = dir + "/model.gguf", copy = dir + "/copy.gguf",
                      out = dir + "/model.qel";
    const uint64_t total = writeGguf(src, layers, pad);
    if (!total) {
        std::fprintf(stderr, "cannot write %s\n", src.c_str());
        return 1;
    }
    std::printf("GGUF file: %u layers, %.1f MiB, description of %zu bytes\n", layers, mib(total),
                pad);

    // Stays null with --qel, where the convert step returns before it would use it.
    const QELImporterDescriptor* imp = nullptr;
    if (qel.empty()) {
        // The handle is never closed, as the import function called through imp lives in this
        // library.
        void* lib = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            std::fprintf(stderr, "%s\n", dlerror());
            return 1;
        }
        auto importers = reinterpret_cast<const QELImporterDescriptor* (*)(uint32_t*)>(
            dlsym(lib, "qel_plugin_importers"));
        imp = importers ? importers(nullptr) : nullptr;
        if (!imp) return 1;
    }

    double heapPeak = 0, rssPeak = 0;
    // Set inside the convert step, because runPairs deletes the container after each run.
    uint64_t outBytes = 0;
    convbench::Step cp{[&] { return runProgram({"cp", src, copy}); }, {copy}};
    convbench::Step convert{[&] {
                                if (!qel.empty()) {
                                    double rss = 0;
                                    const bool ok = runProgram({qel, "convert", src, out}, &rss);
                                    rssPeak = std::max(rssPeak, rss);
                                    outBytes = convbench::fs::file_size(out);
                                    return ok;
                                }
                                char err[512] = {};
                                uint64_t tensors = 0;
                                QELImportContext ctx;
                                // Clears every field that is not set below, so that none holds a
                                // stray value.
                                std::memset(&ctx, 0, sizeof ctx);
                                ctx.struct_size = sizeof ctx;
                                ctx.dst_path = out.c_str();
                                ctx.error = err;
                                ctx.error_size = sizeof err;
                                ctx.out_tensors = &tensors;
                                ctx.out_bytes = &outBytes;
                                // The peak is pulled down to the heap in use just before the
                                // import, so the difference is what the import added: with 10 MiB
                                // in use and a peak of 14 MiB it reports 4 MiB. Allocating between
                                // these lines and the call would blur that.
                                const int64_t base = convbench::gHeap.load();
                                convbench::gPeak.store(base);
                                convbench::resetPeakRss();
                                const int rc = imp->import(src.c_str(), &ctx);
                                // Keeps the largest figure of all the rounds, unlike the times,
                                // which are reported as medians.
                                heapPeak = std::max(heapPeak,
                                                    mib(uint64_t(convbench::gPeak.load() - base)));
                                rssPeak = std::max(rssPeak, convbench::peakRssMib());
                                if (rc != QEL_OK)
                                    std::fprintf(stderr, "import failed (%d): %s\n", rc, err);
                                return rc == QEL_OK;
                            },
                            {out}};
    if (!convbench::runPairs(cp, convert, total, rounds)) {
        std::fprintf(stderr, "a step failed\n");
        return 1;
    }
    std::printf("container %.1f MiB; %s: peak resident set %.1f MiB", mib(outBytes),
                qel.empty() ? "in-process import" : "qel convert", rssPeak);
    if (qel.empty()) std::printf(", heap peak %.2f MiB", heapPeak);
    std::printf("\n");
    // A directory given with --dir stays, with model.gguf in it.
    if (scratch) convbench::fs::remove_all(dir);
    return 0;
}
