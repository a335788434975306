#include "qor/tokenizer/tokenizer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>

#include "byte_chars.h"
#include "special_matcher.h"
#include "text_pipeline.h"
#include "utf8.h"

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

// "<0x" two hexadecimal digits ">": a piece that stands for one raw byte.
bool isByteSpelling(const std::string& t) {
    return t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' &&
           std::isxdigit(uint8_t(t[3])) && std::isxdigit(uint8_t(t[4]));
}

}  // namespace

Status checkTokenizerData(const TokenizerData& data) {
    if (data.tokens.empty()) return Status::invalidFormat("tokenizer: empty token list");
    const auto refuse = [](const std::string& why) {
        return Status(StatusCode::InvalidFormat, "tokenizer: " + why);
    };
    if (data.tokens.size() > kMaxVocabularyTokens)
        return refuse("a vocabulary of " + std::to_string(data.tokens.size()) +
                      " tokens is more than the " + std::to_string(kMaxVocabularyTokens) +
                      " it may have");
    if (data.merges.size() > kMaxVocabularyTokens)
        return refuse(std::to_string(data.merges.size()) + " merges are more than the " +
                      std::to_string(kMaxVocabularyTokens) + " a vocabulary may have");
    size_t bytes = 0;
    for (const std::string& t : data.tokens) bytes += t.size();
    for (const std::string& m : data.merges) bytes += m.size();
    if (bytes > kMaxVocabularyBytes)
        return refuse("a vocabulary of " + std::to_string(bytes) + " bytes is more than the " +
                      std::to_string(kMaxVocabularyBytes) + " it may have");
    return Status::success();
}

namespace {

// Whether a token of this type is matched whole before splitting: control and unknown tokens,
// and a SentencePiece vocabulary's user-defined pieces (type 4).
bool matchedWhole(int32_t type, TokenizerKind kind) {
    return type == 2 || type == 3 || (type == 4 && kind == TokenizerKind::SentencePiece);
}

// The text of the tokens matched before splitting, in bytes (a repeated added id counts again).
size_t matchedBytes(const TokenizerData& data, const TokenizerModel& model) {
    size_t bytes = 0;
    if (data.tokenTypes.size() == data.tokens.size())
        for (size_t i = 0; i < data.tokens.size(); ++i)
            if (matchedWhole(data.tokenTypes[i], model.kind)) bytes += data.tokens[i].size();
    if (model.hasPipeline)
        for (int32_t id : model.addedTokens)
            if (id >= 0 && size_t(id) < data.tokens.size()) bytes += data.tokens[size_t(id)].size();
    return bytes;
}

}  // namespace

Status Tokenizer::load(TokenizerData data, TokenizerModel model) {
    if (Status st = checkTokenizerData(data); !st.ok()) return st;
    // The matcher of these tokens takes about 40 bytes per byte of their text.
    if (const size_t bytes = matchedBytes(data, model); bytes > kMaxMatchedTokenBytes)
        return Status(StatusCode::InvalidFormat,
                      "tokenizer: special and added tokens of " + std::to_string(bytes) +
                          " bytes are more than the " + std::to_string(kMaxMatchedTokenBytes) +
                          " they may have");
    std::shared_ptr<textpipe::Pipeline> pipeline;
    if (model.hasPipeline) {
        pipeline = std::make_shared<textpipe::Pipeline>();
        Status st = pipeline->build(model.normalizer, model.preTokenizer);
        if (!st.ok()) return st;
    }
    if (!data.scores.empty() && data.scores.size() != data.tokens.size()) data.scores.clear();
    data_ = std::move(data);
    model_ = std::move(model);
    pipeline_ = std::move(pipeline);
    return buildIndexes();
}

