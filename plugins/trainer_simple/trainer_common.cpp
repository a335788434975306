#include "trainer_common.h"

#include <cstdio>

namespace qor::trainer {

Status loadTokenizer(const QELLoader& in, Tokenizer& tok) {
    return tok.load(in.tokenizer(), readTokenizerModel(in));
}

void startFrom(const QELLoader& in, QEL2Writer& w) {
    const ModelInfo& mi = in.modelInfo();
    w.setModelInfo(mi.modelType, mi.hiddenSize, mi.layerCount, mi.vocabSize);
    w.setTokenizer(in.tokenizer());
    w.setChatTemplate(in.chatTemplate());
    if (in.graphSize() > 0) w.setGraphBytes(in.graph(), in.graphSize());
}

bool copyMeta(const QELLoader& in, QEL2Writer& w, std::initializer_list<const char*> skip) {
    QEL2Reader::MetaEntryView e;
    for (size_t i = 0; i < in.metaCount(); ++i) {
        if (!in.metaAt(i, e)) continue;
        bool own = false;
        for (const char* k : skip) own = own || e.key == k;
        if (own) continue;
        const char* key = e.key.c_str();
        Status st;
        switch (e.type) {
            case 0:
                st = w.addMetaU32(key, e.u32);
                break;
            case 1:
                st = w.addMetaI32(key, e.i32);
                break;
            case 2:
                st = w.addMetaF32(key, e.f32);
                break;
            case 3:
                st = w.addMetaU64(key, e.u64);
                break;
            case 4:
                st = w.addMetaStr(key, e.str);
                break;
            case 5:
                if (e.arr.empty()) continue;
                st = w.addMetaU32Array(key, e.arr.data(), e.arr.size());
                break;
            default:
                continue;
        }
        if (!st.ok()) return false;
    }
    return true;
}

Commit commitOutput(QEL2Writer& w, const std::string& path) {
    const std::string tmp = path + ".tmp";
    if (!w.write(tmp.c_str()).ok()) {
        std::remove(tmp.c_str());
        return Commit::WriteFailed;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return Commit::RenameFailed;
    }
    return Commit::Ok;
}

}  // namespace qor::trainer
