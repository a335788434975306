// The model container (.qel): a 64-byte header, a section table and 64-byte aligned sections.
// All integers are little-endian; floats are stored as their 32-bit pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/base/dtype.h"
#include "qor/base/status.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the container layout is read and written in place on little-endian hosts");

namespace qor {

// Shared in-memory form of the tokenizer section.
struct TokenizerData {
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<int32_t> tokenTypes;
    std::vector<std::string> merges;
    int32_t bosId = -1;
    int32_t eosId = -1;
    int32_t unkId = -1;
    int32_t padId = -1;
    bool addBos = true;
    std::string chatTemplate;
};

namespace qel2 {

constexpr char kMagic[4] = {'Q', 'E', 'L', '2'};
constexpr uint32_t kVersion = 2;
constexpr uint32_t kEndianLE = 0x1020304;
constexpr uint64_t kAlignment = 64;
constexpr const char* kContainerVersion = "qel-u-0.1";
constexpr char kTknz[4] = {'T', 'K', 'N', 'Z'};
constexpr uint32_t kMaxSections = 16;
constexpr uint32_t kMaxTokenizerItems = 0x4000000;  // per list of the tokenizer section

constexpr uint32_t kModelGeneric = 0;
constexpr uint32_t kModelGemma4 = 1;

// Container kind: low 16 bits of reserved[0].
constexpr uint32_t kFkKindMask = 0xFFFF;
constexpr uint32_t kFkUnknown = 0;
constexpr uint32_t kFkModel = 1;
constexpr uint32_t kFkPlugin = 2;
constexpr uint32_t kFkDataset = 3;
constexpr uint32_t kFkBundle = 4;
constexpr uint32_t kFkRepo = 5;
constexpr uint32_t kFkApp = 6;

// Metadata value types.
constexpr uint8_t kMetaU32 = 0;
constexpr uint8_t kMetaI32 = 1;
constexpr uint8_t kMetaF32 = 2;
constexpr uint8_t kMetaU64 = 3;
constexpr uint8_t kMetaStr = 4;
constexpr uint8_t kMetaU32Array = 5;

enum class SectionType : uint32_t {
    Meta = 1,
    Tokenizer = 2,
    Graph = 3,
    TensorIndex = 4,
    WeightData = 5,
    QuantInfo = 6,
    ChatTemplate = 7,
    PluginManifest = 8,
    PluginBlob = 9,
    Asset = 10,
    Signature = 11,
    RepoManifest = 12,
    AppManifest = 13,
    AppPayload = 14,
    AppIndex = 15,
};

struct Header {
    char magic[4];
    uint32_t version;
    uint32_t endian;
    uint32_t sectionCount;
    uint32_t modelType;
    uint32_t pad0;
    uint64_t hiddenSize;
    uint32_t layerCount;
    uint32_t vocabSize;
    uint32_t tensorCount;
    uint32_t reserved[2];  // [0]: container kind word
    uint32_t pad1;
    uint64_t crc64;
};
static_assert(sizeof(Header) == 64, "container header is 64 bytes");
static_assert(offsetof(Header, hiddenSize) == 24 && offsetof(Header, tensorCount) == 40 &&
                  offsetof(Header, reserved) == 44 && offsetof(Header, crc64) == 56,
              "container header layout");

struct SectionEntry {
    uint32_t type;
    uint32_t flags;
    uint64_t offset;  // absolute, multiple of 64
    uint64_t size;    // content bytes, without padding
};
static_assert(sizeof(SectionEntry) == 24, "section entry is 24 bytes");

struct TensorEntry {
    char name[64];  // first 63 bytes of the name, zero-filled
    uint16_t nameLen;
    uint16_t dtype;
    uint16_t ndim;
    uint16_t pad;
    uint64_t shape[4];  // innermost dim first: shape[0] is the row width, shape[1] the rows
    uint64_t offset;    // relative to the WeightData section, multiple of 64
    uint64_t size;
    uint64_t reserved;
};
static_assert(sizeof(TensorEntry) == 128, "tensor entry is 128 bytes");
static_assert(offsetof(TensorEntry, nameLen) == 64 && offsetof(TensorEntry, shape) == 72 &&
                  offsetof(TensorEntry, offset) == 104 && offsetof(TensorEntry, size) == 112,
              "tensor entry layout");

struct QuantEntry {
    uint16_t quantType;
    uint16_t blockSize;
    uint32_t bytesPerBlock;
    uint32_t scaleBytes;
    uint32_t scaleOffset;
    uint32_t zeroOffset;
    uint32_t flags;
    uint64_t reserved;
};
static_assert(sizeof(QuantEntry) == 32, "quantisation entry is 32 bytes");

// A reader's view of one tensor inside the mapping; all zeros for a missing tensor.
struct TensorView {
    const void* ptr = nullptr;
    uint64_t size = 0;
    uint16_t dtype = 0;
    uint16_t ndim = 0;
    uint64_t shape[4] = {0, 0, 0, 0};
    uint16_t quantType = 0;
    uint16_t blockSize = 0;
    uint32_t bytesPerBlock = 0;

