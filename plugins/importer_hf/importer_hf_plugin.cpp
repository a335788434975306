// The Hugging Face importer plug-in: a model directory ("config.json", the tokenizer files and
// the weights as safetensors files, a safetensors shard set, a pytorch_model.bin or a set of
// PyTorch checkpoint shards) into one model container that a runtime can open.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../importer_common/import_result.h"
#include "qel/plugin_api.h"
#include "qor/base/text.h"
#include "qor/container/qel2_writer.h"
#include "qor/import/hf_importer.h"
#include "qor/import/pytorch.h"
#include "qor/import/shard_set.h"
#include "qor/import/weight_convert.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "hf";

// Declared ahead because the guarded versions, and the table that points to them, come before the
// definitions.
int impProbe(const char* path, QELProbeResult* result);
int impInspect(const char* path, QELImportInfo* info);
int impImport(const char* src, QELImportContext* ctx);

// The entry points as the interface reaches them: nothing is thrown across it.
int guardedProbe(const char* path, QELProbeResult* result) {
    // Probe and inspect have no error buffer to write to, so an exception shows only as QEL_ERROR
    // and its message is dropped.
    return qor::guardEntry(nullptr, 0, kId, [&] { return impProbe(path, result); });
}
int guardedInspect(const char* path, QELImportInfo* info) {
    return qor::guardEntry(nullptr, 0, kId, [&] { return impInspect(path, info); });
}
int guardedImport(const char* src, QELImportContext* ctx) {
    // The two helpers give null and 0 for a null or too small context, so the guard can be set up
    // before impImport has checked ctx.
    return qor::guardEntry(qor::importErrorBuffer(ctx), qor::importErrorSize(ctx), kId,
                           [&] { return impImport(src, ctx); });
}

const QELPluginDescriptor kDescriptor = {
    1,                                           // abi_version
    1,                                           // plugin_version
    "importer_hf",                               // name
    "Real HuggingFace importer plugin (S22-7)",  // description
    nullptr,                                     // commands
    0,                                           // command_count
};

// The table must hold the guarded functions, not the imp ones, or an exception could leave the
// plug-in.
const QELImporterDescriptor kImporter = {
    1,                                                               // abi_version
    kId,                                                             // id
    "HuggingFace directory importer (config + tokenizer + shards)",  // name
    3,                                                               // capabilities
    "hf",                                                            // extensions
    guardedProbe,
    guardedInspect,
    guardedImport,
};

// Eight members of eight bytes each, with the integers padded, make 64 on a 64-bit platform. A
// changed member in the interface header stops the build here instead of shifting the function
// pointers.
static_assert(sizeof(QELImporterDescriptor) == 64, "importer descriptor layout");

// stat follows symbolic links, so a link to a regular file or a directory counts as what it points
// to. A path that cannot be queried is of no kind.
bool isKind(const std::string& path, mode_t kind) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

int impProbe(const char* path, QELProbeResult* result) {
    if (!path || !result) return QEL_INVALID_ARGUMENT;
    std::memset(result, 0, sizeof *result);
    // From here on, "not ours" is QEL_OK with confidence 0, as the structure has just been zeroed.
    if (!isKind(path, S_IFDIR)) return QEL_OK;
    std::string dir = path;
    // One trailing slash is dropped before the name is added: "models/x/" leads to
    // "models/x/config.json". The root "/" becomes empty and still gives "/config.json".
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    if (!isKind(dir + "/config.json", S_IFREG)) return QEL_OK;
    result->confidence = 100;
    result->format = kId;
    result->architecture = "";
    result->reason = "directory with config.json";
    return QEL_OK;
}

int impInspect(const char* path, QELImportInfo* info) {
    if (!path || !info) return QEL_INVALID_ARGUMENT;
    std::memset(info, 0, sizeof *info);
    // The structure receives pointers into these strings, so they must outlive the call. The next
    // inspect on the same thread overwrites them.
    thread_local std::string archStore;
    thread_local std::string countStore;
    info->format = kId;
    qor::Status s;
    {
        // The reader lives only in this block; the architecture is copied out of it before it
        // goes.
        qor::HfImporter reader;
        s = reader.open(path);
        archStore = s.ok() ? reader.config().architecture : "invalid";
        // On success the count is left as empty text, as no tensors are counted here. On failure
        // the fields read "invalid" and "0", and the return value carries the reason.
        countStore = s.ok() ? "" : "0";
    }
    info->architecture = archStore.c_str();
    info->tensor_count = countStore.c_str();
    return qor::importStatusCode(s.code());
}

// The weight files of a directory, in conversion order, and how to open them.
struct Weights {
    // The two members belong together: one opener serves all the paths, so a conversion never
    // mixes safetensors files with checkpoints.
    std::vector<std::string> paths;
    qor::OpenWeightSource open = nullptr;
};

// A shard set among the names: the one of `preferredStem` when there is one, else the first
// in byte order; its files, each index exactly once.
qor::Status findSet(const std::string& dir, const std::vector<std::string>& names,
                    const qor::ShardKind& kind, const char* preferredStem,
                    std::vector<std::string>& paths, bool& found) {
    found = false;
    qor::ShardName pick;
    for (const std::string& n : names) {
        qor::ShardName s;
        if (!qor::parseShardName(n, s, kind)) continue;
        // The first set found is kept until one with the preferred stem turns up, and that one is
        // not replaced again. With the stems "adapter", "model" and "other" and "model" preferred,
        // the pick goes from "adapter" to "model" and stays there.
        if (!found || (s.stem == preferredStem && pick.stem != preferredStem)) pick = s;
        found = true;
    }
    // Three outcomes: success with found false means there is no set and the caller may look
    // further; success with found true means paths is filled; an error means a set was named but
    // could not be gathered.
    return found ? qor::findShardSet(dir, pick, paths) : qor::Status::success();
}

