// Text to token ids: BOS, whitespace escaping, the space prefix, newline segments, special
// tokens, the byte-level pre-tokenizer, merging by rank and joining by score.
#include <algorithm>
#include <cstring>
#include <queue>

#include "special_matcher.h"
#include "text_pipeline.h"

#include "qor/tokenizer/tokenizer.h"
#include "utf8.h"

namespace qor {

namespace {

constexpr char kEscapedSpace[] = "\xE2\x96\x81";  // U+2581

inline bool isL(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}
inline bool isN(uint8_t c) {
    return c >= '0' && c <= '9';
}
inline bool isS(uint8_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}
inline bool isP4(uint8_t c) {
    return !isL(c) && !isN(c) && !isS(c);
}
inline bool isP2(uint8_t c) {
    return c != '\r' && c != '\n' && !isL(c) && !isN(c);
}

inline uint8_t lower(uint8_t c) {
    return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c;
}

// A contraction at i: an apostrophe (or U+2019) followed by s, t, re, ve, m, ll or d.
bool matchApostrophe(std::string_view t, size_t i, size_t& len) {
    size_t a;
    if (uint8_t(t[i]) == 0x27)
        a = 1;
    else if (i + 3 <= t.size() && t.compare(i, 3, "\xE2\x80\x99") == 0)
        a = 3;
    else
        return false;
    static const char* kSuffixes[] = {"s", "t", "re", "ve", "m", "ll", "d"};
    for (const char* s : kSuffixes) {
        const size_t n = std::strlen(s);
        if (i + a + n > t.size()) continue;
        bool eq = true;
        for (size_t k = 0; k < n && eq; ++k) eq = lower(uint8_t(t[i + a + k])) == uint8_t(s[k]);
        if (eq) {
            len = a + n;
            return true;
        }
    }
    return false;
}

size_t letterRun(std::string_view t, size_t i) {
    while (i < t.size() && isL(uint8_t(t[i]))) i += utf8Len(uint8_t(t[i]));
    return i < t.size() ? i : t.size();
}

struct Sym {
    uint32_t off;
    uint32_t len;
    int32_t id;  // symbol id, -1 when the text takes part in no merge
    int32_t prev;
    int32_t next;
};

struct Cand {
    int32_t rank;
    int32_t merged;
    int32_t left;
    int32_t right;
    int32_t leftId;
    int32_t rightId;
    bool operator<(const Cand& o) const {
        // priority_queue keeps the largest on top: lowest rank, then leftmost, wins.
        return rank != o.rank ? rank > o.rank : left > o.left;
    }
};

// One symbol of joining by score: a byte range of the text, linked to its neighbours.
struct Span {
    uint32_t off;
    uint32_t len;  // 0 once joined into the symbol on its left
    int32_t prev;
    int32_t next;
};

struct Join {
    float score;
    int32_t left;
    int32_t right;
    uint32_t len;  // bytes of the joined text; a side that has grown since makes it stale
    bool operator<(const Join& o) const {
        // Highest score on top, the leftmost among equal scores.
        return score != o.score ? score < o.score : left > o.left;
    }
};

// Per-thread work buffers, so that encoding allocates nothing per word once warm.
struct Scratch {
    std::vector<Sym> syms;
    std::vector<Cand> heap;
    std::vector<std::string_view> pieces;
    std::vector<Span> spans;
    std::vector<Join> joins;
};
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

}  // namespace

void preTokenizeGpt2(std::string_view t, std::vector<std::string_view>& pieces) {
    const size_t n = t.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t c = uint8_t(t[i]);
        size_t end;
        size_t len = 0;
        if ((c == 0x27 || c == 0xE2) && matchApostrophe(t, i, len)) {
            end = i + len;
        } else if (isP2(c) && i + 1 < n && isL(uint8_t(t[i + 1]))) {
            end = letterRun(t, i + 1);
        } else if (isL(c)) {
            end = letterRun(t, i);
        } else if (isN(c)) {
            end = i;
            while (end < n && end - i < 3 && isN(uint8_t(t[end]))) ++end;
        } else if (isP4(c) || (c == ' ' && i + 1 < n && isP4(uint8_t(t[i + 1])))) {
            end = c == ' ' ? i + 1 : i;
            while (end < n && isP4(uint8_t(t[end]))) ++end;
            while (end < n && (t[end] == '\r' || t[end] == '\n')) ++end;
        } else {
            // Line breaks and other whitespace: the whole run of space-class bytes.
            end = i;
            while (end < n && isS(uint8_t(t[end]))) ++end;
        }
        pieces.push_back(t.substr(i, end - i));
        i = end;
    }
}

