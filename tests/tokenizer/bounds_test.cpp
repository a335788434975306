// Records and vocabularies that try to make a prompt cost gigabytes or minutes, or make text
// vanish. Each case runs in a child process under a time limit and (outside the sanitizer
// build) a limit on its address space, so a bound that does not hold fails the test instead of
// the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qor/tokenizer/tokenizer.h"
#include "text_fixtures.h"

namespace qor {
namespace {

using Ids = std::vector<int32_t>;
using qel::fixtures::byteChar;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLimitMemory = false;  // the sanitizer reserves far more address space
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLimitMemory = false;
#else
constexpr bool kLimitMemory = true;
#endif
#else
constexpr bool kLimitMemory = true;
#endif

// Runs `body` in a child with `seconds` of time and 1 GiB of address space; the child's
// message (what `body` returns, empty when all went well) comes back through a pipe.
std::string inChild(unsigned seconds, const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        alarm(seconds);
        if (kLimitMemory) {
            const rlimit lim{size_t(1) << 30, size_t(1) << 30};
            setrlimit(RLIMIT_AS, &lim);
        }
        std::string msg;
        try {
            msg = body();
        } catch (const std::exception& e) {
            msg = std::string("threw: ") + e.what();
        }
        const ssize_t w = write(fds[1], msg.data(), msg.size());
        (void)w;
        _exit(0);
    }
    close(fds[1]);
    std::string msg;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return std::string("child killed by signal ") + std::to_string(WTERMSIG(status)) +
               (WTERMSIG(status) == SIGALRM ? " (time limit)" : "");
    return msg;
}

TokenizerData byteVocab() {
    TokenizerData d;
    for (int b = 0; b < 256; ++b) d.tokens.push_back(byteChar(uint8_t(b)));
    return d;
}

TokenizerModel record(const std::string& pre, const std::string& norm = "null") {
    TokenizerModel m;
    m.kind = TokenizerKind::Bpe;
    m.hasPipeline = true;
    m.preTokenizer = pre;
    m.normalizer = norm;
    m.byteLevel = 1;
    return m;
}

std::string normSeq(const std::string& step, int times) {
    std::string s = R"({"type":"Sequence","normalizers":[)";
    for (int i = 0; i < times; ++i) s += (i ? "," : "") + step;
    return s + "]}";
}
std::string replace(const std::string& what, const std::string& with) {
    return R"({"type":"Replace","pattern":{"String":")" + what + R"("},"content":")" + with +
           R"("})";
}
std::string split(const std::string& regexJson) {
    return R"({"type":"Split","pattern":{"Regex":)" + regexJson +
           R"(},"behavior":"Isolated","invert":false})";
}
const std::string kByteLevel =
    R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false})";

