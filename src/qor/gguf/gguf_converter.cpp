// GGUF file -> model container. Tensors whose container layout equals GGUF's are streamed from
// the GGUF file by the writer; everything else (low-bit types decoded to BF16, Q4_0 and Q8_K
// repacked into the container's block layouts, attention rows put back into rotate-half order)
// is staged row by row in a side file beside the destination. The container is written to
// "<dst>.tmp" and renamed into place only when it is complete.
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "qor/base/text.h"
#include "qor/container/qel2_format.h"
#include "qor/container/qel2_writer.h"
#include "qor/gguf/gguf.h"
#include "qor/gguf/lowbit.h"
#include "qor/kernels/quant/quant.h"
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

// The five low-bit types decoded to BF16 (type codes 10, 16, 18, 21 and 22: mask 0x650400).
const DeqEntry* findDeq(uint32_t type) {
    static const DeqEntry kQ2K{lowbit::dequantQ2K, 84}, kIQ2XXS{lowbit::dequantIQ2XXS, 66},
        kIQ3XXS{lowbit::dequantIQ3XXS, 98}, kIQ3S{lowbit::dequantIQ3S, 110},
        kIQ2S{lowbit::dequantIQ2S, 82};
    switch (type) {
        case gguf::kTQ2_K:
            return &kQ2K;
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

// Architectures whose GGUF files store attn_q / attn_k rows in the adjacent-pair rotary order.
bool adjacentPairRotary(const std::string& arch) {
    return arch == "llama";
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

inline uint16_t bf16Round(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    return uint16_t((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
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

// Open files of one call; every way out closes them and removes the side files.
struct Files {
    FILE* src = nullptr;
    FILE* stage = nullptr;
    std::string stagePath;
    std::string tmpPath;
    bool tmpWritten = false;
    ~Files() {
        if (src) std::fclose(src);
        if (stage) {
            std::fclose(stage);
            std::remove(stagePath.c_str());
        }
        if (tmpWritten) std::remove(tmpPath.c_str());
    }
};

}  // namespace

Status QELConverter::convert(const char* src, const char* dst) {
    if (!src || !dst) return Status::invalidFormat("QEL: null path");
    const auto t0 = std::chrono::steady_clock::now();
    Files files;
    files.src = std::fopen(src, "rb");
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
    w.setTokenizer(tok);
    w.setChatTemplate(tok.chatTemplate);

    // Tokenizer model: "llama" is a SentencePiece vocabulary, which puts a marker in front of
    // the text unless the file says otherwise; "gpt2" is a merge-list vocabulary.
    const MetaItem* tokModel =
        lastItem(items, "tokenizer.ggml.model", [](uint32_t t) { return t == gguf::kString; });
    TokenizerModel model;
    if (tokModel && tokModel->strValue == "llama") {
        const MetaItem* prefix = lastItem(items, "tokenizer.ggml.add_space_prefix", isIntType);
        model.kind = TokenizerKind::SentencePiece;
        model.addSpacePrefix = !prefix || prefix->intValue != 0;
    } else if (tokModel && tokModel->strValue == "gpt2") {
        model.kind = TokenizerKind::Bpe;
    }
    st = writeTokenizerModel(w, model);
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
    files.stagePath = std::string(dst) + ".deq";
    uint64_t stageOffset = 0;
    bool decodedAny = false;
    std::vector<uint8_t> raw, out;
    std::vector<float> vals;
    std::vector<uint16_t> bf;
    for (const GgufTensor& t : g.tensors) {
        const DeqEntry* deq = findDeq(t.type);
        const int ctype = gguf::containerTypeOf(t.type);
        if (!deq && ctype < 0) {
            return Status(StatusCode::Unsupported,
                          "QEL: unsupported GGUF tensor type " + std::to_string(t.type) + " (" +
                              gguf::ggmlTypeName(t.type) + ") for " + t.name);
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
        if (how == Handling::Copy && headRows == 0) {
            st = w.addTensorFrom(f, t.name.c_str(), uint16_t(ctype), t.dims, uint16_t(t.ndim),
                                 g.dataStart + t.offset, t.size);
            if (!st.ok()) return st;
            tensorBytes += t.size;
            continue;
        }
        if (rows == 0 || t.size == 0) {
            // Nothing to stage; the writer decides about an empty tensor.
            st = w.addTensorFrom(f, t.name.c_str(),
                                 uint16_t(how == Handling::Decode ? uint16_t(DType::BF16) : ctype),
                                 t.dims, uint16_t(t.ndim), g.dataStart + t.offset, 0);
            if (!st.ok()) return st;
            continue;
        }
        const uint64_t rowBytes = t.size / rows;
        const uint64_t blocks = rowBytes / (ti.blockBytes ? ti.blockBytes : 1);
        uint64_t outRowBytes = rowBytes;
        if (how == Handling::Decode) outRowBytes = 2 * d0;
        if (how == Handling::RepackQ8K) outRowBytes = blocks * 290;
        if (!files.stage) {
            files.stage = std::fopen(files.stagePath.c_str(), "w+b");
            if (!files.stage) return Status::ioError("QEL: cannot create dequant staging file");
        }
        raw.resize(size_t(rowBytes));
        out.resize(size_t(outRowBytes));
        if (how == Handling::Decode) {
            vals.resize(size_t(d0));
            bf.resize(size_t(d0));
        }
        for (uint64_t r = 0; r < rows; ++r) {
            uint64_t from = r;
            if (headRows) {
                const uint64_t half = headRows / 2, j = r % headRows;
                from = r - j + 2 * (j % half) + j / half;
            }
            if (seek64(f, g.dataStart + t.offset + from * rowBytes) != 0 ||
                std::fread(raw.data(), 1, size_t(rowBytes), f) != size_t(rowBytes))
                return Status(StatusCode::Corrupted, "QEL: read failed for " + t.name);
            const void* data = raw.data();
            switch (how) {
                case Handling::Decode:
                    deq->fn(raw.data(), vals.data(), int64_t(d0));
                    for (uint64_t i = 0; i < d0; ++i) bf[i] = bf16Round(vals[i]);
                    data = bf.data();
                    break;
                case Handling::RepackQ40:
                    repackQ40(raw.data(), out.data(), blocks);
                    data = out.data();
                    break;
                case Handling::RepackQ8K:
                    if (!repackQ8K(raw.data(), out.data(), blocks))
                        return Status(
                            StatusCode::Unsupported,
                            "QEL: cannot repack Q8_K tensor " + t.name +
                                " (a block scale has no exact form in the container block)");
                    data = out.data();
                    break;
                case Handling::Copy:
                    break;
            }
            if (std::fwrite(data, 1, size_t(outRowBytes), files.stage) != size_t(outRowBytes))
                return Status::ioError("QEL: staging write failed");
        }
        const uint64_t staged = outRowBytes * rows;
        st = w.addTensorFrom(files.stage, t.name.c_str(),
                             uint16_t(how == Handling::Decode ? uint16_t(DType::BF16) : ctype),
                             t.dims, uint16_t(t.ndim), stageOffset, staged);
        if (!st.ok()) return st;
        stageOffset += staged;
        tensorBytes += staged;
        decodedAny = decodedAny || how == Handling::Decode;
    }
    if (files.stage && std::fflush(files.stage) != 0)
        return Status::ioError("QEL: staging write failed");

    const MetaItem* ft = lastItem(items, "general.file_type", isU32);
    if (ft) quantization = fileTypeLabel(uint32_t(ft->intValue));
    if (decodedAny) {
        quantization = "dequant-bf16";
        st = w.addMetaStr("general.converted_from", "gguf-iq-dequant-bf16-v1");
        if (!st.ok()) return st;
    }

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
