// Vocabularies of the SentencePiece kind: joining by score, byte fallback, the space prefix and
// its marker on decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "qor/tokenizer/tokenizer.h"
#include "text_fixtures.h"

namespace {

using qor::Tokenizer;
using qor::TokenizerData;
using qor::TokenizerKind;
using qor::TokenizerModel;
using Ids = std::vector<int32_t>;
using Texts = std::vector<std::string>;

const std::string kMark = "\xE2\x96\x81";  // U+2581

Tokenizer load(TokenizerData d, bool prefix, TokenizerKind kind = TokenizerKind::SentencePiece) {
    Tokenizer t;
    TokenizerModel model;
    model.kind = kind;
    model.addSpacePrefix = prefix;
    EXPECT_TRUE(t.load(std::move(d), model).ok());
    return t;
}

struct Piece {
    std::string text;
    float score;
    int32_t type = 1;
};

TokenizerData scored(const std::vector<Piece>& pieces, int32_t unk = -1) {
    TokenizerData d;
    for (const Piece& p : pieces) {
        d.tokens.push_back(p.text);
        d.scores.push_back(p.score);
        d.tokenTypes.push_back(p.type);
    }
    d.unkId = unk;
    return d;
}

Ids enc(const Tokenizer& t, const std::string& s, bool bos = false) {
    Ids ids;
    EXPECT_TRUE(t.encode(s, ids, bos).ok());
    return ids;
}

// The token texts of an encoding, which read more easily than ids.
Texts pieces(const Tokenizer& t, const std::string& s, bool bos = false) {
    Texts out;
    for (int32_t id : enc(t, s, bos)) out.push_back(t.data().tokens[size_t(id)]);
    return out;
}

std::string dec(const Tokenizer& t, const Ids& ids, bool textStart = true) {
    std::string s;
    EXPECT_TRUE(t.decode(ids, s, textStart).ok());
    return s;
}

TEST(SentencePiece, JoinsTheBestPairFirst) {
    auto with = [](std::vector<Piece> more) {
        for (const char* c : {"a", "b", "c", "\xE2\x96\x81"}) more.push_back({c, -9});
        return more;
    };
    const std::string e = "\xC3\xA9";  // a character that is no piece
    struct Row {
        std::vector<Piece> vocab;
        std::string text;
        Texts want;
    } rows[] = {
        {with({{"ab", -5}, {"bc", -3}}), "abc", {"a", "bc"}},    // the better score, not the left
        {with({{"ab", -3}, {"bc", -3}}), "abc", {"ab", "c"}},    // a tie: the leftmost
        {with({{"aa", -1}}), "aaa", {"aa", "a"}},                // overlapping ties
        {with({{"aa", -1}}), "aaaa", {"aa", "aa"}},              // the second pair after the first
        {with({{"aa", -1}, {"aaa", 0}}), "aaaa", {"aaa", "a"}},  // the better join grows leftward
        {with({{"ab", -1}, {"abc", -2}, {"bc", -3}}), "abc", {"abc"}},
        {with({{"ab", -1, 5}}), "ab", {"a", "b"}},          // unused pieces are never joined
        {with({{kMark + e, -1}}), kMark + e, {kMark + e}},  // the halves need not be pieces
    };
    for (const Row& r : rows) {
        Tokenizer t = load(scored(r.vocab), false);
        EXPECT_TRUE(t.joinsByScore());
        EXPECT_EQ(pieces(t, r.text), r.want) << r.text;
    }
}

TEST(SentencePiece, HelloWorldWithAndWithoutThePrefix) {
    Tokenizer on = load(qel::fixtures::smallSentencePieceVocab(), true);
    Tokenizer off = load(qel::fixtures::smallSentencePieceVocab(), false);
    EXPECT_EQ(pieces(on, "Hello world", true), (Texts{"<s>", kMark + "Hello", kMark + "world"}));
    EXPECT_EQ(pieces(off, "Hello world"), (Texts{"Hello", kMark + "world"}));
    EXPECT_EQ(pieces(on, " Hello"), (Texts{kMark, kMark + "Hello"})) << "one marker only";
    EXPECT_EQ(enc(on, "", true), Ids{1});
    EXPECT_EQ(enc(on, ""), Ids{});
}

TEST(SentencePiece, ByteFallbackAndUnknown) {
    Tokenizer t = load(qel::fixtures::smallSentencePieceVocab(), false);
    // A character that is no piece: one byte piece per UTF-8 byte (<0xHH> sits at 3 + HH).
    EXPECT_EQ(enc(t, "\xC3\xA9"), (Ids{3 + 0xC3, 3 + 0xA9}));
    EXPECT_EQ(enc(t, "a\nb"), (Ids{t.tokenToId("a"), 3 + 0x0A, t.tokenToId("b")}));
    // Line feeds take part in joining like any character.
    EXPECT_EQ(pieces(t, "a\n\n\nb"), (Texts{"a", "\n\n", "<0x0A>", "b"}));

    // Without a byte piece for every byte the character is the unknown id, or nothing.
    std::vector<Piece> v = {{"x", -1}, {"<0xC3>", 0, 6}, {"<unk>", 0, 2}};
    EXPECT_EQ(enc(load(scored(v, 2), false), "x\xC3\xA9x"), (Ids{0, 2, 0}));
    EXPECT_EQ(enc(load(scored(v), false), "x\xC3\xA9x"), (Ids{0, 0}));
    EXPECT_EQ(enc(load(scored(v, 2), false), "\xC3"), (Ids{1})) << "a lone lead byte";
}

TEST(SentencePiece, SpecialTokensInsideTheText) {
    Tokenizer t = load(qel::fixtures::smallSentencePieceVocab(), true);
    EXPECT_EQ(pieces(t, "Hello</s>world"), (Texts{kMark + "Hello", "</s>", "w", "or", "l", "d"}));
    EXPECT_EQ(pieces(t, "</s>Hello"), (Texts{"</s>", "Hello"}))
        << "a text that opens with a special token gets no marker";
    EXPECT_EQ(pieces(t, "<s> world"), (Texts{"<s>", kMark + "world"}));
}

// Vocabularies converted the older way run SentencePiece on each text between special tokens:
// each such text starts anew with its own marker, the first one too when the text opens with a
// special token. User-defined pieces (type 4) are matched whole, like the special ones.
TEST(SentencePiece, EachTextBetweenSpecialTokensGetsItsOwnMarker) {
    TokenizerData d = qel::fixtures::smallSentencePieceVocab();
    d.tokens.push_back("<u>");
    d.scores.push_back(0);
    d.tokenTypes.push_back(4);
    struct Row {
        bool each;
        const char* text;
        Texts want;
    } rows[] = {
        {true, "Hello</s>world", {kMark + "Hello", "</s>", kMark + "world"}},
        {false, "Hello</s>world", {kMark + "Hello", "</s>", "w", "or", "l", "d"}},
        {true, "</s>Hello", {"</s>", kMark + "Hello"}},
        {false, "</s>Hello", {"</s>", "Hello"}},
        // The text's own space and the marker of the new text: two markers.
        {true, "<s> world", {"<s>", kMark, kMark + "world"}},
        {false, "<s> world", {"<s>", kMark + "world"}},
        {true, "</s></s>", {"</s>", "</s>"}},
        {true, "Hello<u>world", {kMark + "Hello", "<u>", kMark + "world"}},
        {false, "a<u>b", {kMark, "a", "<u>", "b"}},
    };
    for (const Row& r : rows) {
        TokenizerModel m;
        m.kind = TokenizerKind::SentencePiece;
        m.addSpacePrefix = true;
        m.prefixEachText = r.each;
        Tokenizer t;
        ASSERT_TRUE(t.load(d, m).ok());
        EXPECT_EQ(pieces(t, r.text), r.want) << r.text << (r.each ? " each text" : "");
    }
    // Without the prefix there is no marker to repeat.
    TokenizerModel off;
    off.kind = TokenizerKind::SentencePiece;
    off.prefixEachText = true;
    Tokenizer t;
    ASSERT_TRUE(t.load(d, off).ok());
    EXPECT_EQ(pieces(t, "Hello</s>world"), (Texts{"Hello", "</s>", "w", "or", "l", "d"}));
    // Outside the SentencePiece kind a user-defined piece is text like any other.
    Tokenizer plain;
    ASSERT_TRUE(plain.load(d).ok());
    const Ids ids = enc(plain, "<u>");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), plain.tokenToId("<u>")), 0);
}

