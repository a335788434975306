// Byte-level vocabularies as GGUF files carry them, checked against the `tokenizers` library:
// the tokenizers of tokenizer_oracle.js (trained and run by the library under Node) written
// into tiny Llama GGUF files with the split's name in tokenizer.ggml.pre, converted with
// `qel convert` and given each test text with `qel run -p TEXT`, must encode the prompt into
// exactly the ids of the library's own encode. A name the converter does not know converts with
// one warning and the built-in split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "fixtures.h"
#include "llama_gguf.h"
#include "oracle_texts.h"
#include "process.h"
#include "qel_sandbox.h"
#include "qor/base/file_io.h"
#include "qor/base/json.h"
#include "qor/container/qel_loader.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using oracle::intOf;
using oracle::joined;
using oracle::promptIds;
using oracle::readJson;
using oracle::shown;
using qor::json::Value;

// The lines of `text` that open with `prefix`.
std::vector<std::string> linesWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
}

// The GGUF vocabulary of a tokenizer.json: the model's tokens and the added ones in id order
// (each id exactly once), special added tokens as control tokens (3), other added ones as
// user-defined (4), the rest normal (1); merges as "a b".
std::string ggufVocab(const Value& tj, int64_t size, qor::TokenizerData& t) {
    const Value* model = tj.get("model");
    const Value* vocab = model ? model->get("vocab") : nullptr;
    const Value* merges = model ? model->get("merges") : nullptr;
    const Value* added = tj.get("added_tokens");
    if (!vocab || vocab->kind != Value::Kind::Object || !merges || !added)
        return "tokenizer.json: no model.vocab, model.merges or added_tokens";
    t.tokens.assign(size_t(size), "");
    t.tokenTypes.assign(size_t(size), 0);
    auto put = [&](const std::string& token, const Value* idValue, int32_t type) -> std::string {
        int64_t id = -1;
        if (!intOf(idValue, id) || id < 0 || id >= size) return "bad id for " + shown(token);
        if (t.tokenTypes[size_t(id)] && t.tokens[size_t(id)] != token)
            return "id " + std::to_string(id) + " is both " + shown(t.tokens[size_t(id)]) +
                   " and " + shown(token);
        t.tokens[size_t(id)] = token;
        t.tokenTypes[size_t(id)] = type;
        return "";
    };
    for (const qor::json::Member& m : vocab->obj)
        if (std::string e = put(m.key, &m.value, 1); !e.empty()) return e;
    for (const Value& a : added->arr) {
        const Value* content = a.get("content");
        const Value* special = a.get("special");
        if (!content || content->kind != Value::Kind::String) return "added token without content";
        const bool isSpecial = special && special->kind == Value::Kind::Bool && special->b;
        if (std::string e = put(content->str, a.get("id"), isSpecial ? 3 : 4); !e.empty()) return e;
    }
    for (int64_t id = 0; id < size; ++id)
        if (!t.tokenTypes[size_t(id)]) return "no token has id " + std::to_string(id);
    for (const Value& m : merges->arr) {
        if (m.kind == Value::Kind::String) {
            t.merges.push_back(m.str);
        } else if (m.arr.size() == 2 && m.arr[0].kind == Value::Kind::String &&
                   m.arr[1].kind == Value::Kind::String) {
            t.merges.push_back(m.arr[0].str + " " + m.arr[1].str);
        } else {
            return "a merge that is neither \"a b\" nor [a, b]";
        }
    }
    return "";
}

class GgufOracleBase : protected qel::testing::GgufSandbox {
  protected:
    // Writes a tiny Llama GGUF at `path` with the tensors of `weights` and the vocabulary `t`
    // as a "gpt2" tokenizer model; `pre` is tokenizer.ggml.pre unless null.
    static void writeGguf(const std::string& path, const std::string& weights,
                          const qel::fixtures::TinyLlamaOptions& o, const qor::TokenizerData& t,
                          const char* pre) {
        qor::QELLoader l;
        ASSERT_TRUE(l.open(weights.c_str()).ok());
        gguftest::Builder b;
        gguftest::addLlamaHeader(b, o);
        b.str("tokenizer.ggml.model", "gpt2");
        if (pre) b.str("tokenizer.ggml.pre", pre);
        gguftest::addTokenizer(b, t);
        gguftest::addLlamaTensors(b, l, o);
        ASSERT_TRUE(qel::fixtures::writeFile(path, b.build()));
    }

    // The prompt ids of `text` in the converted model `model`; fails when none are printed.
    std::vector<int64_t> runIds(const std::string& model, const std::string& text) {
        qel::testing::ProcessResult r =
            qel({"run", model, "-p", text, "-n", "1", "--temp", "0"}, {{"QOR_PROMPT_IDS", ""}});
        std::vector<int64_t> ids;
        EXPECT_TRUE(promptIds(r.err, ids) && r.code == 0) << "exit " << r.code << ": " << r.err;
        return ids;
    }
};

struct Family {
    const char* kind;  // the oracle's kind
    const char* pre;   // tokenizer.ggml.pre
    bool addBos;       // tokenizer.ggml.add_bos_token: whether the family's post-processor adds it
};

void PrintTo(const Family& f, std::ostream* os) {
    *os << f.kind << " (pre \"" << f.pre << "\")";
}

class GgufTokenizerOracle : public GgufOracleBase, public ::testing::TestWithParam<Family> {
  protected:
};