Status Tokenizer::encode(const std::string& text, std::vector<int32_t>& out, bool addBos) const {
    if (!valid()) return Status::invalidFormat("tokenizer: not loaded");
    out.clear();
    const bool bos = addBos && data_.bosId >= 0;
    if (bos) out.push_back(data_.bosId);
    Status st = Status::success();
    if (pipeline_) {
        st = encodePipeline(text, out);
    } else {
        std::string copy;
        std::string_view view = text;
        const bool prefix = prefix_ && !text.empty();
        if (!gpt2Style_ && (prefix || text.find(' ') != std::string::npos)) {
            copy = text;
            escapeWhitespace(copy);
            if (prefix) {
                std::vector<int32_t> at;
                findSpecials(copy, at);
                if (model_.prefixEachText) {
                    // Each text before, between and after the special tokens starts with its
                    // own marker.
                    std::string marked;
                    marked.reserve(copy.size() + 3 * 4);
                    bool plain = false;
                    for (size_t i = 0; i < copy.size();) {
                        if (at[i] < 0) {
                            if (!plain) marked += kEscapedSpace;
                            plain = true;
                            marked += copy[i++];
                            continue;
                        }
                        const std::string& t = specials_[size_t(at[i])].first;
                        marked += t;
                        i += t.size();
                        plain = false;
                    }
                    copy.swap(marked);
                } else if (at[0] < 0) {
                    // The marker belongs to the first word: a text that opens with a special
                    // token gets none.
                    copy.insert(0, kEscapedSpace);
                }
            }
            view = copy;
        }
        if (byScore_) {
            // Joining by score runs over the whole text between special tokens, line feeds
            // included.
            st = tokenizeSegment(view, out);
        } else {
            for (size_t start = 0; st.ok() && start <= view.size();) {
                const size_t nl = view.find('\n', start);
                const size_t end = nl == std::string_view::npos ? view.size() : nl;
                st = tokenizeSegment(view.substr(start, end - start), out);
                if (!st.ok() || nl == std::string_view::npos) break;
                st = tokenizeSegment(view.substr(nl, 1), out);
                start = nl + 1;
            }
        }
    }
    // One BOS at most: a text that opens with the BOS token keeps its own.
    if (st.ok() && bos && out.size() >= 2 && out[1] == data_.bosId) out.erase(out.begin());
    return st;
}

Status Tokenizer::encodeInput(const std::string& text, std::vector<int32_t>& out,
                              bool startsSequence, bool endsInput) const {
    Status st = encode(text, out, startsSequence && addsBos());
    if (!st.ok()) return st;
    if (endsInput && addsEos() && data_.eosId >= 0 && (out.empty() || out.back() != data_.eosId))
        out.push_back(data_.eosId);
    return st;
}

