// `qel convert` through the safetensors importer plug-in: a Llama-family model with the usual
// Hugging Face tensor names, as one file and as a shard set, read back from the container;
// incomplete or ambiguous shard sets; and the destination after a failure.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "process.h"
#include "qor/container/qel_loader.h"
#include "st_file.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using sttest::Bytes;
using sttest::Tensor;

// V, F and KV differ from H, so a shape that was not reversed shows up in the tensors that mix
// them. The H by H matrices alone could not reveal it.
constexpr uint64_t H = 16, V = 32, F = 32, KV = 8;

// Layer 0 has separate projections; layer 1 a fused query/key/value weight and bias, a K-quant
// matrix and a tensor the mapping does not know.
std::vector<Tensor> llama() {
    std::vector<Tensor> t;
    // The counter restarts at 100 on every call and goes up before use, so each tensor gets its
    // own seed from 101 on, and repeated calls use the same seeds for the same tensors.
    uint64_t seed = 100;
    auto add = [&](const std::string& name, const char* dtype, std::vector<uint64_t> shape) {
        uint64_t n = 1;
        for (uint64_t d : shape) n *= d;
        const std::string dt = dtype;
        // Four bytes per element for F32, 210 bytes per 256 elements for Q6_K, and two bytes for
        // everything else, which here means F16 and BF16. The {16, 256} Q6_K matrix has 4096
        // elements, so 16 blocks and 3360 bytes. The division is exact only for whole blocks.
        const uint64_t bytes = dt == "F32" ? 4 * n : dt == "Q6_K" ? n / 256 * 210 : 2 * n;
        t.push_back({name, dtype, shape, sttest::seeded(bytes, ++seed)});
    };
    add("model.embed_tokens.weight", "BF16", {V, H});
    add("model.norm.weight", "F32", {H});
    add("lm_head.weight", "F16", {V, H});
    const std::string l0 = "model.layers.0.", l1 = "model.layers.1.";
    add(l0 + "self_attn.q_proj.weight", "F16", {H, H});
    add(l0 + "self_attn.k_proj.weight", "F16", {KV, H});
    add(l0 + "self_attn.v_proj.weight", "F16", {KV, H});
    add(l0 + "self_attn.o_proj.weight", "F16", {H, H});
    add(l0 + "mlp.gate_proj.weight", "F16", {F, H});
    add(l0 + "mlp.up_proj.weight", "F16", {F, H});
    add(l0 + "mlp.down_proj.weight", "F16", {H, F});
    add(l0 + "input_layernorm.weight", "F32", {H});
    add(l0 + "post_attention_layernorm.weight", "F32", {H});
    // 48 rows of 16 F16 elements, 1536 bytes, which split into three parts of 512. The bias has 48
    // F32 values and gives 16 to each part.
    add(l1 + "self_attn.c_attn.weight", "F16", {3 * H, H});
    add(l1 + "self_attn.c_attn.bias", "F32", {3 * H});
    add(l1 + "self_attn.o_proj.weight", "BF16", {H, H});
    add(l1 + "mlp.gate_proj.weight", "F16", {F, H});
    add(l1 + "mlp.up_proj.weight", "F16", {F, H});
    // The inner dim is 256 and not F, because a K-quant row must be a whole number of 256-element
    // blocks.
    add(l1 + "mlp.down_proj.weight", "Q6_K", {H, 256});
    add(l1 + "input_layernorm.weight", "F32", {H});
    add(l1 + "post_attention_layernorm.weight", "F32", {H});
    // Only the layer prefix of this name is rewritten; the rest reaches the container as it is.
    add(l1 + "self_attn.rotary_emb.inv_freq", "F32", {2});
    return t;
}

// One tensor as the container must return it, with the shape already in container order, row width
// first.
struct Expected {
    std::string name;
    qor::DType dtype;
    std::vector<uint64_t> shape;
    Bytes bytes;
};

// Any string other than the first three counts as Q6_K. A further type used in llama() needs its
// own branch here and in the byte count there.
qor::DType dtypeOf(const std::string& s) {
    return s == "F32"    ? qor::DType::F32
           : s == "F16"  ? qor::DType::F16
           : s == "BF16" ? qor::DType::BF16
                         : qor::DType::Q6_K;
}

