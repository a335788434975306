// Rotary scaling through GGUF: per-pair factors in rope_freqs.weight and the scaling items
// (linear, yarn), converted with qel convert, must run in the Llama runtime as the
// double-precision reference computes them; a kind the converter does not know is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "fixtures.h"
#include "llama_gguf.h"
#include "process.h"
#include "qel_sandbox.h"
#include "temp_dir.h"
#include "vs_reference.h"

namespace {

namespace fs = std::filesystem;
using gguftest::Builder;

class GgufRope : public ::testing::Test, protected qel::testing::GgufSandbox {
  protected:
    qel::fixtures::TinyLlamaOptions o;  // heads of 16 elements: 8 rotated pairs
    std::string plain = dir.file("plain.qel"), gguf = dir.file("tiny.gguf");

    void SetUp() override {
        o.seed = 13;
        ASSERT_TRUE(qel::fixtures::writeTinyLlama(plain, o).ok());
    }
    // The plain model as a GGUF, with `extra` adding the scaling.
    void writeGguf(const std::function<void(Builder&)>& extra) {
        qor::QELLoader l;
        ASSERT_TRUE(l.open(plain.c_str()).ok());
        Builder b;
        gguftest::addLlamaHeader(b, o);
        gguftest::addTokenizer(b, l.tokenizer());
        gguftest::addLlamaTensors(b, l, o);
        extra(b);
        ASSERT_TRUE(qel::fixtures::writeFile(gguf, b.build()));
    }
};

// A rope_freqs.weight tensor of one factor per rotated pair.
void addFactors(Builder& b, const std::vector<float>& f) {
    std::vector<uint8_t> bytes(f.size() * 4);
    std::memcpy(bytes.data(), f.data(), bytes.size());
    b.tensor("rope_freqs.weight", 0, {f.size()}, bytes);
}

const std::vector<float> kFactors = {1.0f, 1.5f, 2.5f, 4.0f, 6.0f, 8.0f, 12.0f, 16.0f};

struct GgufCase {
    const char* label;
    const char* kind;  // of the converted container's record
    std::function<void(Builder&)> items;
    std::vector<std::pair<std::string, double>> record;  // the numbers the record must hold
};

constexpr const char* kFactor = "rope.scaling.factor";
constexpr const char* kOriginal = "rope.scaling.original_context_length";
constexpr const char* kAttn = "rope.scaling.attn_factor";

class GgufRopeScaling : public GgufRope, public ::testing::WithParamInterface<GgufCase> {};

TEST_P(GgufRopeScaling, ConvertedModelRunsAsTheReference) {
    writeGguf(GetParam().items);
    const std::string out = dir.file("scaled.qel");
    qel::testing::ProcessResult r = qel({"convert", gguf, out});
    ASSERT_EQ(r.code, 0) << r.err;
    qel::testing::expectRopeRecord(out, GetParam().kind, GetParam().record);
    if (GetParam().kind == std::string("factors")) {
        qor::QELLoader l;
        ASSERT_TRUE(l.open(out.c_str()).ok());
        const qor::TensorView* t = l.findTensor("rope_freqs.weight");
        ASSERT_TRUE(t && t->dtype == qor::DType::F32 && t->size == kFactors.size() * 4);
        EXPECT_EQ(std::memcmp(t->data, kFactors.data(), t->size), 0) << "the factors as given";
    }
    // 48 positions: past the original context of 32 and far enough for every case to turn
    // the scaled pairs measurably away from their plain angles.
    qel::testing::expectRuntimeMatchesReference(out, 48, 8, plain);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, GgufRopeScaling,
    ::testing::Values(
        GgufCase{"factors", "factors", [](Builder& b) { addFactors(b, kFactors); }, {{kFactor, 1}}},
        // Given factors and a linear factor: the two divide each pair's angle together.
        GgufCase{"factors_linear",
                 "factors",
                 [](Builder& b) {
                     b.str("llama.rope.scaling.type", "linear");
                     b.f32("llama.rope.scaling.factor", 2.0f);
                     addFactors(b, kFactors);
                 },
                 {{kFactor, 2}}},
        GgufCase{"linear",
                 "linear",
                 [](Builder& b) {
                     b.str("llama.rope.scaling.type", "linear");
                     b.f32("llama.rope.scaling.factor", 4.0f);
                 },
                 {{kFactor, 4}}},
        // No attention factor in the file: the one of the factor, 0.1 ln(4) + 1.
        GgufCase{"yarn",
                 "yarn",
                 [](Builder& b) {
                     b.str("llama.rope.scaling.type", "yarn");
                     b.f32("llama.rope.scaling.factor", 4.0f);
                     b.u32("llama.rope.scaling.original_context_length", 32);
                 },
                 {{kFactor, 4}, {kOriginal, 32}, {kAttn, 0.1 * std::log(4.0) + 1}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(GgufRope, UnknownKindIsRefusedAtConvert) {
    writeGguf([](Builder& b) {
        b.str("llama.rope.scaling.type", "longrope");
        b.f32("llama.rope.scaling.factor", 2.0f);
    });
    const std::string out = dir.file("out.qel");
    qel::testing::ProcessResult r = qel({"convert", gguf, out});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("unsupported rotary scaling kind \"longrope\""), std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string().rfind("out.qel", 0), 0u) << e.path();
}

// A value that would make an angle or a cosine not finite, wrap, or be of another type is
// refused at convert in one line naming its key; nothing is recorded in its place.
TEST_F(GgufRope, ValuesOutsideTheRuleAreRefusedAtConvert) {
    using gguftest::Bytes;
    const float nan = std::nanf(""), inf = INFINITY;
    auto linear = [](float f) {
        return [f](Builder& b) {
            b.str("llama.rope.scaling.type", "linear");
            b.f32("llama.rope.scaling.factor", f);
        };
    };
    auto yarn = [](std::function<void(Builder&)> more) {
        return [more](Builder& b) {
            b.str("llama.rope.scaling.type", "yarn");
            b.f32("llama.rope.scaling.factor", 4.0f);
            b.u32("llama.rope.scaling.original_context_length", 32);
            more(b);
        };
    };
    const std::string factorKey = "llama.rope.scaling.factor ",
                      range = "not a number from 1/65536 to 65536";
    const struct {
        const char* name;
        std::function<void(Builder&)> items;
        std::string says;
    } rows[] = {
        {"linear factor -4", linear(-4.0f), factorKey + "is -4, " + range},
        {"linear factor 0", linear(0.0f), factorKey + "is 0, " + range},
        {"linear factor 1e-45", linear(1e-45f), factorKey + "is 1.40129846e-45, " + range},
        {"linear factor inf", linear(inf), factorKey + "is inf, " + range},
        {"yarn factor nan",
         [nan](Builder& b) {
             b.str("llama.rope.scaling.type", "yarn");
             b.f32("llama.rope.scaling.factor", nan);
             b.u32("llama.rope.scaling.original_context_length", 32);
         },
         factorKey + "is nan, " + range},
        {"yarn attention factor inf",
         yarn([inf](Builder& b) { b.f32("llama.rope.scaling.attn_factor", inf); }),
         "llama.rope.scaling.attn_factor is inf, " + range},
        {"yarn attention factor 1e30",
         yarn([](Builder& b) { b.f32("llama.rope.scaling.attn_factor", 1e30f); }),
         "llama.rope.scaling.attn_factor is 1.00000002e+30, " + range},
        {"yarn beta nan",
         yarn([nan](Builder& b) { b.f32("llama.rope.scaling.yarn_beta_fast", nan); }),
         "llama.rope.scaling.yarn_beta_fast is nan, " + range},
        {"original context 2^32 + 7",
         [](Builder& b) {
             b.str("llama.rope.scaling.type", "yarn");
             b.f32("llama.rope.scaling.factor", 4.0f);
             b.meta("llama.rope.scaling.original_context_length", 10,
                    Bytes().u64((1ull << 32) + 7));
         },
         "llama.rope.scaling.original_context_length is 4294967303, not a length from 1 to "
         "4294967295"},
        {"original context -1",
         [](Builder& b) {
             b.str("llama.rope.scaling.type", "yarn");
             b.f32("llama.rope.scaling.factor", 4.0f);
             b.meta("llama.rope.scaling.original_context_length", 5, Bytes().u32(~0u));
         },
         "llama.rope.scaling.original_context_length is -1, not a length from 1 to 4294967295"},
        {"yarn without original context",
         [](Builder& b) {
             b.str("llama.rope.scaling.type", "yarn");
             b.f32("llama.rope.scaling.factor", 4.0f);
         },
         "llama.rope.scaling.original_context_length is missing"},
        {"kind as a number", [](Builder& b) { b.u32("llama.rope.scaling.type", 1); },
         "llama.rope.scaling.type is not a string"},
        {"factor as an integer",
         [](Builder& b) {
             b.str("llama.rope.scaling.type", "linear");
             b.u32("llama.rope.scaling.factor", 4);
         },
         "llama.rope.scaling.factor is not a float"},
        {"factors in F16",
         [](Builder& b) { b.tensor("rope_freqs.weight", 1, {8}, std::vector<uint8_t>(16, 0x3c)); },
         "rope_freqs.weight is not F32"},
        {"factors short",
         [](Builder& b) {
             addFactors(b, {1, 2, 3, 4});
         },
         "rope_freqs.weight holds 4 factors, the heads rotate 8 pairs"},
        {"factors of 1e-45", [](Builder& b) { addFactors(b, std::vector<float>(8, 1e-45f)); },
         "rope_freqs.weight factor 0 is 1.40129846e-45, " + range},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        writeGguf(r.items);
        const std::string out = dir.file("out.qel");
        qel::testing::ProcessResult c = qel({"convert", gguf, out});
        EXPECT_EQ(c.code, 1);
        EXPECT_NE(c.err.find("failed: QEL: " + r.says), std::string::npos) << c.err;
        EXPECT_EQ(std::count(c.err.begin(), c.err.end(), '\n'), 1) << c.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(out + ".tmp"));
    }
}

}  // namespace
