// Hugging Face tokenizers as the model families ship them, trained and run by the `tokenizers`
// library (tokenizer_oracle.js, run with Node): a tiny Llama directory around each, converted
// with `qel convert` and given each test text with `qel run -p TEXT`, must encode the prompt
// into exactly the ids of the library's own encode (special tokens added).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "hf_dir.h"
#include "oracle_texts.h"
#include "process.h"
#include "qel_sandbox.h"
#include "qor/base/file_io.h"
#include "qor/base/json.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using oracle::intOf;
using oracle::readJson;
using qor::json::Value;

class TokenizerOracle : public ::testing::TestWithParam<const char*>,
                        protected qel::testing::HfSandbox {};

TEST_P(TokenizerOracle, PromptIdsAreTheLibrarys) {
    const std::string kind = GetParam();
    const std::string outDir = dir.file("oracle"), kindDir = outDir + "/" + kind;
    ASSERT_EQ(oracle::runOracle(outDir, kind), "");

    Value ids, expected;
    ASSERT_EQ(readJson(kindDir + "/model.json", ids), "");
    ASSERT_EQ(readJson(kindDir + "/expected.json", expected), "");
    int64_t vocab = 0, bos = -1, eos = -1;
    ASSERT_TRUE(intOf(ids.get("vocab_size"), vocab) && vocab > 0);
    ASSERT_TRUE(intOf(ids.get("eos_token_id"), eos));
    intOf(ids.get("bos_token_id"), bos);
    std::vector<oracle::Case> cases;
    ASSERT_EQ(oracle::expectedCases(expected, bos, cases), "");
    ASSERT_GT(cases.size(), 40u);

    // A tiny Llama model with one embedding row per id, added tokens included; the family's
    // tokenizer files and special ids in place of the fixture's.
    qel::fixtures::TinyLlamaOptions o;
    o.seed = 7;
    o.vocab = uint32_t(vocab);
    const std::string fixture = dir.file("fixture.qel"), model = dir.file("model");
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(fixture, o).ok());
    ASSERT_EQ(hftest::writeDir(fixture, o, model, hftest::Layout::Safetensors, {}), "");
    for (const char* f : {"tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(kindDir + "/" + f, model + "/" + f, fs::copy_options::overwrite_existing);
    std::string config = hftest::configJson(o, uint32_t(vocab));
    const std::string fixtureIds = "\"bos_token_id\":0,\"eos_token_id\":[1],";
    const size_t at = config.find(fixtureIds);
    ASSERT_NE(at, std::string::npos) << config;
    config.replace(at, fixtureIds.size(),
                   (bos >= 0 ? "\"bos_token_id\":" + std::to_string(bos) + "," : "") +
                       "\"eos_token_id\":" + std::to_string(eos) + ",");
    ASSERT_TRUE(hftest::writeText(model + "/config.json", config));

    const std::string out = dir.file("converted.qel");
    qel::testing::ProcessResult conv = qel({"convert", model, out});
    ASSERT_EQ(conv.code, 0) << conv.out << conv.err;

    oracle::checkCases(cases, kind, [&](const std::string& text) {
        return qel({"run", out, "-p", text, "-n", "1", "--temp", "0"}, {{"QOR_PROMPT_IDS", ""}});
    });
}

INSTANTIATE_TEST_SUITE_P(Families, TokenizerOracle,
                         ::testing::Values("llama2", "llama_old", "gpt2", "qwen2", "llama3",
                                           "bytelevel_nospace", "unigram_legacy"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
