// The GGUF importer: recognises GGUF files by name and magic, describes them (architecture and
// tensor count) and converts them into model containers. Also exports the low-bit decoders.
#include <cstdio>
#include <cstring>
#include <string>

#include "../common/caller_text.h"
#include "qel/plugin_api.h"
#include "qor/base/file_io.h"
#include "qor/gguf/gguf.h"
#include "qor/gguf/lowbit.h"

namespace {

// These strings own the text that the result structures point to. The pointers hold until the same
// thread probes or inspects again, so a caller who needs the text for longer copies it.
thread_local std::string reasonStore;
thread_local std::string archStore;
thread_local std::string countStore;

bool hasGgufExtension(const char* path) {
    const size_t n = std::strlen(path);
    // At least five characters are needed, or path[n - 5] would lie before the string. ".gguf"
    // alone passes, with the dot at index 0; "gguf" does not.
    if (n <= 4 || path[n - 5] != '.') return false;
    const char* ext = path + n - 4;
    static const char kExt[] = "gguf";
    for (int i = 0; i < 4; ++i) {
        char c = ext[i];
        // Only ASCII letters are folded, so the result does not depend on the locale: "model.GGUF"
        // matches.
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != kExt[i]) return false;
    }
    return true;
}

// Returns -1 on failure. The position is put back to the start because scan reads the header from
// there, through the same file.
int64_t fileSize(FILE* f) {
#ifdef _WIN32
    if (_fseeki64(f, 0, SEEK_END) != 0) return -1;
    const int64_t n = _ftelli64(f);
    return _fseeki64(f, 0, SEEK_SET) == 0 ? n : -1;
#else
    if (fseeko(f, 0, SEEK_END) != 0) return -1;
    const int64_t n = int64_t(ftello(f));
    return fseeko(f, 0, SEEK_SET) == 0 ? n : -1;
#endif
}

// A file that is not recognised is no error: the result is QEL_OK with the structure zeroed, so
// confidence stays 0. Only null arguments give an error code.
int impProbe(const char* path, QELProbeResult* result) {
    if (!path || !result) return QEL_INVALID_ARGUMENT;
    std::memset(result, 0, sizeof *result);
    if (!hasGgufExtension(path)) return QEL_OK;
    FILE* f = qor::openRegularFile(path);
    if (!f) return QEL_OK;
    uint8_t b[8];
    const bool read = std::fread(b, 1, 8, f) == 8;
    std::fclose(f);
    const uint32_t version =
        uint32_t(b[4]) | (uint32_t(b[5]) << 8) | (uint32_t(b[6]) << 16) | (uint32_t(b[7]) << 24);
    // The version is put together from its low byte up, whatever the byte order of the host: 03 00
    // 00 00 gives 3. Stored the other way round, 00 00 00 03 gives 50331648 and falls outside the
    // range.
    if (!read || std::memcmp(b, "GGUF", 4) != 0 || version < 1 || version > 3) return QEL_OK;
    reasonStore = "GGUF v" + std::to_string(version) + " magic";
    result->confidence = 100;
    result->format = "gguf";
    result->architecture = "";
    result->reason = reasonStore.c_str();
    return QEL_OK;
}

// Reads the header and the metadata far enough to find the architecture.
void scan(FILE* f, uint64_t size, std::string& arch, uint64_t& count) {
    using namespace qor::gguf;
    FileReader r(f, size);
    uint32_t version = 0;
    uint64_t nTensors = 0, nPairs = 0;
    if (!readFileHeader(r, version, nTensors, nPairs)) return;
    // Set before the metadata is read, so that the tensor count survives when a later pair stops
    // the scan.
    count = nTensors;
    std::string key, value;
    for (uint64_t i = 0; i < nPairs; ++i) {
        uint32_t type;
        // Pairs follow one another without an index. Each value must be read through even when it
        // is not wanted, or the next key would be read from the wrong place.
        if (!r.readString(key, kMaxStringLen) || !r.readU32(type)) return;
        if (type == kString) {
            if (!r.readString(value, kMaxStringLen)) return;
            // The first value that is not empty stays; a repeated key does not replace it.
            if (key == "general.architecture" && arch.empty()) arch = value;
        } else if (type == kArray) {
            uint32_t et;
            uint64_t n;
            // The element count comes from the file, so it is held to a limit before it drives the
            // loop.
            if (!r.readU32(et) || !r.readU64(n) || n > kMaxArrayCount) return;
            for (uint64_t k = 0; k < n; ++k)
                if (!readValue(r, et, nullptr, nullptr)) break;
        } else if (type > kF64) {
            // The length of a value of unknown type is unknown too, so the next key cannot be
            // found. What was gathered so far stays.
            return;
        } else if (!readValue(r, type, nullptr, nullptr)) {
            return;
        }
    }
}

