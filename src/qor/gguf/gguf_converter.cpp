// GGUF file -> model container. Tensors whose container layout equals GGUF's are copied from
// the GGUF file by the writer, file to file; everything else (low-bit types decoded to BF16,
// Q4_0 and Q8_K repacked into the container's block layouts, attention rows put back into
// rotate-half order) is made row by row while the writer writes it. The container is written
// to "<dst>.tmp" and renamed into place only when it is complete.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "qor/base/file_io.h"
#include "qor/base/text.h"
#include "qor/container/arch_table.h"
#include "qor/container/qel2_format.h"
#include "qor/container/qel2_writer.h"
#include "qor/gguf/gguf.h"
#include "qor/gguf/lowbit.h"
#include "qor/kernels/quant/quant.h"
#include "qor/kernels/rope_scaling.h"
#include "qor/kernels/tensor_type.h"
#include "qor/tokenizer/tokenizer.h"

namespace qor {

namespace {

using gguf::GgufTensor;
using gguf::MetaItem;

int seek64(FILE* f, uint64_t off, int whence = SEEK_SET) {
#ifdef _WIN32
    return _fseeki64(f, int64_t(off), whence);
#else
    return fseeko(f, off_t(off), whence);
#endif
}

int64_t tell64(FILE* f) {
#ifdef _WIN32
    return _ftelli64(f);
#else
    return int64_t(ftello(f));
#endif
}

using DequantFn = void (*)(const void*, float*, int64_t);

struct DeqEntry {
    DequantFn fn;
    uint64_t blockBytes;
};

// The four low-bit types without a row kernel, decoded to BF16 (type codes 16, 18, 21 and 22).
const DeqEntry* findDeq(uint32_t type) {
    static const DeqEntry kIQ2XXS{lowbit::dequantIQ2XXS, 66}, kIQ3XXS{lowbit::dequantIQ3XXS, 98},
        kIQ3S{lowbit::dequantIQ3S, 110}, kIQ2S{lowbit::dequantIQ2S, 82};
    switch (type) {
        case gguf::kTIQ2_XXS:
            return &kIQ2XXS;
        case gguf::kTIQ3_XXS:
            return &kIQ3XXS;
        case gguf::kTIQ3_S:
            return &kIQ3S;
        case gguf::kTIQ2_S:
            return &kIQ2S;
        default:
            return nullptr;
    }
}

// Architectures whose GGUF files store attn_q / attn_k rows in the adjacent-pair rotary order
// (named as the table names them).
bool adjacentPairRotary(const std::string& arch) {
    const ArchRow* row = findArch(arch);
    return row && arch == row->name && row->ggufAdjacentPairs;
}

bool isIntType(uint32_t t) {
    return t <= gguf::kI32 || t == gguf::kBool || t == gguf::kU64 || t == gguf::kI64;
}

const MetaItem* lastItem(const std::vector<MetaItem>& items, const std::string& key,
                         bool (*typeOk)(uint32_t)) {
    const MetaItem* found = nullptr;
    for (const MetaItem& m : items)
        if (m.key == key && typeOk(m.type)) found = &m;
    return found;
}

const char* fileTypeLabel(uint32_t v) {
    switch (v) {
        case 1:
            return "F16";
        case 2:
            return "Q4_0";
        case 3:
            return "Q4_1";
        case 7:
            return "Q4_K";
        case 8:
            return "Q5_K";
        case 9:
        case 17:
            return "Q5_K_M";
        case 10:
            return "Q6_K";
        case 12:
            return "Q8_0";
        case 15:
            return "Q4_K_M";
        case 16:
            return "Q5_K_S";
        case 18:
            return "Q2_K";
        case 19:
            return "IQ4_XS";
        default:
            return "unknown";
    }
}

// GGUF Q4_0 (low nibbles of the 16 bytes are elements 0..15, high nibbles 16..31) to the
// container's pairwise order (element k in byte k / 2, low nibble for even k).
void repackQ40(const uint8_t* in, uint8_t* out, uint64_t blocks) {
    for (uint64_t b = 0; b < blocks; ++b, in += 18, out += 18) {
        out[0] = in[0];
        out[1] = in[1];
        const uint8_t* qs = in + 2;
        for (int i = 0; i < 16; ++i) {
            const int k0 = 2 * i, k1 = 2 * i + 1;
            const uint8_t c0 = k0 < 16 ? qs[k0] & 15 : qs[k0 - 16] >> 4;
            const uint8_t c1 = k1 < 16 ? qs[k1] & 15 : qs[k1 - 16] >> 4;
            out[2 + i] = uint8_t(c0 | (c1 << 4));
        }
    }
}

// Splits an f32 scale into two halves whose product is exactly the scale, so that the
// container's (q * D) * s rounds once to the same value as GGUF's q * d.
bool splitScale(float d, uint16_t& hd, uint16_t& hs) {
    for (int k = 0; k <= 39; ++k) {
        const int e = k == 0 ? 0 : (k & 1 ? (k + 1) / 2 : -(k / 2));  // 0, 1, -1, 2, -2, ...
        if (e > 15 || e < -24) continue;
        const float D = std::ldexp(1.0f, e);
        const float s = d / D;
        hd = quant::f32ToF16(D);
        hs = quant::f32ToF16(s);
        const float back = quant::f16ToF32(hd) * quant::f16ToF32(hs);
        if (std::memcmp(&back, &d, 4) == 0 && quant::f16ToF32(hs) == s) return true;
    }
    return false;
}

// GGUF Q8_K (f32 d, 256 int8 codes, 16 int16 group sums; 292 bytes) to the container's 290-byte
// block (half d, 256 codes, 16 half group scales). False when a scale has no exact split.
bool repackQ8K(const uint8_t* in, uint8_t* out, uint64_t blocks) {
    for (uint64_t b = 0; b < blocks; ++b, in += 292, out += 290) {
        float d;
        std::memcpy(&d, in, 4);
        uint16_t hd, hs;
        if (!splitScale(d, hd, hs)) return false;
        out[0] = uint8_t(hd);
        out[1] = uint8_t(hd >> 8);
        std::memcpy(out + 2, in + 4, 256);
        for (int g = 0; g < 16; ++g) {
            out[258 + 2 * g] = uint8_t(hs);
            out[259 + 2 * g] = uint8_t(hs >> 8);
        }
    }
    return true;
}

enum class Handling { Copy, Decode, RepackQ40, RepackQ8K };

// Makes the container bytes of one reordered, repacked or decoded tensor while the writer
// writes it: for each piece the writer asks for, the GGUF rows behind it are read in one go and
// turned into container rows straight in the writer's buffer. Only a row that runs across two
// pieces is made aside, once. Nothing passes through a side file.
class RowFill {
  public:
    struct Plan {
        FILE* src;  // the GGUF file, not owned
        std::string name;
        Handling how;
        const DeqEntry* deq;  // Decode only
        uint64_t start;       // file offset of the tensor's bytes
        uint64_t rows, rowBytes, outRowBytes;
        uint64_t headRows;  // > 0: rows come back in rotate-half order within heads of this many
        uint64_t blocks;    // per row
        uint64_t d0;
    };

