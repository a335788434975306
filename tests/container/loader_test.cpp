/*
 * Checks the loader against containers written moments earlier into a temporary directory, some by
 * the fixtures and some directly by QEL2Writer. The round trips open such a file and compare model
 * info, tensor views, metadata, tokenizer and graph with what went in. One test patches the
 * section table of a finished file, which then needs a new checksum. The parameterised suite at
 * the end walks through the fixtures' damage cases and expects each to be refused with its exact
 * message.
 */
#include "qor/container/qel_loader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "qor/container/qel2_writer.h"
#include "temp_dir.h"

namespace {

using namespace qor::qel2;
using qor::DType;
using qor::QEL2Writer;
using qor::QELLoader;

class LoaderTest : public ::testing::Test {
  protected:
    // Declared before path, whose initialiser calls dir.file(): members are initialised in
    // declaration order.
    qel::testing::TempDir dir;
    std::string path = dir.file("m.qel");
};

TEST_F(LoaderTest, TinyLlamaRoundTrip) {
    qel::fixtures::TinyLlamaOptions o;
    o.layers = 3;
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(path, o).ok());
    QELLoader l;
    ASSERT_TRUE(l.open(path.c_str()).ok());
    const qor::ModelInfo& mi = l.modelInfo();
    const qor::TokenizerData vocab = qel::fixtures::byteLevelVocab();
    EXPECT_EQ(mi.hiddenSize, 64u);
    EXPECT_EQ(mi.layerCount, 3u);
    EXPECT_EQ(mi.vocabSize, vocab.tokens.size());
    // Nine tensors per block and three outside the blocks: 3 + 9 * 3 = 30 for three layers.
    EXPECT_EQ(mi.tensorCount, 3u + 9u * 3u);
    EXPECT_EQ(l.tensorCount(), mi.tensorCount);

    const qor::TensorView* q = l.findTensor("blk.2.attn_q.weight");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->name, "blk.2.attn_q.weight");
    EXPECT_EQ(q->dtype, DType::F32);
    EXPECT_EQ(q->ndim, 2);
    EXPECT_EQ(q->shape[0], 64u);
    EXPECT_EQ(q->shape[1], 64u);
    EXPECT_EQ(q->size, 64u * 64u * 4u);
    // An unquantised tensor has quant data too: its type repeats the dtype and a block is a single
    // 4-byte float.
    EXPECT_EQ(q->quant.quantType, uint16_t(qor::DType::F32));
    EXPECT_EQ(q->quant.bytesPerBlock, 4u);
    const qor::TensorView* kv = l.findTensor("blk.0.attn_k.weight");
    ASSERT_NE(kv, nullptr);
    EXPECT_EQ(kv->shape[1], 32u) << "two key/value heads of width 16";
    // One character short, then one too many: the lookup has to match whole names, not prefixes.
    EXPECT_EQ(l.findTensor("blk.2.attn_q.weigh"), nullptr);
    EXPECT_EQ(l.findTensor("blk.2.attn_q.weightx"), nullptr);

    uint32_t u = 0;
    EXPECT_TRUE(l.getMetaU32("llama.block_count", u));
    EXPECT_EQ(u, 3u);
    std::string arch;
    EXPECT_TRUE(l.getMetaStr("general.architecture", arch));
    EXPECT_EQ(arch, "llama");
    EXPECT_EQ(l.tokenizer().tokens, vocab.tokens);
    EXPECT_EQ(l.tokenizer().merges, vocab.merges);
    // Zero is a real id here. The unset value is -1, which is what the check after close()
    // expects.
    EXPECT_EQ(l.tokenizer().bosId, 0);

    // The views are sorted by name, as the index is.
    for (size_t i = 1; i < l.tensorCount(); ++i)
        EXPECT_LT(l.tensorView(i - 1)->name, l.tensorView(i)->name);

    // Closing also drops what was parsed out of the file: counts return to 0, bosId to -1, and
    // lookups give null.
    l.close();
    EXPECT_FALSE(l.valid());
    EXPECT_EQ(l.tensorCount(), 0u);
    EXPECT_EQ(l.modelInfo().hiddenSize, 0u);
    EXPECT_EQ(l.modelInfo().tensorCount, 0u);
    EXPECT_EQ(l.tokenizer().bosId, -1);
    EXPECT_EQ(l.findTensor("output.weight"), nullptr);
}

TEST_F(LoaderTest, SeededWeightsAreReproducible) {
    qel::fixtures::TinyLlamaOptions o;
    std::string other = dir.file("n.qel");
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(path, o).ok());
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(other, o).ok());
    // Whole files are compared, so anything that varied from run to run in the header or metadata
    // would fail this as well as the weights.
    EXPECT_EQ(qel::fixtures::readFile(path), qel::fixtures::readFile(other));
    o.seed = 2;
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(other, o).ok());
    EXPECT_NE(qel::fixtures::readFile(path), qel::fixtures::readFile(other));
}

