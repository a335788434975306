// The recorded text pipeline through whole encodes: split patterns of the common families,
// every Split behaviour, the marker step, normalizers, byte fallback, added tokens, the BOS and
// EOS rules, and the record's way through a container.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/container/qel2_writer.h"
#include "qor/container/qel_loader.h"
#include "qor/tokenizer/tokenizer.h"
#include "temp_dir.h"
#include "text_fixtures.h"

namespace qor {
namespace {

using Ids = std::vector<int32_t>;
using Pieces = std::vector<std::string>;
using qel::fixtures::byteChar;

const std::string kMark = "\xE2\x96\x81";  // U+2581

// `s` as a JSON string (the patterns hold backslashes).
std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string splitStep(const std::string& pattern, const char* behavior = "Isolated",
                      bool invert = false, const char* kind = "Regex") {
    return std::string(R"({"type":"Split","pattern":{")") + kind + "\":" + jsonString(pattern) +
           R"(},"behavior":")" + behavior + R"(","invert":)" + (invert ? "true" : "false") + "}";
}

std::string sequence(const char* key, const std::vector<std::string>& steps) {
    std::string out = R"({"type":"Sequence",")" + std::string(key) + "\":[";
    for (size_t i = 0; i < steps.size(); ++i) out += (i ? "," : "") + steps[i];
    return out + "]}";
}
std::string preSequence(const std::vector<std::string>& steps) {
    return sequence("pretokenizers", steps);
}
std::string normSequence(const std::vector<std::string>& steps) {
    return sequence("normalizers", steps);
}

const std::string kGpt2 =
    R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true})";
const std::string kByteLevelOnly =
    R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false})";
const std::string kLlama3Regex =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string kQwen2Regex =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string kLlama3 = preSequence({splitStep(kLlama3Regex), kByteLevelOnly});
const std::string kQwen2 = preSequence({splitStep(kQwen2Regex), kByteLevelOnly});

TokenizerModel record(const std::string& preTokenizer, const std::string& normalizer = "null",
                      int8_t byteLevel = 1) {
    TokenizerModel m;
    m.kind = TokenizerKind::Bpe;
    m.hasPipeline = true;
    m.normalizer = normalizer;
    m.preTokenizer = preTokenizer;
    m.byteLevel = byteLevel;
    return m;
}

// Byte-level vocabulary: the 256 byte characters (the id of each is its byte), then `words`
// written in them, no merges.
TokenizerData byteWords(const std::vector<std::string>& words) {
    TokenizerData d;
    for (int b = 0; b < 256; ++b) d.tokens.push_back(byteChar(uint8_t(b)));
    for (const std::string& w : words) {
        std::string t;
        for (unsigned char c : w) t += byteChar(c);
        d.tokens.push_back(t);
    }
    return d;
}

Tokenizer loaded(TokenizerData d, TokenizerModel m) {
    Tokenizer t;
    const Status st = t.load(std::move(d), std::move(m));
    EXPECT_TRUE(st.ok()) << st.message();
    return t;
}

// The text of each id `text` encodes to: bytes for a byte-level vocabulary, the token's own
// spelling (markers and all) otherwise.
Pieces spell(const Tokenizer& t, const std::string& text) {
    Ids ids;
    EXPECT_TRUE(t.encode(text, ids, false).ok());
    Pieces out;
    for (int32_t id : ids) {
        std::string s;
        EXPECT_TRUE((t.byteLevel() ? t.decode({id}, s, false) : t.tokenToString(id, s)).ok());
        out.push_back(s);
    }
    return out;
}