    explicit RowFill(Plan p) : p_(std::move(p)) {}

    Status operator()(uint64_t offset, uint8_t* dst, size_t n) {
        const uint64_t first = offset / p_.outRowBytes, last = (offset + n - 1) / p_.outRowBytes;
        uint64_t lo = sourceRow(first), hi = lo;
        for (uint64_t r = first + 1; r <= last; ++r) {
            const uint64_t s = sourceRow(r);
            lo = std::min(lo, s);
            hi = std::max(hi, s);
        }
        // A piece inside a row made for the previous piece needs nothing from the file.
        const bool made = first == last && splitRow_ == first && offset > first * p_.outRowBytes;
        const size_t bytes = size_t((hi - lo + 1) * p_.rowBytes);
        in_.resize(made ? 0 : bytes);
        if (!made && (seek64(p_.src, p_.start + lo * p_.rowBytes) != 0 ||
                      std::fread(in_.data(), 1, bytes, p_.src) != bytes))
            return Status(StatusCode::Corrupted, "QEL: read failed for " + p_.name);
        for (uint64_t r = first; r <= last; ++r) {
            const uint8_t* row = made ? nullptr : in_.data() + (sourceRow(r) - lo) * p_.rowBytes;
            const uint64_t at = r * p_.outRowBytes;
            const uint64_t from = std::max(at, offset),
                           to = std::min(at + p_.outRowBytes, offset + n);
            if (from == at && to == at + p_.outRowBytes) {
                Status st = makeRow(row, dst + (at - offset));
                if (!st.ok()) return st;
                continue;
            }
            if (splitRow_ != r) {
                split_.resize(size_t(p_.outRowBytes));
                Status st = makeRow(row, split_.data());
                if (!st.ok()) return st;
                splitRow_ = r;
            }
            std::memcpy(dst + (from - offset), split_.data() + (from - at), size_t(to - from));
        }
        if (offset + n == p_.rows * p_.outRowBytes) {
            // The last piece: the writer keeps this object until it is done with every tensor.
            std::vector<uint8_t>().swap(in_);
            std::vector<uint8_t>().swap(split_);
            std::vector<float>().swap(vals_);
        }
        return Status::success();
    }

