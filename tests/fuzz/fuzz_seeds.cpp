// Writes the seed inputs (and dictionaries) of the fuzz targets that keep them here, built from
// the same writers and fixtures as the tests, so that no seed is a file kept in the tree. Each
// seed is in the input form its target documents.
//
// Usage: qel_fuzz_seeds TARGET DIR       writes DIR/seed-<name> files
//        qel_fuzz_seeds --dict TARGET     prints the target's dictionary
// Exit code 0 when written, 3 when the target keeps no seeds (or no dictionary) here, 1 on a
// failure to write.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "qor/container/qel2_writer.h"
#include "qor/pkg/package_manager.h"

namespace {

using Bytes = std::string;
using Seeds = std::vector<std::pair<std::string, Bytes>>;

// Returns a file as a string, so that the control byte in front can be joined on with +.
Bytes fileBytes(const std::string& path) {
    const std::vector<uint8_t> b = qel::fixtures::readFile(path);
    return Bytes(b.begin(), b.end());
}

// One scratch name in the output directory, overwritten by one container after another. It does
// not begin with "seed-", which keeps it apart from the results.
std::string scratchPath(const std::string& dir) {
    return dir + "/.seed-scratch.qel";
}

// ---------------------------------------------------------------------------------------------
// Model containers: input byte 0 bit 0 set means "recompute the checksum".

// One tensor of each storage family, metadata of every value type, a tokenizer with all four
// lists, graph bytes and a chat template.
qor::Status writeRich(const std::string& path) {
    qor::QEL2Writer w;
    w.setModelInfo(qor::qel2::kModelGeneric, 32, 1, 6);
    w.addMetaU32("llama.block_count", 1);
    w.addMetaI32("x.i32", -5);
    w.addMetaF32("llama.rope.freq_base", 10000.0f);
    w.addMetaU64("x.u64", 1ull << 40);
    w.addMetaStr("general.architecture", "llama");
    const uint32_t arr[3] = {1, 0, 1};
    w.addMetaU32Array("x.pattern", arr, 3);
    w.addMetaU32("x.pattern", 7);  // the same key with another type
    // Tokens, scores and types are parallel lists, six entries each, indexed by token id. The one
    // merge joins "a" and "b" into "ab", which is id 5; the special ids point at the first three
    // entries.
    qor::TokenizerData t;
    t.tokens = {"<unk>", "<s>", "</s>", "a", "b", "ab"};
    t.scores = {0, 0, 0, -1, -2, -0.5f};
    t.tokenTypes = {2, 3, 3, 1, 1, 1};
    t.merges = {"a b"};
    t.bosId = 1;
    t.eosId = 2;
    t.unkId = 0;
    t.chatTemplate = "{{ messages }}";
    w.setTokenizer(t);
    w.setGraphBytes("graph", 5);
    // Differs from the template inside the tokenizer data, so the two can be told apart when a
    // container carries both.
    w.setChatTemplate("only in its own section");
    // The byte counts have to fit the shapes given below: 8 floats take 32 bytes, 4 x 2 half
    // floats take 16, and one Q4_0 block of 32 values takes 18. The fill bytes differ between the
    // tensors.
    const std::vector<uint8_t> f32(4 * 8, 0x3f), f16(2 * 8, 0x3c), q40(18 * 1, 0x11),
        q8k(290, 0x22), q6k(210, 0x33);
    const uint64_t s8[1] = {8}, s24[2] = {4, 2}, s32[1] = {32}, s256[1] = {256};
    w.addTensor("a.weight", uint16_t(qor::DType::F32), s8, 1, f32.data(), f32.size());
    w.addTensor("b.weight", uint16_t(qor::DType::F16), s24, 2, f16.data(), f16.size());
    w.addTensor("c.weight", uint16_t(qor::DType::Q4_0), s32, 1, q40.data(), q40.size());
    w.addTensor("d.weight", uint16_t(qor::DType::Q8_K), s256, 1, q8k.data(), q8k.size());
    w.addTensor("e.weight", uint16_t(qor::DType::Q6_K), s256, 1, q6k.data(), q6k.size());
    return w.write(path.c_str());
}

// The writers only produce files, so each container is written to the scratch path, read back into
// memory and stored behind its control byte. The scratch file is removed once the last one has
// been read.
bool containerSeeds(const std::string& dir, Seeds& out) {
    const std::string tmp = scratchPath(dir);
    if (!qel::fixtures::writeMinimal(tmp).ok()) return false;
    // With the bit set the checksum is recomputed, so a mutated input is not turned away for its
    // checksum alone and can reach the parsing behind it.
    out.push_back({"minimal", "\x01" + fileBytes(tmp)});
    if (!writeRich(tmp).ok()) return false;
    out.push_back({"rich", "\x01" + fileBytes(tmp)});
    // The zero byte needs Bytes(1, '\0'): a literal "\0" would be taken as an empty C string and
    // add nothing.
    out.push_back({"rich-as-is", Bytes(1, '\0') + fileBytes(tmp)});
    // The damaged files get a zero control byte, because recomputing the checksum could repair the
    // very damage a case is about.
    for (const qel::fixtures::DamageCase& c : qel::fixtures::damageCases()) {
        if (!qel::fixtures::writeDamaged(c.name, tmp).ok()) return false;
        out.push_back({std::string("damaged-") + c.name, Bytes(1, '\0') + fileBytes(tmp)});
    }
    std::remove(tmp.c_str());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Hugging Face directories: byte 0 bit 0 picks tokenizer.model (else tokenizer.json) for the
// last part; the parts before it are config.json, tokenizer_config.json and
// generation_config.json, each ended by a zero byte.

Bytes hfInput(bool model, const Bytes& config, const Bytes& tokConfig, const Bytes& gen,
              const Bytes& tokenizer) {
    // The tokenizer part comes last and has no terminator. It runs to the end of the input, so a
    // binary model may contain zero bytes, which the three JSON parts before it may not.
    return Bytes(1, model ? '\x01' : '\x00') + config + '\0' + tokConfig + '\0' + gen + '\0' +
           tokenizer;
}

// Appends v as a protobuf varint: seven bits a byte, lowest first, with the high bit set on each
// byte but the last. 300 becomes AC 02: 300 & 7F is 2C, plus the high bit AC, and 300 >> 7 is 2.
// Zero still gives one byte.
void varint(Bytes& out, uint64_t v) {
    while (v >= 0x80) {
        out += char(0x80 | (v & 0x7f));
        v >>= 7;
    }
    out += char(v);
}

// Appends a length-delimited protobuf field, used for strings and nested messages alike: tag, byte
// count, payload. The low three bits of the tag are the wire type, here 2, so field 1 starts with
// 0A. A nested message must be complete before it is passed in, since its length comes first.
void field(Bytes& out, uint32_t number, const Bytes& payload) {
    varint(out, uint64_t(number) << 3 | 2);
    varint(out, payload.size());
    out += payload;
}

// The same with wire type 0, where the value follows the tag directly. The tag is a varint itself:
// field 3 gives 18, but field 40 gives 320 and takes two bytes, C0 02.
void fieldVarint(Bytes& out, uint32_t number, uint64_t v) {
    varint(out, uint64_t(number) << 3);
    varint(out, v);
}

// A SentencePiece model: pieces with scores and types, the special ids, the normaliser flag.
Bytes sentencePieceModel() {
    Bytes m;
    const struct {
        const char* piece;
        float score;
        int type;
    } pieces[] = {{"<unk>", 0, 2},
                  {"<s>", 0, 3},
                  {"</s>", 0, 3},
                  {"\xE2\x96\x81"
                   "a",
                   -1.5f, 1},
                  {"b", -2, 1},
                  {"<0x41>", 0, 6}};
    // Builds each piece as a message of its own (text, score, type) and adds it to the model as
    // one more field 1, which is how protobuf stores a repeated field. The types used are 1
    // normal, 2 unknown, 3 control and 6 byte.
    for (const auto& p : pieces) {
        Bytes msg;
        field(msg, 1, p.piece);
        // The score is a protobuf float: wire type 5, four raw bytes and no length. They are
        // stored little-endian, which is what memcpy yields on a little-endian host.
        varint(msg, 2 << 3 | 5);
        char f[4];
        std::memcpy(f, &p.score, 4);
        msg.append(f, 4);
        fieldVarint(msg, 3, uint64_t(p.type));
        field(m, 1, msg);
    }
    // Trainer settings: fields 40 to 43 are the ids of the unknown, begin, end and padding tokens.
    // The -1 means no padding token; widened to 64 bits it becomes a ten-byte varint, the longest
    // there is.
    Bytes trainer;
    fieldVarint(trainer, 40, 0);
    fieldVarint(trainer, 41, 1);
    fieldVarint(trainer, 42, 2);
    fieldVarint(trainer, 43, uint64_t(-1));
    field(m, 2, trainer);
    Bytes norm;
    // Field 3 of the normaliser is the flag for a space added in front of the text, switched off
    // here.
    fieldVarint(norm, 3, 0);
    field(m, 3, norm);
    fieldVarint(m, 7, 1);  // an unknown top-level field
    return m;
}

// Pairs the two model configurations with the three tokenizer forms and adds an input that has no
// tokenizer at all. It is built in memory, so the directory goes unused and is there only to fit
// the signature in writers().
bool hfSeeds(const std::string&, Seeds& out) {
    // The end token is a list of two ids here while the begin token is a single number; the
    // generation config below repeats both keys with other values.
    const Bytes llama =
        R"({"architectures":["LlamaForCausalLM"],"hidden_size":64,"num_hidden_layers":2,)"
        R"("num_attention_heads":4,"num_key_value_heads":2,"intermediate_size":128,)"
        R"("vocab_size":12,"max_position_embeddings":256,"rope_theta":10000.0,)"
        R"("rms_norm_eps":1e-5,"bos_token_id":1,"eos_token_id":[2,3],"chat_template":"{{x}}"})";
    const Bytes gemma =
        R"({"model_type":"Gemma4ForCausalLM","_name_or_path":"g","hidden_size":32,)"
        R"("head_dim":8,"key_length_swa":4,"sliding_window":16,"swa_pattern":[1,1,0],)"
        R"("final_logit_softcapping":30.0,"attn_logit_softcapping":50,"shared_kv_layers":1,)"
        R"("embedding_length_per_layer_input":4,"max_position_embeddings":1024})";
    // Merges come in both notations, "a b" as one string and ["ab","b"] as a pair. Added tokens
    // repeat ids of the vocabulary (3, 4), leave a gap at 5, and one id does not fit in 32 bits.
    const Bytes bpe =
        R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2,"<s>":3,"</s>":4},)"
        R"("merges":["a b",["ab","b"]]},"added_tokens":[{"id":3,"content":"<s>","special":true},)"
        R"({"id":4,"content":"</s>"},{"id":6,"content":"<pad>","special":false},)"
        R"({"id":99999999999,"content":"<unk>"}]})";
    const Bytes unigram =
        R"({"model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0],["\u2581a",-1.5],)"
        R"(["b",-2e1]]},"normalizer":{"type":"Sequence","normalizers":[{"type":"Prepend",)"
        R"("prepend":"\u2581"}]},"pre_tokenizer":{"type":"Metaspace","prepend_scheme":"first"},)"
        R"("added_tokens":[{"id":3,"content":"<eos>","special":true}]})";
    // The template is a list of named ones, with "default" in second place, so that taking the
    // first entry gives a different result from looking for the name.
    const Bytes tokConfig =
        R"({"add_bos_token":false,"chat_template":[{"name":"tool","template":"t"},)"
        R"({"name":"default","template":"{{ messages }}"}]})";
    const Bytes gen = R"({"bos_token_id":5,"eos_token_id":[6]})";
    out.push_back({"bpe", hfInput(false, llama, tokConfig, gen, bpe)});
    out.push_back({"unigram", hfInput(false, gemma, "", "", unigram)});
    out.push_back({"sentencepiece",
                   hfInput(true, llama, R"({"add_bos_token":1})", gen, sentencePieceModel())});
    out.push_back({"sentencepiece-gemma", hfInput(true, gemma, "", "", sentencePieceModel())});
    out.push_back({"no-tokenizer", hfInput(false, R"({"model_type":"llama"})", "", "", "")});
    return true;
}

