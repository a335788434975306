// libFuzzer target for the safetensors reader, its weight source and the weight conversion.
//
// The first input byte picks the form of the file: odd, the rest of the input is the whole
// file; even, the rest up to its first zero byte is the header text (its length is put in
// front) and what follows the zero byte is the data section. The file is written to a scratch
// path and opened as any file would be. A refusal must be one of the reader's messages and
// leave the source empty; an accepted file must describe only bytes inside its data section,
// and every tensor or slice the conversion hands to a container writer must lie there too.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qor/container/qel2_writer.h"
#include "qor/import/safetensors.h"
#include "qor/import/weight_convert.h"
#include "qor/import/weight_source.h"

namespace {

std::string scratch;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "safetensors_fuzz: invariant broken: %s\n", what);
        std::abort();
    }
}

bool startsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

void removeScratch() {
    if (!scratch.empty()) std::remove(scratch.c_str());
}

bool writeScratch(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(scratch.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    if (data[0] & 1) {
        ok = size == 1 || std::fwrite(data + 1, 1, size - 1, f) == size - 1;
    } else {
        const uint8_t* body = data + 1;
        const size_t left = size - 1;
        const void* zero = std::memchr(body, 0, left);
        const size_t headerLen = zero ? size_t(static_cast<const uint8_t*>(zero) - body) : left;
        const uint64_t n = headerLen;
        ok = std::fwrite(&n, 1, 8, f) == 8 &&
             (headerLen == 0 || std::fwrite(body, 1, headerLen, f) == headerLen);
        if (ok && zero && left > headerLen + 1) {
            const size_t rest = left - headerLen - 1;
            ok = std::fwrite(body + headerLen + 1, 1, rest, f) == rest;
        }
    }
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel-st-fuzz-XXXXXX";
    const int fd = mkstemp(tmpl.data());
    check(fd >= 0, "scratch file");
    close(fd);
    scratch = tmpl;
    std::atexit(removeScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || !writeScratch(data, size)) return 0;

    qor::StSource source;
    const qor::Status s = source.open(scratch.c_str());
    if (!s.ok()) {
        check(startsWith(s.message(), "safetensors: "), "reader message prefix");
        check(source.count() == 0 && source.nameAt(0) == nullptr, "refused file leaves no table");
        check(!source.reader()->valid() && source.reader()->data() == nullptr,
              "refused file is unmapped");
        return 0;
    }

    const qor::SafetensorsImporter& r = *source.reader();
    const uint8_t* begin = r.data();
    const uint8_t* end = begin + r.dataSize();
    for (size_t i = 0; i < source.count(); ++i) {
        qor::WeightTensor t;
        check(source.tensorAt(i, t), "accepted tensor is delivered");
        const uint8_t* p = static_cast<const uint8_t*>(t.data);
        check(p >= begin && p <= end && t.size <= uint64_t(end - p), "tensor inside the data");
        check(i == 0 || r.tensors()[i - 1].name.compare(t.name) <= 0, "table sorted");
        const qor::StTensorInfo* found = r.findTensor(t.name);
        check(found && found->name == t.name, "lookup finds the name");
    }

    qor::QEL2Writer writer;
    qor::WeightStats stats;
    const qor::Status c = qor::convertWeights(source, "generic", writer, &stats);
    check(c.ok() || startsWith(c.message(), "convert: ") || startsWith(c.message(), "QEL2: "),
          "conversion message prefix");
    uint64_t bytes = 0;
    for (const qor::QEL2Writer::TensorMeta& t : writer.tensors()) {
        const uint8_t* p = static_cast<const uint8_t*>(t.borrowed);
        check(p >= begin && p <= end && t.size <= uint64_t(end - p), "slice inside the data");
        check(t.size > 0 && t.ndim >= 1 && t.ndim <= 4, "writer got a storable tensor");
        bytes += t.size;
    }
    check(stats.tensors == writer.tensors().size() && stats.bytes == bytes, "counters");
    return 0;
}
