// The Hugging Face directory reader: "config.json", the metadata items, "tokenizer.json",
// "tokenizer.model" and the extras, as case tables over small directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "hf_dir.h"
#include "qor/import/hf_importer.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qor::HfImporter;
using qor::StatusCode;
using Files = std::map<std::string, std::string>;

const char* kMinimalTokenizer = "{\"model\":{\"vocab\":{\"a\":0}}}";

// A directory holding `files`; the reader opened on it.
struct Opened {
    qel::testing::TempDir dir;
    HfImporter reader;
    qor::Status status;
    explicit Opened(const Files& files) {
        for (const auto& [name, text] : files) {
            if (text == "<dir>")
                fs::create_directories(dir.file(name));
            else
                EXPECT_TRUE(hftest::writeText(dir.file(name), text));
        }
        status = reader.open(dir.path());
    }
};

struct ConfigCase {
    const char* label;
    std::string config;
    StatusCode code;
    const char* message;
    const char* architecture;
    const char* name;
    uint64_t hidden;
};

TEST(HfConfig, Table) {
    const StatusCode Ok = StatusCode::Ok, C = StatusCode::Corrupted, I = StatusCode::InvalidFormat;
    const ConfigCase cases[] = {
        {"model_type wins", "{\"model_type\":\"llama\",\"architectures\":[\"MistralForCausalLM\"]}",
         Ok, "", "llama", "llama", 0},
        {"class name", "{\"architectures\":[\"LlamaForCausalLM\"]}", Ok, "", "llama",
         "LlamaForCausalLM", 0},
        {"gemma4 class", "{\"architectures\":[\"Gemma4ForCausalLM\"]}", Ok, "", "gemma4",
         "Gemma4ForCausalLM", 0},
        {"mistral class", "{\"architectures\":[\"MistralForCausalLM\"]}", Ok, "", "mistral",
         "MistralForCausalLM", 0},
        {"other class kept", "{\"architectures\":[\"GPT2LMHeadModel\"]}", Ok, "", "GPT2LMHeadModel",
         "GPT2LMHeadModel", 0},
        {"architectures as text", "{\"architectures\":\"Qwen2ForCausalLM\"}", Ok, "", "qwen2",
         "Qwen2ForCausalLM", 0},
        {"llama2", "{\"model_type\":\"llama2\",\"_name_or_path\":\"org/m\"}", Ok, "", "llama",
         "org/m", 0},
        {"whole float", "{\"model_type\":\"x\",\"hidden_size\":4096.0}", Ok, "", "x", "x", 4096},
        {"fraction", "{\"model_type\":\"x\",\"hidden_size\":4096.5}", Ok, "", "x", "x", 0},
        {"text number", "{\"model_type\":\"x\",\"hidden_size\":\"4096\"}", Ok, "", "x", "x", 0},
        {"negative", "{\"model_type\":\"x\",\"hidden_size\":-1}", Ok, "", "x", "x", ~0ull},
        {"first of repeated keys", "{\"model_type\":\"x\",\"hidden_size\":8,\"hidden_size\":9}", Ok,
         "", "x", "x", 8},
        {"empty model_type", "{\"model_type\":\"\",\"architectures\":[\"LlamaForCausalLM\"]}", I,
         "hf: config.json has no model_type", "", "", 0},
        {"no architecture", "{\"hidden_size\":8}", I, "hf: config.json has no model_type", "", "",
         0},
        {"not an object", "[1]", C, "hf: config.json not an object", "", "", 0},
        {"not JSON", "{\"model_type\":", C, "hf: bad config.json", "", "", 0},
        {"trailing data", "{\"model_type\":\"x\"} x", C, "hf: bad config.json", "", "", 0},
        {"empty file", "", I, "hf: no config.json in directory", "", "", 0},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.label);
        Opened o({{"config.json", c.config}, {"tokenizer.json", kMinimalTokenizer}});
        EXPECT_EQ(o.status.code(), c.code);
        EXPECT_EQ(std::string(o.status.message()), c.message);
        if (c.code != Ok) {
            qor::QEL2Writer w;
            EXPECT_STREQ(o.reader.applyMeta(w).message(), "hf: not opened");
            continue;
        }
        EXPECT_EQ(o.reader.config().architecture, c.architecture);
        EXPECT_EQ(o.reader.config().name, c.name);
        EXPECT_EQ(o.reader.config().hiddenSize, c.hidden);
    }
}

