// Rotary scaling through a Hugging Face directory: config.json's rope_scaling, converted with
// qel convert, must run in the Llama runtime as the double-precision reference computes it from
// the kind's definition; kinds the importer does not know are refused at convert.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "hf_dir.h"
#include "process.h"
#include "qel_sandbox.h"
#include "qor/import/hf_importer.h"
#include "temp_dir.h"
#include "vs_reference.h"

namespace {

namespace fs = std::filesystem;
using qel::fixtures::TinyLlamaOptions;

// The tiny model: heads of 16 elements (8 rotated pairs) at base 10000.
TinyLlamaOptions tiny() {
    TinyLlamaOptions o;
    o.seed = 11;
    return o;
}

// Writes the directory of the tiny model at `model` with `rope` as config.json's rope_scaling.
std::string writeScaledDir(const std::string& fixture, const std::string& model,
                           const std::string& rope) {
    const TinyLlamaOptions o = tiny();
    if (!qel::fixtures::writeTinyLlama(fixture, o).ok()) return "cannot write the fixture";
    std::string err = hftest::writeDir(fixture, o, model, hftest::Layout::Safetensors, {});
    if (!err.empty()) return err;
    qor::QELLoader l;
    if (!l.open(fixture.c_str()).ok()) return "cannot open the fixture";
    std::string config = hftest::configJson(o, l.modelInfo().vocabSize);
    config.insert(config.size() - 1, ",\"rope_scaling\":" + rope);
    return hftest::writeText(model + "/config.json", config) ? "" : "cannot write config.json";
}

struct ScaledCase {
    const char* kind;
    const char* ropeScaling;
    std::vector<std::pair<std::string, double>> record;  // the numbers the record must hold
};

constexpr const char* kFactor = "rope.scaling.factor";
constexpr const char* kLow = "rope.scaling.low_freq_factor";
constexpr const char* kHigh = "rope.scaling.high_freq_factor";
constexpr const char* kOriginal = "rope.scaling.original_context_length";
constexpr const char* kAttn = "rope.scaling.attn_factor";

class HfRopeScaling : public ::testing::TestWithParam<ScaledCase>,
                      protected qel::testing::HfSandbox {};

TEST_P(HfRopeScaling, ConvertedModelRunsAsTheReference) {
    const std::string fixture = dir.file("fixture.qel"), model = dir.file("model"),
                      out = dir.file("scaled.qel");
    ASSERT_EQ(writeScaledDir(fixture, model, GetParam().ropeScaling), "");
    qel::testing::ProcessResult r = qel({"convert", model, out});
    ASSERT_EQ(r.code, 0) << r.err;
    qel::testing::expectRopeRecord(out, GetParam().kind, GetParam().record);
    // 48 positions: past the original context of 32 and far enough for every kind to turn
    // the scaled pairs measurably away from their plain angles.
    qel::testing::expectRuntimeMatchesReference(out, 48, 8, fixture);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HfRopeScaling,
    ::testing::Values(
        ScaledCase{"linear", R"({"rope_type":"linear","factor":4.0})", {{kFactor, 4}}},
        ScaledCase{"llama3",
                   R"({"rope_type":"llama3","factor":8.0,"low_freq_factor":1.0,)"
                   R"("high_freq_factor":4.0,"original_max_position_embeddings":32})",
                   {{kFactor, 8}, {kLow, 1}, {kHigh, 4}, {kOriginal, 32}}},
        // The original context stated, not max_position_embeddings; the attention factor
        // 0.1 ln(4) + 1 of the factor.
        ScaledCase{"yarn",
                   R"({"rope_type":"yarn","factor":4.0,"original_max_position_embeddings":32})",
                   {{kFactor, 4}, {kOriginal, 32}, {kAttn, 0.1 * std::log(4.0) + 1}}}),
    [](const auto& info) { return std::string(info.param.kind); });

// The llama3 case has pairs in all three bands: wavelengths below 32 / 4 kept, above 32 / 1
// divided by the factor, and some between them blended.
TEST(HfRopeScalingBands, Llama3CaseHasPairsInEveryBand) {
    const TinyLlamaOptions o = tiny();
    const size_t d = o.hidden / o.heads;
    int kept = 0, divided = 0, blended = 0;
    for (size_t i = 0; i < d / 2; ++i) {
        const double wave = 2 * std::acos(-1.0) / std::pow(double(o.ropeTheta), -2.0 * i / d);
        (wave < 32.0 / 4 ? kept : wave > 32.0 / 1 ? divided : blended) += 1;
    }
    EXPECT_GT(kept, 0);
    EXPECT_GT(blended, 0);
    EXPECT_GT(divided, 0);
}

class HfRopeRefused : public ::testing::TestWithParam<const char*>,
                      protected qel::testing::HfSandbox {};

TEST_P(HfRopeRefused, ConvertFailsNamingTheKind) {
    const std::string model = dir.file("model"), out = dir.file("out.qel");
    ASSERT_EQ(writeScaledDir(dir.file("fixture.qel"), model, GetParam()), "");
    qel::testing::ProcessResult r = qel({"convert", model, out});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("unsupported rotary scaling kind \"dynamic\""), std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string().rfind("out.qel", 0), 0u) << e.path();
}

