// The table of GGUF pre-tokenizer names: every entry is a pre-tokenizer the text pipeline builds,
// its patterns compile under PCRE2, and splitting as its JSON says gives the pieces the family's
// own tokenizer gives (worked out by hand below).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qor/base/json.h"
#include "qor/tokenizer/tokenizer.h"

namespace qor {
namespace {

// Every name the table covers; names of one group split alike (one JSON text).
struct Known {
    const char* name;
    const char* group;
    bool ignoreMerges;
};
constexpr Known kKnown[] = {
    {"default", "gpt2", false},
    {"gpt-2", "gpt2", false},
    {"mpt", "gpt2", false},
    {"olmo", "gpt2", false},
    {"starcoder", "digits+gpt2", false},
    {"refact", "digits+gpt2", false},
    {"command-r", "digits+gpt2", false},
    {"falcon", "falcon", false},
    {"llama-bpe", "llama3", true},
    {"qwen2", "qwen2", false},
    {"deepseek-coder", "deepseek-coder", false},
    {"deepseek-llm", "deepseek-llm", false},
    {"deepseek-v3", "deepseek-v3", false},
    {"gpt-4o", "gpt-4o", false},
    {"tekken", "tekken", true},
};

// What ByteLevel with "use_regex" splits by: the GPT-2 regex.
constexpr const char* kByteLevelRegex =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

json::Value parsed(const char* text) {
    json::Value v;
    const Status st = json::parse(text, std::strlen(text), v, 32);
    EXPECT_TRUE(st.ok()) << st.message() << "\n" << text;
    return v;
}

const std::string& str(const json::Value* v) {
    return v && v->kind == json::Value::Kind::String ? v->str : json::Value::kEmpty;
}
bool flag(const json::Value* v) {
    return v && v->kind == json::Value::Kind::Bool && v->b;
}

// The steps of a pre-tokenizer in order: the members of a Sequence, or the object itself.
std::vector<const json::Value*> stepsOf(const json::Value& v) {
    std::vector<const json::Value*> out;
    if (str(v.get("type")) != "Sequence") {
        out.push_back(&v);
        return out;
    }
    const json::Value* list = v.get("pretokenizers");
    if (list && list->kind == json::Value::Kind::Array)
        for (const json::Value& e : list->arr) out.push_back(&e);
    return out;
}

class Regex {
  public:
    explicit Regex(const std::string& pattern) {
        int err = 0;
        PCRE2_SIZE at = 0;
        code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  PCRE2_UTF | PCRE2_UCP, &err, &at, nullptr));
        if (!code_) {
            PCRE2_UCHAR msg[256];
            pcre2_get_error_message(err, msg, sizeof(msg));
            error_ = std::string(reinterpret_cast<const char*>(msg)) + " at " + std::to_string(at);
        }
    }
    bool ok() const { return code_ != nullptr; }
    const std::string& error() const { return error_; }

    // The byte ranges [begin, end) of all non-overlapping matches, left to right.
    std::vector<std::pair<size_t, size_t>> findAll(const std::string& text) const {
        std::vector<std::pair<size_t, size_t>> out;
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
            pcre2_match_data_create_from_pattern(code_.get(), nullptr), pcre2_match_data_free);
        size_t pos = 0;
        while (pos <= text.size()) {
            const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()),
                                       text.size(), pos, 0, md.get(), nullptr);
            if (rc < 0) break;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
            if (ov[1] == ov[0]) {  // an empty match: step over one character
                pos = ov[0] + 1;
                while (pos < text.size() && (uint8_t(text[pos]) & 0xC0) == 0x80) ++pos;
                continue;
            }
            out.emplace_back(ov[0], ov[1]);
            pos = ov[1];
        }
        return out;
    }

  private:
    struct Free {
        void operator()(pcre2_code* c) const { pcre2_code_free(c); }
    };
    std::unique_ptr<pcre2_code, Free> code_;
    std::string error_;
};