TEST(HfConfig, FilesThatAreNoConfig) {
    // Missing, a directory, and a sparse file just over 4 GiB, whose size a 32-bit position
    // would take for 2 bytes.
    Opened missing(Files{});
    EXPECT_STREQ(missing.status.message(), "hf: no config.json in directory");
    Opened asDir(Files{{"config.json", "<dir>"}});
    EXPECT_STREQ(asDir.status.message(), "hf: no config.json in directory");
    qel::testing::TempDir dir;
    ASSERT_TRUE(hftest::writeText(dir.file("config.json"), "{}"));
    fs::resize_file(dir.file("config.json"), (uint64_t(1) << 32) + 2);
    HfImporter r;
    EXPECT_STREQ(r.open(dir.path()).message(), "hf: no config.json in directory");
}

// The metadata items in order, as "key=value".
std::vector<std::string> meta(const HfImporter& r) {
    qor::QEL2Writer w;
    EXPECT_TRUE(r.applyMeta(w).ok());
    std::vector<std::string> out;
    for (const qor::QEL2Writer::MetaItem& m : w.meta()) {
        std::string v;
        switch (m.type) {
            case qor::qel2::kMetaU32:
                v = std::to_string(m.u32);
                break;
            case qor::qel2::kMetaU64:
                v = std::to_string(m.u64) + "u64";
                break;
            case qor::qel2::kMetaF32: {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%gf", double(m.f32));
                v = buf;
                break;
            }
            case qor::qel2::kMetaStr:
                v = "'" + m.str + "'";
                break;
            default:
                for (uint32_t x : m.arr) v += std::to_string(x) + ",";
        }
        out.push_back(m.key + "=" + v);
    }
    return out;
}

TEST(HfMeta, LlamaItemsInOrder) {
    Opened o({{"config.json",
               "{\"model_type\":\"llama\",\"hidden_size\":64,\"num_hidden_layers\":2,"
               "\"num_attention_heads\":4,\"num_key_value_heads\":2,\"intermediate_size\":128,"
               "\"max_position_embeddings\":256,\"rope_theta\":10000,\"rms_norm_eps\":1e-5}"},
              {"tokenizer.json", "{\"model\":{\"vocab\":{\"a\":0,\"b\":1,\"c\":2}}}"},
              {"tokenizer_config.json", "{\"add_bos_token\":false}"},
              {"generation_config.json", "{\"max_length\":9}"}});
    ASSERT_TRUE(o.status.ok());
    EXPECT_EQ(
        meta(o.reader),
        (std::vector<std::string>{
            "general.architecture='llama'", "hf.source_format='huggingface'",
            "hf.tokenizer_config='{\"add_bos_token\":false}'",
            "hf.generation_config='{\"max_length\":9}'", "general.name='llama'",
            "model.hidden_size=64u64", "model.num_layers=2u64", "model.num_heads=4u64",
            "model.num_kv_heads=2u64", "model.intermediate_size=128u64", "model.vocab_size=3u64",
            "model.context_length=256u64", "model.rope_theta=10000f", "model.rms_norm_eps=1e-05f",
            "tokenizer.kind='bpe'", "tokenizer.add_bos=0", "tokenizer.add_eos=0",
            "tokenizer.normalizer='null'", "tokenizer.pre_tokenizer='null'"}));
}