// ---------------------------------------------------------------------------------------------
// Package manager.

bool manifestSeeds(const std::string&, Seeds& out) {
    // The real digest of "abc", so that the first file entry agrees with its size of 3.
    const std::string sha = qor::pkg::bytesSha("abc");
    // Mixes well-formed entries with odd ones: a dependency without a version, one that is a bare
    // string, one without a name, a file entry without a name, an upper-case digest and a second
    // package called "a".
    out.push_back(
        {"packages",
         R"({"packages":[{"name":"a","version":"1.2.0","desc":"d","dependencies":[)"
         R"({"name":"b","version":">=1.0"},{"name":"c"},"x",{"version":"2"}],"files":[)"
         R"({"file":"liba.so","sha256":")" +
             sha +
             R"(","size":3},{"file":"a b?.json","size":1e3},{"size":2}]},)"
             R"({"name":"b","version":"v1.10-rc1","files":[{"file":"liba.so","sha256":")" +
             std::string(64, 'F') +
             R"("}]},{"name":"a","files":[{"file":"x"}]},)"
             R"({"name":"c","version":"2.0~beta","files":[]}]})"});
    // Wrong types and ranges: the name is a number and the size is negative.
    out.push_back(
        {"one-package", R"({"name":7,"version":"2","files":[{"file":"p.so","size":-4}]})"});
    out.push_back({"empty", R"({"packages":[]})"});
    return true;
}

