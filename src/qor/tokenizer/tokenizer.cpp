#include "qor/tokenizer/tokenizer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "byte_chars.h"

namespace qor {

namespace {

constexpr char kMarker[] = "\xE2\x96\x81";  // U+2581
constexpr char kGpt2Space[] = "\xC4\xA0";   // U+0120

void appendUtf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
        s += char(cp);
    } else if (cp < 0x800) {
        s += char(0xC0 | (cp >> 6));
        s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += char(0xE0 | (cp >> 12));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    } else {
        s += char(0xF0 | (cp >> 18));
        s += char(0x80 | ((cp >> 12) & 0x3F));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    }
}

// Decodes one UTF-8 character at s[i] when it is well formed; returns its length, 0 otherwise.
size_t decodeUtf8(const std::string& s, size_t i, uint32_t& cp) {
    const unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
        const unsigned char d = s[i + k];
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    return n;
}

}  // namespace

Status Tokenizer::load(TokenizerData data) {
    if (data.tokens.empty()) return Status::invalidFormat("tokenizer: empty token list");
    if (!data.scores.empty() && data.scores.size() != data.tokens.size()) data.scores.clear();
    data_ = std::move(data);
    return buildIndexes();
}

Status Tokenizer::buildIndexes() {
    const std::vector<std::string>& toks = data_.tokens;
    const std::vector<std::string>& merges = data_.merges;
    gpt2Style_ = false;
    if (!merges.empty()) {
        const std::string& m = merges[0];
        gpt2Style_ =
            m.find(kGpt2Space) != std::string::npos && m.find(kMarker) == std::string::npos;
    }

    tokenToId_.clear();
    tokenToId_.reserve(toks.size());
    for (size_t i = 0; i < toks.size(); ++i) tokenToId_.emplace(toks[i], int32_t(i));
    mergeRanks_.clear();
    mergeRanks_.reserve(merges.size());
    for (size_t i = 0; i < merges.size(); ++i) mergeRanks_.emplace(merges[i], int32_t(i));

    specials_.clear();
    if (data_.tokenTypes.size() == toks.size()) {
        for (size_t i = 0; i < toks.size(); ++i)
            if (data_.tokenTypes[i] == 2 || data_.tokenTypes[i] == 3)
                specials_.emplace_back(toks[i], int32_t(i));
    }
    std::stable_sort(specials_.begin(), specials_.end(), [](const auto& a, const auto& b) {
        if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
        return a.first < b.first;
    });
    for (auto& v : specialsByFirst_) v.clear();
    for (size_t i = 0; i < specials_.size(); ++i) {
        // An empty special token could never advance the scan; it takes no part in matching.
        if (specials_[i].first.empty()) continue;
        specialsByFirst_[uint8_t(specials_[i].first[0])].push_back(int32_t(i));
    }

    // Symbol index for the merge step. Symbols never contain a plain space (spaces are
    // escaped before merging), so a merge rule is usable only when it holds exactly one space.
    symIds_.clear();
    symTexts_.clear();
    symToken_.clear();
    pairs_.clear();
    symTexts_.reserve(merges.size() * 3 + 256);
    auto intern = [this](std::string text) {
        auto it = symIds_.find(std::string_view(text));
        if (it != symIds_.end()) return it->second;
        const int32_t id = int32_t(symTexts_.size());
        symTexts_.push_back(std::move(text));
        symIds_.emplace(std::string_view(symTexts_.back()), id);
        auto t = tokenToId_.find(symTexts_.back());
        symToken_.push_back(t == tokenToId_.end() ? -1 : t->second);
        return id;
    };
    for (int b = 0; b < 256; ++b) {
        byteChar_[b].clear();
        appendUtf8(byteChar_[b], bytechars::codepointOf(uint8_t(b)));
        byteSym_[b] = gpt2Style_ ? intern(byteChar_[b]) : -1;
    }
    std::vector<std::pair<uint64_t, PairInfo>> pairList;
    pairList.reserve(merges.size());
    for (size_t r = 0; r < merges.size(); ++r) {
        const std::string& m = merges[r];
        const size_t sp = m.find(' ');
        if (sp == std::string::npos || m.find(' ', sp + 1) != std::string::npos) continue;
        const int32_t l = intern(m.substr(0, sp));
        const int32_t rr = intern(m.substr(sp + 1));
        const int32_t merged = intern(m.substr(0, sp) + m.substr(sp + 1));
        pairList.emplace_back((uint64_t(uint32_t(l)) << 32) | uint32_t(rr),
                              PairInfo{int32_t(r), merged});
    }
    pairs_.build(pairList);
    for (int c = 0; c < 128; ++c) {
        auto it = symIds_.find(std::string_view(reinterpret_cast<const char*>(&c), 1));
        asciiSym_[c] = it == symIds_.end() ? -1 : it->second;
    }

    // Decoded text of every token, so that decoding is a concatenation.
    decoded_.assign(toks.size(), std::string());
    for (size_t i = 0; i < toks.size(); ++i) {
        const bool special =
            i < data_.tokenTypes.size() && (data_.tokenTypes[i] == 2 || data_.tokenTypes[i] == 3);
        const std::string& t = toks[i];
        std::string& d = decoded_[i];
        if (special) {
            d = t;
        } else if (!gpt2Style_) {
            d = t;
            unescapeWhitespace(d);
        } else if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' &&
                   std::isxdigit(uint8_t(t[3])) && std::isxdigit(uint8_t(t[4]))) {
            // A byte token stands for its byte. Byte-level text is not scanned for such
            // spellings afterwards: there the characters "<0x41>" are just text.
            d = char(std::stoi(t.substr(3, 2), nullptr, 16));
        } else {
            // Every character of the byte table stands for its byte; the whitespace marker
            // stands for a space; anything else is kept as written.
            d.reserve(t.size());
            for (size_t k = 0; k < t.size();) {
                uint32_t cp = 0;
                size_t n = decodeUtf8(t, k, cp);
                int b = n ? bytechars::byteOf(cp) : -1;
                if (n && b >= 0) {
                    d += char(b);
                } else if (n == 3 && cp == 0x2581) {
                    d += ' ';
                } else {
                    n = n ? n : 1;
                    d.append(t, k, n);
                }
                k += n;
            }
        }
    }
    return Status::success();
}