// Safetensors files win over PyTorch checkpoints. Among safetensors files a shard set (its
// index file is not needed) wins, then model.safetensors alone, then every file; among
// checkpoints pytorch_model.bin wins over a set of checkpoint shards.
qor::Status findWeights(const std::string& dir, Weights& w) {
    std::vector<std::string> st, bin;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return qor::Status(qor::StatusCode::IOError, "convert: cannot open directory");
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return qor::Status(qor::StatusCode::IOError, "convert: cannot open directory");
        // An error code of its own for each entry: one that cannot be queried is skipped and does
        // not end the listing.
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        const std::string name = it->path().filename().string();
        if (name.size() >= 12 && name.compare(name.size() - 12, 12, ".safetensors") == 0)
            st.push_back(name);
        else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0)
            bin.push_back(name);
    }
    // Directories are listed in no fixed order. Sorting makes the choice and the conversion order
    // repeatable, and the binary searches below depend on it.
    std::sort(st.begin(), st.end());
    std::sort(bin.begin(), bin.end());
    const std::string base = dir + "/";
    bool found = false;
    if (!st.empty()) {
        w.open = qor::openStSource;
        qor::Status s = findSet(dir, st, qor::kSafetensorsShards, "model", w.paths, found);
        // An error ends the search as well. A broken shard set is reported, not passed over in
        // favour of some other file in the directory.
        if (!s.ok() || found) return s;
        if (std::binary_search(st.begin(), st.end(), std::string("model.safetensors"))) {
            w.paths = {base + "model.safetensors"};
        } else {
            // No set and no model.safetensors: every safetensors file is taken, in byte order of
            // the names.
            for (const std::string& n : st) w.paths.push_back(base + n);
        }
        return qor::Status::success();
    }
    // Reached only when there is no safetensors file at all.
    w.open = qor::openPtSource;
    if (std::binary_search(bin.begin(), bin.end(), std::string("pytorch_model.bin"))) {
        w.paths = {base + "pytorch_model.bin"};
        return qor::Status::success();
    }
    // Unlike safetensors files, other .bin files are not taken as weights. A directory whose only
    // candidate is "training_args.bin" contains no set and ends in the InvalidFormat error below.
    qor::Status s = findSet(dir, bin, qor::kTorchShards, "pytorch_model", w.paths, found);
    if (!s.ok() || found) return s;
    return qor::Status(qor::StatusCode::InvalidFormat,
                       "convert: HF directory has no safetensors or pytorch_model.bin");
}

qor::Status convertHfDir(const std::string& dir, const std::string& dst, qor::WeightStats* stats) {
    qor::HfImporter reader;
    qor::Status s = reader.open(dir);
    if (!s.ok()) return s;
    // A container without a tokenizer is one no runtime can open.
    if (!reader.tokenizerStatus().ok()) return reader.tokenizerStatus();
    if (!reader.tokenizerWarning().empty())
        std::fprintf(stderr, "qel: warning: tokenizer.json: left out: %s\n",
                     qor::printable(reader.tokenizerWarning()).c_str());
    // The weights are looked for only after the configuration and the tokenizer have passed, so a
    // directory that fails there is refused before any conversion work.
    Weights weights;
    s = findWeights(dir, weights);
    if (!s.ok()) return s;

    const qor::HfConfig& c = reader.config();
    qor::QEL2Writer writer;
    writer.setModelInfo(c.architecture == "gemma4" ? 1 : 0, c.hiddenSize, uint32_t(c.numLayers),
                        uint32_t(c.vocabSize));
    // The metadata, tokenizer and chat template go into the writer before the conversion, which is
    // given both the writer and the destination path.
    s = reader.applyMeta(writer);
    if (!s.ok()) return s;
    writer.setTokenizer(reader.tokenizer());
    writer.setChatTemplate(reader.tokenizer().chatTemplate);

    qor::WeightStats local;
    // The check compares the configuration with the tensors the writer holds. It captures reader
    // by reference, so reader must stay alive until this call returns.
    s = qor::convertWeightFiles(
        weights.paths, weights.open, c.architecture, writer, &local, dst,
        [&](const qor::QEL2Writer& w) { return reader.checkAgainstTensors(w); });
    if (!s.ok()) return s;
    // The caller's statistics are written only on full success; after an error they are as they
    // were.
    if (stats) *stats = local;
    return qor::Status::success();
}

int impImport(const char* src, QELImportContext* ctx) {
    // The size is tested before dst_path or the error buffer is touched, as a smaller context may
    // not have those fields. That is why this return leaves no message, while the next one does.
    if (!src || !ctx || ctx->struct_size < 48) return QEL_INVALID_ARGUMENT;
    if (!ctx->dst_path) {
        qor::putText(ctx->error, ctx->error_size, "hf: dst_path is required");
        return QEL_INVALID_ARGUMENT;
    }
    qor::WeightStats stats;
    const qor::Status s = convertHfDir(src, ctx->dst_path, &stats);
    if (!s.ok()) return qor::reportImportFailure(ctx, s, "hf convert failed");
    return qor::reportImportSuccess(ctx, stats.tensors);
}

}  // namespace

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    return &kDescriptor;
}

extern "C" QEL_EXPORT const QELImporterDescriptor* qel_plugin_importers(uint32_t* count) {
    if (count) *count = 1;
    return &kImporter;
}