bool installedSeeds(const std::string&, Seeds& out) {
    // Goes through the package manager's own writer with characters that need care in JSON:
    // quotes, a newline, a backslash, a tab, a control byte and FF, which is not valid UTF-8. The
    // second entry has empty fields and no files.
    std::vector<qor::pkg::InstalledEntry> list = {
        {"a", "1.0", "http://127.0.0.1:1/s", "first \"one\"\n\\", {"liba.so", "a.json"}},
        {"b", "", "qel:///tmp/c.qel", "", {}},
        {"c\x01\xff", "2", "owner/repo", "\t", {"lib/c.so"}},
    };
    out.push_back({"record", qor::pkg::installedText(list)});
    // Handwritten, with entries of the wrong shape among the usable ones: non-string files, a
    // numeric name, a bare string and an entry that has no name.
    out.push_back({"mixed", R"({"plugins":[{"name":"a","files":["x",3,null]},{"name":5},)"
                            R"("str",{"version":"1"}],"other":{}})"});
    out.push_back({"empty", qor::pkg::installedText({})});
    return true;
}

// Container sources: byte 0 bit 0 set means the rest is the whole container; clear means the
// rest is the manifest of a container whose further sections the target supplies, and bit 1
// then picks the repository kind over the plug-in kind.
Bytes containerFile(unsigned kind, const Bytes& manifest, const std::vector<Bytes>& files) {
    // The manifest is section 0 and the files follow from 1, which is the numbering that the
    // "section" keys in the manifests refer to. Only pointers are kept; the arguments outlive
    // them.
    std::vector<const Bytes*> secs = {&manifest};
    for (const Bytes& f : files) secs.push_back(&f);
    // Overwrites n bytes at position at with v, lowest byte first. The bytes must exist already,
    // which is why the header and table are sized before anything is put.
    auto put = [](Bytes& s, size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) s[at + i] = char(v >> (8 * i));
    };
    // A header of 64 bytes, then 24 bytes of table for each section. Three sections give 64 + 72 =
    // 136 bytes, all zero until filled in below.
    Bytes out(64 + 24 * secs.size(), '\0');
    out.replace(0, 4, "QEL2");
    put(out, 4, 2, 4);
    put(out, 8, 0x1020304, 4);
    put(out, 12, secs.size(), 4);
    put(out, 44, kind, 4);
    for (size_t i = 0; i < secs.size(); ++i) {
        // Pads to the next multiple of 64 before the offset is recorded, because out.size() is
        // then where the section begins. After 136 bytes of header and table the manifest starts
        // at (136 + 63) / 64 * 64 = 192.
        out.resize((out.size() + 63) / 64 * 64, '\0');
        // A table entry holds the section type (4 bytes), its offset at +8 and its size at +16;
        // bytes 4 to 7 stay zero.
        put(out, 64 + 24 * i, i == 0 ? 12 : 9, 4);
        put(out, 64 + 24 * i + 8, out.size(), 8);
        put(out, 64 + 24 * i + 16, secs[i]->size(), 8);
        out += *secs[i];
    }
    return out;
}

