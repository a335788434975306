// libFuzzer target for the model container reader and the model loader: header, section table,
// metadata, tokenizer section, tensor index and quantisation records.
//
// Input byte 0, bit 0 set: the checksum of the header and table is recomputed before the file
// is opened, so that changed headers and tables get past the checksum; clear: the rest of the
// input is the file as it stands. The file is written to a scratch path and opened as any
// container is: by the reader, then by the loader.
//
// A refusal must be one of the reader's messages (the loader's own when only the tokenizer is
// unreadable) and leave nothing open. An accepted container must hand out only views inside
// its weight data that agree with their type and shape, answer its metadata lookups with the
// first entry of the key and type, and load the same tokenizer through the reader and the
// loader. What the loader accepted must write back through the container writer and load again
// unchanged.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "qor/container/qel2_reader.h"
#include "qor/container/qel2_writer.h"
#include "qor/container/qel_loader.h"

namespace {

using namespace qor::qel2;

std::string scratch, scratch2;

void check(bool ok, const char* what, const std::string& detail = "") {
    qelfuzz::check("qel_read_fuzz", ok, what, detail);
}

bool startsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

void removeScratch() {
    if (!scratch.empty()) std::remove(scratch.c_str());
    if (!scratch2.empty()) std::remove(scratch2.c_str());
}

bool writeScratch(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file(data + 1, data + size);
    if ((data[0] & 1) && file.size() >= sizeof(Header)) {
        uint32_t count;
        std::memcpy(&count, file.data() + 12, 4);
        const uint64_t table = uint64_t(count) * sizeof(SectionEntry);
        if (file.size() >= sizeof(Header) + table) {
            const uint64_t crc =
                crc64Update(crc64(file.data(), offsetof(Header, crc64)), file.data() + 64, table);
            std::memcpy(file.data() + offsetof(Header, crc64), &crc, 8);
        }
    }
    return qelfuzz::writeBytes(scratch, file.data(), file.size());
}

std::string fieldName(const TensorEntry& e) {
    return std::string(e.name, strnlen(e.name, 64));
}

// Reads every byte of a view, so that one reaching past the mapping faults here.
uint8_t touch(const void* p, uint64_t n) {
    const volatile uint8_t* b = static_cast<const volatile uint8_t*>(p);
    uint8_t x = 0;
    for (uint64_t i = 0; i < n; ++i) x ^= b[i];
    return x;
}

bool sameTokenizer(const qor::TokenizerData& a, const qor::TokenizerData& b) {
    return a.tokens == b.tokens &&
           std::equal(a.scores.begin(), a.scores.end(), b.scores.begin(), b.scores.end(),
                      [](float x, float y) { return std::memcmp(&x, &y, 4) == 0; }) &&
           a.tokenTypes == b.tokenTypes && a.merges == b.merges && a.bosId == b.bosId &&
           a.eosId == b.eosId && a.unkId == b.unkId && a.padId == b.padId && a.addBos == b.addBos &&
           a.chatTemplate == b.chatTemplate;
}

bool sameEntry(const qor::QEL2Reader::MetaEntryView& a, const qor::QEL2Reader::MetaEntryView& b) {
    return a.key == b.key && a.type == b.type && a.u32 == b.u32 && a.i32 == b.i32 &&
           std::memcmp(&a.f32, &b.f32, 4) == 0 && a.u64 == b.u64 && a.str == b.str &&
           a.arr == b.arr;
}

// The reader of an accepted container.
void checkReader(const qor::QEL2Reader& r, uint64_t fileSize) {
    check(r.valid() && r.aligned64(), "accepted container is valid and aligned");
    for (uint32_t i = 0; i < r.sectionCount(); ++i) {
        const SectionEntry* s = r.section(SectionType(i + 1));
        if (s)
            check(s->offset % kAlignment == 0 && s->offset <= fileSize &&
                      s->size <= fileSize - s->offset,
                  "section inside the file");
    }
    const uint8_t* w = r.weightBase();
    const uint64_t wsize = r.sectionSize(SectionType::WeightData);
    const TensorEntry* ents = r.tensors();
    check(ents != nullptr || r.tensorCount() == 0, "tensor index present");
    bool sorted = true;
    for (uint32_t i = 0; i < r.tensorCount(); ++i) {
        const TensorView v = r.tensorView(size_t(i));
        const uint8_t* p = static_cast<const uint8_t*>(v.ptr);
        check(p >= w && p <= w + wsize && v.size <= uint64_t(w + wsize - p),
              "view inside the weight data");
        uint64_t want = 0;
        check(qor::tensorBytes(v.dtype, v.shape, v.ndim, &want) && want == v.size,
              "view size agrees with its type and shape");
        check(v.ndim >= 1 && v.ndim <= 4, "view rank");
        touch(v.ptr, v.size);
        if (i > 0 && std::strncmp(ents[i - 1].name, ents[i].name, 64) > 0) sorted = false;
        if (i < r.quantInfoCount()) {
            check(v.quantType == r.quantEntry(i).quantType, "quant record of the same index");
        } else {
            check(v.quantType == 0 && v.blockSize == 0 && v.bytesPerBlock == 0,
                  "no record, no quant fields");
        }
    }
    // Lookups by name find an entry of that name when the index is sorted as it must be.
    for (uint32_t i = 0; i < r.tensorCount(); ++i) {
        const std::string name = fieldName(ents[i]);
        const TensorEntry* e = r.findTensor(name.c_str());
        if (sorted && name.size() < 64)
            check(e && std::strncmp(e->name, ents[i].name, 64) == 0, "lookup finds the name", name);
    }
    check(r.findTensor(nullptr) == nullptr, "null name");

    // Typed lookups give the first entry of the key with that type.
    std::vector<qor::QEL2Reader::MetaEntryView> meta(r.metaCount());
    for (size_t i = 0; i < meta.size(); ++i) check(r.metaAt(i, meta[i]), "metaAt in range");
    qor::QEL2Reader::MetaEntryView past;
    check(!r.metaAt(meta.size(), past), "metaAt past the end");
    for (size_t i = 0; i < meta.size() && i < 64; ++i) {
        const auto& m = meta[i];
        if (m.key.find('\0') != std::string::npos) continue;  // not reachable by a C key
        size_t first = 0;
        while (meta[first].key != m.key || meta[first].type != m.type) ++first;
        const auto& f = meta[first];
        uint32_t u32;
        int32_t i32;
        float f32;
        uint64_t u64;
        std::string str;
        const uint32_t* arr = nullptr;
        uint32_t n = 0;
        switch (m.type) {
            case kMetaU32:
                check(r.getMetaU32(m.key.c_str(), u32) && u32 == f.u32, "u32 lookup");
                break;
            case kMetaI32:
                check(r.getMetaI32(m.key.c_str(), i32) && i32 == f.i32, "i32 lookup");
                break;
            case kMetaF32:
                check(r.getMetaF32(m.key.c_str(), f32) && std::memcmp(&f32, &f.f32, 4) == 0,
                      "f32 lookup");
                break;
            case kMetaU64:
                check(r.getMetaU64(m.key.c_str(), u64) && u64 == f.u64, "u64 lookup");
                break;
            case kMetaStr:
                check(r.getMetaStr(m.key.c_str(), str) && str == f.str, "str lookup");
                break;
            case kMetaU32Array:
                check(r.getMetaU32Array(m.key.c_str(), arr, n) && n == f.arr.size() &&
                          std::equal(f.arr.begin(), f.arr.end(), arr),
                      "array lookup");
                break;
            default:
                check(false, "meta type out of range");
        }
    }
}

// What the loader holds, written again through the writer and loaded back.
void roundTrip(const qor::QELLoader& l) {
    qor::QEL2Writer w;
    const qor::ModelInfo info = l.modelInfo();
    w.setModelInfo(info.modelType, info.hiddenSize, info.layerCount, info.vocabSize);
    for (size_t i = 0; i < l.metaCount(); ++i) {
        qor::QEL2Reader::MetaEntryView m;
        l.metaAt(i, m);
        if (m.key.find('\0') != std::string::npos) return;
        switch (m.type) {
            case kMetaU32:
                w.addMetaU32(m.key.c_str(), m.u32);
                break;
            case kMetaI32:
                w.addMetaI32(m.key.c_str(), m.i32);
                break;
            case kMetaF32:
                w.addMetaF32(m.key.c_str(), m.f32);
                break;
            case kMetaU64:
                w.addMetaU64(m.key.c_str(), m.u64);
                break;
            case kMetaStr:
                w.addMetaStr(m.key.c_str(), m.str);
                break;
            default:
                w.addMetaU32Array(m.key.c_str(), m.arr.data(), m.arr.size());
        }
    }
    w.setTokenizer(l.tokenizer());
    w.setGraphBytes(l.graph(), l.graphSize());
    for (size_t i = 0; i < l.tensorCount(); ++i) {
        const qor::TensorView* v = l.tensorView(i);
        // Empty tensors and names that do not fit the index are the writer's to refuse.
        if (!w.addTensorFromMem(v->data, v->name.c_str(), uint16_t(v->dtype), v->shape, v->ndim,
                                v->size)
                 .ok() ||
            v->name.find('\0') != std::string::npos)
            return;
    }
    if (l.tensorCount() == 0) return;
    const qor::Status ws = w.write(scratch2.c_str());
    check(ws.ok(), "writer refused what the loader accepted", ws.message());

    qor::QELLoader back;
    const qor::Status bs = back.open(scratch2.c_str());
    check(bs.ok(), "written container does not load", bs.message());
    check(sameTokenizer(back.tokenizer(), l.tokenizer()), "tokenizer changed");
    check(back.graphSize() == l.graphSize() &&
              (l.graphSize() == 0 || std::memcmp(back.graph(), l.graph(), l.graphSize()) == 0),
          "graph changed");
    check(back.metaCount() >= l.metaCount(), "metadata lost");
    for (size_t i = 0; i < l.metaCount(); ++i) {
        qor::QEL2Reader::MetaEntryView a, b;
        l.metaAt(i, a);
        back.metaAt(i, b);
        check(sameEntry(a, b), "metadata changed", a.key);
    }
    check(back.tensorCount() == l.tensorCount(), "tensor count changed");
    std::vector<const qor::TensorView*> mine;
    for (size_t i = 0; i < l.tensorCount(); ++i) mine.push_back(l.tensorView(i));
    std::stable_sort(mine.begin(), mine.end(),
                     [](const auto* a, const auto* b) { return a->name < b->name; });
    for (size_t i = 1; i < mine.size(); ++i)
        if (mine[i - 1]->name == mine[i]->name) return;  // which copy comes first is open
    for (size_t i = 0; i < mine.size(); ++i) {
        const qor::TensorView* a = mine[i];
        const qor::TensorView* b = back.tensorView(i);
        check(a->name == b->name && a->dtype == b->dtype && a->ndim == b->ndim &&
                  a->size == b->size && std::equal(a->shape, a->shape + 4, b->shape) &&
                  std::memcmp(a->data, b->data, size_t(a->size)) == 0,
              "tensor changed", a->name);
        check(back.findTensor(b->name) != nullptr, "written tensor is found", b->name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch = qelfuzz::scratchFile("qel-read-fuzz");
    scratch2 = qelfuzz::scratchFile("qel-read-fuzz-back");
    check(!scratch.empty() && !scratch2.empty(), "scratch files");
    std::atexit(removeScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || !writeScratch(data, size)) return 0;
    const uint64_t fileSize = size - 1;

    qor::QEL2Reader r;
    const qor::Status rs = r.open(scratch.c_str());
    if (!rs.ok()) {
        check(startsWith(rs.message(), "QEL2: "), "reader message prefix", rs.message());
        check(rs.code() == qor::StatusCode::InvalidFormat, "reader code");
        check(!r.valid() && r.sectionCount() == 0 && r.tensors() == nullptr && r.metaCount() == 0 &&
                  r.quantInfoCount() == 0 && r.weightBase() == nullptr,
              "refused container leaves the reader closed");
    } else {
        checkReader(r, fileSize);
    }
    qor::TokenizerData tok;
    const bool haveTok = rs.ok() && r.readTokenizer(tok);

    qor::QELLoader l;
    const qor::Status ls = l.open(scratch.c_str());
    if (!rs.ok()) {
        check(!ls.ok() && std::strcmp(ls.message(), rs.message()) == 0,
              "loader passes the reader's refusal on", ls.message());
        check(!l.valid() && l.tensorCount() == 0 && l.findTensor("weight") == nullptr,
              "refused container loads nothing");
        return 0;
    }
    if (!haveTok) {
        check(!ls.ok() && std::strcmp(ls.message(), "QELLoader: no tokenizer section") == 0,
              "an unreadable tokenizer refuses the load", ls.message());
        check(!l.valid() && l.findTensor("weight") == nullptr, "refused load is not valid");
        return 0;
    }
    check(ls.ok(), "loader refused what the reader accepted", ls.message());
    check(sameTokenizer(l.tokenizer(), tok), "loader and reader tokenizers differ");
    check(l.chatTemplate() == tok.chatTemplate, "template from the tokenizer section");
    const qor::ModelInfo& info = l.modelInfo();
    check(info.tensorCount == r.tensorCount() && l.tensorCount() == r.tensorCount() &&
              info.hiddenSize == r.header().hiddenSize,
          "model information");
    const uint64_t graphSize = r.sectionSize(SectionType::Graph);
    check(l.graphSize() == graphSize &&
              (graphSize == 0 ||
               std::memcmp(l.graph(), r.sectionData(SectionType::Graph), graphSize) == 0),
          "graph bytes");
    bool sorted = true;
    for (size_t i = 0; i < l.tensorCount(); ++i) {
        const qor::TensorView* v = l.tensorView(i);
        const TensorView rv = r.tensorView(i);
        // Two mappings of one file: the same bytes at other addresses.
        check(v && v->size == rv.size && std::memcmp(v->data, rv.ptr, size_t(rv.size)) == 0,
              "loader view bytes");
        check(v->ndim == rv.ndim && std::equal(v->shape, v->shape + 4, rv.shape),
              "loader view shape");
        check(uint16_t(v->dtype) == rv.dtype && v->quant.quantType == rv.dtype &&
                  v->quant.blockSize == rv.blockSize && v->quant.bytesPerBlock == rv.bytesPerBlock,
              "loader view type");
        check(v->name.size() <= 64, "loader name length");
        if (i > 0 && l.tensorView(i - 1)->name > v->name) sorted = false;
    }
    check(l.tensorView(l.tensorCount()) == nullptr, "index past the end");
    for (size_t i = 0; sorted && i < l.tensorCount(); ++i) {
        const qor::TensorView* v = l.findTensor(l.tensorView(i)->name);
        check(v && v->name == l.tensorView(i)->name, "loader lookup finds the name");
    }
    roundTrip(l);
    return 0;
}