// The split tests take every piece that is one of the vocabulary's words whole and spell the
// rest byte by byte, so the ids show where the text was cut.
TEST(TextPipeline, FamilyPatternsSplitAsTheirTokenizersDo) {
    const TokenizerData vocab = byteWords(
        {" Hello", "Hello",  " world", " we", "'ll",   "'M", "你好", ",你好", "🙂hi", "🙂",
         "hi",     " 12345", "123",    "45",  "():\n", "):", "   ",  " x",    "\n\n",   " y"});
    struct Case {
        const std::string* pre;
        const char* text;
        Pieces pieces;
    };
    const std::string prefixed = R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":true})";
    const Case cases[] = {
        // A run of spaces leaves its last one to the word after it.
        {&kGpt2, "  Hello", {" ", " Hello"}},
        {&kGpt2, "Hello  world", {"Hello", " ", " world"}},
        {&kLlama3, "  Hello", {" ", " Hello"}},
        // Contractions: lower case only in GPT-2's pattern, any case in the later ones.
        {&kGpt2, "I'M we'll", {"I", "'", "M", " we", "'ll"}},
        {&kLlama3, "I'M we'll", {"I", "'M", " we", "'ll"}},
        // CJK characters are letters; the later patterns let one symbol lead a word.
        {&kGpt2, "a,你好", {"a", ",", "你好"}},
        {&kLlama3, "a,你好", {"a", ",你好"}},
        // An emoji is no letter: a symbol run of its own, or the lead of the word after it.
        {&kGpt2, "🙂hi", {"🙂", "hi"}},
        {&kLlama3, "🙂hi", {"🙂hi"}},
        // Numbers whole, in threes, one digit each.
        {&kGpt2, "x 12345", {"x", " 12345"}},
        {&kLlama3, "x 12345", {"x", " ", "123", "45"}},
        {&kQwen2, "x 12345", {"x", " ", "1", "2", "3", "4", "5"}},
        // Line feeds stay with what the pattern joins them to; nothing cuts at them first.
        {&kGpt2, "):\n", {"):", "\n"}},
        {&kLlama3, "f():\n    x", {"f", "():\n", "   ", " x"}},
        {&kQwen2, "x\n\n  y", {"x", "\n\n", " ", " y"}},
        // The byte-level step's own space in front of each piece that has none.
        {&prefixed, "Hello world", {" Hello", " world"}},
        {&prefixed, " Hello", {" Hello"}},
    };
    for (const Case& c : cases) {
        TokenizerModel m = record(*c.pre);
        m.ignoreMerges = true;
        const Tokenizer t = loaded(vocab, m);
        EXPECT_EQ(spell(t, c.text), c.pieces) << *c.pre << " on \"" << c.text << '"';
    }
}

// Steps after a byte-level step see byte characters, as in the vocabulary's own tokenizer:
// Falcon's digit step finds a number in the second byte of U+00BD, and cuts " \xC2" from it.
TEST(TextPipeline, StepsAfterTheByteLevelStepSeeByteCharacters) {
    const TokenizerData vocab = byteWords({"ied", " months", " \xC2", "\xC2\xBD"});
    TokenizerModel m = record(findNamedPreTokenizer("falcon")->json);
    m.ignoreMerges = true;
    const Tokenizer t = loaded(vocab, m);
    EXPECT_EQ(spell(t, "ied 4 \xC2\xBD months"),
              (Pieces{"ied", " ", "4", " \xC2", "\xBD", " months"}));
    // Digits before the byte-level step see the text itself.
    const std::string before =
        preSequence({R"({"type":"Digits","individual_digits":false})", kByteLevelOnly});
    m = record(before);
    m.ignoreMerges = true;
    EXPECT_EQ(spell(loaded(vocab, m), "\xC2\xBD"), (Pieces{"\xC2\xBD"}));
}

TEST(TextPipeline, SplitBehaviours) {
    const TokenizerData vocab = byteWords({"--", "a-", "b-", "-b", "-c"});
    struct Case {
        const char* behavior;
        bool invert;
        Pieces pieces;
    };
    const Case cases[] = {
        {"Removed", false, {"a", "b", "c"}},
        {"Isolated", false, {"a", "-", "b", "-", "-", "c"}},
        {"MergedWithPrevious", false, {"a-", "b-", "-", "c"}},
        {"MergedWithNext", false, {"a", "-b", "-", "-c"}},
        {"Contiguous", false, {"a", "-", "b", "--", "c"}},
        // Inverted, the letters are the matches.
        {"Removed", true, {"-", "-", "-"}},
        {"MergedWithPrevious", true, {"a", "-b", "-", "-c"}},
        {"MergedWithNext", true, {"a-", "b-", "-", "c"}},
    };
    for (const Case& c : cases) {
        TokenizerModel m = record(splitStep("-", c.behavior, c.invert, "String"));
        m.ignoreMerges = true;
        const Tokenizer t = loaded(vocab, m);
        EXPECT_EQ(spell(t, "a-b--c"), c.pieces) << c.behavior << (c.invert ? " inverted" : "");
    }
    TokenizerModel m = record(splitStep("-+"));
    m.ignoreMerges = true;
    EXPECT_EQ(spell(loaded(vocab, m), "a-b--c"), (Pieces{"a", "-", "b", "--", "c"}));
}