Status Tokenizer::encodePipeline(std::string_view text, std::vector<int32_t>& out) const {
    thread_local std::string buf;
    thread_local std::vector<textpipe::Piece> pieces;
    auto plain = [&](size_t a, size_t b) {
        if (b <= a) return Status::success();
        buf.assign(text.data() + a, b - a);
        if (Status st = pipeline_->normalize(buf); !st.ok()) return st;
        if (Status st = pipeline_->split(buf, a == 0, pieces); !st.ok()) return st;
        for (const textpipe::Piece& p : pieces) encodePiece({buf.data() + p.off, p.len}, out);
        return Status::success();
    };
    std::vector<int32_t> at;
    findSpecials(text, at);
    size_t start = 0;  // first byte of the plain text not yet encoded
    for (size_t i = 0; i < text.size();) {
        const int32_t k = at[i];
        if (k < 0) {
            ++i;
            continue;
        }
        const auto& [spelling, id] = specials_[size_t(k)];
        const uint8_t strip = strip_[size_t(id)];
        const size_t end = strip & 1 ? std::max(start, textpipe::spaceRunBefore(text, i)) : i;
        if (Status st = plain(start, end); !st.ok()) return st;
        out.push_back(id);
        i += spelling.size();
        if (strip & 2) i = textpipe::spaceRunAfter(text, i);
        start = i;
    }
    return plain(start, text.size());
}

void Tokenizer::encodePiece(std::string_view piece, std::vector<int32_t>& out) const {
    if (piece.empty()) return;
    if (model_.ignoreMerges) {
        thread_local std::string whole;
        whole.clear();
        if (gpt2Style_) {
            for (char c : piece) whole += byteChar_[uint8_t(c)];
        } else {
            whole.assign(piece);
        }
        if (const int32_t id = tokenIndex_.find(data_.tokens, whole); id >= 0) {
            out.push_back(id);
            return;
        }
    }
    appendIds(piece, out);
}

void Tokenizer::findSpecials(std::string_view s, std::vector<int32_t>& at) const {
    if (matcher_)
        matcher_->scan(s, at);
    else
        at.assign(s.size(), -1);
}

Status Tokenizer::tokenizeSegment(std::string_view seg, std::vector<int32_t>& out) const {
    if (seg.empty()) return Status::success();
    if (!byScore_ && seg.find_first_not_of('\n') == std::string_view::npos) {
        if (const int32_t id = tokenIndex_.find(data_.tokens, seg); id >= 0) {
            out.push_back(id);
            return Status::success();
        }
    }
    if (specials_.empty()) return tokenizePlain(seg, out);

    thread_local std::vector<int32_t> at;
    findSpecials(seg, at);
    size_t i = 0, plain = 0;  // plain: first byte of the text since the last special token
    while (i < seg.size()) {
        const int32_t k = at[i];
        if (k < 0) {
            ++i;
            continue;
        }
        if (Status st = tokenizePlain(seg.substr(plain, i - plain), out); !st.ok()) return st;
        out.push_back(specials_[size_t(k)].second);
        i += specials_[size_t(k)].first.size();
        plain = i;
    }
    return tokenizePlain(seg.substr(plain), out);
}

Status Tokenizer::tokenizePlain(std::string_view text, std::vector<int32_t>& out) const {
    if (text.empty()) return Status::success();
    if (byScore_) {
        joinByScore(text, out);
        return Status::success();
    }
    if (!gpt2Style_) return tokenizeBpe(text, out);
    std::vector<std::string_view>& pieces = scratch().pieces;
    pieces.clear();
    preTokenizeGpt2(text, pieces);
    // tokenizeBpe uses the scratch symbols, not the pieces, so the list stays intact.
    for (std::string_view p : pieces) {
        Status st = tokenizeBpe(p, out);
        if (!st.ok()) return st;
    }
    return Status::success();
}

Status Tokenizer::tokenizeBpe(std::string_view word, std::vector<int32_t>& out) const {
    if (!word.empty()) appendIds(word, out);
    return Status::success();
}