bool containerSourceSeeds(const std::string&, Seeds& out) {
    // Beside two proper files it lists a name that climbs out of the directory ("../x") and a
    // section number, 9, that the container built below does not have.
    const Bytes plugin =
        R"({"kind":"plugin","name":"p","version":"1.0","desc":"d","files":[)"
        R"({"name":"libqel_p.so","section":1,"bytes":3},{"name":"lib/data.bin","section":2},)"
        R"({"name":"../x","section":1},{"name":"y","section":9}]})";
    // Two plug-ins each bring a file called a.so, from different sections; a third has no name.
    // The configs point at section 3 and, once more, at section 1.
    const Bytes repo =
        R"({"kind":"repo","version":"2","plugins":[{"name":"a","files":[{"name":"a.so",)"
        R"("section":1}]},{"name":"b","version":"3","files":[{"name":"a.so","section":2}]},)"
        R"({"files":[]}],"configs":[{"name":"a.conf","section":3},{"name":"x.so","section":1}]})";
    out.push_back({"plugin", Bytes(1, '\0') + plugin});
    // Control byte 2 has bit 1 set and bit 0 clear: a manifest only, of the repository kind.
    out.push_back({"repo", Bytes(1, '\x02') + repo});
    out.push_back({"plugin-file", "\x01" + containerFile(2, plugin, {"abc", "0123456789"})});
    out.push_back({"repo-file", "\x01" + containerFile(5, repo, {"one", "two", "key = value\n"})});
    // A section that lies beyond the end of the container, with no bytes: refused from memory
    // and from the file alike.
    Bytes beyond = containerFile(2, plugin, {"abc", "0123456789"});
    // Rewrites the table entry of section 1 at 64 + 24: the offset at +8 becomes 33 bytes past the
    // end and the size at +16 becomes 0. With no bytes to read, nothing but a check of the offset
    // itself can refuse it.
    const uint64_t past = beyond.size() + 33;
    for (int i = 0; i < 8; ++i) {
        beyond[64 + 24 + 8 + i] = char(past >> (8 * i));
        beyond[64 + 24 + 16 + i] = 0;
    }
    out.push_back({"section-beyond-end", "\x01" + beyond});
    return true;
}