// A file that cannot be opened or scanned still gives QEL_OK, with "unknown" as the architecture
// and "0" as the count. The count is passed as text, hence the string behind it.
int impInspect(const char* path, QELImportInfo* info) {
    if (!path || !info) return QEL_INVALID_ARGUMENT;
    std::memset(info, 0, sizeof *info);
    std::string arch;
    uint64_t count = 0;
    if (FILE* f = qor::openRegularFile(path)) {
        const int64_t size = fileSize(f);
        if (size > 0) scan(f, uint64_t(size), arch, count);
        std::fclose(f);
    }
    archStore = arch.empty() ? "unknown" : arch;
    countStore = std::to_string(count);
    info->format = "gguf";
    info->architecture = archStore.c_str();
    info->tensor_count = countStore.c_str();
    return QEL_OK;
}

int impImport(const char* src, QELImportContext* ctx) {
    if (!src || !ctx || !ctx->dst_path || ctx->struct_size < 48) return QEL_INVALID_ARGUMENT;
    qor::QELConverter conv;
    const qor::Status st = conv.convert(src, ctx->dst_path);
    if (!st.ok()) {
        qel_plugin::putText(ctx->error, ctx->error_size, st.message());
        switch (st.code()) {
            case qor::StatusCode::InvalidFormat:
                return QEL_INVALID_ARGUMENT;
            case qor::StatusCode::Unsupported:
                return QEL_UNSUPPORTED;
            case qor::StatusCode::Corrupted:
                return QEL_CORRUPT;
            case qor::StatusCode::IOError:
                return QEL_IO_ERROR;
            default:
                return QEL_ERROR;
        }
    }
    // A warning does not fail the import; it goes to stderr and the call still returns QEL_OK.
    if (!conv.warning.empty()) std::fprintf(stderr, "qel: warning: %s\n", conv.warning.c_str());
    // Both result pointers are optional, and they are written only after a successful conversion.
    if (ctx->out_tensors) *ctx->out_tensors = conv.tensors;
    if (ctx->out_bytes) *ctx->out_bytes = conv.outputBytes;
    return QEL_OK;
}

const QELPluginDescriptor kDescriptor = {
    1, 1, "importer_gguf", "Real GGUF importer plugin (S22-4)", nullptr, 0};

// The entries are positional: probe, inspect and import must stay in the order of the descriptor's
// fields.
const QELImporterDescriptor kImporter = {
    1, "gguf", "GGUF importer (llama.cpp compatible)", 1, "gguf", impProbe, impInspect, impImport};

}  // namespace

extern "C" {

QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    return &kDescriptor;
}

QEL_EXPORT const QELImporterDescriptor* qel_plugin_importers(uint32_t* count) {
    if (count) *count = 1;
    return &kImporter;
}

// This and the exports below only forward to qor::lowbit. C linkage keeps their symbol names
// unmangled, so they can be looked up by plain name.
QEL_EXPORT void qorDequantQ2K(const void* src, float* dst, int64_t n) {
    qor::lowbit::dequantQ2K(src, dst, n);
}
QEL_EXPORT void qorDequantIQ2XXS(const void* src, float* dst, int64_t n) {
    qor::lowbit::dequantIQ2XXS(src, dst, n);
}
QEL_EXPORT void qorDequantIQ2S(const void* src, float* dst, int64_t n) {
    qor::lowbit::dequantIQ2S(src, dst, n);
}
QEL_EXPORT void qorDequantIQ3XXS(const void* src, float* dst, int64_t n) {
    qor::lowbit::dequantIQ3XXS(src, dst, n);
}
QEL_EXPORT void qorDequantIQ3S(const void* src, float* dst, int64_t n) {
    qor::lowbit::dequantIQ3S(src, dst, n);
}

}  // extern "C"