void Tokenizer::appendIds(std::string_view word, std::vector<int32_t>& out) const {
    Scratch& sc = scratch();
    std::vector<Sym>& syms = sc.syms;
    syms.clear();
    // Symbols: in the byte-level style every byte stands for one character of the byte table;
    // otherwise every UTF-8 character (cut short at the end of the word) is one symbol.
    const size_t n = word.size();
    for (size_t i = 0; i < n;) {
        const uint8_t c = uint8_t(word[i]);
        size_t len;
        int32_t id;
        if (gpt2Style_) {
            len = 1;
            id = byteSym_[c];
        } else if (c < 0x80) {
            len = 1;
            id = asciiSym_[c];
        } else {
            len = std::min(utf8Len(c), n - i);
            id = symIndex_.find(symTexts_, word.substr(i, len));
        }
        const int32_t idx = int32_t(syms.size());
        syms.push_back(Sym{uint32_t(i), uint32_t(len), id, idx - 1, idx + 1});
        i += len;
    }
    syms.back().next = -1;

    // Merge by rank with a queue over adjacent pairs: the lowest rank first, the leftmost
    // among equal ranks, exactly as repeated full scans would choose.
    std::vector<Cand>& heap = sc.heap;
    heap.clear();
    auto push = [&](int32_t l, int32_t r) {
        if (l < 0 || r < 0 || syms[size_t(l)].id < 0 || syms[size_t(r)].id < 0) return;
        const uint64_t key =
            (uint64_t(uint32_t(syms[size_t(l)].id)) << 32) | uint32_t(syms[size_t(r)].id);
        const PairInfo* p = pairs_.find(key);
        if (!p) return;
        heap.push_back(Cand{p->rank, p->merged, l, r, syms[size_t(l)].id, syms[size_t(r)].id});
        std::push_heap(heap.begin(), heap.end());
    };
    for (size_t k = 0; k + 1 < syms.size(); ++k) push(int32_t(k), int32_t(k + 1));
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end());
        const Cand c = heap.back();
        heap.pop_back();
        Sym& l = syms[size_t(c.left)];
        Sym& r = syms[size_t(c.right)];
        // Stale entries: a side has merged since, or the two are no longer neighbours.
        if (l.len == 0 || r.len == 0 || l.next != c.right || l.id != c.leftId || r.id != c.rightId)
            continue;
        l.id = c.merged;
        l.len += r.len;
        r.len = 0;
        l.next = r.next;
        if (r.next >= 0) syms[size_t(r.next)].prev = c.left;
        push(l.prev, c.left);
        push(c.left, l.next);
    }

    bool lastUnknown = false;
    for (int32_t k = 0; k >= 0; k = syms[size_t(k)].next) {
        const Sym& s = syms[size_t(k)];
        int32_t tok = -1;
        if (s.id >= 0) {
            tok = symToken_[size_t(s.id)];
        } else {
            tok = tokenIndex_.find(data_.tokens, word.substr(s.off, s.len));
        }
        if (tok >= 0) {
            out.push_back(tok);
            lastUnknown = false;
            continue;
        }
        // A merge whose product is no token gives back the characters it joined.
        appendCharacters(word.substr(s.off, s.len), lastUnknown, out);
    }
}

void Tokenizer::appendCharacters(std::string_view text, bool& lastUnknown,
                                 std::vector<int32_t>& out) const {
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = uint8_t(text[i]);
        const size_t len = gpt2Style_ ? 1 : std::min(utf8Len(c), text.size() - i);
        const std::string_view ch = text.substr(i, len);
        i += len;
        int32_t tok = -1;
        if (gpt2Style_) {
            tok = symToken_[size_t(byteSym_[c])];
        } else {
            tok = tokenIndex_.find(data_.tokens, ch);
        }
        if (tok < 0 && pipeline_ && model_.byteFallback) {
            // Spelled in byte tokens when the vocabulary has one for each of its bytes.
            const uint8_t* u = reinterpret_cast<const uint8_t*>(ch.data());
            bool bytes = true;
            for (size_t k = 0; k < len && bytes; ++k) bytes = byteToken_[u[k]] >= 0;
            if (bytes) {
                for (size_t k = 0; k < len; ++k) out.push_back(byteToken_[u[k]]);
                lastUnknown = false;
                continue;
            }
        }
        if (tok < 0) {
            const bool fused = lastUnknown && model_.fuseUnknown && pipeline_;
            lastUnknown = true;
            if (fused) continue;
            tok = data_.unkId;
        } else {
            lastUnknown = false;
        }
        if (tok >= 0) out.push_back(tok);
    }
}

