/*
 * Checks tokenizers that join symbols by a ranked merge list, in the whitespace-marker and the
 * byte-level style, and their decoding back to text. Small vocabularies are built by hand and
 * loaded through make; enc and dec then record a failed call as a test failure and hand back the
 * result for comparison. The expected ids are either written out or computed by referenceMerge, a
 * slow full-scan version of the merging. The larger tests feed both sides the same random or
 * synthetic text, so ranks must mean the same in the reference and in the loaded tokenizer.
 */
#include "qor/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "text_fixtures.h"

namespace {

using qor::Tokenizer;
using qor::TokenizerData;
using Ids = std::vector<int32_t>;
using qel::fixtures::byteChar;

// How each style writes a space inside a token: U+2581 in the whitespace-marker style, U+0120 in
// the byte-level one.
const std::string kMark = "\xE2\x96\x81";  // U+2581
const std::string kG = "\xC4\xA0";         // U+0120

Tokenizer make(TokenizerData d) {
    Tokenizer t;
    // A failed load is recorded but does not stop the test, so the checks that follow may then run
    // on an unloaded tokenizer.
    EXPECT_TRUE(t.load(std::move(d)).ok());
    return t;
}

// Whitespace-marker vocabulary of the given tokens and merges.
TokenizerData vocab(std::vector<std::string> tokens, std::vector<std::string> merges = {},
                    int32_t unk = -1) {
    // Scores and token types stay empty; a test that needs types, scores or a BOS id sets them on
    // the returned data before loading.
    TokenizerData d;
    d.tokens = std::move(tokens);
    d.merges = std::move(merges);
    d.unkId = unk;
    return d;
}

Ids enc(const Tokenizer& t, const std::string& s, bool bos = false) {
    Ids ids;
    EXPECT_TRUE(t.encode(s, ids, bos).ok());
    return ids;
}

std::string dec(const Tokenizer& t, const Ids& ids) {
    std::string s;
    EXPECT_TRUE(t.decode(ids, s).ok());
    return s;
}

// The merge step as repeated full scans: the reference the queue-based merging must equal.
std::vector<std::string> referenceMerge(const std::vector<std::string>& symbols,
                                        const std::map<std::string, int>& ranks) {
    std::vector<std::string> s = symbols;
    // Each round joins one pair. With "a a" as the sole merge, a a a becomes aa a, and since "aa
    // a" has no rank the next round stops.
    while (s.size() > 1) {
        int best = -1;
        size_t at = 0;
        for (size_t i = 0; i + 1 < s.size(); ++i) {
            auto it = ranks.find(s[i] + " " + s[i + 1]);
            // The strict comparison keeps the first pair found among equal ranks, so ties go to
            // the leftmost; with <= the rightmost would win and a a a would end as a aa.
            if (it != ranks.end() && (best < 0 || it->second < best)) {
                best = it->second;
                at = i;
            }
        }
        if (best < 0) break;
        s[at] += s[at + 1];
        s.erase(s.begin() + long(at) + 1);
    }
    return s;
}

TEST(TokenizerLoad, Indexes) {
    // Ten tokens, so ids run from 0 to 9 and id 10 is the first one out of range. "ab" sits at 7
    // and 9, the merge "a b" at ranks 3 and 10.
    TokenizerData d =
        vocab({"x", "a", "b", "c", "d", "e", "f", "ab", "g", "ab"},
              {"q r", "s t", "u v", "a b", "w x", "y z", "0 1", "2 3", "4 5", "6 7", "a b"});
    Tokenizer t = make(d);
    EXPECT_EQ(t.tokenToId("ab"), 7) << "the lowest id of a repeated text";
    EXPECT_EQ(t.mergeRank("a b"), 3) << "the lowest rank of a repeated merge";
    EXPECT_EQ(t.tokenToId("zz"), -1);

    std::string out = "keep";
    EXPECT_STREQ(t.tokenToString(10, out).message(), "tokenizer: token id out of range");
    EXPECT_EQ(out, "keep");
    EXPECT_TRUE(t.tokenToString(7, out).ok());
    EXPECT_EQ(out, "ab");

    // An empty list is refused and the old vocabulary stays.
    EXPECT_STREQ(t.load(TokenizerData()).message(), "tokenizer: empty token list");
    // Needs the old merges as well as the old token index: a and b are joined by "a b" and the
    // result is looked up as id 7.
    EXPECT_EQ(enc(t, "ab"), (Ids{7}));
    Tokenizer fresh;
    EXPECT_FALSE(fresh.valid());
    // The 5 is there to show that a failed encode neither clears the output nor appends to it.
    Ids ids = {5};
    EXPECT_STREQ(fresh.encode("a", ids, false).message(), "tokenizer: not loaded");
    EXPECT_EQ(ids, Ids{5});
    EXPECT_STREQ(fresh.decode({0}, out).message(), "tokenizer: not loaded");
    EXPECT_STREQ(fresh.tokenToString(0, out).message(), "tokenizer: token id out of range");
    EXPECT_EQ(fresh.tokenToId("a"), -1);

    TokenizerData s = vocab({"a", "b"});
    s.scores = {1.0f};
    EXPECT_TRUE(t.load(s).ok());
    EXPECT_TRUE(t.data().scores.empty()) << "scores of another length are dropped";
    EXPECT_EQ(t.data().tokens.size(), 2u);
}

TEST(TokenizerLoad, StyleFromTheFirstMerge) {
    // The style depends on the first merge alone: U+0120 there means byte-level, unless U+2581
    // appears in it too. With no merges, or with U+0120 first seen in a later merge, the style
    // stays whitespace-marker.
    struct Row {
        std::vector<std::string> merges;
        bool byteLevel;
    } rows[] = {
        {{kG + " t"}, true}, {{kMark + " t"}, false},     {{kG + kMark + " t"}, false},
        {{}, false},         {{"a b", kG + " t"}, false},
    };
    for (const Row& r : rows) EXPECT_EQ(make(vocab({"a"}, r.merges)).byteLevel(), r.byteLevel);
}

TEST(TokenizerLoad, SpecialTokenOrder) {
    // Types 2 and 3 are listed as special, while "plain" with type 1 is left out. Longer texts
    // come first, so that "abcde" is tried before its prefixes "abcd" and "abc".
    TokenizerData d = vocab({"abc", "abcd", "aXcd", "abcde", "plain", "<unk>"});
    d.tokenTypes = {3, 3, 3, 3, 1, 2};
    Tokenizer t = make(d);
    std::vector<std::string> order;
    for (auto& s : t.specials()) order.push_back(s.first);
    EXPECT_EQ(order, (std::vector<std::string>{"<unk>", "abcde", "aXcd", "abcd", "abc"}));
    d.tokenTypes.pop_back();  // one entry short: no special tokens at all
    EXPECT_TRUE(make(d).specials().empty());
}

TEST(Encode, BosAndEmptyText) {
    TokenizerData d = vocab({"<s>", "a"});
    // Id 1 is the token "a", not "<s>": the BOS comes from bosId and not from a token's text. With
    // -1 nothing is added even when a BOS is asked for.
    d.bosId = 1;
    Tokenizer t = make(d);
    EXPECT_EQ(enc(t, "", true), Ids{1});
    EXPECT_EQ(enc(t, "", false), Ids{});
    d.bosId = -1;
    EXPECT_EQ(enc(make(d), "", true), Ids{});
}

TEST(Encode, WhitespaceMarkerStyle) {
    // Hello world is one word: the escaped space joins it, no marker goes in front.
    std::vector<std::string> toks = {
        "H",         "e",          "l",  "o",   kMark,           "w",
        "r",         "d",          "He", "ll",  "llo",           "Hello",
        kMark + "w", kMark + "wo", "rl", "rld", kMark + "world", "\n",
        "<unk>"};
    // The position in this list is the rank. Hello builds up as He, ll, llo, Hello; the marked
    // word as marker+w, marker+wo, rl, rld, then the whole. No merge joins the marker with H,
    // which is why " Hello" gives two tokens.
    std::vector<std::string> merges = {"H e",         "l l", "ll o", "He llo",        kMark + " w",
                                       kMark + "w o", "r l", "rl d", kMark + "wo rld"};
    Tokenizer t = make(vocab(toks, merges, 18));
    auto id = [&](const std::string& s) { return t.tokenToId(s); };
    EXPECT_EQ(enc(t, "Hello world"), (Ids{id("Hello"), id(kMark + "world")}));
    EXPECT_EQ(enc(t, " Hello"), (Ids{id(kMark), id("Hello")}));
    EXPECT_EQ(enc(t, "\n\n"), (Ids{17, 17}));
    EXPECT_EQ(enc(t, "x"), Ids{18}) << "an unknown character is the unknown id";
    // Without a marker before the w, the merges that build "wo" do not apply, so w and o stay
    // single while r, l and d still join.
    EXPECT_EQ(enc(t, "Hello\nworld"), (Ids{id("Hello"), 17, id("w"), id("o"), id("rld")}));
    Tokenizer noUnk = make(vocab(toks, merges));
    EXPECT_EQ(enc(noUnk, "xHx"), (Ids{id("H")})) << "without an unknown id nothing is emitted";
    EXPECT_EQ(dec(t, enc(t, "Hello world")), "Hello world");
    EXPECT_EQ(dec(t, {id(kMark), id("Hello")}), " Hello") << "a leading space is kept";
}

TEST(Encode, MergeOrderAndNoMerges) {
    Tokenizer t = make(vocab({"a", "aa"}, {"a a"}));
    EXPECT_EQ(enc(t, "aaaa"), (Ids{1, 1}));
    EXPECT_EQ(enc(t, "aaa"), (Ids{1, 0}));
    Tokenizer plain = make(vocab({"a", "\xC3\xA9", "<unk>"}, {}, 2));
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // escape \xA9. Here b and the stray byte 0xFF are both missing from the vocabulary, so each
    // yields the unknown id 2.
    EXPECT_EQ(enc(plain,
                  "a\xC3\xA9"
                  "b\xFF"),
              (Ids{0, 1, 2, 2}));
    EXPECT_EQ(enc(plain, "\xC3"), Ids{2}) << "a truncated sequence is a shorter symbol";
}

TEST(Encode, QueueMergesEqualFullScans) {
    // Random words over a small alphabet with random merges: every result must equal the
    // step-by-step reference, ties and chains included.
    qel::fixtures::Rng rng(5);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> tokens = {"a", "b", "c"};
        std::vector<std::string> merges;
        std::map<std::string, int> ranks;
        for (int m = 0; m < 30; ++m) {
            const std::string& l = tokens[rng.next() % tokens.size()];
            const std::string& r = tokens[rng.next() % tokens.size()];
            std::string key = l + " " + r;
            // A repeated key would give one merge two ranks, so it is skipped. The limit of 6
            // bytes keeps the tokens short enough to recur in the random words.
            if (ranks.count(key) || l.size() + r.size() > 6) continue;
            // The rank is the index the merge is about to take, so this must run before the
            // push_back into merges.
            ranks[key] = int(merges.size());
            merges.push_back(key);
            // l and r refer into tokens and may dangle once it grows, so nothing may use them
            // after this line. Different splits can add the same text twice, such as a+bc and
            // ab+c; the expected ids use tokenToId, which gives the lowest id.
            tokens.push_back(l + r);
        }
        Tokenizer t = make(vocab(tokens, merges));
        for (int w = 0; w < 30; ++w) {
            std::string word;
            std::vector<std::string> syms;
            size_t len = 1 + rng.next() % 40;
            for (size_t i = 0; i < len; ++i) {
                char c = char('a' + rng.next() % 3);
                word += c;
                syms.push_back(std::string(1, c));
            }
            Ids want;
            for (const std::string& s : referenceMerge(syms, ranks)) want.push_back(t.tokenToId(s));
            EXPECT_EQ(enc(t, word), want) << word;
        }
    }
}