// What the container must hold, written out name by name: shapes reversed into the
// container's order (row width first); fused tensors give three equal slices of their
// outermost dim.
std::vector<Expected> expected(const std::vector<Tensor>& src) {
    // Lists the tensors that are carried over whole, 19 of them. The two fused ones are left out
    // because the loop below handles them before it looks here.
    const std::pair<const char*, const char*> renames[] = {
        {"model.embed_tokens.weight", "token_embd.weight"},
        {"model.norm.weight", "output_norm.weight"},
        {"lm_head.weight", "output.weight"},
        {"model.layers.0.self_attn.q_proj.weight", "blk.0.attn_q.weight"},
        {"model.layers.0.self_attn.k_proj.weight", "blk.0.attn_k.weight"},
        {"model.layers.0.self_attn.v_proj.weight", "blk.0.attn_v.weight"},
        {"model.layers.0.self_attn.o_proj.weight", "blk.0.attn_output.weight"},
        {"model.layers.0.mlp.gate_proj.weight", "blk.0.ffn_gate.weight"},
        {"model.layers.0.mlp.up_proj.weight", "blk.0.ffn_up.weight"},
        {"model.layers.0.mlp.down_proj.weight", "blk.0.ffn_down.weight"},
        {"model.layers.0.input_layernorm.weight", "blk.0.attn_norm.weight"},
        {"model.layers.0.post_attention_layernorm.weight", "blk.0.ffn_norm.weight"},
        {"model.layers.1.self_attn.o_proj.weight", "blk.1.attn_output.weight"},
        {"model.layers.1.mlp.gate_proj.weight", "blk.1.ffn_gate.weight"},
        {"model.layers.1.mlp.up_proj.weight", "blk.1.ffn_up.weight"},
        {"model.layers.1.mlp.down_proj.weight", "blk.1.ffn_down.weight"},
        {"model.layers.1.input_layernorm.weight", "blk.1.attn_norm.weight"},
        {"model.layers.1.post_attention_layernorm.weight", "blk.1.ffn_norm.weight"},
        {"model.layers.1.self_attn.rotary_emb.inv_freq", "blk.1.self_attn.rotary_emb.inv_freq"},
    };
    std::vector<Expected> out;
    for (const Tensor& t : src) {
        // Fused tensors are expected in layer 1 only, since the names below are built with a fixed
        // blk.1 prefix.
        if (t.name.find("c_attn") != std::string::npos) {
            // The text after the last dot, weight or bias, which each of the three parts keeps.
            const std::string kind = t.name.substr(t.name.rfind('.') + 1);
            const size_t part = t.bytes.size() / 3;
            // Reversing puts the outermost dim last, and that is the one to divide: {48, 16}
            // becomes {16, 48} and then {16, 16}. The one-dim bias goes from {48} to {16}.
            std::vector<uint64_t> shape(t.shape.rbegin(), t.shape.rend());
            shape.back() /= 3;
            const char* q[] = {"q", "k", "v"};
            for (size_t j = 0; j < 3; ++j)
                out.push_back(
                    {std::string("blk.1.attn_") + q[j] + "." + kind, dtypeOf(t.dtype), shape,
                     Bytes(t.bytes.begin() + j * part, t.bytes.begin() + (j + 1) * part)});
            continue;
        }
        const char* to = nullptr;
        for (const auto& r : renames)
            if (t.name == r.first) to = r.second;
        // A non-fatal check, as the fatal ones need a function that returns void. A name absent
        // from the table is reported and skipped, so a tensor added to llama() needs a row above.
        EXPECT_NE(to, nullptr) << t.name;
        if (to)
            out.push_back({to, dtypeOf(t.dtype),
                           std::vector<uint64_t>(t.shape.rbegin(), t.shape.rend()), t.bytes});
    }
    return out;
}

