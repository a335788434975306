// The safetensors importer plug-in's tables and entry points, called directly.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "qel/plugin_api.h"
#include "st_file.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using sttest::Bytes;

// Shares one loaded library and its descriptor tables among the tests through static members,
// while each test gets a fresh temporary directory.
class Plugin : public ::testing::Test {
  protected:
    // Stays loaded after setup, because plugin and imp point to data obtained from the library and
    // would dangle after a dlclose.
    static void* lib;
    static const QELPluginDescriptor* plugin;
    static const QELImporterDescriptor* imp;
    static uint32_t count;
    qel::testing::TempDir dir;

    // Runs once before the first test of the suite. The assertions stop the setup early, so a
    // missing library or symbol is reported here before a null function pointer gets called.
    static void SetUpTestSuite() {
        // RTLD_NOW resolves the undefined functions at load time, so a missing one fails here and
        // not in the middle of a later test. The directory macro has to be a string literal for
        // the concatenation to compile.
        lib = dlopen(QEL_PLUGIN_DIR "/libqel_importer_safetensors.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        // dlsym returns an untyped pointer, so nothing checks these signatures. They must be kept
        // in step with the exported functions by hand.
        auto init = reinterpret_cast<const QELPluginDescriptor* (*)(const QELHostAPI*)>(
            dlsym(lib, "qel_plugin_init"));
        auto importers = reinterpret_cast<const QELImporterDescriptor* (*)(uint32_t*)>(
            dlsym(lib, "qel_plugin_importers"));
        ASSERT_NE(init, nullptr);
        ASSERT_NE(importers, nullptr);
        // The plug-in has to initialise without a host table.
        plugin = init(nullptr);
        imp = importers(&count);
        // The count argument is optional, and repeated calls hand back the same table.
        ASSERT_EQ(importers(nullptr), imp);
    }

    // Probes a path that must not be null. A file that is not recognised is still QEL_OK, and only
    // the confidence tells the difference.
    QELProbeResult probe(const std::string& path) {
        QELProbeResult r;
        // Fills the result with junk first, so the zeros and null pointers expected for a miss can
        // only come from the probe writing them.
        std::memset(&r, 0x7F, sizeof r);
        EXPECT_EQ(imp->probe(path.c_str(), &r), QEL_OK);
        return r;
    }

    // Writes nine bytes: the length field and one character of the supposed JSON. The announced
    // length is not backed by real content, so a hit shows that the probe judges by these bytes
    // alone. Each call overwrites the same file.
    std::string header(uint64_t len, char ninth) {
        Bytes f(8);
        // Copies the length in host byte order, which matches the format's little-endian field on
        // little-endian machines.
        std::memcpy(f.data(), &len, 8);
        f.push_back(uint8_t(ninth));
        const std::string p = dir.file("h.safetensors");
        EXPECT_TRUE(qel::fixtures::writeFile(p, f));
        return p;
    }
};

void* Plugin::lib = nullptr;
const QELPluginDescriptor* Plugin::plugin = nullptr;
const QELImporterDescriptor* Plugin::imp = nullptr;
uint32_t Plugin::count = 0;

TEST_F(Plugin, Tables) {
    EXPECT_EQ(plugin->abi_version, 1u);
    EXPECT_EQ(plugin->plugin_version, 1u);
    EXPECT_STREQ(plugin->name, "importer_safetensors");
    EXPECT_STREQ(plugin->description, "Real Safetensors importer plugin (S22-6)");
    EXPECT_EQ(plugin->commands, nullptr);
    EXPECT_EQ(plugin->command_count, 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(imp->abi_version, 1u);
    EXPECT_STREQ(imp->id, "safetensors");
    EXPECT_STREQ(imp->name, "Safetensors importer (single file + HF shards)");
    EXPECT_EQ(imp->capabilities, 1u);
    EXPECT_STREQ(imp->extensions, "safetensors");
    EXPECT_NE(imp->probe, nullptr);
    EXPECT_NE(imp->inspect, nullptr);
    EXPECT_NE(imp->import, nullptr);
}

TEST_F(Plugin, Probe) {
    QELProbeResult r;
    EXPECT_EQ(imp->probe(nullptr, &r), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(imp->probe("x.safetensors", nullptr), QEL_INVALID_ARGUMENT);

    r = probe(header(1234, '{'));
    EXPECT_EQ(r.confidence, 100);
    EXPECT_STREQ(r.format, "safetensors");
    EXPECT_STREQ(r.architecture, "generic");
    EXPECT_STREQ(r.reason, "safetensors header (1234 B JSON)");
    // 2147483648 is 2^31, the largest header length accepted. One more is refused in the loop
    // below.
    EXPECT_EQ(probe(header(2147483648ull, '{')).confidence, 100);

    struct Miss {
        uint64_t len;
        char ninth;
    };
    // Each miss breaks one condition: a zero length, a length one past the bound, and a first
    // character that does not open an object.
    for (const Miss& m : {Miss{0, '{'}, Miss{2147483649ull, '{'}, Miss{16, '['}}) {
        r = probe(header(m.len, m.ninth));
        EXPECT_EQ(r.confidence, 0) << m.len;
        EXPECT_EQ(r.format, nullptr);
        EXPECT_EQ(r.architecture, nullptr);
        EXPECT_EQ(r.reason, nullptr);
    }
    // Eight bytes fill the length field and leave no ninth byte to look at.
    ASSERT_TRUE(qel::fixtures::writeFile(dir.file("short.safetensors"), Bytes(8, 1)));
    EXPECT_EQ(probe(dir.file("short.safetensors")).confidence, 0);
    EXPECT_EQ(probe(dir.file("absent.safetensors")).confidence, 0);

    // The name decides before the content: any case of the suffix, nothing else.
    const Bytes good = sttest::layout({{"a", "F32", {1}, Bytes(4)}});
    // Mixed case is accepted, and so is a name that is nothing but the suffix.
    for (const char* name : {"M.SafeTensors", ".safetensors"}) {
        ASSERT_TRUE(qel::fixtures::writeFile(dir.file(name), good));
        EXPECT_EQ(probe(dir.file(name)).confidence, 100) << name;
    }
    ASSERT_TRUE(qel::fixtures::writeFile(dir.file("m.safetensor"), good));
    EXPECT_EQ(probe(dir.file("m.safetensor")).confidence, 0);
}

TEST_F(Plugin, Inspect) {
    QELImportInfo info;
    EXPECT_EQ(imp->inspect(nullptr, &info), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(imp->inspect("x", nullptr), QEL_INVALID_ARGUMENT);

    const std::string p = dir.file("m.safetensors");
    ASSERT_TRUE(sttest::write(p, {{"a", "F32", {1}, Bytes(4)}, {"b", "F32", {1}, Bytes(4)}}));
    EXPECT_EQ(imp->inspect(p.c_str(), &info), QEL_OK);
    EXPECT_STREQ(info.format, "safetensors");
    EXPECT_STREQ(info.architecture, "generic");
    EXPECT_STREQ(info.tensor_count, "2");

    // Replaces the valid file with one of an unsupported dtype. The count must change from the
    // earlier "2" to "0", so a failed call may not leave the old value in place.
    ASSERT_TRUE(sttest::writeRaw(
        p, "{\"a\":{\"dtype\":\"I8\",\"shape\":[],\"data_offsets\":[0,1]}}", Bytes(1)));
    EXPECT_EQ(imp->inspect(p.c_str(), &info), QEL_UNSUPPORTED);
    EXPECT_STREQ(info.format, "safetensors");
    EXPECT_STREQ(info.architecture, "generic");
    EXPECT_STREQ(info.tensor_count, "0");
    EXPECT_EQ(imp->inspect(dir.file("absent").c_str(), &info), QEL_IO_ERROR);
    EXPECT_FALSE(sttest::isMapped(p)) << "inspect closes what it opened";
}

// Builds a zeroed context that borrows the pointers it is given. The path string, the error buffer
// and the counters must outlive the import call.
QELImportContext context(const char* dst, char* err, uint64_t errSize, uint64_t* tensors,
                         uint64_t* bytes) {
    QELImportContext c;
    std::memset(&c, 0, sizeof c);
    c.struct_size = sizeof c;
    c.dst_path = dst;
    c.error = err;
    c.error_size = errSize;
    c.out_tensors = tensors;
    c.out_bytes = bytes;
    return c;
}

TEST_F(Plugin, ImportArgumentsAndErrorText) {
    const std::string src = dir.file("m.safetensors"), dst = dir.file("m.qel");
    ASSERT_TRUE(sttest::write(src, {{"a", "F32", {1}, Bytes(4)}}));
    char err[64];
    // A known fill shows whether a refused call touched the buffer.
    std::memset(err, 'x', sizeof err);
    uint64_t tensors = 77, bytes = 77;
    QELImportContext c = context(dst.c_str(), err, sizeof err, &tensors, &bytes);
    EXPECT_EQ(imp->import(nullptr, &c), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(imp->import(src.c_str(), nullptr), QEL_INVALID_ARGUMENT);
    // One byte below the 48 that are needed. With a struct that short the plug-in may not rely on
    // its fields, so it reports by return code and writes no text.
    c.struct_size = 47;
    EXPECT_EQ(imp->import(src.c_str(), &c), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(err[0], 'x') << "nothing written";
    c.struct_size = 48;
    c.dst_path = nullptr;
    EXPECT_EQ(imp->import(src.c_str(), &c), QEL_INVALID_ARGUMENT);
    EXPECT_STREQ(err, "safetensors: dst_path is required");
    EXPECT_EQ(tensors, 77u);

    // Failure: the status's message, cut to the buffer; out values untouched.
    c.dst_path = dst.c_str();
    const std::string missing = dir.file("missing.safetensors");
    EXPECT_EQ(imp->import(missing.c_str(), &c), QEL_IO_ERROR);
    EXPECT_STREQ(err, "safetensors: open failed");
    // The size includes the terminator: 12 leaves room for 11 characters, exactly "safetensors".
    c.error_size = 12;
    EXPECT_EQ(imp->import(missing.c_str(), &c), QEL_IO_ERROR);
    EXPECT_STREQ(err, "safetensors");
    // Room for the terminator only, so the text is empty.
    c.error_size = 1;
    EXPECT_EQ(imp->import(missing.c_str(), &c), QEL_IO_ERROR);
    EXPECT_EQ(err[0], 0);
    // A null buffer with a non-zero size has to be tolerated: the size alone does not permit
    // writing.
    c.error = nullptr;
    c.error_size = 64;
    EXPECT_EQ(imp->import(missing.c_str(), &c), QEL_IO_ERROR);
    EXPECT_EQ(tensors, 77u);
    EXPECT_EQ(bytes, 77u);
    EXPECT_FALSE(fs::exists(dst));

    // Success: the counters and the file size (48 bytes of context are enough).
    c.error = err;
    EXPECT_EQ(imp->import(src.c_str(), &c), QEL_OK);
    EXPECT_EQ(tensors, 1u);
    EXPECT_EQ(bytes, fs::file_size(dst));
    // Both counters are optional. This second run also shows that an existing destination does not
    // make the import fail.
    c.out_tensors = c.out_bytes = nullptr;
    EXPECT_EQ(imp->import(src.c_str(), &c), QEL_OK);
}

TEST_F(Plugin, StatusCodes) {
    const std::string src = dir.file("m.safetensors"), dst = dir.file("m.qel");
    char err[256];
    QELImportContext c = context(dst.c_str(), err, sizeof err, nullptr, nullptr);
    struct Case {
        std::string header;
        int code;
    };
    // The last two rows differ only in shape. A scalar F32 needs 4 bytes but its range holds 8, so
    // the entry is corrupt before its empty name matters. With shape [2] the size is 2 * 4 = 8 and
    // fits, and only then is the empty name refused as an invalid argument.
    const Case cases[] = {
        {"{\"a\":{\"dtype\":\"F64\",\"shape\":[],\"data_offsets\":[0,8]}}", QEL_UNSUPPORTED},
        {"{\"a\":5}", QEL_CORRUPT},
        {"{\"\":{\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[0,8]}}", QEL_CORRUPT},
        {"{\"\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[0,8]}}", QEL_INVALID_ARGUMENT},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(sttest::writeRaw(src, k.header, Bytes(8)));
        EXPECT_EQ(imp->import(src.c_str(), &c), k.code) << k.header << ": " << err;
    }
}

}  // namespace
