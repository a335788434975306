#include "text_pipeline.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "qor/base/json.h"

namespace qor::textpipe {

namespace {

using json::Value;
using Kind = Value::Kind;

constexpr char kMarker[] = "\xE2\x96\x81";  // U+2581

// The split of the byte-level pre-tokenizer when it cuts the text itself.
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

const std::string& str(const Value* v) {
    return v && v->kind == Kind::String ? v->str : Value::kEmpty;
}
bool flag(const Value* v, bool dflt) {
    return v && v->kind == Kind::Bool ? v->b : dflt;
}

void note(std::string* unknown, const std::string& what) {
    if (!unknown) return;
    if (!unknown->empty()) *unknown += ", ";
    *unknown += what.empty() ? "(untyped)" : what;
}

// Length of the UTF-8 character at s[i], cut short at the end of s.
size_t charLen(std::string_view s, size_t i) {
    const uint8_t b = uint8_t(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    return n < s.size() - i ? n : s.size() - i;
}

}  // namespace

// A compiled pattern: a regular expression (Unicode classes, UTF-8 that may be invalid) or a
// literal text.
class Regex {
  public:
    Regex() = default;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    ~Regex() {
        if (code_) pcre2_code_free(code_);
    }

    Status compile(const std::string& pattern, bool literal) {
        int err = 0;
        PCRE2_SIZE at = 0;
        uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
        if (literal) options = PCRE2_LITERAL | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &err, &at, nullptr);
        if (!code_) {
            PCRE2_UCHAR msg[256];
            pcre2_get_error_message(err, msg, sizeof msg);
            return Status(StatusCode::InvalidFormat, "tokenizer: bad split pattern at " +
                                                         std::to_string(at) + ": " +
                                                         reinterpret_cast<const char*>(msg));
        }
        jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
        return Status::success();
    }

    // Every non-overlapping match in s, left to right, as (start, end) byte offsets. An empty
    // match is not reported; the search goes on one character further.
    void findAll(std::string_view s, std::vector<std::pair<uint32_t, uint32_t>>& out) const {
        out.clear();
        pcre2_match_data* md = matchData();
        const PCRE2_SPTR subject = reinterpret_cast<PCRE2_SPTR>(s.data());
        size_t pos = 0;
        while (pos <= s.size()) {
            const int rc = jit_ ? pcre2_jit_match(code_, subject, s.size(), pos, 0, md, nullptr)
                                : pcre2_match(code_, subject, s.size(), pos, 0, md, nullptr);
            if (rc < 0) break;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            const size_t a = ov[0], b = ov[1];
            if (b <= a) {
                if (a >= s.size()) break;
                pos = a + charLen(s, a);
                continue;
            }
            out.emplace_back(uint32_t(a), uint32_t(b));
            pos = b;
        }
    }

    // Replaces every match in `text` by `with`.
    void replaceAll(std::string& text, const std::string& with) const {
        std::vector<std::pair<uint32_t, uint32_t>> m;
        findAll(text, m);
        if (m.empty()) return;
        std::string out;
        out.reserve(text.size());
        size_t last = 0;
        for (const auto& [a, b] : m) {
            out.append(text, last, a - last);
            out += with;
            last = b;
        }
        out.append(text, last, std::string::npos);
        text.swap(out);
    }

  private:
    // One match block per thread, grown to the largest pattern it has served.
    static pcre2_match_data* matchData() {
        thread_local struct Holder {
            pcre2_match_data* md = pcre2_match_data_create(16, nullptr);
            ~Holder() { pcre2_match_data_free(md); }
        } holder;
        return holder.md;
    }