// Runs the real qel program as a child process, with a private plug-in directory and home. Results
// are judged by its exit code, its output and the files it leaves.
class ConvertCommand : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    std::map<std::string, std::optional<std::string>> env;

    void SetUp() override {
        fs::create_directories(dir.path() + "/plugins");
        // Linking just the one library gives the command a plug-in directory with this importer
        // and nothing else, whatever else the build directory contains.
        fs::create_symlink(std::string(QEL_PLUGIN_DIR) + "/libqel_importer_safetensors.so",
                           dir.path() + "/plugins/libqel_importer_safetensors.so");
        // HOME also points into the temporary directory, so nothing the command looks up there
        // comes from the real home of whoever runs the tests.
        env = {{"QEL_PLUGIN_PATH", dir.path() + "/plugins"}, {"HOME", dir.path()}};
    }

    qel::testing::ProcessResult convert(const std::string& src, const std::string& dst) {
        return qel::testing::runProcess({QEL_EXE, "convert", src, dst}, env);
    }

    // Converts and expects success, with the tensor count in the summary line.
    void convertOk(const std::string& src, const std::string& dst, size_t tensors) {
        qel::testing::ProcessResult r = convert(src, dst);
        // A fatal check leaves only this helper, not the test that called it; the test carries on
        // with its next statement.
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("  importer : safetensors (safetensors)\n"), std::string::npos);
        EXPECT_NE(r.out.find("  arch   : generic\n"), std::string::npos);
        // The count is the number of tensors in the container, after fused ones are split. The
        // leading comma and space keep a shorter number from matching the tail of a longer one,
        // such as 5 in 25.
        EXPECT_NE(r.out.find(", " + std::to_string(tensors) + " tensors) in "), std::string::npos)
            << r.out;
        EXPECT_FALSE(fs::exists(dst + ".tmp"));
    }

    // Converts and expects the importer's failure message; nothing is left at dst.
    void convertFails(const std::string& src, const std::string& message) {
        // The same path serves every call, which works because a failed conversion must not create
        // it. A file left by one call would fail the check in that call.
        const std::string dst = dir.file("failed.qel");
        qel::testing::ProcessResult r = convert(src, dst);
        EXPECT_EQ(r.code, 1);
        // The whole error output is compared, so an extra warning line would fail the test as
        // well.
        EXPECT_EQ(r.err, "qel convert: importer 'safetensors' failed: " + message + "\n");
        EXPECT_FALSE(fs::exists(dst));
        EXPECT_FALSE(fs::exists(dst + ".tmp"));
    }

    // Writes the tensors as `parts` shards named <stem>-<i>-of-<n> in `sub`, tensor k in shard
    // k mod parts; returns the shard paths.
    std::vector<std::string> shards(const std::vector<Tensor>& all, const std::string& sub,
                                    const std::string& stem, size_t parts) {
        fs::create_directories(dir.file(sub));
        std::vector<std::vector<Tensor>> split(parts);
        // Dealing the tensors out in turn spreads related ones over the set: with three parts, the
        // query, key and value weights of layer 0 land in three different shards. The number of
        // parts must not be zero.
        for (size_t k = 0; k < all.size(); ++k) split[k % parts].push_back(all[k]);
        std::vector<std::string> paths;
        for (size_t i = 0; i < parts; ++i) {
            char name[128];
            // Numbers start at 1 and are padded to five digits, as in
            // model-00002-of-00003.safetensors. With numbers of that width the buffer has room for
            // a stem of up to 100 characters.
            std::snprintf(name, sizeof name, "%s-%05zu-of-%05zu.safetensors", stem.c_str(), i + 1,
                          parts);
            paths.push_back(dir.file(sub + "/" + name));
            EXPECT_TRUE(sttest::write(paths.back(), split[i]));
        }
        return paths;
    }
};

// Tensors are looked up by name, so their order in the file is not checked. The equal count,
// together with every expected name being found, rules out extra tensors.
void expectContainer(const std::string& path, const std::vector<Expected>& want) {
    qor::QELLoader l;
    qor::Status s = l.open(path.c_str());
    ASSERT_TRUE(s.ok()) << s.message();
    std::string arch;
    EXPECT_TRUE(l.getMetaStr("general.architecture", arch));
    EXPECT_EQ(arch, "generic");
    EXPECT_EQ(l.modelInfo().layerCount, 0u);
    EXPECT_EQ(l.modelInfo().vocabSize, 0u);
    EXPECT_TRUE(l.tokenizer().tokens.empty()) << "a bare safetensors file has no tokenizer";
    ASSERT_EQ(l.tensorCount(), want.size());
    for (const Expected& e : want) {
        SCOPED_TRACE(e.name);
        const qor::TensorView* v = l.findTensor(e.name);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->dtype, e.dtype);
        ASSERT_EQ(v->ndim, e.shape.size());
        // Goes over all four slots, not just the rank, because the unused ones must read 0.
        for (size_t d = 0; d < 4; ++d)
            EXPECT_EQ(v->shape[d], d < e.shape.size() ? e.shape[d] : 0u) << "dim " << d;
        // Has to be fatal: the comparison below reads as many bytes from the container as the
        // expected tensor has, and a shorter one would be read past its end.
        ASSERT_EQ(v->size, e.bytes.size());
        const uint8_t* p = static_cast<const uint8_t*>(v->data);
        EXPECT_TRUE(std::equal(e.bytes.begin(), e.bytes.end(), p)) << "bytes differ";
    }
}