TEST(TextPipeline, WordDigitAndPunctuationSplitters) {
    const TokenizerData vocab = byteWords({"Hi", "Hi,", "you", "you!", " you", "12"});
    struct Case {
        std::string pre;
        const char* text;
        Pieces pieces;
    };
    const std::string digits = R"({"type":"Digits","individual_digits":true})";
    const Case cases[] = {
        {R"({"type":"Whitespace"})", "Hi, you!", {"Hi", ",", "you", "!"}},
        {R"({"type":"WhitespaceSplit"})", "Hi, you!", {"Hi,", "you!"}},
        {R"({"type":"Punctuation","behavior":"Isolated"})", "Hi, you!", {"Hi", ",", " you", "!"}},
        {digits, "a12b", {"a", "1", "2", "b"}},
        {R"({"type":"Digits","individual_digits":false})", "a12b", {"a", "12", "b"}},
        {preSequence({R"({"type":"WhitespaceSplit"})", digits}), "x1 23", {"x", "1", "2", "3"}},
    };
    for (const Case& c : cases) {
        TokenizerModel m = record(c.pre);
        m.ignoreMerges = true;
        EXPECT_EQ(spell(loaded(vocab, m), c.text), c.pieces) << c.pre << " on \"" << c.text << '"';
    }
}

TEST(TextPipeline, MetaspacePrependSchemes) {
    TokenizerData vocab;
    vocab.tokens = {"<unk>", "<s>", "▁",      "H",      "e",     "l",     "o",           "w",
                    "r",     "d",   "▁Hello", "▁world", "Hello", "world", "▁Hello▁world"};
    vocab.tokenTypes.assign(vocab.tokens.size(), 1);
    vocab.tokenTypes[1] = 3;
    vocab.unkId = 0;
    vocab.bosId = 1;
    auto metaspace = [](const char* scheme, bool split) {
        return std::string(R"({"type":"Metaspace","replacement":"▁","prepend_scheme":")") + scheme +
               R"(","split":)" + (split ? "true" : "false") + "}";
    };
    struct Case {
        std::string pre;
        const char* text;
        Pieces pieces;
    };
    const Case cases[] = {
        {metaspace("always", true), "Hello world", {"▁Hello", "▁world"}},
        {metaspace("always", true), " Hello", {"▁Hello"}},
        {metaspace("always", true), "Hello  world", {"▁Hello", "▁", "▁world"}},
        {metaspace("always", true), "<s>Hello", {"<s>", "▁Hello"}},
        {metaspace("always", false), "Hello world", {"▁Hello▁world"}},
        // "first": the marker only in front of the text's beginning.
        {metaspace("first", true), "Hello world", {"▁Hello", "▁world"}},
        {metaspace("first", true), " Hello", {"▁Hello"}},
        {metaspace("first", true), "<s>Hello", {"<s>", "Hello"}},
        {metaspace("first", true), "Hello<s>world", {"▁Hello", "<s>", "world"}},
        {metaspace("never", true), "Hello world", {"Hello", "▁world"}},
        {metaspace("never", true), " Hello", {"▁Hello"}},
        // The older form says it with add_prefix_space.
        {R"({"type":"Metaspace","replacement":"▁","add_prefix_space":false})",
         "Hello world",
         {"Hello", "▁world"}},
        {R"({"type":"Metaspace","replacement":"▁","add_prefix_space":true})",
         "Hello world",
         {"▁Hello", "▁world"}},
    };
    for (const Case& c : cases) {
        TokenizerModel m = record(c.pre, "null", 0);
        m.ignoreMerges = true;
        EXPECT_EQ(spell(loaded(vocab, m), c.text), c.pieces) << c.pre << " on \"" << c.text << '"';
    }
}

