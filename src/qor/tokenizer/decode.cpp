// Token ids to text: each token's decoded text, joined, then byte-token spellings to bytes.
#include "qor/tokenizer/tokenizer.h"

namespace qor {

namespace {

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces every "<0xHH>" spelling by its byte; the bytes produced are not scanned again.
void unescapeBytes(std::string& text) {
    if (text.find("<0x") == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        if (i + 6 <= n && text[i] == '<' && text[i + 1] == '0' && text[i + 2] == 'x' &&
            text[i + 5] == '>') {
            const int hi = hexVal(text[i + 3]), lo = hexVal(text[i + 4]);
            if (hi >= 0 && lo >= 0) {
                out += char((hi << 4) | lo);
                i += 6;
                continue;
            }
        }
        out += text[i++];
    }
    text.swap(out);
}

}  // namespace

Status Tokenizer::decode(const std::vector<int32_t>& ids, std::string& out, bool textStart) const {
    if (!valid()) return Status::invalidFormat("tokenizer: not loaded");
    out.clear();
    // The token that carries the prefix's marker: the first one after a leading BOS id.
    size_t marked = ids.size();
    if (prefix_ && textStart && !ids.empty())
        marked = data_.bosId >= 0 && ids[0] == data_.bosId ? 1 : 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        const int32_t id = ids[i];
        if (id < 0 || size_t(id) >= decoded_.size())
            return Status::invalidFormat("tokenizer: token id out of range");
        const std::string& d = decoded_[size_t(id)];
        if (i == marked && startsWithMarker(size_t(id)))
            out.append(d, 1, std::string::npos);
        else
            out += d;
    }
    // Byte-level tokens were turned into their bytes one by one when the vocabulary loaded.
    if (!gpt2Style_) unescapeBytes(out);
    return Status::success();
}

}  // namespace qor