TEST(Encode, SpecialTokens) {
    TokenizerData d = vocab({"a", "b", "<|end|>", "<|end|>x", "<|e", "<unk>"}, {}, 5);
    d.tokenTypes = {1, 1, 3, 3, 3, 2};
    Tokenizer t = make(d);
    EXPECT_EQ(enc(t, "a<|end|>b"), (Ids{0, 2, 1}));
    EXPECT_EQ(enc(t, "<|end|>xa"), (Ids{3, 0})) << "the longer special token wins";
    EXPECT_EQ(enc(t, "<|ea"), (Ids{4, 0}));
    EXPECT_EQ(enc(t, "b<unk>a"), (Ids{1, 5, 0})) << "type 2 tokens match as well";
    EXPECT_EQ(dec(t, {0, 2, 1}), "a<|end|>b");
    // In the whitespace-marker style a special token with a plain space never matches.
    TokenizerData s = vocab({"a b", "a", "b", kMark});
    // Only "a b" is special here, yet the text comes out as a, marker, b.
    s.tokenTypes = {3, 1, 1, 1};
    EXPECT_EQ(enc(make(s), "a b"), (Ids{1, 3, 2}));
}

TEST(PreTokenizer, ByteLevelPieces) {
    // In every row the pieces put together give the text again. Contractions split off in either
    // case, digits go in groups of three and take no leading space, and a single space or tab
    // joins the letters after it while a run of two stays apart. Punctuation takes a line break
    // that follows it.
    struct Row {
        std::string text;
        std::vector<std::string> pieces;
    } rows[] = {
        {"don't", {"don", "'t"}},
        {"DON'T", {"DON", "'T"}},
        {"'sword", {"'s", "word"}},
        {"'hello", {"'hello"}},
        {"we'LL go", {"we", "'LL", " go"}},
        {"it\xE2\x80\x99s", {"it\xE2\x80\x99s"}},
        {"5\xE2\x80\x99s", {"5", "\xE2\x80\x99s"}},
        {"12345", {"123", "45"}},
        {" 12", {" ", "12"}},
        {"hi!!\r", {"hi", "!!\r"}},
        {" (x", {" (", "x"}},
        {"a  b", {"a", "  ", "b"}},
        {"a b", {"a", " b"}},
        {"\t\tx", {"\t\t", "x"}},
        {"a\tb", {"a", "\tb"}},
        {"\r\n\r\n", {"\r\n\r\n"}},
        {"caf\xC3\xA9 ok", {"caf\xC3\xA9", " ok"}},
        {"x=1;", {"x", "=", "1", ";"}},
        {"\xE4\xB8\xAD\xE6\x96\x87!", {"\xE4\xB8\xAD\xE6\x96\x87", "!"}},
    };
    for (const Row& r : rows) {
        std::vector<std::string_view> pieces;
        qor::preTokenizeGpt2(r.text, pieces);
        // Copied to strings because a vector of string_view cannot be compared with the row's
        // vector of strings.
        std::vector<std::string> got(pieces.begin(), pieces.end());
        EXPECT_EQ(got, r.pieces) << r.text;
    }
}