TEST(TextPipeline, Normalizers) {
    TokenizerData vocab;
    vocab.tokens = {"<unk>", "<s>",      kMark, " ", "a",  "b", "c",        "e",
                    "é",     "\xCC\x81", "f",   "i", "fi", "ä", "\xCC\x87", "-"};
    vocab.merges = {"f i"};
    vocab.tokenTypes.assign(vocab.tokens.size(), 1);
    vocab.tokenTypes[1] = 3;
    vocab.unkId = 0;
    const std::string nfc = R"({"type":"NFC"})", nfd = R"({"type":"NFD"})";
    const std::string lower = R"({"type":"Lowercase"})";
    const std::string prepend = R"({"type":"Prepend","prepend":"▁"})";
    const std::string spaceToMark = R"({"type":"Replace","pattern":{"String":" "},"content":"▁"})";
    const std::string aToB = R"({"type":"Replace","pattern":{"String":"a"},"content":"b"})";
    const std::string strip = R"({"type":"Strip","strip_left":true,"strip_right":true})";
    struct Case {
        std::string norm;
        const char* text;
        Pieces pieces;
    };
    const Case cases[] = {
        {"null", "e\xCC\x81", {"e", "\xCC\x81"}},
        {nfc, "e\xCC\x81", {"é"}},
        {nfd, "é", {"e", "\xCC\x81"}},
        {R"({"type":"NFKC"})",
         "\xEF\xAC\x81"
         "e\xCC\x81",
         {"fi", "é"}},  // U+FB01
        {R"({"type":"NFKD"})",
         "\xEF\xAC\x81"
         "é",
         {"fi", "e", "\xCC\x81"}},
        {lower, "AB", {"a", "b"}},
        {lower, "ÄB", {"ä", "b"}},
        // U+0130 lowercases to two characters, "i" and U+0307.
        {lower, "\xC4\xB0", {"i", "\xCC\x87"}},
        // Only combining marks go: a precomposed letter keeps its accent.
        {R"({"type":"StripAccents"})", "é", {"é"}},
        {normSequence({nfd, R"({"type":"StripAccents"})"}), "é", {"e"}},
        // Each text between special tokens gets the prefix, an empty one none.
        {prepend, "ab", {kMark, "a", "b"}},
        {prepend, "<s>ab", {"<s>", kMark, "a", "b"}},
        {prepend, "ab<s>", {kMark, "a", "b", "<s>"}},
        {normSequence({strip, prepend}), "  ", {}},
        {spaceToMark, "a b", {"a", kMark, "b"}},
        // A string pattern is literal text, a regex one a pattern.
        {R"({"type":"Replace","pattern":{"String":"."},"content":"-"})", "a.b", {"a", "-", "b"}},
        {R"({"type":"Replace","pattern":{"Regex":" {2,}"},"content":" "})",
         "a   b c",
         {"a", " ", "b", " ", "c"}},
        {strip, "  ab  ", {"a", "b"}},
        {R"({"type":"Strip","strip_left":true,"strip_right":false})", " ab ", {"a", "b", " "}},
        {R"({"type":"Strip","strip_left":false,"strip_right":true})", " ab ", {" ", "a", "b"}},
        // A sequence applies its steps in order.
        {normSequence({lower, aToB}), "A", {"b"}},
        {normSequence({aToB, lower}), "A", {"a"}},
        {normSequence({prepend, spaceToMark}), "a b", {kMark, "a", kMark, "b"}},
    };
    for (const Case& c : cases) {
        const Tokenizer t = loaded(vocab, record("null", c.norm, 0));
        EXPECT_EQ(spell(t, c.text), c.pieces) << c.norm << " on \"" << c.text << '"';
    }
}