    pcre2_code* code_ = nullptr;
    bool jit_ = false;
};

enum class Behavior : uint8_t { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

struct Pipeline::NormStep {
    enum class Op : uint8_t {
        Nfc,
        Nfd,
        Nfkc,
        Nfkd,
        Lowercase,
        Prepend,
        Replace,
        Strip,
        StripAccents
    };
    Op op;
    std::string text;  // Prepend: the prefix; Replace: the content
    std::shared_ptr<Regex> pattern;
    bool left = false, right = false;  // Strip
};

struct Pipeline::PreStep {
    enum class Op : uint8_t { Split, ByteLevel, Metaspace };
    Op op;
    std::shared_ptr<Regex> pattern;  // Split; ByteLevel when it cuts the text
    Behavior behavior = Behavior::Isolated;
    bool invert = false;
    bool prefixSpace = false;  // ByteLevel
    std::string replacement;   // Metaspace
    enum class Prepend : uint8_t { Always, First, Never } prepend = Prepend::Always;
    bool splitOnMarker = false;  // Metaspace
};

namespace {

Behavior behaviorOf(const std::string& s, Behavior dflt) {
    if (s == "Removed") return Behavior::Removed;
    if (s == "Isolated") return Behavior::Isolated;
    if (s == "MergedWithPrevious") return Behavior::MergedWithPrevious;
    if (s == "MergedWithNext") return Behavior::MergedWithNext;
    if (s == "Contiguous") return Behavior::Contiguous;
    return dflt;
}

std::shared_ptr<Regex> compiled(const std::string& pattern, bool literal, Status& st) {
    auto re = std::make_shared<Regex>();
    st = re->compile(pattern, literal);
    return st.ok() ? re : nullptr;
}

// A pattern object of a Split or Replace step: {"Regex": "..."} or {"String": "..."}.
std::shared_ptr<Regex> patternOf(const Value* p, Status& st) {
    if (p && p->kind == Kind::String) return compiled(p->str, true, st);
    if (const Value* r = p ? p->get("Regex") : nullptr; r && r->kind == Kind::String)
        return compiled(r->str, false, st);
    if (const Value* s = p ? p->get("String") : nullptr; s && s->kind == Kind::String)
        return compiled(s->str, true, st);
    st = Status::invalidFormat("tokenizer: split step without a pattern");
    return nullptr;
}

// Whether the character at s[i] is whitespace as the splitter sees it.
bool isSpaceAt(std::string_view s, size_t i, size_t& len) {
    len = charLen(s, i);
    utf8proc_int32_t cp = -1;
    if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                         utf8proc_ssize_t(len), &cp) <= 0)
        return false;
    if (cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
    const utf8proc_category_t c = utf8proc_category(cp);
    return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

size_t spaceRunBefore(std::string_view s, size_t end) {
    size_t len = 0;
    while (end > 0) {
        size_t k = end - 1;
        while (k > 0 && end - k < 4 && (uint8_t(s[k]) & 0xC0) == 0x80) --k;
        if (!isSpaceAt(s, k, len) || k + len != end) break;
        end = k;
    }
    return end;
}

size_t spaceRunAfter(std::string_view s, size_t start) {
    size_t len = 0;
    while (start < s.size() && isSpaceAt(s, start, len)) start += len;
    return start;
}

Pipeline::Pipeline() = default;
Pipeline::~Pipeline() = default;

namespace {

struct Builder {
    std::vector<Pipeline::NormStep>& norm;
    std::vector<Pipeline::PreStep>& pre;
    bool& byteLevel;
    bool& prependsMarker;
    std::string* unknown;

    Status normalizer(const Value& v) {
        using Op = Pipeline::NormStep::Op;
        if (v.kind == Kind::Null) return Status::success();
        const std::string& type = str(v.get("type"));
        Pipeline::NormStep s{};
        if (type == "Sequence") {
            const Value* list = v.get("normalizers");
            if (list && list->kind == Kind::Array)
                for (const Value& e : list->arr)
                    if (Status st = normalizer(e); !st.ok()) return st;
            return Status::success();
        } else if (type == "NFC") {
            s.op = Op::Nfc;
        } else if (type == "NFD") {
            s.op = Op::Nfd;
        } else if (type == "NFKC") {
            s.op = Op::Nfkc;
        } else if (type == "NFKD") {
            s.op = Op::Nfkd;
        } else if (type == "Lowercase") {
            s.op = Op::Lowercase;
        } else if (type == "StripAccents") {
            s.op = Op::StripAccents;
        } else if (type == "Prepend") {
            s.op = Op::Prepend;
            s.text = str(v.get("prepend"));
            if (s.text == kMarker) prependsMarker = true;
        } else if (type == "Replace") {
            s.op = Op::Replace;
            s.text = str(v.get("content"));
            Status st;
            s.pattern = patternOf(v.get("pattern"), st);
            if (!st.ok()) return st;
        } else if (type == "Strip") {
            s.op = Op::Strip;
            s.left = flag(v.get("strip_left"), true);
            s.right = flag(v.get("strip_right"), true);
        } else {
            note(unknown, "normalizer " + type);
            return Status::success();
        }
        norm.push_back(std::move(s));
        return Status::success();
    }

    Status preTokenizer(const Value& v) {
        using Op = Pipeline::PreStep::Op;
        if (v.kind == Kind::Null) return Status::success();
        const std::string& type = str(v.get("type"));
        Pipeline::PreStep s{};
        Status st;
        if (type == "Sequence") {
            const Value* list = v.get("pretokenizers");
            if (list && list->kind == Kind::Array)
                for (const Value& e : list->arr)
                    if (st = preTokenizer(e); !st.ok()) return st;
            return Status::success();
        } else if (type == "Split") {
            s.op = Op::Split;
            s.pattern = patternOf(v.get("pattern"), st);
            s.behavior = behaviorOf(str(v.get("behavior")), Behavior::Isolated);
            s.invert = flag(v.get("invert"), false);
        } else if (type == "ByteLevel") {
            s.op = Op::ByteLevel;
            byteLevel = true;
            s.prefixSpace = flag(v.get("add_prefix_space"), true);
            if (flag(v.get("use_regex"), true)) s.pattern = compiled(kByteLevelPattern, false, st);
        } else if (type == "Digits") {
            s.op = Op::Split;
            s.pattern = compiled("\\p{N}", false, st);
            s.behavior =
                flag(v.get("individual_digits"), false) ? Behavior::Isolated : Behavior::Contiguous;
        } else if (type == "Whitespace") {
            s.op = Op::Split;
            // The words are kept, what lies between them goes.
            s.pattern = compiled("\\w+|[^\\w\\s]+", false, st);
            s.invert = true;
            s.behavior = Behavior::Removed;
        } else if (type == "WhitespaceSplit") {
            s.op = Op::Split;
            s.pattern = compiled("\\s+", false, st);
            s.behavior = Behavior::Removed;
        } else if (type == "Punctuation") {
            s.op = Op::Split;
            s.pattern = compiled("[\\p{P}!-/:-@\\[-`{-~]", false, st);
            s.behavior = behaviorOf(str(v.get("behavior")), Behavior::Isolated);
        } else if (type == "Metaspace") {
            s.op = Op::Metaspace;
            s.replacement = str(v.get("replacement"));
            if (s.replacement.empty()) s.replacement = kMarker;
            const std::string& scheme = str(v.get("prepend_scheme"));
            if (scheme == "first")
                s.prepend = Pipeline::PreStep::Prepend::First;
            else if (scheme == "never")
                s.prepend = Pipeline::PreStep::Prepend::Never;
            else if (scheme.empty() && !flag(v.get("add_prefix_space"), true))
                s.prepend = Pipeline::PreStep::Prepend::Never;
            s.splitOnMarker = flag(v.get("split"), true);
            if (s.splitOnMarker) s.pattern = compiled(s.replacement, true, st);
            if (s.prepend != Pipeline::PreStep::Prepend::Never && s.replacement == kMarker)
                prependsMarker = true;
        } else {
            note(unknown, "pre-tokenizer " + type);
            return Status::success();
        }
        if (!st.ok()) return st;
        pre.push_back(std::move(s));
        return Status::success();
    }
};

Status parseStage(std::string_view text, Value& out) {
    if (text.empty()) return Status::success();
    return json::parse(text.data(), text.size(), out, 64);
}

}  // namespace

Status Pipeline::build(std::string_view normalizerJson, std::string_view preTokenizerJson,
                       std::string* unknown) {
    norm_.clear();
    pre_.clear();
    byteLevel_ = prependsMarker_ = false;
    Value n, p;
    if (Status st = parseStage(normalizerJson, n); !st.ok())
        return Status(StatusCode::InvalidFormat,
                      std::string("tokenizer: bad normalizer record: ") + st.message());
    if (Status st = parseStage(preTokenizerJson, p); !st.ok())
        return Status(StatusCode::InvalidFormat,
                      std::string("tokenizer: bad pre-tokenizer record: ") + st.message());
    Builder b{norm_, pre_, byteLevel_, prependsMarker_, unknown};
    if (Status st = b.normalizer(n); !st.ok()) return st;
    return b.preTokenizer(p);
}

namespace {

// utf8proc's mapping of a whole text; the text stays as it is when it is no valid UTF-8.
// Whether a character is left as it is by the normalization form `options` whatever stands
// around it: no combining class, no second half of a composition (Hangul vowels and trailing
// consonants included), and a decomposition (if any) that the form brings back to the character.
bool stableChar(utf8proc_int32_t cp, int options) {
    const utf8proc_property_t* p = utf8proc_get_property(cp);
    if (p->combining_class != 0 || (p->comb_index != UINT16_MAX && p->comb_index >= 0x8000))
        return false;
    if ((cp >= 0x1161 && cp <= 0x1175) || (cp >= 0x11A8 && cp <= 0x11C2)) return false;
    if (p->decomp_seqindex == UINT16_MAX) return true;
    // Characters with a decomposition: decided once per character and form.
    thread_local std::unordered_map<uint64_t, bool> known;
    const uint64_t key = (uint64_t(uint32_t(options)) << 32) | uint32_t(cp);
    if (auto it = known.find(key); it != known.end()) return it->second;
    utf8proc_uint8_t in[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(cp, in);
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t m = utf8proc_map(in, n, &out, utf8proc_option_t(options));
    const bool same = m == n && out && std::memcmp(out, in, size_t(n)) == 0;
    std::free(out);
    return known[key] = same;
}

// utf8proc's mapping of a whole text; the text stays as it is when it is no valid UTF-8 or when
// every character is stable under the form (most text already is in it).
void mapText(std::string& text, int options) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const size_t size = text.size();
    bool stable = true;
    for (size_t i = 0; i < size && stable;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        utf8proc_int32_t cp = -1;
        const utf8proc_ssize_t len = utf8proc_iterate(p + i, utf8proc_ssize_t(size - i), &cp);
        if (len <= 0) return;
        stable = stableChar(cp, options);
        i += size_t(len);
    }
    if (stable) return;
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(p, utf8proc_ssize_t(size), &out, utf8proc_option_t(options));
    if (n >= 0 && out) text.assign(reinterpret_cast<const char*>(out), size_t(n));
    std::free(out);
}

// Applies `f` (code point to code point list) to every well-formed character; other bytes are
// kept as they are.
template <typename F>
void mapChars(std::string& text, F f) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        utf8proc_int32_t cp = -1;
        const utf8proc_ssize_t len = utf8proc_iterate(p + i, utf8proc_ssize_t(n - i), &cp);
        if (len <= 0) {
            out += text[i++];
            continue;
        }
        f(cp, out, text.substr(i, size_t(len)));
        i += size_t(len);
    }
    text.swap(out);
}

void appendCp(std::string& out, utf8proc_int32_t cp) {
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t k = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), size_t(k));
}

}  // namespace

