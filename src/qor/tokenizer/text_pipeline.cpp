#include "text_pipeline.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "byte_chars.h"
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

// A pattern as a message shows it: control bytes escaped, long ones cut.
std::string shown(std::string_view pattern) {
    std::string out;
    for (size_t i = 0; i < pattern.size() && out.size() < 60; ++i) {
        const uint8_t c = uint8_t(pattern[i]);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            static const char kHex[] = "0123456789abcdef";
            out += c == '"' || c == '\\' ? std::string{'\\', char(c)}
                                         : std::string{'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        } else {
            out += char(c);
        }
    }
    if (out.size() >= 60) {
        while (!out.empty() && (uint8_t(out.back()) & 0xC0) == 0x80) out.pop_back();
        if (!out.empty() && uint8_t(out.back()) >= 0xC0) out.pop_back();
        out += "...";
    }
    return "\"" + out + "\"";
}

// One matching state per thread: match data, a context that carries the step limit, and the
// JIT stack every match runs on.
struct MatchState {
    pcre2_match_data* md = pcre2_match_data_create(16, nullptr);
    pcre2_match_context* mc = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, kJitStackBytes, nullptr);
    MatchState() {
        if (mc && stack) pcre2_jit_stack_assign(mc, nullptr, stack);
    }
    ~MatchState() {
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(mc);
        pcre2_match_data_free(md);
    }
    static MatchState& get() {
        thread_local MatchState s;
        return s;
    }
};

// What a pattern is tried on before it is taken: runs of each character it names and of a few
// common ones, and all of them in turn, each long enough for a bounded repeat to backtrack.
std::vector<std::string> probeTexts(std::string_view pattern) {
    std::vector<std::string> chars = {" ",
                                      "\n",
                                      "\t",
                                      "a",
                                      "A",
                                      "0",
                                      "'",
                                      ".",
                                      "\xC3\xA9",
                                      "\xE4\xB8\xAD",
                                      "\xE2\x96\x81",
                                      "\xF0\x9F\x99\x82"};
    for (size_t i = 0; i < pattern.size();) {
        const size_t n = charLen(pattern, i);
        std::string c(pattern.substr(i, n));
        if (std::find(chars.begin(), chars.end(), c) == chars.end()) chars.push_back(std::move(c));
        i += n;
    }
    std::vector<std::string> out;
    std::string all;
    for (const std::string& c : chars) {
        std::string run;
        for (int k = 0; k < 32; ++k) run += c;
        out.push_back(std::move(run));
        all += c;
    }
    out.push_back(all + all);
    return out;
}

}  // namespace