TEST(SentencePiece, DecodingDropsThePrefixMarker) {
    Tokenizer on = load(qel::fixtures::smallSentencePieceVocab(), true);
    const int32_t hello = on.tokenToId(kMark + "Hello"), world = on.tokenToId(kMark + "world");
    EXPECT_EQ(dec(on, {hello, world}), "Hello world");
    EXPECT_EQ(dec(on, {1, hello, world}), "<s>Hello world") << "after a leading BOS";
    EXPECT_EQ(dec(on, {hello, world}, false), " Hello world") << "a continuation keeps it";
    EXPECT_EQ(dec(on, {on.tokenToId(kMark), hello}), " Hello") << "one marker only";
    EXPECT_EQ(dec(on, {3 + 0x20, hello}), "  Hello") << "a byte piece is no marker";
    for (const std::string& s :
         {std::string("Hello world"), std::string(" Hello  world "), std::string("a\n\nb\xC3\xA9"),
          std::string("\nHello"), std::string("Hello</s> world"), std::string("</s>Hello")}) {
        EXPECT_EQ(dec(on, enc(on, s)), s) << s;
        EXPECT_EQ(dec(on, enc(on, s, true)), "<s>" + s) << s;
    }
    Tokenizer off = load(qel::fixtures::smallSentencePieceVocab(), false);
    EXPECT_EQ(dec(off, {hello, world}), " Hello world");
}