  private:
    // The GGUF row behind container row r: rotate-half row s * half + i of a head is GGUF row
    // 2i + s of the same head.
    uint64_t sourceRow(uint64_t r) const {
        if (!p_.headRows) return r;
        const uint64_t half = p_.headRows / 2, j = r % p_.headRows;
        return r - j + 2 * (j % half) + j / half;
    }

    Status makeRow(const uint8_t* in, uint8_t* out) {
        switch (p_.how) {
            case Handling::Copy:
                std::memcpy(out, in, size_t(p_.rowBytes));
                break;
            case Handling::Decode:
                vals_.resize(size_t(p_.d0));
                p_.deq->fn(in, vals_.data(), int64_t(p_.d0));
                for (uint64_t i = 0; i < p_.d0; ++i) {
                    const uint16_t b = quant::f32ToBf16(vals_[size_t(i)]);
                    std::memcpy(out + 2 * i, &b, 2);
                }
                break;
            case Handling::RepackQ40:
                repackQ40(in, out, p_.blocks);
                break;
            case Handling::RepackQ8K:
                // Every scale was checked when the tensor was added; only a file that changed
                // since then gets here.
                if (!repackQ8K(in, out, p_.blocks))
                    return Status(StatusCode::Corrupted, "QEL: read failed for " + p_.name);
                break;
        }
        return Status::success();
    }