// A compiled pattern: a regular expression (Unicode classes, UTF-8 that may be invalid) or a
// literal text, JIT-compiled; matching runs within a budget of engine steps.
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
        shown_ = shown(pattern);
        uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
        if (literal) options = PCRE2_LITERAL | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &err, &at, nullptr);
        if (!code_)
            return refusal("does not compile at " + std::to_string(at) + ": " + errorText(err));
        // The interpreter's way through long texts is slow; a pattern the JIT cannot take is
        // not run at all.
        if (const int rc = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE); rc != 0)
            return refusal("cannot be compiled for matching: " + errorText(rc));
        MatchState& m = MatchState::get();
        if (!m.md || !m.mc || !m.stack) return refusal("has no memory to match in");
        uint32_t chars = 0;
        pcre2_pattern_info(code_, PCRE2_INFO_MINLENGTH, &chars);
        minBytes_ = std::max<uint32_t>(chars, 1);
        std::vector<std::pair<uint32_t, uint32_t>> found;
        for (const std::string& probe : probeTexts(pattern)) {
            MatchBudget budget = MatchBudget::forText(probe.size());
            if (Status st = findAll(probe, found, budget); !st.ok()) return st;
        }
        return Status::success();
    }

    // Bytes of the shortest text the pattern can match (at least 1).
    uint32_t minBytes() const { return minBytes_; }

    // Every non-overlapping match in s, left to right, as (start, end) byte offsets. An empty
    // match is not reported; the search goes on one character further. Fails when the budget
    // runs out or a match needs more stack than it may have.
    Status findAll(std::string_view s, std::vector<std::pair<uint32_t, uint32_t>>& out,
                   MatchBudget& budget) const {
        out.clear();
        MatchState& m = MatchState::get();
        const PCRE2_SPTR subject = reinterpret_cast<PCRE2_SPTR>(s.data());
        size_t pos = 0;
        while (pos <= s.size()) {
            // Each call starts with a small step limit and doubles it while the budget lasts;
            // every limit tried is charged in full.
            uint64_t limit = std::min<uint64_t>(64, budget.left);
            int rc = PCRE2_ERROR_MATCHLIMIT;
            while (limit > 0) {
                pcre2_set_match_limit(m.mc, uint32_t(std::min<uint64_t>(limit, UINT32_MAX)));
                rc = pcre2_jit_match(code_, subject, s.size(), pos, 0, m.md, m.mc);
                budget.left -= limit;
                if (rc != PCRE2_ERROR_MATCHLIMIT) break;
                limit = std::min(limit * 2, budget.left);
            }
            if (rc == PCRE2_ERROR_NOMATCH) break;
            if (rc == PCRE2_ERROR_MATCHLIMIT) return refusal("exceeds its matching budget");
            if (rc < 0) return refusal("cannot be matched: " + errorText(rc));
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
            const size_t a = ov[0], b = ov[1];
            if (b <= a) {
                if (a >= s.size()) break;
                pos = a + charLen(s, a);
                continue;
            }
            out.emplace_back(uint32_t(a), uint32_t(b));
            pos = b;
        }
        return Status::success();
    }

    // Replaces every match in `text` by `with`.
    Status replaceAll(std::string& text, const std::string& with) const {
        std::vector<std::pair<uint32_t, uint32_t>> m;
        MatchBudget budget = MatchBudget::forText(text.size());
        if (Status st = findAll(text, m, budget); !st.ok()) return st;
        if (m.empty()) return Status::success();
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
        return Status::success();
    }

  private:
    static std::string errorText(int code) {
        PCRE2_UCHAR msg[256];
        if (pcre2_get_error_message(code, msg, sizeof msg) < 0) return std::to_string(code);
        return reinterpret_cast<const char*>(msg);
    }
    Status refusal(const std::string& why) const {
        return Status(StatusCode::InvalidFormat, "tokenizer: pattern " + shown_ + " " + why);
    }

    pcre2_code* code_ = nullptr;
    std::string shown_;
    uint32_t minBytes_ = 1;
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

// The most a step's output can be: `factor` times its input plus `constant` bytes.
struct Growth {
    double factor = 1;
    double constant = 0;
};

struct Builder {
    std::vector<Pipeline::NormStep>& norm;
    std::vector<Pipeline::PreStep>& pre;
    bool& byteLevel;
    bool& prependsMarker;
    std::string* unknown;
    // The bound so far over the steps taken: out <= factor * in + constant. A run of
    // normalization forms counts once, at its largest form, since each form of a text in
    // another form is that form of the original text.
    Growth total;
    Growth beforeForms;     // the bound before the current run of forms
    double formFactor = 0;  // the largest form of that run, 0 outside one
    size_t steps = 0;

    static constexpr size_t kMaxSteps = 64;

    static Status refuse(const std::string& why) {
        return Status(StatusCode::InvalidFormat, "tokenizer: " + why);
    }

    // Takes a step that makes at most `factor` times its input plus `constant` bytes.
    Status grow(const std::string& step, double factor, double constant, bool form = false) {
        if (form) {
            if (formFactor == 0) beforeForms = total;
            formFactor = std::max(formFactor, factor);
            total = {beforeForms.factor * formFactor, beforeForms.constant * formFactor};
        } else {
            formFactor = 0;
            total = {total.factor * factor, total.constant * factor + constant};
        }
        if (total.factor > kMaxGrowth || total.constant > kMaxGrowth)
            return refuse(step + " can make the text more than " + std::to_string(int(kMaxGrowth)) +
                          " times longer");
        return Status::success();
    }

    Status count(const char* stage) {
        if (++steps > kMaxSteps)
            return refuse(std::string("the ") + stage + " has more than " +
                          std::to_string(kMaxSteps) + " steps");
        return Status::success();
    }

