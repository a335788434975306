// Hugging Face directories that are damaged or hostile: a FIFO in place of one of the files the
// reader opens must never stop `qel convert`, and a "config.json" that lies about the model's
// sizes is refused by the converter with a message, in bounded time. Each conversion runs
// under a timeout, so a hang fails the test instead of stalling the suite.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "hf_dir.h"
#include "process.h"
#include "qel_sandbox.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hftest::Layout;
using qel::fixtures::TinyLlamaOptions;

class HfHostile : public ::testing::Test, protected qel::testing::HfSandbox {
  protected:
    void SetUp() override { ASSERT_TRUE(qel::fixtures::writeTinyLlama(fixture, o).ok()); }

    // `qel convert DIR out` that may take a minute at most; exit code 124 means it hung.
    qel::testing::ProcessResult convert(const std::string& model, const std::string& out) {
        return qel::testing::runProcess({"/usr/bin/timeout", "60", QEL_EXE, "convert", model, out},
                                        env);
    }

    TinyLlamaOptions o;  // hidden 64, 4 heads, 2 key/value heads, 2 layers
    std::string fixture = dir.file("fixture.qel");
};

TEST_F(HfHostile, FifoInPlaceOfAFileIsRefusedByName) {
    for (const char* name : {"tokenizer.json", "tokenizer_config.json", "tokenizer.model",
                             "generation_config.json", "special_tokens_map.json"}) {
        SCOPED_TRACE(name);
        const std::string model = dir.file(std::string("m-") + name), out = model + ".qel";
        ASSERT_EQ(hftest::writeDir(fixture, o, model, Layout::Safetensors, {}), "");
        const std::string fifo = model + "/" + name;
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const qel::testing::ProcessResult r = convert(model, out);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("hf: " + fifo + " is not a regular file"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(out + ".tmp"));
    }
}

TEST_F(HfHostile, LyingConfigIsRefusedByTheConverter) {
    qor::QELLoader l;
    ASSERT_TRUE(l.open(fixture.c_str()).ok());
    const uint32_t vocab = l.modelInfo().vocabSize;
    // The fixture's own configuration with one value replaced by raw JSON text.
    auto lie = [&](const std::string& key, const std::string& value) {
        std::string cfg = hftest::configJson(o, vocab);
        const size_t at = cfg.find("\"" + key + "\":") + key.size() + 3;
        cfg.replace(at, cfg.find_first_of(",}", at) - at, value);
        return cfg;
    };
    const struct {
        const char* key;
        std::string value, error;
    } cases[] = {
        {"num_hidden_layers", "-5", "states -5 hidden layers, but the weights hold 2"},
        {"num_hidden_layers", "4294967297",
         "states 4294967297 hidden layers, but the weights hold 2"},
        {"num_hidden_layers", "100000000",
         "states 100000000 hidden layers, but the weights hold 2"},
        {"vocab_size", std::to_string(vocab + 1),
         "vocab_size " + std::to_string(vocab + 1) + " exceeds the embedding's " +
             std::to_string(vocab) + " rows"},
        {"num_attention_heads", "3",
         "num_attention_heads 3 does not divide the 64 rows of blk.0.attn_q.weight"},
        {"num_key_value_heads", "-1",
         "num_key_value_heads -1 does not divide the 32 rows of blk.0.attn_k.weight"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + (" " + c.value));
        const std::string model = dir.file("lie" + std::to_string(n)),
                          out = dir.file("lie" + std::to_string(n++) + ".qel");
        ASSERT_EQ(hftest::writeDir(fixture, o, model, Layout::Safetensors, {}), "");
        ASSERT_TRUE(hftest::writeText(model + "/config.json", lie(c.key, c.value)));
        const qel::testing::ProcessResult r = convert(model, out);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("hf: config.json " + c.error + "\n"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