    uint64_t numElements() const {
        if (ndim == 0) return 0;
        uint64_t n = 1;
        for (uint16_t i = 0; i < ndim && i < 4; ++i) n *= shape[i];
        return n;
    }
};
static_assert(sizeof(TensorView) == 64, "tensor view is 64 bytes");

inline uint64_t alignUp(uint64_t x, uint64_t a) {
    return (x + a - 1) / a * a;
}

// The quantisation record the writer stores for a type code (from the type table), or null
// for a code that is no container type.
const QuantEntry* quantRecordFor(uint16_t dtype);

// What the reader refuses in a tensor entry, in the order it looks.
enum class TensorFault : uint8_t {
    None,
    UnknownType,   // no container type has the code
    BadRank,       // not 1 to 4 dims
    PartialBlock,  // the row width is not a whole number of the type's blocks
    SizeMismatch,  // the byte count is not what type and shape need (or that overflows)
};

// The reader's rule for one tensor; a writer that follows it writes only what the reader opens.
TensorFault tensorFault(uint16_t dtype, const uint64_t* shape, uint16_t ndim, uint64_t size);

// The reader's refusal of a tensor named `name` with the fault `f` ("QEL2: tensor <name> ...").
Status tensorFaultStatus(TensorFault f, const std::string& name, uint16_t dtype,
                         const uint64_t* shape, uint16_t ndim);

// The container kind of a header: the low 16 bits of its kind word.
inline uint32_t headerKind(const Header& h) {
    return h.reserved[0] & kFkKindMask;
}

// The header from the first bytes of a file: false when fewer than 64 bytes are given or the
// magic is not "QEL2". Nothing else is checked (the reader validates the rest).
bool parseHeader(const void* bytes, size_t size, Header* out);

// How far a quick look at a file's header got.
enum class PeekStatus { Ok, CannotOpen, Short, BadMagic };

// Reads the header of the file at `path` (parseHeader) and, when `sections` is not null, its
// section table: filled only when the header counts 1 to 65536 sections and all of them could
// be read, else left empty. For commands that look at a file's kind and layout without
// validating it (the reader opens containers for use).
PeekStatus peekContainer(const char* path, Header* header, std::vector<SectionEntry>* sections);

// Names of the container kinds, from one table. containerKindName: the value stored in the
// "container.kind" metadata ("model", "plugin", "dataset", "bundle", "unknown" for any other
// kind). containerKindLabel: the name shown for a kind ("model (legacy/unmarked)" for 0,
// "model" ... "app" for 1 to 6, "unknown-kind" above).
const char* containerKindName(uint32_t kindWord);
const char* containerKindLabel(uint32_t kind);

// 64-bit CRC of the container header and section table.
uint64_t crc64(const void* data, size_t len);
uint64_t crc64Update(uint64_t crc, const void* data, size_t len);

}  // namespace qel2
}  // namespace qor