Status Tokenizer::buildIndexes() {
    const std::vector<std::string>& toks = data_.tokens;
    const std::vector<std::string>& merges = data_.merges;
    gpt2Style_ = false;
    if (pipeline_ && model_.byteLevel >= 0) {
        gpt2Style_ = model_.byteLevel == 1;
    } else if (pipeline_ && pipeline_->byteLevel()) {
        gpt2Style_ = true;
    } else if (!merges.empty()) {
        const std::string& m = merges[0];
        gpt2Style_ =
            m.find(kGpt2Space) != std::string::npos && m.find(kMarker) == std::string::npos;
    }

    tokenIndex_.build(toks);
    mergeIndex_.build(merges);

    specials_.clear();
    strip_.clear();
    if (data_.tokenTypes.size() == toks.size())
        for (size_t i = 0; i < toks.size(); ++i)
            if (matchedWhole(data_.tokenTypes[i], model_.kind))
                specials_.emplace_back(toks[i], int32_t(i));
    if (pipeline_) {
        // Added tokens are matched like the special ones, and some take the whitespace beside
        // them.
        std::vector<bool> listed(toks.size());
        for (const auto& sp : specials_) listed[size_t(sp.second)] = true;
        for (int32_t id : model_.addedTokens)
            if (id >= 0 && size_t(id) < toks.size() && !listed[size_t(id)]) {
                listed[size_t(id)] = true;
                specials_.emplace_back(toks[size_t(id)], id);
            }
        strip_.assign(toks.size(), 0);
        for (int32_t id : model_.leftStrip)
            if (id >= 0 && size_t(id) < toks.size()) strip_[size_t(id)] |= 1;
        for (int32_t id : model_.rightStrip)
            if (id >= 0 && size_t(id) < toks.size()) strip_[size_t(id)] |= 2;
    }
    std::stable_sort(specials_.begin(), specials_.end(), [](const auto& a, const auto& b) {
        if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
        return a.first < b.first;
    });
    // An empty special token could never advance the scan; it takes no part in matching.
    auto matcher = std::make_shared<SpecialMatcher>();
    matcher->build(specials_);
    matcher_ = std::move(matcher);

    // Symbol index for the merge step. Symbols never contain a plain space (spaces are
    // escaped before merging), so a merge rule is usable only when it holds exactly one space.
    symTexts_.clear();
    symIndex_.build(symTexts_);
    symToken_.clear();
    pairs_.clear();
    auto intern = [this](std::string text) {
        if (const int32_t id = symIndex_.find(symTexts_, text); id >= 0) return id;
        const int32_t id = int32_t(symTexts_.size());
        symTexts_.push_back(std::move(text));
        symIndex_.add(symTexts_);
        symToken_.push_back(tokenToId(symTexts_.back()));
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
    symTexts_.shrink_to_fit();
    symToken_.shrink_to_fit();
    for (int c = 0; c < 128; ++c) {
        const char ch = char(c);
        asciiSym_[c] = symIndex_.find(symTexts_, std::string_view(&ch, 1));
    }

    // SentencePiece kind: the pieces joining may produce are the ordinary ones; special,
    // unused and byte pieces are reached only through matching and byte fallback.
    byScore_ = model_.kind == TokenizerKind::SentencePiece && !gpt2Style_ && merges.empty() &&
               !data_.scores.empty();
    prefix_ = (pipeline_ ? pipeline_->prependsMarker() : model_.addSpacePrefix) && !gpt2Style_;
    pieces_.clear();
    std::fill(std::begin(byteToken_), std::end(byteToken_), -1);
    if (byScore_) {
        const bool typed = data_.tokenTypes.size() == toks.size();
        std::vector<bool> joinable(toks.size());
        for (size_t i = 0; i < toks.size(); ++i) {
            const int32_t type = typed ? data_.tokenTypes[i] : 1;
            joinable[i] = type != 2 && type != 3 && type != 5 && type != 6 && !toks[i].empty() &&
                          !isByteSpelling(toks[i]);
        }
        pieces_.build(toks, data_.scores, joinable);
    }
    // The "<0xHH>" pieces that spell characters which are no piece.
    if (byScore_ || (pipeline_ && model_.byteFallback)) {
        static const char kHex[] = "0123456789ABCDEF";
        for (int b = 0; b < 256; ++b) {
            std::string spelling = {'<', '0', 'x', kHex[b >> 4], kHex[b & 15], '>'};
            int32_t id = tokenToId(spelling);
            if (id < 0) {
                spelling[3] = char(std::tolower(uint8_t(spelling[3])));
                spelling[4] = char(std::tolower(uint8_t(spelling[4])));
                id = tokenToId(spelling);
            }
            byteToken_[b] = id;
        }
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
        } else if (isByteSpelling(t)) {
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

Tokenizer::PieceTable::Key Tokenizer::PieceTable::keyOf(const char* p, size_t n) {
    uint64_t head = 0;
    if (n >= 8) {
        std::memcpy(&head, p, 8);
    } else if (n >= 4) {
        uint32_t lo, hi;  // two loads that overlap in the middle
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        head = lo | (uint64_t(hi) << (8 * (n - 4)));
    } else if (n > 0) {
        head = uint8_t(p[0]) | (uint64_t(uint8_t(p[n / 2])) << (8 * (n / 2))) |
               (uint64_t(uint8_t(p[n - 1])) << (8 * (n - 1)));
    }
    uint64_t h = (head ^ (0x9E3779B97F4A7C15ull * (n + 1))) * 0xFF51AFD7ED558CCDull;
    for (size_t i = 8; i < n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + std::min(i, n - 8), 8);  // the last word may overlap the one before
        h = ((h ^ (h >> 32)) ^ v) * 0xFF51AFD7ED558CCDull;
    }
    // Fold the high bits down: the low bits pick the slot.
    h = (h ^ (h >> 32)) * 0xC4CEB9FE1A85EC53ull;
    return Key{head, uint32_t(h ^ (h >> 29)), uint32_t(n)};
}

void Tokenizer::PieceTable::build(const std::vector<std::string>& tokens,
                                  const std::vector<float>& scores,
                                  const std::vector<bool>& joinable) {
    size_t count = 0;
    for (bool j : joinable) count += j;
    size_t cap = 16;
    while (cap < count * 2) cap <<= 1;
    slots_.assign(cap, Slot{0, 0, 0, Hit{-1, 0.0f}});
    mask_ = cap - 1;
    // Every pair of neighbouring characters inside a piece, one bit of its hash each; 16 bits
    // per pair keep false alarms rare.
    std::vector<uint32_t> pairHashes;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (!joinable[i]) continue;
        const std::string& t = tokens[i];
        const Key k = keyOf(t.data(), t.size());
        // A score that is not a number never wins a join.
        const float score = std::isnan(scores[i]) ? -INFINITY : scores[i];
        for (size_t s = k.hash & mask_;; s = (s + 1) & mask_) {
            Slot& slot = slots_[s];
            if (slot.hit.id < 0) {
                slot = Slot{k.head, k.hash, k.len, Hit{int32_t(i), score}};
                break;
            }
            if (slot.hash == k.hash && tokens[size_t(slot.hit.id)] == t) break;  // lowest id wins
        }
        for (size_t a = 0, b = 0; a < t.size(); a = b) {
            b = std::min(a + utf8Len(uint8_t(t[a])), t.size());
            if (b == t.size()) break;
            const size_t end = std::min(b + utf8Len(uint8_t(t[b])), t.size());
            pairHashes.push_back(keyOf(t.data() + a, end - a).hash);
        }
    }
    std::sort(pairHashes.begin(), pairHashes.end());
    const size_t pairs =
        size_t(std::unique(pairHashes.begin(), pairHashes.end()) - pairHashes.begin());
    size_t bits = 4096;
    while (bits < pairs * 16) bits <<= 1;
    pairBits_.assign(bits / 64, 0);
    pairMask_ = bits - 1;
    for (size_t i = 0; i < pairs; ++i) {
        const size_t h = pairHashes[i] & pairMask_;
        pairBits_[h >> 6] |= uint64_t(1) << (h & 63);
    }
}

const Tokenizer::PieceTable::Hit* Tokenizer::PieceTable::find(
    const std::vector<std::string>& tokens, const char* p, const Key& k) const {
    if (slots_.empty()) return nullptr;
    for (size_t s = k.hash & mask_;; s = (s + 1) & mask_) {
        const Slot& slot = slots_[s];
        if (slot.hit.id < 0) return nullptr;
        if (slot.hash == k.hash && slot.len == k.len && slot.head == k.head &&
            (k.len <= 8 ||
             std::memcmp(tokens[size_t(slot.hit.id)].data() + 8, p + 8, k.len - 8) == 0))
            return &slot.hit;
    }
}

bool Tokenizer::startsWithMarker(size_t id) const {
    const bool special =
        id < data_.tokenTypes.size() && (data_.tokenTypes[id] == 2 || data_.tokenTypes[id] == 3);
    return !special && data_.tokens[id].compare(0, 3, kMarker) == 0;
}

int32_t Tokenizer::mergeRank(const std::string& merge) const {
    return mergeIndex_.find(data_.merges, merge);
}

int32_t Tokenizer::tokenToId(const std::string& token) const {
    return tokenIndex_.find(data_.tokens, token);
}

namespace {

uint64_t textHash(std::string_view s) {
    return std::hash<std::string_view>()(s) * 0x9E3779B97F4A7C15ull;
}

}  // namespace

void Tokenizer::TextIndex::reset(size_t count) {
    size_t cap = 16;
    while (cap < count * 2) cap <<= 1;
    slots_.assign(cap, Slot{0, -1});
    mask_ = cap - 1;
    count_ = 0;
}

void Tokenizer::TextIndex::place(const std::vector<std::string>& texts, size_t i) {
    const uint64_t h = textHash(texts[i]);
    for (size_t k = size_t(h >> 32) & mask_;; k = (k + 1) & mask_) {
        Slot& s = slots_[k];
        if (s.index < 0) {
            s = Slot{uint32_t(h), int32_t(i)};
            ++count_;
            return;
        }
        if (s.tag == uint32_t(h) && texts[size_t(s.index)] == texts[i]) return;  // lowest wins
    }
}

void Tokenizer::TextIndex::build(const std::vector<std::string>& texts) {
    reset(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) place(texts, i);
}

void Tokenizer::TextIndex::add(const std::vector<std::string>& texts) {
    if ((count_ + 1) * 2 > slots_.size()) {
        // Grown to twice the texts so far, all placed again.
        reset(texts.size() * 2);
        for (size_t i = 0; i + 1 < texts.size(); ++i) place(texts, i);
    }
    place(texts, texts.size() - 1);
}

int32_t Tokenizer::TextIndex::find(const std::vector<std::string>& texts,
                                   std::string_view s) const {
    if (slots_.empty()) return -1;
    const uint64_t h = textHash(s);
    for (size_t k = size_t(h >> 32) & mask_;; k = (k + 1) & mask_) {
        const Slot& slot = slots_[k];
        if (slot.index < 0) return -1;
        if (slot.tag == uint32_t(h) && texts[size_t(slot.index)] == s) return slot.index;
    }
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