TEST(HfMeta, Gemma4Items) {
    Opened o({{"config.json",
               "{\"model_type\":\"gemma4\",\"max_position_embeddings\":257,\"rope_theta\":1e6,"
               "\"head_dim\":256,\"key_length\":512,\"final_logit_softcapping\":30.0,"
               "\"attn_logit_softcapping\":null,\"swa_pattern\":[1,1,0,2.5,true,300],"
               "\"vocab_size\":1}"},
              {"tokenizer.json", kMinimalTokenizer}});
    ASSERT_TRUE(o.status.ok());
    EXPECT_EQ(meta(o.reader), (std::vector<std::string>{"general.architecture='gemma4'",
                                                        "hf.source_format='huggingface'",
                                                        "general.name='gemma4'",
                                                        "model.vocab_size=1u64",
                                                        "model.context_length=257u64",
                                                        "model.rope_theta=1e+06f",
                                                        "gemma4.block_count=0",
                                                        "gemma4.embedding_length=0",
                                                        "gemma4.attention.head_count=0",
                                                        "gemma4.attention.head_count_kv=0",
                                                        "gemma4.feed_forward_length=0",
                                                        "gemma4.attention.key_length=512",
                                                        "gemma4.context_length=257",
                                                        "gemma4.rope.freq_base=1e+06f",
                                                        "gemma4.rope.freq_base_swa=10000f",
                                                        "gemma4.final_logit_softcapping=30f",
                                                        "gemma4.swa_pattern=1,1,0,0,0,44,",
                                                        "tokenizer.kind='bpe'",
                                                        "tokenizer.add_bos=0",
                                                        "tokenizer.add_eos=0",
                                                        "tokenizer.normalizer='null'",
                                                        "tokenizer.pre_tokenizer='null'"}));

    Opened edge({{"config.json",
                  "{\"model_type\":\"gemma4\",\"max_position_embeddings\":256,"
                  "\"final_logit_softcapping\":30.0,\"attn_logit_softcapping\":50.0}"},
                 {"tokenizer.json", kMinimalTokenizer}});
    const std::vector<std::string> m = meta(edge.reader);
    EXPECT_EQ(std::count(m.begin(), m.end(), "gemma4.final_logit_softcapping=50f"), 1);
    EXPECT_EQ(std::count(m.begin(), m.end(), "model.context_length=256u64"), 1);
    for (const std::string& item : m) {
        EXPECT_EQ(item.rfind("gemma4.context_length", 0), std::string::npos);
        EXPECT_EQ(item.rfind("gemma4.rope", 0), std::string::npos);
    }
}

struct TokCase {
    const char* label;
    Files files;  // config.json defaults to {"model_type":"llama"}
    const char* status;
    std::vector<std::string> tokens = {};
    std::vector<int32_t> types = {};
    std::vector<int32_t> ids = {};  // bos, eos, unk, pad
};