void Tokenizer::PairTable::build(const std::vector<std::pair<uint64_t, PairInfo>>& entries) {
    size_t cap = 16;
    unsigned bits = 4;
    while (cap < entries.size() * 2) {
        cap <<= 1;
        ++bits;
    }
    slots_.assign(cap, Slot{kEmpty, PairInfo{0, 0}});
    mask_ = cap - 1;
    shift_ = 64 - bits;
    for (const auto& [key, info] : entries) {
        for (size_t i = (key * 0x9E3779B97F4A7C15ull) >> shift_;; i = (i + 1) & mask_) {
            if (slots_[i].key == key) break;  // a repeated merge keeps its lowest rank
            if (slots_[i].key == kEmpty) {
                slots_[i] = Slot{key, info};
                break;
            }
        }
    }
}

int32_t Tokenizer::mergeRank(const std::string& merge) const {
    auto it = mergeRanks_.find(merge);
    return it == mergeRanks_.end() ? -1 : it->second;
}

int32_t Tokenizer::tokenToId(const std::string& token) const {
    auto it = tokenToId_.find(token);
    return it == tokenToId_.end() ? -1 : it->second;
}

Status Tokenizer::tokenToString(int32_t id, std::string& out) const {
    if (id < 0 || size_t(id) >= data_.tokens.size())
        return Status::invalidFormat("tokenizer: token id out of range");
    out = data_.tokens[size_t(id)];
    return Status::success();
}

namespace {

// Replaces every space by `marker`.
void escapeSpaces(std::string& text, const char* marker) {
    if (text.find(' ') == std::string::npos) return;
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (char c : text) {
        if (c == ' ')
            out += marker;
        else
            out += c;
    }
    text.swap(out);
}

// Turns U+2581 (and U+0120 when `gpt2` is set) back into spaces.
void unescapeSpaces(std::string& text, bool gpt2) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, kMarker) == 0) {
            out += ' ';
            i += 3;
        } else if (gpt2 && text.compare(i, 2, kGpt2Space) == 0) {
            out += ' ';
            i += 2;
        } else {
            out += text[i++];
        }
    }
    text.swap(out);
}

}  // namespace

void Tokenizer::escapeWhitespace(std::string& text) const {
    escapeSpaces(text, gpt2Style_ ? kGpt2Space : kMarker);
}
void Tokenizer::unescapeWhitespace(std::string& text) const {
    unescapeSpaces(text, gpt2Style_);
}
void escapeWhitespace(std::string& text) {
    escapeSpaces(text, kMarker);
}
void unescapeWhitespace(std::string& text) {
    unescapeSpaces(text, false);
}

}  // namespace qor