// HTTP responses: byte 0 seeds the sizes of the pieces the response is fed in, byte 1 the body
// bound (0: none, else 16 times its value).
bool httpSeeds(const std::string&, Seeds& out) {
    // Each row ends its body differently: at the close of the connection, before surplus bytes,
    // after a header that merely resembles Content-Length, short of the announced length, by
    // chunks, by chunks with an extension, a hexadecimal size (A for 10) and a trailer, with
    // length 0, and as a redirect without a body.
    const char* rows[] = {
        "HTTP/1.1 200 OK\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef",
        "HTTP/1.1 200 OK\r\nX-Content-Length: 1\r\nContent-Length: 5\r\n\r\nabcdef",
        "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        ("HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n4;x=y\r\nabcd\r\nA\r\n"
         "0123456789\r\n0\r\nT: 1\r\n\r\n"),
        "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n",
    };
    int i = 0;
    for (const char* r : rows) {
        // Multiplying by 37 gives each of the eight rows a different first byte (0, 37, 74 and so
        // on, the last wrapping to 3) and so a different split into pieces. The second byte, 0,
        // leaves the body unbounded.
        out.push_back({"r" + std::to_string(i), Bytes(1, char(i * 37)) + Bytes(1, '\0') + r});
        ++i;
    }
    // The second byte is 1, so the bound is 16 bytes, less than the 20 that the response announces
    // and carries.
    out.push_back(
        {"bounded", Bytes("\x05\x01", 2) +
                        "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789"});
    return true;
}