    Plan p_;
    std::vector<uint8_t> in_, split_;
    uint64_t splitRow_ = UINT64_MAX;
    std::vector<float> vals_;
};

// Whether every Q8_K block scale of a tensor has an exact form in the container block; the
// tensor is read in pieces of whole blocks. A short read is a failed read.
Status checkQ8KScales(FILE* f, uint64_t start, uint64_t size, const std::string& name) {
    constexpr uint64_t kBlocksPerPiece = 4096;
    std::vector<uint8_t> buf;
    for (uint64_t at = 0; at < size;) {
        const size_t n = size_t(std::min<uint64_t>(size - at, kBlocksPerPiece * 292));
        buf.resize(n);
        if (seek64(f, start + at) != 0 || std::fread(buf.data(), 1, n, f) != n)
            return Status(StatusCode::Corrupted, "QEL: read failed for " + name);
        for (size_t o = 0; o + 292 <= n; o += 292) {
            float d;
            std::memcpy(&d, buf.data() + o, 4);
            uint16_t hd, hs;
            if (!splitScale(d, hd, hs))
                return Status(StatusCode::Unsupported,
                              "QEL: cannot repack Q8_K tensor " + name +
                                  " (a block scale has no exact form in the container block)");
        }
        at += n;
    }
    return Status::success();
}

// Open files of one call; every way out closes them and removes the unfinished container.
struct Files {
    FILE* src = nullptr;
    std::string tmpPath;
    bool tmpWritten = false;
    ~Files() {
        if (src) std::fclose(src);
        if (tmpWritten) std::remove(tmpPath.c_str());
    }
};

}  // namespace

namespace {

bool isSignedInt(uint32_t t) {
    return t == gguf::kI8 || t == gguf::kI16 || t == gguf::kI32 || t == gguf::kI64;
}

// An integer item's value as the file means it: signed types sign-extended.
double intOf(const MetaItem& m) {
    if (!isSignedInt(m.type)) return double(m.intValue);
    const unsigned bits = m.type == gguf::kI8    ? 8
                          : m.type == gguf::kI16 ? 16
                          : m.type == gguf::kI32 ? 32
                                                 : 64;
    const int64_t v =
        bits == 64 ? int64_t(m.intValue) : int64_t(m.intValue << (64 - bits)) >> (64 - bits);
    return double(v);
}

// The last item of a key, whatever its type.
const MetaItem* anyItem(const std::vector<MetaItem>& items, const std::string& key) {
    return lastItem(items, key, [](uint32_t) { return true; });
}

// The rotary scaling a file states: its "<arch>.rope.scaling.*" keys and a per-pair factor
// tensor. A kind the runtimes cannot apply is refused: it must never run as the plain embedding.
// So is a value of another type or outside the record's rule, naming its key; none is replaced.
Status ropeScalingOf(FILE* f, const gguf::GgufFile& g, const std::string& arch,
                     ops::RopeScalingParams& p) {
    using Kind = ops::RopeScalingParams::Kind;
    using ops::RopeValue;
    const std::vector<MetaItem>& items = g.items;
    const std::string k = arch + ".rope.";
    auto refuse = [](const std::string& key, const std::string& why) {
        return Status(StatusCode::InvalidFormat, "QEL: " + printable(key) + " " + why);
    };
    // The last item of each spelling of a value; one of another type is refused, not skipped.
    Status st;
    auto item = [&](std::initializer_list<const char*> names, bool (*typeOk)(uint32_t),
                    const char* typeName) -> const MetaItem* {
        for (const char* n : names) {
            const MetaItem* m = anyItem(items, k + n);
            if (!m) continue;
            if (!typeOk(m->type) && st.ok()) st = refuse(m->key, std::string("is not ") + typeName);
            return typeOk(m->type) ? m : nullptr;
        }
        return nullptr;
    };
    auto isFloat = [](uint32_t x) { return x == gguf::kF32 || x == gguf::kF64; };
    auto isString = [](uint32_t x) { return x == gguf::kString; };
    p = ops::RopeScalingParams();
    const MetaItem* t = item({"scaling.type"}, isString, "a string");
    const MetaItem* factor = item({"scaling.factor", "scale_linear"}, isFloat, "a float");
    const MetaItem* orig = item({"scaling.original_context_length"}, isIntType, "an integer");
    const MetaItem* fast =
        item({"scaling.yarn_beta_fast", "scaling.beta_fast"}, isFloat, "a float");
    const MetaItem* slow =
        item({"scaling.yarn_beta_slow", "scaling.beta_slow"}, isFloat, "a float");
    const MetaItem* attn = item({"scaling.attn_factor"}, isFloat, "a float");
    if (!st.ok()) return st;
    std::string type = t ? t->strValue : "none";
    if (factor && type == "none" && factor->floatValue != 1.0f) type = "linear";
    const GgufTensor* tensor = nullptr;
    for (const GgufTensor& x : g.tensors)
        if (x.name == ops::kRopeFactorsTensor) tensor = &x;
    if (type == "none") {
        p.kind = tensor ? Kind::Factors : Kind::None;
    } else if (type == "linear") {
        p.kind = tensor ? Kind::Factors : Kind::Linear;
    } else if (type == "yarn") {
        p.kind = Kind::Yarn;
    } else {
        return Status(StatusCode::Unsupported,
                      "QEL: unsupported rotary scaling kind \"" + printable(type) + "\"");
    }
    if (p.kind == Kind::None) return Status::success();
    // Which key each value came from, for the refusal.
    std::string keyOf[ops::kRopeValueCount];
    auto from = [&](RopeValue v, const MetaItem* m) {
        if (m) keyOf[int(v)] = m->key;
    };
    if (factor) p.factor = factor->floatValue;
    from(RopeValue::Factor, factor);
    if (orig) {
        const double v = intOf(*orig);
        if (std::string why = ops::ropeValueProblem(RopeValue::OriginalContext, v); !why.empty())
            return refuse(orig->key, why);
        p.originalContext = uint64_t(v);
    }
    from(RopeValue::OriginalContext, orig);
    if (p.kind == Kind::Yarn) {
        if (fast) p.betaFast = fast->floatValue;
        if (slow) p.betaSlow = slow->floatValue;
        from(RopeValue::BetaFast, fast);
        from(RopeValue::BetaSlow, slow);
        // The file's attention factor multiplies the one the scaling itself brings.
        float a = 1.0f;
        if (attn) {
            a = attn->floatValue;
            if (std::string why = ops::ropeValueProblem(RopeValue::AttnFactor, a); !why.empty())
                return refuse(attn->key, why);
        }
        from(RopeValue::AttnFactor, attn);
        p.attnFactor = a * (p.factor <= 1.0f ? 1.0f : 0.1f * std::log(p.factor) + 1.0f);
    }
    RopeValue which;
    std::string why;
    if (!ops::checkRopeScaling(p, which, why)) {
        // Only a length the kind needs can be wrong without being in the file.
        const std::string& key = keyOf[int(which)];
        return key.empty() ? refuse(k + (ops::ropeValueKey(which) + 5), "is missing")
                           : refuse(key, why);
    }
    if (p.kind == Kind::Factors) {
        // One F32 factor per rotated pair, when the heads' width is stated; values as given.
        uint64_t pairs = 0;
        if (const MetaItem* kl = lastItem(items, arch + ".attention.key_length", isIntType))
            pairs = kl->intValue / 2;
        else if (const MetaItem* e = lastItem(items, arch + ".embedding_length", isIntType))
            if (const MetaItem* h = lastItem(items, arch + ".attention.head_count", isIntType);
                h && h->intValue)
                pairs = e->intValue / h->intValue / 2;
        const bool f32 = tensor->type == gguf::kTF32;
        uint64_t count = 1;
        for (uint32_t i = 0; i < tensor->ndim; ++i) count *= tensor->dims[i];
        std::vector<float> values;
        if (f32 && count <= (1u << 20)) {
            values.resize(size_t(count));
            if (seek64(f, g.dataStart + tensor->offset) != 0 ||
                std::fread(values.data(), 4, values.size(), f) != values.size())
                return Status(StatusCode::Corrupted, "QEL: read failed for " + tensor->name);
        }
        if (!ops::checkRopeFactors(f32, count, pairs, f32 ? values.data() : nullptr, why))
            return Status(StatusCode::InvalidFormat, "QEL: " + why);
    }
    return Status::success();
}

}  // namespace

Status QELConverter::convert(const char* src, const char* dst) {
    if (!src || !dst) return Status::invalidFormat("QEL: null path");
    warning.clear();
    const auto t0 = std::chrono::steady_clock::now();
    Files files;
    files.src = openRegularFile(src);
    if (!files.src) return Status::invalidFormat("QEL: cannot open GGUF");
    FILE* f = files.src;
    if (seek64(f, 0, SEEK_END) != 0) return Status::invalidFormat("QEL: seek GGUF failed");
    const int64_t fileSize = tell64(f);
    if (fileSize <= 0) return Status::invalidFormat("QEL: bad GGUF size");
    sourceBytes = uint64_t(fileSize);
    if (seek64(f, 0) != 0) return Status::invalidFormat("QEL: seek GGUF failed");

    gguf::GgufFile g;
    Status st = gguf::parseFile(f, sourceBytes, g);
    if (!st.ok()) return st;
    const std::vector<MetaItem>& items = g.items;

    // Model information.
    const MetaItem* archItem =
        lastItem(items, "general.architecture", [](uint32_t t) { return t == gguf::kString; });
    const std::string arch = archItem ? archItem->strValue : std::string();
    auto isU32 = [](uint32_t t) { return t == gguf::kU32; };
    ops::RopeScalingParams rope;
    st = ropeScalingOf(f, g, arch, rope);
    if (!st.ok()) return st;
    const MetaItem* hidden = lastItem(items, "gemma4.embedding_length", isU32);
    const MetaItem* layers = lastItem(items, "gemma4.block_count", isU32);
    const MetaItem* tokens =
        lastItem(items, "tokenizer.ggml.tokens", [](uint32_t t) { return t == gguf::kArray; });
    QEL2Writer w;
    w.setModelInfo(arch == "gemma4" ? qel2::kModelGemma4 : qel2::kModelGeneric,
                   hidden ? hidden->intValue : 0, layers ? uint32_t(layers->intValue) : 0,
                   tokens ? uint32_t(tokens->strs.size()) : 0);

    // Metadata copy: everything but the tokenizer keys.
    for (const MetaItem& m : items) {
        if (m.key.compare(0, 10, "tokenizer.") == 0) continue;
        const char* k = m.key.c_str();
        Status s;
        switch (m.type) {
            case gguf::kU8:
            case gguf::kI8:
            case gguf::kU16:
            case gguf::kI16:
            case gguf::kU64:
            case gguf::kI64:
                s = w.addMetaU64(k, m.intValue);
                break;
            case gguf::kU32:
                s = w.addMetaU32(k, uint32_t(m.intValue));
                break;
            case gguf::kI32:
                s = w.addMetaI32(k, int32_t(uint32_t(m.intValue)));
                break;
            case gguf::kF32:
            case gguf::kF64:
                s = w.addMetaF32(k, m.floatValue);
                break;
            case gguf::kBool:
                s = w.addMetaU32(k, m.intValue != 0 ? 1 : 0);
                break;
            case gguf::kString:
                s = w.addMetaStr(k, m.strValue);
                break;
            case gguf::kArray:
                if (!m.u32s.empty()) {
                    s = w.addMetaU32Array(k, m.u32s.data(), m.u32s.size());
                } else if (!m.bools.empty()) {
                    std::vector<uint32_t> v(m.bools.size());
                    for (size_t i = 0; i < v.size(); ++i) v[i] = m.bools[i] ? 1 : 0;
                    s = w.addMetaU32Array(k, v.data(), v.size());
                } else if (!m.i32s.empty()) {
                    std::vector<uint32_t> v(m.i32s.size());
                    for (size_t i = 0; i < v.size(); ++i) v[i] = uint32_t(m.i32s[i]);
                    s = w.addMetaU32Array(k, v.data(), v.size());
                }
                break;
            default:
                break;
        }
        if (!s.ok()) return s;
    }

    // Tokenizer and chat template.
    TokenizerData tok;
    for (const MetaItem& m : items) {
        const bool arr = m.type == gguf::kArray;
        if (m.key == "tokenizer.ggml.tokens" && arr)
            tok.tokens = m.strs;
        else if (m.key == "tokenizer.ggml.scores" && arr)
            tok.scores = m.f32s;
        else if (m.key == "tokenizer.ggml.token_type" && arr)
            tok.tokenTypes = m.i32s;
        else if (m.key == "tokenizer.ggml.merges" && arr)
            tok.merges = m.strs;
        else if (m.key == "tokenizer.ggml.bos_token_id")
            tok.bosId = int32_t(uint32_t(m.intValue));
        else if (m.key == "tokenizer.ggml.eos_token_id")
            tok.eosId = int32_t(uint32_t(m.intValue));
        else if (m.key == "tokenizer.ggml.unknown_token_id")
            tok.unkId = int32_t(uint32_t(m.intValue));
        else if (m.key == "tokenizer.ggml.padding_token_id")
            tok.padId = int32_t(uint32_t(m.intValue));
        else if (m.key == "tokenizer.ggml.add_bos_token")
            tok.addBos = m.intValue != 0;
        else if (m.key == "tokenizer.chat_template" && m.type == gguf::kString)
            tok.chatTemplate = m.strValue;
    }
    if (!tok.tokens.empty())
        if (Status v = checkTokenizerData(tok); !v.ok())
            return Status(StatusCode::InvalidFormat, std::string("QEL: ") + v.message());
    w.setTokenizer(tok);
    w.setChatTemplate(tok.chatTemplate);

    // Tokenizer model: "llama" is a SentencePiece vocabulary, which puts a marker in front of
    // the text unless the file says otherwise; "gpt2" is a merge-list vocabulary.
    const MetaItem* tokModel =
        lastItem(items, "tokenizer.ggml.model", [](uint32_t t) { return t == gguf::kString; });
    TokenizerModel model;
    // A vocabulary of another model (WordPiece "bert", Unigram "t5", ...) would convert and then
    // cut every text into unknown ids; only a file without a vocabulary may say so otherwise.
    if (tokModel && tokModel->strValue != "llama" && tokModel->strValue != "gpt2" &&
        tokModel->strValue != "no_vocab" && tokModel->strValue != "none")
        return Status(StatusCode::Unsupported, "QEL: unsupported tokenizer model \"" +
                                                   printable(tokModel->strValue) +
                                                   "\" (qel runs \"llama\" and \"gpt2\")");
    if (tokModel && tokModel->strValue == "llama") {
        const MetaItem* prefix = lastItem(items, "tokenizer.ggml.add_space_prefix", isIntType);
        model.kind = TokenizerKind::SentencePiece;
        model.addSpacePrefix = !prefix || prefix->intValue != 0;
        // Each text between special tokens gets its own marker, as in the vocabulary's own
        // tokenizer.
        model.prefixEachText = true;
    } else if (tokModel && tokModel->strValue == "gpt2") {
        model.kind = TokenizerKind::Bpe;
        // The split the vocabulary was trained with, by name; a name the table does not know
        // keeps the built-in split.
        const MetaItem* pre =
            lastItem(items, "tokenizer.ggml.pre", [](uint32_t t) { return t == gguf::kString; });
        if (pre) {
            if (const NamedPreTokenizer* named = findNamedPreTokenizer(pre->strValue)) {
                model.hasPipeline = true;
                model.preTokenizer = named->json;
                if (named->normalizer) model.normalizer = named->normalizer;
                model.byteLevel = 1;
                model.ignoreMerges = named->ignoreMerges;
                // User-defined tokens are matched before splitting, as the special ones are.
                for (size_t i = 0; i < tok.tokenTypes.size() && i < tok.tokens.size(); ++i)
                    if (tok.tokenTypes[i] == 4) model.addedTokens.push_back(int32_t(i));
            } else {
                warning = "unknown pre-tokenizer \"" + printable(pre->strValue) +
                          "\": the text is split the built-in byte-level way";
            }
        }
    }
    // Whether a BOS id goes first and an EOS id last, when the file says.
    if (const MetaItem* b = lastItem(items, "tokenizer.ggml.add_bos_token", isIntType))
        model.addBos = b->intValue != 0;
    if (const MetaItem* e = lastItem(items, "tokenizer.ggml.add_eos_token", isIntType))
        model.addEos = e->intValue != 0;
    st = writeTokenizerModel(w, model);
    if (st.ok()) st = ops::writeRopeScaling(w, rope);
    if (!st.ok()) return st;

    // Head counts for restoring the rotate-half row order of attn_q / attn_k.
    const bool permute = adjacentPairRotary(arch);
    uint64_t heads = 0, kvHeads = 0;
    if (permute) {
        const MetaItem* h = lastItem(items, arch + ".attention.head_count", isIntType);
        const MetaItem* hk = lastItem(items, arch + ".attention.head_count_kv", isIntType);
        heads = h ? h->intValue : 0;
        kvHeads = hk ? hk->intValue : heads;
    }

    tensors = g.tensors.size();
    tensorBytes = 0;
    bool decodedAny = false;
    for (const GgufTensor& t : g.tensors) {
        const DeqEntry* deq = findDeq(t.type);
        const int ctype = gguf::containerTypeOf(t.type);
        if (!deq && ctype < 0) {
            return Status(StatusCode::Unsupported,
                          "QEL: unsupported GGUF tensor type " + std::to_string(t.type) + " (" +
                              gguf::ggmlTypeName(t.type) + ") for " + t.name);
        }
        // Only what a runtime here can multiply is written: a container type without a row
        // kernel would convert and then fail to load.
        if (!deq) {
            const TensorTypeInfo* info = tensorType(uint32_t(ctype));
            if (!info || !info->hasKernel)
                return Status(StatusCode::Unsupported,
                              "QEL: unsupported GGUF tensor type " + std::to_string(t.type) + " (" +
                                  gguf::ggmlTypeName(t.type) + ") for " + t.name +
                                  ": no runtime here has a kernel for it");
        }
        Handling how = deq                      ? Handling::Decode
                       : t.type == gguf::kTQ4_0 ? Handling::RepackQ40
                       : t.type == gguf::kTQ8_K ? Handling::RepackQ8K
                                                : Handling::Copy;
        const gguf::TypeInfo ti = gguf::ggmlTypeInfo(t.type);
        const uint64_t d0 = t.dims[0];
        if (how == Handling::Decode && d0 % ti.blockSize != 0)
            return Status(StatusCode::Unsupported,
                          "QEL: cannot dequant row of " + t.name + " (dim0 % blockSize != 0)");
        uint64_t rows = 1;
        for (uint32_t i = 1; i < t.ndim; ++i) rows *= t.dims[i];  // no overflow: size is checked
        // Rotary row order: a fixed permutation of whole rows within each head.
        uint64_t headRows = 0;
        if (permute && t.ndim == 2 &&
            (endsWith(t.name, ".attn_q.weight") || endsWith(t.name, ".attn_k.weight"))) {
            const uint64_t n = endsWith(t.name, ".attn_q.weight") ? heads : kvHeads;
            if (n == 0 || rows % n != 0 || (rows / n) % 2 != 0)
                return Status(StatusCode::Unsupported,
                              "QEL: cannot restore the rotary row order of " + t.name +
                                  " (head count does not divide its rows)");
            headRows = rows / n;
        }
        const uint16_t outType = uint16_t(how == Handling::Decode ? uint16_t(DType::BF16) : ctype);
        const uint64_t start = g.dataStart + t.offset;
        if (rows == 0 || t.size == 0) {
            // Nothing to copy; the writer decides about an empty tensor.
            st = w.addTensorFrom(f, t.name.c_str(), outType, t.dims, uint16_t(t.ndim), start, 0);
            if (!st.ok()) return st;
            continue;
        }
        if (how == Handling::Copy && headRows == 0) {
            // The writer copies the bytes file to file when it writes.
            st = w.addTensorFrom(f, t.name.c_str(), outType, t.dims, uint16_t(t.ndim), start,
                                 t.size);
            if (!st.ok()) return st;
            tensorBytes += t.size;
            continue;
        }
        if (how == Handling::RepackQ8K) {
            st = checkQ8KScales(f, start, t.size, t.name);
            if (!st.ok()) return st;
        }
        RowFill::Plan plan{f, t.name, how, deq, start, rows, t.size / rows, 0, headRows, 0, d0};
        plan.blocks = plan.rowBytes / (ti.blockBytes ? ti.blockBytes : 1);
        plan.outRowBytes = how == Handling::Decode      ? 2 * d0
                           : how == Handling::RepackQ8K ? plan.blocks * 290
                                                        : plan.rowBytes;
        const uint64_t made = plan.outRowBytes * rows;
        st = w.addTensorFilled(RowFill(std::move(plan)), t.name.c_str(), outType, t.dims,
                               uint16_t(t.ndim), made);
        if (!st.ok()) return st;
        tensorBytes += made;
        decodedAny = decodedAny || how == Handling::Decode;
    }

    const MetaItem* ft = lastItem(items, "general.file_type", isU32);
    if (ft) quantization = fileTypeLabel(uint32_t(ft->intValue));
    if (decodedAny) {
        quantization = "dequant-bf16";
        st = w.addMetaStr("general.converted_from", "gguf-iq-dequant-bf16-v1");
        if (!st.ok()) return st;
    }

    // Nothing is written that the reader would refuse.
    st = w.checkTensors();
    if (!st.ok()) return st;
    files.tmpPath = std::string(dst) + ".tmp";
    files.tmpWritten = true;
    st = w.write(files.tmpPath.c_str());
    if (!st.ok()) return st;
    std::error_code ec;
    std::filesystem::rename(files.tmpPath, dst, ec);
    if (ec)
        return Status(StatusCode::IOError,
                      "QEL: cannot move the container into place at " + std::string(dst));
    files.tmpWritten = false;

    FILE* o = std::fopen(dst, "rb");
    if (o) {
        if (seek64(o, 0, SEEK_END) == 0) {
            const int64_t n = tell64(o);
            if (n >= 0) outputBytes = uint64_t(n);
        }
        std::fclose(o);
    }
    seconds = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - t0)
                         .count()) /
              1e9;
    return Status::success();
}

}  // namespace qor