TEST_F(ConvertCommand, LlamaModelAsOneFileAndAsShards) {
    const std::vector<Tensor> model = llama();
    const std::vector<Expected> want = expected(model);
    // 21 source tensors, two of them fused: 19 carried over plus 2 x 3 slices make 25.
    ASSERT_EQ(want.size(), 25u);

    const std::string single = dir.file("model.safetensors");
    // The header also carries a metadata entry, which must not be taken for a tensor or change the
    // count.
    ASSERT_TRUE(sttest::write(single, model, "\"__metadata__\":{\"format\":\"pt\"}"));
    const std::string one = dir.file("one.qel");
    convertOk(single, one, want.size());
    expectContainer(one, want);

    // The same tensors in three shards, named by any one of them: the same container.
    const std::vector<std::string> paths = shards(model, "sharded", "model", 3);
    const std::string three = dir.file("three.qel");
    // The middle shard is the one named, so the rest of the set has to be found on both sides of
    // it.
    convertOk(paths[1], three, want.size());
    expectContainer(three, want);
    // The shards hold the tensors in another order than the single file, yet the files must be
    // equal byte for byte. The layout of the container therefore must not depend on how the
    // tensors were spread.
    EXPECT_EQ(qel::fixtures::readFile(three), qel::fixtures::readFile(one));

    // Leftovers beside a complete set and shards of another set are not part of it.
    for (const char* extra :
         {"model-00001-of-00003.safetensors.bak", "model-00001-of-00003.tmp",
          "model-00001-of-00004.safetensors", "other-00002-of-00003.safetensors"})
        fs::copy_file(paths[0], dir.file(std::string("sharded/") + extra));
    // A directory whose name differs from the last shard only in the case of its ending. It must
    // be neither opened nor counted as a second shard 3.
    fs::create_directory(dir.file("sharded/model-00003-of-00003.SAFETENSORS"));
    const std::string again = dir.file("again.qel");
    convertOk(paths[0], again, want.size());
    EXPECT_EQ(qel::fixtures::readFile(again), qel::fixtures::readFile(one));
}

TEST_F(ConvertCommand, StemsWithDashesAndUnpaddedNumbers) {
    const std::vector<Tensor> model = llama();
    // The stem has a dash of its own, so the shard numbers have to be recognised from the end of
    // the name, not at the first dash.
    shards(model, "d", "my-model", 2);
    convertOk(dir.file("d/my-model-00002-of-00002.safetensors"), dir.file("d.qel"),
              expected(model).size());

    fs::create_directories(dir.file("u"));
    // One tensor per shard, giving m-1-of-21 to m-21-of-21. Sorted as text, m-10 would come before
    // m-2.
    for (size_t i = 0; i < model.size(); ++i)
        ASSERT_TRUE(sttest::write(dir.file("u/m-" + std::to_string(i + 1) + "-of-" +
                                           std::to_string(model.size()) + ".safetensors"),
                                  {model[i]}));
    // The 21 is written out and must follow the number of tensors in llama(); otherwise no file of
    // this name exists.
    convertOk(dir.file("u/m-10-of-21.safetensors"), dir.file("u.qel"), expected(model).size());
    // The set of 21 and the set of two must again give the same bytes, whatever the number of
    // shards and the style of their names.
    EXPECT_EQ(qel::fixtures::readFile(dir.file("u.qel")),
              qel::fixtures::readFile(dir.file("d.qel")));
}

