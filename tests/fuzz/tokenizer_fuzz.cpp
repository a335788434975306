// Arbitrary bytes into the tokenizer: as text to encode in both styles, without and with a
// recorded text pipeline, as token ids to decode, and as a tokenizer blob.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "qor/tokenizer/tokenizer.h"

namespace {

const qor::Tokenizer& byteLevel() {
    static const qor::Tokenizer t = [] {
        qor::Tokenizer tk;
        tk.load(qel::fixtures::byteLevelVocab());
        return tk;
    }();
    return t;
}

const qor::Tokenizer& marker() {
    static const qor::Tokenizer t = [] {
        qor::TokenizerData d;
        d.tokens = {"<unk>",
                    "<s>",
                    "\xE2\x96\x81",
                    "a",
                    "b",
                    "ab",
                    "\xE2\x96\x81"
                    "a",
                    "<0x41>"};
        d.tokenTypes = {2, 3, 1, 1, 1, 1, 1, 1};
        d.merges = {"a b", "\xE2\x96\x81 a"};
        d.unkId = 0;
        qor::Tokenizer tk;
        tk.load(d);
        return tk;
    }();
    return t;
}

// The byte-level vocabulary split as a named family splits (its pattern keeps every byte).
const qor::Tokenizer& byteLevelSplit() {
    static const qor::Tokenizer t = [] {
        qor::TokenizerModel m;
        m.kind = qor::TokenizerKind::Bpe;
        m.hasPipeline = true;
        m.preTokenizer = qor::findNamedPreTokenizer("llama-bpe")->json;
        m.byteLevel = 1;
        m.ignoreMerges = true;
        qor::Tokenizer tk;
        if (!tk.load(qel::fixtures::byteLevelVocab(), m).ok()) __builtin_trap();
        return tk;
    }();
    return t;
}

// The marker vocabulary with normalizers, a marker split and byte fallback.
const qor::Tokenizer& markerPipeline() {
    static const qor::Tokenizer t = [] {
        qor::TokenizerModel m;
        m.kind = qor::TokenizerKind::Bpe;
        m.hasPipeline = true;
        m.normalizer = R"({"type":"Sequence","normalizers":[{"type":"NFKC"},{"type":"Lowercase"},)"
                       R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "}]})";
        m.preTokenizer = R"({"type":"Metaspace","replacement":"▁",)"
                         R"("prepend_scheme":"first","split":true})";
        m.byteLevel = 0;
        m.byteFallback = true;
        m.fuseUnknown = true;
        qor::Tokenizer tk;
        if (!tk.load(marker().data(), m).ok()) __builtin_trap();
        return tk;
    }();
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<int32_t> ids;
    std::string out;
    for (const qor::Tokenizer* t :
         {&byteLevel(), &marker(), &byteLevelSplit(), &markerPipeline()}) {
        if (!t->encode(text, ids, true).ok()) __builtin_trap();
        if (!t->decode(ids, out).ok()) __builtin_trap();
        // Byte-level vocabularies over all 256 bytes round-trip any text; a text that opens with
        // the BOS token keeps only its own.
        if (t == &byteLevel() || t == &byteLevelSplit()) {
            const std::string& bos = t->data().tokens[size_t(t->bos())];
            const std::string want = text.compare(0, bos.size(), bos) == 0 ? text : bos + text;
            if (out != want) __builtin_trap();
        }
        std::vector<int32_t> raw(size / 4);
        if (!raw.empty()) std::memcpy(raw.data(), data, raw.size() * 4);
        t->decode(raw, out);
    }
    qor::TokenizerData d;
    if (qor::tokcodec::decodeBlob(data, size, d)) {
        qor::Tokenizer t;
        if (t.load(std::move(d)).ok()) {
            t.encode(text, ids, true);
            t.decode(ids, out);
        }
    }
    return 0;
}
