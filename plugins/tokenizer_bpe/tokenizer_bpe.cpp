// The byte-pair tokenizer plug-in: builds a tokenizer from a "qel-tokenizer-v1" blob and
// encodes, decodes and counts through it. Results live in the instance until its next call.
#include <cstdio>
#include <string>
#include <vector>

#include "../common/caller_text.h"
#include "qel/plugin_api.h"
#include "qor/tokenizer/tokenizer.h"

// The state behind one handle. Encoding and counting both fill encodedIds, so a count also
// replaces the ids that an earlier encode handed out, while decoding writes only decodedText and
// leaves those ids in place.
struct QELTokenizerOpaque {
    qor::Tokenizer tokenizer;
    std::vector<int32_t> encodedIds;
    std::string decodedText;
};

namespace {

// bpeEncode hands out the stored int32_t array through a cast to const int*, which needs the two
// types to be equally wide.
static_assert(sizeof(int) == sizeof(int32_t), "token ids cross the interface as int");

// Decodes the blob, then loads the tokenizer from it. *out is written only on success, and an
// invalid argument returns without any text in err.
int bpeCreate(const uint8_t* blob, size_t size, QELTokenizerOpaque** out, char* err,
              size_t errSize) {
    if (!out || !blob || size == 0) return QEL_INVALID_ARGUMENT;
    qor::TokenizerData data;
    // Decoding comes before the allocation, so a malformed blob leaves nothing to free.
    if (!qor::tokcodec::decodeBlob(blob, size, data)) {
        qel_plugin::putText(err, errSize, "bpe: malformed tokenizer blob");
        return QEL_ERROR;
    }
    auto* t = new QELTokenizerOpaque;
    qor::Status st = t->tokenizer.load(std::move(data));
    if (!st.ok()) {
        delete t;
        qel_plugin::putText(err, errSize, st.message());
        return QEL_ERROR;
    }
    *out = t;
    return QEL_OK;
}

void bpeDestroy(QELTokenizerOpaque* t) {
    delete t;
}

int bpeEncode(QELTokenizerOpaque* t, const char* text, const int** ids, size_t* count) {
    if (!t || !text || !ids || !count) return QEL_INVALID_ARGUMENT;
    if (!t->tokenizer.encode(text, t->encodedIds, false).ok()) return QEL_ERROR;
    *ids = reinterpret_cast<const int*>(t->encodedIds.data());
    *count = t->encodedIds.size();
    return QEL_OK;
}

// Runs the same full encode as bpeEncode and reports only its length, so a count costs as much as
// an encode.
int bpeTokenCount(QELTokenizerOpaque* t, const char* text, size_t* count) {
    if (!t || !text || !count) return QEL_INVALID_ARGUMENT;
    if (!t->tokenizer.encode(text, t->encodedIds, false).ok()) return QEL_ERROR;
    *count = t->encodedIds.size();
    return QEL_OK;
}

int bpeDecode(QELTokenizerOpaque* t, const int* ids, size_t n, const char** text) {
    // A null ids is accepted when n is 0; the list is then empty.
    if (!t || !text || (!ids && n)) return QEL_INVALID_ARGUMENT;
    std::vector<int32_t> list(ids, ids + n);
    if (!t->tokenizer.decode(list, t->decodedText).ok()) return QEL_ERROR;
    *text = t->decodedText.c_str();
    return QEL_OK;
}

size_t bpeVocabSize(QELTokenizerOpaque* t) {
    return t ? t->tokenizer.data().tokens.size() : 0;
}

// The text stays the property of the instance and must not be freed by the caller. A null handle
// gives an empty string instead of a null pointer.
const char* bpeChatTemplate(QELTokenizerOpaque* t) {
    return t ? t->tokenizer.data().chatTemplate.c_str() : "";
}

const QELPluginDescriptor kDescriptor = {
    1, 1, "tokenizer_bpe", "Real BPE tokenizer plugin (S23-1)", nullptr, 0};

// Filled by position: decode stands before the token count here, unlike the order of the functions
// above.
QELTokenizerDescriptor kDesc = {1,
                                96,
                                "bpe",
                                "GGUF/LLM BPE tokenizer (tokenizer.ggml data)",
                                1,
                                qor::kTokenizerBlobFormat,
                                bpeCreate,
                                bpeDestroy,
                                bpeEncode,
                                bpeDecode,
                                bpeTokenCount,
                                bpeVocabSize,
                                bpeChatTemplate};

}  // namespace

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    return &kDescriptor;
}

extern "C" QEL_EXPORT const QELTokenizerDescriptor* qel_plugin_tokenizers(uint32_t* count) {
    if (count) *count = 1;
    return &kDesc;
}
