// Training data: id lists and text, line and block mode, the reader's refusals, and the check
// of the ids against the vocabulary.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "ref_llama_train.h"
#include "temp_dir.h"
#include "tune_test_util.h"

namespace {

using namespace tune_vulkan;
using Seqs = std::vector<std::vector<int32_t>>;

class TrainText : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    // Used both by encode() for the expected ids and by read() for the actual ones, so the two
    // agree on the vocabulary. It is not const because one test empties it.
    qor::TokenizerData vocab = qel::fixtures::byteLevelVocab();

    std::vector<int32_t> encode(const std::string& text) {
        qor::Tokenizer tok;
        EXPECT_TRUE(tok.load(vocab).ok());
        std::vector<int32_t> ids;
        EXPECT_TRUE(tok.encode(text, ids, false).ok());
        return ids;
    }

    // Writes the text to the same file on each call and reads it back as training data; the result
    // and the message are passed through unchanged.
    bool read(const std::string& text, TrainData& out, std::string& err) {
        const std::string path = dir.file("d.txt");
        tvtest::spit(path, text);
        return readTrainData(vocab, qor::TokenizerModel(), path.c_str(), out, err);
    }
};

TEST_F(TrainText, Samples) {
    const struct {
        const char* name;
        std::string text;
        Seqs want;
        std::vector<uint64_t> lines;
    } cases[] = {
        {"ids", "1 2 3\n", {{1, 2, 3}}, {1}},
        {"a letter makes text", "1 2 x\n", {encode("1 2 x")}, {1}},
        {"a negative value makes text", "5 -3\n9 +9\n", {encode("5 -3"), {9, 9}}, {1, 2}},
        {"one id is dropped", "7\n8   9\t\n", {{8, 9}}, {2}},
        {"last line without newline", "1 2\n3 4", {{1, 2}, {3, 4}}, {1, 2}},
        {"carriage returns", "1 2\r\n3 4\r\n", {{1, 2}, {3, 4}}, {1, 2}},
        {"blocks", "\n1 2\n3 4\n\n\n5\n6\n", {{1, 2, 3, 4}, {5, 6}}, {2, 6}},
        {"a line of blanks makes blocks", "1 2\n3 4\n \t\n", {{1, 2, 3, 4}}, {1}},
        {"a carriage return alone is blank", "1 2\n\r\n3 4\n", {{1, 2}, {3, 4}}, {1, 3}},
        {"text lines of a block join with a newline",
         "ab\ncd\n\nxyz\n",
         {encode("ab\ncd"), encode("xyz")},
         {1, 4}},
        {"beyond 32 bits", "4294967301 2\n", {{5, 2}}, {1}},
    };
    for (const auto& c : cases) {
        TrainData d;
        std::string err;
        ASSERT_TRUE(read(c.text, d, err)) << c.name << ": " << err;
        // One blank line anywhere, even the last, turns the whole file to blocks. Text is decided
        // per sample, so "5 -3" is encoded while "9 +9" stays a list of ids. 4294967301 is 2^32 +
        // 5 and is stored as 5.
        EXPECT_EQ(d.seqs, c.want) << c.name;
        EXPECT_EQ(d.lines, c.lines) << c.name;
    }
}

TEST_F(TrainText, Refusals) {
    TrainData d;
    std::string err;
    // Single-word lines of one token each.
    EXPECT_FALSE(read("a\nb\nc\n", d, err));
    EXPECT_EQ(err, "data file produced no usable sequence (need >=2 tokens)");
    // Blank lines alone yield no sample, which ends in the same message as samples that are too
    // short.
    EXPECT_FALSE(read("  \n\t\n", d, err));
    EXPECT_EQ(err, "data file produced no usable sequence (need >=2 tokens)");
    EXPECT_FALSE(readTrainData(vocab, {}, dir.file("none.txt").c_str(), d, err));
    EXPECT_EQ(err, "cannot open data file " + dir.file("none.txt") + ": No such file or directory");
    // No tokenizer: refused before any sample is looked at, ids or not.
    vocab = qor::TokenizerData();
    // The same line is accepted in Samples, so only the missing vocabulary can be the reason here.
    EXPECT_FALSE(read("1 2 3\n", d, err));
    EXPECT_EQ(err, "model tokenizer unavailable for text lines");
}

TEST_F(TrainText, IdsAreCheckedAgainstTheVocabulary) {
    Model m = tvtest::randomModel(tvtest::Dims(), 1);  // 32 embedding rows, nVocab 32
    const struct {
        std::string text;
        const char* error;  // null: accepted
    } cases[] = {
        {"0 31\n1 2\n", nullptr},
        {"1 2\n3 32\n", "data file line 2: token id 32 is outside the vocabulary (0..31)"},
        {"1 2\n\n\n4\n5 4294967297\n",
         "data file line 4: token id 4294967297 is outside the vocabulary (0..31)"},
    };
    for (const auto& c : cases) {
        TrainData d;
        std::string err;
        // Reading succeeds even for ids out of range; the limit depends on the model and is
        // applied by checkTokenIds afterwards.
        ASSERT_TRUE(read(c.text, d, err)) << err;
        EXPECT_EQ(checkTokenIds(d, m, err), c.error == nullptr) << c.text;
        if (c.error) {
            EXPECT_EQ(err, c.error);
        }
    }
    // The head has fewer rows than the embedding: its count is the limit.
    m.nVocab = 20;
    // Id 20 passes with 32 rows and is the first one refused with 20.
    TrainData d;
    std::string err;
    ASSERT_TRUE(read("3 20\n", d, err));
    EXPECT_FALSE(checkTokenIds(d, m, err));
    EXPECT_EQ(err, "data file line 1: token id 20 is outside the vocabulary (0..19)");
}

}  // namespace