void Pipeline::normalize(std::string& text) const {
    using Op = NormStep::Op;
    for (const NormStep& s : norm_) {
        switch (s.op) {
            case Op::Nfc:
                mapText(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
                break;
            case Op::Nfd:
                mapText(text, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
                break;
            case Op::Nfkc:
                mapText(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
                break;
            case Op::Nfkd:
                mapText(text, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
                break;
            case Op::Lowercase: {
                bool ascii = true;
                for (char& c : text) {
                    if (c >= 'A' && c <= 'Z') c = char(c + 32);
                    ascii &= uint8_t(c) < 0x80;
                }
                if (!ascii)
                    mapChars(text, [](utf8proc_int32_t cp, std::string& out, std::string_view) {
                        // The one character whose lower case is two: I with a dot above.
                        if (cp == 0x130) {
                            out += "i\xCC\x87";
                            return;
                        }
                        appendCp(out, utf8proc_tolower(cp));
                    });
                break;
            }
            case Op::StripAccents:
                mapChars(text, [](utf8proc_int32_t cp, std::string& out, std::string_view raw) {
                    if (utf8proc_category(cp) != UTF8PROC_CATEGORY_MN) out += raw;
                });
                break;
            case Op::Prepend:
                if (!text.empty()) text.insert(0, s.text);
                break;
            case Op::Replace:
                s.pattern->replaceAll(text, s.text);
                break;
            case Op::Strip: {
                const size_t a = s.left ? spaceRunAfter(text, 0) : 0;
                const size_t b =
                    s.right ? std::max(a, spaceRunBefore(text, text.size())) : text.size();
                text = text.substr(a, b - a);
                break;
            }
        }
    }
}

namespace {

// Splits each piece by the matches of `re` (one more list of pieces), as the behaviour says.
void splitBy(const Regex& re, Behavior how, bool invert, std::string_view text,
             std::vector<Piece>& pieces) {
    thread_local std::vector<std::pair<uint32_t, uint32_t>> found;
    thread_local std::vector<std::pair<Piece, bool>> parts;  // the piece's cover, match flags
    thread_local std::vector<Piece> next;
    next.clear();
    for (const Piece& p : pieces) {
        re.findAll(text.substr(p.off, p.len), found);
        if (how == Behavior::Isolated) {
            // Matches and the text between them, in order; the common case takes no detour.
            uint32_t prev = 0;
            for (const auto& [a, b] : found) {
                if (a > prev) next.push_back({p.off + prev, a - prev});
                next.push_back({p.off + a, b - a});
                prev = b;
            }
            if (prev < p.len) next.push_back({p.off + prev, p.len - prev});
            continue;
        }
        parts.clear();
        uint32_t prev = 0;
        for (const auto& [a, b] : found) {
            if (a > prev) parts.push_back({{p.off + prev, a - prev}, invert});
            parts.push_back({{p.off + a, b - a}, !invert});
            prev = b;
        }
        if (prev < p.len) parts.push_back({{p.off + prev, p.len - prev}, invert});
        const size_t first = next.size();
        switch (how) {
            case Behavior::Removed:
                for (const auto& [q, m] : parts)
                    if (!m) next.push_back(q);
                break;
            case Behavior::Isolated:
                break;
            case Behavior::MergedWithPrevious: {
                bool prevMatch = false;
                for (const auto& [q, m] : parts) {
                    if (m && !prevMatch && next.size() > first)
                        next.back().len = q.off + q.len - next.back().off;
                    else
                        next.push_back(q);
                    prevMatch = m;
                }
                break;
            }
            case Behavior::MergedWithNext: {
                // A match joins the piece after it, unless that one is a match too.
                bool nextMatch = false;
                std::vector<Piece> rev;
                for (size_t k = parts.size(); k-- > 0;) {
                    const auto& [q, m] = parts[k];
                    if (m && !nextMatch && !rev.empty()) {
                        rev.back().len += rev.back().off - q.off;
                        rev.back().off = q.off;
                    } else {
                        rev.push_back(q);
                    }
                    nextMatch = m;
                }
                next.insert(next.end(), rev.rbegin(), rev.rend());
                break;
            }
            case Behavior::Contiguous: {
                bool prevMatch = false;
                for (const auto& [q, m] : parts) {
                    if (m == prevMatch && next.size() > first)
                        next.back().len = q.off + q.len - next.back().off;
                    else
                        next.push_back(q);
                    prevMatch = m;
                }
                break;
            }
        }
    }
    pieces.clear();
    for (const Piece& q : next)
        if (q.len) pieces.push_back(q);
}

}  // namespace

void Pipeline::split(std::string& text, bool first, std::vector<Piece>& pieces) const {
    using Op = PreStep::Op;
    pieces.clear();
    if (text.empty()) return;
    pieces.push_back({0, uint32_t(text.size())});
    for (const PreStep& s : pre_) {
        if (s.op == Op::Split) {
            splitBy(*s.pattern, s.behavior, s.invert, text, pieces);
            continue;
        }
        // Steps that change the text build it anew, piece by piece.
        const bool rewrite = s.op == Op::Metaspace || s.prefixSpace;
        if (rewrite) {
            std::string out;
            out.reserve(text.size() + pieces.size() * 3 + 4);
            std::vector<Piece> moved;
            moved.reserve(pieces.size());
            for (const Piece& p : pieces) {
                std::string_view t(text.data() + p.off, p.len);
                const uint32_t start = uint32_t(out.size());
                if (s.op == Op::ByteLevel) {
                    if (t.empty() || t[0] != ' ') out += ' ';
                    out += t;
                } else {
                    std::string piece;
                    piece.reserve(t.size() + 3);
                    for (char c : t) {
                        if (c == ' ')
                            piece += s.replacement;
                        else
                            piece += c;
                    }
                    const bool marked = piece.compare(0, s.replacement.size(), s.replacement) == 0;
                    const bool put = s.prepend == PreStep::Prepend::Always ||
                                     (s.prepend == PreStep::Prepend::First && first && p.off == 0);
                    if (put && !marked) out += s.replacement;
                    out += piece;
                }
                moved.push_back({start, uint32_t(out.size()) - start});
            }
            text.swap(out);
            pieces.swap(moved);
        }
        if (s.pattern)
            splitBy(*s.pattern,
                    s.op == Op::Metaspace ? Behavior::MergedWithNext : Behavior::Isolated, false,
                    text, pieces);
    }
}

}  // namespace qor::textpipe