// Cuts each piece at the matches of `pattern`: with `keepGaps` the text between matches stays
// as pieces too (Isolated), without it only the matches do (Removed, inverted).
void splitAll(std::vector<std::string>& pieces, const std::string& pattern, bool keepGaps) {
    const Regex re(pattern);
    ASSERT_TRUE(re.ok()) << re.error() << ": " << pattern;
    std::vector<std::string> out;
    for (const std::string& p : pieces) {
        size_t prev = 0;
        for (const auto& [a, b] : re.findAll(p)) {
            if (keepGaps && a > prev) out.push_back(p.substr(prev, a - prev));
            out.push_back(p.substr(a, b - a));
            prev = b;
        }
        if (keepGaps && prev < p.size()) out.push_back(p.substr(prev));
    }
    pieces = std::move(out);
}

// Splits `text` step by step as the entry's JSON says (the steps the worked cases use).
std::vector<std::string> splitAs(const NamedPreTokenizer& e, const std::string& text) {
    const json::Value v = parsed(e.json);
    std::vector<std::string> pieces{text};
    for (const json::Value* s : stepsOf(v)) {
        const std::string& type = str(s->get("type"));
        if (type == "Split") {
            const std::string& behavior = str(s->get("behavior"));
            const bool invert = flag(s->get("invert"));
            const std::string& pattern =
                str(s->get("pattern") ? s->get("pattern")->get("Regex") : nullptr);
            if (behavior == "Isolated" && !invert) {
                splitAll(pieces, pattern, true);
            } else if (behavior == "Removed" && invert) {
                splitAll(pieces, pattern, false);
            } else {
                ADD_FAILURE() << e.name << ": no worked case splits by " << behavior;
            }
        } else if (type == "Digits") {
            splitAll(pieces, flag(s->get("individual_digits")) ? "\\p{N}" : "\\p{N}+", true);
        } else if (type == "ByteLevel") {
            if (flag(s->get("use_regex"))) splitAll(pieces, kByteLevelRegex, true);
        } else {
            ADD_FAILURE() << e.name << ": no worked case takes a " << type << " step";
        }
    }
    return pieces;
}

TEST(PreTokenizerNames, EveryEntryIsAPreTokenizerWhosePatternsCompile) {
    for (const Known& k : kKnown) {
        SCOPED_TRACE(k.name);
        const NamedPreTokenizer* e = findNamedPreTokenizer(k.name);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->name, k.name);
        EXPECT_EQ(e->ignoreMerges, k.ignoreMerges);

        const json::Value v = parsed(e->json);
        ASSERT_EQ(v.kind, json::Value::Kind::Object);
        ASSERT_FALSE(str(v.get("type")).empty());
        const std::vector<const json::Value*> steps = stepsOf(v);
        ASSERT_FALSE(steps.empty());
        for (const json::Value* s : steps) {
            ASSERT_EQ(s->kind, json::Value::Kind::Object);
            const std::string& type = str(s->get("type"));
            EXPECT_FALSE(type.empty());
            if (type != "Split") continue;
            const json::Value* pattern = s->get("pattern");
            ASSERT_NE(pattern, nullptr);
            const Regex re(str(pattern->get("Regex")));
            EXPECT_TRUE(re.ok()) << re.error() << ": " << str(pattern->get("Regex"));
            EXPECT_FALSE(str(s->get("behavior")).empty());
            ASSERT_NE(s->get("invert"), nullptr);
            EXPECT_EQ(s->get("invert")->kind, json::Value::Kind::Bool);
        }

        // The text pipeline builds it whole: no step left out as unknown.
        TokenizerModel model;
        model.kind = TokenizerKind::Bpe;
        model.hasPipeline = true;
        model.normalizer = "null";
        model.preTokenizer = e->json;
        std::string unknown;
        const Status st = checkTokenizerModel(model, &unknown);
        EXPECT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(unknown, "");
    }
}