void Tokenizer::joinByScore(std::string_view text, std::vector<int32_t>& out) const {
    Scratch& sc = scratch();
    std::vector<Span>& spans = sc.spans;
    std::vector<Join>& heap = sc.joins;
    const char* base = text.data();
    const std::vector<std::string>& toks = data_.tokens;

    // Joins the symbols in `spans` (one chunk of the text), then emits them.
    auto finish = [&]() {
        if (spans.empty()) return;
        spans.back().next = -1;
        // The best adjacent pair until none joins, over a queue of pairs: entries whose sides
        // have changed since they were queued are skipped when they come up.
        std::make_heap(heap.begin(), heap.end());
        auto push = [&](int32_t l, int32_t r) {
            if (l < 0 || r < 0) return;
            const Span& a = spans[size_t(l)];
            const uint32_t len = a.len + spans[size_t(r)].len;
            const PieceTable::Hit* h =
                pieces_.find(toks, base + a.off, PieceTable::keyOf(base + a.off, len));
            if (!h) return;
            heap.push_back(Join{h->score, l, r, len});
            std::push_heap(heap.begin(), heap.end());
        };
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end());
            const Join j = heap.back();
            heap.pop_back();
            Span& a = spans[size_t(j.left)];
            Span& b = spans[size_t(j.right)];
            if (a.len == 0 || b.len == 0 || a.next != j.right || a.len + b.len != j.len) continue;
            a.len = j.len;
            b.len = 0;
            a.next = b.next;
            if (b.next >= 0) spans[size_t(b.next)].prev = j.left;
            push(a.prev, j.left);
            push(j.left, a.next);
        }
        // Every symbol left is a piece or a single character; a character that is no piece is
        // spelled in byte pieces when the vocabulary has one for each of its bytes.
        for (int32_t k = 0; k >= 0; k = spans[size_t(k)].next) {
            const Span& s = spans[size_t(k)];
            const char* p = base + s.off;
            if (const PieceTable::Hit* h = pieces_.find(toks, p, PieceTable::keyOf(p, s.len))) {
                out.push_back(h->id);
                continue;
            }
            const uint8_t* u = reinterpret_cast<const uint8_t*>(p);
            bool bytes = true;
            for (uint32_t i = 0; i < s.len && bytes; ++i) bytes = byteToken_[u[i]] >= 0;
            if (bytes) {
                for (uint32_t i = 0; i < s.len; ++i) out.push_back(byteToken_[u[i]]);
            } else if (data_.unkId >= 0) {
                out.push_back(data_.unkId);
            }
        }
        spans.clear();
        heap.clear();
    };

    // Symbols are the characters. A join never crosses a boundary between two characters that
    // stand side by side in no piece, so the text is joined chunk by chunk between such
    // boundaries: the result of one queue over the whole text, with queues that stay small.
    spans.clear();
    heap.clear();
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const uint32_t len = uint32_t(std::min(utf8Len(uint8_t(text[i])), n - i));
        if (!spans.empty()) {
            const Span& a = spans.back();
            // Two characters side by side in no piece are no piece either.
            const PieceTable::Key key = PieceTable::keyOf(base + a.off, a.len + len);
            if (!pieces_.mayJoin(key)) {
                finish();
            } else if (const PieceTable::Hit* h = pieces_.find(toks, base + a.off, key)) {
                const int32_t l = int32_t(spans.size()) - 1;
                heap.push_back(Join{h->score, l, l + 1, key.len});
            }
        }
        const int32_t idx = int32_t(spans.size());
        spans.push_back(Span{uint32_t(i), len, idx - 1, idx + 1});
        i += len;
    }
    finish();
}

}  // namespace qor