TEST(HfTokenizer, Table) {
    const std::string ok = "";
    const std::vector<TokCase> cases = {
        {"ids order the vocabulary",
         {{"tokenizer.json", "{\"model\":{\"vocab\":{\"a\":1,\"b\":0}}}"}},
         "",
         {"b", "a"},
         {1, 1},
         {-1, -1, -1, -1}},
        {"gap",
         {{"tokenizer.json", "{\"model\":{\"vocab\":{\"a\":0,\"b\":2}}}"}},
         "hf: vocab ids not contiguous"},
        {"repeat",
         {{"tokenizer.json", "{\"model\":{\"vocab\":{\"a\":0,\"b\":0}}}"}},
         "hf: vocab ids not contiguous"},
        {"negative id",
         {{"tokenizer.json", "{\"model\":{\"vocab\":{\"a\":-1}}}"}},
         "hf: bad vocab id"},
        {"fraction id",
         {{"tokenizer.json", "{\"model\":{\"vocab\":{\"a\":0.5}}}"}},
         "hf: bad vocab id"},
        {"empty vocabulary",
         {{"tokenizer.json", "{\"model\":{\"vocab\":{}}}"}},
         "hf: tokenizer.json has an empty vocab"},
        {"no model",
         {{"tokenizer.json", "{\"vocab\":{}}"}},
         "hf: tokenizer.json has no model object"},
        {"no vocab", {{"tokenizer.json", "{\"model\":{}}"}}, "hf: tokenizer.json has no vocab"},
        {"not JSON", {{"tokenizer.json", "{"}}, "hf: bad tokenizer.json"},
        {"merges not a list",
         {{"tokenizer.json", "{\"model\":{\"vocab\":{\"a\":0},\"merges\":\"a b\"}}"}},
         "hf: bad merges"},
        {"merge of numbers",
         {{"tokenizer.json", "{\"model\":{\"vocab\":{\"a\":0},\"merges\":[[1,2]]}}"}},
         "hf: bad merge entry"},
        {"added tokens not a list",
         {{"tokenizer.json", "{\"model\":{\"vocab\":{\"a\":0}},\"added_tokens\":{}}"}},
         "hf: bad added_tokens"},
        {"no tokenizer at all", {}, "hf: no readable tokenizer.json or tokenizer.model in "},
        // Models the tokenizer does not run are named, not read as a merge-less vocabulary.
        {"WordPiece model",
         {{"tokenizer.json",
           "{\"model\":{\"type\":\"WordPiece\",\"vocab\":{\"[UNK]\":0,\"a\":1}}}"}},
         "hf: tokenizer.json: unsupported tokenizer model \"WordPiece\" (qel runs BPE and "
         "Unigram)"},
        {"WordLevel model",
         {{"tokenizer.json", "{\"model\":{\"type\":\"WordLevel\",\"vocab\":{\"a\":0}}}"}},
         "hf: tokenizer.json: unsupported tokenizer model \"WordLevel\" (qel runs BPE and "
         "Unigram)"},
        {"model type not a name",
         {{"tokenizer.json", "{\"model\":{\"type\":7,\"vocab\":{\"a\":0}}}"}},
         "hf: tokenizer.json: unsupported tokenizer model \"7\" (qel runs BPE and Unigram)"},
        {"BPE model",
         {{"tokenizer.json", "{\"model\":{\"type\":\"BPE\",\"vocab\":{\"a\":0}}}"}},
         "",
         {"a"},
         {1},
         {-1, -1, -1, -1}},
        {"added tokens inside the vocabulary",
         {{"tokenizer.json",
           "{\"model\":{\"vocab\":{\"a\":0,\"<s>\":1,\"</s>\":2}},\"added_tokens\":["
           "{\"id\":1,\"content\":\"<s>\"},{\"id\":2,\"content\":\"</s>\",\"special\":false},"
           "{\"content\":\"<unk>\"},{\"id\":0.5,\"content\":\"<unk>\"}]}"}},
         "",
         {"a", "<s>", "</s>"},
         {1, 3, 1},
         {1, 2, -1, -1}},
        // Current Llama and Qwen files: special tokens only as added tokens past the model
        // vocabulary, up to the configured size; the ids between them decode as placeholders.
        {"added tokens extend the vocabulary",
         {{"config.json", "{\"model_type\":\"qwen2\",\"vocab_size\":7,\"eos_token_id\":4}"},
          {"tokenizer.json",
           "{\"model\":{\"vocab\":{\"a\":0,\"b\":1,\"c\":2}},\"added_tokens\":["
           "{\"id\":3,\"content\":\"<|im_start|>\",\"special\":true},"
           "{\"id\":5,\"content\":\"<think>\",\"special\":false},"
           "{\"id\":4,\"content\":\"<|im_end|>\",\"special\":true},"
           "{\"id\":7,\"content\":\"<pad>\",\"special\":true}]}"}},
         "",
         {"a", "b", "c", "<|im_start|>", "<|im_end|>", "<think>", "<unused_6>"},
         {1, 1, 1, 3, 3, 1, 5},
         {-1, 4, -1, 7}},
        {"extension without a configured size",
         {{"tokenizer.json",
           "{\"model\":{\"vocab\":{\"a\":0}},\"added_tokens\":[{\"id\":2,\"content\":\"</s>\"}]}"}},
         "",
         {"a", "<unused_1>", "</s>"},
         {1, 5, 3},
         {-1, 2, -1, -1}},
        {"configured ids win, eos as a list",
         {{"config.json",
           "{\"model_type\":\"llama\",\"bos_token_id\":0,\"eos_token_id\":[2,1],"
           "\"pad_token_id\":2.5}"},
          {"tokenizer.json",
           "{\"model\":{\"vocab\":{\"<s>\":0,\"x\":1,\"</s>\":2}},\"added_tokens\":["
           "{\"id\":1,\"content\":\"</s>\"},{\"id\":1,\"content\":\"<pad>\"}]}"}},
         "",
         {"<s>", "x", "</s>"},
         {1, 3, 1},
         {0, 2, -1, 1}},
        {"end id from generation_config.json",
         {{"tokenizer.json", "{\"model\":{\"vocab\":{\"a\":0,\"b\":1}}}"},
          {"generation_config.json", "{\"bos_token_id\":1,\"eos_token_id\":[0,1]}"}},
         "",
         {"a", "b"},
         {1, 1},
         {1, 0, -1, -1}},
        // A tokenizer.json that cannot be used leaves the turn to tokenizer.model.
        {"falls back to tokenizer.model",
         {{"tokenizer.json", "{\"vocab\":{}}"}, {"tokenizer.model", "@piece:z"}},
         "",
         {"z"},
         {1},
         {-1, -1, -1, -1}},
    };
    for (const TokCase& c : cases) {
        SCOPED_TRACE(c.label);
        Files files = c.files;
        files.emplace("config.json", "{\"model_type\":\"llama\"}");
        // A tokenizer.model given as "@piece:TEXT" is one piece record.
        if (auto it = files.find("tokenizer.model"); it != files.end()) {
            const std::string p = it->second.substr(7);
            it->second = std::string("\x0a") + char(2 + p.size()) + "\x0a" + char(p.size()) + p;
        }
        Opened o(files);
        ASSERT_TRUE(o.status.ok()) << o.status.message();
        const qor::Status& s = o.reader.tokenizerStatus();
        EXPECT_EQ(std::string(s.message()).substr(0, std::strlen(c.status)), c.status);
        if (*c.status) {
            EXPECT_TRUE(o.reader.tokenizer().tokens.empty());
            continue;
        }
        EXPECT_TRUE(s.ok()) << s.message();
        const qor::TokenizerData& t = o.reader.tokenizer();
        EXPECT_EQ(t.tokens, c.tokens);
        EXPECT_EQ(t.tokenTypes, c.types);
        EXPECT_EQ((std::vector<int32_t>{t.bosId, t.eosId, t.unkId, t.padId}), c.ids);
        EXPECT_TRUE(t.addBos);
    }
}