// Store indexes: every key, the fallbacks, absolute and relative packages, sizes of each kind.
bool storeSeeds(const std::string&, Seeds& out) {
    // Covers a size as integer, fraction and string, an entry with both packageUrl and package,
    // one with the id key twice, and one that is not an object.
    out.push_back({"full",
                   R"({"apps":[{"id":"a","title":"A","summary":"s","kind":"game",)"
                   R"("version":"1.2.3","package":"/apps/a.qel","size":4096},)"
                   R"({"name":"n","description":"d","package":"https://h/x.qel","size":12.5},)"
                   R"({"id":"c","packageUrl":"c.qel","package":"p","version":"rel-2.10"},)"
                   R"("skip",{"id":5},{"id":"d","id":"e","size":"7"}],"other":1})"});
    out.push_back({"empty", R"({"apps":[]})"});
    // No id at all, a version of four parts and a package path that starts with two slashes.
    out.push_back({"dots", R"({"apps":[{"title":"t","version":"1.2.3.4","package":"//x"}]})"});
    return true;
}

// ---------------------------------------------------------------------------------------------
// Dictionaries.

const char* const kJsonWords =
    "\"{\"\n\"}\"\n\"[\"\n\"]\"\n\",\"\n\":\"\n\"\\\"\"\n\"true\"\n\"false\"\n\"null\"\n"
    "\"\\\\u0000\"\n\"1e3\"\n\"-1\"\n";

// Appends one dictionary line for each word to the common JSON ones. The escaped quotes are part
// of the token: id becomes "\"id\"", so the fuzzer inserts a complete JSON string and not the bare
// letters.
std::string quotedWords(const std::vector<const char*>& words) {
    std::string d = kJsonWords;
    for (const char* w : words) d += std::string("\"\\\"") + w + "\\\"\"\n";
    return d;
}

// Maps a target to a function and not to its text, so only the dictionary asked for gets built.
// The names must match those in writers(); a target may be in one map only, as qel_read_fuzz is,
// which has seeds but no dictionary.
const std::map<std::string, std::function<std::string()>>& dictionaries() {
    static const std::map<std::string, std::function<std::string()>> d = {
        {"hf_fuzz",
         [] {
             return quotedWords({"model_type",    "architectures",  "hidden_size",
                                 "vocab_size",    "model",          "vocab",
                                 "merges",        "added_tokens",   "id",
                                 "content",       "special",        "scores",
                                 "unk_id",        "normalizer",     "pre_tokenizer",
                                 "type",          "Sequence",       "Prepend",
                                 "Metaspace",     "prepend_scheme", "add_prefix_space",
                                 "chat_template", "name",           "template",
                                 "default",       "add_bos_token",  "bos_token_id",
                                 "eos_token_id",  "swa_pattern",    "gemma4",
                                 "llama"});
         }},
        {"pkg_manifest_fuzz",
         [] {
             // The operators and suffixes are added without inner quotes, because they occur
             // within a version string and are not strings by themselves.
             return quotedWords({"packages", "name", "version", "desc", "dependencies", "files",
                                 "file", "sha256", "size"}) +
                    "\">=\"\n\"==\"\n\">\"\n\"-rc\"\n\"~\"\n";
         }},
        {"pkg_installed_fuzz",
         [] {
             return quotedWords({"plugins", "name", "version", "origin", "desc", "files"});
         }},
        {"pkg_container_fuzz",
         [] {
             return quotedWords({"kind", "plugin", "repo", "plugins", "configs", "name", "version",
                                 "desc", "files", "section", "bytes"});
         }},
        {"store_index_fuzz",
         [] {
             return quotedWords({"apps", "id", "title", "name", "summary", "description", "kind",
                                 "version", "packageUrl", "package", "size"}) +
                    "\"http://\"\n\"https://\"\n\"/\"\n\".\"\n";
         }},
        {"http_response_fuzz",
         [] {
             // Not JSON, so the common words are left out. The doubled backslashes keep \x0d\x0a
             // as text in the output, and libFuzzer decodes it when it loads the dictionary.
             return std::string(
                 "\"HTTP/1.1 200\"\n\"HTTP/1.0 200\"\n\"\\x0d\\x0a\"\n"
                 "\"\\x0d\\x0a\\x0d\\x0a\"\n\"Content-Length:\"\n\"Transfer-Encoding: chunked\"\n"
                 "\";\"\n\"0\\x0d\\x0a\\x0d\\x0a\"\n");
         }},
    };
    return d;
}

// The table that main looks targets up in. A writer appends name and bytes pairs and returns false
// when it cannot build them; a new target needs an entry here to get seeds.
const std::map<std::string, std::function<bool(const std::string&, Seeds&)>>& writers() {
    static const std::map<std::string, std::function<bool(const std::string&, Seeds&)>> w = {
        {"qel_read_fuzz", containerSeeds},
        {"hf_fuzz", hfSeeds},
        {"pkg_manifest_fuzz", manifestSeeds},
        {"pkg_installed_fuzz", installedSeeds},
        {"pkg_container_fuzz", containerSourceSeeds},
        {"http_response_fuzz", httpSeeds},
        {"store_index_fuzz", storeSeeds},
    };
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    // Tested first, because both forms have three arguments and "--dict" would otherwise be looked
    // up as a target name.
    if (argc == 3 && std::strcmp(argv[1], "--dict") == 0) {
        auto it = dictionaries().find(argv[2]);
        if (it == dictionaries().end()) return 3;
        std::fputs(it->second().c_str(), stdout);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: qel_fuzz_seeds TARGET DIR\n"
                     "       qel_fuzz_seeds --dict TARGET\n");
        // Wrong usage has a code of its own, so it is not mistaken for a target without seeds (3)
        // or a failed write (1).
        return 2;
    }
    auto it = writers().find(argv[1]);
    if (it == writers().end()) return 3;
    const std::string dir = argv[2];
    Seeds seeds;
    // All seeds are collected before the first is written, so a writer that fails leaves no
    // partial set of seed files.
    if (!it->second(dir, seeds)) {
        std::fprintf(stderr, "qel_fuzz_seeds: cannot build the seeds of %s\n", argv[1]);
        return 1;
    }
    for (const auto& [name, bytes] : seeds) {
        const std::string path = dir + "/seed-" + name;
        // Stops at the first file that cannot be written; seeds written before it stay in the
        // directory, so exit code 1 can go with an incomplete set.
        if (!qel::fixtures::writeFile(path, std::vector<uint8_t>(bytes.begin(), bytes.end()))) {
            std::fprintf(stderr, "qel_fuzz_seeds: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
