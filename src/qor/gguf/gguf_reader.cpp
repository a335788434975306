// Bounded sequential reading of GGUF files: fields, strings, metadata values, the tensor type
// tables and the parse of the header, metadata and tensor records.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "qor/gguf/gguf.h"

#include "qor/kernels/tensor_type.h"

namespace qor::gguf {

namespace {

// Assembles the value arithmetically from the last byte down, so the result doesn't depend on host
// byte order. The bytes 34 12 (hex) give 0x1234.
uint64_t loadLE(const uint8_t* b, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

// The buffer holds eight bytes, so n must not exceed 8. On failure v is left as it was, and the
// reader's ok flag is already cleared by readBytes.
bool readFixed(FileReader& r, int n, uint64_t& v) {
    uint8_t b[8];
    if (!r.readBytes(b, uint64_t(n))) return false;
    v = loadLE(b, n);
    return true;
}

// Width in bytes of a scalar value type; 0 for string, array and unknown codes.
int scalarWidth(uint32_t type) {
    switch (type) {
        case kU8:
        case kI8:
        case kBool:
            return 1;
        case kU16:
        case kI16:
            return 2;
        case kU32:
        case kI32:
        case kF32:
            return 4;
        case kU64:
        case kI64:
        case kF64:
            return 8;
        default:
            return 0;
    }
}

// Uses only the low 32 bits and copies them with memcpy, which reinterprets the pattern without
// breaking aliasing rules. For example, 0x3F800000 becomes 1.0f.
float bitsToF32(uint64_t bits) {
    uint32_t u = uint32_t(bits);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

double bitsToF64(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Consumes one value of the given type, storing it only where the caller passed a pointer. Null
// pointers turn the call into a skip that still advances the reader. Arrays are always skipped
// this way, leaving out and str untouched while returning true. An unknown type code returns false
// without clearing r.ok, so callers must test the return value.
bool readValueAt(FileReader& r, uint32_t type, int64_t* out, std::string* str, int depth) {
    if (type > kF64) return false;
    if (type == kString) {
        std::string tmp;
        if (!r.readString(tmp, kMaxStringLen)) return false;
        if (str) *str = std::move(tmp);
        return true;
    }
    if (type == kArray) {
        // Arrays can contain arrays, so this bounds the recursion that a crafted or damaged
        // nesting chain could cause.
        if (depth >= kMaxArrayDepth) {
            r.ok = false;
            return false;
        }
        uint32_t elemType;
        uint64_t count;
        if (!r.readU32(elemType) || !r.readU64(count)) return false;
        // Every element takes at least one byte, so a count above the bytes left cannot be
        // satisfied and is rejected before the loop starts.
        if (count > kMaxArrayCount || count > r.size - r.pos) return false;
        for (uint64_t i = 0; i < count; ++i)
            if (!readValueAt(r, elemType, nullptr, nullptr, depth + 1)) return false;
        return true;
    }
    const int w = scalarWidth(type);
    uint64_t v;
    if (!readFixed(r, w, v)) return false;
    if (out) {
        // Floating point input is converted through truncToInt64 because a plain cast is undefined
        // for NaN and out-of-range values.
        if (type == kF32)
            *out = truncToInt64(double(bitsToF32(v)));
        else if (type == kF64)
            *out = truncToInt64(bitsToF64(v));
        else
            *out = int64_t(v);
    }
    return true;
}

struct TypeRow {
    const char* name;
    uint64_t blockBytes;
    uint64_t blockSize;
};

// Indexed directly by the tensor type code, so row order matters and the "?" rows must stay to
// keep later entries in place. Each row gives the bytes per block and the elements per block: Q4_0
// packs 32 elements into 18 bytes. A blockBytes of 0 means the size is not known, which also
// applies to Q8_1 although it has a name.
constexpr TypeRow kTypes[31] = {
    {"F32", 4, 1},        {"F16", 2, 1},       {"Q4_0", 18, 32},     {"Q4_1", 20, 32},
    {"?", 0, 1},          {"?", 0, 1},         {"Q5_0", 22, 32},     {"Q5_1", 24, 32},
    {"Q8_0", 34, 32},     {"Q8_1", 0, 1},      {"Q2_K", 84, 256},    {"Q3_K", 110, 256},
    {"Q4_K", 144, 256},   {"Q5_K", 176, 256},  {"Q6_K", 210, 256},   {"Q8_K", 292, 256},
    {"IQ2_XXS", 66, 256}, {"IQ2_XS", 74, 256}, {"IQ3_XXS", 98, 256}, {"IQ1_S", 50, 256},
    {"IQ4_NL", 18, 32},   {"IQ3_S", 110, 256}, {"IQ2_S", 82, 256},   {"IQ4_XS", 136, 256},
    {"?", 0, 1},          {"?", 0, 1},         {"?", 0, 1},          {"?", 0, 1},
    {"?", 0, 1},          {"IQ1_M", 56, 256},  {"BF16", 2, 1},
};

}  // namespace

// All reads go through here. Failure is sticky: once ok is false, each later call fails without
// touching the file. pos advances only after a full read, which keeps it at or below size, so size
// - pos cannot wrap. Comparing against that difference also avoids the overflow that pos + n could
// produce.
bool FileReader::readBytes(void* dst, uint64_t n) {
    if (!ok || size - pos < n) {
        ok = false;
        return false;
    }
    if (n > 0 && std::fread(dst, 1, size_t(n), file) != size_t(n)) {
        ok = false;
        return false;
    }
    pos += n;
    return true;
}

bool FileReader::readU16(uint16_t& v) {
    uint64_t x;
    if (!readFixed(*this, 2, x)) return false;
    v = uint16_t(x);
    return true;
}

bool FileReader::readU32(uint32_t& v) {
    uint64_t x;
    if (!readFixed(*this, 4, x)) return false;
    v = uint32_t(x);
    return true;
}

bool FileReader::readU64(uint64_t& v) {
    return readFixed(*this, 8, v);
}

// Reads a 64-bit length followed by that many bytes, with no terminator expected.
bool FileReader::readString(std::string& out, uint64_t maxLen) {
    uint64_t len;
    if (!readU64(len)) return false;
    const uint64_t left = size - pos;
    // The length is checked against both the cap and the bytes left before resize, so a corrupt
    // length cannot trigger a huge allocation.
    if (len > (maxLen < left ? maxLen : left)) {
        ok = false;
        return false;
    }
    out.resize(size_t(len));
    if (len == 0) return true;
    return readBytes(out.data(), len);
}

// Starts at nesting depth 0; the recursion in readValueAt counts up from there.
bool readValue(FileReader& r, uint32_t type, int64_t* out, std::string* str) {
    return readValueAt(r, type, out, str, 0);
}

// Drops the fraction toward zero, so -3.9 gives -3. NaN becomes 0 and values outside the range
// clamp to the nearest limit.
int64_t truncToInt64(double v) {
    if (std::isnan(v)) return 0;
    // 2^63 is exact in double; everything at or beyond it saturates.
    if (v >= 9223372036854775808.0) return INT64_MAX;
    // -2^63 is itself INT64_MIN, so including equality here doesn't change the result for that
    // value.
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return int64_t(v);
}

// Narrows with round-to-nearest results even above FLT_MAX, where the language leaves the direct
// cast undefined. NaN and infinities skip the branch and convert directly.
float toFloat(double v) {
    if (std::isfinite(v) && std::fabs(v) > double(FLT_MAX)) {
        // Half an ulp above FLT_MAX rounds (ties to even) to infinity; below it to FLT_MAX.
        const double limit = double(FLT_MAX) + std::ldexp(1.0, 103);
        const float mag = std::fabs(v) >= limit ? INFINITY : FLT_MAX;
        return v < 0 ? -mag : mag;
    }
    return float(v);
}

// Codes past the table get zero bytes per block, the same answer as the "?" rows. The block size
// is still 1, so callers can divide by it without a check.
TypeInfo ggmlTypeInfo(uint32_t type) {
    if (type >= sizeof kTypes / sizeof kTypes[0]) return {0, 1};
    return {kTypes[type].blockBytes, kTypes[type].blockSize};
}

// Returns the matching DType as an int, or -1 if there is none. This is narrower than the size
// table: IQ2_XXS, for instance, has a known size but gives -1 here.
int containerTypeOf(uint32_t type) {
    switch (type) {
        case kTF32:
            return int(DType::F32);
        case kTF16:
            return int(DType::F16);
        case kTBF16:
            return int(DType::BF16);
        case kTQ4_0:
            return int(DType::Q4_0);
        case kTQ8_0:
            return int(DType::Q8_0);
        case kTQ4_K:
            return int(DType::Q4_K);
        case kTQ5_K:
            return int(DType::Q5_K);
        case kTQ6_K:
            return int(DType::Q6_K);
        case kTQ8_K:
            return int(DType::Q8_K);
        case kTQ5_0:
            return int(DType::Q5_0);
        case kTQ5_1:
            return int(DType::Q5_1);
        case kTQ4_1:
            return int(DType::Q4_1);
        case kTQ2_K:
            return int(DType::Q2_K);
        case kTQ3_K:
            return int(DType::Q3_K);
        case kTIQ4_NL:
            return int(DType::IQ4_NL);
        case kTIQ4_XS:
            return int(DType::IQ4_XS);
        default:
            return -1;
    }
}

const char* ggmlTypeName(uint32_t type) {
    if (type >= sizeof kTypes / sizeof kTypes[0]) return "?";
    return kTypes[type].name;
}

// Computes the byte size with only the first dimension split into blocks; the others multiply the
// row size. For Q4_0 with dims 33 and 2, 33 elements need 2 blocks, or 36 bytes a row, giving 72
// in total. A type of unknown size yields 0 and still returns true; false means only that the
// product overflowed, and out is then 0.
bool tensorByteSize(uint32_t type, const uint64_t* dims, uint32_t ndim, uint64_t& out) {
    const TypeInfo ti = ggmlTypeInfo(type);
    out = 0;
    if (ti.blockBytes == 0 || ndim == 0) return true;
    // Rounds up by adding the remainder test instead of blockSize - 1, which could wrap for a
    // dimension near the 64-bit maximum.
    const uint64_t blocks = dims[0] / ti.blockSize + (dims[0] % ti.blockSize != 0);
    uint64_t n;
    if (__builtin_mul_overflow(blocks, ti.blockBytes, &n)) return false;
    for (uint32_t i = 1; i < ndim; ++i)
        if (__builtin_mul_overflow(n, dims[i], &n)) return false;
    out = n;
    return true;
}

// Unlike readValueAt, this keeps array contents, appending them to the vector of item that matches
// the element type. Scalars go to floatValue or intValue, and strings to strValue.
bool readMetaValue(FileReader& r, uint32_t type, MetaItem& item) {
    if (type > kF64) return false;
    if (type == kString) return r.readString(item.strValue, kMaxStringLen);
    if (type == kArray) {
        uint32_t et;
        uint64_t count;
        if (!r.readU32(et) || !r.readU64(count)) return false;
        if (count > kMaxArrayCount) return false;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t v;
            switch (et) {
                case kU32:
                    if (!readFixed(r, 4, v)) return false;
                    item.u32s.push_back(uint32_t(v));
                    break;
                case kI32:
                    if (!readFixed(r, 4, v)) return false;
                    item.i32s.push_back(int32_t(uint32_t(v)));
                    break;
                case kF32:
                    if (!readFixed(r, 4, v)) return false;
                    item.f32s.push_back(bitsToF32(v));
                    break;
                case kBool:
                    if (!readFixed(r, 1, v)) return false;
                    item.bools.push_back(uint8_t(v));
                    break;
                case kString:
                    // The string is read straight into its slot in the vector, which saves a
                    // temporary and a move.
                    item.strs.emplace_back();
                    if (!r.readString(item.strs.back(), kMaxStringLen)) return false;
                    break;
                default:
                    // Other element types, including nested arrays, are consumed but not stored,
                    // so the reader ends up at the next key. Depth starts at 1 because the
                    // enclosing array already counts as one level.
                    if (!readValueAt(r, et, nullptr, nullptr, 1)) return false;
            }
        }
        return true;
    }
    uint64_t v;
    if (!readFixed(r, scalarWidth(type), v)) return false;
    if (type == kF32)
        item.floatValue = bitsToF32(v);
    else if (type == kF64)
        item.floatValue = toFloat(bitsToF64(v));
    else
        item.intValue = v;
    return true;
}

bool readFileHeader(FileReader& r, uint32_t& version, uint64_t& nTensors, uint64_t& nPairs) {
    uint32_t magic = 0;
    version = 0;
    nTensors = nPairs = 0;
    // The four reads need no individual checks: after one fails the rest fail too, and r.ok is
    // tested once below. The outputs were zeroed first, so they are defined even for a truncated
    // header.
    r.readU32(magic);
    r.readU32(version);
    r.readU64(nTensors);
    r.readU64(nPairs);
    return r.ok && magic == kMagic && version >= 1 && version <= 3 && nTensors <= kMaxCount &&
           nPairs <= kMaxCount;
}

// Reads the header, then the metadata pairs, then the tensor records, in file order, since each
// section's start is known only by finishing the one before. Tensor data is not read, only
// range-checked. On an error return, out may hold the items and tensors parsed so far.
Status parseFile(FILE* f, uint64_t size, GgufFile& out) {
    FileReader r(f, size);
    uint32_t version = 0;
    uint64_t nTensors = 0, nPairs = 0;
    if (!readFileHeader(r, version, nTensors, nPairs))
        return Status::corrupted("QEL: bad GGUF header");
    out.version = version;
    out.items.clear();
    out.tensors.clear();
    // The header check has already capped both counts at kMaxCount, which bounds this reservation
    // and the one for tensors.
    out.items.reserve(size_t(nPairs));
    for (uint64_t i = 0; i < nPairs; ++i) {
        MetaItem item;
        if (!r.readString(item.key, kMaxStringLen) || !r.readU32(item.type))
            return Status::corrupted("QEL: bad GGUF metadata key");
        if (!readMetaValue(r, item.type, item))
            return Status::corrupted("QEL: bad GGUF metadata value");
        out.items.push_back(std::move(item));
    }
    out.tensors.reserve(size_t(nTensors));
    for (uint64_t i = 0; i < nTensors; ++i) {
        GgufTensor t;
        // The rank is validated before the loop below uses it to index dims.
        if (!r.readString(t.name, kMaxNameLen) || !r.readU32(t.ndim) || t.ndim < 1 || t.ndim > 4)
            return Status::corrupted("QEL: bad GGUF tensor info");
        for (uint32_t d = 0; d < t.ndim; ++d)
            if (!r.readU64(t.dims[d])) return Status::corrupted("QEL: bad GGUF tensor dims");
        if (!r.readU32(t.type) || !r.readU64(t.offset))
            return Status::corrupted("QEL: bad GGUF tensor tail");
        if (!tensorByteSize(t.type, t.dims, t.ndim, t.size))
            return Status(StatusCode::Corrupted, "QEL: GGUF tensor size overflows for " + t.name);
        out.tensors.push_back(std::move(t));
    }
    // The data section starts at the next multiple of 32 (or, past the end, where records end).
    const uint64_t end = r.pos;
    // The outer modulo makes the padding 0 when end is already aligned. An end of 100 gets 28
    // bytes and becomes 128, while 96 stays 96.
    const uint64_t aligned = end + (kAlignment - end % kAlignment) % kAlignment;
    // Falling back to end keeps dataStart within the file, so the subtraction on the next line
    // cannot wrap.
    out.dataStart = aligned <= size ? aligned : end;
    const uint64_t dataBytes = size - out.dataStart;
    // Runs after all records are read because offsets are relative to dataStart. Testing the
    // offset first makes the subtraction valid, and comparing the size with what remains avoids
    // overflow in offset + size. Tensors of unknown type have size 0, so only their offset is
    // constrained.
    for (const GgufTensor& t : out.tensors)
        if (t.offset > dataBytes || t.size > dataBytes - t.offset)
            return Status(StatusCode::Corrupted,
                          "QEL: GGUF tensor data out of range for " + t.name);
    return Status::success();
}

}  // namespace qor::gguf