// Records the tokenizer refuses when it loads them (and so does the check the converters
// run), each with a part of the one-line reason.
TEST(TokenizerBounds, RecordsThatCouldCostWithoutBoundAreRefusedNamingTheStep) {
    struct Case {
        const char* what;
        std::string pre, norm;
        const char* reason;
    };
    const std::string kilo(1000, 'a'), mega(1 << 20, 'x');
    std::string alternation = "\"(?:a0";
    for (int i = 1; i < 100000; ++i) alternation += "|a" + std::to_string(i);
    alternation += ")\"";
    std::string deep;
    for (int i = 0; i < 10000; ++i) deep += "[";
    const Case cases[] = {
        {"three Replace a by 1000 a", kByteLevel, normSeq(replace("a", kilo), 3),
         "normalizer step Replace can make the text more than 128 times longer"},
        {"40 Replace a by aa", kByteLevel, normSeq(replace("a", "aa"), 40),
         "normalizer step Replace can make the text more than"},
        {"1 MB Prepend", kByteLevel, R"({"type":"Prepend","prepend":")" + mega + "\"}",
         "normalizer step Prepend can make"},
        {"1 MB Metaspace replacement", R"({"type":"Metaspace","replacement":")" + mega + "\"}",
         "null", "pre-tokenizer step Metaspace can make"},
        {"a backtracking split", split(R"("(?:a|a){0,20}b|a")"), "null",
         "pattern \"(?:a|a){0,20}b|a\" exceeds its matching budget"},
        {"a pattern the JIT cannot take", split(R"("a\\C")"), "null",
         "pattern \"a\\\\C\" cannot be compiled for matching"},
        {"invalid UTF-8 in a pattern", split("\"a\xFF\""), "null", "does not compile at"},
        {"a variable-length lookbehind", split(R"("(?<=a+)b")"), "null", "does not compile at"},
        {"an unbalanced parenthesis", split(R"("(a")"), "null", "missing closing parenthesis"},
        {"a 100,000-way alternation", split(alternation), "null", "pattern \"(?:a0|a1|a2"},
        {"nesting of 10,000", deep, "null", "bad pre-tokenizer record"},
        {"a record that is an array", "[]", "null", "the pre-tokenizer record is no object"},
        {"a record that is a string", "\"ByteLevel\"", "null",
         "the pre-tokenizer record is no object"},
        {"a normalizer that is an array", kByteLevel, "[]", "the normalizer record is no object"},
        {"a Sequence without its list", R"({"type":"Sequence"})", "null",
         "pre-tokenizer Sequence without a \"pretokenizers\" list"},
        {"too many steps", kByteLevel, normSeq(R"({"type":"StripAccents"})", 65),
         "the normalizer has more than 64 steps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TokenizerModel m = record(c.pre, c.norm);
        const std::string got = inChild(20, [&] {
            const Status check = checkTokenizerModel(m, nullptr);
            Tokenizer t;
            const Status load = t.load(byteVocab(), m);
            if (check.ok() || load.ok()) return std::string("taken");
            if (std::string(check.message()) != load.message())
                return std::string("check and load differ: ") + check.message() + " / " +
                       load.message();
            return std::string(load.message());
        });
        EXPECT_NE(got.find(c.reason), std::string::npos) << got;
        EXPECT_EQ(got.compare(0, 11, "tokenizer: "), 0) << got;
        EXPECT_EQ(got.find('\n'), std::string::npos) << "one line";
    }
}

// Records near the bounds that real vocabularies use are taken.
TEST(TokenizerBounds, RealRecordsStayWithinTheBounds) {
    const std::string metaspace =
        R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},)"
        R"({"type":"Metaspace","replacement":"▁","add_prefix_space":true}]})";
    const std::string albert =
        normSeq(std::string(R"({"type":"NFKD"},{"type":"StripAccents"},{"type":"Lowercase"},)") +
                    R"({"type":"Replace","pattern":{"Regex":" {2,}"},"content":" "})",
                1);
    const std::string llama =
        normSeq(std::string(R"({"type":"Prepend","prepend":"▁"},)") + replace(" ", "▁"), 1);
    for (const auto& [pre, norm] : {std::pair{metaspace, albert}, std::pair{kByteLevel, llama},
                                    std::pair{kByteLevel, normSeq(R"({"type":"NFC"})", 1)}}) {
        const Status st = checkTokenizerModel(record(pre, norm), nullptr);
        EXPECT_TRUE(st.ok()) << st.message() << "\n" << norm;
    }
}

