// The "qel-tokenizer-v1" blob: version, tokens, scores, types, merges, chat template, the four
// special ids and the add-BOS flag, little-endian, without padding.
#include <cstring>

#include "qor/tokenizer/tokenizer.h"

namespace qor::tokcodec {

namespace {

bool getU32(const uint8_t* d, size_t size, size_t& pos, uint32_t& v) {
    if (size - pos < 4) return false;
    std::memcpy(&v, d + pos, 4);
    pos += 4;
    return true;
}

}  // namespace

bool getStr(const uint8_t* data, size_t size, size_t& pos, std::string& out) {
    uint32_t n;
    if (pos > size || !getU32(data, size, pos, n) || size - pos < n) return false;
    out.assign(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    return true;
}

bool decodeBlob(const uint8_t* data, size_t size, TokenizerData& out) {
    size_t pos = 0;
    uint32_t version, n;
    if (!data || size < 8 || !getU32(data, size, pos, version) || version != 1) return false;
    // Counts are checked against what remains before room is made for them.
    auto count = [&](uint32_t& c, size_t perItem) {
        return getU32(data, size, pos, c) && uint64_t(c) * perItem <= size - pos;
    };
    if (!count(n, 4)) return false;
    out.tokens.resize(n);
    for (std::string& t : out.tokens)
        if (!getStr(data, size, pos, t)) return false;
    if (!count(n, 4)) return false;
    out.scores.resize(n);
    if (n) std::memcpy(out.scores.data(), data + pos, size_t(n) * 4);
    pos += size_t(n) * 4;
    if (!count(n, 4)) return false;
    out.tokenTypes.resize(n);
    if (n) std::memcpy(out.tokenTypes.data(), data + pos, size_t(n) * 4);
    pos += size_t(n) * 4;
    if (!count(n, 4)) return false;
    out.merges.resize(n);
    for (std::string& m : out.merges)
        if (!getStr(data, size, pos, m)) return false;
    if (!getStr(data, size, pos, out.chatTemplate)) return false;
    uint32_t ids[4];
    for (uint32_t& v : ids)
        if (!getU32(data, size, pos, v)) return false;
    if (size - pos < 1) return false;
    out.bosId = int32_t(ids[0]);
    out.eosId = int32_t(ids[1]);
    out.unkId = int32_t(ids[2]);
    out.padId = int32_t(ids[3]);
    out.addBos = data[pos] != 0;
    return true;
}

}  // namespace qor::tokcodec