TEST(TextPipeline, ByteFallbackAndFusedUnknowns) {
    // "你" is E4 BD A0, all three byte tokens there; "好" is E5 A5 BD, no token for E5.
    TokenizerData vocab;
    vocab.tokens = {"<unk>", "a", "<0xE4>", "<0xBD>", "<0xA0>", "<0xA5>"};
    vocab.unkId = 0;
    struct Case {
        bool byteFallback;
        bool fuse;
        const char* text;
        Ids ids;
    };
    const Case cases[] = {
        {true, false, "a你", {1, 2, 3, 4}},   {true, false, "a好", {1, 0}},
        {false, false, "a你", {1, 0}},        {false, false, "好好a", {0, 0, 1}},
        {false, true, "好好a", {0, 1}},       {false, true, "好a好", {0, 1, 0}},
        {true, true, "你好好", {2, 3, 4, 0}},
    };
    for (const Case& c : cases) {
        TokenizerModel m = record("null", "null", 0);
        m.byteFallback = c.byteFallback;
        m.fuseUnknown = c.fuse;
        const Tokenizer t = loaded(vocab, m);
        Ids ids;
        ASSERT_TRUE(t.encode(c.text, ids, false).ok());
        EXPECT_EQ(ids, c.ids) << c.text << (c.byteFallback ? " byte fallback" : "")
                              << (c.fuse ? " fused" : "");
    }
}

TEST(TextPipeline, IgnoreMergesTakesAWordThatIsAToken) {
    TokenizerData vocab = byteWords({"he", "llo", "ll", " hello", "  "});  // ids 256..260
    vocab.merges = {byteChar(' ') + " " + byteChar(' '), "h e", "l l", "ll o"};
    const int32_t sp = ' ', he = 256, llo = 257, hello = 259;
    struct Case {
        bool ignore;
        const char* text;
        Ids ids;
    };
    const Case cases[] = {
        {false, " hello", {sp, he, llo}},
        // Merges stay inside a piece: the two spaces are two pieces.
        {false, "  hello", {sp, sp, he, llo}},
        {true, " hello", {hello}},
        {true, "  hello", {sp, hello}},
        {true, " hellos", {sp, he, llo, 's'}},
    };
    for (const Case& c : cases) {
        TokenizerModel m = record(kGpt2);
        m.ignoreMerges = c.ignore;
        const Tokenizer t = loaded(vocab, m);
        Ids ids;
        ASSERT_TRUE(t.encode(c.text, ids, false).ok());
        EXPECT_EQ(ids, c.ids) << '"' << c.text << '"' << (c.ignore ? " ignoring merges" : "");
    }
}

TEST(TextPipeline, AddedTokensAndTheWhitespaceTheyTake) {
    const TokenizerData vocab = byteWords({"<m>", "</think>", "  ", " b"});
    const int32_t m = 256, think = 257;
    struct Case {
        Ids added, left, right;
        const char* text;
        Pieces pieces;
    };
    const Case cases[] = {
        // An ordinary token is split like any text unless it is listed as added.
        {{}, {}, {}, "x</think>y", {"x", "<", "/", "t", "h", "i", "n", "k", ">", "y"}},
        {{think}, {}, {}, "x</think>y", {"x", "</think>", "y"}},
        {{m}, {}, {}, "a  <m>  b", {"a", "  ", "<m>", " ", " b"}},
        {{m}, {m}, {}, "a  <m>  b", {"a", "<m>", " ", " b"}},
        {{m}, {}, {m}, "a  <m>  b", {"a", "  ", "<m>", "b"}},
        {{m}, {m}, {m}, "a  <m>  b", {"a", "<m>", "b"}},
        // The whitespace an added token takes is any Unicode whitespace: an ideographic space.
        {{m}, {m}, {}, "a\xE3\x80\x80<m>", {"a", "<m>"}},
    };
    for (const Case& c : cases) {
        TokenizerModel model = record(kGpt2);
        model.ignoreMerges = true;
        model.addedTokens = c.added;
        model.leftStrip = c.left;
        model.rightStrip = c.right;
        EXPECT_EQ(spell(loaded(vocab, model), c.text), c.pieces) << '"' << c.text << '"';
    }
}