    // The members of a Sequence, each an object.
    static Status membersOf(const Value& v, const char* key, const char* stage,
                            const std::vector<Value>*& out) {
        const Value* list = v.get(key);
        if (!list || list->kind != Kind::Array)
            return refuse(std::string(stage) + " Sequence without a \"" + key + "\" list");
        for (const Value& e : list->arr)
            if (e.kind != Kind::Object && e.kind != Kind::Null)
                return refuse(std::string(stage) + " Sequence holds a step that is no object");
        out = &list->arr;
        return Status::success();
    }

    Status normalizer(const Value& v) {
        using Op = Pipeline::NormStep::Op;
        if (v.kind == Kind::Null) return Status::success();
        if (v.kind != Kind::Object) return refuse("the normalizer record is no object");
        const std::string& type = str(v.get("type"));
        Pipeline::NormStep s{};
        Status st;
        if (type == "Sequence") {
            const std::vector<Value>* list = nullptr;
            if (st = membersOf(v, "normalizers", "normalizer", list); !st.ok()) return st;
            for (const Value& e : *list)
                if (st = normalizer(e); !st.ok()) return st;
            return Status::success();
        }
        if (st = count("normalizer"); !st.ok()) return st;
        const std::string step = "normalizer step " + type;
        if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD") {
            s.op = type == "NFC"    ? Op::Nfc
                   : type == "NFD"  ? Op::Nfd
                   : type == "NFKC" ? Op::Nfkc
                                    : Op::Nfkd;
            // The longest UTF-8 a character of the form can become, per byte of it.
            st = grow(step, type.size() == 3 ? 3 : 11, 0, true);
        } else if (type == "Lowercase") {
            s.op = Op::Lowercase;
            st = grow(step, 1.5, 0);  // two bytes become at most three
        } else if (type == "StripAccents") {
            s.op = Op::StripAccents;
            st = grow(step, 1, 0);
        } else if (type == "Prepend") {
            s.op = Op::Prepend;
            s.text = str(v.get("prepend"));
            if (s.text == kMarker) prependsMarker = true;
            st = grow(step, 1, double(s.text.size()));
        } else if (type == "Replace") {
            s.op = Op::Replace;
            s.text = str(v.get("content"));
            s.pattern = patternOf(v.get("pattern"), st);
            // Every match (of at least minBytes) becomes the content.
            if (st.ok())
                st = grow(step,
                          std::max(1.0, double(s.text.size()) / double(s.pattern->minBytes())), 0);
        } else if (type == "Strip") {
            s.op = Op::Strip;
            s.left = flag(v.get("strip_left"), true);
            s.right = flag(v.get("strip_right"), true);
            st = grow(step, 1, 0);
        } else {
            note(unknown, "normalizer " + type);
            return Status::success();
        }
        if (!st.ok()) return st;
        norm.push_back(std::move(s));
        return Status::success();
    }

    Status preTokenizer(const Value& v) {
        using Op = Pipeline::PreStep::Op;
        if (v.kind == Kind::Null) return Status::success();
        if (v.kind != Kind::Object) return refuse("the pre-tokenizer record is no object");
        const std::string& type = str(v.get("type"));
        Pipeline::PreStep s{};
        Status st;
        if (type == "Sequence") {
            const std::vector<Value>* list = nullptr;
            if (st = membersOf(v, "pretokenizers", "pre-tokenizer", list); !st.ok()) return st;
            for (const Value& e : *list)
                if (st = preTokenizer(e); !st.ok()) return st;
            return Status::success();
        }
        if (st = count("pre-tokenizer"); !st.ok()) return st;
        const std::string step = "pre-tokenizer step " + type;
        if (type == "Split") {
            s.op = Op::Split;
            s.pattern = patternOf(v.get("pattern"), st);
            s.behavior = behaviorOf(str(v.get("behavior")), Behavior::Isolated);
            s.invert = flag(v.get("invert"), false);
        } else if (type == "ByteLevel") {
            s.op = Op::ByteLevel;
            byteLevel = true;
            s.prefixSpace = flag(v.get("add_prefix_space"), true);
            // A space in front of each piece of at least one byte.
            if (s.prefixSpace) st = grow(step, 2, 0);
            if (st.ok() && flag(v.get("use_regex"), true))
                s.pattern = compiled(kByteLevelPattern, false, st);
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
            // Each space becomes the replacement, and each piece may get one in front: a piece
            // of n bytes becomes at most n replacements and one byte.
            const double r = double(s.replacement.size());
            st = grow(step, r + 1, r);
            if (st.ok() && s.splitOnMarker) s.pattern = compiled(s.replacement, true, st);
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
    Builder b{norm_, pre_, byteLevel_, prependsMarker_, unknown, {}, {}, 0, 0};
    if (Status st = b.normalizer(n); !st.ok()) return st;
    b.steps = 0;
    if (Status st = b.preTokenizer(p); !st.ok()) return st;
    byteLevelStep_ = SIZE_MAX;
    for (size_t i = 0; i + 1 < pre_.size(); ++i)
        if (pre_[i].op == PreStep::Op::ByteLevel) {
            byteLevelStep_ = i;
            break;
        }
    return Status::success();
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

Status Pipeline::normalize(std::string& text) const {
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
                if (Status st = s.pattern->replaceAll(text, s.text); !st.ok()) return st;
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
    return Status::success();
}

namespace {

// Splits each piece by the matches of `re` (one more list of pieces), as the behaviour says.
Status splitBy(const Regex& re, Behavior how, bool invert, std::string_view text,
               std::vector<Piece>& pieces) {
    thread_local std::vector<std::pair<uint32_t, uint32_t>> found;
    thread_local std::vector<std::pair<Piece, bool>> parts;  // the piece's cover, match flags
    thread_local std::vector<Piece> next;
    next.clear();
    MatchBudget budget = MatchBudget::forText(text.size());
    for (const Piece& p : pieces) {
        if (Status st = re.findAll(text.substr(p.off, p.len), found, budget); !st.ok()) return st;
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
    return Status::success();
}

// The text as byte characters, with the offsets of each byte's character (and one past the
// end) in `at`.
void mapBytes(std::string_view raw, std::string& mapped, std::vector<uint32_t>& at) {
    mapped.clear();
    at.resize(raw.size() + 1);
    for (size_t i = 0; i < raw.size(); ++i) {
        at[i] = uint32_t(mapped.size());
        const uint32_t cp = bytechars::codepointOf(uint8_t(raw[i]));
        if (cp < 0x80) {
            mapped += char(cp);
        } else {
            mapped += char(0xC0 | (cp >> 6));
            mapped += char(0x80 | (cp & 0x3F));
        }
    }
    at[raw.size()] = uint32_t(mapped.size());
}

}  // namespace

Status Pipeline::split(std::string& text, bool first, std::vector<Piece>& pieces) const {
    using Op = PreStep::Op;
    pieces.clear();
    if (text.empty()) return Status::success();
    pieces.push_back({0, uint32_t(text.size())});
    // After the first byte-level step that others follow, the splits run over the byte
    // characters; the pieces go back to byte ranges of `text` at the end.
    thread_local std::string mapped;
    thread_local std::vector<uint32_t> at;
    bool inMapped = false;
    auto toBytes = [&] {
        if (!inMapped) return;
        // A byte's character starts at at[i]; pieces start and end on such offsets.
        thread_local std::vector<uint32_t> back;
        back.assign(mapped.size() + 1, 0);
        for (size_t i = 0; i < at.size(); ++i) back[at[i]] = uint32_t(i);
        for (Piece& p : pieces) {
            const uint32_t a = back[p.off], b = back[p.off + p.len];
            p = {a, b - a};
        }
        inMapped = false;
    };
    for (size_t k = 0; k < pre_.size(); ++k) {
        const PreStep& s = pre_[k];
        if (s.op == Op::Split) {
            if (Status st =
                    splitBy(*s.pattern, s.behavior, s.invert, inMapped ? mapped : text, pieces);
                !st.ok())
                return st;
            continue;
        }
        // Steps that change the text build it anew, piece by piece.
        const bool rewrite = s.op == Op::Metaspace || s.prefixSpace;
        if (rewrite) {
            toBytes();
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
        if (s.pattern) {
            if (Status st =
                    splitBy(*s.pattern,
                            s.op == Op::Metaspace ? Behavior::MergedWithNext : Behavior::Isolated,
                            false, inMapped ? mapped : text, pieces);
                !st.ok())
                return st;
        }
        if (k == byteLevelStep_) {
            mapBytes(text, mapped, at);
            for (Piece& p : pieces) p = {at[p.off], at[p.off + p.len] - at[p.off]};
            inMapped = true;
        }
    }
    toBytes();
    return Status::success();
}

}  // namespace qor::textpipe
