// libFuzzer target for the PyTorch checkpoint reader, its weight source and the weight
// conversion.
//
// The first input byte picks the form of the file: odd, the rest of the input is the whole
// file; even, the rest is the pickle of an archive laid out as torch.save lays it out
// (archive/data.pkl, with storages archive/data/0 of 64 bytes and archive/data/1 of 6 bytes).
// A refusal must be one of the reader's messages and leave the reader closed; an accepted
// checkpoint must describe only bytes inside its storage entries, and every tensor or slice
// the conversion hands to a container writer must lie inside the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qor/container/qel2_writer.h"
#include "qor/import/pytorch.h"
#include "qor/import/weight_convert.h"

namespace {

std::string scratch;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "pytorch_fuzz: invariant broken: %s\n", what);
        std::abort();
    }
}

void put(std::vector<uint8_t>& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(i < 8 ? uint8_t(v >> (8 * i)) : 0);
}

// A stored zip archive of the entries, in order.
std::vector<uint8_t> archive(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& e) {
    std::vector<uint8_t> b;
    std::vector<uint64_t> local;
    for (const auto& [name, data] : e) {
        local.push_back(b.size());
        put(b, 0x04034b50, 4);
        put(b, 0, 10);
        put(b, 0, 4);
        put(b, data.size(), 4);
        put(b, data.size(), 4);
        put(b, name.size(), 2);
        put(b, 0, 2);
        b.insert(b.end(), name.begin(), name.end());
        b.insert(b.end(), data.begin(), data.end());
    }
    const uint64_t cd = b.size();
    for (size_t i = 0; i < e.size(); ++i) {
        put(b, 0x02014b50, 4);
        put(b, 0, 12);
        put(b, 0, 4);
        put(b, e[i].second.size(), 4);
        put(b, e[i].second.size(), 4);
        put(b, e[i].first.size(), 2);
        put(b, 0, 12);
        put(b, local[i], 4);
        b.insert(b.end(), e[i].first.begin(), e[i].first.end());
    }
    const uint64_t cdSize = b.size() - cd;
    put(b, 0x06054b50, 4);
    put(b, 0, 4);
    put(b, e.size(), 2);
    put(b, e.size(), 2);
    put(b, cdSize, 4);
    put(b, cd, 4);
    put(b, 0, 2);
    return b;
}

bool writeScratch(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file;
    if (data[0] & 1) {
        file.assign(data + 1, data + size);
    } else {
        file = archive({{"archive/data.pkl", std::vector<uint8_t>(data + 1, data + size)},
                        {"archive/data/0", std::vector<uint8_t>(64, 0x3C)},
                        {"archive/data/1", std::vector<uint8_t>(6, 0x3C)}});
    }
    FILE* f = std::fopen(scratch.c_str(), "wb");
    if (!f) return false;
    const bool ok = file.empty() || std::fwrite(file.data(), 1, file.size(), f) == file.size();
    return std::fclose(f) == 0 && ok;
}

void removeScratch() {
    if (!scratch.empty()) std::remove(scratch.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel-pt-fuzz-XXXXXX";
    const int fd = mkstemp(tmpl.data());
    check(fd >= 0, "scratch file");
    close(fd);
    scratch = tmpl;
    std::atexit(removeScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || !writeScratch(data, size)) return 0;

    qor::PtSource source;
    const qor::Status s = source.open(scratch.c_str());
    const qor::PyTorchImporter& r = source.reader();
    if (!s.ok()) {
        check(std::strncmp(s.message(), "torch: ", 7) == 0, "reader message prefix");
        check(!r.isOpen() && source.count() == 0 && r.entries().empty(), "refused file closed");
        return 0;
    }

    for (size_t i = 0; i < source.count(); ++i) {
        const qor::PtTensorInfo& t = r.tensors()[i];
        const qor::PtZipEntry& e = r.entries()[t.storageEntry];
        check(t.offset <= e.compressedSize && t.size <= e.compressedSize - t.offset,
              "tensor inside its storage");
        check(i == 0 || r.tensors()[i - 1].name.compare(t.name) <= 0, "table sorted");
        check(r.findTensor(t.name) != nullptr, "lookup finds the name");
        qor::WeightTensor w;
        check(source.tensorAt(i, w) && w.size == t.size && w.ndim == t.ndim, "tensor delivered");
    }

    qor::QEL2Writer writer;
    qor::WeightStats stats;
    const qor::Status c = qor::convertWeights(source, "generic", writer, &stats);
    check(c.ok() || std::strncmp(c.message(), "convert: ", 9) == 0 ||
              std::strncmp(c.message(), "QEL2: ", 6) == 0,
          "conversion message prefix");
    uint64_t bytes = 0;
    for (const qor::QEL2Writer::TensorMeta& t : writer.tensors()) {
        check(t.size > 0 && t.ndim >= 1 && t.ndim <= 4, "writer got a storable tensor");
        bytes += t.size;
    }
    check(stats.tensors == writer.tensors().size() && stats.bytes == bytes, "counters");
    return 0;
}