TEST(TextPipeline, BosAndEos) {
    TokenizerData vocab;
    vocab.tokens = {"<unk>", "<s>", "</s>", "a"};
    vocab.tokenTypes = {2, 3, 3, 1};
    vocab.unkId = 0;
    vocab.bosId = 1;
    vocab.eosId = 2;
    const int32_t bos = 1, eos = 2, a = 3;
    struct Case {
        int8_t addBos, addEos;
        const char* text;
        bool starts, ends;
        Ids ids;
    };
    const Case cases[] = {
        {-1, -1, "a", true, true, {bos, a}},
        {0, -1, "a", true, true, {a}},
        {1, 1, "a", true, true, {bos, a, eos}},
        {1, 1, "a", false, true, {a, eos}},
        {1, 1, "a", true, false, {bos, a}},
        {1, 1, "a", false, false, {a}},
        {1, 0, "a", true, true, {bos, a}},
        // One BOS at most: a text that opens with it keeps its own.
        {-1, -1, "<s>a", true, true, {bos, a}},
        {0, -1, "<s>a", true, true, {bos, a}},
        {1, -1, "a<s>", true, true, {bos, a, bos}},
    };
    for (const Case& c : cases) {
        TokenizerModel m = record("null", "null", 0);
        m.addBos = c.addBos;
        m.addEos = c.addEos;
        const Tokenizer t = loaded(vocab, m);
        Ids ids;
        ASSERT_TRUE(t.encodeInput(c.text, ids, c.starts, c.ends).ok());
        EXPECT_EQ(ids, c.ids) << c.text << " bos " << int(c.addBos) << " eos " << int(c.addEos)
                              << (c.starts ? " starting" : "") << (c.ends ? " ending" : "");
    }
    const Tokenizer t = loaded(vocab, record("null", "null", 0));
    Ids ids;
    ASSERT_TRUE(t.encode("<s>a", ids, true).ok());
    EXPECT_EQ(ids, (Ids{bos, a}));
    ASSERT_TRUE(t.encode("<s>a", ids, false).ok());
    EXPECT_EQ(ids, (Ids{bos, a}));
}

TEST(TextPipeline, StyleFromTheRecord) {
    TokenizerData vocab = byteWords({});
    vocab.tokens.push_back("你");  // 256, E4 BD A0
    struct Case {
        std::string pre;
        int8_t byteLevel;
        std::vector<std::string> merges;
        bool style;
    };
    const std::string g = byteChar(' ');
    const Case cases[] = {
        {kGpt2, -1, {}, true},                   // the byte-level step says it
        {splitStep(" "), -1, {g + " t"}, true},  // else the first merge
        {splitStep(" "), -1, {"a b"}, false},
        {kGpt2, 0, {g + " t"}, false},  // the recorded flag comes first
        {"null", 1, {}, true},
    };
    for (const Case& c : cases) {
        TokenizerData d = vocab;
        d.merges = c.merges;
        const Tokenizer t = loaded(d, record(c.pre, "null", c.byteLevel));
        EXPECT_EQ(t.byteLevel(), c.style) << c.pre << " flag " << int(c.byteLevel);
        Ids ids;
        ASSERT_TRUE(t.encode("你", ids, false).ok());
        EXPECT_EQ(ids, c.style ? Ids({0xE4, 0xBD, 0xA0}) : Ids({256}));
    }
}

class TextPipelineRecord : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    std::string path = dir.file("m.qel");

    // Writes a container with `model` (and `extra` items) in its metadata, then reads the record
    // back.
    TokenizerModel roundTrip(const TokenizerModel& model,
                             const std::function<void(QEL2Writer&)>& extra = nullptr) {
        QEL2Writer w;
        const float weight[4] = {1, 2, 3, 4};
        const uint64_t shape[1] = {4};
        EXPECT_TRUE(
            w.addTensor("weight", uint16_t(DType::F32), shape, 1, weight, sizeof weight).ok());
        EXPECT_TRUE(writeTokenizerModel(w, model).ok());
        if (extra) extra(w);
        EXPECT_TRUE(w.write(path.c_str()).ok());
        QELLoader l;
        const Status st = l.open(path.c_str());
        EXPECT_TRUE(st.ok()) << st.message();
        return readTokenizerModel(l);
    }
};