TEST_F(ConvertCommand, IncompleteOrAmbiguousShardSets) {
    const std::vector<Tensor> model = llama();
    // The missing shard is reported under the name it would have had, in the style of the files
    // present: padded to five digits here, plain for the m- set further down.
    std::vector<std::string> p = shards(model, "gap", "model", 3);
    fs::remove(p[1]);
    convertFails(
        p[0], "safetensors: expected 3 shards, found 2; missing model-00002-of-00003.safetensors");

    // One shard of several, named with a dash in its stem, is not converted alone.
    p = shards(model, "alone", "my-model", 2);
    fs::remove(p[1]);
    convertFails(p[0],
                 "safetensors: expected 2 shards, found 1; missing "
                 "my-model-00002-of-00002.safetensors");

    // The same index twice, written two ways.
    p = shards(model, "twice", "model", 2);
    // The numbers are compared by value, so 1-of-2 and 00001-of-00002 are the same shard. With two
    // candidates for one place the set is refused instead of one being picked.
    const std::string other = dir.file("twice/model-1-of-2.safetensors");
    fs::copy_file(p[0], other);
    convertFails(p[1], "safetensors: shard 1 of 2 is there twice: " + p[0] + " and " + other);

    // Many missing: the first few are named.
    fs::create_directories(dir.file("many"));
    // Only shard 3 of 12 exists, so 11 are missing. The message names four, passing over the 3
    // that is there, and counts the other 7.
    ASSERT_TRUE(sttest::write(dir.file("many/m-3-of-12.safetensors"), {model[0]}));
    convertFails(dir.file("many/m-3-of-12.safetensors"),
                 "safetensors: expected 12 shards, found 1; missing m-1-of-12.safetensors, "
                 "m-2-of-12.safetensors, m-4-of-12.safetensors, m-5-of-12.safetensors and 7 more");

    // The same tensor in two shards.
    fs::create_directories(dir.file("dup"));
    // The set is complete by number, so it gets past the shard checks and fails in the conversion.
    // The message therefore gives the container's name for the tensor.
    ASSERT_TRUE(sttest::write(dir.file("dup/x-1-of-2.safetensors"), {model[0]}));
    ASSERT_TRUE(sttest::write(dir.file("dup/x-2-of-2.safetensors"), {model[0]}));
    convertFails(dir.file("dup/x-1-of-2.safetensors"),
                 "convert: duplicate tensor 'token_embd.weight'");
}

TEST_F(ConvertCommand, FailureKeepsAnExistingDestination) {
    const std::vector<Tensor> model = llama();
    const std::string src = dir.file("model.safetensors"), dst = dir.file("out.qel");
    // Stands at the destination through both failures below and has to survive them unchanged.
    ASSERT_TRUE(qel::fixtures::writeFile(dst, {'o', 'l', 'd'}));
    // A shard whose last tensor is damaged: the failure comes after others were added.
    std::vector<std::string> p = shards(model, "bad", "model", 2);
    ASSERT_TRUE(sttest::writeRaw(p[1],
                                 "{\"zz\":{\"dtype\":\"F32\",\"shape\":[9],"
                                 "\"data_offsets\":[0,4]}}",
                                 Bytes(4)));
    // The command is given the intact first shard, while the damage is in the second. Nine F32
    // values need 36 bytes, but the entry's offsets cover only 4.
    qel::testing::ProcessResult r = convert(p[0], dst);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "qel convert: importer 'safetensors' failed: safetensors: size mismatch 'zz' "
              "(expected 36 got 4)\n");
    EXPECT_EQ(qel::fixtures::readFile(dst), Bytes({'o', 'l', 'd'}));
    EXPECT_FALSE(fs::exists(dst + ".tmp"));

    // The write itself fails part-way: a file size limit of 64 KiB (with the limit's signal
    // ignored, writes past it fail) against a 1 MiB model.
    ASSERT_TRUE(
        sttest::write(src, {{"lm_head.weight", "F32", {262144}, sttest::seeded(1 << 20, 5)}}));
    // The shell takes the first argument after the script as $0, so exec starts qel with src and
    // dst as $1 and $2. The limit counts 512-byte blocks: 128 x 512 = 65536. Both the limit and
    // the ignored signal carry over through exec. Without the trap the signal would kill the
    // process before it could report the error or remove its temporary.
    r = qel::testing::runProcess(
        {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 128; exec \"$0\" convert \"$1\" \"$2\"", QEL_EXE,
         src, dst},
        env);
    // An ordinary exit with code 1 shows that the command saw the failed write itself and was not
    // ended by the signal.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel convert: importer 'safetensors' failed: QEL2: write weights failed\n");
    EXPECT_EQ(qel::fixtures::readFile(dst), Bytes({'o', 'l', 'd'}));
    EXPECT_FALSE(fs::exists(dst + ".tmp"));

    // The same paths once more, now without the limit, which applied only to the child process
    // above. This time the old content has to be replaced by the full container.
    ASSERT_TRUE(sttest::write(src, model));
    convertOk(src, dst, expected(model).size());
    expectContainer(dst, expected(model));
}

}  // namespace
