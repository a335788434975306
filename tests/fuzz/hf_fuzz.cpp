// libFuzzer target for the Hugging Face directory reader: "config.json", the tokenizer readers
// ("tokenizer.json" and the SentencePiece "tokenizer.model") and the extras beside them.
//
// Input: byte 0, bit 0 set, the last part is "tokenizer.model", else "tokenizer.json". The rest
// is config.json, tokenizer_config.json and generation_config.json, each ended by a zero byte,
// then the tokenizer file (all remaining bytes). Parts that are empty or missing are not
// written. The directory is then read as the importer and the inspection read it.
//
// A refusal must be one of the reader's messages. An accepted directory must give a tokenizer
// whose lists agree in length (or a reason why there is none), and its metadata and tokenizer
// must go through the container writer and come back unchanged through the loader.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "qor/container/qel2_writer.h"
#include "qor/container/qel_loader.h"
#include "qor/import/hf_importer.h"

namespace {

std::string dir, container;

const char* const kFiles[] = {"config.json", "tokenizer_config.json", "generation_config.json",
                              "tokenizer.json", "tokenizer.model"};

void check(bool ok, const char* what, const std::string& detail = "") {
    qelfuzz::check("hf_fuzz", ok, what, detail);
}

bool startsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

void removeAll() {
    if (dir.empty()) return;
    for (const char* f : kFiles) std::remove((dir + "/" + f).c_str());
    std::remove(container.c_str());
    rmdir(dir.c_str());
}

bool put(const char* name, const uint8_t* p, size_t n) {
    const std::string path = dir + "/" + name;
    std::remove(path.c_str());
    if (n == 0) return true;
    return qelfuzz::writeBytes(path, p, n);
}

bool writeDir(const uint8_t* data, size_t size) {
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    for (int i = 0; i < 3; ++i) {
        const uint8_t* z = static_cast<const uint8_t*>(std::memchr(p, 0, size_t(end - p)));
        const uint8_t* stop = z ? z : end;
        if (!put(kFiles[i], p, size_t(stop - p))) return false;
        p = z ? z + 1 : end;
    }
    const bool model = data[0] & 1;
    return put(kFiles[model ? 3 : 4], nullptr, 0) && put(kFiles[model ? 4 : 3], p, size_t(end - p));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dir = qelfuzz::scratchDir("qel-hf-fuzz");
    check(!dir.empty(), "scratch directory");
    container = dir + "/out.qel";
    std::atexit(removeAll);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || !writeDir(data, size)) return 0;

    qor::HfImporter hf;
    const qor::Status s = hf.open(dir);
    if (!s.ok()) {
        check(startsWith(s.message(), "hf: "), "reader message prefix", s.message());
        return 0;
    }
    const qor::HfConfig& cfg = hf.config();
    check(!cfg.architecture.empty(), "an accepted config names its architecture");
    const qor::TokenizerData& t = hf.tokenizer();
    if (!hf.tokenizerStatus().ok()) {
        check(startsWith(hf.tokenizerStatus().message(), "hf: "), "tokenizer message prefix",
              hf.tokenizerStatus().message());
        check(t.tokens.empty(), "a failed tokenizer leaves no tokens");
    } else {
        check(!t.tokens.empty(), "a read tokenizer has tokens");
        check(t.tokenTypes.size() == t.tokens.size(), "one type per token");
        check(!hf.sentencePiece() || t.scores.size() == t.tokens.size(),
              "one score per SentencePiece token");
        check(cfg.vocabSize != 0, "the vocabulary size is known");
    }

    // What the importer would write, read back by the loader.
    qor::QEL2Writer w;
    const qor::Status m = hf.applyMeta(w);
    check(m.ok(), "metadata of an open directory", m.message());
    w.setTokenizer(t);
    const float one = 1.0f;
    const uint64_t shape[1] = {1};
    w.addTensor("w", uint16_t(qor::DType::F32), shape, 1, &one, sizeof one);
    const qor::Status ws = w.write(container.c_str());
    check(ws.ok(), "writer refused the directory's description", ws.message());
    qor::QELLoader l;
    const qor::Status ls = l.open(container.c_str());
    check(ls.ok(), "written container does not load", ls.message());
    const qor::TokenizerData& b = l.tokenizer();
    check(b.tokens == t.tokens && b.merges == t.merges && b.tokenTypes == t.tokenTypes &&
              b.scores.size() == t.scores.size() && b.bosId == t.bosId && b.eosId == t.eosId &&
              b.unkId == t.unkId && b.padId == t.padId && b.chatTemplate == t.chatTemplate,
          "tokenizer changed on the way through the container");
    std::string arch;
    check(l.getMetaStr("general.architecture", arch) && arch == cfg.architecture,
          "architecture recorded");
    return 0;
}