// A tokenizer.json whose record the tokenizer would refuse is refused when it is read, with the
// tokenizer's reason; so is a vocabulary past its cap.
TEST(HfTokenizer, RecordsTheTokenizerRefusesAreRefusedWithItsReason) {
    const std::string model =
        "\"model\":{\"type\":\"BPE\",\"vocab\":{\"a\":0,\"b\":1},\"merges\":[]}}";
    const std::string grows = std::string(R"({"type":"Replace","pattern":{"String":"a"},)") +
                              R"("content":")" + std::string(1000, 'a') + "\"}";
    struct Case {
        std::string json;
        const char* reason;
    } cases[] = {
        {"{\"normalizer\":" + grows + "," + model,
         "hf: tokenizer.json: tokenizer: normalizer step Replace can make the text more than 128 "
         "times longer"},
        {"{\"pre_tokenizer\":[]," + model,
         "hf: tokenizer.json: tokenizer: the pre-tokenizer record is no object"},
    };
    for (const Case& c : cases) {
        Opened o({{"config.json", "{\"model_type\":\"llama\"}"}, {"tokenizer.json", c.json}});
        EXPECT_STREQ(o.reader.tokenizerStatus().message(), c.reason) << c.json;
    }
}

TEST(HfTokenizer, MergesScoresAndUnigram) {
    Opened bpe({{"config.json", "{\"model_type\":\"llama\"}"},
                {"tokenizer.json",
                 "{\"model\":{\"vocab\":{\"a\":0,\"b\":1,\"ab\":2},"
                 "\"merges\":[\"a b\",[\"ab\",\"b\"]],\"scores\":[0.5,[1.5,9],\"x\"]}}"}});
    ASSERT_TRUE(bpe.reader.tokenizerStatus().ok());
    EXPECT_EQ(bpe.reader.tokenizer().merges, (std::vector<std::string>{"a b", "ab b"}));
    EXPECT_EQ(bpe.reader.tokenizer().scores, (std::vector<float>{0.5f, 1.5f, 0.0f}));
    EXPECT_FALSE(bpe.reader.sentencePiece());

    // A scored unigram vocabulary: the SentencePiece kind, its space prefix from the
    // normaliser.
    Opened uni({{"config.json", "{\"model_type\":\"t5\"}"},
                {"tokenizer.json",
                 "{\"normalizer\":{\"type\":\"Sequence\",\"normalizers\":[{\"type\":\"Prepend\","
                 "\"prepend\":\"\xE2\x96\x81\"}]},\"model\":{\"type\":\"Unigram\",\"unk_id\":0,"
                 "\"vocab\":[[\"<unk>\",0],[\"\xE2\x96\x81"
                 "a\",-1.5],[\"b\",-2]]}}"}});
    ASSERT_TRUE(uni.reader.tokenizerStatus().ok()) << uni.reader.tokenizerStatus().message();
    const qor::TokenizerData& t = uni.reader.tokenizer();
    EXPECT_EQ(t.tokens, (std::vector<std::string>{"<unk>",
                                                  "\xE2\x96\x81"
                                                  "a",
                                                  "b"}));
    EXPECT_EQ(t.scores, (std::vector<float>{0, -1.5f, -2}));
    EXPECT_EQ(t.unkId, 0);
    EXPECT_TRUE(uni.reader.sentencePiece());
    EXPECT_EQ(uni.reader.addSpacePrefix(), 1);
    const std::vector<std::string> m = meta(uni.reader);
    // No post-processor puts a BOS or EOS id around the text. A Prepend normaliser runs on
    // each text between added tokens: each gets its own marker.
    EXPECT_EQ(std::vector<std::string>(m.end() - 5, m.end()),
              (std::vector<std::string>{
                  "tokenizer.kind='sentencepiece'", "tokenizer.add_space_prefix=1",
                  "tokenizer.prefix_each_text=1", "tokenizer.add_bos=0", "tokenizer.add_eos=0"}));
    // A Metaspace step says it by its scheme: "first" only before the whole text.
    for (const auto& [scheme, each] : {std::pair{"first", "0"}, std::pair{"always", "1"}}) {
        Opened ms({{"config.json", "{\"model_type\":\"t5\"}"},
                   {"tokenizer.json",
                    std::string("{\"pre_tokenizer\":{\"type\":\"Metaspace\",\"replacement\":"
                                "\"\xE2\x96\x81\",\"prepend_scheme\":\"") +
                        scheme +
                        "\"},\"model\":{\"type\":\"Unigram\",\"unk_id\":0,"
                        "\"vocab\":[[\"<unk>\",0],[\"b\",-2]]}}"}});
        const std::vector<std::string> mm = meta(ms.reader);
        EXPECT_EQ(*(mm.end() - 3), std::string("tokenizer.prefix_each_text=") + each) << scheme;
    }
}