TEST_F(LoaderTest, TemplateComesFromTheTokenizerSection) {
    QEL2Writer w;
    const float x[1] = {1};
    const uint64_t s[1] = {1};
    ASSERT_TRUE(w.addTensor("t", uint16_t(qor::DType::F32), s, 1, x, 4).ok());
    w.setChatTemplate("only in its own section");
    // The length is passed explicitly because the bytes begin with a NUL, where a C string would
    // end.
    w.setGraphBytes("\0g", 2);
    ASSERT_TRUE(w.write(path.c_str()).ok());
    QELLoader l;
    ASSERT_TRUE(l.open(path.c_str()).ok());
    // The loader reports the template stored with the tokenizer. The one given to setChatTemplate
    // lives in another section and does not show up here.
    EXPECT_EQ(l.chatTemplate(), "");
    ASSERT_EQ(l.graphSize(), 2u);
    EXPECT_EQ(std::memcmp(l.graph(), "\0g", 2), 0);
    // A container written without a tokenizer still has a decodable section.
    EXPECT_TRUE(l.tokenizer().tokens.empty());
    EXPECT_EQ(l.tokenizer().eosId, -1);
    EXPECT_TRUE(l.tokenizer().addBos);

    qor::TokenizerData t;
    t.tokens = {"x"};
    t.chatTemplate = "tokenizer template";
    w.setTokenizer(t);
    ASSERT_TRUE(w.write(path.c_str()).ok());
    // l still holds the first container; a second open() without close() replaces it.
    ASSERT_TRUE(l.open(path.c_str()).ok());
    EXPECT_EQ(l.chatTemplate(), "tokenizer template");
}

TEST_F(LoaderTest, QuantRecordsAndTheirAbsence) {
    QEL2Writer w;
    // A Q5_K block packs 256 elements into 176 bytes, so 256 x 2 elements take two blocks, 352
    // bytes.
    std::vector<uint8_t> q(176 * 2, 0);
    const uint64_t s[2] = {256, 2};
    ASSERT_TRUE(w.addTensor("q", uint16_t(qor::DType::Q5_K), s, 2, q.data(), q.size()).ok());
    ASSERT_TRUE(w.write(path.c_str()).ok());
    {
        QELLoader l;
        ASSERT_TRUE(l.open(path.c_str()).ok());
        const qor::TensorView* v = l.findTensor("q");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->dtype, DType::Q5_K);
        EXPECT_EQ(v->quant.blockSize, 256);
        EXPECT_EQ(v->quant.bytesPerBlock, 176u);
        EXPECT_EQ(v->quant.scaleBytes, 12u);
        EXPECT_EQ(v->quant.scaleOffset, 4u);
        EXPECT_EQ(v->quant.zeroOffset, 2u);
    }
    std::vector<uint8_t> f = qel::fixtures::readFile(path);
    // The section table starts at byte 64 and the writer orders it by type counting from 1, so
    // entry 5 is type 6, the quant records. Relabelled as Asset they are no longer found. The
    // table is covered by the checksum, hence fixCrc afterwards.
    reinterpret_cast<SectionEntry*>(f.data() + 64)[5].type = uint32_t(SectionType::Asset);
    qel::fixtures::fixCrc(f);
    ASSERT_TRUE(qel::fixtures::writeFile(path, f));
    QELLoader l;
    ASSERT_TRUE(l.open(path.c_str()).ok());
    const qor::TensorView* v = l.findTensor("q");
    ASSERT_NE(v, nullptr);
    // With no record to read, quantType falls back to the tensor's own dtype while block sizes and
    // offsets stay 0.
    EXPECT_EQ(v->quant.quantType, uint16_t(qor::DType::Q5_K));
    EXPECT_EQ(v->quant.blockSize, 0);
    EXPECT_EQ(v->quant.scaleBytes, 0u);
    EXPECT_EQ(v->quant.zeroOffset, 0u);
}

// The parameter's name selects the damage to write and its message is the text open() must return.
class DamagedForLoader : public ::testing::TestWithParam<qel::fixtures::DamageCase> {};

TEST_P(DamagedForLoader, RefusedWithItsMessage) {
    qel::testing::TempDir dir;
    std::string path = dir.file("bad.qel");
    ASSERT_TRUE(qel::fixtures::writeDamaged(GetParam().name, path).ok());
    QELLoader l;
    qor::Status st = l.open(path.c_str());
    EXPECT_STREQ(st.message(), GetParam().message);
    EXPECT_EQ(st.code(), qor::StatusCode::InvalidFormat);
    EXPECT_FALSE(l.valid());
    EXPECT_EQ(l.findTensor("weight"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(AllCases, DamagedForLoader,
                         ::testing::ValuesIn(qel::fixtures::damageCases()), [](const auto& info) {
                             std::string n = info.param.name;
                             // Test names in gtest may hold only letters, digits and underscores,
                             // so the dashes of the case names are replaced.
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

}  // namespace
