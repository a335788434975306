// GGUF model files: a bounded sequential reader, the metadata value reader, the tensor type
// tables, the parse of a whole file's header, metadata and tensor records, and the converter
// that turns one GGUF file into one model container.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qor/base/status.h"

namespace qor::gguf {

constexpr uint32_t kMagic = 0x46554747;   // "GGUF" read as a little-endian u32
constexpr uint64_t kMaxCount = 0x400000;  // tensors and metadata pairs
constexpr uint64_t kMaxStringLen = 0x100000;
constexpr uint64_t kMaxNameLen = 512;
constexpr uint64_t kMaxArrayCount = 0x10000000;
constexpr uint64_t kAlignment = 32;
// Arrays inside arrays deeper than this are refused (each level costs only 12 file bytes).
constexpr int kMaxArrayDepth = 16;

enum ValueType : uint32_t {
    kU8 = 0,
    kI8 = 1,
    kU16 = 2,
    kI16 = 3,
    kU32 = 4,
    kI32 = 5,
    kF32 = 6,
    kBool = 7,
    kString = 8,
    kArray = 9,
    kU64 = 10,
    kI64 = 11,
    kF64 = 12,
};

// Tensor type codes that the converter treats by name.
enum TensorType : uint32_t {
    kTF32 = 0,
    kTF16 = 1,
    kTQ4_0 = 2,
    kTQ4_1 = 3,
    kTQ5_0 = 6,
    kTQ5_1 = 7,
    kTQ8_0 = 8,
    kTQ2_K = 10,
    kTQ3_K = 11,
    kTQ4_K = 12,
    kTQ5_K = 13,
    kTQ6_K = 14,
    kTQ8_K = 15,
    kTIQ2_XXS = 16,
    kTIQ3_XXS = 18,
    kTIQ4_NL = 20,
    kTIQ3_S = 21,
    kTIQ2_S = 22,
    kTIQ4_XS = 23,
    kTBF16 = 30,
};

// Reads little-endian fields from an open stream without ever asking for bytes past `size`.
// The first failed read clears `ok`; every later read then fails too.
struct FileReader {
    FILE* file = nullptr;  // not owned; positioned at the start of the file by the caller
    uint64_t size = 0;
    uint64_t pos = 0;
    bool ok = true;

    FileReader(FILE* f, uint64_t fileSize) : file(f), size(fileSize) {}

    bool readBytes(void* dst, uint64_t n);
    bool readU8(uint8_t& v) { return readBytes(&v, 1); }
    bool readU16(uint16_t& v);
    bool readU32(uint32_t& v);
    bool readU64(uint64_t& v);
    bool readString(std::string& out, uint64_t maxLen);
};

// Reads one metadata value of `type`. Integers are zero-extended; floats are truncated toward
// zero (NaN gives 0, values beyond the 64-bit range saturate). Strings replace *str. `out` and
// `str` may be null. A type above 12 and an array whose count exceeds 0x10000000 or the bytes
// remaining are refused with `ok` left true; nesting deeper than kMaxArrayDepth clears `ok`.
bool readValue(FileReader& r, uint32_t type, int64_t* out, std::string* str);

// The file header: magic, version (1 to 3), tensor and metadata counts (at most kMaxCount
// each); false when it cannot be read or is out of range.
bool readFileHeader(FileReader& r, uint32_t& version, uint64_t& nTensors, uint64_t& nPairs);

// Truncation toward zero with NaN -> 0 and saturation at the int64 limits.
int64_t truncToInt64(double v);
// Double to single precision as IEEE rounding does it, with no undefined out-of-range cases.
float toFloat(double v);

struct TypeInfo {
    uint64_t blockBytes;
    uint64_t blockSize;
};
TypeInfo ggmlTypeInfo(uint32_t type);
const char* ggmlTypeName(uint32_t type);

// The container element type (a qor::DType code) that stores a GGUF type's blocks as they
// are, or with a lossless repacking (Q4_0's nibble order, Q8_K's 290-byte block); -1 for a
// GGUF type the container cannot hold.
int containerTypeOf(uint32_t type);

// ceil(dims[0] / blockSize) * blockBytes * dims[1] * ...; false when the product overflows.
bool tensorByteSize(uint32_t type, const uint64_t* dims, uint32_t ndim, uint64_t& out);

// One metadata pair as the converter keeps it.
struct MetaItem {
    std::string key;
    uint32_t type = 0;
    uint64_t intValue = 0;
    float floatValue = 0.0f;
    std::string strValue;
    std::vector<uint32_t> u32s;
    std::vector<float> f32s;
    std::vector<int32_t> i32s;
    std::vector<std::string> strs;
    std::vector<uint8_t> bools;
};

struct GgufTensor {
    std::string name;
    uint32_t type = 0;
    uint64_t dims[4] = {0, 0, 0, 0};
    uint32_t ndim = 0;
    uint64_t offset = 0;  // from the start of the data section
    uint64_t size = 0;
};

// Header, metadata and tensor records of one file. Every tensor's bytes are checked to lie
// inside the data section.
struct GgufFile {
    uint32_t version = 0;
    std::vector<MetaItem> items;
    std::vector<GgufTensor> tensors;
    uint64_t dataStart = 0;
};

bool readMetaValue(FileReader& r, uint32_t type, MetaItem& item);

// Reads everything but the tensor bytes from `f` (positioned at 0, `size` bytes long).
Status parseFile(FILE* f, uint64_t size, GgufFile& out);

}  // namespace qor::gguf

namespace qor {

// Converts one GGUF file into one model container. Messages begin "QEL: ".
class QELConverter {
  public:
    uint64_t tensors = 0;
    uint64_t tensorBytes = 0;
    uint64_t sourceBytes = 0;
    uint64_t outputBytes = 0;
    std::string quantization;
    double seconds = 0.0;
    // A one-line notice of what converted but may not run as the file meant (empty: none).
    std::string warning;

    Status convert(const char* src, const char* dst);
};

}  // namespace qor