// Costs that grow with the prompt stay linear in it: each case must finish inside the limit.
TEST(TokenizerBounds, PromptsCostTimeLinearInTheirLength) {
    struct Case {
        const char* what;
        std::function<std::string()> run;
    };
    const Case cases[] = {
        {"2,000 added tokens a...aX over 1 MB of a",
         [] {
             TokenizerData d = byteVocab();
             TokenizerModel m = record(kByteLevel);
             for (int i = 1; i <= 2000; ++i) {
                 m.addedTokens.push_back(int32_t(d.tokens.size()));
                 d.tokens.push_back(std::string(size_t(i), 'a') + "X");
             }
             Tokenizer t;
             if (Status st = t.load(std::move(d), m); !st.ok()) return std::string(st.message());
             Ids ids;
             std::string text(1 << 20, 'a');
             text += "X";
             if (!t.encode(text, ids, false).ok()) return std::string("encode failed");
             // The longest added token matches at the first position it can.
             const size_t want = (text.size() - 2001) + 1;
             return ids.size() == want && ids.back() == 256 + 1999
                        ? std::string()
                        : "got " + std::to_string(ids.size()) + " ids";
         }},
        {"the same added tokens on the SentencePiece path",
         [] {
             TokenizerData d;
             d.tokens = {"<unk>", "a", "\xE2\x96\x81"};
             d.scores = {0, -1, -1};
             d.tokenTypes = {2, 1, 1};
             d.unkId = 0;
             for (int i = 1; i <= 2000; ++i) {
                 d.tokens.push_back(std::string(size_t(i), 'a') + "X");
                 d.scores.push_back(0);
                 d.tokenTypes.push_back(4);
             }
             TokenizerModel m;
             m.kind = TokenizerKind::SentencePiece;
             Tokenizer t;
             if (Status st = t.load(std::move(d), m); !st.ok()) return std::string(st.message());
             Ids ids;
             if (!t.encode(std::string(1 << 20, 'a'), ids, false).ok())
                 return std::string("encode failed");
             return ids.size() == size_t(1 << 20) ? std::string() : "wrong ids";
         }},
        {"a split pattern over 1 MB of one character",
         [] {
             Tokenizer t;
             const Status st = t.load(byteVocab(), record(split(R"("\\s+(?!\\S)|\\s+|a+")")));
             if (!st.ok()) return std::string(st.message());
             Ids ids;
             if (!t.encode(std::string(1 << 20, ' ') + "x", ids, false).ok())
                 return std::string("encode failed");
             return ids.size() == (1u << 20) + 1 ? std::string() : "wrong ids";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(inChild(20, c.run), "");
    }
}

TEST(TokenizerBounds, AVocabularyPastTheCapIsRefusedInOneLine) {
    const std::string got = inChild(20, [] {
        TokenizerData d;
        d.tokens.assign(kMaxVocabularyTokens + 1, "t");
        Tokenizer t;
        const Status st = t.load(std::move(d));
        return st.ok() ? std::string("taken") : std::string(st.message());
    });
    EXPECT_EQ(got,
              "tokenizer: a vocabulary of 4194305 tokens is more than the 4194304 it may "
              "have");
    TokenizerData empty;
    EXPECT_STREQ(checkTokenizerData(empty).message(), "tokenizer: empty token list");
    // Special tokens cost the matcher memory by their text: theirs is capped too.
    TokenizerData special;
    special.tokens.assign(5000, std::string(1000, 's'));
    special.tokenTypes.assign(5000, 3);
    Tokenizer t;
    EXPECT_STREQ(t.load(special).message(),
                 "tokenizer: special and added tokens of 5000000 bytes are more than the 4194304 "
                 "they may have");
}

// Merges whose products are no tokens give back what they joined: no text vanishes.
TEST(TokenizerBounds, MergesThatMakeNoTokenLoseNoText) {
    const std::string g = byteChar(' ');
    struct Case {
        std::vector<std::string> extra;  // tokens after the byte characters (ids 256 on)
        std::vector<std::string> merges;
        const char* text;
        Ids ids;
    };
    const Case cases[] = {
        // "aa" and "aaaa" are no tokens: the four letters stay.
        {{}, {"a a", "aa aa"}, " aaaa", {' ', 'a', 'a', 'a', 'a'}},
        // A product that is no token on the way to one that is: the token is reached.
        {{"aab"}, {"a a", "aa b"}, "aab", {256}},
        // A product with the space that is no token: its two characters.
        {{}, {g + " a"}, " a", {' ', 'a'}},
    };
    for (const Case& c : cases) {
        TokenizerData d = byteVocab();
        for (const std::string& e : c.extra) d.tokens.push_back(e);
        d.merges = c.merges;
        Tokenizer t;
        ASSERT_TRUE(t.load(d, record(R"({"type":"ByteLevel","use_regex":true,)"
                                     R"("add_prefix_space":false})"))
                        .ok());
        Ids ids;
        ASSERT_TRUE(t.encode(c.text, ids, false).ok());
        EXPECT_EQ(ids, c.ids) << '"' << c.text << '"';
    }
    // A whitespace-marker vocabulary falls back to its unknown id for a character that is no
    // token, as before.
    TokenizerData m;
    m.tokens = {"<unk>", "a", "b"};
    m.merges = {"a b"};
    m.unkId = 0;
    Tokenizer t;
    ASSERT_TRUE(t.load(m).ok());
    Ids ids;
    ASSERT_TRUE(t.encode("abc", ids, false).ok());
    EXPECT_EQ(ids, (Ids{1, 2, 0}));
}

}  // namespace
}  // namespace qor
