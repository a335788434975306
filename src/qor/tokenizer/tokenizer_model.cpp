// The tokenizer model's record in the container metadata: written by the converters, read by
// whoever builds a tokenizer from an opened container.
#include "qor/container/qel2_writer.h"
#include "qor/container/qel_loader.h"
#include "qor/tokenizer/tokenizer.h"

namespace qor {

Status writeTokenizerModel(QEL2Writer& w, const TokenizerModel& model) {
    switch (model.kind) {
        case TokenizerKind::Unstated:
            return Status::success();
        case TokenizerKind::Bpe:
            return w.addMetaStr(kTokenizerKindKey, kKindBpe);
        case TokenizerKind::SentencePiece: {
            Status st = w.addMetaStr(kTokenizerKindKey, kKindSentencePiece);
            if (!st.ok()) return st;
            return w.addMetaU32(kAddSpacePrefixKey, model.addSpacePrefix ? 1 : 0);
        }
    }
    return Status::success();
}

TokenizerModel readTokenizerModel(const QELLoader& loader) {
    TokenizerModel m;
    std::string kind;
    if (!loader.getMetaStr(kTokenizerKindKey, kind)) return m;
    if (kind == kKindBpe) {
        m.kind = TokenizerKind::Bpe;
    } else if (kind == kKindSentencePiece) {
        m.kind = TokenizerKind::SentencePiece;
        uint32_t prefix = 1;
        loader.getMetaU32(kAddSpacePrefixKey, prefix);
        m.addSpacePrefix = prefix != 0;
    }
    return m;
}

}  // namespace qor