// Both spellings of the kind's key.
INSTANTIATE_TEST_SUITE_P(Keys, HfRopeRefused,
                         ::testing::Values(R"({"rope_type":"dynamic","factor":2.0})",
                                           R"({"type":"dynamic","factor":2.0})"));

// A value of rope_scaling that would make an angle or a cosine not finite, wrap, or is of
// another type is refused when the directory is read, naming its key; none is replaced.
TEST(HfRopeValues, OutsideTheRuleAreRefusedNamingTheKey) {
    const std::string range = ", not a number from 1/65536 to 65536";
    const struct {
        const char* name;
        std::string ropeScaling;
        std::string says;
    } rows[] = {
        {"linear factor -4", R"({"rope_type":"linear","factor":-4})",
         "rope_scaling.factor is -4" + range},
        {"linear factor 0", R"({"rope_type":"linear","factor":0})",
         "rope_scaling.factor is 0" + range},
        {"linear factor 1e-45", R"({"rope_type":"linear","factor":1e-45})",
         "rope_scaling.factor is 1e-45" + range},
        {"factor as text", R"({"rope_type":"linear","factor":"4"})",
         "rope_scaling.factor is not a number"},
        {"kind as a number", R"({"rope_type":3,"factor":4})",
         "rope_scaling.rope_type is not a string"},
        {"yarn attention factor 1e30",
         R"({"rope_type":"yarn","factor":4,"original_max_position_embeddings":32,"attention_factor":1e30})",
         "rope_scaling.attention_factor is 1e+30" + range},
        {"yarn attention factor 0",
         R"({"rope_type":"yarn","factor":4,"original_max_position_embeddings":32,"attention_factor":0})",
         "rope_scaling.attention_factor is 0" + range},
        {"yarn beta -1",
         R"({"rope_type":"yarn","factor":4,"original_max_position_embeddings":32,"beta_fast":-1})",
         "rope_scaling.beta_fast is -1" + range},
        {"llama3 low factor 1e-45",
         R"({"rope_type":"llama3","factor":8,"low_freq_factor":1e-45,"high_freq_factor":4,"original_max_position_embeddings":32})",
         "rope_scaling.low_freq_factor is 1e-45" + range},
        {"original context 2^32 + 7",
         R"({"rope_type":"llama3","factor":8,"low_freq_factor":1,"high_freq_factor":4,"original_max_position_embeddings":4294967303})",
         "rope_scaling.original_max_position_embeddings is 4294967303, not a length from 1 to "
         "4294967295"},
        {"original context -5",
         R"({"rope_type":"yarn","factor":4,"original_max_position_embeddings":-5})",
         "rope_scaling.original_max_position_embeddings is -5, not a length from 1 to 4294967295"},
        {"original context 32.5",
         R"({"rope_type":"yarn","factor":4,"original_max_position_embeddings":32.5})",
         "rope_scaling.original_max_position_embeddings is 32.5, not a length from 1 to "
         "4294967295"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        qel::testing::TempDir dir;
        ASSERT_TRUE(
            hftest::writeText(dir.file("config.json"),
                              R"({"model_type":"llama","rope_scaling":)" + r.ropeScaling + "}"));
        ASSERT_TRUE(
            hftest::writeText(dir.file("tokenizer.json"), R"({"model":{"vocab":{"a":0}}})"));
        qor::HfImporter reader;
        const qor::Status st = reader.open(dir.path());
        EXPECT_EQ(std::string(st.message()), "hf: config.json " + r.says);
    }
}

}  // namespace