// Protobuf encoding for tokenizer.model files.
std::string varint(uint64_t v) {
    std::string s;
    do {
        s += char((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
        v >>= 7;
    } while (v);
    return s;
}
std::string field(uint32_t n, const std::string& payload) {
    return varint(uint64_t(n) << 3 | 2) + varint(payload.size()) + payload;
}
std::string number(uint32_t n, int64_t v) {
    return varint(uint64_t(n) << 3) + varint(uint64_t(v));
}
std::string piece(const std::string& text, float score, int type) {
    std::string s = field(1, text);
    s += varint(2 << 3 | 5);
    s.append(reinterpret_cast<const char*>(&score), 4);
    return s + number(3, type);
}

TEST(HfTokenizer, SentencePieceModelFile) {
    // The layout of real files: pieces in field 1, trainer settings in field 2 (ids in 40 to
    // 43), normaliser settings in field 3 (space prefix in its field 3), other fields skipped.
    const std::string model =
        field(1, piece("<unk>", 0, 2)) + field(1, piece("<s>", 0, 3)) +
        field(1, piece("</s>", 0, 3)) +
        field(1, piece("\xE2\x96\x81"
                       "a",
                       -1.5f, 1)) +
        field(2, number(3, 1) + number(40, 0) + number(41, 1) + number(42, 2) + number(43, -1)) +
        field(3, field(1, "nmt_nfkc") + number(3, 0)) + field(4, "x") + number(9, 5);
    Opened o(
        {{"config.json", "{\"model_type\":\"llama\",\"bos_token_id\":7,\"chat_template\":\"T\"}"},
         {"tokenizer.model", model}});
    ASSERT_TRUE(o.reader.tokenizerStatus().ok()) << o.reader.tokenizerStatus().message();
    const qor::TokenizerData& t = o.reader.tokenizer();
    EXPECT_EQ(t.tokens, (std::vector<std::string>{"<unk>", "<s>", "</s>",
                                                  "\xE2\x96\x81"
                                                  "a"}));
    EXPECT_EQ(t.scores, (std::vector<float>{0, 0, 0, -1.5f}));
    EXPECT_EQ(t.tokenTypes, (std::vector<int32_t>{2, 3, 3, 1}));
    EXPECT_EQ((std::vector<int32_t>{t.bosId, t.eosId, t.unkId, t.padId}),
              (std::vector<int32_t>{1, 2, 0, -1}));
    EXPECT_TRUE(t.merges.empty());
    EXPECT_EQ(t.chatTemplate, "T");
    EXPECT_EQ(o.reader.config().vocabSize, 4u);
    EXPECT_EQ(o.reader.addSpacePrefix(), 0);
    const std::vector<std::string> m = meta(o.reader);
    // The model file's tokenizer runs on each text between special tokens, unless the
    // configuration says "legacy": false.
    EXPECT_EQ(
        std::vector<std::string>(m.end() - 2, m.end()),
        (std::vector<std::string>{"tokenizer.add_space_prefix=0", "tokenizer.prefix_each_text=1"}));
    Opened newer({{"config.json", "{\"model_type\":\"llama\"}"},
                  {"tokenizer_config.json", "{\"legacy\":false}"},
                  {"tokenizer.model", model}});
    EXPECT_EQ(meta(newer.reader).back(), "tokenizer.prefix_each_text=0");

    // No ids in the file: "config.json", then "generation_config.json"; a piece of only a
    // score has empty text and the normal type; no normaliser settings: a space prefix.
    const std::string bare =
        field(1, piece("a", 0, 1)) + field(1, varint(2 << 3 | 5) + std::string(4, '\0'));
    Opened ids({{"config.json", "{\"model_type\":\"llama\",\"bos_token_id\":7}"},
                {"generation_config.json", "{\"bos_token_id\":8,\"eos_token_id\":[9,10]}"},
                {"tokenizer.model", bare}});
    ASSERT_TRUE(ids.reader.tokenizerStatus().ok()) << ids.reader.tokenizerStatus().message();
    EXPECT_EQ(ids.reader.tokenizer().tokens, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(ids.reader.tokenizer().tokenTypes, (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(ids.reader.tokenizer().bosId, 7);
    EXPECT_EQ(ids.reader.tokenizer().eosId, 9);
    EXPECT_EQ(ids.reader.addSpacePrefix(), 1);

    const char* bad = "hf: bad tokenizer.model (proto parse)";
    const struct {
        const char* label;
        std::string file;
        const char* message;
    } refusals[] = {
        {"no pieces", field(4, "x") + field(2, number(41, 1)), bad},
        {"cut varint", field(1, piece("a", 0, 1)) + "\x08\x80", bad},
        {"length past the end", field(1, piece("a", 0, 1)) + "\x0a\x7f" + "ab", bad},
        {"group wire type", std::string("\x0b", 1), bad},
        {"field zero", std::string("\x02\x00", 2), bad},
        {"piece past its record",
         field(1,
               "\x0a\x09"
               "ab"),
         bad},
        {"score past its record", field(1, varint(2 << 3 | 5) + "ab"), bad},
        {"empty file", "", "hf: cannot read tokenizer.model"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.label);
        Opened f({{"config.json", "{\"model_type\":\"llama\"}"}, {"tokenizer.model", r.file}});
        EXPECT_STREQ(f.reader.tokenizerStatus().message(), r.message);
    }
}

TEST(HfExtras, TemplatesAndAddBos) {
    const std::string tok = "{\"model\":{\"vocab\":{\"a\":0}}}";
    Opened o({{"config.json", "{\"model_type\":\"llama\"}"},
              {"tokenizer.json", tok},
              {"tokenizer_config.json", "{\"chat_template\":\"X\",\"add_bos_token\":false}"}});
    EXPECT_EQ(o.reader.tokenizer().chatTemplate, "X");
    EXPECT_EQ(o.reader.addBos(), 0);
    EXPECT_TRUE(o.reader.tokenizer().addBos);

    Opened first({{"config.json", "{\"model_type\":\"llama\",\"chat_template\":\"C\"}"},
                  {"tokenizer.json", tok},
                  {"tokenizer_config.json", "{\"chat_template\":\"X\",\"add_bos_token\":2}"}});
    EXPECT_EQ(first.reader.tokenizer().chatTemplate, "C");
    EXPECT_EQ(first.reader.addBos(), 1);

    Opened named({{"config.json", "{\"model_type\":\"llama\"}"},
                  {"tokenizer.json", tok},
                  {"tokenizer_config.json",
                   "{\"chat_template\":[{\"name\":\"tool_use\",\"template\":\"U\"},"
                   "{\"name\":\"default\",\"template\":\"D\"}]}"}});
    EXPECT_EQ(named.reader.tokenizer().chatTemplate, "D");

    Opened file({{"config.json", "{\"model_type\":\"llama\"}"},
                 {"tokenizer.json", tok},
                 {"chat_template.jinja", "J"}});
    EXPECT_EQ(file.reader.tokenizer().chatTemplate, "J");

    // An unparsable tokenizer_config.json is kept as text and changes nothing else.
    Opened broken({{"config.json", "{\"model_type\":\"llama\"}"},
                   {"tokenizer.json", tok},
                   {"tokenizer_config.json", "{\"chat_template\":"},
                   {"special_tokens_map.json", "{}"}});
    EXPECT_EQ(broken.reader.tokenizer().chatTemplate, "");
    EXPECT_EQ(broken.reader.addBos(), -1);
    const std::vector<std::string> m = meta(broken.reader);
    EXPECT_EQ(m[2], "hf.tokenizer_config='{\"chat_template\":'");
    EXPECT_EQ(m[3], "hf.special_tokens_map='{}'");
}

}  // namespace
