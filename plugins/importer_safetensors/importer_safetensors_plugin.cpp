// The safetensors importer plug-in: one safetensors file, or a numbered set of shards
// (<stem>-<i>-of-<n>.safetensors), into one model container.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../importer_common/import_result.h"
#include "qel/plugin_api.h"
#include "qor/base/file_io.h"
#include "qor/base/text.h"
#include "qor/container/qel2_writer.h"
#include "qor/import/shard_set.h"
#include "qor/import/weight_convert.h"
#include "qor/import/weight_source.h"

namespace {

// One string serves as the importer's id, its extensions entry, the format that probe and inspect
// report, and the label given to the guard. Results keep the pointer itself, so it must have
// static lifetime.
constexpr const char* kId = "safetensors";
constexpr const char* kArch = "generic";
// Inclusive limit: a header length of 2147483648 still passes the probe, one byte more does not.
constexpr uint64_t kMaxProbeHeader = 0x80000000ull;

int impProbe(const char* path, QELProbeResult* result);
int impInspect(const char* path, QELImportInfo* info);
int impImport(const char* src, QELImportContext* ctx);

// The entry points as the interface reaches them: nothing is thrown across it.
int guardedProbe(const char* path, QELProbeResult* result) {
    // Probe and inspect have no error buffer, hence the null and 0; import passes the one from its
    // context.
    return qor::guardEntry(nullptr, 0, kId, [&] { return impProbe(path, result); });
}
int guardedInspect(const char* path, QELImportInfo* info) {
    return qor::guardEntry(nullptr, 0, kId, [&] { return impInspect(path, info); });
}
int guardedImport(const char* src, QELImportContext* ctx) {
    return qor::guardEntry(qor::importErrorBuffer(ctx), qor::importErrorSize(ctx), kId,
                           [&] { return impImport(src, ctx); });
}

const QELPluginDescriptor kDescriptor = {
    1,                                           // abi_version
    1,                                           // plugin_version
    "importer_safetensors",                      // name
    "Real Safetensors importer plugin (S22-6)",  // description
    nullptr,                                     // commands
    0,                                           // command_count
};

// Filled by position, so the order must follow the structure's fields. The table takes the guarded
// wrappers, since a bare imp function here could throw into the host.
const QELImporterDescriptor kImporter = {
    1,                                                 // abi_version
    kId,                                               // id
    "Safetensors importer (single file + HF shards)",  // name
    1,                                                 // capabilities
    kId,                                               // extensions
    guardedProbe,
    guardedInspect,
    guardedImport,
};

// Stops the build if a changed field or pointer size alters the layout.
static_assert(sizeof(QELImporterDescriptor) == 64, "importer descriptor layout");

int impProbe(const char* path, QELProbeResult* result) {
    if (!path || !result) return QEL_INVALID_ARGUMENT;
    // Cleared first, so each early QEL_OK below means "not this format" with confidence 0, not an
    // error.
    std::memset(result, 0, sizeof *result);
    if (!qor::endsWithNoCase(path, ".safetensors")) return QEL_OK;
    FILE* f = qor::openRegularFile(path);
    if (!f) return QEL_OK;
    // Eight bytes of header length plus the first byte of the JSON, which must be an opening
    // brace.
    unsigned char head[9];
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (got < sizeof head || head[8] != '{') return QEL_OK;
    uint64_t len = 0;
    // Bytes 10 02 00 00 00 00 00 00 give 0x210, so the reason reads "safetensors header (528 B
    // JSON)".
    std::memcpy(&len, head, 8);  // little-endian host
    if (len < 1 || len > kMaxProbeHeader) return QEL_OK;
    // The result only borrows this text: it lasts until the next successful probe on the same
    // thread overwrites it.
    thread_local std::string reasonStore;
    reasonStore = "safetensors header (" + std::to_string(len) + " B JSON)";
    result->confidence = 100;
    result->format = kId;
    result->architecture = kArch;
    result->reason = reasonStore.c_str();
    return QEL_OK;
}

// Opens the path as given, without the shard-name check that convert makes. The architecture and
// count point into per-thread strings, which the next inspect on that thread replaces.
int impInspect(const char* path, QELImportInfo* info) {
    if (!path || !info) return QEL_INVALID_ARGUMENT;
    std::memset(info, 0, sizeof *info);
    thread_local std::string archStore;
    thread_local std::string countStore;
    info->format = kId;
    archStore = kArch;
    qor::Status s;
    {
        qor::StSource source;
        s = source.open(path);
        // The count is copied to text before the source goes out of scope; a failed open still
        // fills the fields, with "0", and its code is returned last.
        countStore = s.ok() ? std::to_string(source.count()) : "0";
    }
    info->architecture = archStore.c_str();
    info->tensor_count = countStore.c_str();
    return qor::importStatusCode(s.code());
}

// The destination is passed on only in the last call, so a failed shard lookup or metadata write
// returns before it is used.
qor::Status convertShardSet(const std::string& dir, const qor::ShardName& name,
                            const std::string& dst, qor::WeightStats& stats) {
    std::vector<std::string> paths;
    qor::Status s = qor::findShardSet(dir, name, paths);
    if (!s.ok()) return s;
    qor::QEL2Writer writer;
    writer.setModelInfo(0, 0, 0, 0);
    s = writer.addMetaStr("general.architecture", kArch);
    if (!s.ok()) return s;
    return qor::convertWeightFiles(paths, qor::openStSource, kArch, writer, &stats, dst);
}

// The file name alone decides: model-00001-of-00002.safetensors takes the shard path,
// model.safetensors the single-file one.
qor::Status convert(const char* src, const char* dst, qor::WeightStats& stats) {
    std::string dir, base;
    qor::splitPath(src, dir, base);
    qor::ShardName name;
    if (qor::parseShardName(base, name)) return convertShardSet(dir, name, dst, stats);
    return qor::convertSafetensorsFile(src, dst, &stats);
}

int impImport(const char* src, QELImportContext* ctx) {
    // The size is tested before this function reads any later field of the context.
    if (!src || !ctx || ctx->struct_size < 48) return QEL_INVALID_ARGUMENT;
    if (!ctx->dst_path) {
        qor::putText(ctx->error, ctx->error_size, "safetensors: dst_path is required");
        return QEL_INVALID_ARGUMENT;
    }
    qor::WeightStats stats;
    const qor::Status s = convert(src, ctx->dst_path, stats);
    if (!s.ok()) return qor::reportImportFailure(ctx, s, "safetensors convert failed");
    return qor::reportImportSuccess(ctx, stats.tensors);
}

}  // namespace

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    return &kDescriptor;
}

extern "C" QEL_EXPORT const QELImporterDescriptor* qel_plugin_importers(uint32_t* count) {
    // The count is optional; the single descriptor serves as an array of one.
    if (count) *count = 1;
    return &kImporter;
}