void expectSame(const TokenizerModel& got, const TokenizerModel& want) {
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.addSpacePrefix, want.addSpacePrefix);
    EXPECT_EQ(got.hasPipeline, want.hasPipeline);
    EXPECT_EQ(got.normalizer, want.normalizer);
    EXPECT_EQ(got.preTokenizer, want.preTokenizer);
    EXPECT_EQ(got.byteLevel, want.byteLevel);
    EXPECT_EQ(got.byteFallback, want.byteFallback);
    EXPECT_EQ(got.fuseUnknown, want.fuseUnknown);
    EXPECT_EQ(got.ignoreMerges, want.ignoreMerges);
    EXPECT_EQ(got.addedTokens, want.addedTokens);
    EXPECT_EQ(got.leftStrip, want.leftStrip);
    EXPECT_EQ(got.rightStrip, want.rightStrip);
    EXPECT_EQ(got.addBos, want.addBos);
    EXPECT_EQ(got.addEos, want.addEos);
}

TEST_F(TextPipelineRecord, RoundTripsThroughAContainer) {
    TokenizerModel full = record(kLlama3, normSequence({R"({"type":"NFC"})"}), 1);
    full.byteFallback = full.fuseUnknown = full.ignoreMerges = true;
    full.addedTokens = {5, 7};
    full.leftStrip = {7};
    full.rightStrip = {5, 9};
    full.addBos = 0;
    full.addEos = 1;
    {
        SCOPED_TRACE("every field set");
        expectSame(roundTrip(full), full);
    }
    // "null" stages, the style left to the merges, BOS and EOS unrecorded.
    TokenizerModel bare = record("null", "null", -1);
    {
        SCOPED_TRACE("null stages");
        expectSame(roundTrip(bare), bare);
    }
    bare.kind = TokenizerKind::SentencePiece;
    bare.preTokenizer = R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"first"})";
    bare.addSpacePrefix = false;
    bare.addBos = 1;
    {
        SCOPED_TRACE("marker vocabulary");
        expectSame(roundTrip(bare), bare);
    }
}

TEST_F(TextPipelineRecord, WithoutThePreTokenizerKeyThereIsNoRecord) {
    TokenizerModel plain;
    plain.kind = TokenizerKind::Bpe;
    plain.addBos = 1;
    expectSame(roundTrip(plain), plain);

    // The other pipeline keys alone are not read.
    const TokenizerModel got = roundTrip(plain, [](QEL2Writer& w) {
        EXPECT_TRUE(w.addMetaStr(kNormalizerKey, R"({"type":"NFC"})").ok());
        EXPECT_TRUE(w.addMetaU32(kByteFallbackKey, 1).ok());
        EXPECT_TRUE(w.addMetaU32(kByteLevelKey, 1).ok());
    });
    EXPECT_FALSE(got.hasPipeline);
    EXPECT_EQ(got.normalizer, "");
    EXPECT_FALSE(got.byteFallback);
    EXPECT_EQ(got.byteLevel, -1);
}

TEST(TextPipeline, CheckNamesUnknownStepsAndRefusesBadPatterns) {
    TokenizerModel m = record(
        preSequence({R"({"type":"UnicodeScripts"})", R"({"type":"Digits"})"}),
        normSequence({R"({"type":"NFC"})", R"({"type":"BertNormalizer","lowercase":true})"}));
    std::string unknown;
    Status st = checkTokenizerModel(m, &unknown);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(unknown, "normalizer BertNormalizer, pre-tokenizer UnicodeScripts");

    unknown.clear();
    EXPECT_TRUE(checkTokenizerModel(record(kLlama3), &unknown).ok());
    EXPECT_EQ(unknown, "");

    const TokenizerModel bad[] = {
        record(preSequence({splitStep("(\\p{L}+"), kByteLevelOnly})),
        record("null", R"({"type":"Replace","pattern":{"Regex":"[a-"},"content":""})"),
        record(R"({"type":"Split")"),
    };
    for (const TokenizerModel& b : bad) {
        st = checkTokenizerModel(b, nullptr);
        EXPECT_FALSE(st.ok()) << b.normalizer << " / " << b.preTokenizer;
        // The tokenizer refuses the record as well and keeps what it had.
        Tokenizer t = loaded(byteWords({}), record(kGpt2));
        const Status loadSt = t.load(byteWords({"x"}), b);
        EXPECT_FALSE(loadSt.ok());
        EXPECT_STREQ(loadSt.message(), st.message());
        EXPECT_EQ(t.data().tokens.size(), 256u);
    }
}

}  // namespace
}  // namespace qor
