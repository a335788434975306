// Writers of checkpoint test files: zip archives of stored entries (optionally with ZIP64
// records), pickles opcode by opcode, and torch-style state dicts; and the driver of the
// Python script that writes real checkpoints with torch.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process.h"

namespace pttest {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint64_t v) {
    for (int i = 0; i < 2; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put32(Bytes& b, uint64_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void set32(Bytes& b, uint64_t at, uint64_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline void set16(Bytes& b, uint64_t at, uint64_t v) {
    for (int i = 0; i < 2; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

struct Entry {
    std::string name;
    Bytes data;
    uint16_t method = 0;
    uint16_t localExtra = 0;  // padding in the local header's extra field only (torch aligns so)
};

struct ZipOptions {
    std::string comment;
    bool zip64 = false;  // ZIP64 end records; every size and offset saturated in the directory
};

// The archive and where its records start, for tests that damage them.
struct Zip {
    Bytes bytes;
    std::vector<uint64_t> local;    // local header of each entry
    std::vector<uint64_t> central;  // central-directory header of each entry
    uint64_t eocd = 0;
};

inline Zip zip(const std::vector<Entry>& entries, const ZipOptions& o = {}) {
    Zip z;
    Bytes& b = z.bytes;
    for (const Entry& e : entries) {
        z.local.push_back(b.size());
        put32(b, 0x04034b50);
        put16(b, 20);
        put16(b, 0);
        put16(b, e.method);
        put32(b, 0);  // time, date
        put32(b, 0);  // crc
        put32(b, e.data.size());
        put32(b, e.data.size());
        put16(b, e.name.size());
        put16(b, e.localExtra);
        b.insert(b.end(), e.name.begin(), e.name.end());
        b.insert(b.end(), e.localExtra, 'Z');
        b.insert(b.end(), e.data.begin(), e.data.end());
    }
    const uint64_t cd = b.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        z.central.push_back(b.size());
        const uint64_t sat = 0xFFFFFFFFu;
        put32(b, 0x02014b50);
        put16(b, 45);
        put16(b, 20);
        put16(b, 0);
        put16(b, e.method);
        put32(b, 0);
        put32(b, 0);
        put32(b, o.zip64 ? sat : e.data.size());
        put32(b, o.zip64 ? sat : e.data.size());
        put16(b, e.name.size());
        put16(b, o.zip64 ? 4 + 24 : 0);
        put16(b, 0);  // comment
        put16(b, 0);  // disk
        put16(b, 0);  // internal attributes
        put32(b, 0);  // external attributes
        put32(b, o.zip64 ? sat : z.local[i]);
        b.insert(b.end(), e.name.begin(), e.name.end());
        if (o.zip64) {
            put16(b, 1);
            put16(b, 24);
            put64(b, e.data.size());
            put64(b, e.data.size());
            put64(b, z.local[i]);
        }
    }
    const uint64_t cdSize = b.size() - cd;
    if (o.zip64) {
        const uint64_t rec = b.size();
        put32(b, 0x06064b50);
        put64(b, 44);
        put16(b, 45);
        put16(b, 45);
        put32(b, 0);
        put32(b, 0);
        put64(b, entries.size());
        put64(b, entries.size());
        put64(b, cdSize);
        put64(b, cd);
        put32(b, 0x07064b50);
        put32(b, 0);
        put64(b, rec);
        put32(b, 1);
    }
    z.eocd = b.size();
    put32(b, 0x06054b50);
    put16(b, 0);
    put16(b, 0);
    put16(b, o.zip64 ? 0xFFFF : entries.size());
    put16(b, o.zip64 ? 0xFFFF : entries.size());
    put32(b, o.zip64 ? 0xFFFFFFFFu : cdSize);
    put32(b, o.zip64 ? 0xFFFFFFFFu : cd);
    put16(b, o.comment.size());
    b.insert(b.end(), o.comment.begin(), o.comment.end());
    return z;
}

// A pickle, opcode by opcode.
struct Pickle {
    Bytes b;
    Pickle& op(uint8_t c) {
        b.push_back(c);
        return *this;
    }
    Pickle& raw(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Pickle& str(const std::string& s) {  // BINUNICODE
        op('X');
        put32(b, s.size());
        return raw(s);
    }
    Pickle& int1(uint8_t v) { return op('K').op(v); }
    Pickle& bigInt(int32_t v) {  // BININT
        op('J');
        put32(b, uint32_t(v));
        return *this;
    }
    Pickle& integer(int64_t v) {  // BININT, or LONG1 of eight bytes
        if (v >= INT32_MIN && v <= INT32_MAX) return bigInt(int32_t(v));
        op(0x8A).op(8);
        put64(b, uint64_t(v));
        return *this;
    }
    Pickle& global(const std::string& module, const std::string& name) {
        return op('c').raw(module + "\n" + name + "\n");
    }
    Pickle& ints(const std::vector<int64_t>& v) {  // a tuple of ints
        op('(');
        for (int64_t x : v) integer(x);
        return op('t');
    }
    // One state-dict value as torch.save writes it: _rebuild_tensor_v2 over the storage named
    // by a persistent id.
    Pickle& tensor(const std::string& cls, const std::string& key, int64_t numel, int64_t offset,
                   const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
        global("torch._utils", "_rebuild_tensor_v2").op('(');
        op('(').str("storage").global("torch", cls).str(key).str("cpu").integer(numel).op('t');
        op('Q').integer(offset).ints(shape).ints(strides).op(0x89);
        global("collections", "OrderedDict").op(')').op('R');
        return op('t').op('R');
    }
    // PROTO 2, an OrderedDict, MARK: the items follow, then end().
    Pickle& begin() {
        return op(0x80).op(2).global("collections", "OrderedDict").op(')').op('R').op('(');
    }
    Pickle& end() { return op('u').op('.'); }
};

// Contiguous strides of a shape.
inline std::vector<int64_t> rowMajor(const std::vector<int64_t>& shape) {
    std::vector<int64_t> s(shape.size(), 1);
    for (size_t i = shape.size(); i-- > 1;) s[i - 1] = s[i] * shape[i];
    return s;
}

// The manifest of the checkpoint script: the tensors' bytes back to back in `blob`, described
// in `manifest`.
template <class Tensor>
bool writeManifest(const std::string& manifest, const std::string& blob,
                   const std::vector<Tensor>& tensors) {
    Bytes data;
    std::string m = "{\"blob\": \"" + blob + "\", \"tensors\": [";
    for (size_t i = 0; i < tensors.size(); ++i) {
        const Tensor& t = tensors[i];
        std::string shape;
        for (size_t d = 0; d < t.shape.size(); ++d)
            shape += (d ? "," : "") + std::to_string(t.shape[d]);
        m += std::string(i ? "," : "") + "{\"name\": \"" + t.name + "\", \"dtype\": \"" + t.dtype +
             "\", \"shape\": [" + shape + "], \"offset\": " + std::to_string(data.size()) + "}";
        data.insert(data.end(), t.bytes.begin(), t.bytes.end());
    }
    m += "]}";
    return qel::fixtures::writeFile(blob, data) &&
           qel::fixtures::writeFile(manifest, Bytes(m.begin(), m.end()));
}

// Runs the checkpoint script with Debian's Python (which has torch); the output of a
// failure for the test's message.
inline qel::testing::ProcessResult runTorch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QEL_PYTHON, QEL_TORCH_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return qel::testing::runProcess(argv, {});
}

}  // namespace pttest