TEST_P(GgufTokenizerOracle, PromptIdsAreTheLibrarys) {
    const Family f = GetParam();
    const std::string kind = f.kind;
    const std::string outDir = dir.file("oracle"), kindDir = outDir + "/" + kind;
    ASSERT_EQ(oracle::runOracle(outDir, kind), "");

    Value ids, expected, tj;
    ASSERT_EQ(readJson(kindDir + "/model.json", ids), "");
    ASSERT_EQ(readJson(kindDir + "/expected.json", expected), "");
    ASSERT_EQ(readJson(kindDir + "/tokenizer.json", tj), "");
    int64_t vocab = 0, bos = -1, eos = -1;
    ASSERT_TRUE(intOf(ids.get("vocab_size"), vocab) && vocab > 256);
    ASSERT_TRUE(intOf(ids.get("bos_token_id"), bos) && intOf(ids.get("eos_token_id"), eos));

    qor::TokenizerData t;
    ASSERT_EQ(ggufVocab(tj, vocab, t), "");
    ASSERT_GT(t.merges.size(), 100u);
    t.bosId = int32_t(bos);
    t.eosId = int32_t(eos);
    t.addBos = f.addBos;

    std::vector<oracle::Case> cases;
    ASSERT_EQ(oracle::expectedCases(expected, f.addBos ? bos : -1, cases), "");
    ASSERT_GT(cases.size(), 40u);

    qel::fixtures::TinyLlamaOptions o;
    o.seed = 7;
    o.vocab = uint32_t(vocab);
    const std::string weights = dir.file("weights.qel"), gguf = dir.file(kind + ".gguf"),
                      out = dir.file(kind + ".qel");
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(weights, o).ok());
    ASSERT_NO_FATAL_FAILURE(writeGguf(gguf, weights, o, t, f.pre));
    qel::testing::ProcessResult conv = qel({"convert", gguf, out});
    ASSERT_EQ(conv.code, 0) << conv.out << conv.err;
    EXPECT_EQ(conv.err.find("warning"), std::string::npos) << conv.err;

    oracle::checkCases(cases, kind + " as GGUF (pre \"" + f.pre + "\")",
                       [&](const std::string& text) {
                           return qel({"run", out, "-p", text, "-n", "1", "--temp", "0"},
                                      {{"QOR_PROMPT_IDS", ""}});
                       });
}

INSTANTIATE_TEST_SUITE_P(Families, GgufTokenizerOracle,
                         ::testing::Values(Family{"gpt2", "gpt-2", false},
                                           Family{"qwen2", "qwen2", false},
                                           Family{"llama3", "llama-bpe", true}),
                         [](const auto& info) { return std::string(info.param.kind); });

class GgufPreTokenizerName : public GgufOracleBase, public ::testing::Test {
  protected:
};

TEST_F(GgufPreTokenizerName, UnknownNameWarnsOnceAndKeepsTheBuiltInSplit) {
    // A merge across digits: the built-in split keeps a run of digits in one piece, where a
    // split of one digit per piece (as "qwen2" names) would leave it unused.
    qor::TokenizerData t = qel::fixtures::byteLevelVocab();
    t.merges.push_back("1 2");
    t.tokens.push_back("12");
    t.tokenTypes.push_back(1);
    const int64_t twelve = int64_t(t.tokens.size()) - 1;
    qel::fixtures::TinyLlamaOptions o;
    o.vocab = uint32_t(t.tokens.size());
    const std::string weights = dir.file("weights.qel");
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(weights, o).ok());
    const std::string text = "the winter sting 12345, in 2024!";

    // The built-in split: no name recorded.
    ASSERT_NO_FATAL_FAILURE(writeGguf(dir.file("none.gguf"), weights, o, t, nullptr));
    qel::testing::ProcessResult conv =
        qel({"convert", dir.file("none.gguf"), dir.file("none.qel")});
    ASSERT_EQ(conv.code, 0) << conv.err;
    const std::vector<int64_t> builtIn = runIds(dir.file("none.qel"), text);
    ASSERT_NE(std::find(builtIn.begin(), builtIn.end(), twelve), builtIn.end()) << joined(builtIn);

    const struct {
        const char* name;
        const char* inWarning;  // as the warning shows it; null: a known name, no warning
    } kCases[] = {
        {"no-such-split", "no-such-split"},
        {"red\x1b[31mname\x07", "red\\x1b[31mname\\x07"},
        {"gpt-2", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(shown(c.name));
        const std::string gguf = dir.file("named.gguf"), out = dir.file("named.qel");
        ASSERT_NO_FATAL_FAILURE(writeGguf(gguf, weights, o, t, c.name));
        conv = qel({"convert", gguf, out});
        ASSERT_EQ(conv.code, 0) << conv.err;
        const std::vector<std::string> warnings = linesWith(conv.err, "qel: warning: ");
        if (!c.inWarning) {
            EXPECT_TRUE(warnings.empty()) << conv.err;
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u) << conv.err;
        EXPECT_NE(warnings[0].find("unknown pre-tokenizer \"" + std::string(c.inWarning) + "\""),
                  std::string::npos)
            << warnings[0];
        EXPECT_EQ((conv.out + conv.err).find('\x1b'), std::string::npos) << shown(conv.err);
        EXPECT_EQ(runIds(out, text), builtIn);
    }
}

}  // namespace