TEST(SentencePiece, WithoutTheRecordNothingChanges) {
    // No recorded kind: one token per character, no prefix, as before.
    Tokenizer plain;
    ASSERT_TRUE(plain.load(qel::fixtures::smallSentencePieceVocab()).ok());
    EXPECT_FALSE(plain.joinsByScore());
    EXPECT_EQ(pieces(plain, "Hello world"),
              (Texts{"H", "e", "l", "l", "o", kMark, "w", "o", "r", "l", "d"}));
    EXPECT_EQ(
        pieces(load(qel::fixtures::smallSentencePieceVocab(), false, TokenizerKind::Bpe), "He"),
        (Texts{"H", "e"}));

    // With a merge list the merges decide, and the prefix still applies.
    TokenizerData m = scored({{"a", -1}, {kMark, -1}, {kMark + "a", -1}});
    m.merges = {kMark + " a"};
    Tokenizer merged = load(m, true);
    EXPECT_FALSE(merged.joinsByScore());
    EXPECT_EQ(enc(merged, "a"), Ids{2});
    EXPECT_EQ(dec(merged, {2}), "a");

    // Scores of the wrong length are dropped, and with them joining by score.
    TokenizerData bad = qel::fixtures::smallSentencePieceVocab();
    bad.scores.pop_back();
    EXPECT_FALSE(load(bad, true).joinsByScore());

    // Byte-level vocabularies take no prefix.
    Tokenizer bl = load(qel::fixtures::byteLevelVocab(), true);
    EXPECT_EQ(dec(bl, enc(bl, "hi there")), "hi there");
}

// The joining rule as repeated full scans: the reference the queue must equal.
Texts referenceJoin(const std::string& text, const std::vector<Piece>& vocab) {
    Texts s;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = text[i];
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
        s.push_back(text.substr(i, n));
        i += n;
    }
    auto score = [&](const std::string& p, float& out) {
        for (const Piece& v : vocab)
            if (v.text == p) {
                out = v.score;
                return true;
            }
        return false;
    };
    for (;;) {
        bool found = false;
        float best = 0;
        size_t at = 0;
        for (size_t i = 0; i + 1 < s.size(); ++i) {
            float sc;
            if (score(s[i] + s[i + 1], sc) && (!found || sc > best)) {
                found = true;
                best = sc;
                at = i;
            }
        }
        if (!found) return s;
        s[at] += s[at + 1];
        s.erase(s.begin() + long(at) + 1);
    }
}

TEST(SentencePiece, QueueJoinsEqualFullScans) {
    // Random pieces over a small alphabet with few distinct scores, so ties are common; small
    // vocabularies leave neighbours that no piece joins, where the text is cut into chunks.
    const std::string alphabet[] = {"a", "b", kMark, "\xC3\xA9"};
    qel::fixtures::Rng rng(3);
    for (int round = 0; round < 40; ++round) {
        std::vector<Piece> vocab;
        for (const std::string& c : alphabet) vocab.push_back({c, -10});
        for (int k = 0, joins = 4 + int(rng.next() % 40); k < joins; ++k) {
            const Piece& l = vocab[rng.next() % vocab.size()];
            const Piece& r = vocab[rng.next() % vocab.size()];
            const std::string p = l.text + r.text;
            bool have = false;
            for (const Piece& v : vocab) have |= v.text == p;
            if (!have && p.size() <= 10) vocab.push_back({p, -float(rng.next() % 4)});
        }
        Tokenizer t = load(scored(vocab), false);
        for (int w = 0; w < 30; ++w) {
            std::string text;
            for (size_t i = 0, n = 1 + rng.next() % 40; i < n; ++i)
                text += alphabet[rng.next() % 4];
            EXPECT_EQ(pieces(t, text), referenceJoin(text, vocab)) << text;
        }
    }
}

TEST(SentencePiece, LargeTextRoundTrips) {
    Tokenizer t = load(qel::fixtures::syntheticSentencePieceVocab(32000), true);
    ASSERT_TRUE(t.joinsByScore());
    const std::string text = qel::fixtures::mixedText(200000, false);
    const Ids ids = enc(t, text);
    EXPECT_EQ(dec(t, ids), text);
    EXPECT_LT(ids.size(), text.size() / 3) << "the pieces join into words";
}

}  // namespace