// A byte-level vocabulary over all 256 bytes with a few merges.
Tokenizer byteLevel() {
    return make(qel::fixtures::byteLevelVocab());
}

TEST(ByteLevel, EveryByteReachesItsToken) {
    Tokenizer t = byteLevel();
    ASSERT_TRUE(t.byteLevel());
    EXPECT_EQ(enc(t, "\n"), Ids{t.tokenToId(byteChar('\n'))}) << "a line feed is U+010A";
    EXPECT_EQ(enc(t, "\t"), Ids{t.tokenToId(byteChar('\t'))});
    // One character, two tokens: each UTF-8 byte is mapped to its own vocabulary character.
    EXPECT_EQ(enc(t, "\xC3\xA9"), (Ids{t.tokenToId(byteChar(0xC3)), t.tokenToId(byteChar(0xA9))}));
    // Spaces and printable ASCII come out as the plain escape would have them.
    EXPECT_EQ(enc(t, " the"), Ids{t.tokenToId(kG + "the")});
    EXPECT_EQ(enc(t, " at"), (Ids{t.tokenToId(kG + "a"), t.tokenToId("t")}));
}

TEST(ByteLevel, RoundTrips) {
    Tokenizer t = byteLevel();
    // The text with a NUL byte passes its length, 18, since a string built from the bare literal
    // would end after "nul".
    const std::string texts[] = {
        "",
        "plain ascii text, with punctuation!",
        "line one\nline two\r\n\ttabbed\n\n",
        "caf\xC3\xA9 na\xC3\xAFve \xC3\xBC"
        "ber",
        "\xE4\xB8\xAD\xE6\x96\x87\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
        "emoji \xF0\x9F\x98\x80\xF0\x9F\x9A\x80 end",
        "don't stop\xE2\x80\x99s  double  spaces   x",
        std::string("nul\0byte and \x7f del", 18),
        "<s> looks special </s>",
        "stray \x80\xFF bytes \xC3",
        "literal <0x41> spelling stays text",
    };
    for (const std::string& s : texts) EXPECT_EQ(dec(t, enc(t, s)), s);
    std::string all;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop. The bytes from 0x80 up are not valid UTF-8 in this order and must still survive.
    for (int b = 0; b < 256; ++b) all += char(b);
    EXPECT_EQ(dec(t, enc(t, all)), all);
    EXPECT_EQ(dec(t, enc(t, qel::fixtures::mixedText(20000, false))),
              qel::fixtures::mixedText(20000, false));
}