TEST(PreTokenizerNames, NamesThatSplitAlikeShareOneTextAndOthersDiffer) {
    std::map<std::string, const char*> textOfGroup;
    for (const Known& k : kKnown) {
        const NamedPreTokenizer* e = findNamedPreTokenizer(k.name);
        ASSERT_NE(e, nullptr) << k.name;
        const auto [it, fresh] = textOfGroup.emplace(k.group, e->json);
        if (!fresh) {
            EXPECT_STREQ(e->json, it->second) << k.name << " in " << k.group;
        }
    }
    for (auto a = textOfGroup.begin(); a != textOfGroup.end(); ++a) {
        for (auto b = std::next(a); b != textOfGroup.end(); ++b) {
            EXPECT_STRNE(a->second, b->second) << a->first << " and " << b->first;
        }
    }
}

TEST(PreTokenizerNames, UnknownNamesAreNotFound) {
    for (const char* name : {"", "Qwen2", "gpt2", "llama-bpe ", "llama", "no-such-name"}) {
        EXPECT_EQ(findNamedPreTokenizer(name), nullptr) << '"' << name << '"';
    }
}

TEST(PreTokenizerNames, SplitsAsTheFamiliesDo) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        // GPT-2: a run of spaces gives all but its last to the word; contractions are lower case.
        {"gpt-2", "  Hello", {" ", " Hello"}},
        {"gpt-2", "I'M 12345", {"I", "'", "M", " 12345"}},
        // Llama 3: contractions in any case, numbers in threes.
        {"llama-bpe", "I'M  ok 1234567", {"I", "'M", " ", " ok", " ", "123", "456", "7"}},
        // Qwen: one digit per piece, the space before a number on its own.
        {"qwen2", "abc 1234", {"abc", " ", "1", "2", "3", "4"}},
        // StarCoder: digits cut out before the GPT-2 regex sees them.
        {"starcoder", "x = 42", {"x", " =", " ", "4", "2"}},
        // DeepSeek Coder: "=" is a symbol, not punctuation, so it stays with the digits' run
        // until those go one by one.
        {"deepseek-coder", "int x=10;", {"int", " x", "=", "1", "0", ";"}},
        {"refact", "x = 42", {"x", " =", " ", "4", "2"}},
        // DeepSeek LLM: line breaks, then letter runs with one space in front, punctuation runs,
        // trailing whitespace, CJK runs and number runs, each a piece of its own.
        {"deepseek-llm",
         "Hello, \xe4\xb8\x96\xe7\x95\x8c 123\n",
         {"Hello", ",", " ", "\xe4\xb8\x96\xe7\x95\x8c", " ", "123", "\n"}},
        {"deepseek-llm", "Hello, world!", {"Hello", ",", " world", "!"}},
        // Its punctuation class runs from ":" to "~", ASCII letters included.
        {"deepseek-llm", "x \xc3\xbfy  ", {"x", " \xc3\xbf", "y", "  "}},
        {"deepseek-llm",
         "1\xef\xbc\x81\xef\xbc\x81"
         "2",
         {"1", "\xef\xbc\x81\xef\xbc\x81", "2"}},
        // DeepSeek V3: numbers in threes first, then Han runs apart from Latin words.
        {"deepseek-v3", "abc12345", {"abc", "123", "45"}},
        {"deepseek-v3", "\xe4\xbd\xa0\xe5\xa5\xbdworld", {"\xe4\xbd\xa0\xe5\xa5\xbd", "world"}},
        // GPT-4o and Tekken: a word ends where lower case turns upper; numbers in threes or ones.
        {"gpt-4o", "HelloWorld 12345", {"Hello", "World", " ", "123", "45"}},
        {"tekken", "HelloWorld 123", {"Hello", "World", " ", "1", "2", "3"}},
    };
    for (const Case& c : cases) {
        const NamedPreTokenizer* e = findNamedPreTokenizer(c.name);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(splitAs(*e, c.text), c.pieces) << c.name << ": \"" << c.text << '"';
    }
}

}  // namespace
}  // namespace qor
