// The tokenizer model's record in the container metadata: written by the converters, read by
// whoever builds a tokenizer from an opened container.
#include "qor/container/qel2_writer.h"
#include "qor/container/qel_loader.h"
#include "qor/tokenizer/tokenizer.h"
#include "text_pipeline.h"

namespace qor {

namespace {

Status writeIds(QEL2Writer& w, const char* key, const std::vector<int32_t>& ids) {
    if (ids.empty()) return Status::success();
    const std::vector<uint32_t> wide(ids.begin(), ids.end());
    return w.addMetaU32Array(key, wide.data(), wide.size());
}

std::vector<int32_t> readIds(const QELLoader& loader, const char* key) {
    const uint32_t* p = nullptr;
    uint32_t n = 0;
    if (!loader.getMetaU32Array(key, p, n) || !p) return {};
    return std::vector<int32_t>(p, p + n);
}

// -1 when the key is absent.
int8_t readFlag(const QELLoader& loader, const char* key) {
    uint32_t v = 0;
    return loader.getMetaU32(key, v) ? int8_t(v != 0) : int8_t(-1);
}

}  // namespace

Status writeTokenizerModel(QEL2Writer& w, const TokenizerModel& model) {
    Status st = Status::success();
    switch (model.kind) {
        case TokenizerKind::Unstated:
            break;
        case TokenizerKind::Bpe:
            st = w.addMetaStr(kTokenizerKindKey, kKindBpe);
            break;
        case TokenizerKind::SentencePiece:
            st = w.addMetaStr(kTokenizerKindKey, kKindSentencePiece);
            if (st.ok()) st = w.addMetaU32(kAddSpacePrefixKey, model.addSpacePrefix ? 1 : 0);
            if (st.ok()) st = w.addMetaU32(kPrefixEachTextKey, model.prefixEachText ? 1 : 0);
            break;
    }
    if (st.ok() && model.addBos >= 0) st = w.addMetaU32(kAddBosKey, uint32_t(model.addBos));
    if (st.ok() && model.addEos >= 0) st = w.addMetaU32(kAddEosKey, uint32_t(model.addEos));
    if (!st.ok() || !model.hasPipeline) return st;
    const struct {
        const char* key;
        const std::string& text;
    } texts[] = {{kNormalizerKey, model.normalizer}, {kPreTokenizerKey, model.preTokenizer}};
    for (const auto& t : texts)
        if (st.ok()) st = w.addMetaStr(t.key, t.text.empty() ? "null" : t.text);
    if (st.ok() && model.byteLevel >= 0)
        st = w.addMetaU32(kByteLevelKey, uint32_t(model.byteLevel));
    const struct {
        const char* key;
        bool on;
    } flags[] = {{kByteFallbackKey, model.byteFallback},
                 {kFuseUnknownKey, model.fuseUnknown},
                 {kIgnoreMergesKey, model.ignoreMerges}};
    for (const auto& f : flags)
        if (st.ok() && f.on) st = w.addMetaU32(f.key, 1);
    if (st.ok()) st = writeIds(w, kAddedTokensKey, model.addedTokens);
    if (st.ok()) st = writeIds(w, kLeftStripKey, model.leftStrip);
    if (st.ok()) st = writeIds(w, kRightStripKey, model.rightStrip);
    return st;
}

Status checkTokenizerModel(const TokenizerModel& model, std::string* unknown) {
    if (!model.hasPipeline) return Status::success();
    textpipe::Pipeline p;
    return p.build(model.normalizer, model.preTokenizer, unknown);
}

TokenizerModel readTokenizerModel(const QELLoader& loader) {
    TokenizerModel m;
    std::string kind;
    if (loader.getMetaStr(kTokenizerKindKey, kind)) {
        if (kind == kKindBpe) {
            m.kind = TokenizerKind::Bpe;
        } else if (kind == kKindSentencePiece) {
            m.kind = TokenizerKind::SentencePiece;
            uint32_t prefix = 1;
            loader.getMetaU32(kAddSpacePrefixKey, prefix);
            m.addSpacePrefix = prefix != 0;
            m.prefixEachText = readFlag(loader, kPrefixEachTextKey) == 1;
        }
    }
    m.addBos = readFlag(loader, kAddBosKey);
    if (m.addBos < 0) m.addBos = readFlag(loader, kLegacyAddBosKey);
    m.addEos = readFlag(loader, kAddEosKey);
    if (!loader.getMetaStr(kPreTokenizerKey, m.preTokenizer)) return m;
    m.hasPipeline = true;
    loader.getMetaStr(kNormalizerKey, m.normalizer);
    m.byteLevel = readFlag(loader, kByteLevelKey);
    m.byteFallback = readFlag(loader, kByteFallbackKey) == 1;
    m.fuseUnknown = readFlag(loader, kFuseUnknownKey) == 1;
    m.ignoreMerges = readFlag(loader, kIgnoreMergesKey) == 1;
    m.addedTokens = readIds(loader, kAddedTokensKey);
    m.leftStrip = readIds(loader, kLeftStripKey);
    m.rightStrip = readIds(loader, kRightStripKey);
    return m;
}

}  // namespace qor