TEST(Decode, MarkersSpecialsAndByteTokens) {
    TokenizerData d = vocab({kMark + "Hello", "<0xE2>", "<0x96>", "<0x81>", "<0x4a>", "<0x4A>",
                             "<0x4G>", "<0x41", "<0x", "41>", kMark + "sp"});
    // Only the last token, id 10, is special. There are eleven tokens, so id 11 is the first
    // invalid one.
    d.tokenTypes = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3};
    Tokenizer t = make(d);
    EXPECT_EQ(dec(t, {0}), " Hello");
    EXPECT_EQ(dec(t, {1, 2, 3}), kMark) << "bytes produced are not unescaped again";
    // 0x4A is J, and the hex digits may be of either case; G is no hex digit, so the next spelling
    // stays text.
    EXPECT_EQ(dec(t, {4, 5}), "JJ");
    EXPECT_EQ(dec(t, {6}), "<0x4G>");
    EXPECT_EQ(dec(t, {7}), "<0x41");
    EXPECT_EQ(dec(t, {8, 9}), "A") << "a spelling across two tokens";
    EXPECT_EQ(dec(t, {10}), kMark + "sp") << "special tokens keep their markers";
    EXPECT_EQ(dec(t, {}), "");
    std::string out;
    // One bad id fails the whole call, even after a valid one.
    EXPECT_STREQ(t.decode({0, -1}, out).message(), "tokenizer: token id out of range");
    EXPECT_STREQ(t.decode({11}, out).message(), "tokenizer: token id out of range");
    EXPECT_EQ(make(vocab({kG + "Hi"}, {kG + " H"})).byteLevel(), true);
    EXPECT_EQ(dec(make(vocab({kG + "Hi"}, {kG + " H"})), {0}), " Hi");
    // Byte-level: a byte token is its byte, but spellings across tokens stay text.
    Tokenizer bl = make(vocab({kG + "Hi", "<0x41>", "<0x", "41>"}, {kG + " H"}));
    // The space marker of this style is U+0120, and <0x41> as a single token still decodes to the
    // byte 0x41, which is A.
    EXPECT_EQ(dec(bl, {1, 0}), "A Hi");
    EXPECT_EQ(dec(bl, {2, 3}), "<0x41>");
}

