// The tokenizer plug-in through its C table only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "qel/plugin_api.h"

namespace {

// Blob of the fixture byte-level vocabulary.
std::vector<uint8_t> blobOf(const qor::TokenizerData& d) {
    std::vector<uint8_t> b;
    // Writes the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    // A byte count, then the bytes with no terminator, so an empty string is just four zero bytes.
    auto str = [&](const std::string& s) {
        u32(uint32_t(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    };
    u32(1);
    u32(uint32_t(d.tokens.size()));
    for (auto& t : d.tokens) str(t);
    u32(0);
    u32(uint32_t(d.tokenTypes.size()));
    for (int32_t t : d.tokenTypes) u32(uint32_t(t));
    u32(uint32_t(d.merges.size()));
    for (auto& m : d.merges) str(m);
    str(d.chatTemplate);
    // The cast keeps a negative id's bit pattern: -1 goes out as four 0xFF bytes.
    u32(uint32_t(d.bosId));
    u32(uint32_t(d.eosId));
    u32(uint32_t(d.unkId));
    u32(uint32_t(d.padId));
    b.push_back(d.addBos ? 1 : 0);
    return b;
}

class TokenizerPlugin : public ::testing::Test {
  protected:
    // `d` points into the loaded library, so it is usable only until dlclose. `t` comes from
    // `create` and goes back through `destroy`.
    void* lib = nullptr;
    const QELTokenizerDescriptor* d = nullptr;
    QELTokenizerOpaque* t = nullptr;

    void SetUp() override {
        // RTLD_NOW resolves every symbol here, so a missing one fails the load and not some later
        // call. RTLD_LOCAL keeps the plug-in's symbols out of later lookups by other libraries.
        lib = dlopen(QEL_PLUGIN_DIR "/libqel_tokenizer_bpe.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto init = reinterpret_cast<QELPluginInitFn>(dlsym(lib, "qel_plugin_init"));
        ASSERT_NE(init, nullptr);
        const QELPluginDescriptor* pd = init(nullptr);
        EXPECT_STREQ(pd->name, "tokenizer_bpe");
        EXPECT_STREQ(pd->description, "Real BPE tokenizer plugin (S23-1)");
        EXPECT_EQ(pd->command_count, 0u);
        auto get = reinterpret_cast<const QELTokenizerDescriptor* (*)(uint32_t*)>(
            dlsym(lib, "qel_plugin_tokenizers"));
        ASSERT_NE(get, nullptr);
        d = get(nullptr);  // a null count still returns the table
        uint32_t n = 0;
        EXPECT_EQ(get(&n), d);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(dlsym(lib, "qel_plugin_runtimes"), nullptr);
        qor::TokenizerData v = qel::fixtures::byteLevelVocab();
        v.chatTemplate = "{{ tmpl }}";
        // The blob dies when SetUp returns while the tests go on using `t`, so `create` may not
        // leave the tokenizer pointing into it.
        std::vector<uint8_t> blob = blobOf(v);
        char err[64] = {};
        ASSERT_EQ(d->create(blob.data(), blob.size(), &t, err, sizeof err), QEL_OK) << err;
    }
    void TearDown() override {
        // `destroy` is code inside the library and has to run before dlclose. TearDown also runs
        // after a failed assertion in SetUp, hence the null checks.
        if (d && t) d->destroy(t);
        if (lib) dlclose(lib);
    }
};

TEST_F(TokenizerPlugin, Descriptor) {
    EXPECT_EQ(d->abi_version, 1u);
    // Pins the binary layout: adding or resizing a field in the table shows up here.
    EXPECT_EQ(d->struct_size, 96u);
    EXPECT_STREQ(d->id, "bpe");
    EXPECT_STREQ(d->name, "GGUF/LLM BPE tokenizer (tokenizer.ggml data)");
    EXPECT_EQ(d->capabilities, 1u);
    EXPECT_STREQ(d->format, "qel-tokenizer-v1");
    EXPECT_STREQ(d->chat_template(t), "{{ tmpl }}");
    EXPECT_STREQ(d->chat_template(nullptr), "");
    EXPECT_EQ(d->vocab_size(nullptr), 0u);
    EXPECT_EQ(d->vocab_size(t), qel::fixtures::byteLevelVocab().tokens.size());
}

TEST_F(TokenizerPlugin, EncodeDecodeAndOwnership) {
    const int* ids = nullptr;
    size_t n = 0;
    ASSERT_EQ(d->encode(t, "the cat\n", &ids, &n), QEL_OK);
    ASSERT_GT(n, 0u);
    EXPECT_NE(ids[0], 0) << "no BOS id even though the vocabulary asks for one";
    // `ids` points to memory the tokenizer owns, so the values are copied before the next encode
    // can replace them.
    std::vector<int> first(ids, ids + n);
    const char* text = nullptr;
    ASSERT_EQ(d->decode(t, first.data(), first.size(), &text), QEL_OK);
    EXPECT_STREQ(text, "the cat\n");
    // The decode result stays valid across an encode, and the ids across a decode.
    ASSERT_EQ(d->encode(t, "the cat\n", &ids, &n), QEL_OK);
    const char* again = nullptr;
    // Null ids are fine with a count of 0 and decode to an empty string; with a count of 1 they
    // are refused below.
    ASSERT_EQ(d->decode(t, nullptr, 0, &again), QEL_OK);
    EXPECT_STREQ(again, "");
    EXPECT_EQ(std::vector<int>(ids, ids + n), first);
    size_t count = 0;
    ASSERT_EQ(d->token_count(t, "x", &count), QEL_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(d->encode(t, "", &ids, &n), QEL_OK);
    EXPECT_EQ(n, 0u);

    int bad[] = {0, 100000};
    // A failed decode hands out no partial text: the caller's pointer stays as it was.
    text = "unchanged";
    EXPECT_EQ(d->decode(t, bad, 2, &text), QEL_ERROR);
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(d->encode(nullptr, "x", &ids, &n), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->encode(t, nullptr, &ids, &n), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->token_count(t, "x", nullptr), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->decode(t, nullptr, 1, &text), QEL_INVALID_ARGUMENT);
    d->destroy(nullptr);
}

TEST_F(TokenizerPlugin, CreateErrors) {
    QELTokenizerOpaque* x = nullptr;
    char err[64];
    const uint8_t junk[8] = {2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(d->create(junk, sizeof junk, &x, err, sizeof err), QEL_ERROR);
    EXPECT_STREQ(err, "bpe: malformed tokenizer blob");
    // Filled with non-zero bytes so the terminator must come from `create`: four bytes hold "bpe"
    // and the zero, and the rest of the message is cut.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(d->create(junk, sizeof junk, &x, small, sizeof small), QEL_ERROR);
    EXPECT_STREQ(small, "bpe");
    // This blob is well formed but has no tokens, so it gets past the parser and fails with a
    // different message.
    std::vector<uint8_t> empty = blobOf(qor::TokenizerData());
    EXPECT_EQ(d->create(empty.data(), empty.size(), &x, err, sizeof err), QEL_ERROR);
    EXPECT_STREQ(err, "tokenizer: empty token list");
    // Invalid arguments are reported by status alone; the text must survive all three calls.
    std::strcpy(err, "same");
    EXPECT_EQ(d->create(nullptr, 8, &x, err, sizeof err), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->create(junk, 0, &x, err, sizeof err), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(d->create(junk, 8, nullptr, err, sizeof err), QEL_INVALID_ARGUMENT);
    EXPECT_STREQ(err, "same");
    EXPECT_EQ(d->create(junk, sizeof junk, &x, nullptr, 0), QEL_ERROR);
    // No failed `create` stored a handle, so there is nothing to destroy.
    EXPECT_EQ(x, nullptr);
}

}  // namespace