TEST(Decode, ShortTypeListMeansOrdinary) {
    TokenizerData d = vocab({"a", kMark + "b"});
    // One type for two tokens: id 1 has no entry and must be decoded as ordinary text, its marker
    // turning into a space.
    d.tokenTypes = {3};
    EXPECT_EQ(dec(make(d), {0, 1}), "a b");
}

TEST(Encode, LargeVocabularyMatchesReference) {
    // The synthetic 32k vocabulary: queue-based merging equals full scans on real-looking text.
    Tokenizer t = make(qel::fixtures::syntheticBpeVocab(32000));
    std::map<std::string, int> ranks;
    // emplace keeps the first entry for a repeated key, hence the lowest rank, as mergeRank does;
    // assigning with [] would keep the last.
    for (size_t i = 0; i < t.data().merges.size(); ++i) ranks.emplace(t.data().merges[i], int(i));
    std::string text = qel::fixtures::mixedText(4000, true, 3);
    std::vector<std::string_view> pieces;
    qor::preTokenizeGpt2(text, pieces);
    Ids want;
    for (std::string_view p : pieces) {
        std::vector<std::string> syms;
        // The merges are spelled in mapped characters, so each raw byte is mapped first. The
        // unsigned type keeps bytes from 0x80 up from turning negative.
        for (unsigned char c : p) syms.push_back(byteChar(c));
        // Merging runs piece by piece, so no join may cross a piece boundary, even where a merge
        // for the two neighbours exists.
        for (const std::string& s : referenceMerge(syms, ranks)) want.push_back(t.tokenToId(s));
    }
    EXPECT_EQ(enc(t, text), want);
    EXPECT_EQ(dec(t, want), text);
}

}  // namespace
